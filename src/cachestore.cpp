// Disk stores, their journals, cleaning and the deletion queue of the
// object cache (see cache.h).
//
// A store is a directory holding one file per object ("%s/%.2x/%s": the
// chain of hash_key(256, key), then the MD5 of the key) and a journal: one
// text record per line, ten TAB-separated fields (flags, key, stored bytes,
// stored time, access time, minimum, maximum and validate age, Last-Modified
// factor, digest). Records are appended as objects change (line break
// first); the journal is rewritten from the table (line break last) when it
// reaches its threshold, after it was read and at shutdown.
//
// Everything here runs with the cache lock held, except graceful_exit,
// the deleter and the writer thread (syncs and touches), which take the
// locks they need.
// Lock order: cache lock, then a store's journal_lock, unlink_lock or
// sync_lock; journal_queue_lock last (only tried, never waited for, is a
// journal_lock taken while it is held). The sync thread and a drain take
// the cache lock to write completion records holding neither sync_lock
// nor a journal_lock.
// A touch only queues the object under the cache lock. The writer thread
// takes the queued objects of a store and their records under the cache
// lock and the store's journal_lock, then releases the cache lock, appends
// the records still holding journal_lock and sets the file times after;
// everything else that uses a journal or an object's file takes
// journal_lock first (journal_drain), so records keep their order and a
// rewrite never interleaves with an append. An object's appended record
// is queued under the cache lock and written by the thread releasing it
// (CacheSection::unlock), or by whoever holds the store's journal_lock
// then, before that releases it.
// A completed object's record waits for the sync of its file: the thread
// that synced (the sync thread, or a drain's caller) takes the cache lock
// after the sync, holding no other lock, and queues the records then
// (completion_write); a record of a completing object made meanwhile is
// left out (journal_add) or written as of an object still being written
// (the rewrite), and its invalidation or free cancels the completion, all
// under the cache lock, so that replay never meets a record after the
// completion it follows here.
#include "cache.h"

#include <algorithm>
#include <vector>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "connection.h"
#include "globals.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "profiles.h"
#include "threads.h"

// Item fields of a store rule (subsection 0).
enum {
    STORE_FIELD_ENABLED = 0,
    STORE_FIELD_PROFILES = 2,
    STORE_FIELD_DIRECTORY = 3,
    STORE_FIELD_SIZE = 4,
    STORE_FIELD_FREE = 5,
    STORE_FIELD_MD5 = 6,
};

// Item fields of a refresh rule (subsection 1).
enum {
    REFRESH_FIELD_ENABLED = 0,
    REFRESH_FIELD_PROFILES = 2,
    REFRESH_FIELD_CACHEABLE = 3,
    REFRESH_FIELD_MINAGE = 4,
    REFRESH_FIELD_MAXAGE = 5,
    REFRESH_FIELD_VALIDATEAGE = 6,
    REFRESH_FIELD_LMFACTOR = 7,
};

#define CACHE_PATH_MAX          1024      // file and journal paths
#define JOURNAL_LINE_MAX        8191      // characters of one record
#define JOURNAL_THRESHOLD       128000    // records before a rewrite (option 10 at 0)
#define JOURNAL_REWRITE_GUARD   30        // seconds between two rewrites of a store
#define JOURNAL_TAIL_MAX        (64u << 20) // bytes appended while the cleaner rewrites
#define JOURNAL_SNAPSHOT_CHAINS 256       // chains of the table the cleaner's rewrite takes at once
#define JOURNAL_TAIL_SMALL      (64u << 10) // a tail left to write under the cache lock, at most ...
#define JOURNAL_TAIL_ROUNDS     4         // ... or what is left after this many rounds without it
#define JOURNAL_TAKE_MAX        8         // stores whose records one release of the lock writes
#define JOURNAL_FIELDS_MAX      11        // fields of a record that are looked at
#define CACHE_CLEAN_SLICES      128       // slices of the access-time range
#define CACHE_CLEAN_FEWER       500       // object bound once the count reached its maximum
#define CACHE_CLEAN_WALK        2048      // objects a cleaning walks in one hold of the lock
#define CACHE_CLEAN_UNLIST      8192      // listed objects it unmarks in one hold
#define CACHE_CLEAN_PAUSE_USEC  50        // its pause between two holds, at least
#define CACHE_CLEAN_PAUSE_HOLDS 3         // ... and at least this many times the hold
#define CACHE_CLEAN_PAUSE_MAX_USEC 100000 // ... and at most
#define CACHE_DISCARD_AGE       60        // seconds a temporary object is kept
#define STORE_FREE_MINIMUM      9999999   // bytes to free above which the target is used - free
#define STORE_TARGET_FLOOR      10000000  // the target at or below that
#define UNLINK_PAUSE_USEC       10000     // the deleter's pause after each file
#define UNLINK_BACKLOG          16        // files queued beyond which it does not pause
#define UNLINK_BATCH            64        // files the deleter takes off the queue at once
#define UNLINK_TRIM_IDLE_SEC    1         // quiet seconds after a backlog before a trim
#define UNMAP_BEHIND            16        // maps it releases between two batches of files
#define CACHE_FLAGS_KNOWN       0x3FFF    // every CACHE_* bit
#define CACHE_TIME_MAX          2147483647

Store::Store(const Item &item)
{
    enabled = item.fields[STORE_FIELD_ENABLED].ivalue;
    profiles = item.fields[STORE_FIELD_PROFILES].strlist;
    directory = start_path(item.fields[STORE_FIELD_DIRECTORY].text);
    size_limit = item.fields[STORE_FIELD_SIZE].lvalue;
    free_bytes = item.fields[STORE_FIELD_FREE].uvalue;
    md5 = item.fields[STORE_FIELD_MD5].ivalue;
    pthread_mutex_init(&journal_lock, nullptr);
}

Store::~Store()
{
    // update() takes journal_lock before destroying the stores: the writer
    // thread is done with this one.
    int busy = pthread_mutex_trylock(&journal_lock);
    assert(busy == 0);
    if (busy == 0)
        pthread_mutex_unlock(&journal_lock);
    pthread_mutex_destroy(&journal_lock);
}

Refresh::Refresh(const Item &item)
{
    enabled = item.fields[REFRESH_FIELD_ENABLED].ivalue;
    profiles = item.fields[REFRESH_FIELD_PROFILES].strlist;
    cacheable = item.fields[REFRESH_FIELD_CACHEABLE].ivalue;
    min_age = item.fields[REFRESH_FIELD_MINAGE].uvalue;
    max_age = item.fields[REFRESH_FIELD_MAXAGE].uvalue;
    validate_age = item.fields[REFRESH_FIELD_VALIDATEAGE].uvalue;
    lm_factor = item.fields[REFRESH_FIELD_LMFACTOR].uvalue;
}

// Calls visit(entry) for every object of the table, chain by chain, taking
// the next link first so that visit may delete the object.
template <typename Visit>
static void cache_chains_walk(CacheSection *cache, int first, int end, Visit visit)
{
    for (int chain = first; chain < end; chain++) {
        CACHEMAP *next = nullptr;
        for (CACHEMAP *entry = cache->table[chain].head; entry != nullptr; entry = next) {
            next = entry->chain_next;
            visit(entry);
        }
    }
}

template <typename Visit>
static void cache_table_walk(CacheSection *cache, Visit visit)
{
    cache_chains_walk(cache, 0, CACHE_TABLE_SIZE, visit);
}

// used / limit * 100 in single precision, truncated; 0 when either is 0.
static uint32_t cache_percent(uint64_t used, uint64_t limit)
{
    if (used == 0 || limit == 0)
        return 0;
    float percent = static_cast<float>(used) / static_cast<float>(limit) * 100.0f;
    if (percent >= 4294967295.0f)
        return UINT32_MAX;
    return static_cast<uint32_t>(percent);
}

// Invalidates an object nobody holds: the reference taken here is the one
// the invalidation gives back, so the object is deleted.
static void cache_drop(CacheSection *cache, CACHEMAP *entry)
{
    entry->refcount++;
    cache->invalidate_unlocked(entry);
}

// Syncs and closes a store's append descriptor, if open. The caller holds
// the cache lock and store->journal_lock.
static void store_journal_close(Store *store)
{
    if (store->journal < 0)
        return;
    fsync(store->journal);
    close(store->journal);
    store->journal = -1;
}

// ---------------------------------------------------------------------------
// Stores and file names

void CacheSection::select_store(CONNECTION_T *connection, CACHEMAP *entry)
{
    // A writer without a connection has no active profiles.
    static const StringList no_profiles;
    const StringList &profiles = connection != nullptr ? connection->profiles : no_profiles;
    int choice = options[CACHE_OPT_STORECHOICE].ivalue;
    Store *best = nullptr;
    uint64_t best_value = 0;
    for (Store &store : stores) {
        if (!store.enabled || store.directory.empty() || store.size_limit == 0)
            continue;
        if (store.used > store.size_limit)
            store.disk_full = true;
        if (!profile_find(profiles, store.profiles))
            continue;
        uint64_t value;
        if (choice == 0)
            value = store.used;
        else if (choice == 1)
            value = cache_percent(store.used, store.size_limit);
        else
            continue;
        if (best == nullptr || value < best_value) {
            best = &store;
            best_value = value;
        }
    }
    entry->store = best;
}

unsigned CacheSection::filename(CACHEMAP *entry, char *buffer, unsigned size, const char *digest)
{
    if (entry->store == nullptr || entry->key == nullptr || size == 0)
        FATAL_ASSERT();
    memset(buffer, 0, size);
    unsigned chain = hash_key(256, entry->key);
    char made[33];
    if (digest == nullptr)
        digest = md5_string(entry->key, made);
    int length = snprintf(buffer, size, "%s/%.2x/%s", entry->store->directory.c_str(), chain,
                          digest);
    if (length < 0 || static_cast<unsigned>(length) >= size) {
        // A cut path would name another file: leave none.
        int error = length < 0 ? errno : ENAMETOOLONG;
        putlog(LOG_ERROR, "[system: snprintf:%d:%s], in %s, cache: unable to set the filename",
               error, strerror(error), "filename");
        memset(buffer, 0, size);
    }
    return chain;
}

// ---------------------------------------------------------------------------
// The journal

// A record's text as it is built into a buffer of JOURNAL_LINE_MAX
// characters: what does not fit is counted, not written. Records are
// formatted under the cache lock, so without printf's format parsing.
struct JournalText {
    char *at;
    char *end;
    size_t length = 0;   // characters put, written or not

    void put(const char *text, size_t count)
    {
        size_t written = std::min(count, static_cast<size_t>(end - at));
        memcpy(at, text, written);
        at += written;
        length += count;
    }
    void put(const char *text) { put(text, strlen(text)); }
    // A decimal number, as printf's %d, %u, %lu or %zu writes it.
    template <typename Number> void number(Number value)
    {
        char digits[24];
        std::to_chars_result made = std::to_chars(digits, digits + sizeof(digits), value);
        put(digits, static_cast<size_t>(made.ptr - digits));
    }
};

// Formats the object's record into buffer (JOURNAL_LINE_MAX + 1 bytes): the
// line break first for an appended record, last for a rewritten one, the
// fields "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s" between, with
// extra flags added to the object's. A longer record is cut to
// JOURNAL_LINE_MAX characters (a rewritten one keeps its line break).
// Returns the length.
static size_t journal_record(const CACHEMAP *entry, char *buffer, bool appended,
                             uint32_t extra = 0)
{
    JournalText text{ buffer, buffer + JOURNAL_LINE_MAX };
    if (appended)
        text.put("\n", 1);
    text.number(static_cast<int>(entry->flags | extra));
    text.put("\t", 1);
    text.put(entry->key);
    text.put("\t", 1);
    text.number(static_cast<size_t>(entry->size));
    const unsigned long times[] = { static_cast<unsigned long>(entry->stored),
                                    static_cast<unsigned long>(entry->accessed),
                                    static_cast<unsigned long>(entry->min_age),
                                    static_cast<unsigned long>(entry->max_age),
                                    static_cast<unsigned long>(entry->validate_age) };
    for (unsigned long value : times) {
        text.put("\t", 1);
        text.number(value);
    }
    text.put("\t", 1);
    text.number(entry->lm_factor);
    text.put("\t", 1);
    text.put(entry->digest);
    if (!appended)
        text.put("\n", 1);
    *text.at = '\0';
    if (text.length <= JOURNAL_LINE_MAX)
        return text.length;
    if (!appended)
        buffer[JOURNAL_LINE_MAX - 1] = '\n';
    return JOURNAL_LINE_MAX;
}

