// Cleaning and deletion: memory and store targets, the slices of the
// access-time range, temporary objects, the interval and its warnings,
// the deletion queue and its thread, and flushing the memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include "cache.h"
#include "log.h"
#include "mem.h"

#include "test_cache.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

const time_t NOW = 1700000000;

// The seam run between two holds of the cache lock by a cleaning, with the
// lock released, instead of the pause (set by each test).
static std::function<void()> between_holds;

static int run_between_holds(useconds_t)
{
    if (between_holds)
        between_holds();
    return 0;
}

class CacheClean : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        ASSERT_FALSE(dir.path.empty());
        cache_test_clock_set(NOW);
        log.start(LOG_CACHE | LOG_ERROR | LOG_WARNING);
    }

    void TearDown() override
    {
        between_holds = nullptr;
        cache_test_teardown();
        cache_test_clock_real();
    }

    void options(uint32_t memsize, uint32_t memextra, uint32_t interval = 0)
    {
        CacheTestOptions o;
        o.memsize = memsize;
        o.memextra = memextra;
        o.cleaninterval = interval;
        cache_test_options(o);
    }

    Store *store()
    {
        return &cache_section->stores.front();
    }

    // Puts an object of size bytes, last accessed at accessed, into the
    // table: mapped when asked, on disk in the store when flags say so.
    CACHEMAP *object(const std::string &key, uint32_t size, time_t accessed, uint32_t flags,
                     bool mapped, int refcount = 0)
    {
        CacheSection *c = cache_section;
        c->mutex_lock();
        CACHEMAP *entry = c->cachemap_new(key.c_str(), false);
        entry->size = size;
        entry->accessed = accessed;
        entry->stored = accessed;
        entry->flags = flags;
        entry->refcount = refcount;
        if (flags & CACHE_DISK) {
            entry->store = store();
            entry->store->entries++;
            entry->store->used += size;
        }
        if (mapped) {
            entry->mapping = static_cast<char *>(
                mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            entry->mapped = size;
            entry->flags |= CACHE_MEM;
            c->mem_bytes += size;
            c->mem_objects++;
        }
        c->hash_add(entry);
        c->unlock();
        return entry;
    }

    void clean()
    {
        cache_section->mutex_lock();
        cache_section->clean();
        cache_section->unlock();
    }

    int queued()
    {
        pthread_mutex_lock(&cache_section->unlink_lock);
        int count = cache_section->unlink_count;
        pthread_mutex_unlock(&cache_section->unlink_lock);
        return count;
    }

    static std::string key(int i) { return "http://h:80/" + std::to_string(i); }

    LogCapture log;
    CacheTempDir dir;
};

TEST_F(CacheClean, MemoryOverItsSizeLosesTheOldestAndDiskObjectsKeepTheirFiles)
{
    options(10000, 2000);
    cache_test_store_add(dir.path, 1u << 30);
    // Twelve objects of 1000 bytes, accessed at 100 ... 111; the even ones
    // have a file.
    for (int i = 0; i < 12; i++)
        object(key(i), 1000, 100 + i, i % 2 == 0 ? CACHE_DISK : 0, true);
    clean();

    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->mem_bytes, 8000u);
    EXPECT_EQ(cache_section->mem_objects, 8u);
    EXPECT_EQ(cache_section->clean_state, 0);
    EXPECT_EQ(cache_section->last_clean, NOW);
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(key(i));
        CACHEMAP *entry = cache_section->hash_find(key(i).c_str());
        bool old = i < 4;
        if (i % 2 != 0) {
            EXPECT_EQ(entry == nullptr, old);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->mapping == nullptr, old);
        EXPECT_EQ(entry->flags, old ? static_cast<uint32_t>(CACHE_DISK) : CACHE_DISK | CACHE_MEM);
    }
    EXPECT_EQ(store()->entries, 6);
    cache_section->unlock();
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(ring_count("cache: cleaning triggered"), 1);
    EXPECT_EQ(ring_count("cache: before cleaning: memory: 12 entries, bytes 12000, used: 120%"), 1);
    EXPECT_EQ(ring_count("cache: after cleaning: memory: 8 entries, bytes 8000, used: 80%"), 1);
}

TEST_F(CacheClean, TheObjectCountFallsTo500OnceItReaches2000)
{
    const struct {
        int objects;
        uint32_t left;
    } cases[] = { { 1999, 1999 }, { 2000, 500 } };
    options(1u << 30, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.objects);
        cache_table_clear();
        for (int i = 0; i < c.objects; i++)
            object(key(i), 1, 1 + i, 0, true);
        clean();
        cache_section->mutex_lock();
        EXPECT_EQ(cache_section->mem_objects, c.left);
        // Oldest first: everything older than the slice that reached the
        // bound is gone (slices of (1999 - 1) / 128 + 1 = 16 seconds).
        int kept_old = 0;
        for (int i = 0; i < c.objects - static_cast<int>(c.left) - 16; i++)
            if (cache_section->hash_find(key(i).c_str()) != nullptr)
                kept_old++;
        EXPECT_EQ(kept_old, 0);
        cache_section->unlock();
    }
}

