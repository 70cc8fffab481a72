// The object cache that never holds anything (see cache.h).
#include "cache.h"

#include <unistd.h>

#include "log.h"
#include "signals.h"

// Option positions read here.
#define CACHE_OPTION_ICPPORT 7
#define CACHE_OPTION_ICPTIMEOUT 8

CacheSection *cache_section = nullptr;

int (*cache_refcount_hook)(CACHEMAP *entry) = nullptr;

int cacheable(HEADER *header)
{
    (void) header;
    return 0;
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
    (void) connection;
    (void) key;
    (void) header;
    (void) flags;
    return nullptr;
}

void CacheSection::check(HEADER *request)
{
    (void) request;
}

uint32_t CacheSection::flag_get(CACHEMAP *entry)
{
    return entry != nullptr ? entry->flags : 0;
}

uint32_t CacheSection::flag_set(CACHEMAP *entry, uint32_t bits)
{
    if (entry == nullptr)
        return 0;
    entry->flags |= bits;
    return entry->flags;
}

void CacheSection::flag_unset(CACHEMAP *entry, uint32_t bits)
{
    if (entry != nullptr)
        entry->flags &= ~bits;
}

int CacheSection::add(CACHEMAP *entry, const char *bytes, int length)
{
    (void) entry;
    (void) bytes;
    (void) length;
    return -1;
}

void CacheSection::cache_close(CACHEMAP *entry, bool fetched)
{
    (void) fetched;
    if (entry != nullptr && entry->refcount > 0)
        entry->refcount--;
}

void CacheSection::invalidate(CACHEMAP *entry)
{
    if (entry == nullptr)
        return;
    entry->flags |= CACHE_INVALID;
    entry->flags &= ~CACHE_WRITING;
    if (entry->refcount > 0)
        entry->refcount--;
}

void CacheSection::validated(CACHEMAP *entry)
{
    if (entry != nullptr)
        entry->flags &= ~CACHE_VALIDATE;
}

int CacheSection::refcount(CACHEMAP *entry)
{
    int count;

    if (entry == nullptr)
        return 0;
    count = cache_refcount_hook != nullptr ? cache_refcount_hook(entry) : entry->refcount;
    if (count == 1)
        entry->flags |= CACHE_INVALID;
    return count;
}

int64_t CacheSection::send(CACHEMAP *entry, CONNECTION_T *connection, int side)
{
    (void) entry;
    (void) connection;
    (void) side;
    return 0;
}

Filebuf *CacheSection::read_filebuf(CACHEMAP *entry)
{
    (void) entry;
    return nullptr;
}

char *CacheSection::cachemap_headers(CACHEMAP *entry)
{
    (void) entry;
    return nullptr;
}

uint64_t CacheSection::get_cachemap_size(CACHEMAP *entry)
{
    if (entry == nullptr || entry->mapping == nullptr || entry->size < entry->header_length)
        return 0;
    return entry->size - entry->header_length;
}

time_t CacheSection::get_mtime(CACHEMAP *entry)
{
    return entry != nullptr ? entry->stored : 0;
}

void CacheSection::send_status(CONNECTION_T *connection, CACHEMAP *entry)
{
    (void) connection;
    (void) entry;
}

int CacheSection::exists(const char *key)
{
    (void) key;
    return 0;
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
