// The password and directory-name caches, empty (see usercache.h).
#include "usercache.h"

#include "mem.h"

PASSWORD_CACHE_TABLE *password_cache_create(int size)
{
    PASSWORD_CACHE_TABLE *cache;

    cache = (PASSWORD_CACHE_TABLE *)xmalloc(sizeof(PASSWORD_CACHE_TABLE));
    if (cache == nullptr)
        FATAL_ALLOC(sizeof(PASSWORD_CACHE_TABLE));
    cache->table = hash_create(size > 0 ? size : 1);
    return cache;
}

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

// Nothing is ever stored, so nothing expires.
void password_cache_clean(void *argument)
{
    (void) argument;
}