TEST_F(CacheClean, StoresAreCleanedDownToTheirTargets)
{
    // A store over its size is never cleaned to a target above its size
    // less the bytes to free: one cleaning brings it back under its size
    // however far over it was.
    const struct {
        const char *label;
        int objects;          // of 1,000,000 bytes each
        uint64_t limit;
        uint32_t free_bytes;
        bool disk_full;
        int left;
    } cases[] = {
        { "just over, bytes to free 1,000,000: down to 10,000,000 used", 25, 20000000, 1000000,
          false, 10 },
        { "just over, bytes to free 20,000,000: size less bytes to free", 25, 24000000, 20000000,
          false, 4 },
        { "8x the size: size less bytes to free, not used less bytes to free", 96, 12000000,
          10000000, false, 2 },
        { "bytes to free above the size: target 0", 25, 20000000, 30000000, false, 0 },
        { "a full disk under the limit", 25, 100000000, 0, true, 10 },
        { "a full disk under the limit, bytes to free 20,000,000: used less 20,000,000", 25,
          100000000, 20000000, true, 5 },
        { "under the limit: nothing", 25, 100000000, 0, false, 25 },
    };
    options(1u << 30, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        cache_test_rules_clear();
        cache_table_clear();
        unlink((dir.path + "/journal").c_str());
        cache_test_store_add(dir.path, c.limit, c.free_bytes);
        for (int i = 0; i < c.objects; i++)
            object(key(i), 1000000, 1000 + i, CACHE_DISK, false);
        cache_section->mutex_lock();
        store()->disk_full = c.disk_full;
        cache_section->unlock();
        clean();
        cache_section->mutex_lock();
        EXPECT_EQ(store()->entries, c.left);
        EXPECT_EQ(store()->used, static_cast<uint64_t>(c.left) * 1000000);
        EXPECT_FALSE(store()->disk_full);
        for (int i = 0; i < c.objects; i++)
            EXPECT_EQ(cache_section->hash_find(key(i).c_str()) != nullptr,
                      i >= c.objects - c.left)
                << i;
        cache_section->unlock();
        EXPECT_EQ(queued(), c.objects - c.left);
        cache_table_clear();
    }
    EXPECT_EQ(ring_lines_with("cache: before cleaning: disk store: " + dir.path +
                              ", entries: 25 entries, bytes: 25000000, used: 125%, diskfull: 0"),
              2);
    EXPECT_EQ(ring_lines_with("cache: before cleaning: disk store: " + dir.path +
                              ", entries: 96 entries, bytes: 96000000, used: 800%, diskfull: 0"),
              1);
}

// The keys of the "invalidated" lines, oldest first.
static std::vector<std::string> invalidated_keys()
{
    std::vector<std::string> keys;
    const std::string invalidated = "cache: debug: invalidated: ";
    for (const std::string &line : ring_texts())
        if (line.rfind(invalidated, 0) == 0)
            keys.insert(keys.begin(), line.substr(invalidated.size()));
    return keys;
}


// The order objects go in: slice by slice of their access times from the
// oldest (128 slices of the range), each slice in table order, temporary
// objects of age in the first; the expected order is made the long way, one
// walk of the table per slice end. Only the oldest objects' store is over
// its target, so the order decides which go and in what order the journal
// and the log see them.
TEST_F(CacheClean, ObjectsGoSliceBySliceEachSliceInTableOrder)
{
    options(1u << 30, 0);
    cache_test_store_add(dir.path, 24000000, 20000000);
    unsigned seed = 7;
    for (int i = 0; i < 60; i++) {
        seed = seed * 1103515245 + 12345;
        object(key(i), 1000000, NOW - 1000 + (time_t) ((seed >> 8) % 1001), CACHE_DISK, false);
    }
    CACHEMAP *temporary = object(key(60), 1000000, NOW, CACHE_DISK | CACHE_DISCARD, false);
    CACHEMAP *young = object(key(61), 1000000, NOW, CACHE_DISK | CACHE_DISCARD, false);
    CACHEMAP *held = object(key(62), 1000000, NOW - 1000, CACHE_DISK, false, 1);

    cache_section->mutex_lock();
    temporary->stored = NOW - 61;
    young->stored = NOW - 60;
    std::vector<CACHEMAP *> table;
    for (int chain = 0; chain < CACHE_TABLE_SIZE; chain++)
        for (CACHEMAP *e = cache_section->table[chain].head; e != nullptr; e = e->chain_next)
            table.push_back(e);
    time_t oldest = NOW, newest = 0;
    for (CACHEMAP *e : table)
        if (e->refcount == 0) {
            oldest = std::min(oldest, e->accessed);
            newest = std::max(newest, e->accessed);
        }
    time_t width = (newest - oldest) / 128 + 1;
    std::vector<std::string> expected;
    uint64_t used = store()->used;
    const uint64_t target = 4000000;
    for (time_t end = oldest + width; end <= newest + width; end += width)
        for (CACHEMAP *e : table) {
            bool taken = std::find(expected.begin(), expected.end(), e->key) != expected.end();
            bool due = e == temporary ? end == oldest + width
                                      : !(e->flags & CACHE_DISCARD) && e->accessed <= end;
            if (taken || e->refcount > 0 || !due || (e != temporary && used <= target))
                continue;
            expected.push_back(e->key);
            used -= 1000000;
        }
    cache_section->unlock();
    ASSERT_EQ(expected.size(), 59u);

    clean();
    std::vector<std::string> gone = invalidated_keys();
    ASSERT_EQ(gone.size(), expected.size());
    for (size_t i = 0; i < gone.size(); i++)
        EXPECT_EQ(gone[i], expected[i]) << "object " << i << " to go";
    EXPECT_EQ(store()->used, target);
    EXPECT_NE(cache_find(key(61).c_str()), nullptr);
    EXPECT_NE(cache_find(key(62).c_str()), nullptr);
    cache_section->mutex_lock();
    held->refcount = 0;
    cache_section->unlock();
}

// What another thread does to a listed object between two batches, and
// whether the cleaning may drop it after.
enum class Change { HOLD, INVALIDATE, REPLACE, TOUCH };

