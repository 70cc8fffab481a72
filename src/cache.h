// The object cache: the cache section, the cached object record CACHEMAP,
// its flags, the disk stores and freshness rules, and the deletion thread.
//
// cache.cpp holds the table, opening, closing, reading, invalidation,
// freshness, the status page and the writing of an object's bytes into its
// memory map and file; cachestore.cpp holds the disk stores and their
// journals, cleaning and the deletion queue.
//
// Locks. The section's own lock (SECTION_MUTEX, "the cache lock") guards
// the object table, every field of every CACHEMAP, the memory counters, the
// counters of every Store, the Store and Refresh lists and the option
// values. The deletion queue has a mutex of its own (unlink_lock), always
// taken after the cache lock when both are held, never the other way round.
// So has each store's journal (Store::journal_lock), taken after the cache
// lock: a touch records the new times in the object and queues it under
// the cache lock; the writer thread (cache_sync_thread) queues the touched
// objects' records at most once a second as any record is queued (below),
// and sets their file times after, holding no lock. It takes a
// journal_lock under the cache lock only with a try (to open a closed
// journal): a held one leaves that store's touches to its next turn.
// A record appended when an object changes is formatted under the cache
// lock and queued on its store (Store::journal_queue, under the section's
// journal_queue_lock, taken last); CacheSection::unlock() writes the
// queued records once the cache lock is released, holding the store's
// journal_lock. Whoever holds a journal_lock writes the store's queue
// before it appends anything else and again before it releases the lock
// (journal_drain, journal_release), so records reach the journal in the
// order they were queued.
// A completed object's record is not queued at its completion: it waits
// until the sync of its file returned (CacheSection::completions), and the
// thread that synced takes the cache lock and queues it then.
// Nothing writes to a socket while holding the cache lock.
//
// Ownership. CacheSection is made once by system construction as the 4th
// built-in section and stored in cache_section; it lives until exit.
// CACHEMAP records belong to the section: cache_open creates them for
// writers (journal_read for objects read back from a store) and the holder
// of the last reference, or the invalidation of an object nobody holds,
// frees them. A caller of cache_open that gets an object holds one
// reference until cache_close or invalidate gives it back.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <pthread.h>
#include <semaphore>
#include <semaphore.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include "cachehit.h"
#include "field.h"
#include "filestock.h"
#include "mapstock.h"
#include "section.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;
class Item;

// CACHEMAP flags.
#define CACHE_WRITING     0x1     // the body is being stored by its creator
#define CACHE_INVALID     0x2     // refused to readers and writers of its key
#define CACHE_EXPIRED     0x4     // the freshness rules ask for revalidation
#define CACHE_VALIDATE    0x8     // this request must revalidate the object
#define CACHE_PREFETCHED  0x10    // stored by the prefetcher or a let-go download
#define CACHE_VIOLATION   0x20    // the response is not for everyone: no-cache,
                                  // no-store, private, or a Vary the one copy
                                  // per URL cannot honour
#define CACHE_OFFLINE     0x40    // cache_open flag: accept CACHE_VIOLATION objects
#define CACHE_DISK        0x80    // the object has a file in its store
#define CACHE_MEM         0x100   // the object is mapped in memory
#define CACHE_CONDITION   0x200   // readers may wait on its condition (a writer's
                                  // object, while in memory; condition_of)
#define CACHE_CLEAN       0x400   // the response checks found the body clean
#define CACHE_BUFFERWAIT  0x800   // still being fetched after its first client left
#define CACHE_DISCARD     0x1000  // temporary: refused 60 s after it was stored
#define CACHE_FORCE       0x2000  // kept whatever the refresh rules and maximum size say

// CacheFreshness::cc: what the stored response's Cache-Control, Vary and
// Age lines said.
#define CACHE_CC_MAXAGE     0x1   // a max-age element (CacheFreshness::max_age)
#define CACHE_CC_REVALIDATE 0x2   // must-revalidate
#define CACHE_CC_NOSTORE    0x4   // no-cache or no-store
#define CACHE_CC_PRIVATE    0x8   // private, with or without a field list
#define CACHE_CC_VARY       0x10  // a Vary naming "*" or a field other than Accept-Encoding
#define CACHE_CC_AGE        0x20  // an Age line (its number, if any, in CacheFreshness::age)
// The bits that make an object a violation, served only as option 1 allows.
#define CACHE_CC_NOT_SHARED (CACHE_CC_NOSTORE | CACHE_CC_PRIVATE | CACHE_CC_VARY)
// Largest Age the cache reads or writes: a bigger or overflowing one is this.
#define CACHE_AGE_MAX       2147483648u

#define CACHE_TABLE_SIZE  104729  // chains of the object table
#define CACHE_CONDITIONS  64      // conditions shared by the records (condition_of)
#define CACHE_MAX_MEMENTRIES 2000 // objects in memory before cleaning
// Objects a cleaning visits in one hold of the cache lock: at most about a
// millisecond of drops on a loaded machine.
#define CACHE_CLEAN_BATCH 64
// Helpers of the deleter: unlinking a file frees its page-cache pages and
// blocks, and waits in the file system's journal, a millisecond a file on
// a busy disk; side by side the deleters' waits overlap.
#define UNLINK_HELPERS    3
// A map of an object's file this long or longer leaves the process's
// resident set when the load is over (cache_idle_release).
#define CACHE_IDLE_MAP_MIN (256u * 1024)

