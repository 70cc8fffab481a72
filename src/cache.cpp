// The object cache: table, opening, closing, reading, invalidation,
// freshness, the status page and object storage (see cache.h).
#include "cache.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "socket.h"
#include "templates.h"
#include "timewin.h"

#define CACHE_SOURCE "src/cache"
#define CACHE_FATAL() fatal_assert(CACHE_SOURCE, __LINE__, __func__)

// Longest stretch send copies under the lock from an object being written,
// and longest write it hands the socket at once.
#define CACHE_SEND_STEP (1u << 20)
// A complete body of at most this many bytes goes out in one write with the
// header block before it: copying it costs less than a second send.
#define CACHE_JOIN_MAX 32768u
// An object is mapped in steps of this many bytes unless its Content-Length
// says how long it will be.
#define CACHE_MAP_STEP 65536u
// Seconds a CACHE_DISCARD object is served after it was stored.
#define CACHE_DISCARD_AGE 60
// Fibonacci hashing's multiplier (2^64 over the golden ratio): picks a
// record's condition from its address.
#define CACHE_CONDITION_MIX 0x9E3779B97F4A7C15ull

CacheSection *cache_section = nullptr;

static time_t cache_clock()
{
    return utc_time(nullptr);
}

const cache_sys_t cache_sys_default = {
    cache_clock, ::mkdir, [](const char *p, int f, mode_t m) { return ::open(p, f, m); },
    ::ftruncate, ::fallocate, ::fsync, ::syncfs, ::usleep, ::unlink, ::pwrite, ::usleep,
};
cache_sys_t cache_sys = cache_sys_default;

// ---------------------------------------------------------------------------
// Construction, table and object records

uint32_t cache_map_limit_read(const char *path)
{
    char text[32] = "";
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return CACHE_MAP_LIMIT_DEFAULT;
    size_t length = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[length] = '\0';
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return CACHE_MAP_LIMIT_DEFAULT;
    char *end = nullptr;
    errno = 0;
    unsigned long long limit = strtoull(text, &end, 10);
    while (*end == ' ' || *end == '\t' || *end == '\n')
        end++;
    if (errno != 0 || *end != '\0' || limit == 0 || limit > INT_MAX)
        return CACHE_MAP_LIMIT_DEFAULT;
    return static_cast<uint32_t>(limit);
}

CacheSection::CacheSection() : Section("cache", SECTION_MUTEX)
{
    map_bound = std::max(cache_map_limit_read(CACHE_MAP_LIMIT_PATH) / 2, 1u);
    map_low = map_bound - map_bound / CACHE_MAP_LOW_PART;
    // The stock takes in what a trim or a cleaning lets go at once.
    map_stock.bound(map_bound);
    // Nothing is cached in memory and the journal and cleaning defaults
    // apply until a configuration says otherwise.
    for (int position : { CACHE_OPT_MEMSIZE, CACHE_OPT_JOURNALSIZE, CACHE_OPT_CLEANINTERVAL }) {
        options[position].uvalue = 0;
        options[position].ivalue = 0;
    }
    size_t bytes = sizeof(Chain) * CACHE_TABLE_SIZE;
    table = static_cast<Chain *>(calloc(CACHE_TABLE_SIZE, sizeof(Chain)));
    if (table == nullptr)
        fatal_alloc(CACHE_SOURCE, __LINE__, __func__, bytes);
    table_seed = hash_seed();
    pthread_mutex_init(&unlink_lock, nullptr);
    sem_init(&unlink_wake, 0, 0);
    pthread_cond_init(&unlink_done, nullptr);
    pthread_mutex_init(&sync_lock, nullptr);
    pthread_mutex_init(&journal_queue_lock, nullptr);
    sem_init(&sync_wake, 0, 0);
    pthread_cond_init(&sync_done, nullptr);
    pthread_cond_init(&clean_wake, nullptr);
    for (pthread_cond_t &condition : conditions)
        pthread_cond_init(&condition, nullptr);
}

// The table and its objects stay: the section lives until exit.
CacheSection::~CacheSection()
{
    refreshes.clear();
    stores.clear();
    unlink_list_clear();
}

// The record and its key text in one block. With a disk store in use the
// block comes from the record pool: an object stored on disk keeps its
// record long after the request that made it (and after it leaves
// memory), and tens of thousands of such records made by the workers
// would pin their allocator arenas. Memory-only objects live until the
// next cleanings, so their records take the allocator's blocks, which go
// back once their neighbours are freed too.
static_assert(alignof(CACHEMAP) <= MEM_RECORD_GRAIN, "pool blocks align a record");

static size_t cachemap_bytes(const char *key)
{
    return sizeof(CACHEMAP) + strlen(key) + 1;
}

CACHEMAP *CacheSection::cachemap_new(const char *key, bool condition)
{
    size_t bytes = cachemap_bytes(key);
    bool pooled = stores_used.load(std::memory_order_relaxed);
    void *block = pooled ? mem_record_alloc(bytes) : xmalloc_uncleared(bytes);
    if (block == nullptr)
        fatal_alloc(CACHE_SOURCE, __LINE__, __func__, bytes);
    CACHEMAP *entry = new (block) CACHEMAP;
    entry->pooled = pooled;
    entry->key = reinterpret_cast<char *>(entry + 1);
    memcpy(entry->key, key, bytes - sizeof(CACHEMAP));
    if (condition)
        entry->flags |= CACHE_CONDITION;
    return entry;
}

pthread_cond_t *CacheSection::condition_of(const CACHEMAP *entry)
{
    // Records lie at least MEM_RECORD_GRAIN bytes apart; the product's
    // high half mixes every bit of the place.
    uint64_t place = reinterpret_cast<uintptr_t>(entry) / MEM_RECORD_GRAIN;
    return &conditions[((place * CACHE_CONDITION_MIX) >> 32) % CACHE_CONDITIONS];
}

// The mapping is already released (mem_delete) when this runs.
void CacheSection::cache_free(CACHEMAP *entry)
{
    if (entry->key != reinterpret_cast<char *>(entry + 1))
        CACHE_FATAL();
    assert(!entry->idle_listed);
    if (entry->file >= 0)
        close(entry->file);
    touch_unqueue(entry);
    completion_cancel(entry);
    http_header_free(entry->header);
    if (entry->clean_listed) {
        clean_bury(entry);
        return;
    }
    size_t bytes = cachemap_bytes(entry->key);
    bool pooled = entry->pooled;
    entry->~CACHEMAP();
    if (pooled)
        mem_record_free(entry, bytes);
    else
        free(entry);
}

// The object's CacheFreshness block; one with nothing read when it has none.
static const CacheFreshness cache_fresh_none;

static const CacheFreshness &cache_fresh_read(const CACHEMAP *entry)
{
    return entry->fresh != nullptr ? *entry->fresh : cache_fresh_none;
}

static CacheFreshness *cache_fresh_make(CACHEMAP *entry)
{
    if (entry->fresh == nullptr)
        entry->fresh = std::make_unique<CacheFreshness>();
    return entry->fresh.get();
}

unsigned CacheSection::chain_of(const char *key) const
{
    return static_cast<unsigned>(hash_mix(table_seed, key) % CACHE_TABLE_SIZE);
}

void CacheSection::hash_add(CACHEMAP *entry)
{
    if (entry->key == nullptr || hash_find(entry->key) != nullptr)
        CACHE_FATAL();
    Chain &chain = table[chain_of(entry->key)];
    entry->chain_next = nullptr;
    if (chain.tail != nullptr)
        chain.tail->chain_next = entry;
    else
        chain.head = entry;
    chain.tail = entry;
}

CACHEMAP *CacheSection::hash_find(const char *key)
{
    Chain &chain = table[chain_of(key)];
    for (CACHEMAP *entry = chain.head; entry != nullptr; entry = entry->chain_next)
        if (strcmp(entry->key, key) == 0)
            return entry;
    return nullptr;
}

void CacheSection::hash_remove(CACHEMAP *entry)
{
    unsigned number = chain_of(entry->key);
    Chain &chain = table[number];
    // Chains are short (the table has a chain for every two objects of a
    // full store): the walk finds the link to change.
    CACHEMAP *prev = nullptr;
    CACHEMAP *walk = chain.head;
    while (walk != nullptr && walk != entry) {
        prev = walk;
        walk = walk->chain_next;
    }
    if (walk == nullptr) {
        putlog(LOG_ERROR, "cache: cachemaplist[%d]: NULL", (int) number);
        return;
    }
    if (prev != nullptr)
        prev->chain_next = entry->chain_next;
    else
        chain.head = entry->chain_next;
    if (entry->chain_next == nullptr)
        chain.tail = prev;
    entry->chain_next = nullptr;
}

void cache_table_clear()
{
    CacheSection *c = cache_section;
    c->sync_drain();
    c->mutex_lock();
    for (CACHEMAP *entry : c->idle_maps)
        entry->idle_listed = false;
    c->idle_maps.clear();
    for (unsigned n = 0; n < CACHE_TABLE_SIZE; n++) {
        CACHEMAP *entry = c->table[n].head;
        while (entry != nullptr) {
            CACHEMAP *next = entry->chain_next;
            if (entry->mapping != nullptr)
                munmap(entry->mapping, entry->mapped);
            c->cache_free(entry);
            entry = next;
        }
        c->table[n].head = c->table[n].tail = nullptr;
    }
    for (Store &store : c->stores) {
        store.entries = 0;
        store.used = 0;
        store.disk_full = false;
    }
    c->mem_bytes = 0;
    c->mem_objects = 0;
    c->last_clean = 0;
    c->clean_state = 0;
    c->cleaning = false;
    c->clean_asked = false;
    c->shed_asked = false;
    c->shed_stuck = 0;
    c->map_warned = 0;
    c->map_full = false;
    c->wait_count = 0;
    c->unlink_list_clear();
    c->map_stock.clear();
    c->unlock();
}

CACHEMAP *cache_find(const char *key)
{
    cache_section->mutex_lock();
    CACHEMAP *entry = cache_section->hash_find(key);
    cache_section->unlock();
    return entry;
}

// Wakes every reader waiting on the object (and those of the records
// sharing its condition, who wait again).
static void cache_wake(CacheSection *c, CACHEMAP *entry)
{
    pthread_cond_broadcast(c->condition_of(entry));
}

