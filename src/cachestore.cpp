// The object store behind CacheSection: objects kept in memory (see
// cache.h).
//
// cache_store_lock guards the table, the age list, every entry's fields
// and bytes, the byte and object counts and the wait count;
// cache_store_changed is signalled whenever an entry being written grows or
// stops being written. Nothing is written to a socket while the lock is
// held.
//
// An entry is made by cache_open (with CACHE_WRITING) and freed by
// store_release with its last reference once it is invalid, by eviction
// when nobody holds it, or by cache_store_clear.
#include "cache.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "templates.h"
#include "timewin.h"

// The store's bounds: all bytes kept (headers and bodies), the number of
// objects, and the largest single object. The oldest objects nobody holds
// are evicted to make room.
#define CACHE_STORE_MAX_BYTES        (64ULL * 1024 * 1024)
#define CACHE_STORE_MAX_OBJECTS      4096
#define CACHE_STORE_MAX_OBJECT_BYTES (16ULL * 1024 * 1024)

namespace {

// One stored object: the record the engine sees, and its bytes (header
// then body). age_link is its place in store_age while it is in the table.
struct StoreEntry : CACHEMAP {
    std::string key;
    std::string data;
    time_t lastmodified = 0;
    bool in_table = false;
    std::list<StoreEntry *>::iterator age_link;
};

std::mutex cache_store_lock;
std::condition_variable cache_store_changed;
std::map<std::string, StoreEntry *> store_table;
std::list<StoreEntry *> store_age;   // entries of the table, oldest first
uint64_t store_bytes = 0;            // bytes of every live entry
uint64_t store_max_bytes = CACHE_STORE_MAX_BYTES;
uint32_t store_max_objects = CACHE_STORE_MAX_OBJECTS;
uint64_t store_max_object_bytes = CACHE_STORE_MAX_OBJECT_BYTES;
int store_wait_count = 0;

StoreEntry *entry_of(CACHEMAP *map)
{
    return static_cast<StoreEntry *>(map);
}

// The caller holds the lock.
void store_sync(StoreEntry *e)
{
    e->mapping = e->data.data();
    e->size = e->data.size();
}

// The value of the first line called name (with its colon) in a header
// text, "" when none. The text is a view, so that a look-up reads the
// stored header in place.
std::string store_header_value(std::string_view header, const char *name)
{
    size_t length = strlen(name);
    size_t at = 0;
    while ((at = header.find('\n', at)) != std::string_view::npos) {
        at++;
        if (header.size() - at < length || strncasecmp(header.data() + at, name, length) != 0)
            continue;
        size_t start = header.find_first_not_of(' ', at + length);
        if (start == std::string_view::npos)
            return "";
        size_t end = header.find_first_of("\r\n", start);
        return std::string(header.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                            : end - start));
    }
    return "";
}

// The Last-Modified time of a header text, 0 when none.
time_t store_header_lastmodified(std::string_view header)
{
    std::string text = store_header_value(header, "Last-Modified:");
    if (text.empty())
        return 0;
    time_t t = cache_lastmodified_parse(text.c_str());
    return t < 0 ? 0 : t;
}

// The refresh rule, applied when an entry is looked up: an FTP copy has no
// lifetime of its own and is validated against the listing every time; an
// HTTP copy is validated when its header says so (Cache-Control no-cache
// or an exceeded max-age, or an Expires time passed). CACHE_FORCE keeps
// the copy as it is. The caller holds the lock.
void store_refresh(StoreEntry *e)
{
    if (e->flags & CACHE_FORCE)
        return;
    if (strncasecmp(e->key.c_str(), "ftp://", 6) == 0) {
        e->flags |= CACHE_VALIDATE;
        return;
    }
    std::string_view header(e->data.data(), e->header_length);
    std::string control = store_header_value(header, "Cache-Control:");
    time_t age = utc_time(nullptr) - e->stored;
    size_t at = control.find("max-age=");
    if (control.find("no-cache") != std::string::npos ||
        (at != std::string::npos && age > atol(control.c_str() + at + 8))) {
        e->flags |= CACHE_VALIDATE;
        return;
    }
    std::string expires = store_header_value(header, "Expires:");
    if (at == std::string::npos && !expires.empty()) {
        time_t when = cache_lastmodified_parse(expires.c_str());
        if (when <= 0 || when <= utc_time(nullptr))
            e->flags |= CACHE_VALIDATE;
    }
}

// Takes the entry out of the table (it stays alive for its holders). The
// caller holds the lock.
void store_unlink(StoreEntry *e)
{
    if (!e->in_table)
        return;
    store_table.erase(e->key);
    store_age.erase(e->age_link);
    e->in_table = false;
}

// Frees an entry nobody holds. The caller holds the lock.
void store_free(StoreEntry *e)
{
    store_unlink(e);
    store_bytes -= e->data.size() < store_bytes ? e->data.size() : store_bytes;
    delete e;
}

