// Disk stores and their journals: the store a new object goes to, file
// names, the appended and rewritten records, reading journals back, the
// rewrite threshold, rebuilding the stores and the shutdown step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "log.h"
#include "mem.h"

#include "test_cache.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

const time_t T0 = 1700000000;
const char DIGEST[] = "0123456789abcdef0123456789abcdef";

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// What a test sets on an object it puts straight into the table.
struct ObjectRow {
    std::string key;
    uint32_t size = 1000;
    uint32_t flags = CACHE_DISK;
    Store *store = nullptr;
    bool mapped = false;
    int refcount = 0;
};

class CacheJournal : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        ASSERT_FALSE(a.path.empty());
        ASSERT_FALSE(b.path.empty());
        cache_test_clock_set(T0);
        log.start(LOG_CACHE | LOG_ERROR | LOG_WARNING | LOG_DEBUG);
    }

    void TearDown() override
    {
        cache_test_teardown();
        cache_test_clock_real();
    }

    Store *store(int index)
    {
        auto it = cache_section->stores.begin();
        std::advance(it, index);
        return &*it;
    }

    // Puts an object into the table as the object operations leave it, and
    // counts a disk object into its store.
    CACHEMAP *object(const ObjectRow &row)
    {
        CacheSection *c = cache_section;
        c->mutex_lock();
        CACHEMAP *entry = c->cachemap_new(row.key.c_str(), false);
        entry->size = row.size;
        entry->flags = row.flags;
        entry->store = row.store;
        entry->stored = T0 - 100;
        entry->accessed = T0 - 50;
        entry->max_age = 86400;
        entry->validate_age = 3600;
        entry->lm_factor = 20;
        entry->refcount = row.refcount;
        if (row.mapped) {
            void *map = mmap(nullptr, row.size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            entry->mapping = static_cast<char *>(map);
            entry->mapped = row.size;
            entry->flags |= CACHE_MEM;
            c->mem_bytes += row.size;
            c->mem_objects++;
        }
        if (row.store != nullptr && (row.flags & CACHE_DISK)) {
            row.store->entries++;
            row.store->used += row.size;
        }
        c->hash_add(entry);
        c->unlock();
        return entry;
    }

    void journal_add(CACHEMAP *entry)
    {
        cache_section->mutex_lock();
        cache_section->journal_add(entry);
        cache_section->unlock();
    }

    void update()
    {
        cache_section->mutex_lock();
        cache_section->update();
        cache_section->unlock();
    }

    // An empty table and one store of 1 MiB in a without a journal.
    void fresh_store()
    {
        cache_table_clear();
        cache_test_rules_clear();
        unlink((a.path + "/journal").c_str());
        cache_test_clock_set(T0);
        cache_test_store_add(a.path, 1 << 20);
    }

    // The object of key as the table holds it (no reference), or null.
    CACHEMAP *find(const std::string &key) { return cache_find(key.c_str()); }

    LogCapture log;
    CacheTempDir a, b;
};

// --- Choosing a store.

struct SelectCase {
    const char *label;
    int choice;
    uint64_t limit[2];
    uint64_t used[2];
    const char *profiles[2];
    int expected = -1;       // store index, -1 for none
    bool first_full = false; // the first store's disk-full mark afterwards
};

TEST_F(CacheJournal, SelectStoreTakesTheSmallestValueAndTheFirstOfEquals)
{
    const SelectCase cases[] = {
        { "choice 0, both empty: the first", 0, { 1000, 1000 }, { 0, 0 }, { "", "" }, 0, false },
        { "choice 0, fewest bytes", 0, { 1000, 1000 }, { 500, 400 }, { "", "" }, 1, false },
        { "choice 0, over its limit but smallest", 0, { 100, 100000 }, { 200, 300 }, { "", "" },
          0, true },
        { "choice 1, 40 % against 39.9 %: 40 and 39", 1, { 1000, 1000 }, { 400, 399 }, { "", "" },
          1, false },
        { "choice 1, 40 % against 40.9 %: equal, the first", 1, { 1000, 1000 }, { 400, 409 },
          { "", "" }, 0, false },
        { "choice 2: no store", 2, { 1000, 1000 }, { 0, 0 }, { "", "" }, -1, false },
        { "profiles that do not match are skipped", 0, { 1000, 1000 }, { 0, 500 },
          { "staff", "" }, 1, false },
        { "a size limit of 0 is not used", 0, { 0, 1000 }, { 0, 500 }, { "", "" }, 1, false },
    };
    CONNECTION_T connection;
    connection.profiles.push_back("guests");
    for (const SelectCase &c : cases) {
        SCOPED_TRACE(c.label);
        cache_test_rules_clear();
        CacheTestOptions options;
        options.storechoice = c.choice;
        cache_test_options(options);
        cache_test_store_add(a.path, c.limit[0], 0, 0, c.profiles[0]);
        cache_test_store_add(b.path, c.limit[1], 0, 0, c.profiles[1]);
        cache_section->mutex_lock();
        store(0)->used = c.used[0];
        store(1)->used = c.used[1];
        CACHEMAP entry;
        cache_section->select_store(&connection, &entry);
        Store *expected = c.expected < 0 ? nullptr : store(c.expected);
        EXPECT_EQ(entry.store, expected);
        EXPECT_EQ(store(0)->disk_full, c.first_full);
        cache_section->unlock();
    }
}

TEST_F(CacheJournal, FilenameIsChainThenDigestOfTheKey)
{
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP entry;
    entry.key = const_cast<char *>("http://example.com:80/index.html");
    entry.store = store(0);
    char path[1024];
    cache_section->mutex_lock();
    unsigned chain = cache_section->filename(&entry, path, sizeof(path));
    cache_section->unlock();
    entry.key = nullptr;
    EXPECT_EQ(chain, 0x22u);
    EXPECT_EQ(std::string(path), a.path + "/22/acc736f79c12ee55bfc04a025efb157a");
}

// --- Records.

TEST_F(CacheJournal, AppendedRecordsBreakFirstAndTheRewriteBreaksLast)
{
    cache_test_store_add(a.path, 1 << 20);
    const std::string journal = a.path + "/journal";
    ASSERT_EQ(read_file(journal), "");   // rewritten empty after it was read
    CACHEMAP *one = object({ "http://h:80/one", 1234, CACHE_DISK, store(0) });
    CACHEMAP *two = object({ "http://h:80/two", 99, CACHE_DISK | CACHE_INVALID, store(0) });
    cache_section->mutex_lock();
    strcpy(two->digest, DIGEST);
    cache_section->unlock();
    journal_add(one);
    journal_add(two);
    const std::string one_fields = "128\thttp://h:80/one\t1234\t1699999900\t1699999950\t0\t86400"
                                   "\t3600\t20\t0";
    const std::string two_fields = std::string("130\thttp://h:80/two\t99\t1699999900\t1699999950"
                                               "\t0\t86400\t3600\t20\t") + DIGEST;
    EXPECT_EQ(read_file(journal), "\n" + one_fields + "\n" + two_fields);
    EXPECT_EQ(ring_count("cache: opened new " + journal), 1);

    cache_test_clock_advance(30);
    cache_section->mutex_lock();
    cache_section->journal_write(store(0));
    EXPECT_EQ(store(0)->journal, -1);
    EXPECT_EQ(store(0)->records, 0u);
    EXPECT_EQ(store(0)->last_rewrite, T0 + 30);
    cache_section->unlock();
    std::string rewritten = read_file(journal);
    EXPECT_TRUE(rewritten == one_fields + "\n" + two_fields + "\n" ||
                rewritten == two_fields + "\n" + one_fields + "\n")
        << rewritten;
    EXPECT_FALSE(file_exists(a.path + "/journal.new"));
    EXPECT_EQ(ring_count("cache: writing new journal for " + a.path), 2);
}

// Every field of a record is written as printf's conversions write it,
// extreme values included (a negative time is written as an unsigned long).
struct FieldsCase {
    const char *label;
    uint32_t flags;
    uint32_t size;
    time_t stored;
    time_t accessed;
    uint32_t ages[3];   // min_age, max_age, validate_age
    uint32_t lm_factor;
    const char *digest;
};

