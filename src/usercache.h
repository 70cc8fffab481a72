// The directory-name cache.
//
// A hash table made by system construction and kept in `global` beside its
// reader/writer lock (dn_cache_lock). It stays empty: nothing is stored
// yet. The table is made once and never freed.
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