// Evicts the oldest entries nobody holds, other than keep, until needed
// more bytes and one more object (when objects is true) fit. The caller
// holds the lock. false when they do not fit even then.
bool store_make_room(uint64_t needed, bool objects, StoreEntry *keep)
{
    auto it = store_age.begin();
    while (store_bytes + needed > store_max_bytes ||
           (objects && store_table.size() >= store_max_objects)) {
        while (it != store_age.end() && ((*it)->refcount > 0 || *it == keep))
            ++it;
        if (it == store_age.end())
            return false;
        StoreEntry *old = *it++;
        putlog(LOG_CACHE, "debug: evicted: %s", old->key.c_str());
        store_free(old);
    }
    return true;
}

// Makes an entry of key, replacing one nobody holds. The caller holds the
// lock. Null when an entry of the key is still in use or there is no room.
StoreEntry *store_make(const std::string &key, const std::string &header, uint32_t flags)
{
    auto it = store_table.find(key);
    if (it != store_table.end()) {
        if (it->second->refcount > 0)
            return nullptr;
        store_free(it->second);
    }
    if (header.size() > store_max_object_bytes || !store_make_room(header.size(), true, nullptr))
        return nullptr;
    StoreEntry *e = new StoreEntry;
    e->key = key;
    e->data = header;
    e->header_length = static_cast<uint32_t>(header.size());
    e->flags = flags;
    e->stored = utc_time(nullptr);
    e->lastmodified = store_header_lastmodified(header);
    store_sync(e);
    store_bytes += e->data.size();
    store_table[key] = e;
    e->age_link = store_age.insert(store_age.end(), e);
    e->in_table = true;
    return e;
}

// Gives up one reference; the caller holds the lock.
void store_release(StoreEntry *e)
{
    if (e->refcount > 0)
        e->refcount--;
    if (e->refcount > 0 || !(e->flags & CACHE_INVALID))
        return;
    store_free(e);
}

// Ends a write in progress; the caller holds the lock.
void store_writing_end(StoreEntry *e)
{
    if (e->flags & CACHE_WRITING) {
        e->flags &= ~CACHE_WRITING;
        cache_store_changed.notify_all();
    }
}

int store_cacheable(HEADER *h)
{
    if (h == nullptr)
        return 0;
    if (h->type == HEADER_RESPONSE)
        return h->status == 200;
    return h->type == HEADER_PROXY_REQUEST && h->method != nullptr &&
           strcmp(h->method, "GET") == 0 && h->authorization == nullptr && h->range == nullptr &&
           (h->url_user == nullptr || strcasecmp(h->url_user, "anonymous") == 0);
}

CACHEMAP *store_open(CONNECTION_T *connection, const char *key, const char *header,
                     uint32_t flags)
{
    if (key == nullptr || (connection != nullptr && (connection->flags & CONN_CARP)))
        return nullptr;
    std::lock_guard<std::mutex> hold(cache_store_lock);
    if (!(flags & CACHE_WRITING)) {
        auto it = store_table.find(key);
        if (it == store_table.end() || (it->second->flags & CACHE_INVALID))
            return nullptr;
        store_refresh(it->second);
        it->second->refcount++;
        return it->second;
    }
    StoreEntry *e = store_make(key, header != nullptr ? header : "", flags);
    if (e != nullptr)
        e->refcount = 1;
    return e;
}

void store_check(HEADER *request)
{
    (void) request;
}

uint32_t store_flag_get(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    return entry != nullptr ? entry->flags : 0;
}

uint32_t store_flag_set(CACHEMAP *entry, uint32_t bits)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    if (entry == nullptr)
        return 0;
    entry->flags |= bits;
    return entry->flags;
}

void store_flag_unset(CACHEMAP *entry, uint32_t bits)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    if (entry != nullptr)
        entry->flags &= ~bits;
}

int store_add(CACHEMAP *entry, const char *bytes, int length)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    if (e == nullptr || !(e->flags & CACHE_WRITING) || (e->flags & CACHE_INVALID) || length < 0)
        return -1;
    uint64_t grow = static_cast<uint64_t>(length);
    if (e->data.size() + grow > store_max_object_bytes || !store_make_room(grow, false, e)) {
        // A copy missing a block must never be served: it leaves the
        // table, its readers are woken and its last reference frees it.
        putlog(LOG_CACHE, "debug: invalidated: %s", e->key.c_str());
        e->flags |= CACHE_INVALID;
        store_unlink(e);
        store_writing_end(e);
        return -1;
    }
    e->data.append(bytes, static_cast<size_t>(length));
    store_bytes += grow;
    store_sync(e);
    cache_store_changed.notify_all();
    return 0;
}

void store_close(CACHEMAP *entry, bool fetched)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    if (entry == nullptr)
        return;
    if (fetched)
        store_writing_end(entry_of(entry));
    store_release(entry_of(entry));
}