// Runs change on key in a thread of its own, the cache lock released.
static void change_from_another_thread(Change change, const std::string &key)
{
    std::thread other([&]() {
        ThreadSlot slot;
        CacheSection *c = cache_section;
        c->mutex_lock();
        CACHEMAP *entry = c->hash_find(key.c_str());
        ASSERT_NE(entry, nullptr) << key;
        if (change == Change::HOLD)
            entry->refcount++;
        else if (change == Change::TOUCH)
            entry->accessed = NOW;
        else {
            entry->refcount++;
            c->invalidate_unlocked(entry);
        }
        c->unlock();
    });
    other.join();
}

// 800 objects in memory, 1000 bytes each, accessed a second apart, with
// room for 400: the oldest go, slice by slice, each in table order. Once
// the first batch was visited, another thread holds, invalidates, replaces
// (invalidates, then stores a new object of the key) or uses again objects
// listed further on. None of them is visited after (a buried record is
// never touched: ASan watches the records of a cache without stores),
// held, replaced and used objects stay, and the others go in their order,
// as many more as the changed objects left room for.
TEST_F(CacheClean, ObjectsChangedBetweenTwoBatchesAreLookedAtAgain)
{
    const struct {
        Change change;
        size_t position;  // in the order of the cleaning
        bool kept;
    } changes[] = {
        { Change::HOLD, 300, true },    { Change::INVALIDATE, 310, false },
        { Change::REPLACE, 320, true }, { Change::TOUCH, 330, true },
        { Change::INVALIDATE, 399, false },
    };
    options(400000, 0);
    for (int i = 0; i < 800; i++)
        object(key(i), 1000, NOW - 800 + i, 0, true);
    // The order the cleaning visits in: slices of (799 / 128 + 1) = 7
    // seconds from the oldest, the oldest itself in the first, each slice
    // in table order.
    std::vector<std::string> order;
    cache_section->mutex_lock();
    for (time_t slice = 0; slice < 115; slice++)
        for (int chain = 0; chain < CACHE_TABLE_SIZE; chain++)
            for (CACHEMAP *e = cache_section->table[chain].head; e != nullptr; e = e->chain_next)
                if (std::max<time_t>(e->accessed - (NOW - 800) - 1, 0) / 7 == slice)
                    order.push_back(e->key);
    cache_section->unlock();
    ASSERT_EQ(order.size(), 800u);

    bool changed = false;
    between_holds = [&]() {
        if (changed || invalidated_keys().empty())
            return;
        changed = true;
        EXPECT_EQ(invalidated_keys().size(), static_cast<size_t>(CACHE_CLEAN_BATCH));
        for (const auto &c : changes)
            if (c.position >= CACHE_CLEAN_BATCH)
                change_from_another_thread(c.change, order[c.position]);
        for (const auto &c : changes)
            if (c.change == Change::REPLACE)
                object(order[c.position], 1000, NOW, 0, true);
    };
    cache_sys.clean_pause = run_between_holds;
    clean();
    between_holds = nullptr;
    ASSERT_TRUE(changed);

    // Expected: the order less the changed objects, as many as bring
    // memory to 400,000 bytes (each invalidated one freed 1000 of them).
    std::vector<std::string> expected;
    size_t invalidated = 0;
    for (const auto &c : changes)
        invalidated += c.change == Change::INVALIDATE && c.position >= CACHE_CLEAN_BATCH;
    for (const std::string &k : order) {
        bool skipped = false;
        for (const auto &c : changes)
            skipped = skipped || (c.position >= CACHE_CLEAN_BATCH && order[c.position] == k);
        if (!skipped && expected.size() < 400 - invalidated)
            expected.push_back(k);
    }
    std::vector<std::string> gone;
    for (const std::string &k : invalidated_keys()) {
        bool by_another = false;
        for (const auto &c : changes)
            by_another = by_another || order[c.position] == k;
        if (!by_another || std::find(expected.begin(), expected.end(), k) != expected.end())
            gone.push_back(k);
    }
    EXPECT_EQ(gone, expected);
    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->mem_bytes, 400000u);
    for (const auto &c : changes) {
        SCOPED_TRACE(c.position);
        CACHEMAP *entry = cache_section->hash_find(order[c.position].c_str());
        EXPECT_EQ(entry != nullptr, c.kept);
        if (entry != nullptr && c.change == Change::HOLD)
            entry->refcount--;
    }
    EXPECT_FALSE(cache_section->cleaning);
    EXPECT_TRUE(cache_section->clean_buried.empty());
    cache_section->unlock();
}

// Between two batches of visits the cleaning's thread holds no lock, and
// another thread's look-up completes before the next batch.
TEST_F(CacheClean, AnotherThreadsLookUpCompletesBetweenTwoBatches)
{
    options(800000, 0);
    for (int i = 0; i < 1800; i++)
        object(key(i), 1000, NOW - 1800 + i, 0, true);
    int visits_pauses = 0;
    int found = 0;
    between_holds = [&]() {
        if (invalidated_keys().empty())
            return;
        visits_pauses++;
        EXPECT_FALSE(cache_section->mutex_held());
        std::thread other([&]() {
            ThreadSlot slot;
            found += cache_find(key(1799).c_str()) != nullptr;
        });
        other.join();
    };
    cache_sys.clean_pause = run_between_holds;
    clean();
    between_holds = nullptr;
    // 1000 objects go: 1000 visits, a pause after each batch but the last.
    EXPECT_EQ(visits_pauses, (1000 - 1) / CACHE_CLEAN_BATCH);
    EXPECT_EQ(found, visits_pauses);
    EXPECT_EQ(cache_find(key(0).c_str()), nullptr);
    EXPECT_NE(cache_find(key(1799).c_str()), nullptr);
}