TEST_F(CacheJournal, RecordFieldsAreWrittenAsTheirPrintfConversions)
{
    const FieldsCase cases[] = {
        { "zeros", 0, 0, 0, 0, { 0, 0, 0 }, 0, "0" },
        { "every flag bit, largest numbers", 0xFFFFFFFFu, UINT32_MAX, 2147483647, 2147483647,
          { UINT32_MAX, UINT32_MAX, UINT32_MAX }, UINT32_MAX, DIGEST },
        { "times before the epoch", CACHE_DISK | CACHE_INVALID, 7, -1, -2147483647,
          { 1, 22, 333 }, 4444, "" },
    };
    cache_test_store_add(a.path, 1 << 20);
    const std::string journal = a.path + "/journal";
    std::string expected;
    for (const FieldsCase &f : cases) {
        SCOPED_TRACE(f.label);
        std::string key = std::string("http://h:80/") + f.label;
        CACHEMAP *entry = object({ key, 1, CACHE_DISK, store(0) });
        cache_section->mutex_lock();
        entry->flags = f.flags;
        entry->size = f.size;
        entry->stored = f.stored;
        entry->accessed = f.accessed;
        entry->min_age = f.ages[0];
        entry->max_age = f.ages[1];
        entry->validate_age = f.ages[2];
        entry->lm_factor = f.lm_factor;
        strcpy(entry->digest, f.digest);
        cache_section->unlock();
        journal_add(entry);
        // The record is made: the object goes back to flags it can be freed
        // with (every bit set claims a condition variable it never had).
        cache_section->mutex_lock();
        entry->flags = CACHE_DISK;
        cache_section->unlock();
        char line[512];
        snprintf(line, sizeof(line), "\n%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s",
                 static_cast<int>(f.flags), entry->key, static_cast<size_t>(f.size),
                 static_cast<unsigned long>(f.stored), static_cast<unsigned long>(f.accessed),
                 static_cast<unsigned long>(f.ages[0]), static_cast<unsigned long>(f.ages[1]),
                 static_cast<unsigned long>(f.ages[2]), f.lm_factor, f.digest);
        expected += line;
    }
    cache_section->mutex_lock();
    cache_section->unlock();
    EXPECT_EQ(read_file(journal), expected);
}

TEST_F(CacheJournal, AnOverlongRecordIsCutTo8191Characters)
{
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP *entry = object({ "http://h:80/" + std::string(9000, 'x'), 10, CACHE_DISK, store(0) });
    journal_add(entry);
    std::string text = read_file(a.path + "/journal");
    EXPECT_EQ(text.size(), 8191u);
    EXPECT_EQ(text.substr(0, 17), "\n128\thttp://h:80/");
}

TEST_F(CacheJournal, AJournalThatCannotBeOpenedIsLoggedAndTriedAgain)
{
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP *entry = object({ "http://h:80/a", 10, CACHE_DISK, store(0) });
    cache_sys.open = [](const char *, int, mode_t) {
        errno = EIO;
        return -1;
    };
    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->journal_add(entry), -1);
    cache_sys.open = cache_sys_default.open;
    EXPECT_EQ(cache_section->journal_add(entry), 1);
    cache_section->unlock();
    EXPECT_EQ(ring_lines_with("error: [system: open:5:Input/output error], in journal_add, "
                              "unable to open file " + a.path + "/journal"),
              1);
}

// What a store's journal holds after records were queued under the cache
// lock: they are written, in order, once the lock is released, by whoever
// holds the journal then, or before a rewrite.
struct QueueCase {
    const char *label;
    // Runs with the journal open; one and two are in the table, unrecorded.
    std::function<void(CACHEMAP *one, CACHEMAP *two)> steps;
    const char *expected;  // after the opening record; ONE, TWO, NEW: lines
};

TEST_F(CacheJournal, QueuedRecordsReachTheJournalInOrder)
{
    CacheSection *c = cache_section;
    auto queue = [c](CACHEMAP *entry) { c->journal_add(entry); };
    auto in_file = [this]() { return read_file(a.path + "/journal"); };
    const QueueCase cases[] = {
        { "written when the lock is released, in the order queued",
          [&](CACHEMAP *one, CACHEMAP *two) {
              c->mutex_lock();
              queue(two);
              queue(one);
              EXPECT_EQ(in_file().find("/two"), std::string::npos);
              c->unlock();
          },
          "TWO ONE" },
        { "queued while another thread writes the journal: written by that thread",
          [&](CACHEMAP *one, CACHEMAP *two) {
              c->mutex_lock();
              queue(one);
              c->journal_drain(store(0), false);   // writes one, holds the journal
              c->unlock();
              std::thread([&] {
                  ThreadSlot slot;
                  c->mutex_lock();
                  queue(two);
                  c->unlock();                     // finds the journal held
              }).join();
              EXPECT_EQ(in_file().find("/two"), std::string::npos);
              c->journal_release(store(0));
          },
          "ONE TWO" },
        { "a release that passes them by leaves them to the writer's next turn",
          [&](CACHEMAP *one, CACHEMAP *) {
              c->mutex_lock();
              queue(one);
              c->Section::unlock();           // as a condition wait lets it go
              EXPECT_EQ(in_file().find("/one"), std::string::npos);
              c->touch_write();
          },
          "ONE" },
        { "a rewrite writes them first and is not followed by them",
          [&](CACHEMAP *one, CACHEMAP *) {
              c->mutex_lock();
              queue(one);
              one->size = 77;
              cache_test_clock_advance(30);
              c->journal_write(store(0));
              c->unlock();
          },
          "NEW" },
        { "shutdown writes them before its rewrite",
          [&](CACHEMAP *one, CACHEMAP *) {
              c->mutex_lock();
              queue(one);
              one->size = 77;
              static_cast<Section *>(c)->unlock();
              cache_test_clock_advance(30);
              c->graceful_exit();
              EXPECT_TRUE(store(0)->journal_queue.empty());
          },
          "NEW" },
    };
    const std::string opening = "\n128\thttp://h:80/open\t10\t1699999900\t1699999950\t0\t86400"
                                "\t3600\t20\t0";
    auto line = [](const char *name, uint32_t size) {
        return "128\thttp://h:80/" + std::string(name) + "\t" + std::to_string(size) +
               "\t1699999900\t1699999950\t0\t86400\t3600\t20\t0";
    };
    for (const QueueCase &q : cases) {
        SCOPED_TRACE(q.label);
        fresh_store();
        CACHEMAP *open = object({ "http://h:80/open", 10, CACHE_DISK, store(0) });
        CACHEMAP *one = object({ "http://h:80/one", 11, CACHE_DISK, store(0) });
        CACHEMAP *two = object({ "http://h:80/two", 12, CACHE_DISK, store(0) });
        journal_add(open);
        ASSERT_EQ(in_file(), opening);
        q.steps(one, two);
        std::string expected = opening;
        std::string words = q.expected;
        if (words == "NEW") {
            // The table as it stands, one record per object, no appended record.
            std::string text = in_file();
            EXPECT_EQ(text.size(), 3 + line("open", 10).size() + line("one", 77).size() +
                                       line("two", 12).size()) << text;
            EXPECT_NE(text.find(line("one", 77) + "\n"), std::string::npos) << text;
            EXPECT_EQ(text.find(line("one", 11)), std::string::npos) << text;
            EXPECT_EQ(ring_lines_with("failed to write to"), 0);
            continue;
        }
        for (size_t at = 0; at < words.size(); at += 4)
            expected += "\n" + (words.compare(at, 3, "ONE") == 0 ? line("one", 11)
                                                                 : line("two", 12));
        EXPECT_EQ(in_file(), expected);
    }
}