static void journal_path(const Store *store, char *path)
{
    snprintf(path, CACHE_PATH_MAX, "%s/journal", store->directory.c_str());
}

// Records before a rewrite.
static uint32_t journal_threshold(CacheSection *cache)
{
    uint32_t threshold = cache->option_uint(CACHE_OPT_JOURNALSIZE);
    return threshold != 0 ? threshold : JOURNAL_THRESHOLD;
}

// With the cache lock held, and store->journal_lock when the journal may be
// closed (nothing listed): opens the journal when closed, formats the object's record into record and counts it. False
// when the journal cannot be opened (logged; nothing counted).
static bool journal_prepare(Store *store, const CACHEMAP *entry, char *record, size_t *length)
{
    if (store->journal < 0) {
        char path[CACHE_PATH_MAX];
        journal_path(store, path);
        store->journal = cache_sys.open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        store->records = 0;
        if (store->journal < 0) {
            putlog(LOG_ERROR, "[system: open:%d:%s], in %s, unable to open file %s", errno,
                   strerror(errno), "journal_add", path);
            return false;
        }
        putlog(LOG_CACHE, "opened new %s", path);
    }
    *length = journal_record(entry, record, true);
    store->records++;
    return true;
}

// Appends a prepared record; store->journal_lock held (the cache lock need
// not be). While the sync thread writes a new journal the record goes to
// its tail too, within JOURNAL_TAIL_MAX: past it that rewrite is given up.
static void journal_append(Store *store, const char *record, size_t length)
{
    if (store->rewrite_ticket != 0) {
        if (store->rewrite_tail.size() + length <= JOURNAL_TAIL_MAX) {
            store->rewrite_tail.append(record, length);
        } else {
            store->rewrite_ticket = 0;
            std::string().swap(store->rewrite_tail);
        }
    }
    if (write(store->journal, record, length) >= 0)
        return;
    int error = errno;
    char path[CACHE_PATH_MAX];
    journal_path(store, path);
    putlog(LOG_ERROR, "[system: write:%d:%s], cache: [%s], failed to write to [%d] %s", error,
           strerror(error), "journal_add", store->journal, path);
}

// Writes the store's queued records; store->journal_lock held.
static void journal_queue_write(CacheSection *cache, Store *store)
{
    std::string batch;
    pthread_mutex_lock(&cache->journal_queue_lock);
    batch.swap(store->journal_queue);
    pthread_mutex_unlock(&cache->journal_queue_lock);
    if (!batch.empty())
        journal_append(store, batch.data(), batch.size());
}

bool CacheSection::journal_drain(Store *store, bool bounded)
{
    if (bounded) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 1;
        if (pthread_mutex_clocklock(&store->journal_lock, CLOCK_MONOTONIC, &deadline) != 0)
            return false;
    } else {
        pthread_mutex_lock(&store->journal_lock);
    }
    journal_queue_write(this, store);
    return true;
}

void CacheSection::journal_release(Store *store)
{
    for (;;) {
        pthread_mutex_lock(&journal_queue_lock);
        if (store->journal_queue.empty()) {
            // Under journal_queue_lock: a thread queuing now sees the
            // journal free (journal_take) or waits until this is done.
            pthread_mutex_unlock(&store->journal_lock);
            pthread_mutex_unlock(&journal_queue_lock);
            return;
        }
        std::string batch;
        batch.swap(store->journal_queue);
        pthread_mutex_unlock(&journal_queue_lock);
        journal_append(store, batch.data(), batch.size());
    }
}

int CacheSection::journal_take(Store **held, int capacity)
{
    assert(mutex_held());
    int count = 0;
    for (Store &store : stores) {
        if (count == capacity)
            break;
        pthread_mutex_lock(&journal_queue_lock);
        if (!store.journal_queue.empty() && pthread_mutex_trylock(&store.journal_lock) == 0)
            held[count++] = &store;
        pthread_mutex_unlock(&journal_queue_lock);
    }
    return count;
}

int CacheSection::unlock()
{
    // The stores' journal_lock, taken under the cache lock, keeps each
    // store alive until its records are written (update() takes it before
    // destroying a store).
    Store *held[JOURNAL_TAKE_MAX];
    int count = 0;
    if (journal_queued) {
        count = journal_take(held, JOURNAL_TAKE_MAX);
        // Stores left over keep the mark for the next release.
        journal_queued = count == JOURNAL_TAKE_MAX;
    }
    int result = Section::unlock();
    cache_lock_releases++;
    for (int i = 0; i < count; i++)
        journal_release(held[i]);
    return result;
}

// Waits for the writer thread to be done with the store: nothing is being
// made on the journal or the store's files.
static void journal_settled(CacheSection *cache, Store *store)
{
    cache->journal_drain(store, false);
    cache->journal_release(store);
}

static void journal_rewrite(CacheSection *cache, Store *store);

// Whether a rewrite at now is past the guard since the last one.
static bool journal_guard_passed(const Store *store, time_t now)
{
    return store->last_rewrite == 0 || now - store->last_rewrite >= JOURNAL_REWRITE_GUARD;
}

// Opens the closed journal of the object's store and appends its record
// at once; the cache lock held.
static int journal_add_opening(CacheSection *cache, Store *store, const CACHEMAP *entry)
{
    cache->journal_drain(store, false);
    char record[JOURNAL_LINE_MAX + 1];
    size_t length = 0;
    if (!journal_prepare(store, entry, record, &length)) {
        cache->journal_release(store);
        return -1;
    }
    journal_append(store, record, length);
    cache->journal_release(store);
    if (store->records >= journal_threshold(cache))
        cache->journal_rewrite_ask(store);
    return 1;
}

int CacheSection::journal_add(CACHEMAP *entry)
{
    assert(mutex_held());
    Store *store = entry->store;
    if (store == nullptr)
        return 1;
    // Its completion record, written after its sync, carries its state
    // then: a record now would name it complete before its bytes are on
    // disk.
    if (entry->completing)
        return 1;
    // The descriptor changes only under both locks: either lets it be read.
    if (store->journal < 0)
        return journal_add_opening(this, store, entry);

    char record[JOURNAL_LINE_MAX + 1];
    size_t length = 0;
    journal_prepare(store, entry, record, &length);
    pthread_mutex_lock(&journal_queue_lock);
    store->journal_queue.append(record, length);
    pthread_mutex_unlock(&journal_queue_lock);
    journal_queued = true;
    if (store->records >= journal_threshold(this))
        journal_rewrite_ask(store);
    return 1;
}

// With the cache lock held: leaves the store's rewrite to the cleaner
// thread when it runs (true), waking it.
static bool journal_rewrite_defer(CacheSection *cache, Store *store)
{
    if (!cache->clean_running)
        return false;
    if (store->rewrite_ticket == 0 && !store->rewrite_due) {
        store->rewrite_due = true;
        cache->rewrite_asked = true;
        pthread_cond_signal(&cache->clean_wake);
    }
    return true;
}

void CacheSection::journal_rewrite_ask(Store *store)
{
    assert(mutex_held());
    if (!journal_guard_passed(store, cache_sys.now()) || store->rewrite_ticket != 0)
        return;
    if (journal_rewrite_defer(this, store))
        return;
    journal_drain(store, false);
    journal_rewrite(this, store);
    journal_release(store);
}

// ---------------------------------------------------------------------------
// Touches

// The file times of a touched object, set once the cache lock is released.
struct TouchTimes {
    char path[CACHE_PATH_MAX];
    struct timespec times[2];
};

void cache_file_times(const CACHEMAP *entry, struct timespec times[2])
{
    times[0] = {entry->accessed - gmtoffset, 0};
    times[1] = {entry->stored - gmtoffset, 0};
}

// What one turn of the writer makes for one store.
struct TouchBatch {
    std::string records;             // appended records, each line break first
    std::vector<TouchTimes> files;
};

// Whether a queued object of store is written at this turn: a completing
// one stays queued until its completion record is written, which comes
// first.
static bool touch_ready(const CACHEMAP *entry, const Store *store)
{
    return entry->store == store && !entry->completing;
}

// With the cache lock held: takes the store's queued objects off the
// queue, their file times and records into batch. When the records would
// reach the journal's threshold the journal is rewritten from the table
// instead (it holds their times). Opening a closed journal and a rewrite
// made here (no cleaner thread runs) need store->journal_lock: without it
// (locked false) such a turn takes nothing and answers false.
static bool touch_collect(CacheSection *cache, Store *store, TouchBatch *batch, bool locked)
{
    uint32_t count = 0;
    for (CACHEMAP *entry = cache->touched_first; entry != nullptr; entry = entry->touch_next)
        if (touch_ready(entry, store))
            count++;
    bool due = store->records + count >= journal_threshold(cache) &&
               journal_guard_passed(store, cache_sys.now());
    // A rewrite left to the cleaner thread is only asked, and these records
    // are appended to the journal it replaces.
    bool deferred = due && journal_rewrite_defer(cache, store);
    bool rewrite = due && !deferred && store->journal >= 0;
    if (!locked && (rewrite || store->journal < 0))
        return false;
    CACHEMAP *next = nullptr;
    for (CACHEMAP *entry = cache->touched_first; entry != nullptr; entry = next) {
        next = entry->touch_next;
        if (!touch_ready(entry, store))
            continue;
        cache->touch_unqueue(entry);
        TouchTimes times;
        times.path[0] = '\0';
        cache->filename(entry, times.path, sizeof(times.path));
        cache_file_times(entry, times.times);
        if (times.path[0] != '\0')
            batch->files.push_back(times);
        char record[JOURNAL_LINE_MAX + 1];
        size_t length = 0;
        if (!rewrite && journal_prepare(store, entry, record, &length))
            batch->records.append(record, length);
    }
    if (rewrite)
        journal_rewrite(cache, store);
    return true;
}

// With store->journal_lock held (the cache lock need not be): appends the
// records.
static void touch_append(Store *store, const TouchBatch &batch)
{
    if (!batch.records.empty())
        journal_append(store, batch.records.data(), batch.records.size());
}

// Sets the file times; no lock needed. A file deleted meanwhile is passed
// by; one made again for a new object of the same key gets that object's
// own times at the next turn, since its creation queued it after this
// batch was taken.
static void touch_times(const TouchBatch &batch)
{
    for (const TouchTimes &times : batch.files)
        utimensat(AT_FDCWD, times.path, times.times, 0);
}

void CacheSection::touch_flush(Store *store)
{
    TouchBatch batch;
    touch_collect(this, store, &batch, true);
    touch_append(store, batch);
    touch_times(batch);
}

// With the cache lock held: the store of the first queued object ready to
// be written whose store is not in busy; null when none is. Objects whose
// store was rebuilt meanwhile have nothing to write and leave the queue.
static Store *touch_next_store(CacheSection *cache, const std::vector<const Store *> &busy)
{
    CACHEMAP *next = nullptr;
    for (CACHEMAP *entry = cache->touched_first; entry != nullptr; entry = next) {
        next = entry->touch_next;
        if (entry->store == nullptr) {
            cache->touch_unqueue(entry);
            continue;
        }
        if (!entry->completing &&
            std::find(busy.begin(), busy.end(), entry->store) == busy.end())
            return entry->store;
    }
    return nullptr;
}

// With the cache lock held: the records of batch join the store's queue,
// written once the cache lock is released, by the releaser or by whoever
// holds the journal then (the journal is open: journal_queue's rule).
static void touch_queue(CacheSection *cache, Store *store, TouchBatch *batch)
{
    assert(store->journal >= 0);
    if (batch->records.empty())
        return;
    pthread_mutex_lock(&cache->journal_queue_lock);
    store->journal_queue.append(batch->records);
    pthread_mutex_unlock(&cache->journal_queue_lock);
    cache->journal_queued = true;
    batch->records.clear();
}

// The cache lock is never held waiting for a journal: a store's records
// are queued like any record; a turn that needs the journal itself (to
// open it, or to rewrite it without a cleaner thread) takes its lock only
// when it is free, and otherwise leaves that store's touches queued for
// the next turn.
void CacheSection::touch_write()
{
    std::vector<const Store *> busy;
    for (;;) {
        mutex_lock();
        Store *store = touch_next_store(this, busy);
        if (store == nullptr) {
            unlock();
            return;
        }
        TouchBatch batch;
        if (touch_collect(this, store, &batch, false)) {
            touch_queue(this, store, &batch);
            unlock();
            touch_times(batch);
            continue;
        }
        if (pthread_mutex_trylock(&store->journal_lock) != 0) {
            busy.push_back(store);
            unlock();
            continue;
        }
        journal_queue_write(this, store);
        touch_collect(this, store, &batch, true);
        unlock();
        touch_append(store, batch);
        // The store may be destroyed as soon as this is released.
        journal_release(store);
        touch_times(batch);
    }
}