// The stores rebuilt (a configuration change) while a cleaning lets the
// lock go: the new stores have no cleaning target yet, and the objects
// their journals attach again must not be dropped against it. The cleaning
// ends its visits; the next one cleans the new stores.
TEST_F(CacheClean, StoresRebuiltWhileACleaningPausesEndItsVisits)
{
    // 200 mapped objects of 100,000 bytes on disk, 20,000,000 bytes in a
    // store of 15,000,000: the target is 10,000,000, so 100 would go.
    options(1u << 30, 0);
    cache_test_store_add(dir.path, 15000000);
    std::string journal;
    for (int i = 0; i < 200; i++) {
        object(key(i), 100000, NOW - 200 + i, CACHE_DISK, true);
        journal += "384\t" + key(i) + "\t100000\t" + std::to_string(NOW - 200 + i) + "\t" +
                   std::to_string(NOW - 200 + i) + "\n";
    }
    bool rebuilt = false;
    between_holds = [&]() {
        if (rebuilt || invalidated_keys().empty())
            return;
        rebuilt = true;
        std::thread other([&]() {
            ThreadSlot slot;
            write_file(dir.path + "/journal", journal);
            cache_section->mutex_lock();
            cache_section->update();
            cache_section->unlock();
        });
        other.join();
    };
    cache_sys.clean_pause = run_between_holds;
    clean();
    between_holds = nullptr;
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(invalidated_keys().size(), static_cast<size_t>(CACHE_CLEAN_BATCH));
    for (int i = CACHE_CLEAN_BATCH; i < 200; i++)
        EXPECT_NE(cache_find(key(i).c_str()), nullptr) << i;
    EXPECT_FALSE(cache_section->cleaning);
}

TEST_F(CacheClean, TemporaryObjectsGoSixtySecondsAfterTheyWereStored)
{
    options(1u << 30, 0);
    CACHEMAP *old = object(key(1), 100, NOW, CACHE_DISCARD, true);
    CACHEMAP *young = object(key(2), 100, NOW, CACHE_DISCARD, true);
    cache_section->mutex_lock();
    old->stored = NOW - 61;
    young->stored = NOW - 60;
    cache_section->unlock();
    clean();
    EXPECT_EQ(cache_find(key(1).c_str()), nullptr);
    EXPECT_NE(cache_find(key(2).c_str()), nullptr);
}

TEST_F(CacheClean, ARequestWithinTheIntervalWarnsOnceThenStaysSilent)
{
    options(1000, 0);
    cache_test_store_add(dir.path, 500);
    object(key(1), 2000, NOW, 0, true, 1);                  // held: cannot go
    object(key(2), 600, NOW, CACHE_DISK, false, 1);
    clean();
    EXPECT_EQ(ring_count("error: cache: no new objects to clean"), 1);

    const std::string memory_line = "error: cache: memory: [objects:bytes max_size:free_extra - "
                                    "1:2000 1000:0] can not clean for next 25 seconds";
    const std::string store_line = "error: cache: disk store: " + dir.path +
                                   ", entries: 1 entries, bytes: 600, used: 120%";
    for (int request = 0; request < 3; request++) {
        SCOPED_TRACE(request);
        cache_test_clock_advance(5);
        clean();
        EXPECT_EQ(ring_count(memory_line), 1);
        EXPECT_EQ(ring_lines_with("can not clean for next"), 1);
        EXPECT_EQ(ring_lines_with("increase Memory cache size, else increase Memory free extra"),
                  1);
        EXPECT_EQ(ring_count(store_line), 1);
        EXPECT_EQ(ring_count("advice: cache: disk store " + dir.path +
                             " is underdimensioned, please consider increasing it"),
                  1);
        cache_section->mutex_lock();
        EXPECT_EQ(cache_section->clean_state, 1);
        EXPECT_EQ(cache_section->last_clean, NOW);
        cache_section->unlock();
    }
}

TEST_F(CacheClean, ACleaningThatLeavesMemoryAboveItsTargetStampsTheTimeAgain)
{
    options(1000, 200, 10);
    object(key(1), 2000, NOW, 0, true, 1);
    object(key(2), 100, NOW - 5, 0, true);
    clean();
    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->clean_state, 2);
    EXPECT_EQ(cache_section->hash_find(key(2).c_str()), nullptr);
    cache_section->unlock();
    EXPECT_EQ(ring_count("error: cache: memory cache: underdimensioned, please consider "
                         "increasing memory cache size"),
              1);

    // State 2: too early, and silent.
    cache_test_clock_advance(9);
    log.start();
    clean();
    EXPECT_EQ(ring_texts().size(), 0u);
    cache_test_clock_advance(1);
    clean();
    EXPECT_EQ(ring_count("cache: cleaning triggered"), 1);
}

TEST_F(CacheClean, AnEmptyTableHasNothingToClean)
{
    options(1000, 0);
    clean();
    EXPECT_EQ(ring_count("error: cache: no new objects to clean"), 1);
    EXPECT_EQ(ring_count("cache: cleaning triggered"), 1);
    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->last_clean, NOW);
    EXPECT_FALSE(cache_section->cleaning);
    cache_section->unlock();
}

// --- The cleaner thread.