// Several threads queue records and release the lock at once, some of
// the releases finding the journal held: every record reaches the journal
// once, whole, in the order queued under the lock. One more thread
// completes its object again and again as a finishing writer and the sync
// step do: the record it tries while the completion waits is not written,
// and the completion's record takes its place in the order when the step
// after the sync queues it, with the object's state then.
TEST_F(CacheJournal, RecordsOfManyReleasersAtOnceReachTheJournalInTheOrderQueued)
{
    const int threads = 8;
    const int each = 300 / TEST_VOLUME_DIVISOR + 20;
    CacheSection *c = cache_section;
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP *open = object({ "http://h:80/open", 10, CACHE_DISK, store(0) });
    journal_add(open);
    std::vector<CACHEMAP *> objects;
    for (int t = 0; t < threads; t++)
        objects.push_back(object({ "http://h:80/t" + std::to_string(t), 1, CACHE_DISK, store(0) }));

    CACHEMAP *completed = object({ "http://h:80/done", 1, CACHE_DISK, store(0) });
    std::vector<std::string> order;   // the records as queued (cache lock)
    auto record_of = [&](CACHEMAP *entry) {
        return "\n128\t" + std::string(entry->key) + "\t" + std::to_string(entry->size) +
               "\t1699999900\t1699999950\t0\t86400\t3600\t20\t0";
    };
    std::vector<std::thread> running;
    running.emplace_back([&] {
        ThreadSlot slot;
        for (int i = 0; i < each; i++) {
            c->mutex_lock();
            uint64_t ticket = c->completion_list(completed);
            c->journal_add(completed);      // waits for the completion
            c->unlock();
            c->mutex_lock();
            completed->size = static_cast<uint32_t>(order.size());
            c->completion_write(completed, ticket, true);
            order.push_back(record_of(completed));
            c->unlock();
        }
    });
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&, t] {
            ThreadSlot slot;
            for (int i = 0; i < each; i++) {
                c->mutex_lock();
                CACHEMAP *entry = objects[t];
                entry->size = static_cast<uint32_t>(order.size());
                c->journal_add(entry);
                order.push_back(record_of(entry));
                c->unlock();
            }
        });
    }
    for (std::thread &thread : running)
        thread.join();
    c->mutex_lock();
    c->unlock();

    std::string expected = "\n128\thttp://h:80/open\t10\t1699999900\t1699999950\t0\t86400"
                           "\t3600\t20\t0";
    for (const std::string &record : order)
        expected += record;
    EXPECT_EQ(order.size(), static_cast<size_t>((threads + 1) * each));
    EXPECT_TRUE(c->completions.empty());
    EXPECT_TRUE(store(0)->journal_queue.empty());
    EXPECT_EQ(read_file(a.path + "/journal"), expected);
    EXPECT_EQ(ring_lines_with("failed to write to"), 0);
}

// Records queued under the cache lock are written by its release whatever
// releases it: the section's own code (atomic_read, load, save) lets the
// lock go through a Section.
TEST_F(CacheJournal, ARecordQueuedIsWrittenByAReleaseThroughTheSection)
{
    CacheSection *c = cache_section;
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP *entry = object({ "http://h:80/s", 10, CACHE_DISK, store(0) });
    c->mutex_lock();
    c->unlock();
    std::string before = read_file(a.path + "/journal");

    Section *section = c;
    section->mutex_lock();
    c->journal_add(entry);
    section->unlock();
    EXPECT_TRUE(store(0)->journal_queue.empty());
    const std::string record = "\n128\thttp://h:80/s\t10\t1699999900\t1699999950\t0\t86400"
                               "\t3600\t20\t0";
    EXPECT_EQ(read_file(a.path + "/journal"), before + record);

    // A completion's record, queued after its sync, goes the same way.
    c->mutex_lock();
    uint64_t ticket = c->completion_list(entry);
    c->unlock();
    section->mutex_lock();
    c->completion_write(entry, ticket, true);
    section->unlock();
    EXPECT_TRUE(store(0)->journal_queue.empty());
    EXPECT_EQ(read_file(a.path + "/journal"), before + record + record);
}

// The writer thread's touch turn never waits for a journal that another
// thread holds while it holds the cache lock. With the journal open the
// touch's record is queued, and the holder writes it as it lets the
// journal go; with the journal closed (the turn would have to open it)
// the store's touches stay queued for the next turn. Either way the turn
// returns while the journal is held.
TEST_F(CacheJournal, ATouchTurnNeverWaitsForAJournalHeldElsewhere)
{
    const struct {
        const char *label;
        bool journal_open;
        bool written_by_holder;  // the record is in the journal once the holder let it go
    } rows[] = {
        { "journal open: queued, written by the holder", true, true },
        { "journal closed: left for the next turn", false, false },
    };
    CacheSection *c = cache_section;
    const std::string record = "\n128\thttp://h:80/t\t10\t1699999900\t" +
                               std::to_string(T0 + 100) + "\t0\t86400\t3600\t20\t0";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        fresh_store();
        CACHEMAP *entry = object({ "http://h:80/t", 10, CACHE_DISK, store(0) });
        journal_add(entry);
        ASSERT_GE(store(0)->journal, 0);
        if (!row.journal_open) {
            c->journal_drain(store(0), false);
            close(store(0)->journal);
            store(0)->journal = -1;
            c->journal_release(store(0));
        }
        cache_test_clock_set(T0 + 100);
        c->touch(entry, 0);
        ASSERT_TRUE(entry->touched);

        pthread_mutex_lock(&store(0)->journal_lock);   // another thread writes the journal
        auto turn = std::async(std::launch::async, [c] {
            ThreadSlot slot;
            c->touch_write();
        });
        const bool returned = turn.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the turn waited for the journal";
        EXPECT_EQ(read_file(a.path + "/journal").find(record), std::string::npos);
        // The holder lets the journal go as every holder does.
        c->journal_release(store(0));
        turn.wait();
        EXPECT_EQ(entry->touched, !row.written_by_holder);
        EXPECT_EQ(read_file(a.path + "/journal").find(record) != std::string::npos,
                  row.written_by_holder);

        // The next turn leaves the record written once.
        c->touch_write();
        const std::string journal = read_file(a.path + "/journal");
        const size_t at = journal.find(record);
        EXPECT_NE(at, std::string::npos) << journal;
        EXPECT_EQ(journal.find(record, at + 1), std::string::npos) << journal;
        EXPECT_FALSE(entry->touched);
    }
}

// --- Reading journals.

struct ReadCase {
    const char *label;
    std::string journal;      // written to "journal" ("" with new_only: "journal.new")
    bool new_only = false;
    const char *key = nullptr; // the object looked at
    bool present = false;
    uint32_t flags = 0;
    uint32_t size = 0;
    time_t stored = 0;
    uint32_t max_age = 0;
    const char *digest = nullptr;
    int queued = 0;           // files queued for deletion
};