// A key a writer may store: no byte below 0x20 and no DEL, so that it can
// never add fields to a journal record.
static bool cache_key_storable(const char *key)
{
    for (const unsigned char *p = (const unsigned char *) key; *p != '\0'; p++)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// The response header of a stored object: only a first line of "HTTP/"
// (any case), a version and a three-digit status is taken; null otherwise.
static HEADER *cache_header_parse(const char *text)
{
    if (strncasecmp(text, "HTTP/", 5) != 0)
        return nullptr;
    const char *p = text + 5;
    if (!isdigit((unsigned char) *p))
        return nullptr;
    while (isdigit((unsigned char) *p) || *p == '.')
        p++;
    if (*p != ' ')
        return nullptr;
    while (*p == ' ')
        p++;
    for (int k = 0; k < 3; k++)
        if (!isdigit((unsigned char) p[k]))
            return nullptr;
    if (p[3] != ' ' && p[3] != '\r' && p[3] != '\n')
        return nullptr;
    HEADER *header = http_header_parse_response(text);
    if (header != nullptr && header->version == HEADER_HTTP09) {
        http_header_free(header);
        return nullptr;
    }
    return header;
}

// ---------------------------------------------------------------------------
// Opening

// Logs a failed open of an object's file and refuses the object; the
// caller holds no reference to it.
static void cache_open_failed(CacheSection *c, CACHEMAP *entry, int fd)
{
    putlog(LOG_ERROR, "cache: failed to open cache file: %s", entry->key);
    if (fd >= 0)
        close(fd);
    entry->refcount++;
    c->invalidate_unlocked(entry);
}

// With the cache lock held, for a reader of an object it holds: whether
// the object's bytes can be read from its map, which an object being
// written to its file alone gets now (when there is room for one more).
static bool cache_bytes_mapped(CacheSection *c, CACHEMAP *entry)
{
    if (entry->mapping != nullptr)
        return true;
    return entry->file >= 0 && c->map_room() && c->map_writer(entry);
}

// Maps the file of an object that is on disk only. It may be held: a
// holder let in while it was written without a client (CACHE_BUFFERWAIT)
// keeps it as its writer completes it without a map. False when it could
// not be had (logged, the object invalidated).
static bool cache_map_file(CacheSection *c, CACHEMAP *entry)
{
    if (!(entry->flags & CACHE_DISK) || entry->mapping != nullptr || entry->file >= 0 ||
        entry->store == nullptr)
        CACHE_FATAL();
    // No room for its map: the object stays on disk, unread this time.
    if (!c->map_room())
        return false;

    char path[1024];
    c->filename(entry, path, sizeof(path));
    int fd = cache_sys.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        (uint64_t) st.st_size > UINT32_MAX) {
        cache_open_failed(c, entry, fd);
        return false;
    }
    uint32_t size = (uint32_t) st.st_size;
    if (size != entry->size) {
        putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
        if (size < entry->size) {
            cache_open_failed(c, entry, fd);
            return false;
        }
        entry->store->used += size - entry->size;
        entry->size = size;
        c->journal_add(entry);
    }
    void *mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        int error = errno;
        putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, cache: unable to create memory map",
               error, strerror(error), "cache_open");
        cache_open_failed(c, entry, fd);
        return false;
    }
    entry->mapping = static_cast<char *>(mapping);
    entry->mapped = size;
    // A touch still queued holds times the file does not have yet, and so
    // does a completed object whose file the sync thread has not given its
    // times yet (a stocked file's access time is when it was made): the
    // times only move forward.
    if (!entry->touched) {
        entry->stored = std::max(entry->stored, (time_t) (st.st_mtime + gmtoffset));
        entry->accessed = std::max(entry->accessed, (time_t) (st.st_atime + gmtoffset));
    }
    entry->flags |= CACHE_MEM;
    c->mem_bytes += size;
    c->mem_objects++;
    if (performance_log != nullptr)
        performance_log->set_cache_mmaps_created(1);
    if (madvise(mapping, size, MADV_WILLNEED) != 0) {
        int error = errno;
        putlog(LOG_ERROR, " [system: madvise:%d:%s], in %s, cache: unable to create memory map",
               error, strerror(error), "cache_open");
    }
    close(fd);
    return true;
}

// What the look-up of an existing object decided.
enum CacheFound {
    FOUND_NONE,    // the result is none
    FOUND_CREATE,  // a writer goes on to create the object
    FOUND_ADMIT,   // a reader holds a new reference: admission follows
    FOUND_AS_IS,   // a reader holds a new reference, without admission
};

static CacheFound cache_open_found(CacheSection *c, CACHEMAP *entry, time_t now, bool writing)
{
    if (entry->flags & CACHE_INVALID) {
        putlog(LOG_DEBUG, "cache: object is invalid");
        return FOUND_NONE;
    }
    if ((entry->flags & CACHE_PREFETCHED) &&
        now - entry->stored > (time_t) c->option_int(CACHE_OPT_PREFETCHWIN))
        entry->flags &= ~CACHE_PREFETCHED;
    if (entry->preparing) {
        // Its writer is making its file and map: nothing to read yet.
        assert(entry->refcount > 0 && !(entry->flags & CACHE_MEM));
        return FOUND_NONE;
    }
    if (writing) {
        if (entry->refcount > 0 || (entry->flags & CACHE_PREFETCHED)) {
            if (entry->flags & CACHE_PREFETCHED)
                putlog(LOG_CACHE, "debug: attempted to recreate cached file within prefetch window");
            return FOUND_NONE;
        }
        putlog(LOG_CACHE, "debug: recreating file");
        entry->refcount++;
        c->invalidate_unlocked(entry);
        return FOUND_CREATE;
    }
    if ((entry->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) ==
        (CACHE_WRITING | CACHE_BUFFERWAIT)) {
        entry->refcount++;
        return FOUND_AS_IS;
    }
    if (!(entry->flags & CACHE_MEM)) {
        if (entry->file >= 0) {
            // Being written to its file alone: the reader maps it, and
            // reads along. No room for the map: not read this time.
            assert(entry->flags & CACHE_WRITING);
            if (!cache_bytes_mapped(c, entry))
                return FOUND_NONE;
        } else if (entry->store == nullptr) {
            cache_open_failed(c, entry, -1);
            return FOUND_NONE;
        } else if (!cache_map_file(c, entry)) {
            return FOUND_NONE;
        }
    }
    if (!c->md5_check(entry)) {
        entry->refcount++;
        c->invalidate_unlocked(entry);
        return FOUND_NONE;
    }
    entry->refcount++;
    return FOUND_ADMIT;
}

// What a writer makes before it takes the cache lock, so that none of it
// is made under the lock: its response header parsed, its new record
// (making one touches fresh memory of the record pool) and its key's
// digest, which names the object's file. Owned by the writer's
// cache_open; what no object took is freed once the lock is released
// (cache_ahead_free).
struct CacheAhead {
    HEADER *parsed = nullptr;   // the response header; null: none, or taken
    CACHEMAP *fresh = nullptr;  // the new record; null: none, or taken
    char digest[33] = "";       // MD5 of the key while a store is in use, else empty
};

// A new object for a writer, holding the writer's reference: the record
// made before the lock, which it takes.
static CACHEMAP *cache_create(CacheSection *c, CONNECTION_T *connection, CacheAhead *ahead,
                              uint32_t flags, time_t now)
{
    CACHEMAP *entry = ahead->fresh;
    ahead->fresh = nullptr;
    assert(entry != nullptr && entry->refcount == 0 && entry->chain_next == nullptr);
    // The open flags first: a forced object is kept whatever the rule says.
    entry->flags |= flags;
    c->select_refresh(connection, entry);
    entry->header_length = entry->mapped = entry->size = 0;
    entry->stored = now;
    entry->refcount = 1;
    c->hash_add(entry);
    return entry;
}

// Refuses an object the caller holds one reference to: logs the line
// (when given) and gives the reference back.
static CACHEMAP *cache_refuse(CacheSection *c, CACHEMAP *entry, int category, const char *line)
{
    if (line != nullptr)
        putlog(category, line, entry->key);
    c->invalidate_unlocked(entry);
    return nullptr;
}

// The file and map a writer's new object takes for its first bytes (the
// raw header). Creating, sizing and mapping a file waits on the file
// system, and even a fresh anonymous map costs a page fault, so they are
// made with the cache lock released: planned under the lock
// (cache_prepare_plan, which marks the object preparing), made without it
// (cache_prepare_make, by the writer, which holds the object's only
// reference), installed under it again (cache_prepare_install). Owned by
// the writer's cache_open until installed.
struct CachePrepare {
    bool pending = false;        // planned, not yet installed
    const Store *store = nullptr; // the store chosen: compared, never followed
    std::string path;            // the object's file; empty: memory only
    std::string directory;       // its chain directory
    const char *bytes = nullptr; // the raw header
    uint32_t length = 0;         // its length
    uint64_t mapped = 0;         // length of the map (and the file)
    int fd = -1;                 // the file, open
    // The file is mapped at once: its digest is made from the map. Else
    // a file's object is mapped when something reads it.
    bool map_file = false;
    char *mapping = nullptr;     // the map, the header copied in; null: the file holds it
    bool made = false;           // all of it was had
};

static bool cache_prepare_plan(CacheSection *c, CACHEMAP *entry, const char *raw,
                               uint32_t length, const char *digest, CachePrepare *prep);
static void cache_prepare_make(CacheSection *c, CachePrepare *prep);
static CACHEMAP *cache_prepare_install(CacheSection *c, CACHEMAP *entry, CachePrepare *prep);

// A writer's object: its store, its parsed header (which it takes from
// ahead) and the raw header as its first bytes. Null when refused. With
// prep, the first bytes of a new object are only planned: the caller makes
// and installs them.
static CACHEMAP *cache_admit_writer(CacheSection *c, CONNECTION_T *connection, CACHEMAP *entry,
                                    const char *raw, CacheAhead *ahead, CachePrepare *prep)
{
    // No room for one more map: the response is relayed uncached.
    if (!c->map_room())
        return cache_refuse(c, entry, 0, nullptr);
    c->select_store(connection, entry);
    size_t length = raw != nullptr ? strlen(raw) : 0;
    assert(entry->header == nullptr);
    entry->header = ahead->parsed;
    ahead->parsed = nullptr;
    if (entry->header == nullptr || length > UINT32_MAX || !cacheable(entry->header))
        return cache_refuse(c, entry, LOG_ERROR, "cache: corrupt object: %s");
    entry->header_length = (uint32_t) length;

    uint32_t maxsize = c->option_uint(CACHE_OPT_MAXSIZE);
    if (entry->header->flags & HEADER_LENGTH) {
        uint64_t total = (uint64_t) length + entry->header->content_length;
        bool too_large = maxsize != 0 && entry->header->content_length > maxsize &&
                         !(entry->flags & CACHE_FORCE);
        if (too_large || total > UINT32_MAX) {
            putlog(LOG_DEBUG, "cache: file size: %d exceeds maxsize: %d",
                   (int) entry->header->content_length, (int) maxsize);
            return cache_refuse(c, entry, 0, nullptr);
        }
    }
    if (prep != nullptr &&
        cache_prepare_plan(c, entry, raw, (uint32_t) length, ahead->digest, prep))
        return entry;
    if (!c->add_unlocked(entry, raw, (uint32_t) length))
        return cache_refuse(c, entry, 0, nullptr);
    putlog(LOG_DEBUG, "cache header offset: %d", (int) length);
    return entry;
}