// An open (here a miss) that finds the memory over its size while a cleaner
// thread runs asks it and returns: nothing is cleaned in the open, a second
// open adds no second ask, and the cleaner's turn cleans. Within the
// interval an open's ask is refused where it is made (silently: the
// cleaning left memory over its size) and nothing waits for the cleaner;
// once the interval passed, an open asks again.
TEST_F(CacheClean, AnOpenAsksTheCleanerWhichCleansInItsTurn)
{
    options(10000, 2000);
    for (int i = 0; i < 12; i++)
        object(key(i), 1000, 100 + i, 0, true);
    object(key(12), 12000, 200, 0, true, 1);  // held: memory stays over
    cache_section->mutex_lock();
    cache_section->clean_running = true;
    cache_section->unlock();
    auto miss = [&]() {
        EXPECT_EQ(cache_section->cache_open(nullptr, "http://h:80/absent", nullptr, 0), nullptr);
    };

    miss();
    miss();
    EXPECT_EQ(ring_count("cache: cleaning triggered"), 0);
    cache_section->mutex_lock();
    EXPECT_TRUE(cache_section->clean_asked);
    EXPECT_EQ(cache_section->mem_objects, 13u);
    cache_section->unlock();

    cache_section->clean_next();
    EXPECT_EQ(ring_count("cache: cleaning triggered"), 1);
    cache_section->mutex_lock();
    EXPECT_FALSE(cache_section->clean_asked);
    EXPECT_EQ(cache_section->mem_objects, 1u);
    EXPECT_EQ(cache_section->last_clean, NOW);
    cache_section->unlock();

    EXPECT_EQ(ring_count("error: cache: memory cache: underdimensioned, please consider "
                         "increasing memory cache size"),
              1);

    cache_test_clock_advance(29);
    miss();
    cache_section->mutex_lock();
    EXPECT_FALSE(cache_section->clean_asked);
    cache_section->unlock();
    cache_test_clock_advance(1);
    miss();
    cache_section->mutex_lock();
    EXPECT_TRUE(cache_section->clean_asked);
    cache_section->unlock();
    EXPECT_EQ(ring_count("cache: cleaning triggered"), 1);
}

// A cleaner thread cleans while the thread whose open asked for it goes on:
// the cleaning's pauses are the cleaner's, never the asking thread's, and
// that thread's look-ups complete while the cleaning is paused.
TEST_F(CacheClean, TheCleanerThreadCleansWhileTheAskingThreadGoesOn)
{
    options(800000, 0);
    for (int i = 0; i < 1800; i++)
        object(key(i), 1000, NOW - 1800 + i, 0, true);
    std::mutex m;
    std::condition_variable changed;
    bool paused = false, go_on = false;
    std::thread::id asker = std::this_thread::get_id();
    between_holds = [&]() {
        if (std::this_thread::get_id() == asker) {
            ADD_FAILURE() << "the asking thread pauses in the cleaning";
            return;
        }
        std::unique_lock<std::mutex> hold(m);
        paused = true;
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return go_on; });
    };
    cache_sys.clean_pause = run_between_holds;
    cache_section->mutex_lock();
    cache_section->clean_running = true;
    cache_section->unlock();
    std::thread cleaner([]() {
        ThreadSlot slot;
        cache_section->clean_next();
    });

    EXPECT_EQ(cache_section->cache_open(nullptr, "http://h:80/absent", nullptr, 0), nullptr);
    {
        std::unique_lock<std::mutex> hold(m);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return paused; }));
    }
    int found = 0;
    for (int i = 0; i < 10; i++)
        found += cache_find(key(1799).c_str()) != nullptr;
    {
        std::lock_guard<std::mutex> hold(m);
        go_on = true;
        changed.notify_all();
    }
    // A cleaner that found no ask (the cleaning ran elsewhere) ends its turn.
    cache_section->mutex_lock();
    cache_section->clean_asked = true;
    pthread_cond_signal(&cache_section->clean_wake);
    cache_section->unlock();
    cleaner.join();
    between_holds = nullptr;
    EXPECT_EQ(found, 10);
    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->last_clean, NOW);
    cache_section->unlock();
    EXPECT_EQ(cache_find(key(0).c_str()), nullptr);
    EXPECT_NE(cache_find(key(1799).c_str()), nullptr);
}

// --- The deletion queue.

// The deleter's deletions, recorded in order (the files are not there).
static std::vector<std::string> deleted_paths;

static int recorded_unlink(const char *path)
{
    deleted_paths.emplace_back(path);
    errno = ENOENT;
    return -1;
}

TEST_F(CacheClean, AReusedPathIsTakenOffTheQueue)
{
    // Each zap takes the oldest queued copy of its path; the deleter then
    // deletes what is left, in queue order.
    struct Case {
        const char *label;
        std::vector<std::string> zaps;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        { "nothing taken back", {}, { "a", "b", "a", "c" } },
        { "the oldest copy", { "a" }, { "b", "a", "c" } },
        { "both copies", { "a", "a", "a" }, { "b", "c" } },
        { "not queued, or differing in case", { "none", "A" }, { "a", "b", "a", "c" } },
        { "the last one", { "c", "b" }, { "a", "a" } },
    };
    cache_sys.unlink = recorded_unlink;
    cache_sys.pause = [](useconds_t) { return 0; };
    CacheSection *c = cache_section;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.label);
        for (const char *name : { "a", "b", "a", "c" })
            c->unlink_list_add((std::string("/store/00/") + name).c_str());
        for (const std::string &name : t.zaps)
            c->unlink_list_zap(("/store/00/" + name).c_str());
        std::list<std::string> expected;
        for (const std::string &name : t.left)
            expected.push_back("/store/00/" + name);
        EXPECT_EQ(c->unlink_list, expected);
        EXPECT_EQ(queued(), (int) t.left.size());
        deleted_paths.clear();
        while (queued() > 0)
            c->unlink_next();
        EXPECT_EQ(deleted_paths, std::vector<std::string>(expected.begin(), expected.end()));
        EXPECT_TRUE(c->unlink_index.empty());
    }
}

