// The directory-name cache.
//
// A hash table made by system construction and kept in `global` beside its
// reader/writer lock (dn_cache_lock). Only the outside authentication
// service stores answers in it yet; nothing searches a directory. The
// table is made once and never freed.
#pragma once

#include <ctime>

#include "hash.h"

// User name -> directory name and groups.
struct DN_CACHE_TABLE {
    HASH_TABLE *table;
    time_t filled;         // when the table was last refilled; 0 = never
};

// A table of buckets buckets; a refused allocation is a fatal stop.
DN_CACHE_TABLE *dn_cache_create(int buckets);

// Longest directory name or groups text a look-up copies out, its
// terminating zero included.
#define DN_CACHE_TEXT_SIZE 2048

// Stores one user's directory name and groups (either may be empty),
// replacing what the user had, under the write lock.
void update_dn_cache(const char *name, const char *dn, const char *groups);
// 0 with both outputs (DN_CACHE_TEXT_SIZE bytes each) filled from the
// cache, or -1 when the user is not cached. Takes the read lock.
int check_dn_cache(const char *name, char *dn_out, char *groups_out);
