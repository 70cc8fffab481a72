// GLOBAL_T: the process-wide record of the running daemon.
//
// It holds what every component reaches through one pointer: the
// resource-usage totals of ended workers, the log ring, the DNS cache, the
// server and client pools, the timer list, the global statistics set and the
// password and directory-name caches, each with its lock.
//
// Made once by system construction (global_create(), then the construction
// steps fill the members in their order) before any thread but the main one
// exists, and never freed. `global` is null until then.
//
// Locks: mutex guards usage (taken after threadlistlock when both are held);
// dnscache_lock guards dnscache and is never held during a resolver call;
// password_cache_lock and dn_cache_lock guard their caches. The pointers
// themselves are written only during construction and read afterwards
// without a lock.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include "hash.h"
#include "log.h"
#include "password_cache.h"
#include "timers.h"

class ServerPool;
class ClientPool;
class Stats;
struct DN_CACHE_TABLE;

// Buckets of the DNS cache and of the directory-name cache.
#define GLOBAL_DNSCACHE_SIZE 8111
#define GLOBAL_DN_CACHE_SIZE 8111

struct GLOBAL_T {
    pthread_mutex_t mutex;              // guards usage
    struct rusage usage;                // totals of ended worker threads, zero at start
    LOGBUFFER *logbuffer;               // the log ring
    HASH_TABLE *dnscache;               // host name -> dotted address, 8111 buckets
    ServerPool *serverpool;             // idle server connections
    ClientPool *clientpool;             // idle client connections
    TIMERS *timers;                     // the timer list
    Stats *stats;                       // global statistics set: count 1, never released
    pthread_mutex_t dnscache_lock;      // guards dnscache
    PASSWORD_CACHE_TABLE *password_cache; // verified user/password pairs
    pthread_rwlock_t password_cache_lock;
    DN_CACHE_TABLE *dn_cache;           // user name -> directory name and groups
    pthread_rwlock_t dn_cache_lock;
};

// The process-wide record; null until global_create().
extern GLOBAL_T *global;

// Makes `global` on the first call and returns it; later calls return the
// same record. It comes with its locks initialised, usage zero, the log
// ring and an empty DNS cache of GLOBAL_DNSCACHE_SIZE buckets. The pools,
// the timer list, the statistics set and the two user caches stay null for
// the construction steps that make them. A refused allocation is a fatal
// stop.
GLOBAL_T *global_create(void);