TEST_F(CacheClean, ALongQueueIsDeletedInBatchesInQueueOrder)
{
    // 100 queued: a batch of 64, then one down to 16 queued, then a file a
    // turn; every deletion in the order the paths were queued, a path
    // taken back meanwhile not at all.
    cache_sys.unlink = recorded_unlink;
    cache_sys.pause = [](useconds_t) { return 0; };
    std::vector<std::string> expected;
    for (int i = 0; i < 100; i++) {
        std::string path = "/store/01/" + std::to_string(i);
        cache_section->unlink_list_add(path.c_str());
        if (i != 70)
            expected.push_back(path);
    }
    deleted_paths.clear();
    cache_section->unlink_next();
    EXPECT_EQ(deleted_paths.size(), 64u);
    EXPECT_EQ(queued(), 36);
    cache_section->unlink_list_zap("/store/01/70");
    cache_section->unlink_next();
    EXPECT_EQ(deleted_paths.size(), 83u);
    EXPECT_EQ(queued(), 16);
    cache_section->unlink_next();
    EXPECT_EQ(queued(), 15);
    while (queued() > 0)
        cache_section->unlink_next();
    EXPECT_EQ(deleted_paths, expected);
    EXPECT_TRUE(cache_section->unlink_index.empty());
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(CacheClean, TheDeleterRemovesFilesAndNamesTheOnesItCannot)
{
    // A file already gone is no failure; a directory in the way is.
    const std::string present = dir.path + "/present";
    std::ofstream(present) << "x";
    const std::string in_the_way = dir.path + "/in_the_way";
    ASSERT_EQ(mkdir(in_the_way.c_str(), 0755), 0);
    const std::string missing[] = { dir.path + "/missing1", dir.path + "/missing2" };
    cache_section->unlink_list_add(missing[0].c_str());
    cache_section->unlink_list_add(present.c_str());
    cache_section->unlink_list_add(in_the_way.c_str());
    cache_section->unlink_list_add(missing[1].c_str());

    cache_section->unlink_next();
    EXPECT_EQ(queued(), 3);
    cache_section->unlink_next();
    struct stat st;
    EXPECT_NE(stat(present.c_str(), &st), 0);
    EXPECT_TRUE(ring_texts().empty());
    cache_section->unlink_next();
    EXPECT_EQ(ring_count("error: cache: failed to delete file (1 of 2) " + in_the_way), 1);
    cache_section->unlink_next();
    EXPECT_EQ(ring_texts().size(), 1u);
    EXPECT_EQ(queued(), 0);
    rmdir(in_the_way.c_str());
}

// A deletion held up until the test lets it go: the deleter's unlink of
// the path named here announces itself and waits for the gate.
static std::mutex gate_mutex;
static std::condition_variable gate_cond;
static std::string gate_path;
static bool gate_reached = false;
static bool gate_open = false;

static int gated_unlink(const char *path)
{
    if (path == gate_path) {
        std::unique_lock<std::mutex> hold(gate_mutex);
        gate_reached = true;
        gate_cond.notify_all();
        gate_cond.wait(hold, [] { return gate_open; });
    }
    return unlink(path);
}

// Whether the gated deletion was reached within 30 s.
static bool gate_reached_wait()
{
    std::unique_lock<std::mutex> hold(gate_mutex);
    return gate_cond.wait_for(hold, std::chrono::seconds(30), [] { return gate_reached; });
}

static void gate_let_go()
{
    {
        std::lock_guard<std::mutex> hold(gate_mutex);
        gate_open = true;
    }
    gate_cond.notify_all();
}

// Files f0 to f<count - 1> in directory, each holding "old".
static std::vector<std::string> old_files(const std::string &directory, int count)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++) {
        paths.push_back(directory + "/f" + std::to_string(i));
        std::ofstream(paths.back()) << "old";
    }
    return paths;
}

// The first word of the file at path; empty when there is none.
static std::string text_of(const std::string &path)
{
    std::ifstream file(path);
    std::string text;
    file >> text;
    return text;
}

// A producer reusing path: it takes the path back, says it returned, and
// only then makes its new file there.
static std::thread reuse(const std::string &path, std::atomic<bool> *returned)
{
    return std::thread([path, returned] {
        cache_section->unlink_list_zap(path.c_str());
        *returned = true;
        std::ofstream(path) << "new";
    });
}

TEST_F(CacheClean, AProducerReusingAPathBeingDeletedWaitsForThatDeletionAlone)
{
    // 20 queued: the deleter takes a batch of 4 and is held at the first.
    // A path of the batch not reached yet is taken back at once and
    // skipped.
    std::vector<std::string> paths = old_files(dir.path, 20);
    for (const std::string &path : paths)
        cache_section->unlink_list_add(path.c_str());
    gate_path = paths[0];
    gate_reached = gate_open = false;
    cache_sys.unlink = gated_unlink;
    cache_sys.pause = [](useconds_t) { return 0; };
    std::thread deleter([] { cache_section->unlink_next(); });
    ASSERT_TRUE(gate_reached_wait());

    // A path still queued, and one of the batch, are taken off at once.
    cache_section->unlink_list_zap(paths[10].c_str());
    EXPECT_EQ(queued(), 15);
    cache_section->unlink_list_zap(paths[2].c_str());
    std::ofstream(paths[2]) << "new";
    // The path being deleted: its producer makes its new file only after
    // the deletion, so the file survives.
    std::atomic<bool> returned{ false };
    std::thread producer = reuse(paths[0], &returned);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned);
    gate_let_go();
    producer.join();
    deleter.join();

    for (int i : { 0, 2 })
        EXPECT_EQ(text_of(paths[i]), "new") << paths[i];
    struct stat st;
    for (int i : { 1, 3 })
        EXPECT_NE(stat(paths[i].c_str(), &st), 0) << paths[i];
    EXPECT_EQ(stat(paths[10].c_str(), &st), 0);
    EXPECT_EQ(queued(), 15);
    EXPECT_TRUE(cache_section->unlink_deleting.empty());
    EXPECT_TRUE(cache_section->unlink_current.empty());
    EXPECT_TRUE(ring_texts().empty());
}

// The deletions of the thread that makes them, in their order; the gate
// of gated_unlink holds the one of gate_path.
static thread_local std::vector<std::string> *deleter_log;

