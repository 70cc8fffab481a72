// CacheHit: what a hit read of its object in one hold of the cache lock,
// carried in the connection for the rest of the request so that the
// exchange does not take the lock again for values that cannot change.
//
// Made by the look-up (request_cache, through CacheSection::hit_read) for
// an object complete at that moment and served as it is; emptied with the
// connection's cache_entry (worker_cache_release, request_cache_drop,
// http_entry_drop). Owned by the connection; no lock: one thread serves a
// request.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

struct CACHEMAP;
struct HEADER;

struct CacheHit {
    // The object read; null: no snapshot, every read goes to the cache.
    const CACHEMAP *entry = nullptr;
    uint32_t flags = 0;            // CACHE_* bits at the read
    uint64_t body_size = 0;        // stored body bytes
    // The body's first byte in the object's map, which the reference keeps
    // in place; null when the object was not in memory or has no body.
    const char *body = nullptr;
    time_t stored = 0;             // cache time it was stored or last confirmed
    uint32_t age = 0;              // the Age it was stored with (CacheFreshness::age)
    bool age_received = false;     // the stored response had an Age line
    // The stored header as parsed at the object's first hit (shared with
    // the object's freshness record); null when no hit kept one yet.
    std::shared_ptr<const HEADER> header;
};
