// The in-memory object cache of the tests (see memory_cache.h).
//
// memory_cache_lock guards the table, every entry's fields and data, and
// the wait count; memory_cache_changed is signalled whenever an entry being
// written grows or stops being written. Nothing is written to a socket
// while the lock is held.
#include "memory_cache.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "templates.h"
#include "timewin.h"

namespace {

// One stored object: the record the engine sees, and its bytes (header
// then body). Made by cache_open or memory_cache_put, freed with its last
// reference once invalid, or by memory_cache_remove.
struct MemoryEntry : CACHEMAP {
    std::string key;
    std::string data;
    time_t lastmodified = 0;
};

std::mutex memory_cache_lock;
std::condition_variable memory_cache_changed;
std::map<std::string, MemoryEntry *> memory_cache_table;
int memory_cache_wait_count = 0;

MemoryEntry *entry_of(CACHEMAP *map)
{
    return static_cast<MemoryEntry *>(map);
}

// The caller holds the lock.
void entry_sync(MemoryEntry *e)
{
    e->mapping = e->data.data();
    e->size = e->data.size();
}

// The Last-Modified time of a header text, 0 when none.
time_t header_lastmodified(const std::string &header)
{
    size_t at = 0;
    while ((at = header.find('\n', at)) != std::string::npos) {
        at++;
        if (strncasecmp(header.c_str() + at, "Last-Modified:", 14) != 0)
            continue;
        size_t start = header.find_first_not_of(' ', at + 14);
        size_t end = header.find_first_of("\r\n", start);
        time_t t = cache_lastmodified_parse(header.substr(start, end - start).c_str());
        return t < 0 ? 0 : t;
    }
    return 0;
}

// Makes an entry of key, replacing one nobody holds. The caller holds the
// lock. Null when an entry of the key is still in use.
MemoryEntry *entry_make(const std::string &key, const std::string &header, uint32_t flags)
{
    auto it = memory_cache_table.find(key);
    if (it != memory_cache_table.end()) {
        if (it->second->refcount > 0)
            return nullptr;
        delete it->second;
        memory_cache_table.erase(it);
    }
    MemoryEntry *e = new MemoryEntry;
    e->key = key;
    e->data = header;
    e->header_length = static_cast<uint32_t>(header.size());
    e->flags = flags;
    e->stored = utc_time(nullptr);
    e->lastmodified = header_lastmodified(header);
    entry_sync(e);
    memory_cache_table[key] = e;
    return e;
}

// Gives up one reference; the caller holds the lock.
void entry_release(MemoryEntry *e)
{
    if (e->refcount > 0)
        e->refcount--;
    if (e->refcount > 0 || !(e->flags & CACHE_INVALID))
        return;
    auto it = memory_cache_table.find(e->key);
    if (it != memory_cache_table.end() && it->second == e)
        memory_cache_table.erase(it);
    delete e;
}

// Ends a write in progress; the caller holds the lock.
void entry_writing_end(MemoryEntry *e)
{
    if (e->flags & CACHE_WRITING) {
        e->flags &= ~CACHE_WRITING;
        memory_cache_changed.notify_all();
    }
}

int mc_cacheable(HEADER *h)
{
    if (h == nullptr)
        return 0;
    if (h->type == HEADER_RESPONSE)
        return h->status == 200;
    return h->type == HEADER_PROXY_REQUEST && h->method != nullptr &&
           strcmp(h->method, "GET") == 0 && h->authorization == nullptr && h->range == nullptr &&
           (h->url_user == nullptr || strcmp(h->url_user, "anonymous") == 0);
}

CACHEMAP *mc_open(CONNECTION_T *connection, const char *key, const char *header, uint32_t flags)
{
    if (key == nullptr || (connection != nullptr && (connection->flags & CONN_CARP)))
        return nullptr;
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    if (!(flags & CACHE_WRITING)) {
        auto it = memory_cache_table.find(key);
        if (it == memory_cache_table.end() || (it->second->flags & CACHE_INVALID))
            return nullptr;
        it->second->refcount++;
        return it->second;
    }
    MemoryEntry *e = entry_make(key, header != nullptr ? header : "", flags);
    if (e != nullptr)
        e->refcount = 1;
    return e;
}

void mc_check(HEADER *request)
{
    (void) request;
}

uint32_t mc_flag_get(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    return entry != nullptr ? entry->flags : 0;
}

uint32_t mc_flag_set(CACHEMAP *entry, uint32_t bits)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    if (entry == nullptr)
        return 0;
    entry->flags |= bits;
    return entry->flags;
}

void mc_flag_unset(CACHEMAP *entry, uint32_t bits)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    if (entry != nullptr)
        entry->flags &= ~bits;
}

int mc_add(CACHEMAP *entry, const char *bytes, int length)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    if (e == nullptr || !(e->flags & CACHE_WRITING) || (e->flags & CACHE_INVALID) || length < 0)
        return -1;
    e->data.append(bytes, static_cast<size_t>(length));
    entry_sync(e);
    memory_cache_changed.notify_all();
    return 0;
}