TEST_F(CacheJournal, ReadingKeepsObjectsThatEndedOnDiskAndSkipsWhatDoesNotParse)
{
    const std::string k = "http://h:80/k";
    const std::string tail = "128\thttp://h:80/tail\t10\t1000\t1000";
    const std::string nine = "128\t" + k + "\t10\t1000\t1001\t1\t2\t3\t4\t";
    const ReadCase cases[] = {
        { "4 fields: skipped", "128\t" + k + "\t10\t1000", false, k.c_str(), false },
        { "5 fields: ages of the first rule without profiles", "128\t" + k + "\t10\t1000\t1001",
          false, k.c_str(), true, CACHE_DISK, 10, 1000, 7200, "0" },
        { "8 fields: still the rule's ages", "128\t" + k + "\t10\t1000\t1001\t1\t2\t3", false,
          k.c_str(), true, CACHE_DISK, 10, 1000, 7200, "0" },
        { "9 fields: the record's ages", "128\t" + k + "\t10\t1000\t1001\t1\t2\t3\t4", false,
          k.c_str(), true, CACHE_DISK, 10, 1000, 2, "0" },
        { "10 fields: the digest", "128\t" + k + "\t10\t1000\t1001\t1\t2\t3\t4\t" + DIGEST, false,
          k.c_str(), true, CACHE_DISK, 10, 1000, 2, DIGEST },
        { "11 fields: the digest is field 10",
          "128\t" + k + "\t10\t1000\t1001\t1\t2\t3\t4\t" + DIGEST + "\textra", false, k.c_str(),
          true, CACHE_DISK, 10, 1000, 2, DIGEST },
        { "the last record INVALID: deleted, file queued",
          "\n128\t" + k + "\t10\t1000\t1001\n130\t" + k + "\t10\t1000\t1001", false, k.c_str(),
          false, 0, 0, 0, 0, nullptr, 1 },
        { "the last record WRITING", "129\t" + k + "\t10\t1000\t1001", false, k.c_str(), false,
          0, 0, 0, 0, nullptr, 1 },
        { "the last record DISCARD", "4224\t" + k + "\t10\t1000\t1001", false, k.c_str(), false,
          0, 0, 0, 0, nullptr, 1 },
        { "a later record wins", "130\t" + k + "\t10\t1000\t1001\n128\t" + k + "\t20\t1002\t1003",
          false, k.c_str(), true, CACHE_DISK, 20, 1002, 7200, "0" },
        { "empty fields are dropped", "128\t\t" + k + "\t\t10\t1000\t\t1001\t", false, k.c_str(),
          true, CACHE_DISK, 10, 1000, 7200, "0" },
        { "CRLF line ends", "128\t" + k + "\t10\t1000\t1001\t1\t2\t3\t4\t" + DIGEST + "\r\n",
          false, k.c_str(), true, CACHE_DISK, 10, 1000, 2, DIGEST },
        { "an overlong line is consumed whole",
          "128\thttp://h:80/" + std::string(8200, 'x') + "\t" + tail + "\n", false,
          "http://h:80/tail", false },
        { "a line of 8191 characters is read",
          nine + std::string(8191 - nine.size(), '0'),
          false, k.c_str(), true, CACHE_DISK, 10, 1000, 2, "00000000000000000000000000000000" },
        { "a digest over 32 characters is cut",
          "128\t" + k + "\t10\t1000\t1001\t1\t2\t3\t4\t" + DIGEST + "ffff", false, k.c_str(), true,
          CACHE_DISK, 10, 1000, 2, DIGEST },
        { "stored bytes 4294967295 are kept", "128\t" + k + "\t4294967295\t1000\t1001", false,
          k.c_str(), true, CACHE_DISK, 4294967295u, 1000, 7200, "0" },
        { "stored bytes above 4294967295: skipped", "128\t" + k + "\t4294967296\t1000\t1001",
          false, k.c_str(), false },
        { "negative stored bytes: skipped", "128\t" + k + "\t-10\t1000\t1001", false, k.c_str(),
          false },
        { "a 20-digit time is clamped", "128\t" + k + "\t10\t99999999999999999999\t1001", false,
          k.c_str(), true, CACHE_DISK, 10, 2147483647, 7200, "0" },
        { "non-numeric and negative numbers", "128\t" + k + "\t10\tsoon\t-5\tx\t-1\t3\t4", false,
          k.c_str(), true, CACHE_DISK, 10, 0, 0, "0" },
        { "unknown flag bits are dropped", "16512\t" + k + "\t10\t1000\t1001", false, k.c_str(),
          true, CACHE_DISK, 10, 1000, 7200, "0" },
        { "a key holding 0x01: skipped", "128\thttp://h:80/\x01k\t10\t1000\t1",
          false, "http://h:80/\x01k", false },
        { "a key holding DEL: skipped", "128\thttp://h:80/\x7fk\t10\t1000\t1", false,
          "http://h:80/\x7fk", false },
        { "a line holding a NUL byte: skipped",
          "128\t" + k + std::string("\t10\t1000\t10\0 01", 15), false, k.c_str(), false },
        { "only journal.new: read from it", "128\t" + k + "\t10\t1000\t1001", true, k.c_str(),
          true, CACHE_DISK, 10, 1000, 7200, "0" },
        { "binary bytes", "\xff\xfe\x01\t\t\t\t\t\t\n\x80", false, k.c_str(), false },
        { "empty", "", false, k.c_str(), false },
    };
    cache_test_refresh_add(1, 0, 7200, 60, 10);
    cache_test_store_add(a.path, 1 << 30);
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.label);
        cache_table_clear();
        unlink((a.path + "/journal").c_str());
        write_file(a.path + (c.new_only ? "/journal.new" : "/journal"), c.journal);
        cache_section->mutex_lock();
        Store *s = store(0);
        s->entries = 0;
        s->used = 0;
        cache_section->journal_read(s);
        CACHEMAP *entry = cache_section->hash_find(c.key);
        EXPECT_EQ(entry != nullptr, c.present);
        if (entry != nullptr && c.present) {
            EXPECT_EQ(entry->flags, c.flags);
            EXPECT_EQ(entry->size, c.size);
            EXPECT_EQ(entry->stored, c.stored);
            EXPECT_EQ(entry->max_age, c.max_age);
            EXPECT_STREQ(entry->digest, c.digest);
            EXPECT_EQ(entry->store, s);
            EXPECT_EQ(s->entries, 1);
            EXPECT_EQ(s->used, c.size);
        } else {
            EXPECT_EQ(s->entries, 0);
            EXPECT_EQ(s->used, 0u);
        }
        EXPECT_EQ(cache_section->hash_find("http://h:80/tail"), nullptr);
        pthread_mutex_lock(&cache_section->unlink_lock);
        EXPECT_EQ(cache_section->unlink_count, c.queued);
        pthread_mutex_unlock(&cache_section->unlink_lock);
        cache_section->unlock();
        unlink((a.path + "/journal.new").c_str());
    }
}

TEST_F(CacheJournal, AMillionRecordsOfABusyStoreAreRead)
{
    // A million records; a tenth of them in a sanitizer build.
    const int records = 1000000 / TEST_VOLUME_DIVISOR;
    cache_test_store_add(a.path, 1ull << 40);
    {
        std::ofstream out(a.path + "/journal", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < records; i++)
            out << "\n" << (i % 7 == 0 ? 130 : 128) << "\thttp://h:80/" << i % 10000 << "\t"
                << 1000 + i % 10000 << "\t1700000000\t" << 1700000000 + i
                << "\t0\t86400\t3600\t20\t0";
    }
    cache_section->mutex_lock();
    Store *s = store(0);
    s->entries = 0;
    s->used = 0;
    auto start = std::chrono::steady_clock::now();
    cache_section->journal_read(s);
    auto took = std::chrono::steady_clock::now() - start;
    // The last record of key k is i = records - 10000 + k: 128 unless
    // i % 7 == 0.
    int kept = 0;
    uint64_t used = 0;
    for (int k = 0; k < 10000; k++) {
        if ((records - 10000 + k) % 7 == 0)
            continue;
        kept++;
        used += 1000 + k;
    }
    EXPECT_EQ(s->entries, kept);
    EXPECT_EQ(s->used, used);
    cache_section->unlock();
    std::cout << "[ figure   ] " << records << " records read in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(CacheJournal, AMissingJournalIsAWarningOnlyWhenObjectFilesAreLeft)
{
    const std::string warning =
        "warning: cache:  store: " + a.path + " journal missing, all cached objects have been lost";
    cache_test_store_add(a.path, 1 << 20);
    unlink((a.path + "/journal").c_str());
    unlink((a.path + "/journal.new").c_str());
    const struct {
        const char *label;
        const char *chain;   // a chain directory made before the read, or null
        const char *file;    // a file made in it, or null
        int warnings;
    } cases[] = {
        { "an empty store directory: a fresh install", nullptr, nullptr, 0 },
        { "an empty chain directory", "3f", nullptr, 0 },
        { "an object file in a chain directory", "3f", "0123456789abcdef0123456789abcdef", 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.chain != nullptr)
            mkdir((a.path + "/" + c.chain).c_str(), 0755);
        if (c.file != nullptr)
            write_file(a.path + "/" + c.chain + "/" + c.file, "HTTP/1.1 200 OK\r\n\r\n");
        log.start();
        cache_section->mutex_lock();
        cache_section->journal_read(store(0));
        cache_section->unlock();
        EXPECT_EQ(ring_count(warning), c.warnings);
    }
    unlink((a.path + "/3f/0123456789abcdef0123456789abcdef").c_str());
    rmdir((a.path + "/3f").c_str());
}

TEST_F(CacheJournal, AnInvalidatedRecordWhoseFileIsGoneLogsNoError)
{
    cache_test_store_add(a.path, 1 << 20);
    write_file(a.path + "/journal", "\n130\thttp://h:80/gone\t1000\t1700000000\t1700000000"
                                    "\t0\t86400\t3600\t20\t0");
    log.start();
    cache_section->mutex_lock();
    cache_section->journal_read(store(0));
    EXPECT_EQ(cache_section->hash_find("http://h:80/gone"), nullptr);
    cache_section->unlock();
    pthread_mutex_lock(&cache_section->unlink_lock);
    ASSERT_EQ(cache_section->unlink_count, 1);
    pthread_mutex_unlock(&cache_section->unlink_lock);
    cache_section->unlink_next();
    for (const std::string &line : ring_texts())
        EXPECT_EQ(line.find("error:"), std::string::npos) << line;
    pthread_mutex_lock(&cache_section->unlink_lock);
    EXPECT_EQ(cache_section->unlink_count, 0);
    pthread_mutex_unlock(&cache_section->unlink_lock);
}

TEST_F(CacheJournal, AKeyInTwoStoresBelongsToTheLaterOrEqualStoredTime)
{
    const std::string k = "http://h:80/k";
    const struct {
        const char *label;
        time_t second_stored;
        int owner;
    } cases[] = {
        { "earlier in the second store", 999, 0 },
        { "equal", 1000, 1 },
        { "later", 1001, 1 },
    };
    cache_test_store_add(a.path, 1 << 20);
    cache_test_store_add(b.path, 1 << 20);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        cache_table_clear();
        write_file(a.path + "/journal", "128\t" + k + "\t10\t1000\t1000\n");
        write_file(b.path + "/journal",
                   "128\t" + k + "\t20\t" + std::to_string(c.second_stored) + "\t1000\n");
        update();
        CACHEMAP *entry = find(k);
        ASSERT_NE(entry, nullptr);
        cache_section->mutex_lock();
        EXPECT_EQ(entry->store, store(c.owner));
        EXPECT_EQ(entry->size, c.owner == 0 ? 10u : 20u);
        EXPECT_EQ(store(c.owner)->entries, 1);
        EXPECT_EQ(store(c.owner)->used, entry->size);
        EXPECT_EQ(store(1 - c.owner)->entries, 0);
        EXPECT_EQ(store(1 - c.owner)->used, 0u);
        cache_section->unlock();
    }
}