// Hands the record of every object of the store in the chains [first,
// end) to put, while put returns true; false when one did not.
template <typename Put>
static bool journal_records_each(CacheSection *cache, const Store *store, Put put, int first = 0,
                                 int end = CACHE_TABLE_SIZE)
{
    bool ok = true;
    cache_chains_walk(cache, first, end, [&](CACHEMAP *entry) {
        if (entry->store != store || !ok)
            return;
        // A completing object is written as being written: replay drops it
        // (and its file) unless its completion record, appended after its
        // sync, follows.
        char record[JOURNAL_LINE_MAX + 1];
        size_t length = journal_record(entry, record, false,
                                       entry->completing ? CACHE_WRITING : 0);
        ok = put(record, length);
    });
    return ok;
}

// Writes the record of every object of the store into file; false when a
// write failed.
static bool journal_write_records(CacheSection *cache, Store *store, FILE *file)
{
    return journal_records_each(cache, store, [file](const char *record, size_t length) {
        return fwrite(record, 1, length, file) == length;
    });
}

void CacheSection::journal_write(Store *store)
{
    journal_drain(store, false);
    journal_rewrite(this, store);
    journal_release(store);
}

// Rewrites the store's journal from the table; the cache lock and
// store->journal_lock are held.
static void journal_rewrite(CacheSection *cache, Store *store)
{
    time_t now = cache_sys.now();
    if (!journal_guard_passed(store, now))
        return;
    if (store->last_rewrite == 0)
        store->last_rewrite = now;
    // A rewrite the cleaner thread has under way would put back what this
    // one replaces: it is given up.
    store->rewrite_ticket = 0;
    std::string().swap(store->rewrite_tail);

    char path[CACHE_PATH_MAX], fresh[CACHE_PATH_MAX];
    snprintf(path, sizeof(path), "%s/journal", store->directory.c_str());
    snprintf(fresh, sizeof(fresh), "%s/journal.new", store->directory.c_str());
    FILE *file = fopen(fresh, "w+e");
    if (file == nullptr) {
        putlog(LOG_ERROR, "cache: failed to open new journal: %s", fresh);
        return;
    }
    putlog(LOG_CACHE, "writing new journal for %s", store->directory.c_str());

    // A new journal that is not wholly on disk never replaces the old one.
    bool ok = journal_write_records(cache, store, file) && fflush(file) == 0;
    if (fsync(fileno(file)) != 0) {
        putlog(LOG_ERROR, "[system: fsync:%d:%s], in %s, unable to write in journal", errno,
               strerror(errno), "journal_write");
        ok = false;
    }
    if (fclose(file) != 0) {
        putlog(LOG_ERROR, "[system: fclose], in %s, unable to close the file pointer",
               "journal_write");
        ok = false;
    }
    if (!ok) {
        unlink(fresh);
        return;
    }
    store_journal_close(store);

    unlink(path);
    if (rename(fresh, path) != 0)
        putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, unable to change the name of file",
               errno, strerror(errno), "journal_write");
    store->records = 0;
    store->last_rewrite = now;
}

// The cleaner thread's rewrite of a store's journal. The records are taken
// from the table under the cache lock, a few chains at a time (the
// snapshot, journal_snapshot), and each step's are written to the new
// journal, a file without a name in the store's directory, with no lock
// held; so is its sync. Records appended meanwhile are kept in the store's
// tail too, which follows the snapshot: most of it written with the lock
// free (journal_tail_catch_up), the rest under the cache lock, where the
// new journal is named journal.new and then journal, as a rewrite in
// place does; the old journal's descriptor is closed (its blocks freed)
// after.

// The store of directory whose rewrite is ticket (any when ticket is 0);
// null when the stores were rebuilt or the rewrite given up. Cache lock.
static Store *journal_rewrite_store(CacheSection *cache, const std::string &directory,
                                    uint64_t ticket)
{
    for (Store &store : cache->stores)
        if (store.directory == directory && (ticket == 0 || store.rewrite_ticket == ticket))
            return &store;
    return nullptr;
}

// Writes all of text to file; false on a failure (logged).
static bool journal_put(int file, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t wrote = write(file, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write in journal", errno,
                   strerror(errno), "journal_write");
            return false;
        }
        done += (size_t) wrote;
    }
    return true;
}

// Names the new journal file as the store's journal; false on a failure
// (logged, the old journal left as it is).
static bool journal_name(const Store *store, int file)
{
    char path[CACHE_PATH_MAX], fresh[CACHE_PATH_MAX];
    snprintf(path, sizeof(path), "%s/journal", store->directory.c_str());
    snprintf(fresh, sizeof(fresh), "%s/journal.new", store->directory.c_str());
    unlink(fresh);
    if (FileStock::name(file, fresh, true) != 0) {
        putlog(LOG_ERROR, "cache: failed to open new journal: %s", fresh);
        return false;
    }
    if (rename(fresh, path) != 0) {
        putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, unable to change the name of file",
               errno, strerror(errno), "journal_write");
        return false;
    }
    return true;
}

// The pause after a hold of held microseconds by a step of the cleaner
// thread: CACHE_CLEAN_PAUSE_HOLDS times the hold, within the bounds.
static useconds_t clean_pause_usec(uint64_t held)
{
    return (useconds_t) std::min<uint64_t>(
        std::max<uint64_t>(CACHE_CLEAN_PAUSE_USEC, held * CACHE_CLEAN_PAUSE_HOLDS),
        CACHE_CLEAN_PAUSE_MAX_USEC);
}

// Nanoseconds on the monotonic clock since start (0 when it went back).
static uint64_t elapsed_nsec(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nsec = (int64_t) (now.tv_sec - start.tv_sec) * 1000000000 +
                   (now.tv_nsec - start.tv_nsec);
    return nsec > 0 ? (uint64_t) nsec : 0;
}

// Writes the records of the store of directory to file, chains
// JOURNAL_SNAPSHOT_CHAINS at a time: each step formats its chains under the
// cache lock into one small buffer, which is written with the lock free;
// the lock stays free for three times as long as the step held it (50 us
// at least). Records appended meanwhile are in the rewrite's tail, which
// follows the snapshot, so an object changed after its chain was taken ends
// as its last record has it. The cache lock held; false when the rewrite
// was given up meanwhile. *written is false after a failed write (logged;
// the steps stop there).
static bool journal_snapshot(CacheSection *cache, const std::string &directory, uint64_t ticket,
                             int file, bool *written)
{
    std::string step;
    for (int chain = 0; chain < CACHE_TABLE_SIZE && *written;
         chain += JOURNAL_SNAPSHOT_CHAINS) {
        const Store *store = journal_rewrite_store(cache, directory, ticket);
        if (store == nullptr)
            return false;
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        step.clear();
        journal_records_each(cache, store, [&step](const char *record, size_t length) {
            step.append(record, length);
            return true;
        }, chain, std::min(chain + JOURNAL_SNAPSHOT_CHAINS, CACHE_TABLE_SIZE));
        uint64_t held = elapsed_nsec(start) / 1000;
        cache->unlock();
        *written = journal_put(file, step);
        cache_sys.clean_pause(clean_pause_usec(held));
        cache->mutex_lock();
    }
    return journal_rewrite_store(cache, directory, ticket) != nullptr;
}

// Moves the rewrite's tail, as far as it goes, to file with the cache lock
// free, until what is left is small (or a few rounds passed); what remains
// is written under the lock just before the new journal is named. Takes
// and releases the cache lock; false when the rewrite was given up
// meanwhile. *written as in journal_snapshot.
static bool journal_tail_catch_up(CacheSection *cache, const std::string &directory,
                                  uint64_t ticket, int file, bool *written)
{
    for (int round = 0; round < JOURNAL_TAIL_ROUNDS && *written; round++) {
        std::string tail;
        cache->mutex_lock();
        Store *store = journal_rewrite_store(cache, directory, ticket);
        if (store != nullptr) {
            cache->journal_drain(store, false);
            tail.swap(store->rewrite_tail);
            cache->journal_release(store);
        }
        cache->unlock();
        if (store == nullptr)
            return false;
        *written = journal_put(file, tail);
        if (tail.size() < JOURNAL_TAIL_SMALL)
            break;
    }
    return true;
}

bool CacheSection::journal_rewrite_next()
{
    mutex_lock();
    Store *store = nullptr;
    for (Store &each : stores)
        if (each.rewrite_due && store == nullptr)
            store = &each;
    if (store == nullptr) {
        unlock();
        return false;
    }
    store->rewrite_due = false;
    const std::string directory = store->directory;
    unlock();

    int file = cache_sys.open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    mutex_lock();
    store = journal_rewrite_store(this, directory, 0);
    time_t now = cache_sys.now();
    if (store == nullptr || !journal_guard_passed(store, now) || store->rewrite_ticket != 0) {
        unlock();
        if (file >= 0)
            close(file);
        return true;
    }
    journal_drain(store, false);
    if (file < 0) {
        // No file without a name here: the rewrite is made in place.
        journal_rewrite(this, store);
        journal_release(store);
        unlock();
        return true;
    }
    putlog(LOG_CACHE, "writing new journal for %s", directory.c_str());
    uint64_t ticket = ++rewrite_last;
    store->rewrite_ticket = ticket;
    store->records = 0;
    store->last_rewrite = now;
    journal_release(store);
    bool ok = true;
    bool taken = journal_snapshot(this, directory, ticket, file, &ok);
    unlock();

    // A new journal that is not wholly on disk never replaces the old one.
    if (taken && ok && cache_sys.fsync(file) != 0) {
        putlog(LOG_ERROR, "[system: fsync:%d:%s], in %s, unable to write in journal", errno,
               strerror(errno), "journal_write");
        ok = false;
    }
    if (taken && ok)
        taken = journal_tail_catch_up(this, directory, ticket, file, &ok);
    if (!taken) {
        close(file);
        return true;
    }

    int old = -1;
    mutex_lock();
    store = journal_rewrite_store(this, directory, ticket);
    if (store != nullptr) {
        journal_drain(store, false);
        store->rewrite_ticket = 0;
        std::string tail;
        tail.swap(store->rewrite_tail);
        if (ok && journal_put(file, tail) && journal_name(store, file)) {
            old = store->journal;
            store->journal = -1;
        } else {
            // Counted as a rewrite: the next is asked again past the guard.
            store->records = journal_threshold(this);
        }
        journal_release(store);
    }
    unlock();
    close(file);
    if (old >= 0)
        close(old);
    return true;
}

// Reads one line of at most JOURNAL_LINE_MAX characters into line (one more
// byte for its terminator), without its line break or a CR before it.
// Returns 1 for a line to parse, 0 for a line to skip (longer than the
// limit, whose rest is consumed, or holding a NUL byte), -1 at the end.
static int journal_line(FILE *file, char *line)
{
    size_t length = 0;
    bool skip = false;
    int c;
    while ((c = getc_unlocked(file)) != EOF && c != '\n') {
        if (c == '\0')
            skip = true;
        if (length < JOURNAL_LINE_MAX + 1)
            line[length] = static_cast<char>(c);
        length++;
    }
    if (c == EOF && length == 0)
        return -1;
    if (length > 0 && length <= JOURNAL_LINE_MAX + 1 && line[length - 1] == '\r')
        length--;
    if (length > JOURNAL_LINE_MAX || skip)
        return 0;
    line[length] = '\0';
    return 1;
}

// A decimal journal field as strtoul reads it (leading blanks, digits up to
// the first other character; none gives 0), clamped to maximum. A negative
// number sets *negative and gives 0.
static uint64_t journal_number(const char *text, uint64_t maximum, bool *negative = nullptr)
{
    while (*text == ' ')
        text++;
    if (*text == '+')
        text++;
    else if (*text == '-') {
        if (negative != nullptr)
            *negative = true;
        return 0;
    }
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > maximum)
            return maximum;
    }
    return value;
}

// The flags field: a signed decimal (clamped to 32 bits), then only the
// known bits.
static uint32_t journal_flags(const char *text)
{
    while (*text == ' ')
        text++;
    bool negative = *text == '-';
    uint64_t magnitude = journal_number(negative ? text + 1 : text, 2147483648u);
    int64_t value = negative ? -static_cast<int64_t>(magnitude)
                             : static_cast<int64_t>(magnitude > 2147483647u ? 2147483647u
                                                                            : magnitude);
    return static_cast<uint32_t>(static_cast<int32_t>(value)) & CACHE_FLAGS_KNOWN;
}