void store_invalidate(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    if (e == nullptr)
        return;
    if (!(e->flags & CACHE_INVALID)) {
        putlog(LOG_CACHE, "debug: invalidated: %s", e->key.c_str());
        e->flags |= CACHE_INVALID;
        // Out of the table at once: a new copy may be stored under the key.
        store_unlink(e);
    }
    store_writing_end(e);
    store_release(e);
}

void store_validated(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    if (entry != nullptr)
        entry->flags &= ~CACHE_VALIDATE;
}

int store_refcount(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    if (entry == nullptr)
        return 0;
    int count = cache_refcount_hook != nullptr ? cache_refcount_hook(entry) : entry->refcount;
    if (count == 1)
        entry->flags |= CACHE_INVALID;
    return count;
}

int64_t store_send(CACHEMAP *entry, CONNECTION_T *connection, int side)
{
    std::unique_lock<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    if (e == nullptr)
        return 0;
    size_t offset = e->header_length;
    int64_t total = 0;

    if (e->flags & CACHE_WRITING)
        putlog(LOG_DEBUG, "cache: sending file while being written");
    for (;;) {
        if (offset < e->data.size()) {
            Filebuf part;
            part.Add(e->data.data() + offset, e->data.size() - offset);
            offset = e->data.size();
            hold.unlock();
            int written = net_filebuf_send(&part, connection, side);
            hold.lock();
            if (written < 0)
                break;
            total += part.size;
            continue;
        }
        if (!(e->flags & CACHE_WRITING))
            break;
        store_wait_count++;
        cache_store_changed.wait(hold);
    }
    return total;
}

// A new buffer holding a copy of the entry's body, freed by the caller.
// The caller holds the lock.
Filebuf *store_body_filebuf(const StoreEntry *e)
{
    Filebuf *body = new Filebuf();
    body->Add(e->data.data() + e->header_length, e->data.size() - e->header_length);
    return body;
}

Filebuf *store_read_filebuf(CACHEMAP *entry)
{
    std::unique_lock<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    if (e == nullptr)
        return nullptr;
    if (e->flags & CACHE_WRITING) {
        putlog(LOG_DEBUG, "cache: reading file while being written");
        store_wait_count++;
        cache_store_changed.wait(hold, [e] { return !(e->flags & CACHE_WRITING); });
    }
    return store_body_filebuf(e);
}

char *store_headers(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    if (e == nullptr)
        return nullptr;
    return xstrndup(e->data.data(), e->header_length);
}

uint64_t store_size(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    return e != nullptr ? e->data.size() - e->header_length : 0;
}

time_t store_mtime(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    return entry != nullptr ? entry->stored : 0;
}

void store_send_status(CONNECTION_T *connection, CACHEMAP *entry)
{
    {
        std::lock_guard<std::mutex> hold(cache_store_lock);
        StoreEntry *e = entry_of(entry);
        if (e == nullptr)
            return;
        uint64_t size = e->data.size() - e->header_length;
        connection->variables["TRANSFERRED"] = std::to_string(size);
        connection->variables["MTIME"] = std::to_string(e->stored);
        connection->variables["SIZE"] = std::to_string(size);
    }
    template_send("downloading", connection, 200);
}

int store_exists(const char *key)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    return key != nullptr && store_table.count(key) ? 1 : 0;
}

Filebuf *store_body_copy(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    if (e == nullptr)
        return nullptr;
    return store_body_filebuf(e);
}

time_t store_lastmodified(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    StoreEntry *e = entry_of(entry);
    return e != nullptr ? e->lastmodified : 0;
}

} // namespace

const cache_calls_t cache_calls_default = {
    store_cacheable, store_open, store_check, store_flag_get, store_flag_set,
    store_flag_unset, store_add, store_close, store_invalidate, store_validated,
    store_refcount, store_send, store_read_filebuf, store_headers, store_size,
    store_mtime, store_send_status, store_exists, store_body_copy, store_lastmodified,
};

cache_calls_t cache_calls = cache_calls_default;

void cache_store_clear()
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    while (!store_age.empty())
        store_free(store_age.front());
    store_bytes = 0;
    store_wait_count = 0;
    store_max_bytes = CACHE_STORE_MAX_BYTES;
    store_max_objects = CACHE_STORE_MAX_OBJECTS;
    store_max_object_bytes = CACHE_STORE_MAX_OBJECT_BYTES;
}

void cache_store_limits(uint64_t max_bytes, uint32_t max_objects, uint64_t max_object_bytes)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    store_max_bytes = max_bytes;
    store_max_objects = max_objects;
    store_max_object_bytes = max_object_bytes;
}

CACHEMAP *cache_store_find(const char *key)
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    auto it = store_table.find(key != nullptr ? key : "");
    return it != store_table.end() ? it->second : nullptr;
}

uint64_t cache_store_bytes()
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    return store_bytes;
}

int cache_store_waits()
{
    std::lock_guard<std::mutex> hold(cache_store_lock);
    return store_wait_count;
}