// --- Rewriting.

TEST_F(CacheJournal, ARewriteSkippedWithin30SecondsHappensAtALaterRecord)
{
    CacheTestOptions options;
    options.journalsize = 3;
    cache_test_options(options);
    cache_test_store_add(a.path, 1 << 20);   // read and rewritten at T0
    const std::string journal = a.path + "/journal";
    CACHEMAP *entry = object({ "http://h:80/a", 10, CACHE_DISK, store(0) });

    cache_test_clock_advance(1);
    for (int i = 0; i < 3; i++)
        journal_add(entry);
    cache_section->mutex_lock();
    EXPECT_EQ(store(0)->records, 3u);           // the threshold met within 30 s
    EXPECT_EQ(store(0)->last_rewrite, T0);
    cache_section->unlock();
    EXPECT_EQ(read_file(journal).substr(0, 1), "\n");

    cache_test_clock_advance(29);
    journal_add(entry);
    cache_section->mutex_lock();
    EXPECT_EQ(store(0)->records, 0u);
    EXPECT_EQ(store(0)->last_rewrite, T0 + 30);
    cache_section->unlock();
    EXPECT_EQ(read_file(journal),
              "128\thttp://h:80/a\t10\t1699999900\t1699999950\t0\t86400\t3600\t20\t0\n");

    // A rewrite time of 0 (a rebuild, the shutdown) passes the guard.
    cache_test_clock_advance(1);
    cache_section->mutex_lock();
    store(0)->last_rewrite = 0;
    store(0)->records = 7;
    cache_section->journal_write(store(0));
    EXPECT_EQ(store(0)->records, 0u);
    EXPECT_EQ(store(0)->last_rewrite, T0 + 31);
    cache_section->unlock();
}

TEST_F(CacheJournal, ANewJournalThatCannotBeMadeLeavesTheOldOne)
{
    cache_test_store_add(a.path, 1 << 20);
    write_file(a.path + "/journal", "\n128\thttp://h:80/a\t10\t1000\t1000");
    ASSERT_EQ(mkdir((a.path + "/journal.new").c_str(), 0755), 0);
    cache_section->mutex_lock();
    store(0)->last_rewrite = 0;
    cache_section->journal_write(store(0));
    cache_section->unlock();
    EXPECT_EQ(read_file(a.path + "/journal"), "\n128\thttp://h:80/a\t10\t1000\t1000");
    EXPECT_EQ(ring_count("error: cache: failed to open new journal: " + a.path + "/journal.new"),
              1);
    rmdir((a.path + "/journal.new").c_str());
}

// What the cleaner's rewrite runs inside its sync of the new journal.
static std::function<void()> rewrite_during_sync;

static int rewrite_fsync(int fd)
{
    if (rewrite_during_sync)
        rewrite_during_sync();
    return cache_sys_default.fsync(fd);
}

static void clean_running_set(bool running)
{
    cache_section->mutex_lock();
    cache_section->clean_running = running;
    cache_section->unlock();
}

// With a cleaner thread, a request that meets the threshold only asks for
// the rewrite; the thread writes and syncs the new journal holding no lock,
// and what is appended meanwhile follows the table's records in it. A
// rewrite in place made meanwhile (a rebuild, the shutdown) wins.
TEST_F(CacheJournal, TheCleanersRewriteKeepsWhatIsAppendedWhileItWrites)
{
    CacheTestOptions options;
    options.journalsize = 3;
    cache_test_options(options);
    cache_test_store_add(a.path, 1 << 20);   // read and rewritten at T0
    const std::string journal = a.path + "/journal";
    CACHEMAP *x = object({ "http://h:80/x", 10, CACHE_DISK, store(0) });
    object({ "http://h:80/y", 20, CACHE_DISK, store(0) });
    CACHEMAP *z = object({ "http://h:80/z", 30, CACHE_DISK, store(0) });
    clean_running_set(true);
    cache_sys.fsync = rewrite_fsync;

    struct Case {
        const char *name;
        bool in_place;   // a rewrite in place during the sync
    };
    const Case cases[] = {
        { "records appended during the sync follow the snapshot", false },
        { "a rewrite in place during the sync gives this one up", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache_test_clock_advance(30);   // past the guard
        const std::string before = read_file(journal);
        for (int i = 0; i < 3; i++)
            journal_add(x);
        cache_section->mutex_lock();
        EXPECT_TRUE(store(0)->rewrite_due);
        EXPECT_TRUE(cache_section->rewrite_asked);
        cache_section->rewrite_asked = false;   // the cleaner's turn takes it
        EXPECT_EQ(store(0)->last_rewrite, c.in_place ? T0 + 30 : T0);   // asked, not made
        cache_section->unlock();
        EXPECT_EQ(read_file(journal).substr(0, before.size()), before);   // appended to

        bool ran = false;
        rewrite_during_sync = [&] {
            ran = true;
            EXPECT_FALSE(cache_section->mutex_held());
            EXPECT_EQ(pthread_mutex_trylock(&store(0)->journal_lock), 0);
            pthread_mutex_unlock(&store(0)->journal_lock);
            cache_section->mutex_lock();
            x->accessed = T0 + 500;
            z->flags |= CACHE_INVALID;
            cache_section->journal_add(x);
            cache_section->journal_add(z);
            if (c.in_place) {
                store(0)->last_rewrite = 0;
                cache_section->journal_write(store(0));
            }
            cache_section->unlock();
            rewrite_during_sync = nullptr;
        };
        EXPECT_TRUE(cache_section->journal_rewrite_next());
        EXPECT_FALSE(cache_section->journal_rewrite_next());   // nothing more asked
        EXPECT_TRUE(ran);
        cache_section->mutex_lock();
        EXPECT_FALSE(store(0)->rewrite_due);
        EXPECT_EQ(store(0)->rewrite_ticket, 0u);
        EXPECT_TRUE(store(0)->rewrite_tail.empty());
        cache_section->unlock();

        // The new journal: the table's records, each line break last, then
        // the two appended meanwhile, in their order, each break first. In
        // place: the table as it was then, each break last, nothing after.
        const std::string text = read_file(journal);
        const std::string x_was = "128\thttp://h:80/x\t10\t1699999900\t1699999950\t";
        const std::string x_now = "128\thttp://h:80/x\t10\t1699999900\t1700000500\t";
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.front(), '\n') << text;
        if (c.in_place) {
            EXPECT_EQ(text.find(x_was), std::string::npos) << text;
            EXPECT_NE(text.find(x_now), std::string::npos) << text;
            EXPECT_EQ(text.back(), '\n') << text;
        } else {
            size_t was = text.find(x_was), now = text.find("\n" + x_now),
                   gone = text.find("\n130\thttp://h:80/z\t30\t");
            EXPECT_LT(was, now) << text;
            EXPECT_LT(now, gone) << text;
            EXPECT_NE(gone, std::string::npos) << text;
            EXPECT_LT(text.find("128\thttp://h:80/y\t20\t"), now) << text;
            EXPECT_NE(text.back(), '\n') << text;
        }
        z->flags &= ~CACHE_INVALID;
        x->accessed = T0 - 50;
    }
    cache_sys.fsync = cache_sys_default.fsync;
    clean_running_set(false);

    // A replay of the last journal gives the table as it was left.
    update();
    ASSERT_NE(find("http://h:80/x"), nullptr);
    EXPECT_NE(find("http://h:80/y"), nullptr);
}