// Every object in memory is a memory map of its own, and the kernel allows
// a process so many maps (vm.max_map_count) before mmap fails with ENOMEM;
// the threads' stacks, the allocator's arenas, the libraries and the
// record pool need maps of their own. The cache keeps at most half the
// limit mapped (map_bound): at the bound it drops the least recently used
// objects it does not hold from memory, down to half the bound, whatever
// the cleaning interval says.
#define CACHE_MAP_LIMIT_PATH    "/proc/sys/vm/max_map_count"
#define CACHE_MAP_LIMIT_DEFAULT 65530u   // the kernel's own default
// Before the bound is reached, from map_low (the bound less this part of
// it) on, the end of an open trims memory down to half the bound in short
// holds of the cache lock (map_shed); the bound's trim in one hold is left
// for a load that outruns it.
#define CACHE_MAP_LOW_PART      4

// Option positions of the "cache" section.
#define CACHE_OPT_ENABLED       0
#define CACHE_OPT_VIOLATION     1
#define CACHE_OPT_MEMSIZE       2
#define CACHE_OPT_MEMEXTRA      3
#define CACHE_OPT_MINSIZE       4
#define CACHE_OPT_MAXSIZE       5
#define CACHE_OPT_PREFETCHWIN   6
#define CACHE_OPT_ICPPORT       7
#define CACHE_OPT_ICPTIMEOUT    8
#define CACHE_OPT_STORECHOICE   9
#define CACHE_OPT_JOURNALSIZE   10
#define CACHE_OPT_CLEANINTERVAL 11
#define CACHE_CLEAN_INTERVAL    30   // seconds between cleanings (option 11 at 0)

struct Store;

// What exists of an object only while its stored header is parsed (while
// it is in memory): the header's freshness lines, parsed once per header
// record (freshness_parse) so that check_header only compares numbers, and
// the hit's parse. Made on the first of them, freed with the mapping
// (mem_delete) or the record; guarded by the cache lock like the record.
struct CacheFreshness {
    // The stored header exactly as a parse of its text gives it (the
    // object's header gets the completed length), made at the object's
    // first hit and never changed after: hits copy it outside the lock
    // instead of parsing the text again. Shared with the hits copying it.
    std::shared_ptr<const HEADER> hit_header;
    const HEADER *header = nullptr; // record the lines came from; null = not parsed
    time_t expires = 0;          // Expires: 0 none, 1 unparsable, else cache time
    time_t lastmodified = 0;     // Last-Modified: 0 none or unparsable
    int32_t max_age = 0;         // the last Cache-Control max-age (CACHE_CC_MAXAGE)
    uint32_t cc = 0;             // CACHE_CC_* bits of the Cache-Control lines
    uint32_t age = 0;            // the received Age, seconds (0: none, not a number), at most
                                 // CACHE_AGE_MAX; freshness counts from stored - age
};

// One cached object: the raw response header, then the body, in one
// mapping. Every field is guarded by the cache lock. The engine reads
// mapping, size and header_length directly only while it holds a
// reference to a complete object (they do not change then).
// A disk store keeps one record per stored object for as long as its file
// exists, hundreds of thousands of them: the record holds only what every
// object needs, the widest fields first (CACHEMAP_SIZE asserts its size);
// what an object in memory needs more sits in its CacheFreshness block, and a
// reader waiting for the writer waits on the section's condition of the
// record (CacheSection::condition_of).
struct CACHEMAP {
    char *key = nullptr;         // the URL text, in the record's own block (cachemap_new)
    char *mapping = nullptr;     // header then body; null when not in memory
    HEADER *header = nullptr;    // parsed from the stored header, owned
    // Null until the header's lines are read or a hit parses it.
    std::unique_ptr<CacheFreshness> fresh;
    Store *store = nullptr;      // the disk store holding it; null = memory only

    // Chain link of the object table.
    CACHEMAP *chain_next = nullptr;
    // Links of the section's queue of touched objects whose file times and
    // journal record are still to be written (touched: queued).
    CACHEMAP *touch_prev = nullptr;
    CACHEMAP *touch_next = nullptr;

    time_t accessed = 0;         // cache time of the last open or close
    time_t stored = 0;           // cache time it was stored or last confirmed
    time_t expires = 0;          // explicit expiry E, 0 = none
    time_t heuristic = 0;        // heuristic expiry H, 0 = none
    time_t lastmodified = 0;     // Last-Modified L, 0 = none

    int file = -1;               // descriptor of the file while it is written
    int refcount = 0;            // references held
    uint32_t size = 0;           // stored bytes: header and body
    uint32_t mapped = 0;         // length of the mapping (and of the file)
    uint32_t header_length = 0;  // where the body begins
    uint32_t flags = 0;          // CACHE_* bits
    uint32_t min_age = 0;        // from the Refresh rule, seconds
    uint32_t max_age = 0;
    uint32_t validate_age = 0;
    uint32_t lm_factor = 0;      // percent