// 1 when the key holds a byte below 0x20 or 0x7F.
static bool journal_key_bad(const char *key)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// Splits line at TAB characters, dropping empty fields; keeps the first
// JOURNAL_FIELDS_MAX and returns how many there are in all.
static int journal_split(char *line, char **fields)
{
    int count = 0;
    char *save = nullptr;
    for (char *field = strtok_r(line, "\t", &save); field != nullptr;
         field = strtok_r(nullptr, "\t", &save)) {
        if (count < JOURNAL_FIELDS_MAX)
            fields[count] = field;
        count++;
    }
    return count;
}

// Applies one record of the store's journal to the table.
static void journal_apply(CacheSection *cache, Store *store, char **fields, int count)
{
    const char *key = fields[1];
    if (journal_key_bad(key))
        return;
    bool negative = false;
    uint64_t size = journal_number(fields[2], UINT64_MAX, &negative);
    if (negative || size > UINT32_MAX)
        return;
    time_t stored = static_cast<time_t>(journal_number(fields[3], CACHE_TIME_MAX));

    CACHEMAP *entry = cache->hash_find(key);
    if (entry != nullptr && entry->refcount > 0)
        return;
    if (entry != nullptr && entry->store != nullptr && entry->store != store) {
        if (stored < entry->stored)
            return;
        // The later record wins: the object leaves the store that counted
        // it when its own journal was read.
        Store *old = entry->store;
        old->used -= old->used < entry->size ? old->used : entry->size;
        if (old->entries > 0)
            old->entries--;
    }
    if (entry == nullptr) {
        entry = cache->cachemap_new(key, false);
        cache->hash_add(entry);
    }

    entry->store = store;
    // A mapped object keeps the length of its bytes, which the memory
    // counters hold.
    if (entry->mapping == nullptr)
        entry->size = static_cast<uint32_t>(size);
    // The condition bit is the record's, not the journal's: it says whether
    // readers may wait for this object's writer.
    entry->flags = (journal_flags(fields[0]) & ~CACHE_CONDITION) |
                   (entry->flags & CACHE_CONDITION);
    if (entry->mapping != nullptr)
        entry->flags |= CACHE_MEM;
    entry->stored = stored;
    entry->accessed = static_cast<time_t>(journal_number(fields[4], CACHE_TIME_MAX));
    if (count < 9) {
        cache->select_refresh(nullptr, entry);
        return;
    }
    entry->min_age = static_cast<uint32_t>(journal_number(fields[5], UINT32_MAX));
    entry->max_age = static_cast<uint32_t>(journal_number(fields[6], UINT32_MAX));
    entry->validate_age = static_cast<uint32_t>(journal_number(fields[7], UINT32_MAX));
    entry->lm_factor = static_cast<uint32_t>(journal_number(fields[8], UINT32_MAX));
    if (count > 9) {
        strncpy(entry->digest, fields[9], sizeof(entry->digest) - 1);
        entry->digest[sizeof(entry->digest) - 1] = '\0';
    }
}

// After the last record: keeps the objects of the store that ended on disk
// and nothing else, and counts them into the store. The condition bit is
// left alone: it is the record's, not the journal's.
static void journal_settle(CacheSection *cache, Store *store)
{
    const uint32_t cleared = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED |
                             CACHE_VIOLATION | CACHE_MEM | CACHE_BUFFERWAIT;
    const uint32_t state = CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD;
    cache_table_walk(cache, [&](CACHEMAP *entry) {
        if (entry->store != store || entry->refcount > 0)
            return;
        entry->flags &= ~cleared;
        if (entry->mapping != nullptr)
            entry->flags |= CACHE_MEM;
        if ((entry->flags & state) == CACHE_DISK) {
            store->entries++;
            store->used += entry->size;
            return;
        }
        putlog(LOG_DEBUG, "cache: object %s final state was invalid: %d", entry->key,
               static_cast<int>(entry->flags));
        cache->hash_remove(entry);
        if (entry->flags & CACHE_MEM)
            cache->mem_delete(entry);
        if (entry->flags & CACHE_DISK) {
            store->entries++;
            store->used += entry->size;
            cache->disk_delete(entry);
        }
        cache->cache_free(entry);
    });
}

// Whether a chain directory of the store holds a file: objects stored
// before a journal was lost.
static bool store_holds_objects(const char *directory)
{
    DIR *top = opendir(directory);
    if (top == nullptr)
        return false;
    bool found = false;
    struct dirent *chain;
    while (!found && (chain = readdir(top)) != nullptr) {
        if (strlen(chain->d_name) != 2 || !isxdigit(static_cast<unsigned char>(chain->d_name[0])) ||
            !isxdigit(static_cast<unsigned char>(chain->d_name[1])))
            continue;
        std::string path = std::string(directory) + "/" + chain->d_name;
        DIR *inner = opendir(path.c_str());
        if (inner == nullptr)
            continue;
        struct dirent *object;
        while (!found && (object = readdir(inner)) != nullptr)
            found = object->d_name[0] != '.';
        closedir(inner);
    }
    closedir(top);
    return found;
}

void CacheSection::journal_read(Store *store)
{
    // Records appended while the journal is read come from this thread
    // (queued, or written by journal_add itself while the journal is
    // closed); listed ones are made first.
    journal_settled(this, store);
    char path[CACHE_PATH_MAX];
    snprintf(path, sizeof(path), "%s/journal", store->directory.c_str());
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        snprintf(path, sizeof(path), "%s/journal.new", store->directory.c_str());
        file = fopen(path, "re");
    }
    if (file == nullptr) {
        // A fresh store has nothing to lose.
        if (store_holds_objects(store->directory.c_str()))
            putlog(LOG_WARNING,
                   "cache:  store: %s journal missing, all cached objects have been lost",
                   store->directory.c_str());
        return;
    }
    putlog(LOG_CACHE, "reading journal: %s", path);

    char *line = static_cast<char *>(xmalloc(JOURNAL_LINE_MAX + 2));
    char *fields[JOURNAL_FIELDS_MAX];
    int status;
    while ((status = journal_line(file, line)) >= 0) {
        if (status == 0)
            continue;
        int count = journal_split(line, fields);
        if (count < 5)
            continue;
        journal_apply(this, store, fields, count);
    }
    free(line);
    journal_settle(this, store);
    fclose(file);
}

// ---------------------------------------------------------------------------
// Rebuilding the stores

void CacheSection::update()
{
    // The completions and queued touches are written before the stores are
    // destroyed, and the writer thread is done with each store once its
    // journal_lock is taken.
    completions_settle();
    for (Store &store : stores) {
        journal_drain(&store, false);
        touch_flush(&store);
        store_journal_close(&store);
        journal_release(&store);
    }

    stores.clear();
    stores_built++;
    refreshes.clear();
    for (const Item &item : subsections[0].items)
        stores.emplace_back(item);
    for (const Item &item : subsections[1].items)
        refreshes.emplace_back(item);
    stores_update();
}

void CacheSection::stores_update()
{
    bool used = false;
    for (const Store &store : stores)
        if (store.enabled && !store.directory.empty() && store.size_limit != 0)
            used = true;
    stores_used = used;

    // The store records were all rebuilt: every object leaves its store,
    // and the journals below attach the objects of each store again. The
    // old Store records are gone, so entry->store is never followed here.
    cache_table_walk(this, [&](CACHEMAP *entry) {
        if (entry->store == nullptr)
            return;
        entry->store = nullptr;
        entry->flags &= ~CACHE_DISK;
        // An object being written to its file alone goes on in memory only,
        // as a mapped one does: it is mapped now (no room made: the table
        // is being walked).
        if (!(entry->flags & CACHE_MEM) && entry->file >= 0)
            map_writer(entry);
        if (entry->flags & CACHE_MEM)
            return;
        if (entry->refcount > 0) {
            // Unmapped but held: its holder's last close deletes it (the
            // file stays on disk).
            entry->flags |= CACHE_INVALID;
            return;
        }
        hash_remove(entry);
        cache_free(entry);
    });

    for (Store &store : stores) {
        if (store.journal >= 0) {
            journal_drain(&store, false);
            store_journal_close(&store);
            journal_release(&store);
            store.last_rewrite = 0;
        }
        if (!store.enabled || store.directory.empty())
            continue;
        store.entries = 0;
        store.used = 0;
        journal_read(&store);
        journal_write(&store);
    }
}

// Takes mutex, waiting at most one second; 0 on success.
static int cache_lock_bounded(pthread_mutex_t *mutex)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}

// Empties the deletion queue; unlink_lock held.
static void unlink_forget(CacheSection *cache)
{
    cache->unlink_index.clear();
    cache->unlink_list.clear();
    cache->unlink_count = 0;
}

// Waits, a second at most, until the deleter is not amid a batch;
// unlink_lock held on entry and on return.
static void unlink_deleted_wait(CacheSection *cache)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (!cache->unlink_deleting.empty() || !cache->unlink_current.empty()) {
        if (pthread_cond_clockwait(&cache->unlink_done, &cache->unlink_lock, CLOCK_MONOTONIC,
                                   &deadline) != 0)
            return;
    }
}

void CacheSection::graceful_exit()
{
    putlog(LOG_ALWAYS, "cache: starting graceful exit");
    sync_drain();
    // Other threads may still use the cache, or this thread may hold the
    // lock itself (a fatal stop inside the cache): the locks are tried for
    // a bounded time, and on failure the appended records keep the state.
    if (cache_lock_bounded(&mutex) != 0) {
        putlog(LOG_ALWAYS, "cache: graceful exit skipped: cache busy");
        putlog(LOG_ALWAYS, "cache: graceful exit done");
        return;
    }
    if (cache_lock_bounded(&unlink_lock) != 0) {
        pthread_mutex_unlock(&mutex);
        putlog(LOG_ALWAYS, "cache: graceful exit skipped: cache busy");
        putlog(LOG_ALWAYS, "cache: graceful exit done");
        return;
    }
    for (const std::string &path : unlink_list)
        unlink(path.c_str());
    unlink_forget(this);
    unlink_deleted_wait(this);
    pthread_mutex_unlock(&unlink_lock);

    // Completions of writers that finished after the drain.
    completions_settle();
    for (Store &store : stores) {
        if (store.directory.empty())
            continue;
        // A store whose journal stays busy keeps its appended records.
        if (!journal_drain(&store, true))
            continue;
        touch_flush(&store);
        if (store.journal < 0) {
            journal_release(&store);
            continue;
        }
        store.last_rewrite = 0;
        journal_rewrite(this, &store);
        journal_release(&store);
    }
    pthread_mutex_unlock(&mutex);
    putlog(LOG_ALWAYS, "cache: graceful exit done");
}

// ---------------------------------------------------------------------------
// Cleaning
//
// A cleaning holds the cache lock in short holds: it walks the table a part
// of its objects at a time, visits its objects a batch at a time, and lets
// the lock go for a pause between two holds, so that requests go on while
// a full store is cleaned. Whatever changes meanwhile is looked at again
// under the lock: an object listed may be held, touched, invalidated,
// deleted or replaced by another of its key before its turn comes.
//
// Invariant: a record the running cleaning listed (clean_listed) is never
// released while that cleaning runs. cache_free buries it instead
// (clean_bury: it is out of the table and lets go of everything but its
// block), so every pointer of the list stays readable to the end; a
// buried record is never visited, and the cleaning releases the buried
// records when it ends, after it took the mark off every record it listed.

// The cleaning's measure of its holds of the cache lock: one begins, one
// ends (its length kept when the longest of the cleaning).
static void clean_hold_begin(CacheSection *cache)
{
    clock_gettime(CLOCK_MONOTONIC, &cache->clean_hold_began);
}

// The hold's length in nanoseconds (0 when the clock went back).
static uint64_t clean_hold_end(CacheSection *cache)
{
    uint64_t held = elapsed_nsec(cache->clean_hold_began);
    cache->clean_hold_longest = std::max(cache->clean_hold_longest, held);
    return held;
}

// Ends a hold of the cache lock between two steps of a cleaning: the lock
// is released (its queued journal records written), left free for a pause
// so that the requests waiting for it take it, and taken again. The pause
// lasts CACHE_CLEAN_PAUSE_HOLDS times the hold at least: a cleaning that
// drops thousands of files has the lock for a quarter of its time at most.
static void clean_pause(CacheSection *cache)
{
    assert(cache->mutex_held() && cache->cleaning);
    uint64_t held_usec = clean_hold_end(cache) / 1000;
    cache->unlock();
    log_defer_flush();
    cache_sys.clean_pause(clean_pause_usec(held_usec));
    cache->mutex_lock();
    clean_hold_begin(cache);
}

