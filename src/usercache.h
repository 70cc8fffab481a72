// The password cache and the directory-name cache.
//
// Both are hash tables made by system construction and kept in `global`
// beside their reader/writer locks (password_cache_lock, dn_cache_lock).
// These tables stay empty: nothing is stored yet, so the cleaner finds
// nothing to drop. A table is made once and never freed.
#pragma once

#include <ctime>

#include "hash.h"

// Verified user/password pairs.
struct PASSWORD_CACHE_TABLE {
    HASH_TABLE *table;
};

// User name -> directory name and groups.
struct DN_CACHE_TABLE {
    HASH_TABLE *table;
    time_t filled;         // when the table was last refilled; 0 = never
};

// A table of size buckets; a refused allocation is a fatal stop.
PASSWORD_CACHE_TABLE *password_cache_create(int size);
DN_CACHE_TABLE *dn_cache_create(int buckets);

// Timer callback (every password_cachexpire seconds): under the write lock
// drops the entries older than password_cachexpire seconds.
void password_cache_clean(void *argument);