    char digest[33] = "0";       // MD5 of the stored bytes, or "0"
    // Its writer is making its file and map with the cache lock released
    // (between the plan and the install of cache_open): readers pass it by.
    bool preparing : 1 = false;
    // The record's block is the record pool's (cachemap_new), not malloc's.
    bool pooled : 1 = false;
    // The map is the cache's own private anonymous memory (a memory-only
    // object's): released, it may go to the map stock.
    bool map_anonymous : 1 = false;
    bool touched : 1 = false;    // in the touched queue
    // In the section's idle_maps (cache lock).
    bool idle_listed : 1 = false;
    // Listed by the running cleaning, which has not reached it yet: never
    // released before that cleaning ends (CacheSection::clean_bury).
    bool clean_listed : 1 = false;
    // Freed while listed: out of the table, its block kept until the
    // cleaning ends (clean_buried).
    bool clean_buried : 1 = false;
    // Completed, its file waiting in the sync queue: the completion's
    // journal record (listed in CacheSection::completions) is written once
    // the file is synced. Until then no record of it is written but its
    // invalidation's, which cancels the completion; a rewrite writes it as
    // still being written.
    bool completing : 1 = false;
};

// The record's size without its key: the bound a disk store's memory per
// object is planned with.
#define CACHEMAP_SIZE 184
static_assert(sizeof(CACHEMAP) == CACHEMAP_SIZE, "a field added to CACHEMAP is paid per stored object");

// A completed object's file in the sync queue: its descriptor, the
// queue's from sync_queue_add until the sync thread closes it, and the
// times (accessed, stored; system clock) set on it before its sync; a
// tv_nsec of UTIME_OMIT leaves that time as it is. entry and ticket name
// the object whose completion record waits for this sync (entry null:
// none); the pointer is only a name, looked up in
// CacheSection::completions under the cache lock, since the object may be
// freed (its completion cancelled) before the sync ends.
struct SyncFile {
    int file = -1;
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const CACHEMAP *entry = nullptr;
    uint64_t ticket = 0;
};

// Files queued or being synced that a finishing writer never waits for:
// the bound when the descriptor limit is low or unknown.
#define SYNC_QUEUE_MIN 256
// The largest bound: at 30,000 completions a second, room for the files
// of a sync of over 100 ms while the next ones queue.
#define SYNC_QUEUE_MAX 4096

// The times an object's file carries (accessed, stored): its cache times
// less gmtoffset, on the system clock. Read under the cache lock.
void cache_file_times(const CACHEMAP *entry, struct timespec times[2]);

// The least time between two batches of the writer thread, unless half
// the bound's files are queued: a file system's sync writes the blocks of
// every file made since the last one (directories, inode tables, the
// journal), so each sync covers as many files as it can.
#define SYNC_INTERVAL_MS 50

// The sync queue's bound for a descriptor limit of nofile: a quarter of
// it (the rest stays for connections and files being written), within
// SYNC_QUEUE_MIN..SYNC_QUEUE_MAX.
size_t sync_queue_bound(rlim_t nofile);

// One disk store, built from an item of subsection 0 (values copied; the
// list is rebuilt by update() after every change). State fields are
// guarded by the cache lock; journal changes only under both the cache
// lock and journal_lock with no touch listed, so either lock lets it be
// read. The directory never changes after construction.
struct Store {
    explicit Store(const Item &item);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    int enabled = 0;
    StringList profiles;
    std::string directory;       // empty: the store is not used
    uint64_t size_limit = 0;     // bytes; 0: the store is not used
    uint32_t free_bytes = 0;     // bytes to free when full
    int md5 = 0;                 // 1: keep and check a digest

    int journal = -1;            // append descriptor, -1 when closed
    // Appended records queued under the cache lock and not yet written,
    // each line break first, in order (the section's journal_queue_lock).
    // Records are queued only while the journal is open: it is closed only
    // after the queue was written.
    std::string journal_queue;
    uint32_t records = 0;        // records appended since the last rewrite
    int entries = 0;             // objects with a file here
    uint64_t used = 0;           // stored bytes of those objects
    bool disk_full = false;
    time_t failure_logged = 0;   // cache time its failing condition was last logged, 0 = never
    time_t last_rewrite = 0;     // cache time, 0 = never
    uint64_t target = 0;         // cleaning target, bytes
    // The rewrite made by the cleaner thread (cache lock): asked when the
    // journal reaches its threshold (rewrite_due); from its snapshot of the
    // table until the new journal replaces the old one, every record
    // appended (journal_lock) is copied into rewrite_tail too, for the new
    // journal. rewrite_ticket names that rewrite (0: none runs): a rewrite
    // that finds another ticket (a rewrite made meanwhile, the store
    // rebuilt, the tail past its bound) leaves the journal as it is.
    bool rewrite_due = false;
    uint64_t rewrite_ticket = 0;
    std::string rewrite_tail;

    // Held by whoever writes the journal, which keeps the store alive
    // meanwhile: update() takes it before destroying the store. Under the
    // cache lock the writer thread only tries it (touch_write).
    pthread_mutex_t journal_lock;
};

// One freshness rule, built from an item of subsection 1.
struct Refresh {
    explicit Refresh(const Item &item);

    int enabled = 0;
    StringList profiles;
    int cacheable = 0;
    uint32_t min_age = 0;
    uint32_t max_age = 0;
    uint32_t validate_age = 0;
    uint32_t lm_factor = 0;
};

