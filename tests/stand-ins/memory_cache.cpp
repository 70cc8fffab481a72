// The test helpers over the system's in-memory store (see memory_cache.h).
#include "memory_cache.h"

#include "cache.h"
#include "filebuf.h"

// Sets the default calls before clearing, so the store that cache_store_clear empties is the one
// the tests then fill through cache_calls.
void memory_cache_install()
{
    cache_calls = cache_calls_default;
    cache_store_clear();
}

// Answers null for every key, so memory_cache_put returns at once and nothing is ever stored while
// this is installed.
static CACHEMAP *none_open(CONNECTION_T *, const char *, const char *, uint32_t)
{
    return nullptr;
}

void memory_cache_none()
{
    cache_store_clear();
    cache_calls = cache_calls_default;
    cache_calls.cache_open = none_open;
}

void memory_cache_remove()
{
    cache_calls = cache_calls_default;
    cache_store_clear();
}

void memory_cache_put(const std::string &key, const std::string &header, const std::string &body,
                      uint32_t flags, time_t stored)
{
    // CACHE_WRITING is always added for the open, whatever flags the caller passed; a null entry,
    // as from none_open, stores nothing.
    CACHEMAP *entry = cache_calls.cache_open(nullptr, key.c_str(), header.c_str(),
                                             flags | CACHE_WRITING);
    if (entry == nullptr)
        return;
    cache_calls.add(entry, body.data(), static_cast<int>(body.size()));
    // Nobody else holds the entry yet: the store time is set directly.
    if (stored != 0)
        entry->stored = stored;
    // The close argument follows the caller's flags: true when the caller did not pass
    // CACHE_WRITING, false when it did.
    if (!(flags & CACHE_WRITING))
        cache_calls.cache_close(entry, true);
    else
        cache_calls.cache_close(entry, false);
}

CACHEMAP *memory_cache_find(const std::string &key)
{
    return cache_store_find(key.c_str());
}

std::string memory_cache_body(const std::string &key)
{
    CACHEMAP *entry = cache_store_find(key.c_str());
    if (entry == nullptr)
        return "";
    // The copy belongs to this function; it is read into the string and then deleted.
    Filebuf *body = cache_calls.body_copy(entry);
    std::string text(body->data, body->size);
    delete body;
    return text;
}

int memory_cache_waits()
{
    return cache_store_waits();
}