// The parsed header of an object whose body is all stored: its length is
// the body's, whatever the stored text announced.
static void cache_header_complete(CACHEMAP *entry)
{
    if (entry->header != nullptr && entry->size >= entry->header_length) {
        entry->header->content_length = entry->size - entry->header_length;
        entry->header->flags |= HEADER_LENGTH;
    }
}

// A completed object lets its writer's parsed header go: most objects of a
// full store are never read while in memory, and their parsed headers held
// more than their records. The next reader parses the stored header again
// (cache_admit_reader), and its freshness lines are read again from that.
static void cache_header_drop(CACHEMAP *entry)
{
    http_header_free(entry->header);
    entry->header = nullptr;
    if (entry->fresh != nullptr)
        entry->fresh->header = nullptr;
}

// A reader's object: its header parsed from the stored bytes when needed,
// its freshness worked out. Null when refused.
static CACHEMAP *cache_admit_reader(CacheSection *c, CACHEMAP *entry, uint32_t flags)
{
    if (entry->header == nullptr) {
        size_t length = header_length(entry->mapping, entry->size);
        if (length == 0)
            return cache_refuse(c, entry, LOG_ERROR, "cache: corrupt object: %s");
        char *copy = xstrndup(entry->mapping, length);
        entry->header = copy != nullptr ? cache_header_parse(copy) : nullptr;
        free(copy);
        entry->header_length = (uint32_t) length;
        if (!(entry->flags & CACHE_WRITING))
            cache_header_complete(entry);
    }
    if (entry->header_length == 0 || entry->header == nullptr || !cacheable(entry->header))
        return cache_refuse(c, entry, LOG_ERROR, "cache: corrupt object: %s");
    c->check_header(entry);
    if (!(flags & CACHE_OFFLINE) && (entry->flags & CACHE_VIOLATION) &&
        c->option_int(CACHE_OPT_VIOLATION) == 0) {
        c->close_unlocked(entry, false);
        return nullptr;
    }
    return entry;
}

static CACHEMAP *cache_admit(CacheSection *c, CONNECTION_T *connection, CACHEMAP *entry,
                             const char *raw, CacheAhead *ahead, uint32_t flags, time_t now,
                             CachePrepare *prep)
{
    if (entry->flags & CACHE_INVALID)
        return cache_refuse(c, entry, LOG_CACHE, "debug: refresh: uncachable: %s");
    if ((entry->flags & CACHE_DISCARD) && entry->stored + CACHE_DISCARD_AGE < now)
        return cache_refuse(c, entry, 0, nullptr);
    // now was read before the lock: a later open may have stored a later
    // time already, which the journal's record must not see go back.
    if (now > entry->accessed)
        entry->accessed = now;
    if (flags & CACHE_WRITING)
        return cache_admit_writer(c, connection, entry, raw, ahead, prep);
    return cache_admit_reader(c, entry, flags);
}

// The cleaning and the early trim of memory are asked for at the end of
// every open that finds them due; the cleaner thread runs them.
static void cache_open_finish(CacheSection *c, CACHEMAP *result, time_t now)
{
    uint32_t memsize = c->option_uint(CACHE_OPT_MEMSIZE);
    if (c->clean_state != 3 && c->mem_bytes > memsize - c->option_uint(CACHE_OPT_MEMEXTRA) &&
        now < c->last_clean + c->clean_interval())
        c->clean_state = 3;
    Store *store = result != nullptr ? result->store : nullptr;
    bool store_over = store != nullptr && store->used > store->size_limit;
    if (store_over)
        store->disk_full = true;
    if (c->mem_bytes > memsize || store_over)
        c->clean_ask();
    if (c->mem_objects >= c->map_low)
        c->map_shed_ask();
}

// Without the cache lock: what a writer of key makes before it takes it.
static void cache_ahead_make(CacheSection *c, const char *key, const char *raw,
                             CacheAhead *ahead)
{
    assert(!c->mutex_held());
    if (raw != nullptr && raw[0] != '\0')
        ahead->parsed = cache_header_parse(raw);
    ahead->fresh = c->cachemap_new(key, true);
    if (c->stores_used.load(std::memory_order_relaxed))
        md5_string(key, ahead->digest);
}

// Frees what no object took; the cache lock is not held (nobody else ever
// saw them).
static void cache_ahead_free(CacheSection *c, CacheAhead *ahead)
{
    http_header_free(ahead->parsed);
    if (ahead->fresh != nullptr)
        c->cache_free(ahead->fresh);
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *connection, const char *key, const char *header,
                                   uint32_t flags, uint32_t *result_flags)
{
    time_t now = cache_sys.now();
    bool writing = flags & CACHE_WRITING;
    if (key == nullptr || (writing && connection != nullptr && (connection->flags & CONN_CARP)) ||
        (writing && !cache_key_storable(key)))
        return nullptr;
    CacheAhead ahead;
    if (writing)
        cache_ahead_make(this, key, header, &ahead);

    mutex_lock();
    if (option_int(CACHE_OPT_ENABLED) == 0) {
        unlock();
        cache_ahead_free(this, &ahead);
        return nullptr;
    }

    CACHEMAP *result = nullptr;
    CACHEMAP *entry = hash_find(key);
    CacheFound found = entry != nullptr ? cache_open_found(this, entry, now, writing)
                                        : (writing ? FOUND_CREATE : FOUND_NONE);
    if (found == FOUND_CREATE)
        entry = cache_create(this, connection, &ahead, flags, now);
    if (found == FOUND_AS_IS)
        result = entry;
    CachePrepare prep;
    if (found == FOUND_CREATE || found == FOUND_ADMIT)
        result = cache_admit(this, connection, entry, header, &ahead, flags, now,
                             found == FOUND_CREATE ? &prep : nullptr);
    if (prep.pending) {
        unlock();
        cache_prepare_make(this, &prep);
        mutex_lock();
        result = cache_prepare_install(this, result, &prep);
    }

    cache_open_finish(this, result, now);
    if (result_flags != nullptr)
        *result_flags = result != nullptr ? result->flags : 0;
    unlock();
    cache_ahead_free(this, &ahead);
    return result;
}

// ---------------------------------------------------------------------------
// Closing and invalidation

void CacheSection::close_unlocked(CACHEMAP *entry, bool finished)
{
    entry->refcount--;
    if (entry->flags & CACHE_WRITING) {
        if (!finished)
            return;
        cache_wake(this, entry);
    }
    if (entry->flags & CACHE_BUFFERWAIT)
        return;
    bool complete = false;
    if (entry->flags & CACHE_WRITING)
        complete = writer_end(entry);
    if (entry->flags & CACHE_INVALID) {
        if (entry->refcount == 0)
            invalidate_unlocked(entry);
        return;
    }
    if (!(entry->flags & CACHE_WRITING)) {
        idle_note(entry);
        touch_unlocked(entry, 0);
        return;
    }
    entry->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    if (!complete) {
        uint32_t minsize = option_uint(CACHE_OPT_MINSIZE);
        if (entry->size != 0 || minsize != 0)
            putlog(LOG_DEBUG, "cache: file size: %d less than minsize: %d", (int) entry->size,
                   (int) minsize);
        entry->flags |= CACHE_INVALID;
        return;
    }
    md5_again(entry);
    // One never mapped is left on disk only, as leaving memory leaves an
    // object: its first reader maps its file.
    if (entry->flags & CACHE_MEM)
        cache_header_drop(entry);
    else
        parsed_drop(entry);
    // A completed object's record is written at its completion, not with
    // the touches: a crash may lose the last second of access times, never
    // a whole object. One whose file waits for its sync is recorded after
    // the sync (completion_write).
    if (entry->store != nullptr && !entry->completing)
        journal_add(entry);
    if (entry->refcount > 0)
        cache_wake(this, entry);
    else
        idle_note(entry);
}

bool CacheSection::writer_end(CACHEMAP *entry)
{
    assert(entry->flags & CACHE_WRITING);
    cache_header_complete(entry);
    if (entry->size != entry->mapped)
        resize(entry, 0);
    bool complete = !(entry->flags & CACHE_INVALID) && entry->size != 0 &&
                    entry->size >= option_uint(CACHE_OPT_MINSIZE);
    // Stored and accessed now. The completion's record carries these
    // times and the file gets them with its sync, so the object is not
    // queued as touched; one touched while it was written stays queued.
    if (complete)
        touch_stamp(entry, 1);
    // No msync: the object's bytes are in the file's own pages already
    // (written with pwrite, or through the shared map), which the queued
    // sync writes out; MS_ASYNC does nothing more on Linux than take the
    // process's map lock, which every map and unmap of the other threads
    // takes too.
    // The object no longer grows: its mapping stays valid without the
    // descriptor, so open object files are bounded by the objects being
    // written and the sync queue, not by the objects in memory. The file's
    // times, sync and close leave the cache lock.
    if (entry->file >= 0) {
        SyncFile file{entry->file};
        if (complete)
            cache_file_times(entry, file.times);
        if (complete && entry->store != nullptr) {
            file.entry = entry;
            file.ticket = completion_list(entry);
        }
        sync_queue_add(file);
        entry->file = -1;
    }
    return complete;
}

void CacheSection::cache_close(CACHEMAP *entry, bool finished)
{
    mutex_lock();
    if (entry != nullptr && entry->key != nullptr)
        close_unlocked(entry, finished);
    unlock();
    if (finished)
        sync_room();
}

void CacheSection::invalidate_unlocked(CACHEMAP *entry)
{
    if (!(entry->flags & CACHE_INVALID)) {
        putlog(LOG_CACHE, "debug: invalidated: %s", entry->key);
        entry->flags |= CACHE_INVALID;
        // Its completion record, still waiting for the sync, never follows.
        completion_cancel(entry);
        journal_add(entry);
    }
    if (entry->refcount >= 2) {
        entry->refcount--;
        if (entry->flags & CACHE_WRITING) {
            entry->flags &= ~CACHE_WRITING;
            if (entry->refcount > 0)
                cache_wake(this, entry);
        }
        return;
    }
    if (entry->flags & CACHE_MEM)
        mem_delete(entry);
    if (entry->flags & CACHE_DISK)
        disk_delete(entry);
    hash_remove(entry);
    cache_free(entry);
}