// 1 when the request or response header may be cached: a proxy GET with
// no Authorization or Range line and no URL user other than "anonymous"
// (any case), or a response of status 200.
int cacheable(HEADER *header);

class CacheSection : public Section {
public:
    CacheSection();
    ~CacheSection() override;
    // Closes the open journals, rebuilds the Store and Refresh lists and
    // re-attaches the table to the stores (reading their journals). Called
    // with the cache lock held.
    void update() override;
    // Releases the cache lock, then writes the journal records queued under
    // it (journal_take, journal_release): every release of the cache lock,
    // through the section or any Section pointer, goes by here; a condition
    // wait, which is no release, leaves the records to the next one.
    int unlock() override;

    // --- Operations that take the cache lock themselves.
    // *result_flags, when given, gets the flags of the object returned at
    // the same moment (0 when none is).
    CACHEMAP *cache_open(CONNECTION_T *connection, const char *key,
                         const char *header, uint32_t flags, uint32_t *result_flags = nullptr);
    void cache_close(CACHEMAP *entry, bool finished);
    // 0 stored, -1 refused.
    int add(CACHEMAP *entry, const char *bytes, int length);
    // Writes the body to the side's socket (reading along while it is
    // written); the body bytes written, or -1. The caller holds a
    // reference to the object. head, when given, holds a
    // header block sent first: with a small complete body both go in one
    // write. head may be changed. hit, the look-up's read of a complete
    // object (CacheSection::hit_read), lets the body be written without
    // the lock.
    int64_t send(CACHEMAP *entry, CONNECTION_T *connection, int side, Filebuf *head = nullptr,
                 const CacheHit *hit = nullptr);
    Filebuf *read_filebuf(CACHEMAP *entry);
    // A copy (the caller frees it) of the body bytes stored so far, taken
    // under the lock without waiting for a writer; null when none.
    Filebuf *body_copy(CACHEMAP *entry);
    // The stored body's length; *flags, when given, gets the object's
    // flags of the same moment.
    uint64_t get_cachemap_size(CACHEMAP *entry, uint32_t *flags = nullptr);
    time_t get_mtime(CACHEMAP *entry);
    // The Last-Modified time of the stored copy (cache clock), 0 when none.
    time_t get_lastmodified(CACHEMAP *entry);
    // The age of a copy served at now: the Age the stored response came
    // with plus the seconds since it was stored, within 0..CACHE_AGE_MAX;
    // *received tells whether the stored response had an Age of its own;
    // *flags, when given, gets the object's flags of the same moment.
    uint32_t age_get(CACHEMAP *entry, time_t now, bool *received, uint32_t *flags = nullptr);
    uint32_t flag_get(CACHEMAP *entry);
    uint32_t flag_set(CACHEMAP *entry, uint32_t bits);
    void flag_unset(CACHEMAP *entry, uint32_t bits);
    int refcount(CACHEMAP *entry);
    char *cachemap_headers(CACHEMAP *entry);
    // The response record of a hit (the caller frees it): a copy of the
    // stored header as parsed from its text, which the first call parses and
    // keeps with the object. Null when there is no stored header or it does
    // not parse.
    HEADER *hit_header_copy(CACHEMAP *entry);
    void invalidate(CACHEMAP *entry);
    int invalidate_key(const char *key);
    // Marks the object of the request's URL CACHE_VALIDATE when the
    // request's Cache-Control asks for revalidation.
    void check(HEADER *request);
    // check() of an object the caller holds a reference to.
    void check(HEADER *request, CACHEMAP *entry);
    // A hit's one read after its look-up, in one hold of the lock: check()
    // when request is given (offline hits pass none), then the object's
    // flags, returned. An object complete at that moment and served as it
    // is (no CACHE_WRITING, CACHE_INVALID, CACHE_VALIDATE or
    // CACHE_BUFFERWAIT) fills *hit; any other leaves it empty.
    uint32_t hit_read(CACHEMAP *entry, HEADER *request, CacheHit *hit);
    void validated(CACHEMAP *entry);
    void touch(CACHEMAP *entry, int stamp);
    void force_clean();
    void send_status(CONNECTION_T *connection, CACHEMAP *entry);
    int exists(const char *key);
    // Never called with the cache lock held.
    int icpport_get();
    int icptimeout_get();
    // Shutdown step: deletes the queued files and rewrites the open
    // journals.
    void graceful_exit();

    // --- Sync queue (its own mutex, taken after the cache lock): the files
    // of completed objects wait here for their sync and close, made by the
    // writer thread (or by a closer) with the cache lock released.
    // With the cache lock held: queues the file; never blocks. Wakes the
    // writer thread only when the queue was empty: it takes every file
    // queued at once, so a file queued behind others is synced with them.
    void sync_queue_add(const SyncFile &file);
    // Without the cache lock: makes the queued syncs itself when no sync
    // thread runs; with one, waits while the files queued or being synced
    // are over sync_bound.
    void sync_room();
    // Without the cache lock: syncs and closes every queued file now,
    // then writes the completion records they carry, and returns once the
    // files other threads took are synced, closed and recorded too.
    void sync_drain();
    // One turn of the writer thread: waits (until the touches are due at
    // most) for queued files, sets their times, syncs and closes every one
    // of them, then writes their completion records (taking the cache
    // lock once); writes the touches once a second.
    // sync_thread() repeats the turn for ever.
    void sync_next();
    void sync_thread();

