// The directory-name cache (see usercache.h).
#include "usercache.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "global.h"
#include "mem.h"

DN_CACHE_TABLE *dn_cache_create(int buckets)
{
    DN_CACHE_TABLE *cache;

    cache = (DN_CACHE_TABLE *)xmalloc(sizeof(DN_CACHE_TABLE));
    if (cache == nullptr)
        FATAL_ALLOC(sizeof(DN_CACHE_TABLE));
    // A zero or negative bucket count is raised to one before the table is made.
    cache->table = hash_create(buckets > 0 ? buckets : 1);
    cache->filled = 0;
    return cache;
}

// An entry's value: the directory name and the groups, each with its
// terminating zero, in one block.
void update_dn_cache(const char *name, const char *dn, const char *groups)
{
    assert(global != nullptr && global->dn_cache != nullptr);
    // Both sizes count their terminating zero, so the look-up finds the groups at dn + strlen(dn)
    // + 1: dn "cn=a" (5 bytes) and groups "g" (2 bytes) make a 7-byte block with the groups at
    // offset 5.
    size_t dn_size = strlen(dn) + 1, groups_size = strlen(groups) + 1;
    // The block is built before the write lock is taken, so the lock covers only the table change.
    char *value = (char *)xmalloc(dn_size + groups_size);
    if (value == nullptr)
        FATAL_ALLOC(dn_size + groups_size);
    memcpy(value, dn, dn_size);
    memcpy(value + dn_size, groups, groups_size);

    pthread_rwlock_wrlock(&global->dn_cache_lock);
    // The user's earlier entry is purged before the insert, so the new block replaces it.
    hash_purge(global->dn_cache->table, name);
    hash_insert(global->dn_cache->table, name, value);
    pthread_rwlock_unlock(&global->dn_cache_lock);
}

int check_dn_cache(const char *name, char *dn_out, char *groups_out)
{
    int result = -1;

    // A look-up before the cache exists reports a miss (-1), where update_dn_cache asserts
    // instead.
    if (global == nullptr || global->dn_cache == nullptr || name == nullptr)
        return -1;
    pthread_rwlock_rdlock(&global->dn_cache_lock);
    HASH_ENTRY *entry = hash_search(global->dn_cache->table, name);
    if (entry != nullptr) {
        const char *dn = (const char *)entry->value;
        // The "%s" copies cut each text at DN_CACHE_TEXT_SIZE - 1 characters and zero-end it. They
        // run under the read lock, so an update waits until both copies are done.
        snprintf(dn_out, DN_CACHE_TEXT_SIZE, "%s", dn);
        snprintf(groups_out, DN_CACHE_TEXT_SIZE, "%s", dn + strlen(dn) + 1);
        result = 0;
    }
    pthread_rwlock_unlock(&global->dn_cache_lock);
    return result;
}