void CacheSection::invalidate(CACHEMAP *entry)
{
    if (entry == nullptr)
        return;
    mutex_lock();
    invalidate_unlocked(entry);
    unlock();
}

int CacheSection::invalidate_key(const char *key)
{
    mutex_lock();
    CACHEMAP *entry = hash_find(key);
    if (entry != nullptr) {
        entry->refcount++;
        invalidate_unlocked(entry);
    }
    unlock();
    return entry != nullptr;
}

// Gives back a reference taken for a stretch without the lock; the last
// one of an invalid object deletes it.
static void cache_release(CacheSection *c, CACHEMAP *entry)
{
    entry->refcount--;
    if (entry->refcount == 0 && (entry->flags & CACHE_INVALID))
        c->invalidate_unlocked(entry);
}

// ---------------------------------------------------------------------------
// Long maps at idle

void CacheSection::idle_note(CACHEMAP *entry)
{
    assert(mutex_held());
    if (entry->idle_listed || entry->refcount != 0 || entry->mapping == nullptr ||
        entry->map_anonymous || entry->store == nullptr || entry->mapped < CACHE_IDLE_MAP_MIN)
        return;
    idle_maps.push_back(entry);
    entry->idle_listed = true;
}

void CacheSection::idle_forget(CACHEMAP *entry)
{
    assert(mutex_held());
    if (!entry->idle_listed)
        return;
    auto listed = std::find(idle_maps.begin(), idle_maps.end(), entry);
    assert(listed != idle_maps.end());
    idle_maps.erase(listed);
    entry->idle_listed = false;
}

// A listed object nobody holds, with the reference cache_idle_release
// takes on it while it advises its map without the lock.
struct CacheIdleMap {
    CACHEMAP *entry;
    char *mapping;
    uint32_t mapped;
};

void cache_idle_release()
{
    CacheSection *c = cache_section;
    if (c == nullptr)
        return;
    std::vector<CacheIdleMap> idle;
    c->mutex_lock();
    for (CACHEMAP *entry : c->idle_maps) {
        entry->idle_listed = false;
        // One held again is listed again at its next last release.
        if (entry->refcount != 0)
            continue;
        entry->refcount++;
        idle.push_back({ entry, entry->mapping, entry->mapped });
    }
    c->idle_maps.clear();
    c->unlock();
    if (idle.empty())
        return;
    // The reference keeps each map in place: nothing unmaps, moves or
    // rewrites the map of an object held. A file's shared map loses only
    // its page table entries here; the pages stay in the page cache.
    for (const CacheIdleMap &map : idle)
        madvise(map.mapping, map.mapped, MADV_DONTNEED);
    c->mutex_lock();
    for (const CacheIdleMap &map : idle)
        cache_release(c, map.entry);
    c->unlock();
}

// ---------------------------------------------------------------------------
// Reading

// Writes length bytes to the socket without the cache lock: in steps the
// socket's write group allows, waiting (poll) while the descriptor is full,
// so that neither the socket's buffer nor the time spent under any lock
// grows with the object. The bytes written, or -1 when the socket failed.
static int64_t cache_socket_write(Socket *s, const char *bytes, uint32_t length)
{
    if (s->frozen)
        return s->Write(bytes, (int) length);

    uint32_t step = CACHE_SEND_STEP;
    if (s->out_group != nullptr && s->out_group->rate > 0)
        step = std::max(s->out_group->quantum, 4096);
    uint32_t done = 0;
    for (;;) {
        while (s->out_count > 0) {
            if (s->Write(nullptr, -1) > 0)
                continue;
            if (errno != EAGAIN || !s->WaitReady(POLLOUT))
                return -1;
        }
        if (done == length)
            return done;
        uint32_t n = std::min(step, length - done);
        if (s->Write(bytes + done, (int) n) == -1 && errno != EAGAIN)
            return -1;
        done += n;
    }
}

// Writes the header block ahead of a body, with the socket's modes as a
// header write leaves them (blocking, no delay); -1 when the socket failed.
static int64_t cache_head_write(Socket *s, Filebuf *head)
{
    if (s == nullptr || head == nullptr || head->size == 0)
        return 0;
    s->Flush();
    int64_t written = cache_socket_write(s, head->data, (uint32_t) head->size);
    head->Resize(0);
    return written;
}

// A complete body without the cache lock (the caller holds a reference):
// joined to the header block when small, else after it. The body bytes
// written, or -1.
static int64_t cache_body_write(Socket *s, Filebuf *head, const char *body, uint32_t length)
{
    if (head == nullptr || head->size == 0 || length > CACHE_JOIN_MAX)
        return cache_head_write(s, head) < 0 ? -1 : cache_socket_write(s, body, length);

    uint32_t head_length = (uint32_t) head->size;
    head->Add(body, length);
    s->Flush();
    int64_t written = cache_socket_write(s, head->data, (uint32_t) head->size);
    head->Resize(0);
    return written < 0 ? -1 : written - head_length;
}

int64_t CacheSection::send(CACHEMAP *entry, CONNECTION_T *connection, int side, Filebuf *head,
                           const CacheHit *hit)
{
    Socket *s = side == SIDE_SERVER ? connection->server : connection->client;
    if (s == nullptr)
        return 0;
    // A client that takes no byte of the object for the request's time-out
    // is given up, and the object with it.
    SocketWriteBound bound(s, general_write_bound_ms(connection));

    // A body the look-up read complete is written from there, without the
    // lock: the reference keeps it as it was (hit_read never takes a body
    // still being written).
    if (hit != nullptr && hit->entry == entry && hit->body != nullptr) {
        assert(!(hit->flags & CACHE_WRITING));
        return cache_body_write(s, head, hit->body, (uint32_t) hit->body_size);
    }

    mutex_lock();
    if (entry == nullptr || !cache_bytes_mapped(this, entry) ||
        (!(entry->flags & CACHE_WRITING) && entry->size <= entry->header_length)) {
        unlock();
        cache_head_write(s, head);
        return 0;
    }
    if (entry->refcount <= 0)
        CACHE_FATAL();
    if (!(entry->flags & CACHE_WRITING)) {
        // The caller's reference keeps a complete object's mapping, size
        // and header length as they are while it writes.
        const char *body = entry->mapping + entry->header_length;
        uint32_t length = entry->size - entry->header_length;
        unlock();
        return cache_body_write(s, head, body, length);
    }
    entry->refcount++;
    if (head != nullptr && head->size > 0) {
        unlock();
        cache_head_write(s, head);
        mutex_lock();
    }

    putlog(LOG_DEBUG, "cache: sending file while being written");
    uint32_t start = entry->header_length;
    uint32_t position = start;
    bool waited = false;
    bool failed = false;
    Filebuf copy;
    for (;;) {
        if (entry->size > position) {
            uint32_t n = std::min(entry->size - position, CACHE_SEND_STEP);
            copy.Resize((int) n);
            memcpy(copy.data, entry->mapping + position, n);
            position += n;
            unlock();
            if (!failed && cache_socket_write(s, copy.data, n) < 0)
                failed = true;
            mutex_lock();
            continue;
        }
        if (!(entry->flags & CACHE_WRITING))
            break;
        if (!waited)
            wait_count++;
        waited = true;
        cond_wait(condition_of(entry));
    }
    cache_release(this, entry);
    unlock();
    s->Flush();
    return position - start;
}

Filebuf *cache_to_filebuf(CACHEMAP *entry)
{
    if (entry == nullptr || entry->mapping == nullptr)
        return nullptr;
    Filebuf *body = new Filebuf;
    if (entry->size > entry->header_length)
        body->Add(entry->mapping + entry->header_length, entry->size - entry->header_length);
    return body;
}

Filebuf *CacheSection::read_filebuf(CACHEMAP *entry)
{
    mutex_lock();
    if (entry->flags & CACHE_WRITING) {
        putlog(LOG_DEBUG, "cache: reading file while being written");
        wait_count++;
        while (entry->flags & CACHE_WRITING)
            cond_wait(condition_of(entry));
    }
    // A writer that failed leaves a cut body: never a whole response.
    Filebuf *body = nullptr;
    if (!(entry->flags & CACHE_INVALID)) {
        cache_bytes_mapped(this, entry);
        body = cache_to_filebuf(entry);
        if (body == nullptr)
            body = new Filebuf;
    }
    unlock();
    return body;
}

Filebuf *CacheSection::body_copy(CACHEMAP *entry)
{
    mutex_lock();
    if (entry != nullptr)
        cache_bytes_mapped(this, entry);
    Filebuf *body = cache_to_filebuf(entry);
    unlock();
    return body;
}

// ---------------------------------------------------------------------------
// Accessors

thread_local uint64_t cache_lock_releases = 0;

// The stored body's length; the cache lock is held.
static uint64_t cache_body_size(const CACHEMAP *entry)
{
    // A file being written holds its bytes whether mapped or not.
    bool held = entry->mapping != nullptr || entry->file >= 0;
    if (held && entry->header_length != 0 && entry->size > entry->header_length)
        return entry->size - entry->header_length;
    return 0;
}

uint64_t CacheSection::get_cachemap_size(CACHEMAP *entry, uint32_t *flags)
{
    mutex_lock();
    uint64_t size = entry != nullptr ? cache_body_size(entry) : 0;
    if (flags != nullptr)
        *flags = entry != nullptr ? entry->flags : 0;
    unlock();
    return size;
}

time_t CacheSection::get_mtime(CACHEMAP *entry)
{
    mutex_lock();
    time_t stored = entry != nullptr ? entry->stored : 0;
    unlock();
    return stored;
}

uint32_t cache_age_at(uint32_t received, time_t stored, time_t now)
{
    int64_t age = (int64_t) received + ((int64_t) now - stored);
    if (age < 0)
        return 0;
    return age > (int64_t) CACHE_AGE_MAX ? CACHE_AGE_MAX : (uint32_t) age;
}

uint32_t CacheSection::age_get(CACHEMAP *entry, time_t now, bool *received, uint32_t *flags)
{
    mutex_lock();
    uint32_t age = 0;
    bool had = false;
    uint32_t bits = 0;
    if (entry != nullptr) {
        const CacheFreshness &fresh = cache_fresh_read(entry);
        age = cache_age_at(fresh.age, entry->stored, now);
        had = (fresh.cc & CACHE_CC_AGE) != 0;
        bits = entry->flags;
    }
    unlock();
    if (received != nullptr)
        *received = had;
    if (flags != nullptr)
        *flags = bits;
    return age;
}

time_t CacheSection::get_lastmodified(CACHEMAP *entry)
{
    mutex_lock();
    time_t lastmodified = entry != nullptr ? entry->lastmodified : 0;
    unlock();
    return lastmodified;
}

uint32_t CacheSection::flag_get(CACHEMAP *entry)
{
    mutex_lock();
    uint32_t flags = entry->flags;
    unlock();
    return flags;
}

