// The cache section (see cache.h).
//
// Every CacheSection method forwards to the record cache_calls; the
// functions it holds by default are the in-memory store of cachestore.cpp.
#include "cache.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "log.h"
#include "signals.h"
#include "timewin.h"

// Option positions read here.
#define CACHE_OPTION_ICPPORT 7
#define CACHE_OPTION_ICPTIMEOUT 8

CacheSection *cache_section = nullptr;

int (*cache_refcount_hook)(CACHEMAP *entry) = nullptr;

time_t cache_lastmodified_parse(const char *text)
{
    struct tm tm;

    if (text == nullptr)
        return -1;
    memset(&tm, 0, sizeof(tm));
    const char *end = strptime(text, "%a, %d %b %Y %T GMT", &tm);
    if (end == nullptr)
        return -1;
    tm.tm_isdst = -1;
    return local_time_make(&tm);
}

// ---------------------------------------------------------------------------
// The section

int cacheable(HEADER *header)
{
    return cache_calls.cacheable(header);
}

CacheSection::CacheSection() : Section("cache", SECTION_MUTEX)
{
}

void CacheSection::update()
{
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *connection, const char *key,
                                   const char *header, uint32_t flags)
{
    return cache_calls.cache_open(connection, key, header, flags);
}

void CacheSection::check(HEADER *request)
{
    cache_calls.check(request);
}

uint32_t CacheSection::flag_get(CACHEMAP *entry)
{
    return cache_calls.flag_get(entry);
}

uint32_t CacheSection::flag_set(CACHEMAP *entry, uint32_t bits)
{
    return cache_calls.flag_set(entry, bits);
}

void CacheSection::flag_unset(CACHEMAP *entry, uint32_t bits)
{
    cache_calls.flag_unset(entry, bits);
}

int CacheSection::add(CACHEMAP *entry, const char *bytes, int length)
{
    return cache_calls.add(entry, bytes, length);
}

void CacheSection::cache_close(CACHEMAP *entry, bool fetched)
{
    cache_calls.cache_close(entry, fetched);
}

void CacheSection::invalidate(CACHEMAP *entry)
{
    cache_calls.invalidate(entry);
}

void CacheSection::validated(CACHEMAP *entry)
{
    cache_calls.validated(entry);
}

int CacheSection::refcount(CACHEMAP *entry)
{
    return cache_calls.refcount(entry);
}

int64_t CacheSection::send(CACHEMAP *entry, CONNECTION_T *connection, int side)
{
    return cache_calls.send(entry, connection, side);
}

Filebuf *CacheSection::read_filebuf(CACHEMAP *entry)
{
    return cache_calls.read_filebuf(entry);
}

char *CacheSection::cachemap_headers(CACHEMAP *entry)
{
    return cache_calls.cachemap_headers(entry);
}

uint64_t CacheSection::get_cachemap_size(CACHEMAP *entry)
{
    return cache_calls.get_cachemap_size(entry);
}

time_t CacheSection::get_mtime(CACHEMAP *entry)
{
    return cache_calls.get_mtime(entry);
}

void CacheSection::send_status(CONNECTION_T *connection, CACHEMAP *entry)
{
    cache_calls.send_status(connection, entry);
}

int CacheSection::exists(const char *key)
{
    return cache_calls.exists(key);
}

Filebuf *CacheSection::body_copy(CACHEMAP *entry)
{
    return cache_calls.body_copy(entry);
}

time_t CacheSection::get_lastmodified(CACHEMAP *entry)
{
    return cache_calls.get_lastmodified(entry);
}

int CacheSection::icpport_get()
{
    return atomic_read(&options[CACHE_OPTION_ICPPORT].ivalue);
}

int CacheSection::icptimeout_get()
{
    return atomic_read(&options[CACHE_OPTION_ICPTIMEOUT].ivalue);
}

void CacheSection::graceful_exit()
{
    putlog_try(LOG_ALWAYS, "cache: starting graceful exit");
    putlog_try(LOG_ALWAYS, "cache: graceful exit done");
}

// Nothing is ever queued for deletion.
void *unlink_thread(void *argument)
{
    (void) argument;
    for (;;)
        pause();
    return nullptr;
}