// The descriptor of the cleaner's new journal (a file without a name in
// directory: its link reads "directory/#NUMBER (deleted)"), or -1.
static int unnamed_journal_fd(const std::string &directory)
{
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        std::string text(target, (size_t) length);
        if (text.rfind(directory + "/#", 0) == 0)
            return fd;
    }
    return -1;
}

static std::function<void()> rewrite_during_pause;

static int rewrite_pause(useconds_t)
{
    if (rewrite_during_pause)
        rewrite_during_pause();
    return 0;
}

// The snapshot is written to the new journal step by step with the cache
// lock free, not gathered in memory and written at the end; a write that
// fails leaves the old journal in place and the rewrite to be asked again.
TEST_F(CacheJournal, TheCleanersRewriteWritesEachStepWithTheLockFree)
{
    CacheTestOptions options;
    options.journalsize = 3;
    cache_test_options(options);
    cache_test_store_add(a.path, 1 << 20);
    const std::string journal = a.path + "/journal";
    std::vector<CACHEMAP *> objects;
    for (int i = 0; i < 64; i++)
        objects.push_back(object({ "http://h:80/o" + std::to_string(i), 10, CACHE_DISK,
                                   store(0) }));
    clean_running_set(true);
    cache_sys.clean_pause = rewrite_pause;

    struct Case {
        const char *name;
        bool fail;   // the new journal's writes fail from the first pause on
    };
    const Case cases[] = {
        { "every step written in its pause", false },
        { "a failed write gives the rewrite up", true },
    };
    size_t steps = 0;   // pauses of the whole walk, from the first row
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache_test_clock_advance(30);   // past the guard
        for (int i = 0; i < 3; i++)
            journal_add(objects[0]);
        const std::string before = read_file(journal);

        std::vector<off_t> sizes;
        bool unlocked = true;
        int fd = -1;
        rewrite_during_pause = [&] {
            unlocked = unlocked && !cache_section->mutex_held();
            if (fd < 0)
                fd = unnamed_journal_fd(a.path);
            ASSERT_GE(fd, 0);
            if (c.fail && sizes.empty()) {
                int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
                ASSERT_GE(full, 0);
                ASSERT_EQ(dup3(full, fd, O_CLOEXEC), fd);
                close(full);
            }
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            sizes.push_back(st.st_size);
        };
        EXPECT_TRUE(cache_section->journal_rewrite_next());
        rewrite_during_pause = nullptr;
        EXPECT_TRUE(unlocked);
        cache_section->mutex_lock();
        EXPECT_EQ(store(0)->rewrite_ticket, 0u);
        EXPECT_TRUE(store(0)->rewrite_tail.empty());
        uint32_t records = store(0)->records;
        cache_section->unlock();

        if (c.fail) {
            // Stopped at the first failed write: the old journal stays, and
            // the next record past the guard asks again.
            EXPECT_LT(sizes.size(), steps);
            EXPECT_EQ(read_file(journal), before);
            EXPECT_GE(records, 3u);
            continue;
        }
        // The file grew while the walk went on: the steps before the last
        // were on it already, and at the end it held all 64 records.
        ASSERT_GT(sizes.size(), 2u);
        EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
        EXPECT_GT(sizes[sizes.size() - 2], 0);
        EXPECT_LT(sizes.front(), sizes.back());
        const std::string text = read_file(journal);
        EXPECT_EQ((off_t) text.size(), sizes.back());
        for (int i = 0; i < 64; i++)
            EXPECT_NE(text.find("\thttp://h:80/o" + std::to_string(i) + "\t"), std::string::npos)
                << i;
        EXPECT_EQ(records, 0u);
        steps = sizes.size();
    }
    cache_sys.clean_pause = cache_sys_default.clean_pause;
    clean_running_set(false);
}

// --- Rebuilding and restarting.

TEST_F(CacheJournal, TwoStoresComeBackAfterARestart)
{
    cache_test_store_add(a.path, 1 << 20);
    cache_test_store_add(b.path, 1 << 20);
    CACHEMAP *one = object({ "http://h:80/one", 100, CACHE_DISK, store(0) });
    CACHEMAP *two = object({ "http://h:80/two", 200, CACHE_DISK, store(1) });
    CACHEMAP *three = object({ "http://h:80/three", 300, CACHE_DISK, store(1), true });
    CACHEMAP *gone = object({ "http://h:80/gone", 400, CACHE_DISK, store(1) });
    object({ "http://h:80/memory", 500, 0, nullptr, true });
    for (CACHEMAP *entry : { one, two, three, gone })
        journal_add(entry);
    cache_section->mutex_lock();
    cache_section->invalidate_unlocked(gone);
    cache_section->unlock();
    cache_section->graceful_exit();

    // A new process: an empty table, the stores built from the configuration.
    cache_table_clear();
    log.start();
    update();
    const struct {
        const char *key;
        int store;
        uint32_t size;
    } back[] = {
        { "http://h:80/one", 0, 100 },
        { "http://h:80/two", 1, 200 },
        { "http://h:80/three", 1, 300 },
    };
    cache_section->mutex_lock();
    for (const auto &expected : back) {
        SCOPED_TRACE(expected.key);
        CACHEMAP *entry = cache_section->hash_find(expected.key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->store, store(expected.store));
        EXPECT_EQ(entry->flags, static_cast<uint32_t>(CACHE_DISK));
        EXPECT_EQ(entry->size, expected.size);
        EXPECT_EQ(entry->stored, T0 - 100);
        EXPECT_EQ(entry->accessed, T0 - 50);
        EXPECT_EQ(entry->max_age, 86400u);
        EXPECT_EQ(entry->mapping, nullptr);
    }
    EXPECT_EQ(cache_section->hash_find("http://h:80/gone"), nullptr);
    EXPECT_EQ(cache_section->hash_find("http://h:80/memory"), nullptr);
    EXPECT_EQ(store(0)->entries, 1);
    EXPECT_EQ(store(0)->used, 100u);
    EXPECT_EQ(store(1)->entries, 2);
    EXPECT_EQ(store(1)->used, 500u);
    cache_section->unlock();
    EXPECT_EQ(ring_count("cache: reading journal: " + a.path + "/journal"), 1);
}