// Calls visit(entry) for every object of the table, chain by chain, with
// a pause between two chains once CACHE_CLEAN_WALK objects were walked
// since the last; visit deletes nothing. An object added meanwhile to a
// chain walked already is not seen, one deleted from a chain not walked
// yet is not seen either.
template <typename Visit>
static void clean_walk(CacheSection *cache, Visit visit)
{
    size_t walked = 0;
    for (int chain = 0; chain < CACHE_TABLE_SIZE; chain++) {
        if (walked >= CACHE_CLEAN_WALK) {
            clean_pause(cache);
            walked = 0;
        }
        for (CACHEMAP *entry = cache->table[chain].head; entry != nullptr;
             entry = entry->chain_next, walked++)
            visit(entry);
    }
}

// What a running cleaning visits: its objects in order (clean_order), the
// end of each slice in that order (one past its last object), which of
// them were temporary objects of age when listed (dropped at once), and
// how many of those are still ahead.
struct CleanList {
    time_t now = 0;
    time_t oldest = 0;
    time_t newest = 0;
    time_t width = 1;
    uint32_t slices = 1;
    std::vector<CACHEMAP *> order;
    std::vector<size_t> ends;
    std::vector<bool> forced;
    size_t forced_left = 0;
};

// The oldest and newest access time of the objects nobody holds (times of
// 0 not counted).
static void clean_range(CacheSection *cache, CleanList *list)
{
    list->oldest = 0;
    list->newest = 0;
    clean_walk(cache, [&](CACHEMAP *entry) {
        if (entry->refcount > 0 || entry->accessed == 0)
            return;
        if (list->oldest == 0 || entry->accessed < list->oldest)
            list->oldest = entry->accessed;
        if (entry->accessed > list->newest)
            list->newest = entry->accessed;
    });
}

static void clean_store_line(const char *when, const Store &store)
{
    putlog(LOG_CACHE, "%s cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
                      "diskfull: %d",
           when, store.directory.c_str(), store.entries,
           static_cast<unsigned long long>(store.used), cache_percent(store.used, store.size_limit),
           store.disk_full ? 1 : 0);
}

// The used bytes a store is cleaned down to. A store that is full or over
// its size frees its bytes to free, but never stops above its size less
// the bytes to free: a store filling faster than that per interval would
// otherwise grow without bound.
static uint64_t clean_store_target(const Store &store)
{
    if (!store.disk_full && store.used <= store.size_limit)
        return store.size_limit;
    uint64_t target;
    if (store.free_bytes <= STORE_FREE_MINIMUM)
        target = STORE_TARGET_FLOOR;
    else // bytes to free above the used bytes: clean the store out
        target = store.free_bytes > store.used ? 0 : store.used - store.free_bytes;
    uint64_t bound = store.free_bytes > store.size_limit ? 0 : store.size_limit - store.free_bytes;
    return std::min(target, bound);
}

// What a cleaning does to one object when its slice comes: drops it while
// its store is over its target (or at once when forced), else takes it
// out of memory while memory is over its target.
static void clean_visit(CacheSection *cache, CACHEMAP *entry, bool forced, uint32_t target,
                        uint32_t bound)
{
    if (!(entry->flags & (CACHE_DISK | CACHE_MEM)))
        FATAL_ASSERT();
    if (entry->flags & CACHE_DISK) {
        if (entry->store == nullptr)
            FATAL_ASSERT();
        if (forced || entry->store->used > entry->store->target) {
            cache_drop(cache, entry);
            return;
        }
        entry->store->disk_full = false;
    } else if (forced) {
        cache_drop(cache, entry);
        return;
    }
    if (!(entry->flags & CACHE_MEM) ||
        (cache->mem_bytes <= target && cache->mem_objects <= bound))
        return;
    if (entry->flags & CACHE_DISK)
        cache->mem_delete(entry);
    else
        cache_drop(cache, entry);
}

// A cleaning asked for within the interval: the warnings, in state 0 or
// below only.
static void clean_refused(CacheSection *cache, time_t now, time_t interval)
{
    uint32_t size = cache->options[CACHE_OPT_MEMSIZE].uvalue;
    uint32_t extra = cache->options[CACHE_OPT_MEMEXTRA].uvalue;
    if (cache->clean_state <= 0) {
        if (cache->mem_bytes > size) {
            putlog(LOG_ERROR, "cache: memory: [objects:bytes max_size:free_extra - %d:%u %u:%u] "
                              "can not clean for next %d seconds",
                   static_cast<int>(cache->mem_objects), cache->mem_bytes, size, extra,
                   static_cast<int>(cache->last_clean + interval - now));
            putlog(LOG_ALWAYS, "cache: Memory cache size: %u bytes, Memory free extra: %u bytes "
                               "maybe too less, if system has more free memory - increase Memory "
                               "cache size, else increase Memory free extra",
                   size, extra);
        }
        for (const Store &store : cache->stores) {
            if (store.directory.empty() || store.used <= store.size_limit)
                continue;
            putlog(LOG_ERROR, "cache: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                   store.directory.c_str(), store.entries,
                   static_cast<unsigned long long>(store.used),
                   cache_percent(store.used, store.size_limit));
            putlog(LOG_ALWAYS, "cache: disk store %s is underdimensioned, please consider "
                               "increasing it",
                   store.directory.c_str());
        }
    }
    cache->clean_state = 1;
}

// Lists the objects nobody holds in the order a cleaning visits them:
// slice by slice of the access times, from the oldest (slice i holds the
// times up to oldest + (i + 1) * width; temporary objects past their age
// come in the first), each slice in table order. That is the order of one
// walk of the table per slice, each taking every object up to the slice's
// end, made in one walk. Temporary objects not yet of age are never
// visited, nor objects accessed after the range was taken (newer than
// every slice). A full store's objects are many: the walk keeps a pointer
// and a byte an object, fresh memory each time. Every object listed is
// marked clean_listed.
static void clean_order(CacheSection *cache, CleanList *list)
{
    static_assert(CACHE_CLEAN_SLICES < UINT8_MAX, "a slice is a byte");
    std::vector<CACHEMAP *> met;
    std::vector<uint8_t> slice_of;
    std::vector<bool> met_forced;
    std::vector<size_t> starts(list->slices + 1, 0);
    // Room for every object the table may hold, so that the lists grow
    // without copies while the lock is held.
    size_t objects = cache->mem_objects;
    for (const Store &store : cache->stores)
        objects += (size_t) std::max(store.entries, 0);
    met.reserve(objects);
    slice_of.reserve(objects);
    met_forced.reserve(objects);
    clean_walk(cache, [&](CACHEMAP *entry) {
        if (entry->refcount > 0)
            return;
        bool discard = entry->flags & CACHE_DISCARD;
        if (discard && entry->stored + CACHE_DISCARD_AGE >= list->now)
            return;
        time_t accessed = entry->accessed;
        uint32_t slice = discard || accessed <= list->oldest
                             ? 0
                             : (uint32_t) ((accessed - list->oldest - 1) / list->width);
        if (slice >= list->slices)
            return;
        assert(!entry->clean_listed && !entry->clean_buried);
        entry->clean_listed = true;
        met.push_back(entry);
        slice_of.push_back((uint8_t) slice);
        met_forced.push_back(discard);
        starts[slice + 1]++;
        list->forced_left += discard;
    });
    // Only the cleaning's own lists from here: the lock is let go meanwhile,
    // as for a pause.
    clean_hold_end(cache);
    cache->unlock();
    for (uint32_t i = 0; i < list->slices; i++)
        starts[i + 1] += starts[i];
    list->order.resize(met.size());
    list->forced.resize(met.size());
    for (size_t i = 0; i < met.size(); i++) {
        size_t at = starts[slice_of[i]]++;
        list->order[at] = met[i];
        list->forced[at] = met_forced[i];
    }
    starts.pop_back();
    list->ends = std::move(starts);
    cache->mutex_lock();
    clean_hold_begin(cache);
}

// Whether the visits left of a cleaning would change nothing: no temporary
// object of age is left to drop, every store is at or under its target and
// no longer marked full, and memory is within its targets.
static bool clean_done(const CacheSection *cache, size_t forced_left, uint32_t target,
                       uint32_t bound)
{
    if (forced_left > 0 || cache->mem_bytes > target || cache->mem_objects > bound)
        return false;
    for (const Store &store : cache->stores)
        if (!store.directory.empty() && (store.used > store.target || store.disk_full))
            return false;
    return true;
}

// Whether the listed object k of the given slice is visited now that its
// turn came: its record was not buried, nobody holds it, and it is still
// as old as its slice (a temporary object: still of age). An object held,
// or used again since it was listed, is left alone. The listing mark goes
// from a record not buried.
static bool clean_due(const CleanList &list, size_t k, uint32_t slice)
{
    CACHEMAP *entry = list.order[k];
    assert(entry->clean_listed);
    if (entry->clean_buried)
        return false;
    entry->clean_listed = false;
    if (entry->refcount > 0)
        return false;
    if (entry->flags & CACHE_DISCARD)
        return entry->stored + CACHE_DISCARD_AGE < list.now;
    return entry->accessed <= list.oldest + (time_t) (slice + 1) * list.width;
}

// Visits the listed objects in order, CACHE_CLEAN_BATCH between two
// pauses, until nothing left could change, or until the stores were
// rebuilt meanwhile: their targets went with them, and the next cleaning
// sets the new stores' own. Returns how many were reached.
static size_t clean_visits(CacheSection *cache, CleanList *list, uint32_t target,
                           uint32_t bound, uint32_t built)
{
    uint32_t slice = 0;
    size_t k = 0;
    for (; k < list->order.size(); k++) {
        if (k > 0 && k % CACHE_CLEAN_BATCH == 0)
            clean_pause(cache);
        if (cache->stores_built != built || clean_done(cache, list->forced_left, target, bound))
            break;
        while (k >= list->ends[slice])
            slice++;
        list->forced_left -= list->forced[k];
        if (!clean_due(*list, k, slice))
            continue;
        CACHEMAP *entry = list->order[k];
        clean_visit(cache, entry, entry->flags & CACHE_DISCARD, target, bound);
    }
    return k;
}

// The end of a cleaning: the listing mark leaves the objects not reached
// (CACHE_CLEAN_UNLIST between two pauses), then the records buried while
// listed are released.
static void clean_unlist(CacheSection *cache, const std::vector<CACHEMAP *> &order,
                         size_t reached)
{
    for (size_t k = reached; k < order.size(); k++) {
        if (k > reached && (k - reached) % CACHE_CLEAN_UNLIST == 0)
            clean_pause(cache);
        assert(order[k]->clean_listed);
        order[k]->clean_listed = false;
    }
    std::vector<CACHEMAP *> buried = std::move(cache->clean_buried);
    cache->clean_buried.clear();
    for (CACHEMAP *entry : buried) {
        assert(entry->clean_buried);
        entry->clean_listed = false;
        cache->cache_free(entry);
    }
}

void CacheSection::clean_bury(CACHEMAP *entry)
{
    assert(cleaning && entry->clean_listed && !entry->clean_buried);
    entry->file = -1;
    entry->header = nullptr;
    entry->fresh.reset();
    entry->clean_buried = true;
    clean_buried.push_back(entry);
}

// The start of a cleaning that found objects: each store's line and its
// target, the memory's line. Sets the memory's targets.
static void clean_targets(CacheSection *cache, uint32_t *target, uint32_t *bound)
{
    for (Store &store : cache->stores) {
        if (store.directory.empty())
            continue;
        clean_store_line("before", store);
        store.target = clean_store_target(store);
    }
    uint32_t size = cache->options[CACHE_OPT_MEMSIZE].uvalue;
    uint32_t extra = cache->options[CACHE_OPT_MEMEXTRA].uvalue;
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %u, used: %u%%",
           static_cast<int>(cache->mem_objects), cache->mem_bytes,
           cache_percent(cache->mem_bytes, size));
    *bound = cache->mem_objects < CACHE_MAX_MEMENTRIES ? CACHE_MAX_MEMENTRIES : CACHE_CLEAN_FEWER;
    *target = cache->mem_bytes <= size ? size : (extra > size ? 0 : size - extra);
}

