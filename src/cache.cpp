// The object cache: table, opening, closing, reading, invalidation,
// freshness, the status page and object storage (see cache.h).
#include "cache.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filebuf.h"
#include "timewin.h"

CacheSection *cache_section = nullptr;

static time_t cache_clock()
{
    return utc_time(nullptr);
}

const cache_sys_t cache_sys_default = {
    cache_clock, ::mkdir, [](const char *p, int f, mode_t m) { return ::open(p, f, m); },
    ::ftruncate, ::fallocate,
};
cache_sys_t cache_sys = cache_sys_default;

Filebuf *cache_to_filebuf(CACHEMAP *entry) { (void) entry; return nullptr; }
void cache_table_clear() {}
CACHEMAP *cache_find(const char *key) { (void) key; return nullptr; }

CacheSection::CacheSection() : Section("cache", SECTION_MUTEX) {}
CacheSection::~CacheSection() {}
CACHEMAP *CacheSection::cache_open(CONNECTION_T *, const char *, const char *, uint32_t) { return nullptr; }
void CacheSection::cache_close(CACHEMAP *, bool) {}
int CacheSection::add(CACHEMAP *, const char *, int) { return -1; }
int64_t CacheSection::send(CACHEMAP *, CONNECTION_T *, int) { return 0; }
Filebuf *CacheSection::read_filebuf(CACHEMAP *) { return nullptr; }
Filebuf *CacheSection::body_copy(CACHEMAP *) { return nullptr; }
uint64_t CacheSection::get_cachemap_size(CACHEMAP *) { return 0; }
time_t CacheSection::get_mtime(CACHEMAP *) { return 0; }
time_t CacheSection::get_lastmodified(CACHEMAP *) { return 0; }
uint32_t CacheSection::flag_get(CACHEMAP *) { return 0; }
uint32_t CacheSection::flag_set(CACHEMAP *, uint32_t) { return 0; }
void CacheSection::flag_unset(CACHEMAP *, uint32_t) {}
int CacheSection::refcount(CACHEMAP *) { return 0; }
char *CacheSection::cachemap_headers(CACHEMAP *) { return nullptr; }
void CacheSection::invalidate(CACHEMAP *) {}
int CacheSection::invalidate_key(const char *) { return 0; }
void CacheSection::send_status(CONNECTION_T *, CACHEMAP *) {}
int CacheSection::exists(const char *) { return 0; }
int CacheSection::icpport_get() { return atomic_read(&options[CACHE_OPT_ICPPORT].ivalue); }
int CacheSection::icptimeout_get() { return atomic_read(&options[CACHE_OPT_ICPTIMEOUT].ivalue); }
char *CacheSection::flag_string(CACHEMAP *) { return nullptr; }
void CacheSection::invalidate_unlocked(CACHEMAP *) {}
void CacheSection::close_unlocked(CACHEMAP *, bool) {}
int CacheSection::add_unlocked(CACHEMAP *, const char *, uint32_t) { return 0; }
uint32_t CacheSection::resize(CACHEMAP *, uint32_t) { return 0; }
int CacheSection::md5_again(CACHEMAP *) { return 1; }
int CacheSection::md5_check(CACHEMAP *) { return 1; }
CACHEMAP *CacheSection::cachemap_new(bool) { return nullptr; }
void CacheSection::cache_free(CACHEMAP *) {}
void CacheSection::hash_add(CACHEMAP *) {}
CACHEMAP *CacheSection::hash_find(const char *) { return nullptr; }
void CacheSection::hash_remove(CACHEMAP *) {}

// ---------------------------------------------------------------------------
// Freshness and revalidation

time_t cache_lastmodified_parse(const char *text) { (void) text; return -1; }
int cacheable(HEADER *header) { (void) header; return 0; }
void CacheSection::check(HEADER *) {}
void CacheSection::validated(CACHEMAP *) {}
void CacheSection::touch(CACHEMAP *, int) {}
void CacheSection::select_refresh(CONNECTION_T *, CACHEMAP *) {}
void CacheSection::check_header(CACHEMAP *) {}
void CacheSection::touch_unlocked(CACHEMAP *, int) {}
