// Disk stores, their journals, cleaning and the deletion queue of the
// object cache (see cache.h). Everything here but graceful_exit and the
// deletion thread runs with the cache lock held.
#include "cache.h"

#include "section.h"

Store::Store(const Item &item)
{
    (void) item;
}

Refresh::Refresh(const Item &item)
{
    (void) item;
}

void CacheSection::update()
{
}

void CacheSection::select_store(CONNECTION_T *connection, CACHEMAP *entry)
{
    (void) connection;
    (void) entry;
}

unsigned CacheSection::filename(CACHEMAP *entry, char *buffer, unsigned size)
{
    (void) entry;
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

int CacheSection::journal_add(CACHEMAP *entry)
{
    (void) entry;
    return 1;
}

void CacheSection::journal_write(Store *store)
{
    (void) store;
}

void CacheSection::journal_read(Store *store)
{
    (void) store;
}

void CacheSection::stores_update()
{
}

void CacheSection::graceful_exit()
{
}

void CacheSection::clean()
{
}

void CacheSection::force_clean()
{
}

void CacheSection::mem_delete(CACHEMAP *entry)
{
    (void) entry;
}

void CacheSection::disk_delete(CACHEMAP *entry)
{
    (void) entry;
}

void CacheSection::unlink_list_add(const char *path)
{
    (void) path;
}

void CacheSection::unlink_list_zap(const char *path)
{
    (void) path;
}

void CacheSection::unlink_thread()
{
}

void *unlink_thread(void *argument)
{
    (void) argument;
    cache_section->unlink_thread();
    return nullptr;
}