    // --- Deletion queue (its own mutex).
    // Released maps: when the deleter runs, it unmaps them (with the cache
    // lock released: unmapping flushes every processor's page tables);
    // otherwise they are unmapped at once.
    void unmap_later(char *mapping, uint32_t length);
    // Queues the path; wakes an idle helper when the queue is behind.
    void unlink_list_add(const char *path);
    // Takes the path off the queue; when a deleter is deleting that very
    // path now, waits until it is done, so a new file made there after the
    // return is never deleted by it.
    void unlink_list_zap(const char *path);
    // Empties the queue (shutdown, tests).
    void unlink_list_clear();
    void unlink_thread();
    // One turn of the deleter: waits for a queued path, takes a batch off
    // the queue (one file while few are queued, then a pause), deletes the
    // files with the queue's mutex released. unlink_thread() repeats it for
    // ever; tests call it alone.
    void unlink_next();
    // One turn of a helper of the deleter: waits until a producer finds the
    // queue behind, then takes batches off it and deletes them until few
    // are queued (no pause, no maps: those stay the deleter's).
    // unlink_help_thread() counts itself idle and repeats it for ever;
    // tests call it alone.
    void unlink_help_next();
    void unlink_help_thread();

    // --- Operations for holders of the cache lock.
    char *flag_string(CACHEMAP *entry);
    void invalidate_unlocked(CACHEMAP *entry);
    void close_unlocked(CACHEMAP *entry, bool finished);
    // With the cache lock held, for a writer that finished (CACHE_WRITING
    // still set): fixes the header's length and the map's size, stamps a
    // complete object (one with bytes, not invalid, of the minimum size)
    // and hands the file to the sync queue, with the object's times when
    // complete; a complete object of a store is then completing (its
    // record follows the sync). Whether it is complete.
    bool writer_end(CACHEMAP *entry);
    // --- Completion records (cache lock): a completed object's record is
    // appended only once its file's data is synced, so that a journal
    // never names a complete object whose bytes may not be on disk.
    // Lists the object as completing; the ticket its SyncFile carries.
    uint64_t completion_list(CACHEMAP *entry);
    // Forgets the object's pending completion (invalidated or freed before
    // its sync ended): no record of it is written.
    void completion_cancel(CACHEMAP *entry);
    // After the sync of the file that carried ticket: queues the object's
    // record (journal_add), unless its completion was cancelled. After a
    // sync that failed (synced false) the object, whose bytes may not all
    // be on disk, is invalidated instead.
    void completion_write(const CACHEMAP *entry, uint64_t ticket, bool synced);
    // Syncs the file systems of the stores with completing objects (one
    // syncfs each) and writes their records: for update() and the
    // shutdown, which must not wait for the sync thread (it takes the
    // cache lock to write). The objects of a store whose sync fails are
    // invalidated. The cache lock held (at the shutdown taken directly).
    void completions_settle();
    // in_place: the bytes are in the object's map already (a new object's
    // header, or bytes its writer put past the stored ones, written there
    // with the lock released): only counted.
    int add_unlocked(CACHEMAP *entry, const char *bytes, uint32_t length, bool in_place = false);
    uint32_t resize(CACHEMAP *entry, uint32_t more);
    int md5_again(CACHEMAP *entry);
    int md5_check(CACHEMAP *entry);
    // A new record holding a copy of key (entry->key views it) in one
    // block, from the record pool while a disk store is in use;
    // CACHE_CONDITION set when asked for. cache_free releases all.
    // Needs no lock: a writer makes its record before it takes the cache
    // lock, and frees it after, when no object took it.
    CACHEMAP *cachemap_new(const char *key, bool condition);
    void cache_free(CACHEMAP *entry);
    void hash_add(CACHEMAP *entry);
    CACHEMAP *hash_find(const char *key);
    void hash_remove(CACHEMAP *entry);
    // The key's chain: hash_mix with table_seed, modulo CACHE_TABLE_SIZE.
    // Not hash_key, whose sum ignores byte order; nothing outside the
    // process sees this number.
    unsigned chain_of(const char *key) const;
    void select_refresh(CONNECTION_T *connection, CACHEMAP *entry);
    void check_header(CACHEMAP *entry);
    // Reads the freshness lines of the object's parsed header into its
    // fresh_* fields; check_header calls it when the header record is not
    // the one last read, so calling it early only moves the work.
    void freshness_parse(CACHEMAP *entry);
    // Sets the object's access time (and stored time when stamp is 1).
    void touch_stamp(CACHEMAP *entry, int stamp);
    // touch_stamp, and queues the object for the writer thread when it has
    // a file.
    void touch_unlocked(CACHEMAP *entry, int stamp);
    void touch_unqueue(CACHEMAP *entry);
    // With the cache lock and store->journal_lock held: sets the file times
    // and appends the records of the store's queued objects now.
    void touch_flush(Store *store);
    // Without the cache lock: one turn of the writer thread, which writes
    // the file times and journal records of every object touched so far
    // (each once, however often it was touched), a store at a time. It
    // never waits for a journal_lock while it holds the cache lock: a
    // store whose journal it would have to take itself while another
    // thread holds it keeps its touches for the next turn.
    void touch_write();
    void select_store(CONNECTION_T *connection, CACHEMAP *entry);
    // The path of the object's file in its store (empty when too long);
    // digest, when given, is the MD5 of its key made already. Returns the
    // chain.
    unsigned filename(CACHEMAP *entry, char *buffer, unsigned size,
                      const char *digest = nullptr);
    // Formats the object's record and queues it on its store's journal
    // (written once the cache lock is released); a closed journal is
    // opened and the record written at once. -1 when the journal cannot
    // be opened.
    int journal_add(CACHEMAP *entry);
    // With the cache lock held: returns holding the store's journal_lock,
    // once the writer thread is done with it, the store's queued records
    // written. Bounded: gives up after a second (false, not held).
    bool journal_drain(Store *store, bool bounded);
    // With the store's journal_lock held: writes the store's queued records
    // until none is left, then releases journal_lock (checked and released
    // under journal_queue_lock, so a record queued meanwhile is written by
    // this thread or by the next holder).
    void journal_release(Store *store);
    // With the cache lock held: takes the journal_lock of stores with
    // queued records that nobody holds (whoever holds one writes them),
    // at most capacity of them, into held. Returns how many.
    int journal_take(Store **held, int capacity);
    void journal_write(Store *store);
    // With the cache lock held: the journal reached its threshold. With a
    // cleaner thread running, the rewrite is left to it
    // (journal_rewrite_next); without one it is made now, holding the
    // store's journal_lock.
    void journal_rewrite_ask(Store *store);
    // The cleaner thread's turn of a rewrite asked: takes a store's
    // records under the cache lock in steps, writes and syncs the new
    // journal holding no lock, and takes the cache lock again to put it in
    // place. False when no rewrite was asked.
    bool journal_rewrite_next();
    void journal_read(Store *store);
    void stores_update();
    // Called with the cache lock held, and returns with it held; a
    // cleaning that runs releases it between its steps, so the caller
    // finds only the objects it holds as it left them.
    void clean();
    // cache_free of a record the running cleaning listed: lets go of what
    // it owns but its block, takes it into clean_buried.
    void clean_bury(CACHEMAP *entry);
    // Whether one more object may be mapped: true while the objects in
    // memory and the maps being made (map_planned) are below map_bound; at it,
    // drops the least recently used unreferenced objects from memory
    // (map_trim) and answers whether that made room. Never fails a
    // request: a writer without room stores nothing and is served
    // uncached. One comparison unless the bound is reached.
    bool map_room()
    {
        return mem_objects + map_planned < map_bound || map_trim();
    }
    bool map_trim();
    // Called with the cache lock held, and returns with it held: from
    // map_low on, the least recently used unreferenced objects leave
    // memory down to half the bound, in batches that let the lock go
    // between them, so the caller finds only the objects it holds as it
    // left them. It runs as a cleaning (cleaning set): it does not start
    // while one runs, and none starts while it runs.
    void map_shed();
    // With the cache lock held, where a request finds a cleaning or an
    // early trim due: while a cleaner thread runs (clean_running), asks it
    // (at most one ask of each kind waits; a cleaning refused for its
    // interval is refused here, with its warnings) and returns at once, so
    // that the request does not wait for the cleaning; without one (tests,
    // tools) runs clean() or map_shed() in the caller.
    void clean_ask();
    void map_shed_ask();
    // One turn of the cleaner thread: takes the cache lock, marks the
    // cleaner running, waits for an ask and runs what was asked, the
    // cleaning first. clean_thread() repeats it for ever; tests call it
    // alone.
    void clean_next();
    void clean_thread();
    // Maps the file of an object being written that has no map yet (its
    // bytes went to the file alone), as long as the file: the object is
    // in memory from then on, and its writer's later growth grows the
    // map. No room is made (the caller asks map_room when it may). False
    // after a failure (logged).
    bool map_writer(CACHEMAP *entry);
    // Drops what an object has only while in memory: its condition bit,
    // its parsed header and its freshness block. A reader parses them
    // again.
    void parsed_drop(CACHEMAP *entry);
    // Lists an object nobody holds any more whose file's map is at least
    // CACHE_IDLE_MAP_MIN long in idle_maps, once; idle_forget takes it
    // off as its map goes. Cache lock held.
    void idle_note(CACHEMAP *entry);
    void idle_forget(CACHEMAP *entry);
    void mem_delete(CACHEMAP *entry);
    void disk_delete(CACHEMAP *entry);