static int logged_unlink(const char *path)
{
    deleter_log->emplace_back(path);
    return gated_unlink(path);
}

TEST_F(CacheClean, AHelperDeletesBesideTheDeleterWhileTheQueueIsBehind)
{
    // 100 queued with a helper idle: the 17th wakes it, it takes a batch
    // of 64 and is held at its first file. The deleter meanwhile deletes
    // a batch of 20; a producer reusing the held path waits for that
    // deletion alone, and the ones reusing paths of the batches not
    // reached yet, or queued, not at all. Each deleter deletes its batch
    // in queue order, and no path twice; the helper stops at 16 queued.
    std::vector<std::string> paths = old_files(dir.path, 100);
    pthread_mutex_lock(&cache_section->unlink_lock);
    cache_section->unlink_helpers_idle = 1;
    pthread_mutex_unlock(&cache_section->unlink_lock);
    for (const std::string &path : paths)
        cache_section->unlink_list_add(path.c_str());
    gate_path = paths[0];
    gate_reached = gate_open = false;
    cache_sys.unlink = logged_unlink;
    cache_sys.pause = [](useconds_t) { return 0; };
    std::vector<std::string> helper_deleted, deleter_deleted;
    std::thread helper([&] {
        deleter_log = &helper_deleted;
        cache_section->unlink_help_next();
    });
    ASSERT_TRUE(gate_reached_wait());
    std::atomic<bool> returned{ false };
    std::thread producer = reuse(paths[0], &returned);
    deleter_log = &deleter_deleted;
    cache_section->unlink_next();
    EXPECT_EQ(queued(), 16);
    const int reused[] = { 5, 70, 90 }; // the helper's batch, the deleter's, queued
    for (int i : reused) {
        cache_section->unlink_list_zap(paths[i].c_str());
        std::ofstream(paths[i]) << "new";
    }
    EXPECT_EQ(queued(), 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned);
    gate_let_go();
    producer.join();
    helper.join();
    while (queued() > 0)
        cache_section->unlink_next();

    auto expected = [&](int first, int end) {
        std::vector<std::string> list;
        for (int i = first; i < end; i++) {
            if (i != 5 && i != 90)
                list.push_back(paths[i]);
        }
        return list;
    };
    EXPECT_EQ(helper_deleted, expected(0, 64));
    EXPECT_EQ(deleter_deleted, expected(64, 100));
    for (int i = 0; i < 100; i++) {
        bool reused_path =
            i == 0 || std::find(std::begin(reused), std::end(reused), i) != std::end(reused);
        EXPECT_EQ(text_of(paths[i]), reused_path ? "new" : "") << paths[i];
    }
    pthread_mutex_lock(&cache_section->unlink_lock);
    EXPECT_EQ(cache_section->unlink_helpers_idle, 1);
    EXPECT_TRUE(cache_section->unlink_deleting.empty());
    EXPECT_TRUE(cache_section->unlink_current.empty());
    cache_section->unlink_helpers_idle = 0;
    pthread_mutex_unlock(&cache_section->unlink_lock);
    EXPECT_TRUE(ring_texts().empty());
}

// The deleter pauses after a deletion only while few files are queued: a
// queue that grows faster than the pauses allow is worked off at once, so
// the files of a store that fills quickly do not pile up on the disk.
static std::vector<useconds_t> deleter_pauses;

static int counted_pause(useconds_t usec)
{
    deleter_pauses.push_back(usec);
    return 0;
}

TEST_F(CacheClean, TheDeleterPausesOnlyWhenItIsNotBehind)
{
    deleter_pauses.clear();
    cache_sys.pause = counted_pause;
    // Files already gone: deleting them is no failure.
    for (int i = 0; i < 40; i++)
        cache_section->unlink_list_add((dir.path + "/gone" + std::to_string(i)).c_str());
    std::vector<int> paused_at; // files still queued after each pause
    while (queued() > 0) {
        size_t before = deleter_pauses.size();
        cache_section->unlink_next();
        if (deleter_pauses.size() > before)
            paused_at.push_back(queued());
    }
    EXPECT_EQ(queued(), 0);
    std::vector<int> expected;
    for (int left = 16; left >= 0; left--)
        expected.push_back(left);
    EXPECT_EQ(paused_at, expected);
    for (useconds_t usec : deleter_pauses)
        EXPECT_EQ(usec, 10000u);
    EXPECT_TRUE(ring_texts().empty());
}

// Whether the page at address is mapped in this process.
bool page_mapped(const char *address)
{
    unsigned char resident;
    return mincore(const_cast<char *>(address), 1, &resident) == 0;
}

// A released map is unmapped by the deleter when one runs, with the cache
// lock released; without one, at once. The memory counts drop at once.
TEST_F(CacheClean, ReleasedMapsAreUnmappedByTheDeleterWhenOneRuns)
{
    for (bool deleter : { false, true }) {
        SCOPED_TRACE(deleter ? "deleter runs" : "no deleter");
        options(1u << 30, 0);
        CACHEMAP *entry = object(key(deleter ? 2 : 1), 4096, NOW, 0, true);
        char *mapping = entry->mapping;
        pthread_mutex_lock(&cache_section->unlink_lock);
        cache_section->unlink_running = deleter;
        pthread_mutex_unlock(&cache_section->unlink_lock);

        cache_section->mutex_lock();
        cache_section->mem_delete(entry);
        EXPECT_EQ(cache_section->mem_objects, 0u);
        EXPECT_EQ(cache_section->mem_bytes, 0u);
        EXPECT_EQ(entry->mapping, nullptr);
        cache_section->hash_remove(entry);
        cache_section->cache_free(entry);
        cache_section->unlock();

        EXPECT_EQ(page_mapped(mapping), deleter);
        if (deleter) {
            cache_section->unlink_next();
            EXPECT_FALSE(page_mapped(mapping));
            EXPECT_EQ(queued(), 0);
        }
        pthread_mutex_lock(&cache_section->unlink_lock);
        cache_section->unlink_running = false;
        pthread_mutex_unlock(&cache_section->unlink_lock);
    }
}

