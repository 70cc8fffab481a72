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
//
// Everything here but cacheable, cache_lastmodified_parse, check, validated
// and touch runs with the cache lock held. The stored header's dates and
// Cache-Control are read once per header record (freshness_parse); on a hit
// check_header only compares those numbers with the clock.

#include <cassert>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <strings.h>
#include <sys/time.h>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "profiles.h"

// The date form of HTTP header lines, matched in the C locale.
#define CACHE_DATE_FORMAT "%a, %d %b %Y %T GMT"
// The latest time the cache clock holds.
#define CACHE_TIME_MAX 2147483647

static locale_t cache_c_locale()
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t) 0);
    return c_locale;
}

time_t cache_lastmodified_parse(const char *text)
{
    struct tm tm = {};

    if (text == nullptr)
        return -1;
    locale_t c_locale = cache_c_locale();
    const char *end = c_locale != (locale_t) 0
                          ? strptime_l(text, CACHE_DATE_FORMAT, &tm, c_locale)
                          : strptime(text, CACHE_DATE_FORMAT, &tm);
    if (end == nullptr)
        return -1;
    end += strspn(end, " \t");
    if (*end != '\0')
        return -1;
    tm.tm_isdst = -1;
    time_t when = local_time_make(&tm);
    if (when < 1)
        return 1;
    return when > CACHE_TIME_MAX ? CACHE_TIME_MAX : when;
}

int cacheable(HEADER *header)
{
    if (header == nullptr)
        return 0;
    if (header->type == HEADER_RESPONSE)
        return header->status == 200;
    if (header->type != HEADER_PROXY_REQUEST)
        return 0;
    if (header->method == nullptr || strcasecmp(header->method, "GET") != 0)
        return 0;
    if (header->authorization != nullptr || header->range != nullptr)
        return 0;
    return header->url_user == nullptr || strcasecmp(header->url_user, "anonymous") == 0;
}

// One element of a Cache-Control value: the text between two commas,
// blanks kept; not terminated.
struct cache_cc_element {
    const char *text;
    size_t length;
};

typedef void (*cache_cc_fn)(const cache_cc_element &element, void *context);

// 1 when the element is word, without regard to case.
static int cache_cc_is(const cache_cc_element &element, const char *word)
{
    size_t n = strlen(word);
    return element.length == n && strncasecmp(element.text, word, n) == 0;
}

// 1 when the element begins with prefix (any case); its number is then
// read as atoi reads it, clamped to the int range.
static int cache_cc_number(const cache_cc_element &element, const char *prefix, int32_t *number)
{
    size_t n = strlen(prefix);
    if (element.length < n || strncasecmp(element.text, prefix, n) != 0)
        return 0;
    // The number stops at the comma that ends the element, at the latest.
    long value = strtol(element.text + n, nullptr, 10);
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    *number = (int32_t) value;
    return 1;
}

// Calls fn for each non-empty element of every Cache-Control line of the
// header, in arrival order (a record built without its line list: the
// field alone). With a format, each line's value is logged as a debug line.
static void cache_cc_walk(const HEADER *header, const char *format, cache_cc_fn fn, void *context)
{
    auto walk = [&](const char *value) {
        if (format != nullptr)
            putlog(LOG_DEBUG, format, value);
        while (*value != '\0') {
            size_t n = strcspn(value, ",");
            if (n > 0)
                fn(cache_cc_element{value, n}, context);
            value += n;
            if (*value == ',')
                value++;
        }
    };
    bool lines = false;

    for (const HTTP_HEADER &line : header->lines) {
        if (strcasecmp(line.name.c_str(), "Cache-Control") == 0) {
            walk(line.value.c_str());
            lines = true;
        }
    }
    if (!lines && header->cache_control != nullptr)
        walk(header->cache_control);
}

