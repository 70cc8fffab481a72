// The object cache that never holds anything (see cache.h).
//
// Every CacheSection method forwards to the record cache_calls; the
// functions it holds by default are the empty cache below.
#include "cache.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "log.h"
#include "signals.h"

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
    return mktime(&tm);
}

// ---------------------------------------------------------------------------
// The empty cache

static int empty_cacheable(HEADER *header)
{
    (void) header;
    return 0;
}

static CACHEMAP *empty_open(CONNECTION_T *connection, const char *key, const char *header,
                            uint32_t flags)
{
    (void) connection;
    (void) key;
    (void) header;
    (void) flags;
    return nullptr;
}

static void empty_check(HEADER *request)
{
    (void) request;
}

static uint32_t empty_flag_get(CACHEMAP *entry)
{
    return entry != nullptr ? entry->flags : 0;
}

static uint32_t empty_flag_set(CACHEMAP *entry, uint32_t bits)
{
    if (entry == nullptr)
        return 0;
    entry->flags |= bits;
    return entry->flags;
}

static void empty_flag_unset(CACHEMAP *entry, uint32_t bits)
{
    if (entry != nullptr)
        entry->flags &= ~bits;
}

static int empty_add(CACHEMAP *entry, const char *bytes, int length)
{
    (void) entry;
    (void) bytes;
    (void) length;
    return -1;
}

static void empty_close(CACHEMAP *entry, bool fetched)
{
    (void) fetched;
    if (entry != nullptr && entry->refcount > 0)
        entry->refcount--;
}

static void empty_invalidate(CACHEMAP *entry)
{
    if (entry == nullptr)
        return;
    entry->flags |= CACHE_INVALID;
    entry->flags &= ~CACHE_WRITING;
    if (entry->refcount > 0)
        entry->refcount--;
}

static void empty_validated(CACHEMAP *entry)
{
    if (entry != nullptr)
        entry->flags &= ~CACHE_VALIDATE;
}

static int empty_refcount(CACHEMAP *entry)
{
    int count;

    if (entry == nullptr)
        return 0;
    count = cache_refcount_hook != nullptr ? cache_refcount_hook(entry) : entry->refcount;
    if (count == 1)
        entry->flags |= CACHE_INVALID;
    return count;
}

static int64_t empty_send(CACHEMAP *entry, CONNECTION_T *connection, int side)
{
    (void) entry;
    (void) connection;
    (void) side;
    return 0;
}

static Filebuf *empty_read_filebuf(CACHEMAP *entry)
{
    (void) entry;
    return nullptr;
}

static char *empty_headers(CACHEMAP *entry)
{
    (void) entry;
    return nullptr;
}

static uint64_t empty_size(CACHEMAP *entry)
{
    if (entry == nullptr || entry->mapping == nullptr || entry->size < entry->header_length)
        return 0;
    return entry->size - entry->header_length;
}

static time_t empty_mtime(CACHEMAP *entry)
{
    return entry != nullptr ? entry->stored : 0;
}

static void empty_send_status(CONNECTION_T *connection, CACHEMAP *entry)
{
    (void) connection;
    (void) entry;
}

static int empty_exists(const char *key)
{
    (void) key;
    return 0;
}

static Filebuf *empty_body_copy(CACHEMAP *entry)
{
    (void) entry;
    return nullptr;
}

static time_t empty_lastmodified(CACHEMAP *entry)
{
    (void) entry;
    return 0;
}

const cache_calls_t cache_calls_default = {
    empty_cacheable, empty_open, empty_check, empty_flag_get, empty_flag_set,
    empty_flag_unset, empty_add, empty_close, empty_invalidate, empty_validated,
    empty_refcount, empty_send, empty_read_filebuf, empty_headers, empty_size,
    empty_mtime, empty_send_status, empty_exists, empty_body_copy, empty_lastmodified,
};

cache_calls_t cache_calls = cache_calls_default;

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