    // Option values, read under the cache lock.
    int option_int(int position) { return options[position].ivalue; }
    uint32_t option_uint(int position) { return options[position].uvalue; }
    // Seconds between two cleanings (the option; CACHE_CLEAN_INTERVAL at 0).
    time_t clean_interval()
    {
        uint32_t interval = option_uint(CACHE_OPT_CLEANINTERVAL);
        return interval != 0 ? (time_t) interval : CACHE_CLEAN_INTERVAL;
    }

    // The condition a reader of the object waits on for its writer: one of
    // the section's conditions, shared by the records whose addresses
    // pick it. A wake of one object wakes the waiters of the others on it
    // too, and every waiter looks at its own object again.
    pthread_cond_t *condition_of(const CACHEMAP *entry);

    // --- State.
    // The conditions readers wait on (condition_of); made once, at
    // construction.
    pthread_cond_t conditions[CACHE_CONDITIONS];
    // Deletion queue: paths first in, first out, all under unlink_lock.
    // unlink_index finds a path's queued copies, oldest first, without a
    // walk of the queue; its key views the text of the oldest copy.
    // unlink_deleting holds the paths the deleters took off the queue and
    // have not started to delete, unlink_current the ones they are deleting
    // now, one for each deleter at most (views of the deleters' own
    // batches: each erases its own element, by its iterator). A copy taken
    // off the queue is deleted once, by whichever deleter finds it in
    // unlink_deleting first.
    using UnlinkCopy = std::list<std::string>::iterator;
    pthread_mutex_t unlink_lock;
    // Posted once for every path or map queued. A semaphore, not a
    // condition: producers post while holding the cache lock, and a post
    // never waits (a condition's signal can wait for woken threads to run).
    sem_t unlink_wake;
    pthread_cond_t unlink_done;   // a path being deleted was deleted
    std::list<std::string> unlink_list;
    std::unordered_map<std::string_view, std::vector<UnlinkCopy>> unlink_index;
    std::unordered_multiset<std::string_view> unlink_deleting;
    std::unordered_multiset<std::string_view> unlink_current;
    int unlink_count = 0;         // paths in unlink_list
    // Posted once for each idle helper woken (unlink_helpers_idle, under
    // unlink_lock, counts the helpers waiting and not yet posted for).
    std::counting_semaphore<UNLINK_HELPERS> unlink_help_wake{ 0 };
    int unlink_helpers_idle = 0;
    std::vector<std::pair<char *, uint32_t>> unmap_list; // maps to unmap (unlink_lock)
    bool unlink_running = false;  // the deleter runs (unlink_lock)
    // Released maps of memory-only objects, kept for new ones (its own
    // lock). The performance log counts an object's map made and released
    // all the same when it comes from the stock or goes to it.
    MapStock map_stock;
    // Files made ahead for new disk objects (its own lock and maker thread).
    FileStock file_stock;
    // Objects with a long map of their file, listed at their last release
    // since the last cache_idle_release (idle_note; cache lock). A map
    // listed is always the object's current one.
    std::vector<CACHEMAP *> idle_maps;

