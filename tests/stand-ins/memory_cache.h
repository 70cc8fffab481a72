// An object cache held in memory, for the in-process tests of the HTTP
// exchange: the operations the request road and the exchange call, behind
// the same CacheSection interface (installed through cache_calls).
//
// Entries are kept in one table under one non-recursive mutex; a reader of
// an entry that is still being written (send, read_filebuf) waits on one
// condition until the writer adds, finishes or is invalidated. Entries
// are reference counted like the real cache's: an invalidated entry
// leaves the table and is freed with its last reference.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct CACHEMAP;

// Installs the cache behind cache_section (cache_calls), empty.
void memory_cache_install();
// Puts the empty cache back and frees every entry in the table.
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
