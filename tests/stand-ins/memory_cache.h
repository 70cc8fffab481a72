// Test helpers over the system's in-memory object store (cachestore.cpp),
// for the in-process tests of the HTTP exchange: they empty the store,
// put complete objects into it and look at what it holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct CACHEMAP;

// Puts the system's store behind cache_section (cache_calls), empty.
void memory_cache_install();
// Installs a cache that takes nothing: cache_open answers none, for tests
// that run one connection through several exchanges without closing its
// entry the way the worker does.
void memory_cache_none();
// Puts the system's store back and frees every entry in the table.
void memory_cache_remove();

// Stores a complete object under key: the header text, the body, extra
// CACHE_* flags and the store time (0: now, on the utc_time clock).
void memory_cache_put(const std::string &key, const std::string &header, const std::string &body,
                      uint32_t flags = 0, time_t stored = 0);
// The entry of key in the table (no reference taken), or null.
CACHEMAP *memory_cache_find(const std::string &key);
// The body stored under key ("" when none).
std::string memory_cache_body(const std::string &key);
// How many times a reader waited for a writer.
int memory_cache_waits();
