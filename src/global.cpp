// The process-wide record and its first construction step.
#include "global.h"

#include "mem.h"

GLOBAL_T *global = nullptr;

GLOBAL_T *global_create(void)
{
    if (global != nullptr)
        return global;

    // xmalloc zero-fills: usage and every pointer start at zero / null
    GLOBAL_T *g = (GLOBAL_T *)xmalloc(sizeof(GLOBAL_T));
    if (g == nullptr)
        FATAL_ALLOC(sizeof(GLOBAL_T));

    pthread_mutex_init(&g->mutex, nullptr);
    pthread_mutex_init(&g->dnscache_lock, nullptr);
    pthread_rwlock_init(&g->password_cache_lock, nullptr);
    pthread_rwlock_init(&g->dn_cache_lock, nullptr);

    g->logbuffer = log_ring();
    g->dnscache = hash_create(GLOBAL_DNSCACHE_SIZE);

    global = g;
    return g;
}
