// The object cache as the engine sees it: the cache section, the cached
// object record CACHEMAP, its flags and the deletion thread.
//
// The objects are kept in memory (cachestore.cpp): one table keyed by the
// URL text under one non-recursive mutex, bounded by a total byte count, an
// object count and a largest object size; the oldest objects nobody holds
// are evicted to make room. A reader of an entry still being written (send,
// read_filebuf) waits until the writer adds, finishes or is invalidated.
// Every method forwards to the record cache_calls, through which tests may
// install a cache of their own.
//
// CacheSection is made once by system construction as the 4th built-in
// section (a SECTION_MUTEX section) and stored in cache_section; never
// freed. CACHEMAP records belong to the cache and are reference counted;
// the store makes them (cache_open with CACHE_WRITING) and frees one with
// its last reference once invalid, or on eviction when nobody holds it.
#pragma once

#include <cstdint>
#include <ctime>

#include "section.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// CACHEMAP flags.
#define CACHE_WRITING     0x1     // the body is being stored
#define CACHE_INVALID     0x2
#define CACHE_EXPIRED     0x4
#define CACHE_VALIDATE    0x8     // must be revalidated
#define CACHE_PREFETCHED  0x10
#define CACHE_OFFLINE     0x40    // cache_open flag: offline look-up
#define CACHE_CLEAN       0x400   // the response checks found the body clean
#define CACHE_BUFFERWAIT  0x800   // still being fetched after its first client left
#define CACHE_DISCARD     0x1000  // dropped a fixed time after it was stored
#define CACHE_FORCE       0x2000  // stays valid where refresh rules would not keep it

// One cached object. Guarded by the cache section's mutex; the flag word is
// read and changed only through flag_get/flag_set/flag_unset.
struct CACHEMAP {
    uint64_t size = 0;           // bytes stored: header and body
    uint32_t header_length = 0;  // length of the stored response header
    char *mapping = nullptr;     // the mapping holding header then body
    time_t stored = 0;           // when the object was stored (atomic_read)
    int refcount = 0;            // references held by connections
    uint32_t flags = 0;          // CACHE_* bits
};

// Test hook: when set, CacheSection::refcount answers what it returns for
// the entry instead of the entry's own count (and still marks the entry
// invalid when that answer is 1).
extern int (*cache_refcount_hook)(CACHEMAP *entry);

// 1 when the request or response header may be cached: a proxy GET with
// no Authorization or Range line and no URL user other than "anonymous"
// (any case), or a response of status 200.
int cacheable(HEADER *header);

class CacheSection : public Section {
public:
    CacheSection();
    void update() override;

    CACHEMAP *cache_open(CONNECTION_T *connection, const char *key,
                         const char *header, uint32_t flags);
    void check(HEADER *request);
    uint32_t flag_get(CACHEMAP *entry);
    uint32_t flag_set(CACHEMAP *entry, uint32_t bits);
    void flag_unset(CACHEMAP *entry, uint32_t bits);
    int add(CACHEMAP *entry, const char *bytes, int length);
    void cache_close(CACHEMAP *entry, bool fetched);
    void invalidate(CACHEMAP *entry);
    void validated(CACHEMAP *entry);
    int refcount(CACHEMAP *entry);
    int64_t send(CACHEMAP *entry, CONNECTION_T *connection, int side);
    Filebuf *read_filebuf(CACHEMAP *entry);
    char *cachemap_headers(CACHEMAP *entry);
    uint64_t get_cachemap_size(CACHEMAP *entry);
    time_t get_mtime(CACHEMAP *entry);
    void send_status(CONNECTION_T *connection, CACHEMAP *entry);
    int exists(const char *key);
    // A copy (the caller frees it) of the body bytes stored so far, taken
    // under the lock without waiting for a writer; null when none.
    Filebuf *body_copy(CACHEMAP *entry);
    // The Last-Modified time recorded for the stored copy (as
    // cache_lastmodified_parse gives it), 0 when none.
    time_t get_lastmodified(CACHEMAP *entry);
    int icpport_get();
    int icptimeout_get();
    // Shutdown step: logs "cache: starting graceful exit" and "cache:
    // graceful exit done" (category 0). Takes no lock.
    void graceful_exit();
};

extern CacheSection *cache_section;

// A Last-Modified text as calendar time: parsed with "%a, %d %b %Y %T GMT"
// and converted as local time with daylight saving left to the system
// (mktime), the conversion the cache applies to a copy's Last-Modified and
// revalidation applies to the server's. -1 when it does not parse.
time_t cache_lastmodified_parse(const char *text);

// Test seam: the operations behind CacheSection's methods and cacheable().
// cache_calls holds the system's functions (the in-memory store); tests
// that want other behaviour replace the whole record and put
// cache_calls_default back. Not a run-time feature.
struct cache_calls_t {
    int (*cacheable)(HEADER *header);
    CACHEMAP *(*cache_open)(CONNECTION_T *connection, const char *key, const char *header,
                            uint32_t flags);
    void (*check)(HEADER *request);
    uint32_t (*flag_get)(CACHEMAP *entry);
    uint32_t (*flag_set)(CACHEMAP *entry, uint32_t bits);
    void (*flag_unset)(CACHEMAP *entry, uint32_t bits);
    int (*add)(CACHEMAP *entry, const char *bytes, int length);
    void (*cache_close)(CACHEMAP *entry, bool fetched);
    void (*invalidate)(CACHEMAP *entry);
    void (*validated)(CACHEMAP *entry);
    int (*refcount)(CACHEMAP *entry);
    int64_t (*send)(CACHEMAP *entry, CONNECTION_T *connection, int side);
    Filebuf *(*read_filebuf)(CACHEMAP *entry);
    char *(*cachemap_headers)(CACHEMAP *entry);
    uint64_t (*get_cachemap_size)(CACHEMAP *entry);
    time_t (*get_mtime)(CACHEMAP *entry);
    void (*send_status)(CONNECTION_T *connection, CACHEMAP *entry);
    int (*exists)(const char *key);
    Filebuf *(*body_copy)(CACHEMAP *entry);
    time_t (*get_lastmodified)(CACHEMAP *entry);
};
extern cache_calls_t cache_calls;
extern const cache_calls_t cache_calls_default;

// Test seams of the in-memory store (not run-time features):
// cache_store_clear frees every entry in the table and restores the
// default bounds; cache_store_limits sets the bounds (total bytes, objects,
// largest object); cache_store_find gives the entry of key without taking
// a reference (null when none); cache_store_bytes the bytes held;
// cache_store_waits how many times a reader waited for a writer.
void cache_store_clear();
void cache_store_limits(uint64_t max_bytes, uint32_t max_objects, uint64_t max_object_bytes);
CACHEMAP *cache_store_find(const char *key);
uint64_t cache_store_bytes();
int cache_store_waits();

// Body of the cache's file-deletion thread (thread_create_internal, no
// argument). Never returns; with nothing ever queued it only sleeps.
void *unlink_thread(void *argument);