void mc_close(CACHEMAP *entry, bool fetched)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    if (entry == nullptr)
        return;
    if (fetched)
        entry_writing_end(entry_of(entry));
    entry_release(entry_of(entry));
}

void mc_invalidate(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    if (e == nullptr)
        return;
    if (!(e->flags & CACHE_INVALID)) {
        putlog(LOG_CACHE, "debug: invalidated: %s", e->key.c_str());
        e->flags |= CACHE_INVALID;
        // Out of the table at once: a new copy may be stored under the key.
        auto it = memory_cache_table.find(e->key);
        if (it != memory_cache_table.end() && it->second == e)
            memory_cache_table.erase(it);
    }
    entry_writing_end(e);
    entry_release(e);
}

void mc_validated(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    if (entry != nullptr)
        entry->flags &= ~CACHE_VALIDATE;
}

int mc_refcount(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    if (entry == nullptr)
        return 0;
    if (entry->refcount == 1)
        entry->flags |= CACHE_INVALID;
    return entry->refcount;
}

int64_t mc_send(CACHEMAP *entry, CONNECTION_T *connection, int side)
{
    std::unique_lock<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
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
        memory_cache_wait_count++;
        memory_cache_changed.wait(hold);
    }
    return total;
}

Filebuf *mc_read_filebuf(CACHEMAP *entry)
{
    std::unique_lock<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    if (e == nullptr)
        return nullptr;
    if (e->flags & CACHE_WRITING) {
        putlog(LOG_DEBUG, "cache: reading file while being written");
        memory_cache_wait_count++;
        memory_cache_changed.wait(hold, [e] { return !(e->flags & CACHE_WRITING); });
    }
    Filebuf *body = new Filebuf();
    body->Add(e->data.data() + e->header_length, e->data.size() - e->header_length);
    return body;
}

char *mc_headers(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    if (e == nullptr)
        return nullptr;
    return xstrndup(e->data.data(), e->header_length);
}

uint64_t mc_size(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    return e != nullptr ? e->data.size() - e->header_length : 0;
}

time_t mc_mtime(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    return entry != nullptr ? entry->stored : 0;
}

void mc_send_status(CONNECTION_T *connection, CACHEMAP *entry)
{
    {
        std::lock_guard<std::mutex> hold(memory_cache_lock);
        MemoryEntry *e = entry_of(entry);
        if (e == nullptr)
            return;
        uint64_t size = e->data.size() - e->header_length;
        connection->variables["TRANSFERRED"] = std::to_string(size);
        connection->variables["MTIME"] = std::to_string(e->stored);
        connection->variables["SIZE"] = std::to_string(size);
    }
    if (template_section != nullptr)
        template_section->send("downloading", connection, 200);
}

int mc_exists(const char *key)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    return key != nullptr && memory_cache_table.count(key) ? 1 : 0;
}

Filebuf *mc_body_copy(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    if (e == nullptr)
        return nullptr;
    Filebuf *body = new Filebuf();
    body->Add(e->data.data() + e->header_length, e->data.size() - e->header_length);
    return body;
}

time_t mc_lastmodified(CACHEMAP *entry)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_of(entry);
    return e != nullptr ? e->lastmodified : 0;
}

const cache_calls_t memory_cache_calls = {
    mc_cacheable, mc_open, mc_check, mc_flag_get, mc_flag_set, mc_flag_unset, mc_add,
    mc_close, mc_invalidate, mc_validated, mc_refcount, mc_send, mc_read_filebuf, mc_headers,
    mc_size, mc_mtime, mc_send_status, mc_exists, mc_body_copy, mc_lastmodified,
};

} // namespace

void memory_cache_install()
{
    cache_calls = memory_cache_calls;
}

void memory_cache_remove()
{
    cache_calls = cache_calls_default;
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    for (auto &pair : memory_cache_table)
        delete pair.second;
    memory_cache_table.clear();
    memory_cache_wait_count = 0;
}

void memory_cache_put(const std::string &key, const std::string &header, const std::string &body,
                      uint32_t flags, time_t stored)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    MemoryEntry *e = entry_make(key, header, flags);
    if (e == nullptr)
        return;
    e->data += body;
    if (stored != 0)
        e->stored = stored;
    entry_sync(e);
}

CACHEMAP *memory_cache_find(const std::string &key)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    auto it = memory_cache_table.find(key);
    return it != memory_cache_table.end() ? it->second : nullptr;
}

std::string memory_cache_body(const std::string &key)
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    auto it = memory_cache_table.find(key);
    if (it == memory_cache_table.end())
        return "";
    return it->second->data.substr(it->second->header_length);
}

int memory_cache_waits()
{
    std::lock_guard<std::mutex> hold(memory_cache_lock);
    return memory_cache_wait_count;
}