uint32_t CacheSection::flag_set(CACHEMAP *entry, uint32_t bits)
{
    mutex_lock();
    entry->flags |= bits;
    uint32_t flags = entry->flags;
    unlock();
    return flags;
}

void CacheSection::flag_unset(CACHEMAP *entry, uint32_t bits)
{
    mutex_lock();
    entry->flags &= ~bits;
    unlock();
}

int CacheSection::refcount(CACHEMAP *entry)
{
    mutex_lock();
    int count = entry->refcount;
    if (count == 1)
        entry->flags |= CACHE_INVALID;
    unlock();
    return count;
}

char *CacheSection::cachemap_headers(CACHEMAP *entry)
{
    mutex_lock();
    char *copy = nullptr;
    if (entry != nullptr && cache_bytes_mapped(this, entry) && entry->header_length != 0) {
        copy = static_cast<char *>(xmalloc(entry->header_length + 1));
        if (copy != nullptr)
            memcpy(copy, entry->mapping, entry->header_length);
    }
    unlock();
    return copy;
}

// Parses the stored header of an object held by the caller outside the
// lock, and keeps the result with the object unless another hit kept one
// first or the mapping went meanwhile.
static std::shared_ptr<const HEADER> cache_hit_header_make(CacheSection *c, CACHEMAP *entry)
{
    char *text = c->cachemap_headers(entry);
    if (text == nullptr)
        return nullptr;
    HEADER *header = http_header_parse_response(text);
    free(text);
    if (header == nullptr)
        return nullptr;
    std::shared_ptr<const HEADER> parsed(header, http_header_free);
    c->mutex_lock();
    if (entry->mapping != nullptr && cache_fresh_read(entry).hit_header == nullptr)
        cache_fresh_make(entry)->hit_header = parsed;
    c->unlock();
    return parsed;
}

