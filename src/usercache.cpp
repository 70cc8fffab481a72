// The directory-name cache, empty (see usercache.h).
#include "usercache.h"

#include "mem.h"

DN_CACHE_TABLE *dn_cache_create(int buckets)
{
    DN_CACHE_TABLE *cache;

    cache = (DN_CACHE_TABLE *)xmalloc(sizeof(DN_CACHE_TABLE));
    if (cache == nullptr)
        FATAL_ALLOC(sizeof(DN_CACHE_TABLE));
    cache->table = hash_create(buckets > 0 ? buckets : 1);
    cache->filled = 0;
    return cache;
}