// Maps released at once with many files (a cleaning): while more than 16
// files are queued the deleter releases 16 maps before each batch of
// files, at 16 or fewer all that are left.
TEST_F(CacheClean, FilesBehindGoBeforeTheQueuedMaps)
{
    cache_sys.unlink = recorded_unlink;
    cache_sys.pause = [](useconds_t) { return 0; };
    pthread_mutex_lock(&cache_section->unlink_lock);
    cache_section->unlink_running = true;
    pthread_mutex_unlock(&cache_section->unlink_lock);
    std::vector<char *> maps;
    for (int i = 0; i < 40; i++) {
        void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        maps.push_back(static_cast<char *>(map));
        maps.back()[0] = 1;
        cache_section->unmap_later(maps.back(), 4096);
    }
    for (int i = 0; i < 100; i++)
        cache_section->unlink_list_add(("/store/02/" + std::to_string(i)).c_str());
    auto maps_queued = [] {
        pthread_mutex_lock(&cache_section->unlink_lock);
        size_t count = cache_section->unmap_list.size();
        pthread_mutex_unlock(&cache_section->unlink_lock);
        return count;
    };

    struct Turn {
        size_t maps_left;
        size_t files_deleted;
    };
    const Turn turns[] = { { 24, 64 }, { 8, 84 }, { 0, 85 } };
    deleted_paths.clear();
    for (const Turn &turn : turns) {
        cache_section->unlink_next();
        EXPECT_EQ(maps_queued(), turn.maps_left);
        EXPECT_EQ(deleted_paths.size(), turn.files_deleted);
    }
    for (char *map : maps)
        EXPECT_FALSE(page_mapped(map));
    while (queued() > 0)
        cache_section->unlink_next();
    EXPECT_EQ(deleted_paths.size(), 100u);
    pthread_mutex_lock(&cache_section->unlink_lock);
    cache_section->unlink_running = false;
    pthread_mutex_unlock(&cache_section->unlink_lock);
}

TEST_F(CacheClean, ADeletedDiskObjectQueuesItsFile)
{
    options(1u << 30, 0);
    cache_test_store_add(dir.path, 1u << 30);
    CACHEMAP *entry = object(key(1), 100, NOW, CACHE_DISK, false);
    cache_section->mutex_lock();
    char path[1024];
    cache_section->filename(entry, path, sizeof(path));
    cache_section->disk_delete(entry);
    EXPECT_EQ(entry->flags, 0u);
    EXPECT_EQ(store()->entries, 0);
    EXPECT_EQ(store()->used, 0u);
    cache_section->hash_remove(entry);
    cache_section->cache_free(entry);
    cache_section->unlock();
    EXPECT_EQ(cache_section->unlink_list, std::list<std::string>{ path });
}

// --- Flushing the memory.

TEST_F(CacheClean, ForceCleanUnmapsDiskObjectsAndKeepsThemListed)
{
    options(1u << 30, 0);
    cache_test_store_add(dir.path, 1u << 30);
    object(key(1), 100, NOW, CACHE_DISK, true);              // unmapped, stays
    object(key(2), 200, NOW, 0, true);                       // memory only: goes
    object(key(3), 300, NOW, 0, true, 1);                    // held: untouched
    object(key(4), 400, NOW, CACHE_DISK | CACHE_INVALID, true);   // invalid: goes with its file
    cache_section->force_clean();

    cache_section->mutex_lock();
    CACHEMAP *disk = cache_section->hash_find(key(1).c_str());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->flags, static_cast<uint32_t>(CACHE_DISK));
    EXPECT_EQ(disk->mapping, nullptr);
    EXPECT_EQ(cache_section->hash_find(key(2).c_str()), nullptr);
    EXPECT_NE(cache_section->hash_find(key(3).c_str()), nullptr);
    EXPECT_EQ(cache_section->hash_find(key(4).c_str()), nullptr);
    EXPECT_EQ(store()->entries, 1);
    EXPECT_EQ(store()->used, 100u);
    EXPECT_EQ(cache_section->mem_objects, 1u);
    EXPECT_EQ(cache_section->mem_bytes, 300u);
    cache_section->unlock();
    EXPECT_EQ(queued(), 1);
}

TEST_F(CacheClean, AFlushedDiskObjectIsCountedAndMapsAgainOnItsNextHit)
{
    options(1u << 30, 0);
    cache_test_store_add(dir.path, 1u << 30);
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string body(5000, 'z');
    ASSERT_NE(cache_test_store(key(1), header, body), nullptr);
    cache_section->force_clean();

    EXPECT_EQ(cache_section->exists(key(1).c_str()), 1);
    cache_section->mutex_lock();
    EXPECT_EQ(store()->entries, 1);
    EXPECT_EQ(store()->used, header.size() + body.size());
    EXPECT_EQ(cache_section->mem_objects, 0u);
    cache_section->unlock();
    CACHEMAP *entry = cache_section->cache_open(nullptr, key(1).c_str(), nullptr, 0);
    ASSERT_NE(entry, nullptr);
    cache_section->mutex_lock();
    EXPECT_NE(entry->mapping, nullptr);
    EXPECT_EQ(cache_section->mem_objects, 1u);
    cache_section->unlock();
    Filebuf *copy = cache_section->read_filebuf(entry);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->data, copy->size), body);
    delete copy;
    cache_section->cache_close(entry, false);
}

} // namespace