// The end of a cleaning's visits: the memory's line and state, each
// store's line.
static void clean_results(CacheSection *cache, time_t now)
{
    uint32_t size = cache->options[CACHE_OPT_MEMSIZE].uvalue;
    uint32_t extra = cache->options[CACHE_OPT_MEMEXTRA].uvalue;
    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %u, used: %u%%",
           static_cast<int>(cache->mem_objects), cache->mem_bytes,
           cache_percent(cache->mem_bytes, size));
    if (cache->mem_bytes > size - extra) {
        cache->clean_state = 2;
        cache->last_clean = now;
        putlog(LOG_ERROR,
               "cache: memory cache: underdimensioned, please consider increasing memory cache "
               "size");
    } else {
        cache->clean_state = 0;
    }
    for (const Store &store : cache->stores)
        if (!store.directory.empty())
            clean_store_line("after", store);
}

// Called with the cache lock held, and returns with it held; a cleaning
// that runs releases it between its steps (clean_pause), so the caller
// finds only the objects it holds as it left them.
// Whether a cleaning may start at now: none runs and the interval since
// the last one passed; a cleaning refused for its interval warns.
static bool clean_may_start(CacheSection *cache, time_t now)
{
    if (cache->cleaning)
        return false;
    time_t interval = cache->clean_interval();
    if (cache->last_clean != 0 && now < cache->last_clean + interval) {
        clean_refused(cache, now, interval);
        return false;
    }
    return true;
}

void CacheSection::clean()
{
    assert(mutex_held());
    time_t now = cache_sys.now();
    if (!clean_may_start(this, now))
        return;

    last_clean = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning = true;
    uint32_t built = stores_built;
    clean_hold_longest = 0;
    clean_hold_begin(this);
    CleanList list;
    list.now = now;
    clean_range(this, &list);
    if (list.newest == 0) {
        putlog(LOG_ERROR, "cache: no new objects to clean");
        clean_hold_end(this);
        cleaning = false;
        return;
    }
    uint32_t target, bound;
    clean_targets(this, &target, &bound);
    list.width = (list.newest - list.oldest) / CACHE_CLEAN_SLICES + 1;
    list.slices = (uint32_t) ((list.newest - list.oldest) / list.width) + 1;
    clean_order(this, &list);
    size_t reached = clean_visits(this, &list, target, bound, built);
    clean_results(this, now);
    clean_unlist(this, list.order, reached);
    clean_hold_end(this);
    cleaning = false;
}

// An object in memory that nobody holds leaves it as a cleaning takes it:
// a disk object keeps its file and maps again on its next hit, a
// memory-only one is dropped.
static void map_leave(CacheSection *cache, CACHEMAP *entry)
{
    assert(entry->refcount == 0 && (entry->flags & CACHE_MEM));
    if (entry->flags & CACHE_DISK)
        cache->mem_delete(entry);
    else
        cache_drop(cache, entry);
}

// The maps released that the deleter has not unmapped yet.
static size_t map_releasing(CacheSection *cache)
{
    pthread_mutex_lock(&cache->unlink_lock);
    size_t releasing = cache->unmap_list.size();
    pthread_mutex_unlock(&cache->unlink_lock);
    return releasing;
}

// The count oldest (by access time) of the objects in memory that nobody
// holds leave memory as a cleaning takes them: a disk object keeps its file
// and maps again on its next hit, a memory-only one is dropped. Fewer when
// fewer are unreferenced.
static void map_drop_oldest(CacheSection *cache, uint32_t count)
{
    std::vector<std::pair<time_t, CACHEMAP *>> unheld;
    unheld.reserve(cache->mem_objects);
    cache_table_walk(cache, [&](CACHEMAP *entry) {
        if (entry->refcount == 0 && (entry->flags & CACHE_MEM))
            unheld.emplace_back(entry->accessed, entry);
    });
    auto by_access = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (unheld.size() > count) {
        std::nth_element(unheld.begin(), unheld.begin() + count, unheld.end(), by_access);
        unheld.resize(count);
    }
    for (const auto &[accessed, entry] : unheld) {
        (void) accessed;
        map_leave(cache, entry);
    }
}

// The bound's line: once per cleaning interval, and at once when making
// room starts or stops failing.
static void map_bound_log(CacheSection *cache, uint32_t objects, size_t releasing, bool room)
{
    time_t now = cache_sys.now();
    bool quiet = cache->map_warned != 0 && now >= cache->map_warned &&
                 now < cache->map_warned + cache->clean_interval();
    if (quiet && !room == cache->map_full)
        return;
    cache->map_warned = now;
    cache->map_full = !room;
    if (room)
        putlog(LOG_WARNING, "cache: memory: %u objects reached the bound of %u memory maps, %u "
                            "least recently used left memory",
               objects, cache->map_bound, objects - cache->mem_objects);
    else
        putlog(LOG_WARNING, "cache: memory: %u objects at the bound of %u memory maps, %zu maps "
                            "still being released: new objects are not cached",
               cache->mem_objects, cache->map_bound, releasing);
}

// Objects in memory reached map_bound (map_room). The least recently used
// ones nobody holds leave memory, down to half the bound, without waiting
// for the cleaning interval: the kernel refuses maps past its limit, and
// the next cleaning may be an interval away. The maps released wait for
// the deleter (unmap_later): while it still has half the bound to unmap,
// nothing more leaves and no map is made, so that the cache's maps, queued
// ones included, stay below the kernel's limit.
bool CacheSection::map_trim()
{
    assert(mutex_held());
    uint32_t keep = map_bound / 2;
    size_t releasing = map_releasing(this);
    uint32_t objects = mem_objects;
    if (releasing < keep && objects > keep)
        map_drop_oldest(this, objects - keep);
    bool room = mem_objects + map_planned < map_bound;
    map_bound_log(this, objects, releasing, room);
    return room;
}

// Whether an object a trim listed leaves memory now that its turn came:
// its record was not buried, nobody holds it, it is still in memory and
// it was not used again since it was listed (at listed_access). The
// listing mark goes from a record not buried.
static bool map_shed_due(CACHEMAP *entry, time_t listed_access)
{
    assert(entry->clean_listed);
    if (entry->clean_buried)
        return false;
    entry->clean_listed = false;
    return entry->refcount == 0 && (entry->flags & CACHE_MEM) &&
           entry->accessed <= listed_access;
}

// Lists the objects in memory that nobody holds (marked clean_listed),
// walking the table with pauses, and orders them with the lock let go:
// the count least recently used first, oldest first, then the others.
// *order gets the records, *accessed their access times when listed.
static void map_shed_order(CacheSection *cache, uint32_t count, std::vector<CACHEMAP *> *order,
                           std::vector<time_t> *accessed)
{
    std::vector<std::pair<time_t, CACHEMAP *>> unheld;
    unheld.reserve(cache->mem_objects);
    clean_walk(cache, [&](CACHEMAP *entry) {
        if (entry->refcount > 0 || !(entry->flags & CACHE_MEM))
            return;
        assert(!entry->clean_listed && !entry->clean_buried);
        entry->clean_listed = true;
        unheld.emplace_back(entry->accessed, entry);
    });
    // Only the trim's own list from here: the lock is let go meanwhile.
    clean_hold_end(cache);
    cache->unlock();
    auto by_access = [](const auto &a, const auto &b) { return a.first < b.first; };
    size_t oldest = std::min<size_t>(count, unheld.size());
    std::nth_element(unheld.begin(), unheld.begin() + oldest, unheld.end(), by_access);
    std::sort(unheld.begin(), unheld.begin() + oldest, by_access);
    order->resize(unheld.size());
    accessed->resize(unheld.size());
    for (size_t k = 0; k < unheld.size(); k++) {
        (*order)[k] = unheld[k].second;
        (*accessed)[k] = unheld[k].first;
    }
    cache->mutex_lock();
    clean_hold_begin(cache);
}

// Objects in memory reached map_low: the least recently used ones nobody
// holds leave memory, down to half the bound, as a cleaning lets them go,
// in batches with the lock let go between them (clean_pause), before the
// bound is reached and map_trim would do it in one hold. It runs as a
// cleaning (cleaning set: no other starts meanwhile, and a record it
// listed is buried when freed). It stops when half the bound is left,
// when its list ends, when the stores were rebuilt, or while the deleter
// still has half the bound to unmap, as map_trim does.
// Whether an early trim may start: none and no cleaning runs, objects in
// memory are at map_low or above and above half the bound, the last trim
// did not end held at the low mark with as many objects as now or up to a
// sixteenth of the bound fewer (fewer objects: some left memory since,
// and those held may be let go too), and the deleter has less than half
// the bound to unmap.
static bool map_shed_wanted(CacheSection *cache)
{
    uint32_t keep = cache->map_bound / 2;
    uint32_t objects = cache->mem_objects;
    if (cache->cleaning || objects < cache->map_low || objects <= keep)
        return false;
    uint32_t again = std::max(cache->map_bound / 16, 1u);
    if (cache->shed_stuck != 0 && objects >= cache->shed_stuck &&
        objects < cache->shed_stuck + again)
        return false;
    return map_releasing(cache) < keep;
}

void CacheSection::map_shed()
{
    assert(mutex_held());
    uint32_t keep = map_bound / 2;
    if (!map_shed_wanted(this))
        return;
    cleaning = true;
    uint32_t built = stores_built;
    clean_hold_longest = 0;
    clean_hold_begin(this);
    std::vector<CACHEMAP *> order;
    std::vector<time_t> accessed;
    map_shed_order(this, mem_objects - keep, &order, &accessed);
    size_t k = 0;
    for (; k < order.size(); k++) {
        if (k > 0 && k % CACHE_CLEAN_BATCH == 0) {
            clean_pause(this);
            if (map_releasing(this) >= keep)
                break;
        }
        if (mem_objects <= keep || stores_built != built)
            break;
        if (map_shed_due(order[k], accessed[k]))
            map_leave(this, order[k]);
    }
    // At the end of its list and still at the low mark: the rest is held.
    bool stuck = k == order.size() && mem_objects >= map_low;
    shed_stuck = stuck ? mem_objects : 0;
    clean_unlist(this, order, k);
    clean_hold_end(this);
    cleaning = false;
}

void CacheSection::clean_ask()
{
    assert(mutex_held());
    if (!clean_running) {
        clean();
        return;
    }
    if (clean_asked || !clean_may_start(this, cache_sys.now()))
        return;
    clean_asked = true;
    pthread_cond_signal(&clean_wake);
}

void CacheSection::map_shed_ask()
{
    assert(mutex_held());
    if (!clean_running) {
        map_shed();
        return;
    }
    if (shed_asked || !map_shed_wanted(this))
        return;
    shed_asked = true;
    pthread_cond_signal(&clean_wake);
}

// Invariant: only the cleaner thread clears an ask, as its turn takes it.
// The turn's log lines (a line per object a cleaning drops) are written
// in its pauses and at its end, with the cache lock released: under it,
// the cleaner would wait for the log's locks while every request waits
// for it.
void CacheSection::clean_next()
{
    mutex_lock();
    clean_running = true;
    while (!clean_asked && !shed_asked && !rewrite_asked)
        cond_wait(&clean_wake);
    bool rewrite = rewrite_asked;
    rewrite_asked = false;
    log_defer();
    if (clean_asked) {
        clean_asked = false;
        clean();
    }
    if (shed_asked) {
        shed_asked = false;
        map_shed();
    }
    unlock();
    log_defer_end();
    // The journals' rewrites take and let go the lock themselves.
    while (rewrite && journal_rewrite_next())
        ;
}

void CacheSection::clean_thread()
{
    for (;;)
        clean_next();
}

void *cache_clean_thread(void *argument)
{
    (void) argument;
    cache_section->clean_thread();
    return nullptr;
}

void cache_clean_thread_start()
{
    thread_create_internal(cache_clean_thread, nullptr);
}

void CacheSection::force_clean()
{
    mutex_lock();
    putlog(LOG_DEBUG, "cache: flushing %d objects from the memory", CACHE_TABLE_SIZE);
    cache_table_walk(this, [&](CACHEMAP *entry) {
        if (entry->refcount > 0)
            return;
        putlog(LOG_DEBUG, "cache: flushed %s from memory", entry->key);
        // A valid object with a file stays listed, so its store keeps
        // counting it and its journal keeps its record; it maps again on
        // its next hit.
        if ((entry->flags & (CACHE_DISK | CACHE_INVALID)) == CACHE_DISK) {
            if (entry->flags & CACHE_MEM)
                mem_delete(entry);
            return;
        }
        cache_drop(this, entry);
    });
    unlock();
}

// ---------------------------------------------------------------------------
// Deleting objects