HEADER *CacheSection::hit_header_copy(CACHEMAP *entry)
{
    if (entry == nullptr)
        return nullptr;
    mutex_lock();
    std::shared_ptr<const HEADER> parsed = cache_fresh_read(entry).hit_header;
    unlock();
    if (parsed == nullptr)
        parsed = cache_hit_header_make(this, entry);
    return parsed != nullptr ? http_header_dup(parsed.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// Status page and look-ups

void CacheSection::send_status(CONNECTION_T *connection, CACHEMAP *entry)
{
    char text[32];

    mutex_lock();
    size_t transferred = entry->size > entry->header_length ? entry->size - entry->header_length : 0;
    snprintf(text, sizeof(text), "%zu", transferred);
    connection->variables["TRANSFERRED"] = text;
    snprintf(text, sizeof(text), "%lu", (unsigned long) entry->stored);
    connection->variables["MTIME"] = text;
    if (entry->header != nullptr && (entry->header->flags & HEADER_LENGTH))
        snprintf(text, sizeof(text), "%zu", (size_t) entry->header->content_length);
    else
        snprintf(text, sizeof(text), "0");
    connection->variables["SIZE"] = text;
    unlock();
    if (template_section != nullptr)
        template_section->send("downloading", connection, 200);
}

char *CacheSection::flag_string(CACHEMAP *entry)
{
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {
        { CACHE_WRITING, "CACHE_WRITING" },       { CACHE_INVALID, "CACHE_INVALID" },
        { CACHE_EXPIRED, "CACHE_EXPIRED" },       { CACHE_VALIDATE, "CACHE_VALIDATE" },
        { CACHE_PREFETCHED, "CACHE_PREFETCHED" }, { CACHE_VIOLATION, "CACHE_VIOLATION" },
        { CACHE_OFFLINE, "CACHE_OFFLINE" },       { CACHE_DISK, "CACHE_DISK" },
        { CACHE_MEM, "CACHE_MEM" },               { CACHE_CLEAN, "CACHE_CLEAN" },
        { CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT" }, { CACHE_DISCARD, "CACHE_DISCARD" },
        { CACHE_FORCE, "CACHE_FORCE" },
    };
    std::string text;
    for (const auto &name : names) {
        if (!(entry->flags & name.bit))
            continue;
        if (!text.empty())
            text += ", ";
        text += name.name;
    }
    return xstrdup(text.c_str());
}

int CacheSection::exists(const char *key)
{
    mutex_lock();
    int found = hash_find(key) != nullptr;
    unlock();
    return found;
}

int CacheSection::icpport_get()
{
    return atomic_read(&options[CACHE_OPT_ICPPORT].ivalue);
}

int CacheSection::icptimeout_get()
{
    return atomic_read(&options[CACHE_OPT_ICPTIMEOUT].ivalue);
}

// ---------------------------------------------------------------------------
// Object storage

// The memory line that follows every failure to map or size an object.
static void cache_memory_line(CacheSection *c)
{
    putlog(LOG_ERROR, "cache: memory: %d objects, %u bytes, Memory cache size: %u bytes, "
           "Memory free extra: %u bytes", (int) c->mem_objects, c->mem_bytes,
           c->option_uint(CACHE_OPT_MEMSIZE), c->option_uint(CACHE_OPT_MEMEXTRA));
}

// Whether a failure of store's files is logged now: once per cleaning
// interval while it lasts, so that a store that cannot take files (its
// directory gone or replaced, its disk full) does not log for every object.
// Stamps the time when it answers true. Under the cache lock.
static bool cache_store_failure_logged(CacheSection *c, Store *store)
{
    time_t now = cache_sys.now();
    if (store->failure_logged != 0 && now >= store->failure_logged &&
        now < store->failure_logged + c->clean_interval())
        return false;
    store->failure_logged = now;
    return true;
}

// The line of a store's failure: where (its directory, or the chain
// directory that could not be made) and the error.
static void cache_store_line(const char *where, int error)
{
    putlog(LOG_ERROR, "cache: %s [%d:%s]", where, error, strerror(error));
}

// Sets the object's file to length bytes and, when it grows, reserves the
// blocks of the new range, so that writes through the shared map never
// meet a full disk. False after a failure (logged, errno kept).
static bool cache_file_size(CacheSection *c, CACHEMAP *entry, uint32_t more, uint64_t length)
{
    const char *call = "ftruncate";
    int result = cache_sys.ftruncate(entry->file, (off_t) length);
    if (result == 0 && length > entry->mapped) {
        call = "fallocate";
        result = cache_sys.fallocate(entry->file, 0, (off_t) entry->mapped,
                                     (off_t) (length - entry->mapped));
        // Without the reservation the file is sized as before.
        if (result != 0 && errno == EOPNOTSUPP)
            result = 0;
    }
    if (result == 0)
        return true;
    int error = errno;
    if (entry->store != nullptr && !cache_store_failure_logged(c, entry->store)) {
        errno = error;
        return false;
    }
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: failed to resize [%d] memory map from %d "
           "to %d", call, error, strerror(error), "resize", (int) more, (int) entry->size,
           (int) length);
    putlog(LOG_ALWAYS, "%s error: %d [%s] Please check system memory configuration", call, error,
           strerror(error));
    cache_memory_line(c);
    errno = error;
    return false;
}

// Writes length bytes at position of an object's file (none when file is
// -1). An object with a file has its bytes written there, not through a
// map: a write through the map would first fault each page in (the file
// system's page reservation and a page table entry of the writer's own,
// which the file's later write-back must write-protect again on every
// processor), and most objects are never read while in memory. A reader
// maps the pages when it reads them, as after a restart. The bytes the
// file took.
static uint32_t cache_file_put(int file, uint64_t position, const char *bytes, uint32_t length)
{
    uint32_t done = 0;
    while (file >= 0 && done < length) {
        ssize_t n = cache_sys.pwrite(file, bytes + done, length - done, (off_t) (position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (uint32_t) n;
    }
    return done;
}

// Whether a file write that took done of length bytes stopped at a full
// disk (errno as the write left it). The rest must not go through a shared
// map of the file: its blocks may not be reserved, and a write to such a
// page on a full disk kills the process (SIGBUS).
static bool cache_file_full(int file, uint32_t done, uint32_t length)
{
    return file >= 0 && done < length && (errno == ENOSPC || errno == EDQUOT);
}

// Reserves the blocks of length bytes at position of a file that a shared
// map is to take after a failed write: a written file's blocks are not
// reserved ahead, and a write through the map to a page the full disk
// cannot hold kills the process (SIGBUS). False when they cannot be
// (errno set): the bytes are then refused.
static bool cache_file_reserve(int file, uint64_t position, uint32_t length)
{
    return cache_sys.fallocate(file, 0, (off_t) position, (off_t) length) == 0;
}

// Logs a failed mapping call; errno kept.
static void cache_map_failed(CacheSection *c, const char *call)
{
    int error = errno;
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to create memory map", call, error,
           strerror(error), "resize");
    putlog(LOG_ALWAYS, "%s error: %d [%s] Please check system memory configuration", call, error,
           strerror(error));
    cache_memory_line(c);
    errno = error;
}

// A private anonymous read-write map of length bytes for a memory-only
// object: a kept one of its page count, else a new one (made in a batch
// when batch is true: never under the cache lock). MAP_FAILED with errno
// set on failure.
static void *cache_map_anonymous(CacheSection *c, uint64_t length, bool batch)
{
    char *kept = batch ? c->map_stock.take_or_make(length) : c->map_stock.take(length);
    if (kept != nullptr)
        return kept;
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// A new mapping of length bytes: shared on the object's file, else
// anonymous. The object is counted in memory with the bytes it holds.
// Null after a failure (logged).
static char *cache_map_new(CacheSection *c, CACHEMAP *entry, uint64_t length)
{
    void *mapping = entry->file >= 0
                        ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, entry->file, 0)
                        : cache_map_anonymous(c, length, false);
    if (mapping == MAP_FAILED) {
        cache_map_failed(c, "mmap");
        return nullptr;
    }
    c->mem_objects++;
    c->mem_bytes += entry->size;
    entry->flags |= CACHE_MEM;
    entry->map_anonymous = entry->file < 0;
    if (performance_log != nullptr)
        performance_log->set_cache_mmaps_created(1);
    if (entry->size > 0 && madvise(mapping, entry->size, MADV_WILLNEED) != 0) {
        int error = errno;
        putlog(LOG_ERROR, "[system: madvise:%d:%s], in %s, cache: unable to create memory map",
               error, strerror(error), "resize");
        cache_memory_line(c);
    }
    return static_cast<char *>(mapping);
}

bool CacheSection::map_writer(CACHEMAP *entry)
{
    assert(mutex_held() && entry->file >= 0 && entry->mapping == nullptr &&
           !(entry->flags & CACHE_MEM));
    if (entry->mapped == 0)
        return false;
    entry->mapping = cache_map_new(this, entry, entry->mapped);
    return entry->mapping != nullptr;
}

// Stores length bytes at position of an object, under the cache lock:
// into its file, and whatever the file did not take through its map, made
// now for an object that has none (when there is room for one more).
// False when neither took them.
static bool cache_bytes_put(CacheSection *c, CACHEMAP *entry, uint64_t position,
                            const char *bytes, uint32_t length)
{
    uint32_t done = cache_file_put(entry->file, position, bytes, length);
    if (done == length)
        return true;
    if (cache_file_full(entry->file, done, length))
        return false;
    if (entry->file >= 0 && !cache_file_reserve(entry->file, position + done, length - done))
        return false;
    if (!cache_bytes_mapped(c, entry))
        return false;
    memcpy(entry->mapping + position + done, bytes + done, length - done);
    return true;
}

// Whether the object's store keeps a digest of its bytes, made from its
// map when it completes.
static bool cache_digest_kept(CACHEMAP *entry)
{
    return entry->store != nullptr && entry->store->md5 == 1;
}

// 0 means refused: nothing to add to an empty object, or a failed call
// (logged; errno tells which, 0 for the empty object).
// The length the object's map takes to hold more bytes: what its
// Content-Length announces, else the next step; the stored bytes alone for
// more = 0. 0 when nothing can be had (nothing to add to an empty object,
// or more than 32 bits).
static uint64_t cache_map_length(const CACHEMAP *entry, uint32_t more)
{
    uint64_t wanted = (uint64_t) entry->size + more;
    uint64_t length = wanted;
    if (more > 0) {
        HEADER *header = entry->header;
        uint64_t announced = header != nullptr && (header->flags & HEADER_LENGTH)
                                 ? (uint64_t) entry->header_length + header->content_length
                                 : 0;
        if (announced >= wanted)
            length = announced;
        else
            length = (wanted + CACHE_MAP_STEP - 1) / CACHE_MAP_STEP * CACHE_MAP_STEP;
    }
    if (length > UINT32_MAX)
        length = wanted;
    if (wanted == 0 || length > UINT32_MAX)
        return 0;
    return length;
}

uint32_t CacheSection::resize(CACHEMAP *entry, uint32_t more)
{
    if (more > 0 && (uint64_t) entry->size + more <= entry->mapped) {
        entry->size += more;
        return entry->size;
    }
    uint64_t length = cache_map_length(entry, more);
    if (length == 0) {
        errno = 0;
        return 0;
    }
    if (entry->file >= 0 && !cache_file_size(this, entry, more, length))
        return 0;
    char *mapping = nullptr;
    if (entry->mapping != nullptr) {
        void *moved = p_mremap(entry->mapping, entry->mapped, length, 0);
        if (moved == MAP_FAILED) {
            cache_map_failed(this, "p_mremap");
            return 0;
        }
        mapping = static_cast<char *>(moved);
    } else if (entry->file < 0 || cache_digest_kept(entry)) {
        // A file's object is mapped when something reads it (map_writer),
        // unless its digest is made from the map when it completes.
        mapping = cache_map_new(this, entry, length);
        if (mapping == nullptr)
            return 0;
    }
    entry->mapping = mapping;
    entry->mapped = (uint32_t) length;
    entry->size += more;
    return entry->size;
}

// Opens (creating it) the file at an object's path for writing. Something
// other than a regular file left at the path (a FIFO, a device) is removed
// and the file made anew, so that the map is never shared with it. -1 with
// errno set on failure.
static int cache_file_open(const char *path)
{
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = cache_sys.open(path, flags, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return fd;
    close(fd);
    if (unlink(path) != 0)
        return -1;
    return cache_sys.open(path, flags | O_EXCL, 0644);
}

// The first bytes of an object with a store: its chain directory and its
// file. False when the object was refused for lack of space (invalidated,
// the store marked full, cleaned); an object whose file cannot be had for
// another reason goes on in memory only.
static bool cache_file_create(CacheSection *c, CACHEMAP *entry)
{
    Store *store = entry->store;
    char path[1024];
    char directory[1024];
    c->filename(entry, path, sizeof(path));
    snprintf(directory, sizeof(directory), "%s/%.2x", store->directory.c_str(),
             hash_key(256, entry->key));

    // The store's failure is logged for the first object it fails within a
    // cleaning interval: its every line then, none for the others.
    bool no_space = false;
    int logged = -1;  // -1 not asked yet, else whether this object logs
    auto logs = [&]() {
        if (logged < 0)
            logged = cache_store_failure_logged(c, store) ? 1 : 0;
        return logged == 1;
    };
    if (cache_sys.mkdir(directory, 0755) != 0 && errno != EEXIST) {
        int error = errno;
        if (logs())
            cache_store_line(directory, error);
        no_space = error == ENOSPC;
        if (no_space)
            store->disk_full = true;
        else if (logs())
            putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s",
                   store->directory.c_str());
    }
    c->unlink_list_zap(path);
    int fd = cache_file_open(path);
    if (fd < 0) {
        int error = errno;
        if (logs())
            cache_store_line(store->directory.c_str(), error);
        if (error == ENOSPC || no_space) {
            entry->refcount++;
            store->disk_full = true;
            c->invalidate_unlocked(entry);
            c->clean();
            return false;
        }
        entry->store = nullptr;
        return true;
    }
    entry->file = fd;
    store->entries++;
    entry->flags |= CACHE_DISK;
    c->journal_add(entry);
    return true;
}

// ---------------------------------------------------------------------------
// A writer's first bytes, made with the cache lock released

// With the cache lock held: plans the file and map of a new object that
// holds nothing yet; digest, when not empty, is its key's, made before the
// lock. False when there is nothing to plan (add_unlocked then stores the
// bytes, or refuses them, under the lock as ever).
static bool cache_prepare_plan(CacheSection *c, CACHEMAP *entry, const char *raw,
                               uint32_t length, const char *digest, CachePrepare *prep)
{
    if ((entry->flags & (CACHE_MEM | CACHE_INVALID)) || entry->size != 0 || entry->file >= 0)
        return false;
    uint64_t mapped = cache_map_length(entry, length);
    if (mapped == 0)
        return false;
    Store *store = entry->store;
    if (store != nullptr) {
        char path[1024];
        char directory[1024];
        c->filename(entry, path, sizeof(path), digest[0] != '\0' ? digest : nullptr);
        if (path[0] == '\0')
            return false;
        snprintf(directory, sizeof(directory), "%s/%.2x", store->directory.c_str(),
                 hash_key(256, entry->key));
        prep->path = path;
        prep->directory = directory;
        prep->map_file = cache_digest_kept(entry);
    }
    prep->store = store;
    prep->bytes = raw;
    prep->length = length;
    prep->mapped = mapped;
    prep->pending = true;
    entry->preparing = true;
    c->map_planned++;
    return true;
}

// A file of the stock named at the object's path, the chain directory made
// when missing: -1 when the stock had none or the path is taken (the file
// goes back to the stock).
static int cache_prepare_stocked(CacheSection *c, const CachePrepare *prep)
{
    // The chain directory is the store's directory and two digits.
    std::string_view store_directory(prep->directory);
    assert(store_directory.size() > 3 && store_directory[store_directory.size() - 3] == '/');
    store_directory.remove_suffix(3);
    int fd = c->file_stock.take(store_directory);
    if (fd < 0)
        return -1;
    const char *path = prep->path.c_str();
    if (FileStock::name(fd, path, false) == 0)
        return fd;
    if (errno == ENOENT) {
        bool made = cache_sys.mkdir(prep->directory.c_str(), 0755) == 0 || errno == EEXIST;
        if (made && FileStock::name(fd, path, true) == 0)
            return fd;
    }
    c->file_stock.put_back(store_directory, fd);
    return -1;
}

// Creates the object's file for prepare: a file of the stock when it has
// one, else a file made here. A file made anew is a regular file of its
// own, so it needs no check; only when the path is taken (a file of an
// earlier object, or something else left there) does cache_file_open look
// at it. The chain directory is made only when missing, so the common case
// costs one call instead of three. *made tells whether the file was made
// anew (empty). -1 on failure, errno set.
static int cache_prepare_file(CacheSection *c, const CachePrepare *prep, bool *made)
{
    int fd = cache_prepare_stocked(c, prep);
    *made = fd >= 0;
    if (fd >= 0)
        return fd;
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd = cache_sys.open(prep->path.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        if (cache_sys.mkdir(prep->directory.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        fd = cache_sys.open(prep->path.c_str(), flags, 0644);
    }
    *made = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = cache_file_open(prep->path.c_str());
    return fd;
}

// Sizes a new object's file to length bytes. A file that takes its bytes
// by pwrite alone (reserve false) gets its size only: its blocks are
// allocated as its written pages go to disk (with its sync), and a full
// disk refuses the write itself, so nothing is reserved ahead (a
// reservation costs the writer a block allocation, and the file system an
// extent conversion after the write-back). A file mapped at once (reserve)
// has its blocks reserved, so that writes through the shared map never
// meet a full disk: fallocate sets the size of a file made anew by itself;
// a file found at the path (longer, perhaps) is cut first, and a file
// system without fallocate gets the size alone. False on failure, errno
// set.
static bool cache_prepare_size(int fd, uint64_t length, bool made, bool reserve)
{
    if (!reserve)
        return cache_sys.ftruncate(fd, (off_t) length) == 0;
    if (!made && cache_sys.ftruncate(fd, (off_t) length) != 0)
        return false;
    if (cache_sys.fallocate(fd, 0, 0, (off_t) length) == 0)
        return true;
    if (errno != EOPNOTSUPP)
        return false;
    return !made || cache_sys.ftruncate(fd, (off_t) length) == 0;
}

// Without the cache lock: the chain directory, the file sized and its
// blocks reserved, the header written to it; the map of a memory-only
// object (or of a file that did not take the header, or whose digest is
// kept), the header copied in. Stops at the first failure, leaving made
// false: the install then leaves it all to add_unlocked, which meets the
// same failure and handles it.
static void cache_prepare_make(CacheSection *c, CachePrepare *prep)
{
    assert(prep->pending && !c->mutex_held());
    void *mapping;
    uint32_t done = 0;
    if (!prep->path.empty()) {
        c->unlink_list_zap(prep->path.c_str());
        bool made = false;
        prep->fd = cache_prepare_file(c, prep, &made);
        if (prep->fd < 0 || !cache_prepare_size(prep->fd, prep->mapped, made, prep->map_file))
            return;
        done = cache_file_put(prep->fd, 0, prep->bytes, prep->length);
        prep->made = done == prep->length && !prep->map_file;
        if (prep->made || cache_file_full(prep->fd, done, prep->length))
            return;
        if (!prep->map_file && !cache_file_reserve(prep->fd, done, prep->length - done))
            return;
        mapping = mmap(nullptr, prep->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, prep->fd, 0);
    } else {
        mapping = cache_map_anonymous(c, prep->mapped, true);
    }
    if (mapping == MAP_FAILED)
        return;
    prep->mapping = static_cast<char *>(mapping);
    memcpy(prep->mapping + done, prep->bytes + done, prep->length - done);
    prep->made = true;
}

// Gives back what was made and not installed.
static void cache_prepare_discard(CachePrepare *prep)
{
    if (prep->mapping != nullptr)
        munmap(prep->mapping, prep->mapped);
    if (prep->fd >= 0)
        close(prep->fd);
    prep->mapping = nullptr;
    prep->fd = -1;
}

// With the cache lock held again: the object takes what was made, as
// add_unlocked's first bytes would have given it, and stores its header.
// Null when refused: invalidated meanwhile (its file, if made, queued for
// deletion), or refused by add_unlocked.
static CACHEMAP *cache_prepare_install(CacheSection *c, CACHEMAP *entry, CachePrepare *prep)
{
    assert(entry != nullptr && entry->preparing && entry->refcount > 0);
    assert(!(entry->flags & CACHE_MEM) && entry->file < 0 && entry->size == 0);
    entry->preparing = false;
    prep->pending = false;
    assert(c->map_planned > 0);
    c->map_planned--;
    if ((entry->flags & CACHE_INVALID) || entry->store != prep->store) {
        if (prep->fd >= 0)
            c->unlink_list_add(prep->path.c_str());
        cache_prepare_discard(prep);
        return cache_refuse(c, entry, 0, nullptr);
    }
    if (!prep->made) {
        cache_prepare_discard(prep);
    } else {
        if (prep->fd >= 0) {
            entry->file = prep->fd;
            entry->store->entries++;
            entry->flags |= CACHE_DISK;
            c->journal_add(entry);
        } else {
            putlog(LOG_DEBUG, "cache: warn: caching only in memory");
            entry->flags &= ~CACHE_DISK;
        }
        entry->mapping = prep->mapping;
        entry->mapped = (uint32_t) prep->mapped;
        entry->map_anonymous = prep->fd < 0;
        if (prep->mapping != nullptr) {
            entry->flags |= CACHE_MEM;
            c->mem_objects++;
            if (performance_log != nullptr)
                performance_log->set_cache_mmaps_created(1);
        }
        prep->fd = -1;
        prep->mapping = nullptr;
    }
    // What was made holds the header already: it is counted, not written
    // again under the lock.
    if (!c->add_unlocked(entry, prep->bytes, prep->length, prep->made))
        return cache_refuse(c, entry, 0, nullptr);
    putlog(LOG_DEBUG, "cache header offset: %d", (int) prep->length);
    return entry;
}

// Wakes the readers of the object and asks for a cleaning when a bound
// is passed.
static int cache_add_finish(CacheSection *c, CACHEMAP *entry, Store *store, int stored)
{
    if (entry->refcount > 1)
        cache_wake(c, entry);
    if (c->mem_objects >= CACHE_MAX_MEMENTRIES ||
        (store != nullptr && store->used > store->size_limit) ||
        c->mem_bytes > c->option_uint(CACHE_OPT_MEMSIZE))
        c->clean_ask();
    return stored;
}

// Refuses the object its writer holds: it stays alive for the writer,
// invalid and no longer being written.
static int cache_add_refuse(CacheSection *c, CACHEMAP *entry, bool no_space)
{
    Store *store = entry->store;
    entry->refcount++;
    c->invalidate_unlocked(entry);
    if (no_space && store != nullptr) {
        store->disk_full = true;
        uint32_t built = c->stores_built;
        c->clean();
        if (c->stores_built != built)
            store = nullptr;  // rebuilt while the cleaning let the lock go
    }
    return cache_add_finish(c, entry, store, 0);
}

int CacheSection::add_unlocked(CACHEMAP *entry, const char *bytes, uint32_t length, bool in_place)
{
    // A refused object takes nothing more.
    if (entry->flags & CACHE_INVALID)
        return cache_add_finish(this, entry, entry->store, 0);
    if (!(entry->flags & CACHE_MEM) && entry->file < 0) {
        if (entry->store != nullptr) {
            if (!cache_file_create(this, entry))
                return cache_add_finish(this, entry, nullptr, 0);
        } else {
            putlog(LOG_DEBUG, "cache: warn: caching only in memory");
            entry->flags &= ~CACHE_DISK;
        }
    }

    uint32_t maxsize = option_uint(CACHE_OPT_MAXSIZE);
    uint64_t total = (uint64_t) entry->size + length;
    if (total > UINT32_MAX) {
        putlog(LOG_DEBUG, "cache: invalidating object: file size: %u exceeds maxsize: %u",
               UINT32_MAX, maxsize);
        return cache_add_refuse(this, entry, false);
    }
    uint32_t position = entry->size;
    if (resize(entry, length) == 0)
        return cache_add_refuse(this, entry, errno == ENOSPC);
    // A map made from here on counts every byte the object holds by then.
    bool counted = entry->flags & CACHE_MEM;
    if (length > 0 && !in_place && !cache_bytes_put(this, entry, position, bytes, length)) {
        // Not stored: the store never counted them.
        int error = errno;
        bool no_space = cache_file_full(entry->file, 0, length) && entry->store != nullptr;
        if (no_space && cache_store_failure_logged(this, entry->store))
            cache_store_line(entry->store->directory.c_str(), error);
        entry->size = position;
        return cache_add_refuse(this, entry, no_space);
    }
    if (counted)
        mem_bytes += length;
    Store *store = entry->store;
    if (entry->flags & CACHE_DISK)
        store->used += length;
    if (store != nullptr && store->used > store->size_limit)
        store->disk_full = true;
    if (maxsize != 0 && entry->size > maxsize && !(entry->flags & CACHE_FORCE)) {
        putlog(LOG_DEBUG, "cache: invalidating object: file size: %u exceeds maxsize: %u",
               entry->size, maxsize);
        return cache_add_refuse(this, entry, false);
    }
    return cache_add_finish(this, entry, store, 1);
}

// Without the cache lock, by the object's writer: puts the bytes past the
// stored ones when its file or map has room for them, so that the file
// write (or the first touch of an anonymous page) is not made under the
// lock. Only the writer changes the file, the length and the size of an
// object it holds, and the map of a memory-only one (cleaning and the map
// bound pass held objects by, an invalidation by another holder leaves
// them), so they can be read here; a file's map, which a reader may make
// meanwhile, is not. The bytes stay past the size, unseen by readers,
// until add_unlocked counts them. True when they were all put; otherwise
// add_unlocked stores them again.
static bool cache_add_ahead(const CACHEMAP *entry, const char *bytes, uint32_t length)
{
    uint64_t position = entry->size;
    if (length == 0 || position + length > entry->mapped)
        return false;
    if (entry->file >= 0)
        return cache_file_put(entry->file, position, bytes, length) == length;
    if (entry->mapping == nullptr)
        return false;
    memcpy(entry->mapping + position, bytes, length);
    return true;
}

int CacheSection::add(CACHEMAP *entry, const char *bytes, int length)
{
    if (entry == nullptr || length < 0)
        return -1;
    assert(!mutex_held());
    bool ahead = cache_add_ahead(entry, bytes, (uint32_t) length);
    mutex_lock();
    assert(!ahead || (entry->refcount > 0 && ((entry->flags & CACHE_MEM) || entry->file >= 0)));
    int stored = add_unlocked(entry, bytes, (uint32_t) length, ahead);
    unlock();
    return stored ? 0 : -1;
}

// The MD5 of the object's stored bytes as 32 lower-case hex digits.
static void cache_digest(CACHEMAP *entry, char out[33])
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char *bytes = entry->mapping != nullptr ? entry->mapping : "";

    if (!EVP_Digest(bytes, entry->mapping != nullptr ? entry->size : 0, digest, &length,
                    EVP_md5(), nullptr) || length != 16)
        CACHE_FATAL();
    for (unsigned int i = 0; i < length; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
}

int CacheSection::md5_again(CACHEMAP *entry)
{
    if (!cache_digest_kept(entry)) {
        strcpy(entry->digest, "0");
        return 1;
    }
    cache_digest(entry, entry->digest);
    return 1;
}

int CacheSection::md5_check(CACHEMAP *entry)
{
    if (entry->flags & CACHE_WRITING)
        return 1;
    if (!cache_digest_kept(entry)) {
        strcpy(entry->digest, "0");
        return 1;
    }
    char computed[33];
    cache_digest(entry, computed);
    // Only "0" and texts in brackets mean that no digest was kept: a real
    // digest may begin with "0".
    if (strcmp(entry->digest, "0") == 0 || entry->digest[0] == '(') {
        strcpy(entry->digest, computed);
        return 1;
    }
    if (strcmp(entry->digest, computed) == 0)
        return 1;
    putlog(LOG_ERROR, "cache: md5 check: mismatch, expected: [%s] got: [%s]", entry->digest,
           computed);
    return 0;
}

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

// The text as a local time, unbounded; false when it is not the whole
// date form (trailing blanks allowed).
static bool cache_date_read(const char *text, time_t *when)
{
    struct tm tm = {};

    if (text == nullptr)
        return false;
    locale_t c_locale = cache_c_locale();
    const char *end = c_locale != (locale_t) 0
                          ? strptime_l(text, CACHE_DATE_FORMAT, &tm, c_locale)
                          : strptime(text, CACHE_DATE_FORMAT, &tm);
    if (end == nullptr)
        return false;
    end += strspn(end, " \t");
    if (*end != '\0')
        return false;
    // Read as a local time, as the cache clock's frame wants: the same
    // value as timegm + gmtoffset while the zone keeps its start-up offset.
    tm.tm_isdst = -1;
    *when = local_time_make(&tm);
    return true;
}

bool http_date_local_parse(const char *text, time_t *when)
{
    time_t made;

    if (!cache_date_read(text, &made) || made < 0 || made > CACHE_TIME_MAX)
        return false;
    *when = made;
    return true;
}

time_t cache_lastmodified_parse(const char *text)
{
    time_t when;

    if (!cache_date_read(text, &when))
        return -1;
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

// One element of a Cache-Control or Vary value: the text between two
// commas, without the blanks and tabs around it; not terminated.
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

// 1 when the element begins with prefix (any case).
static int cache_cc_begins(const cache_cc_element &element, const char *prefix)
{
    size_t n = strlen(prefix);
    return element.length >= n && strncasecmp(element.text, prefix, n) == 0;
}

// 1 when the element begins with prefix (any case); its number is then
// read as atoi reads it, clamped to the int range.
static int cache_cc_number(const cache_cc_element &element, const char *prefix, int32_t *number)
{
    size_t n = strlen(prefix);
    if (!cache_cc_begins(element, prefix))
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

static bool cache_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Calls fn for each non-empty element of a comma list as servers write
// it: blanks and tabs around an element are not part of it, and a comma
// inside a quoted string (a field list of private= or no-cache=) does not
// end it.
static void cache_cc_split(const char *value, cache_cc_fn fn, void *context)
{
    const char *p = value;

    while (*p != '\0') {
        const char *start = p;
        bool quoted = false;
        for (; *p != '\0' && (quoted || *p != ','); p++) {
            if (*p == '"')
                quoted = !quoted;
            else if (*p == '\\' && quoted && p[1] != '\0')
                p++;
        }
        const char *end = p;
        while (start < end && cache_blank(*start))
            start++;
        while (end > start && cache_blank(end[-1]))
            end--;
        if (end > start)
            fn(cache_cc_element{start, (size_t) (end - start)}, context);
        if (*p == ',')
            p++;
    }
}

// Calls fn for each non-empty element of every Cache-Control line of the
// header, in arrival order (a record built without its line list: the
// field alone). With a format, each line's value is logged as a debug line.
static void cache_cc_walk(const HEADER *header, const char *format, cache_cc_fn fn, void *context)
{
    bool lines = false;

    for (const HTTP_HEADER &line : header->lines) {
        if (strcasecmp(line.name.c_str(), "Cache-Control") == 0) {
            if (format != nullptr)
                putlog(LOG_DEBUG, format, line.value.c_str());
            cache_cc_split(line.value.c_str(), fn, context);
            lines = true;
        }
    }
    if (!lines && header->cache_control != nullptr) {
        if (format != nullptr)
            putlog(LOG_DEBUG, format, header->cache_control);
        cache_cc_split(header->cache_control, fn, context);
    }
}

static void cache_cc_stored(const cache_cc_element &element, void *context)
{
    CacheFreshness *fresh = static_cast<CacheFreshness *>(context);

    if (cache_cc_number(element, "max-age=", &fresh->max_age))
        fresh->cc |= CACHE_CC_MAXAGE;
    else if (cache_cc_is(element, "must-revalidate"))
        fresh->cc |= CACHE_CC_REVALIDATE;
    else if (cache_cc_is(element, "no-cache") || cache_cc_is(element, "no-store"))
        fresh->cc |= CACHE_CC_NOSTORE;
    else if (cache_cc_is(element, "private") || cache_cc_begins(element, "private="))
        fresh->cc |= CACHE_CC_PRIVATE;
}

// One copy per URL serves every client alike: only a variation by the
// content coding, which the proxy undoes itself for a client that cannot
// take it, is honoured.
static void cache_vary_stored(const cache_cc_element &element, void *context)
{
    CacheFreshness *fresh = static_cast<CacheFreshness *>(context);

    if (!cache_cc_is(element, "Accept-Encoding"))
        fresh->cc |= CACHE_CC_VARY;
}

// An Age value: decimal digits between optional blanks. A negative number
// counts as 0 and a large one as CACHE_AGE_MAX; anything else is no age.
static bool cache_age_parse(const char *text, uint32_t *age)
{
    const char *p = text;
    bool negative = false;

    while (cache_blank(*p))
        p++;
    if (*p == '-') {
        negative = true;
        p++;
    }
    if (*p < '0' || *p > '9')
        return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (value <= CACHE_AGE_MAX)
            value = value * 10 + (uint64_t) (*p - '0');
    while (cache_blank(*p))
        p++;
    if (*p != '\0')
        return false;
    if (negative)
        value = 0;
    *age = value > CACHE_AGE_MAX ? CACHE_AGE_MAX : (uint32_t) value;
    return true;
}

void CacheSection::freshness_parse(CACHEMAP *entry)
{
    const HEADER *header = entry->header;

    // No header says nothing: the lines read as none, in a block made
    // only when there is one to read.
    if (header == nullptr && entry->fresh == nullptr)
        return;
    CacheFreshness *fresh = cache_fresh_make(entry);
    fresh->header = header;
    fresh->expires = 0;
    fresh->lastmodified = 0;
    fresh->max_age = 0;
    fresh->cc = 0;
    fresh->age = 0;
    if (header == nullptr)
        return;
    // A date that does not parse: an Expires says "already expired", a
    // Last-Modified says nothing.
    if (header->expires != nullptr) {
        time_t when = cache_lastmodified_parse(header->expires);
        fresh->expires = when == -1 ? 1 : when;
    }
    if (header->last_modified != nullptr) {
        time_t when = cache_lastmodified_parse(header->last_modified);
        fresh->lastmodified = when == -1 ? 0 : when;
    }
    // One pass over the lines: Cache-Control, Vary and the last Age.
    bool cache_control = false;
    for (const HTTP_HEADER &line : header->lines) {
        const char *name = line.name.c_str();
        if (strcasecmp(name, "Cache-Control") == 0) {
            cache_cc_split(line.value.c_str(), cache_cc_stored, fresh);
            cache_control = true;
        } else if (strcasecmp(name, "Vary") == 0) {
            cache_cc_split(line.value.c_str(), cache_vary_stored, fresh);
        } else if (strcasecmp(name, "Age") == 0) {
            // The proxy writes the age of a copy itself; a value that is
            // no number counts as no age.
            uint32_t age;
            fresh->cc |= CACHE_CC_AGE;
            if (cache_age_parse(line.value.c_str(), &age))
                fresh->age = age;
        }
    }
    if (!cache_control && header->cache_control != nullptr)
        cache_cc_split(header->cache_control, cache_cc_stored, fresh);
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

// The stored time as freshness counts it: the Age the response came with
// had passed already when it was stored.
static time_t cache_fresh_stored(const CACHEMAP *entry)
{
    uint32_t age = cache_fresh_read(entry).age;
    if (age == 0)
        return entry->stored;
    return cache_time_clamp((int64_t) entry->stored - age);
}

// The expiry tests, the first that holds deciding.
static bool cache_fresh_expired(const CACHEMAP *entry, time_t now)
{
    time_t S = cache_fresh_stored(entry), E = entry->expires, H = entry->heuristic;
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
    if (header == nullptr || cache_fresh_read(entry).header != header)
        freshness_parse(entry);

    const CacheFreshness &fresh = cache_fresh_read(entry);
    time_t S = cache_fresh_stored(entry);
    entry->expires = fresh.expires;
    entry->lastmodified = fresh.lastmodified;
    // A max-age counts from the stored time and overrides an Expires date.
    if (fresh.cc & CACHE_CC_MAXAGE)
        entry->expires = cache_time_clamp((int64_t) S + fresh.max_age);
    if (fresh.cc & CACHE_CC_REVALIDATE)
        entry->flags |= CACHE_EXPIRED;
    // Not for every client: served only as the violation option allows.
    if (fresh.cc & CACHE_CC_NOT_SHARED)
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
    time_t S = cache_fresh_stored(v->entry), E = v->entry->expires, H = v->entry->heuristic;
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
    CACHEMAP *entry = cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE);
    if (entry == nullptr)
        return;
    check(request, entry);
    cache_close(entry, false);
}

// check() with the cache lock held, of an object the caller holds.
static void cache_check_locked(CACHEMAP *entry, HEADER *request, time_t now)
{
    assert(entry->refcount > 0);
    // Within its prefetch window a prefetched object is never revalidated.
    if (entry->flags & CACHE_PREFETCHED)
        return;
    cache_verdict verdict = {entry, now, (entry->flags & CACHE_EXPIRED) != 0};
    cache_cc_walk(request, "cache: request cache-control header: %s", cache_cc_request, &verdict);
    if (verdict.revalidate)
        entry->flags |= CACHE_VALIDATE;
}

void CacheSection::check(HEADER *request, CACHEMAP *entry)
{
    assert(request != nullptr && entry != nullptr);
    time_t now = cache_sys.now();

    mutex_lock();
    cache_check_locked(entry, request, now);
    unlock();
}

// The snapshot serves only objects complete at the read: their body, size
// and stored header stay as they are while the reference is held, and
// CACHE_WRITING never comes back to a record. An object being written, or
// one cut, refused or to be revalidated, is read again where its answer can
// change.
uint32_t CacheSection::hit_read(CACHEMAP *entry, HEADER *request, CacheHit *hit)
{
    assert(entry != nullptr && hit != nullptr);
    const uint32_t not_as_is = CACHE_WRITING | CACHE_INVALID | CACHE_VALIDATE | CACHE_BUFFERWAIT;
    time_t now = request != nullptr ? cache_sys.now() : 0;

    *hit = CacheHit();
    mutex_lock();
    if (request != nullptr)
        cache_check_locked(entry, request, now);
    uint32_t flags = entry->flags;
    if (!(flags & not_as_is)) {
        const CacheFreshness &fresh = cache_fresh_read(entry);
        hit->entry = entry;
        hit->flags = flags;
        hit->body_size = cache_body_size(entry);
        if (entry->mapping != nullptr && hit->body_size > 0)
            hit->body = entry->mapping + entry->header_length;
        hit->stored = entry->stored;
        hit->age = fresh.age;
        hit->age_received = (fresh.cc & CACHE_CC_AGE) != 0;
        hit->header = fresh.hit_header;
    }
    unlock();
    return flags;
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

void CacheSection::touch_stamp(CACHEMAP *entry, int stamp)
{
    assert(entry != nullptr);
    time_t now = cache_sys.now();

    entry->accessed = now;
    if (stamp == 1)
        entry->stored = now;
}

void CacheSection::touch_unlocked(CACHEMAP *entry, int stamp)
{
    touch_stamp(entry, stamp);
    if (entry->store == nullptr || entry->touched)
        return;
    // Queued: the writer thread sets the file times and appends the record
    // within a second, once however often the object is touched meanwhile.
    entry->touched = true;
    entry->touch_prev = touched_last;
    entry->touch_next = nullptr;
    if (touched_last != nullptr)
        touched_last->touch_next = entry;
    else
        touched_first = entry;
    touched_last = entry;
}

void CacheSection::touch_unqueue(CACHEMAP *entry)
{
    if (!entry->touched)
        return;
    if (entry->touch_prev != nullptr)
        entry->touch_prev->touch_next = entry->touch_next;
    else
        touched_first = entry->touch_next;
    if (entry->touch_next != nullptr)
        entry->touch_next->touch_prev = entry->touch_prev;
    else
        touched_last = entry->touch_prev;
    entry->touched = false;
    entry->touch_prev = entry->touch_next = nullptr;
}