TEST_F(CacheJournal, StoredObjectsAreHitsFromTheirFilesAfterARestart)
{
    cache_test_store_add(a.path, 1 << 20);
    cache_test_store_add(b.path, 1 << 20);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const struct {
        const char *key;
        std::string body;
        int store;             // fewest used bytes: the first, then the second
    } objects[] = {
        { "http://h:80/one", std::string(3000, 'a'), 0 },
        { "http://h:80/two", std::string(1000, 'b'), 1 },
    };
    for (const auto &o : objects) {
        CACHEMAP *entry = cache_test_store(o.key, header, o.body);
        ASSERT_NE(entry, nullptr);
        cache_section->mutex_lock();
        EXPECT_EQ(entry->store, store(o.store));
        cache_section->unlock();
    }
    cache_section->graceful_exit();
    cache_table_clear();
    update();

    for (const auto &o : objects) {
        SCOPED_TRACE(o.key);
        cache_section->mutex_lock();
        CACHEMAP *back = cache_section->hash_find(o.key);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->store, store(o.store));
        EXPECT_EQ(back->flags, static_cast<uint32_t>(CACHE_DISK));
        EXPECT_EQ(back->size, header.size() + o.body.size());
        cache_section->unlock();
        CACHEMAP *entry = cache_section->cache_open(nullptr, o.key, nullptr, 0);
        ASSERT_EQ(entry, back);
        Filebuf *body = cache_section->read_filebuf(entry);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(std::string(body->data, body->size), o.body);
        delete body;
        cache_section->cache_close(entry, false);
    }
    cache_section->mutex_lock();
    EXPECT_EQ(store(0)->entries, 1);
    EXPECT_EQ(store(0)->used, header.size() + 3000);
    EXPECT_EQ(store(1)->entries, 1);
    cache_section->unlock();
}

TEST_F(CacheJournal, ARebuildDetachesObjectsInUseAndKeepsThemUntilTheirLastClose)
{
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP *mapped = object({ "http://h:80/mapped", 100, CACHE_DISK, store(0), true, 1 });
    CACHEMAP *unmapped = object({ "http://h:80/unmapped", 200, CACHE_DISK, store(0), false, 1 });
    CACHEMAP *idle = object({ "http://h:80/idle", 300, CACHE_DISK, store(0) });
    for (CACHEMAP *entry : { mapped, unmapped, idle })
        journal_add(entry);

    update();
    cache_section->mutex_lock();
    // In use and mapped: memory only, left out of the rewritten journal.
    EXPECT_EQ(mapped->store, nullptr);
    EXPECT_EQ(mapped->flags, static_cast<uint32_t>(CACHE_MEM));
    EXPECT_EQ(cache_section->hash_find("http://h:80/mapped"), mapped);
    // In use and unmapped: detached, not freed, refused to others.
    EXPECT_EQ(unmapped->store, nullptr);
    EXPECT_EQ(unmapped->flags, static_cast<uint32_t>(CACHE_INVALID));
    EXPECT_EQ(cache_section->hash_find("http://h:80/unmapped"), unmapped);
    // Nobody's: back from the journal.
    CACHEMAP *back = cache_section->hash_find("http://h:80/idle");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->store, store(0));
    EXPECT_EQ(store(0)->entries, 1);
    EXPECT_EQ(store(0)->used, 300u);
    cache_section->unlock();
    EXPECT_EQ(read_file(a.path + "/journal"),
              "128\thttp://h:80/idle\t300\t1699999900\t1699999950\t0\t86400\t3600\t20\t0\n");

    cache_section->cache_close(unmapped, false);
    EXPECT_EQ(find("http://h:80/unmapped"), nullptr);
    cache_section->cache_close(mapped, false);
    EXPECT_EQ(find("http://h:80/mapped"), mapped);
}

// --- Completion records and the sync of their files.

// The seam's fsync and syncfs: block until released, then sync.
std::atomic<bool> sync_blocked{ false };
std::atomic<bool> sync_release{ true };
int blocking_fsync(int file)
{
    sync_blocked = true;
    while (!sync_release)
        usleep(1000);
    return ::fsync(file);
}
int blocking_syncfs(int file)
{
    sync_blocked = true;
    while (!sync_release)
        usleep(1000);
    return ::syncfs(file);
}

// The flags of the records of text naming key, in order.
std::vector<uint32_t> records_of(const std::string &text, const std::string &key)
{
    std::istringstream lines(text);
    std::string line;
    std::vector<uint32_t> flags;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(tab + 1, key.size() + 1, key + "\t") != 0)
            continue;
        flags.push_back(static_cast<uint32_t>(std::stoul(line.substr(0, tab))));
    }
    return flags;
}

// The records of text naming key as a complete object (neither being
// written nor invalid), and whether the last record naming it is an
// invalidation (*invalid_last).
int complete_records(const std::string &text, const std::string &key,
                     bool *invalid_last = nullptr)
{
    int count = 0;
    for (uint32_t flags : records_of(text, key)) {
        if (invalid_last != nullptr)
            *invalid_last = (flags & CACHE_INVALID) != 0;
        if (!(flags & (CACHE_WRITING | CACHE_INVALID)))
            count++;
    }
    return count;
}

class CacheCompletion : public CacheJournal {
protected:
    void SetUp() override
    {
        CacheJournal::SetUp();
        fresh();
    }

    // An empty table and one store with no journal. A finishing writer
    // only queues its file, as with the sync thread running; the test
    // makes the syncs (sync_drain).
    void fresh()
    {
        cache_section->sync_running = false;
        fresh_store();
        cache_section->sync_running = true;
    }
    void TearDown() override
    {
        cache_section->sync_running = false;
        sync_release = true;
        CacheJournal::TearDown();
    }

    // Stores key with body through the public operations; the object.
    CACHEMAP *put(const std::string &key, const std::string &body)
    {
        CACHEMAP *entry = cache_test_store(key, HEADER_TEXT, body);
        EXPECT_NE(entry, nullptr) << key;
        return entry;
    }

    std::string journal() { return read_file(a.path + "/journal"); }

    // A new process: every queued file synced, an empty table, the stores
    // built again, their journals read. The stored body of each key
    // present, "" when it is not.
    std::vector<std::string> replay(const std::vector<std::string> &keys)
    {
        cache_section->sync_running = false;
        cache_table_clear();
        update();
        std::vector<std::string> bodies;
        for (const std::string &key : keys) {
            CACHEMAP *entry = cache_section->cache_open(nullptr, key.c_str(), nullptr, 0);
            if (entry == nullptr) {
                bodies.push_back("");
                continue;
            }
            Filebuf *body = cache_section->read_filebuf(entry);
            bodies.push_back(body != nullptr ? std::string(body->data, body->size) : "?");
            delete body;
            cache_section->cache_close(entry, false);
        }
        return bodies;
    }

    static constexpr const char *HEADER_TEXT =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
};

// The record naming a completed object complete reaches the journal only
// after the sync of its file returned; replay then finds the object.
TEST_F(CacheCompletion, ARecordOfACompletedObjectFollowsTheSyncOfItsFile)
{
    const struct {
        const char *label;
        int objects;      // completed together: one file is fsynced, more get a syncfs
    } rows[] = { { "one file, fsync", 1 }, { "three files, syncfs", 3 } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        fresh();
        std::vector<std::string> keys, bodies;
        for (int k = 0; k < row.objects; k++) {
            keys.push_back("http://h:80/s" + std::to_string(k));
            bodies.push_back(std::string(2000 + k, 'a' + k));
            put(keys.back(), bodies.back());
        }
        for (const std::string &key : keys)
            EXPECT_EQ(complete_records(journal(), key), 0) << key;

        sync_blocked = false;
        sync_release = false;
        cache_sys.fsync = blocking_fsync;
        cache_sys.syncfs = blocking_syncfs;
        std::thread syncer([] {
            ThreadSlot slot;
            cache_section->sync_drain();
        });
        while (!sync_blocked)
            usleep(1000);
        usleep(20000);
        for (const std::string &key : keys)
            EXPECT_EQ(complete_records(journal(), key), 0) << key << " during the sync";
        sync_release = true;
        syncer.join();
        cache_sys.fsync = cache_sys_default.fsync;
        cache_sys.syncfs = cache_sys_default.syncfs;
        for (const std::string &key : keys)
            EXPECT_EQ(complete_records(journal(), key), 1) << key << " after the sync";
        EXPECT_TRUE(cache_section->completions.empty());

        EXPECT_EQ(replay(keys), bodies);
    }
}