// Whether the map of the object leaving memory (still counted in
// mem_objects) went to the map stock. The objects in memory and the kept
// maps together stay within map_bound and a batch (the maps made ahead),
// so that an object leaving memory hands its map on instead of releasing
// it, and the cache's maps, kept ones included, stay below the kernel's
// limit as before.
static bool mem_map_keep(CacheSection *cache, CACHEMAP *entry)
{
    size_t most = (size_t) cache->map_bound + MAPSTOCK_BATCH;
    if (!entry->map_anonymous || cache->mem_objects > most)
        return false;
    return cache->map_stock.keep(entry->mapping, entry->mapped, most - cache->mem_objects);
}

void CacheSection::parsed_drop(CACHEMAP *entry)
{
    entry->flags &= ~CACHE_CONDITION;
    if (entry->header != nullptr) {
        http_header_free(entry->header);
        entry->header = nullptr;
    }
    // The freshness lines and the hit's parse go with the mapping.
    entry->fresh.reset();
}

void CacheSection::mem_delete(CACHEMAP *entry)
{
    if (!(entry->flags & CACHE_MEM))
        FATAL_ASSERT();
    parsed_drop(entry);
    idle_forget(entry);
    if (entry->mapping != nullptr) {
        if (entry->file >= 0) {
            close(entry->file);
            entry->file = -1;
        }
        putlog(LOG_CACHE, "debug: unmapping: %s", entry->key);
        // A memory-only object's map goes to the next new object of its
        // page count when the stock has room for it, and while the objects
        // in memory and the kept maps together stay within map_bound.
        if (!mem_map_keep(this, entry))
            unmap_later(entry->mapping, entry->mapped);
    }
    entry->map_anonymous = false;
    mem_bytes -= mem_bytes < entry->size ? mem_bytes : entry->size;
    if (mem_objects > 0)
        mem_objects--;
    entry->flags &= ~CACHE_MEM;
    entry->mapping = nullptr;
    performance_log->set_cache_mmaps_deleted(1);
}

void CacheSection::disk_delete(CACHEMAP *entry)
{
    if (!(entry->flags & CACHE_DISK) || (entry->flags & CACHE_MEM) || entry->store == nullptr)
        FATAL_ASSERT();
    Store *store = entry->store;
    // Records the writer thread is appending land before what follows.
    journal_settled(this, store);
    putlog(LOG_CACHE, "debug: unlinking: %s", entry->key);
    if (entry->file >= 0) {
        close(entry->file);
        entry->file = -1;
    }
    if (!store->directory.empty()) {
        char path[CACHE_PATH_MAX];
        filename(entry, path, sizeof(path));
        if (path[0] != '\0')
            unlink_list_add(path);
    }
    store->used -= store->used < entry->size ? store->used : entry->size;
    if (store->entries > 0)
        store->entries--;
    entry->flags &= ~CACHE_DISK;
}

// ---------------------------------------------------------------------------
// The deletion queue

// Waits for a post of wake, until the monotonic time due when it is not
// null. A post may find the queue already emptied by an earlier waker:
// waiters test their queue again after every return.
static void wake_wait(sem_t *wake, const struct timespec *due)
{
    for (;;) {
        int result = due != nullptr ? sem_clockwait(wake, CLOCK_MONOTONIC, due) : sem_wait(wake);
        if (result == 0 || errno != EINTR)
            return;
    }
}

void CacheSection::unlink_list_add(const char *path)
{
    pthread_mutex_lock(&unlink_lock);
    unlink_list.emplace_back(path);
    UnlinkCopy copy = std::prev(unlink_list.end());
    auto found = unlink_index.find(*copy);
    if (found != unlink_index.end())
        found->second.push_back(copy);
    else
        unlink_index.emplace(*copy, std::vector<UnlinkCopy>{ copy });
    unlink_count++;
    bool help = unlink_count > UNLINK_BACKLOG && unlink_helpers_idle > 0;
    if (help)
        unlink_helpers_idle--;
    pthread_mutex_unlock(&unlink_lock);
    sem_post(&unlink_wake);
    if (help)
        unlink_help_wake.release();
}

// Takes the oldest queued copy of its path off the queue (unlink_lock
// held) and gives its node back, so a deleter can keep the text.
static std::list<std::string> unlink_take(CacheSection *cache, CacheSection::UnlinkCopy copy)
{
    auto found = cache->unlink_index.find(*copy);
    assert(found != cache->unlink_index.end() && found->second.front() == copy);
    std::vector<CacheSection::UnlinkCopy> &copies = found->second;
    copies.erase(copies.begin());
    if (copies.empty()) {
        cache->unlink_index.erase(found);
    } else {
        // The key viewed the text of the copy that goes: view the next.
        auto node = cache->unlink_index.extract(found);
        node.key() = *node.mapped().front();
        cache->unlink_index.insert(std::move(node));
    }
    std::list<std::string> taken;
    taken.splice(taken.end(), cache->unlink_list, copy);
    if (cache->unlink_count > 0)
        cache->unlink_count--;
    return taken;
}

void CacheSection::unlink_list_zap(const char *path)
{
    pthread_mutex_lock(&unlink_lock);
    // The deletions under way are waited for; a deleter's batch holds the
    // oldest copies, which it skips once taken back.
    while (unlink_current.count(path) > 0)
        pthread_cond_wait(&unlink_done, &unlink_lock);
    auto taken = unlink_deleting.find(path);
    auto found = unlink_index.find(path);
    if (taken != unlink_deleting.end())
        unlink_deleting.erase(taken);
    else if (found != unlink_index.end())
        unlink_take(this, found->second.front());
    pthread_mutex_unlock(&unlink_lock);
}

void CacheSection::unlink_list_clear()
{
    pthread_mutex_lock(&unlink_lock);
    unlink_forget(this);
    pthread_mutex_unlock(&unlink_lock);
}

// Gives a released map back (the advice, then the unmap).
static void unmap_now(char *mapping, uint32_t length)
{
    MapRuns map{ { mapping, length } };
    mapstock_release(map);
}

void CacheSection::unmap_later(char *mapping, uint32_t length)
{
    pthread_mutex_lock(&unlink_lock);
    bool queued = unlink_running;
    if (queued)
        unmap_list.emplace_back(mapping, length);
    pthread_mutex_unlock(&unlink_lock);
    if (queued)
        sem_post(&unlink_wake);
    else
        unmap_now(mapping, length);
}

// Unmaps at most most of the queued maps, the latest queued first, with a
// call of the advice and one of the unmap per run of neighbours among
// them; unlink_lock held on entry and on return, released meanwhile.
static void unmap_queued(CacheSection *cache, size_t most)
{
    while (most > 0 && !cache->unmap_list.empty()) {
        MapRuns maps;
        if (cache->unmap_list.size() <= most) {
            maps.swap(cache->unmap_list);
        } else {
            maps.assign(cache->unmap_list.end() - most, cache->unmap_list.end());
            cache->unmap_list.resize(cache->unmap_list.size() - most);
        }
        most -= maps.size();
        pthread_mutex_unlock(&cache->unlink_lock);
        mapstock_release(maps);
        pthread_mutex_lock(&cache->unlink_lock);
    }
}

// Files the deleter takes off the queue: one while UNLINK_BACKLOG or fewer
// are queued (a pause follows), else as many as bring the queue down to
// that, UNLINK_BATCH at most. unlink_lock held.
static int unlink_batch_size(const CacheSection *cache)
{
    if (cache->unlink_count <= UNLINK_BACKLOG)
        return 1;
    return std::min(cache->unlink_count - UNLINK_BACKLOG, UNLINK_BATCH);
}

// Takes size paths off the front of the queue, in its order, and counts
// them as taken by a deleter; unlink_lock held.
static std::list<std::string> unlink_batch_take(CacheSection *cache, int size)
{
    std::list<std::string> batch;
    for (int i = 0; i < size && !cache->unlink_list.empty(); i++) {
        batch.splice(batch.end(), unlink_take(cache, cache->unlink_list.begin()));
        cache->unlink_deleting.insert(batch.back());
    }
    return batch;
}

// Deletes the paths of a batch in its order, each with unlink_lock
// released, but for those a producer took back; count is the queue's
// length when the batch was taken (the failure's line names it).
static void unlink_batch_delete(CacheSection *cache, const std::list<std::string> &batch, int count)
{
    for (const std::string &path : batch) {
        pthread_mutex_lock(&cache->unlink_lock);
        auto taken = cache->unlink_deleting.find(path);
        if (taken == cache->unlink_deleting.end()) {
            pthread_mutex_unlock(&cache->unlink_lock);
            continue;
        }
        cache->unlink_deleting.erase(taken);
        auto current = cache->unlink_current.insert(path);
        assert(cache->unlink_current.size() <= 1 + UNLINK_HELPERS);
        pthread_mutex_unlock(&cache->unlink_lock);
        // A file that is already gone (deleted before a crash, its record
        // read back afterwards) has nothing left to delete.
        bool failed = cache_sys.unlink(path.c_str()) != 0 && errno != ENOENT;
        pthread_mutex_lock(&cache->unlink_lock);
        cache->unlink_current.erase(current);
        pthread_cond_broadcast(&cache->unlink_done);
        pthread_mutex_unlock(&cache->unlink_lock);
        if (failed)
            putlog(LOG_ERROR, "cache: failed to delete file (1 of %d) %s", count, path.c_str());
        count--;
    }
}

// A backlog was taken in batches and its memory not given back yet.
static std::atomic<bool> unlink_backlog_freed{false};

// The deleter's wait for its next post. A backlog's paths were allocated by
// the workers that queued them and freed by the deleter, after those
// workers' last trim: once it has been worked off and nothing came for
// UNLINK_TRIM_IDLE_SEC, the deletions are over and the allocator's free
// memory goes back to the system. Under a steady load the trim waits for
// the next pause of that length.
static void unlink_idle_wait(sem_t *wake)
{
    if (!unlink_backlog_freed.exchange(false, std::memory_order_relaxed)) {
        wake_wait(wake, nullptr);
        return;
    }
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    due.tv_sec += UNLINK_TRIM_IDLE_SEC;
    if (sem_clockwait(wake, CLOCK_MONOTONIC, &due) == 0 || errno != ETIMEDOUT) {
        unlink_backlog_freed.store(true, std::memory_order_relaxed);
        return;
    }
    mem_trim();
}

void CacheSection::unlink_next()
{
    pthread_mutex_lock(&unlink_lock);
    while (unlink_list.empty() && unmap_list.empty()) {
        pthread_mutex_unlock(&unlink_lock);
        unlink_idle_wait(&unlink_wake);
        pthread_mutex_lock(&unlink_lock);
    }
    // While the files are behind they go first: a cleaning queues thousands
    // of files and maps at once, a file left on the disk keeps its store
    // over its size, and releasing a map costs more than a deletion (the
    // advice, then the unmap, each flushing the address space's pages from
    // every processor). A few maps go between two batches of files, so that
    // neither queue waits for the whole of the other.
    unmap_queued(this, unlink_count > UNLINK_BACKLOG ? UNMAP_BEHIND : SIZE_MAX);
    if (unlink_list.empty()) {
        pthread_mutex_unlock(&unlink_lock);
        return;
    }
    // The batch leaves the queue in its order. A producer reusing one of
    // its paths takes it back until its deletion starts, and then waits
    // for that deletion alone; nothing else waits for the deletions.
    int count = unlink_count;
    int size = unlink_batch_size(this);
    std::list<std::string> batch = unlink_batch_take(this, size);
    bool behind = unlink_count > UNLINK_BACKLOG;
    if (size > 1)
        unlink_backlog_freed.store(true, std::memory_order_relaxed);
    pthread_mutex_unlock(&unlink_lock);
    unlink_batch_delete(this, batch, count);

    // The pause spreads a trickle of deletions out. A queue that grows
    // faster than one file a pause (a store filling with short-lived
    // objects) is worked off without it: paced, its files would pile up on
    // the disk without bound while the store's counts say they are gone.
    if (!behind)
        cache_sys.pause(UNLINK_PAUSE_USEC);
}

// Counts one more helper waiting for a wake; unlink_lock held.
static void unlink_helper_idle(CacheSection *cache)
{
    cache->unlink_helpers_idle++;
    assert(cache->unlink_helpers_idle <= UNLINK_HELPERS);
}

void CacheSection::unlink_help_next()
{
    unlink_help_wake.acquire();
    // The queue is behind: the helper takes batches side by side with the
    // deleter until few are queued, which the deleter alone then paces.
    pthread_mutex_lock(&unlink_lock);
    while (unlink_count > UNLINK_BACKLOG) {
        int count = unlink_count;
        std::list<std::string> batch = unlink_batch_take(this, unlink_batch_size(this));
        pthread_mutex_unlock(&unlink_lock);
        unlink_batch_delete(this, batch, count);
        pthread_mutex_lock(&unlink_lock);
    }
    unlink_helper_idle(this);
    pthread_mutex_unlock(&unlink_lock);
}