static void cache_cc_stored(const cache_cc_element &element, void *context)
{
    CACHEMAP *entry = static_cast<CACHEMAP *>(context);

    if (cache_cc_number(element, "max-age=", &entry->fresh_max_age))
        entry->fresh_cc |= CACHE_CC_MAXAGE;
    else if (cache_cc_is(element, "must-revalidate"))
        entry->fresh_cc |= CACHE_CC_REVALIDATE;
    else if (cache_cc_is(element, "no-cache") || cache_cc_is(element, "no-store"))
        entry->fresh_cc |= CACHE_CC_NOSTORE;
}

void CacheSection::freshness_parse(CACHEMAP *entry)
{
    const HEADER *header = entry->header;

    entry->fresh_header = header;
    entry->fresh_expires = 0;
    entry->fresh_lastmodified = 0;
    entry->fresh_max_age = 0;
    entry->fresh_cc = 0;
    if (header == nullptr)
        return;
    // A date that does not parse: an Expires says "already expired", a
    // Last-Modified says nothing.
    if (header->expires != nullptr) {
        time_t when = cache_lastmodified_parse(header->expires);
        entry->fresh_expires = when == -1 ? 1 : when;
    }
    if (header->last_modified != nullptr) {
        time_t when = cache_lastmodified_parse(header->last_modified);
        entry->fresh_lastmodified = when == -1 ? 0 : when;
    }
    cache_cc_walk(header, nullptr, cache_cc_stored, entry);
}

void CacheSection::select_refresh(CONNECTION_T *connection, CACHEMAP *entry)
{
    assert(entry != nullptr);
    for (const Refresh &rule : refreshes) {
        if (rule.enabled == 0)
            continue;
        // Objects read back from a journal have no connection: only a rule
        // for every profile applies to them.
        if (connection != nullptr ? !profile_find(connection->profiles, rule.profiles)
                                  : !rule.profiles.empty())
            continue;
        if (rule.cacheable == 0 && !(entry->flags & CACHE_FORCE))
            entry->flags |= CACHE_INVALID;
        entry->min_age = rule.min_age;
        entry->max_age = rule.max_age;
        entry->validate_age = rule.validate_age;
        entry->lm_factor = rule.lm_factor;
        return;
    }
}

static time_t cache_time_clamp(int64_t when)
{
    if (when < 1)
        return 1;
    return when > CACHE_TIME_MAX ? CACHE_TIME_MAX : (time_t) when;
}

// The expiry tests, the first that holds deciding.
static bool cache_fresh_expired(const CACHEMAP *entry, time_t now)
{
    time_t S = entry->stored, E = entry->expires, H = entry->heuristic;
    time_t L = entry->lastmodified;

    if (E == 0 && H == 0)
        return true;
    if (now > S + (time_t) entry->max_age)
        return true;
    if (E != 0 && now > E)
        return true;
    if (E == 0 && now > H)
        return true;
    if (L != 0 && now < L + (time_t) entry->min_age)
        return true;
    return E == 0 && now > S + (time_t) entry->validate_age;
}

void CacheSection::check_header(CACHEMAP *entry)
{
    assert(entry != nullptr);
    time_t now = cache_sys.now();
    HEADER *header = entry->header;

    entry->expires = 0;
    entry->heuristic = 0;
    entry->lastmodified = 0;
    entry->flags &= ~CACHE_EXPIRED;
    if (header != nullptr) {
        header->chunked = 0;
        if (header->expires != nullptr)
            putlog(LOG_DEBUG, "cache: file expires header: %s", header->expires);
        if (header->last_modified != nullptr)
            putlog(LOG_DEBUG, "cache: file last-modified header: %s", header->last_modified);
        if (header->cache_control != nullptr)
            putlog(LOG_DEBUG, "cache: file cache-control header: %s", header->cache_control);
    }
    if (header == nullptr || entry->fresh_header != header)
        freshness_parse(entry);

    time_t S = entry->stored;
    entry->expires = entry->fresh_expires;
    entry->lastmodified = entry->fresh_lastmodified;
    // A max-age counts from the stored time and overrides an Expires date.
    if (entry->fresh_cc & CACHE_CC_MAXAGE)
        entry->expires = cache_time_clamp((int64_t) S + entry->fresh_max_age);
    if (entry->fresh_cc & CACHE_CC_REVALIDATE)
        entry->flags |= CACHE_EXPIRED;
    if (entry->fresh_cc & CACHE_CC_NOSTORE)
        entry->flags |= CACHE_EXPIRED | CACHE_VIOLATION;

    time_t L = entry->lastmodified;
    if (L != 0 && L < S) {
        int64_t lifetime = ((int64_t) S - L) * entry->lm_factor / 100;
        entry->heuristic = cache_time_clamp((int64_t) S + lifetime);
        putlog(LOG_DEBUG, "cache: lmtime factor: %u", (unsigned) (entry->heuristic - S));
    }
    if (cache_fresh_expired(entry, now))
        entry->flags |= CACHE_EXPIRED;
}