    // Guards every store's journal_queue; taken last, held only to move text.
    pthread_mutex_t journal_queue_lock;
    // Records were queued that no release has taken yet (cache lock).
    bool journal_queued = false;

    // Completing objects (CACHEMAP::completing) and the ticket of the
    // SyncFile that carries each; the last ticket given (cache lock).
    std::unordered_map<const CACHEMAP *, uint64_t> completions;
    uint64_t completion_last = 0;
    // The ticket of the last rewrite the cleaner thread began (cache lock).
    uint64_t rewrite_last = 0;

    // Sync queue: files first in, first out.
    pthread_mutex_t sync_lock;
    sem_t sync_wake;              // posted when a file is queued on an empty queue
    pthread_cond_t sync_done;     // broadcast when a batch was synced and closed
    std::deque<SyncFile> sync_list;
    size_t sync_syncing = 0;      // files taken off the queue, not yet closed (sync_lock)
    bool sync_running = false;    // the sync thread runs (sync_lock)
    // Files queued or being synced beyond which a finishing writer waits
    // (sync_room); set before the sync thread starts, from the descriptor
    // limit (sync_queue_bound; sync_lock).
    size_t sync_bound = SYNC_QUEUE_MIN;
    // When the writer thread took its last batch (monotonic; sync_lock).
    struct timespec sync_last = {0, 0};

    // The object table: heads and tails of CACHE_TABLE_SIZE chains.
    struct Chain {
        CACHEMAP *head;
        CACHEMAP *tail;
    };
    Chain *table = nullptr;
    uint64_t table_seed = 0;     // chosen once at construction, then fixed