void CacheSection::unlink_thread()
{
    pthread_mutex_lock(&unlink_lock);
    unlink_running = true;
    pthread_mutex_unlock(&unlink_lock);
    for (;;)
        unlink_next();
}

void *unlink_thread(void *argument)
{
    (void) argument;
    cache_section->unlink_thread();
    return nullptr;
}

void CacheSection::unlink_help_thread()
{
    pthread_mutex_lock(&unlink_lock);
    unlink_helper_idle(this);
    pthread_mutex_unlock(&unlink_lock);
    for (;;)
        unlink_help_next();
}

void *unlink_help_thread(void *argument)
{
    (void) argument;
    cache_section->unlink_help_thread();
    return nullptr;
}

void cache_unlink_threads_start()
{
    thread_create_internal(unlink_thread, nullptr);
    for (int i = 0; i < UNLINK_HELPERS; i++)
        thread_create_internal(unlink_help_thread, nullptr);
}

// ---------------------------------------------------------------------------
// The sync queue
//
// A completed object's file is synced once its writer is done (the mapping
// was flushed asynchronously under the cache lock); the sync can take tens
// of milliseconds on a busy disk, so it is made here, with the cache lock
// released, by the writer thread in the order the objects completed. The
// descriptor is the queue's: the object no longer refers to it, and
// deleting the object's file meanwhile only makes the sync moot.
//
// One thread syncs: a syncfs writes out every dirty block of the file
// system, the metadata of every file made since the last one included, so
// syncs made side by side write the same blocks again and again. The
// thread takes everything queued at once; while it syncs, the next batch
// queues, so the batch grows with the rate of completions and the syncs
// stay a handful a second per millisecond of disk wait.

uint64_t CacheSection::completion_list(CACHEMAP *entry)
{
    assert(mutex_held() && !entry->completing && entry->store != nullptr);
    entry->completing = true;
    completions[entry] = ++completion_last;
    return completion_last;
}

void CacheSection::completion_cancel(CACHEMAP *entry)
{
    if (!entry->completing)
        return;
    assert(mutex_held());
    size_t erased = completions.erase(entry);
    assert(erased == 1);
    (void) erased;
    entry->completing = false;
}

// The cache lock is held; at the shutdown (graceful_exit) it was taken
// directly, with a bound, so mutex_held() does not know of it there.
void CacheSection::completion_write(const CACHEMAP *named, uint64_t ticket, bool synced)
{
    auto found = completions.find(named);
    // Cancelled: the object was invalidated or freed (and its block perhaps
    // given to another object, with a ticket of its own).
    if (found == completions.end() || found->second != ticket)
        return;
    CACHEMAP *entry = const_cast<CACHEMAP *>(found->first);
    assert(entry->completing);
    completions.erase(found);
    entry->completing = false;
    if (entry->store == nullptr || (entry->flags & CACHE_INVALID))
        return;
    if (!synced) {
        // Its bytes may not be on disk: the object goes, as a failed
        // transfer's does (its holders' last close deletes it).
        entry->refcount++;
        invalidate_unlocked(entry);
        return;
    }
    journal_add(entry);
}

// Syncs the file system of the store's directory; false on failure
// (logged).
static bool completion_store_sync(const Store *store)
{
    int directory = cache_sys.open(store->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directory < 0 || cache_sys.syncfs(directory) != 0) {
        int error = errno;
        putlog(LOG_ERROR, "[system: syncfs:%d:%s], in %s, cache: unable to sync %s", error,
               strerror(error), "completions_settle", store->directory.c_str());
        if (directory >= 0)
            close(directory);
        return false;
    }
    close(directory);
    return true;
}

void CacheSection::completions_settle()
{
    if (completions.empty())
        return;
    // The objects in ticket order: the order of their completions.
    std::vector<std::pair<uint64_t, const CACHEMAP *>> pending;
    for (const auto &[entry, ticket] : completions)
        pending.emplace_back(ticket, entry);
    std::sort(pending.begin(), pending.end());
    std::vector<std::pair<const Store *, bool>> synced;
    for (const auto &[ticket, entry] : pending) {
        const Store *store = entry->store;
        auto seen = std::find_if(synced.begin(), synced.end(),
                                 [store](const auto &item) { return item.first == store; });
        if (seen == synced.end()) {
            synced.emplace_back(store, store != nullptr && completion_store_sync(store));
            seen = synced.end() - 1;
        }
        completion_write(entry, ticket, seen->second);
    }
    assert(completions.empty());
}

size_t sync_queue_bound(rlim_t nofile)
{
    if (nofile == RLIM_INFINITY || nofile / 4 >= SYNC_QUEUE_MAX)
        return SYNC_QUEUE_MAX;
    return std::max((size_t) (nofile / 4), (size_t) SYNC_QUEUE_MIN);
}

void CacheSection::sync_queue_add(const SyncFile &file)
{
    assert(file.file >= 0);
    pthread_mutex_lock(&sync_lock);
    sync_list.push_back(file);
    bool wake = sync_list.size() == 1 || sync_list.size() == sync_bound / 2;
    pthread_mutex_unlock(&sync_lock);
    if (wake)
        sem_post(&sync_wake);
}

// Takes every queued file off the queue, in queue order, and counts them
// as being synced (sync_lock held); none when the queue is empty.
static std::vector<SyncFile> sync_pop(CacheSection *cache)
{
    std::vector<SyncFile> files(cache->sync_list.begin(), cache->sync_list.end());
    cache->sync_list.clear();
    cache->sync_syncing += files.size();
    return files;
}

// Whether a file's status (as fstat read it) lacks a time of the queued
// times: the times are read back to the second, so a file whose own
// times are already those seconds (a new object's file, written in the
// second it was stored and accessed) needs no change.
static bool sync_times_differ(const SyncFile &file, const struct stat &st)
{
    const struct timespec &accessed = file.times[0];
    const struct timespec &modified = file.times[1];
    bool atime = accessed.tv_nsec != UTIME_OMIT &&
                 (accessed.tv_sec != st.st_atim.tv_sec || accessed.tv_nsec != 0);
    bool mtime = modified.tv_nsec != UTIME_OMIT &&
                 (modified.tv_sec != st.st_mtim.tv_sec || modified.tv_nsec != 0);
    return atime || mtime;
}

// A file's device, when fstat could read it.
struct SyncDevice {
    bool known = false;
    dev_t device = 0;
};

// Reads each file's device and sets the times it lacks. A time that
// cannot be set is left as the file has it (as a touch's is).
static std::vector<SyncDevice> sync_times_set(const std::vector<SyncFile> &files)
{
    std::vector<SyncDevice> devices(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        struct stat st;
        devices[i].known = fstat(files[i].file, &st) == 0;
        if (devices[i].known)
            devices[i].device = st.st_dev;
        if (!devices[i].known || sync_times_differ(files[i], st))
            futimens(files[i].file, files[i].times);
    }
    return devices;
}

// Sets the files' times, syncs them, then closes each. A file alone gets
// its fsync. A batch gets one syncfs of its first file's file system,
// where a store's files all are: one wait for the disk writes them all,
// where an fsync each waits for the disk file by file. A file elsewhere
// (or of unknown device), or every file when the syncfs failed, gets its
// own fsync. Returns, file by file, whether its sync succeeded.
static std::vector<bool> sync_files(const std::vector<SyncFile> &files)
{
    std::vector<SyncDevice> devices = sync_times_set(files);
    bool synced = files.size() >= 2 && devices.front().known &&
                  cache_sys.syncfs(files.front().file) == 0;
    std::vector<bool> done(files.size(), true);
    for (size_t i = 0; i < files.size(); i++) {
        if (!synced || !devices[i].known || devices[i].device != devices.front().device) {
            if (cache_sys.fsync(files[i].file) != 0) {
                int error = errno;
                putlog(LOG_ERROR, "[system: fsync:%d:%s], in %s, cache: unable to sync file",
                       error, strerror(error), "sync_files");
                done[i] = false;
            }
        }
        close(files[i].file);
    }
    return done;
}

// After the sync of a batch: the completion records its files carry, in
// queue order, under one hold of the cache lock (written by its release).
// An object whose file failed its sync is invalidated instead.
static void sync_records(CacheSection *cache, const std::vector<SyncFile> &files,
                         const std::vector<bool> &done)
{
    assert(!cache->mutex_held());
    if (std::none_of(files.begin(), files.end(),
                     [](const SyncFile &file) { return file.entry != nullptr; }))
        return;
    cache->mutex_lock();
    for (size_t i = 0; i < files.size(); i++)
        if (files[i].entry != nullptr)
            cache->completion_write(files[i].entry, files[i].ticket, done[i]);
    cache->unlock();
}

// Syncs and closes a batch taken by sync_pop, writes its completion
// records, then counts it done (takes sync_lock) and wakes the writers
// waiting for room and the drains.
static void sync_batch(CacheSection *cache, const std::vector<SyncFile> &files)
{
    std::vector<bool> done = sync_files(files);
    sync_records(cache, files, done);
    pthread_mutex_lock(&cache->sync_lock);
    assert(cache->sync_syncing >= files.size());
    cache->sync_syncing -= files.size();
    pthread_cond_broadcast(&cache->sync_done);
    pthread_mutex_unlock(&cache->sync_lock);
}

void CacheSection::sync_drain()
{
    pthread_mutex_lock(&sync_lock);
    for (;;) {
        std::vector<SyncFile> files = sync_pop(this);
        if (!files.empty()) {
            pthread_mutex_unlock(&sync_lock);
            sync_batch(this, files);
            pthread_mutex_lock(&sync_lock);
            continue;
        }
        if (sync_syncing == 0)
            break;
        // The batch another thread has in hand is synced and closed too.
        pthread_cond_wait(&sync_done, &sync_lock);
    }
    pthread_mutex_unlock(&sync_lock);
}

void CacheSection::sync_room()
{
    pthread_mutex_lock(&sync_lock);
    bool running = sync_running;
    while (running && sync_list.size() + sync_syncing > sync_bound)
        pthread_cond_wait(&sync_done, &sync_lock);
    pthread_mutex_unlock(&sync_lock);
    if (!running)
        sync_drain();
}

// Whether the monotonic time a is past b.
static bool clock_past(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// The monotonic time a plus milliseconds.
static struct timespec clock_after(struct timespec a, long milliseconds)
{
    a.tv_nsec += milliseconds * 1000000L;
    a.tv_sec += a.tv_nsec / 1000000000L;
    a.tv_nsec %= 1000000000L;
    return a;
}

// With sync_lock held: the time the writer's wait for files ends (the
// touches' turn, or for queued files the end of the gathering time, which
// half the bound's files end at once); the past when the turn can start.
static struct timespec sync_due(const CacheSection *cache)
{
    if (cache->sync_list.empty())
        return cache->touch_due;
    if (cache->sync_list.size() >= std::max(cache->sync_bound / 2, (size_t) 1))
        return {0, 0};
    struct timespec gathered = clock_after(cache->sync_last, SYNC_INTERVAL_MS);
    return clock_past(gathered, cache->touch_due) ? cache->touch_due : gathered;
}

void CacheSection::sync_next()
{
    pthread_mutex_lock(&sync_lock);
    sync_running = true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (struct timespec due = sync_due(this); !clock_past(now, due); due = sync_due(this)) {
        pthread_mutex_unlock(&sync_lock);
        wake_wait(&sync_wake, &due);
        pthread_mutex_lock(&sync_lock);
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
    std::vector<SyncFile> files = sync_pop(this);
    if (!files.empty())
        sync_last = now;
    pthread_mutex_unlock(&sync_lock);

    if (!files.empty())
        sync_batch(this, files);
    // Touches are written once a second at most: an object touched by
    // every hit gets one record and one change of its file times a second.
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!clock_past(now, touch_due))
        return;
    touch_write();
    // Kept maps no object took since the last turn go back to the kernel.
    map_stock.age();
    clock_gettime(CLOCK_MONOTONIC, &touch_due);
    touch_due.tv_sec += 1;
}

void CacheSection::sync_thread()
{
    for (;;)
        sync_next();
}

void *cache_sync_thread(void *argument)
{
    (void) argument;
    cache_section->sync_thread();
    return nullptr;
}

void cache_sync_threads_start()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        pthread_mutex_lock(&cache_section->sync_lock);
        cache_section->sync_bound = sync_queue_bound(limit.rlim_cur);
        pthread_mutex_unlock(&cache_section->sync_lock);
    }
    thread_create_internal(cache_sync_thread, nullptr);
}