// What happens to an object between its completion and its sync, and what
// a replay of the journal finds afterwards: no record names an object
// complete after its invalidation, and a later object of the same key
// keeps its own record.
TEST_F(CacheCompletion, ChangesBeforeTheSyncReplayInTheirOrder)
{
    const std::string one = "http://h:80/one", two = "http://h:80/two";
    const std::string first(3000, '1'), second(1000, '2'), again(1500, '3');
    const struct {
        const char *label;
        std::function<void()> steps;     // after one and two were completed, before the sync
        std::vector<std::string> back;   // the bodies of one and two replayed
        bool one_invalid_last;           // the last record of one is its invalidation
    } rows[] = {
        { "nothing", [] {}, { first, second }, false },
        { "the first invalidated",
          [&] { cache_section->invalidate_key(one.c_str()); },
          { "", second }, true },
        { "the first invalidated and stored again",
          [&] {
              cache_section->invalidate_key(one.c_str());
              put(one, again);
          },
          { again, second }, false },
        { "the first read and touched",
          [&] {
              CACHEMAP *entry = cache_section->cache_open(nullptr, one.c_str(), nullptr, 0);
              ASSERT_NE(entry, nullptr);
              cache_section->cache_close(entry, false);
              cache_section->touch_write();
          },
          { first, second }, false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        fresh();
        put(one, first);
        put(two, second);
        row.steps();
        cache_section->sync_drain();
        bool invalid_last = false;
        EXPECT_EQ(complete_records(journal(), one, &invalid_last), row.back[0].empty() ? 0 : 1);
        EXPECT_EQ(invalid_last, row.one_invalid_last);
        EXPECT_EQ(complete_records(journal(), two), 1);
        EXPECT_EQ(replay({ one, two }), row.back);
    }
}

// A rewrite of the journal while a completion waits for its sync writes
// the object as still being written; the completion record follows the
// sync, once, and replays.
TEST_F(CacheCompletion, ARewriteBeforeTheSyncLeavesTheCompletionToItsRecord)
{
    const std::string key = "http://h:80/r", body(2500, 'r');
    put(key, body);
    cache_test_clock_advance(30);   // past the guard between two rewrites
    cache_section->mutex_lock();
    cache_section->journal_write(store(0));
    cache_section->unlock();
    std::string rewritten = journal();
    std::vector<uint32_t> records = records_of(rewritten, key);
    ASSERT_EQ(records.size(), 1u) << rewritten;
    EXPECT_EQ(rewritten.back(), '\n') << "not rewritten: " << rewritten;
    EXPECT_EQ(records[0] & (CACHE_WRITING | CACHE_DISK), CACHE_WRITING | CACHE_DISK) << rewritten;

    cache_section->sync_drain();
    EXPECT_EQ(complete_records(journal(), key), 1) << journal();
    EXPECT_EQ(replay({ key }), std::vector<std::string>{ body });
}

// A file whose sync failed is not trusted: its object is invalidated, and
// no record ever names it complete.
TEST_F(CacheCompletion, AnObjectWhoseFileFailedItsSyncIsInvalidated)
{
    const std::string key = "http://h:80/f";
    put(key, std::string(1800, 'f'));
    cache_sys.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    cache_section->sync_drain();
    cache_sys.fsync = cache_sys_default.fsync;
    bool invalid_last = false;
    EXPECT_EQ(complete_records(journal(), key, &invalid_last), 0) << journal();
    EXPECT_TRUE(invalid_last) << journal();
    EXPECT_EQ(find(key), nullptr);
    EXPECT_EQ(ring_lines_with("unable to sync file"), 1);
    EXPECT_EQ(replay({ key }), std::vector<std::string>{ "" });
}

// The stores rebuilt while completions wait for their syncs (the sync
// thread cannot write them: the rebuild holds the cache lock): the rebuild
// syncs the store's file system and writes them first, so the rebuilt
// store keeps the objects; a sync that fails invalidates them instead.
TEST_F(CacheCompletion, ARebuildSyncsAndRecordsTheCompletionsWaiting)
{
    const struct {
        const char *label;
        bool fails;
        std::string back;
    } rows[] = { { "synced", false, std::string(1200, 'u') }, { "the sync fails", true, "" } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        fresh();
        log.start(LOG_CACHE | LOG_ERROR | LOG_WARNING | LOG_DEBUG);
        const std::string key = "http://h:80/u";
        put(key, std::string(1200, 'u'));
        if (row.fails)
            cache_sys.syncfs = [](int) {
                errno = EIO;
                return -1;
            };
        update();
        cache_sys.syncfs = cache_sys_default.syncfs;
        EXPECT_TRUE(cache_section->completions.empty());
        EXPECT_EQ(complete_records(journal(), key), row.back.empty() ? 0 : 1) << journal();
        EXPECT_EQ(find(key) == nullptr, row.fails);
        EXPECT_EQ(ring_lines_with("unable to sync"), row.fails ? 1 : 0);
        EXPECT_EQ(replay({ key }), std::vector<std::string>{ row.back });
    }
}

// --- The shutdown step.

TEST_F(CacheJournal, GracefulExitDeletesQueuedFilesAndRewritesOnlyOpenJournals)
{
    cache_test_store_add(a.path, 1 << 20);
    cache_test_store_add(b.path, 1 << 20);
    CACHEMAP *entry = object({ "http://h:80/a", 10, CACHE_DISK, store(0) });
    journal_add(entry);                                  // a's journal is open
    write_file(b.path + "/journal", "left alone");      // b's is closed
    const std::string queued[] = { a.path + "/q1", a.path + "/q2" };
    for (const std::string &path : queued) {
        write_file(path, "x");
        cache_section->unlink_list_add(path.c_str());
    }
    log.start();
    cache_section->graceful_exit();

    for (const std::string &path : queued)
        EXPECT_FALSE(file_exists(path)) << path;
    EXPECT_TRUE(cache_section->unlink_list.empty());
    EXPECT_EQ(cache_section->unlink_count, 0);
    EXPECT_EQ(read_file(a.path + "/journal"),
              "128\thttp://h:80/a\t10\t1699999900\t1699999950\t0\t86400\t3600\t20\t0\n");
    EXPECT_EQ(read_file(b.path + "/journal"), "left alone");
    std::vector<std::string> lines = ring_texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "advice: cache: starting graceful exit");
    EXPECT_EQ(lines[1], "cache: writing new journal for " + a.path);
    EXPECT_EQ(lines[0], "advice: cache: graceful exit done");
}

TEST_F(CacheJournal, GracefulExitWithTheLockHeldElsewhereReturnsWithinTwoSeconds)
{
    cache_test_store_add(a.path, 1 << 20);
    CACHEMAP *entry = object({ "http://h:80/a", 10, CACHE_DISK, store(0) });
    journal_add(entry);
    const std::string queued = a.path + "/q";
    write_file(queued, "x");
    cache_section->unlink_list_add(queued.c_str());

    const struct {
        const char *label;
        bool queue_lock;       // hold the queue's mutex instead of the cache lock
    } cases[] = { { "the cache lock", false }, { "the queue's mutex", true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> holding{false}, release{false};
        std::thread holder([&] {
            ThreadSlot slot;
            if (c.queue_lock)
                pthread_mutex_lock(&cache_section->unlink_lock);
            else
                cache_section->mutex_lock();
            holding = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.queue_lock)
                pthread_mutex_unlock(&cache_section->unlink_lock);
            else
                cache_section->unlock();
        });
        while (!holding)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log.start();
        auto start = std::chrono::steady_clock::now();
        cache_section->graceful_exit();
        auto took = std::chrono::steady_clock::now() - start;
        release = true;
        holder.join();

        EXPECT_LT(took, std::chrono::seconds(2));
        std::vector<std::string> lines = ring_texts();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "advice: cache: starting graceful exit");
        EXPECT_EQ(lines[1], "advice: cache: graceful exit skipped: cache busy");
        EXPECT_EQ(lines[0], "advice: cache: graceful exit done");
        EXPECT_TRUE(file_exists(queued));
        EXPECT_EQ(read_file(a.path + "/journal").substr(0, 1), "\n");
    }
}

} // namespace