    uint32_t mem_bytes = 0;      // stored bytes of all objects in memory
    uint32_t mem_objects = 0;    // objects in memory
    // Objects that may be in memory at once: half the kernel's map limit,
    // read once at construction (tests set it).
    uint32_t map_bound = CACHE_MAP_LIMIT_DEFAULT / 2;
    // Objects in memory from which map_shed trims: below map_bound by a
    // CACHE_MAP_LOW_PART of it, set with it at construction (tests set it;
    // one at or above the bound leaves the trimming to map_trim).
    uint32_t map_low = CACHE_MAP_LIMIT_DEFAULT / 2 - CACHE_MAP_LIMIT_DEFAULT / 2 / CACHE_MAP_LOW_PART;
    // New objects' maps being made with the cache lock released (planned
    // by cache_open, not installed yet): counted against map_bound, so
    // that writers admitted together never map past it.
    uint32_t map_planned = 0;
    time_t map_warned = 0;       // cache time the bound was last logged, 0 = never
    bool map_full = false;       // the last line logged said no room was made
    // A store is in use (one select_store can choose): records come from
    // the record pool. Kept by stores_update() under the cache lock; read
    // without it by cachemap_new.
    std::atomic<bool> stores_used{false};
    time_t last_clean = 0;       // cache time, 0 = never
    int clean_state = 0;         // 0..3
    bool cleaning = false;
    // The cleaner thread runs (set at its first turn; tests set it and
    // clear it) and what waits for its next turn.
    bool clean_running = false;
    bool clean_asked = false;
    bool shed_asked = false;
    bool rewrite_asked = false;  // a store's rewrite_due was set
    pthread_cond_t clean_wake;   // signalled by an ask (cache lock)
    // Objects in memory when the last early trim ended still at or above
    // map_low (all it could take was taken: the rest are held); 0 when it
    // ended below. No trim starts again while the objects in memory are
    // that many up to a sixteenth of the bound more (map_shed_wanted).
    uint32_t shed_stuck = 0;
    // Counts the rebuilds of the stores (update): a cleaning, or a caller of
    // clean(), that let the lock go finds the Store records it knew gone
    // when it changed.
    uint32_t stores_built = 0;
    // The longest hold of the cache lock by the last cleaning, nanoseconds
    // (for the benchmarks), and when the current hold began (monotonic).
    uint64_t clean_hold_longest = 0;
    struct timespec clean_hold_began = {0, 0};
    // Records freed while the running cleaning listed them (clean_bury),
    // released when it ends (cache lock).
    std::vector<CACHEMAP *> clean_buried;

    std::list<Store> stores;
    std::list<Refresh> refreshes;

    int wait_count = 0;          // readers that waited for a writer (tests)
    // Touched objects with a file, oldest first (cache lock).
    CACHEMAP *touched_first = nullptr;
    CACHEMAP *touched_last = nullptr;
    struct timespec touch_due = {0, 0}; // the writer's next touch turn (its own)
};

extern CacheSection *cache_section;

// A Last-Modified or Expires text as a cache time: "%a, %d %b %Y %T GMT"
// matched against the whole value (trailing blanks allowed), clamped to
// 1..2147483647. -1 when it does not parse.
time_t cache_lastmodified_parse(const char *text);

// The same date form read exactly, for a time stamp that must come back as
// written: false when the text does not parse or the time lies outside
// 0..2147483647; otherwise *when holds it.
bool http_date_local_parse(const char *text, time_t *when);

// The age of a copy served at now that was stored (or confirmed) at stored
// with an Age of received: within 0..CACHE_AGE_MAX.
uint32_t cache_age_at(uint32_t received, time_t stored, time_t now);

// Test seam: the releases of the cache lock by the calling thread
// (CacheSection::unlock), counted for ever. Not a run-time feature.
extern thread_local uint64_t cache_lock_releases;

// A copy of the body stored so far, without lock or wait.
Filebuf *cache_to_filebuf(CACHEMAP *entry);

// The kernel's limit on a process's memory maps as the file at path gives
// it (a decimal number, as /proc/sys/vm/max_map_count holds it);
// CACHE_MAP_LIMIT_DEFAULT when the file is missing, empty, not a positive
// number or larger than the kernel allows (INT_MAX).
uint32_t cache_map_limit_read(const char *path);

// Test seam: the clock and the file calls the cache makes. cache_sys holds
// the system's functions; tests swap single members and put
// cache_sys_default back. Not a run-time feature.
struct cache_sys_t {
    time_t (*now)();                                  // the cache clock
    int (*mkdir)(const char *path, mode_t mode);
    int (*open)(const char *path, int flags, mode_t mode);
    int (*ftruncate)(int fd, off_t length);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);                            // a batch's sync (sync_files)
    int (*pause)(useconds_t usec);                    // the deleter's pause
    int (*unlink)(const char *path);                  // the deleter's deletion
    ssize_t (*pwrite)(int fd, const void *bytes, size_t count, off_t offset); // object bytes
    int (*clean_pause)(useconds_t usec);              // a cleaning's pause, the cache lock free
};
extern cache_sys_t cache_sys;
extern const cache_sys_t cache_sys_default;

// Called by a worker that ends because no connection came for it: the
// load is over. The pages of the long file maps listed in idle_maps that
// nobody holds leave the process's resident set (they stay in the page
// cache, and the next reader's access maps them again).
void cache_idle_release();

// Test seams (not run-time features): cache_table_clear frees every object
// in the table and empties the deletion queue; cache_find gives the object
// of key without taking a reference (null when none).
void cache_table_clear();
CACHEMAP *cache_find(const char *key);

// Body of the cache's writer thread (thread_create_internal, no argument):
// cache_section->sync_thread(), which syncs completed objects' files and
// writes touches. Never returns.
void *cache_sync_thread(void *argument);
// Sets the sync queue's bound from the descriptor limit and starts the
// writer thread.
void cache_sync_threads_start();

// Body of the cache's file-deletion thread (thread_create_internal, no
// argument): cache_section->unlink_thread(). Never returns.
void *unlink_thread(void *argument);
// Body of a helper of the deleter (no argument):
// cache_section->unlink_help_thread(). Never returns.
void *unlink_help_thread(void *argument);
// Body of the cache's cleaner thread (thread_create_internal, no
// argument): cache_section->clean_thread(). Never returns.
void *cache_clean_thread(void *argument);
void cache_clean_thread_start();
// Starts the deleter, then its UNLINK_HELPERS helpers.
void cache_unlink_threads_start();