// The request's verdict while its Cache-Control elements are read.
struct cache_verdict {
    const CACHEMAP *entry;
    time_t now;
    bool revalidate;
};

static void cache_cc_request(const cache_cc_element &element, void *context)
{
    cache_verdict *v = static_cast<cache_verdict *>(context);
    time_t S = v->entry->stored, E = v->entry->expires, H = v->entry->heuristic;
    int32_t n;

    if (cache_cc_is(element, "no-cache") || cache_cc_is(element, "no-store")) {
        v->revalidate = true;
    } else if (cache_cc_number(element, "max-age=", &n)) {
        if (n < v->now - S)
            v->revalidate = true;
    } else if (cache_cc_number(element, "min-fresh=", &n)) {
        if ((E != 0 && E < v->now + n) || (E == 0 && H != 0 && H < v->now + n))
            v->revalidate = true;
    } else if (cache_cc_number(element, "max-stale=", &n)) {
        // Waives an expiry found so far; a later element may ask again.
        if ((E != 0 && n >= v->now - E) || (E == 0 && H != 0 && n >= v->now - H))
            v->revalidate = false;
    }
}

void CacheSection::check(HEADER *request)
{
    if (request == nullptr || request->url == nullptr)
        return;
    time_t now = cache_sys.now();
    CACHEMAP *entry = cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE);
    if (entry == nullptr)
        return;

    mutex_lock();
    // Within its prefetch window a prefetched object is never revalidated.
    if (!(entry->flags & CACHE_PREFETCHED)) {
        cache_verdict verdict = {entry, now, (entry->flags & CACHE_EXPIRED) != 0};
        cache_cc_walk(request, "cache: request cache-control header: %s", cache_cc_request,
                      &verdict);
        if (verdict.revalidate)
            entry->flags |= CACHE_VALIDATE;
    }
    close_unlocked(entry, false);
    unlock();
}

void CacheSection::validated(CACHEMAP *entry)
{
    if (entry == nullptr)
        return;
    mutex_lock();
    entry->flags &= ~CACHE_VALIDATE;
    touch_unlocked(entry, 1);
    unlock();
}

void CacheSection::touch(CACHEMAP *entry, int stamp)
{
    if (entry == nullptr)
        return;
    mutex_lock();
    touch_unlocked(entry, stamp);
    unlock();
}

void CacheSection::touch_unlocked(CACHEMAP *entry, int stamp)
{
    assert(entry != nullptr);
    time_t now = cache_sys.now();

    entry->accessed = now;
    if (stamp == 1)
        entry->stored = now;
    if (entry->store == nullptr)
        return;

    // Files carry the system clock: cache times less gmtoffset.
    char path[PATH_MAX];
    path[0] = '\0';
    filename(entry, path, sizeof(path));
    if (path[0] != '\0') {
        struct timeval times[2] = {{entry->accessed - gmtoffset, 0},
                                   {entry->stored - gmtoffset, 0}};
        utimes(path, times);
    }
    journal_add(entry);
}
