// One object written while others read it, under ThreadSanitizer: streaming
// readers on socket pairs, a reader that waits for the whole body, and a
// thread that opens other objects, cleans and rebuilds the stores meanwhile.
// Hits copying an object's kept header while the object is invalidated.
// Then readers of disk objects closing at once, whose file times and
// journal records are made after the cache lock is released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "misc.h"
#include "socket.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_threads.h"
#include "test_util.h"
#include "timewin.h"

namespace {

const std::string HEADER_TEXT = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

std::string pattern(size_t length, int seed)
{
    std::string bytes(length, '\0');
    for (size_t k = 0; k < length; k++)
        bytes[k] = (char) ('a' + (k * 7 + seed) % 26);
    return bytes;
}

// Everything the other end sends until it closes.
std::string read_to_end(int fd)
{
    std::string bytes;
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof(block));
        if (n <= 0)
            return bytes;
        bytes.append(block, (size_t) n);
    }
}

// A reader that streams the object to one end of a socket pair; the test
// reads the other end until the reader closes its end.
struct StreamReader {
    CONNECTION_T *connection = connection_new();
    int peer = -1;
    std::string received;
    int64_t sent = -1;
    std::thread drain;
    std::thread sender;

    StreamReader() { connection->client = socket_pair_new(&peer); }

    void start(CACHEMAP *entry)
    {
        drain = std::thread([this] { received = read_to_end(peer); });
        sender = std::thread([this, entry] {
            ThreadSlot slot;
            sent = cache_section->send(entry, connection, SIDE_CLIENT);
            shutdown(connection->client->fd, SHUT_WR);
            cache_section->cache_close(entry, false);
        });
    }

    void join()
    {
        sender.join();
        drain.join();
        connection_test_free(connection);
        close(peer);
    }
};

// A reader that waits for the whole body.
struct BufferReader {
    std::string received;
    bool none = false;
    std::thread thread;

    void start(CACHEMAP *entry)
    {
        thread = std::thread([this, entry] {
            ThreadSlot slot;
            Filebuf *body = cache_section->read_filebuf(entry);
            none = body == nullptr;
            if (body != nullptr)
                received.assign(body->data != nullptr ? body->data : "", body->size);
            delete body;
            cache_section->cache_close(entry, false);
        });
    }
};

class CacheTsan : public testing::Test {
protected:
    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
    }

    void TearDown() override { cache_test_teardown(); }

    CACHEMAP *open_reader(const std::string &key)
    {
        return cache_section->cache_open(nullptr, key.c_str(), nullptr, 0);
    }

    // Runs one writer of paced blocks (invalidating its object after half
    // of them when asked), two streaming readers, one waiting reader and a
    // thread busy with other keys, cleaning and rebuilds.
    void run_workers(bool invalidate_midway)
    {
        const std::string key = "http://tsan.test:80/object";
        const int blocks = 120;
        const std::string body = pattern(blocks * 4096, 3);
        CACHEMAP *w = cache_section->cache_open(cache_test_connection(), key.c_str(),
                                                HEADER_TEXT.c_str(), CACHE_WRITING);
        ASSERT_NE(w, nullptr);

        StreamReader streams[2];
        BufferReader buffered;
        for (StreamReader &s : streams) {
            CACHEMAP *r = open_reader(key);
            ASSERT_NE(r, nullptr);
            s.start(r);
        }
        CACHEMAP *r = open_reader(key);
        ASSERT_NE(r, nullptr);
        buffered.start(r);

        std::atomic<bool> done{ false };
        std::thread busy([&] {
            ThreadSlot slot;
            for (int n = 0; !done; n++) {
                std::string other = "http://tsan.test:80/other" + std::to_string(n % 50);
                CACHEMAP *o = cache_section->cache_open(cache_test_connection(), other.c_str(),
                                                        HEADER_TEXT.c_str(), CACHE_WRITING);
                if (o != nullptr) {
                    cache_section->add(o, "other", 5);
                    cache_section->cache_close(o, true);
                }
                CACHEMAP *read = open_reader(other);
                if (read != nullptr)
                    cache_section->cache_close(read, false);
                cache_section->mutex_lock();
                cache_section->clean();
                cache_section->update();
                cache_section->unlock();
            }
        });

        std::thread writer([&] {
            ThreadSlot slot;
            for (int k = 0; k < blocks; k++) {
                if (invalidate_midway && k == blocks / 2) {
                    cache_section->invalidate(w);
                    return;
                }
                EXPECT_EQ(cache_section->add(w, body.data() + k * 4096, 4096), 0);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            cache_section->cache_close(w, true);
        });

        writer.join();
        for (StreamReader &s : streams)
            s.join();
        buffered.thread.join();
        done = true;
        busy.join();

        if (invalidate_midway) {
            EXPECT_TRUE(buffered.none);
            for (StreamReader &s : streams) {
                EXPECT_EQ(s.received, body.substr(0, s.received.size()));
                EXPECT_EQ(s.sent, (int64_t) s.received.size());
            }
            EXPECT_EQ(cache_find(key.c_str()), nullptr);
            return;
        }
        EXPECT_FALSE(buffered.none);
        EXPECT_EQ(buffered.received, body);
        for (StreamReader &s : streams) {
            EXPECT_EQ(s.received, body);
            EXPECT_EQ(s.sent, (int64_t) body.size());
        }
    }
};

TEST_F(CacheTsan, ReadersOfAGrowingObjectGetIdenticalBytes)
{
    run_workers(false);
}

TEST_F(CacheTsan, InvalidatedMidWriteEveryReaderReturns)
{
    run_workers(true);
}

// Forty rounds of a fresh 100 KiB object: one writer and eight readers
// that join at once, half streaming and half waiting; every reader gets
// all the bytes within 2 s.
TEST_F(CacheTsan, EightReadersAndOneWriter)
{
    const int size = 102400;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        const std::string key = "http://tsan.test:80/round" + std::to_string(round);
        const std::string body = pattern(size, round);
        CACHEMAP *w = cache_section->cache_open(cache_test_connection(), key.c_str(),
                                                HEADER_TEXT.c_str(), CACHE_WRITING);
        ASSERT_NE(w, nullptr);
        auto start = std::chrono::steady_clock::now();

        StreamReader streams[4];
        BufferReader buffers[4];
        std::atomic<bool> go{ false };
        std::thread writer([&] {
            ThreadSlot slot;
            while (!go)
                std::this_thread::yield();
            for (int at = 0; at < size; at += 8192)
                cache_section->add(w, body.data() + at, std::min(8192, size - at));
            cache_section->cache_close(w, true);
        });
        for (int k = 0; k < 4; k++) {
            CACHEMAP *r = open_reader(key);
            ASSERT_NE(r, nullptr);
            streams[k].start(r);
            r = open_reader(key);
            ASSERT_NE(r, nullptr);
            buffers[k].start(r);
            if (k == 1)
                go = true;
        }
        writer.join();
        for (int k = 0; k < 4; k++) {
            streams[k].join();
            buffers[k].thread.join();
            EXPECT_EQ(streams[k].received.size(), (size_t) size);
            EXPECT_TRUE(streams[k].received == body);
            EXPECT_TRUE(buffers[k].received == body);
        }
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

// Eight writers of new objects at once with a bound of 400 maps, trimmed
// early from 300 on, in the writers' opens or in a cleaner thread: the
// trims let the lock go between their batches while the others store, and
// no object is ever mapped past the bound.
TEST_F(CacheTsan, ManyWritersNeverMapPastTheBound)
{
    const uint32_t bound = 400;
    uint32_t saved_bound = cache_section->map_bound;
    uint32_t saved_low = cache_section->map_low;
    for (bool cleaner_runs : { false, true }) {
        SCOPED_TRACE(cleaner_runs);
        cache_section->map_bound = bound;
        cache_section->map_low = 300;
        std::atomic<bool> stop{ false };
        std::thread cleaner;
        if (cleaner_runs) {
            cache_section->mutex_lock();
            cache_section->clean_running = true;
            cache_section->unlock();
            cleaner = std::thread([&] {
                ThreadSlot slot;
                while (!stop)
                    cache_section->clean_next();
            });
        }
        std::atomic<uint32_t> most{ 0 };
        std::atomic<int> stored{ 0 };
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; t++)
            writers.emplace_back([&, t] {
                ThreadSlot slot;
                for (int n = 0; n < 1500; n++) {
                    std::string key = "http://tsan.test:80/many/" + std::to_string(t) + "/" +
                                      std::to_string(n);
                    CACHEMAP *w = cache_section->cache_open(
                        cache_test_connection(), key.c_str(), HEADER_TEXT.c_str(), CACHE_WRITING);
                    cache_section->mutex_lock();
                    uint32_t now = cache_section->mem_objects;
                    cache_section->unlock();
                    uint32_t seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    if (w == nullptr)
                        continue;
                    cache_section->add(w, "body", 4);
                    cache_section->cache_close(w, true);
                    stored++;
                }
            });
        for (std::thread &w : writers)
            w.join();
        if (cleaner_runs) {
            stop = true;
            cache_section->mutex_lock();
            cache_section->shed_asked = true;
            pthread_cond_signal(&cache_section->clean_wake);
            cache_section->unlock();
            cleaner.join();
            cache_section->clean_running = false;
        }
        EXPECT_LE(most.load(), bound);
        EXPECT_GT(stored.load(), 0);
        cache_section->mutex_lock();
        EXPECT_LE(cache_section->mem_objects, bound);
        EXPECT_FALSE(cache_section->cleaning);
        cache_section->unlock();
        cache_table_clear();
    }
    cache_section->map_bound = saved_bound;
    cache_section->map_low = saved_low;
}

// Hits copying an object's stored header at once: the first copies race
// to parse and keep it; an invalidation meanwhile frees the object, and
// its kept parse, only once the last reader has closed.
TEST_F(CacheTsan, HitsCopyTheKeptHeaderWhileTheObjectGoes)
{
    const std::string key = "http://tsan.test:80/kept";
    std::atomic<int> copies{ 0 };
    std::atomic<int> wrong{ 0 };
    for (int round = 0; round < 20; round++) {
        CACHEMAP *w = cache_section->cache_open(cache_test_connection(), key.c_str(),
                                                HEADER_TEXT.c_str(), CACHE_WRITING);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(cache_section->add(w, "body", 4), 0);
        cache_section->cache_close(w, true);
        std::vector<std::thread> readers;
        for (int t = 0; t < 8; t++)
            readers.emplace_back([&] {
                ThreadSlot slot;
                CACHEMAP *r = open_reader(key);
                if (r == nullptr)
                    return;
                for (int k = 0; k < 50; k++) {
                    HEADER *copy = cache_section->hit_header_copy(r);
                    if (copy == nullptr || copy->status != 200 || copy->lines.size() != 1)
                        wrong++;
                    else
                        copies++;
                    http_header_free(copy);
                }
                cache_section->cache_close(r, false);
            });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        cache_section->invalidate_key(key.c_str());
        for (std::thread &t : readers)
            t.join();
        EXPECT_EQ(cache_find(key.c_str()), nullptr);
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(copies.load(), 0);
}

} // namespace

// --- Readers of disk objects closing at once.

namespace {

const time_t TOUCH_T0 = 1700000000;

// One journal record split at its TABs.
std::vector<std::string> journal_fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

// Opens key, reads its whole body and closes it; false (a failure added)
// when there was no hit or no body.
bool read_whole(const std::string &key, const std::string &body)
{
    CACHEMAP *entry = cache_section->cache_open(nullptr, key.c_str(), nullptr, 0);
    if (entry == nullptr) {
        ADD_FAILURE() << "no hit for " << key;
        return false;
    }
    Filebuf *copy = cache_section->read_filebuf(entry);
    bool read = copy != nullptr;
    EXPECT_TRUE(read) << key;
    if (read) {
        EXPECT_EQ(std::string(copy->data, copy->size), body);
    }
    delete copy;
    cache_section->cache_close(entry, false);
    return read;
}

// The journal's records in file order (appended ones have their line break
// first, rewritten ones last, so empty lines are skipped).
std::vector<std::string> journal_records(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

struct TouchCase {
    const char *label;
    uint32_t journalsize;   // 0: the default threshold, never reached here
    time_t tick;            // clock step of the ticking thread
    bool rewrites;          // rewrites expected meanwhile
};

class CacheTouchTsan : public testing::TestWithParam<TouchCase> {
protected:
    void SetUp() override
    {
        global_create();
        CacheTestOptions options;
        options.journalsize = GetParam().journalsize;
        ASSERT_NO_FATAL_FAILURE(cache_test_setup(options));
        ASSERT_FALSE(dir.path.empty());
        cache_test_clock_set(TOUCH_T0);
        cache_test_refresh_add(1, 0, 604800, 3600, 20);
        cache_test_store_add(dir.path, 64u << 20);
        log.start(LOG_CACHE | LOG_ERROR);
    }

    void TearDown() override
    {
        cache_test_teardown();
        cache_test_clock_real();
    }

    CacheTempDir dir;
    LogCapture log;
};

// Eight threads open and close readers of three disk objects while the
// clock ticks and a thread takes the writer's turns: every record is
// whole, each object's records come in the order of their access times,
// the closes left at most one each and every object at least one (unless a
// rewrite replaced them), the file times and the journal's last word on
// each object are the table's, and the journal reads back to the same
// table.
TEST_P(CacheTouchTsan, ConcurrentClosesKeepTheJournalWhole)
{
    const TouchCase &c = GetParam();
    const std::string journal = dir.path + "/journal";
    const std::string body = pattern(1024, 5);
    std::vector<std::string> keys;
    for (int k = 0; k < 3; k++) {
        keys.push_back("http://touch.test:80/object" + std::to_string(k));
        CACHEMAP *entry = cache_test_store(keys.back(), HEADER_TEXT, body);
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->flags & CACHE_DISK);
    }
    const size_t before = journal_records(read_file(journal)).size();

    // The readers go on until the clock ticked enough times meanwhile. The
    // clock ticks only after the writer took a turn since its last tick, so
    // a busy machine that starves one thread cannot squeeze many seconds
    // into one writer's turn (and so fewer records) or many turns into one
    // second.
    const int threads = 8, rounds = 300, ticks_wanted = 100;
    std::atomic<bool> done{ false };
    std::atomic<int> turns{ 0 }, ticks{ 0 }, closes{ 0 };
    std::thread ticker([&] {
        int seen = 0;
        while (!done) {
            if (turns.load() == seen) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            seen = turns.load();
            cache_test_clock_advance(c.tick);
            ticks++;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread writer([&] {
        ThreadSlot slot;
        while (!done) {
            cache_section->touch_write();
            turns++;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; t++) {
        readers.emplace_back([&, t] {
            ThreadSlot slot;
            for (int r = 0; r < rounds || ticks < ticks_wanted; r++) {
                const std::string &key = keys[(size_t) (t + r) % keys.size()];
                CACHEMAP *entry = cache_section->cache_open(nullptr, key.c_str(), nullptr, 0);
                if (entry == nullptr) {
                    ADD_FAILURE() << "no hit for " << key;
                    return;
                }
                cache_section->cache_close(entry, false);
                closes++;
            }
        });
    }
    for (std::thread &t : readers)
        t.join();
    done = true;
    ticker.join();
    writer.join();
    cache_section->touch_write();

    const std::vector<std::string> records = journal_records(read_file(journal));
    const int rewrites = ring_count("cache: writing new journal for " + dir.path);
    if (c.rewrites)
        EXPECT_GE(rewrites, 2);
    else {
        EXPECT_GE(records.size(), before + keys.size());
        EXPECT_LE(records.size(), before + (size_t) closes.load());
    }

    std::map<std::string, unsigned long> last_accessed, last_stored;
    for (const std::string &line : records) {
        std::vector<std::string> f = journal_fields(line);
        ASSERT_EQ(f.size(), 10u) << line;
        ASSERT_NE(std::find(keys.begin(), keys.end(), f[1]), keys.end()) << line;
        EXPECT_EQ(f[0].find_first_not_of("0123456789"), std::string::npos) << line;
        // The writer's first record has nothing stored yet.
        EXPECT_TRUE(f[2] == "0" || f[2] == std::to_string(HEADER_TEXT.size() + body.size()))
            << line;
        unsigned long accessed = std::stoul(f[4]);
        EXPECT_GE(accessed, last_accessed[f[1]]) << line;
        last_accessed[f[1]] = accessed;
        last_stored[f[1]] = std::stoul(f[3]);
    }

    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        cache_section->mutex_lock();
        CACHEMAP *entry = cache_section->hash_find(key.c_str());
        ASSERT_NE(entry, nullptr);
        char path[PATH_MAX];
        cache_section->filename(entry, path, sizeof(path));
        const time_t accessed = entry->accessed, stored = entry->stored;
        cache_section->unlock();
        EXPECT_EQ(last_accessed[key], (unsigned long) accessed);
        EXPECT_EQ(last_stored[key], (unsigned long) stored);
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_atime, accessed - gmtoffset);
        EXPECT_EQ(st.st_mtime, stored - gmtoffset);
    }

    // Read back by a rebuild, the journal gives the same objects.
    cache_table_clear();
    cache_section->mutex_lock();
    cache_section->update();
    cache_section->unlock();
    for (const std::string &key : keys) {
        CACHEMAP *entry = cache_find(key.c_str());
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ((unsigned long) entry->accessed, last_accessed[key]) << key;
    }
}

// The seam's fsync: blocks until released, recording the descriptor.
std::atomic<int> sync_blocked_file{ -1 };
std::atomic<bool> sync_release{ false };
int blocking_fsync(int file)
{
    sync_blocked_file = file;
    while (!sync_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// While the sync of a finished object is blocked, other threads open, read
// and close other disk objects: the sync holds no cache lock.
TEST_P(CacheTouchTsan, BlockedSyncLeavesOtherObjectsServed)
{
    const std::string body = pattern(4096, 3);
    std::vector<std::string> keys;
    for (int k = 0; k < 3; k++) {
        keys.push_back("http://sync.test:80/other" + std::to_string(k));
        ASSERT_NE(cache_test_store(keys.back(), HEADER_TEXT, body), nullptr);
    }
    cache_section->sync_drain();
    sync_blocked_file = -1;
    sync_release = false;
    cache_sys.fsync = blocking_fsync;

    std::atomic<bool> closed{ false };
    std::thread writer([&] {
        ThreadSlot slot;
        EXPECT_NE(cache_test_store("http://sync.test:80/new", HEADER_TEXT, body), nullptr);
        closed = true;
    });
    while (sync_blocked_file < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<std::thread> readers;
    std::atomic<int> served{ 0 };
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            ThreadSlot slot;
            for (int r = 0; r < 50; r++) {
                if (!read_whole(keys[(size_t) (t + r) % keys.size()], body))
                    return;
                served++;
            }
        });
    }
    for (std::thread &t : readers)
        t.join();
    // Every read above was served while the sync was blocked.
    EXPECT_EQ(served, 200);
    const int file = sync_blocked_file;
    sync_release = true;
    writer.join();
    EXPECT_TRUE(closed);
    cache_section->sync_drain();
    // Synced and then closed.
    EXPECT_EQ(fcntl(file, F_GETFD), -1);
    cache_sys.fsync = cache_sys_default.fsync;
}

// The seam's ftruncate (which sizes a new object's file): blocks until
// released.
std::atomic<bool> allocate_blocked{ false };
std::atomic<bool> allocate_release{ false };
int blocking_ftruncate(int file, off_t length)
{
    allocate_blocked = true;
    while (!allocate_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cache_sys_default.ftruncate(file, length);
}

// A new object's writer blocked while its file is made (the seam's
// ftruncate), in a thread of its own; returns once it is blocked.
std::thread blocked_writer(const std::string &key, const std::string &body, CACHEMAP **result)
{
    allocate_blocked = false;
    allocate_release = false;
    cache_sys.ftruncate = blocking_ftruncate;
    std::thread writer([key, body, result] {
        ThreadSlot slot;
        *result = cache_test_store(key, HEADER_TEXT, body);
    });
    while (!allocate_blocked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return writer;
}

// While a new object's file is being made, other threads open, read and
// close other disk objects, and a reader of the new key is told it is not
// there yet: the file is made without the cache lock. Released, the writer
// stores its object whole.
TEST_P(CacheTouchTsan, BlockedFileCreationLeavesOtherObjectsServed)
{
    const std::string body = pattern(4096, 5);
    std::vector<std::string> keys;
    for (int k = 0; k < 3; k++) {
        keys.push_back("http://create.test:80/other" + std::to_string(k));
        ASSERT_NE(cache_test_store(keys.back(), HEADER_TEXT, body), nullptr);
    }
    const std::string key = "http://create.test:80/new";
    CACHEMAP *stored = nullptr;
    std::thread writer = blocked_writer(key, body, &stored);

    std::vector<std::thread> readers;
    std::atomic<int> served{ 0 };
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            ThreadSlot slot;
            for (int r = 0; r < 50; r++) {
                if (!read_whole(keys[(size_t) (t + r) % keys.size()], body))
                    return;
                served++;
            }
            // The new key has nothing to read yet, and a second writer is
            // refused.
            EXPECT_EQ(cache_section->cache_open(nullptr, key.c_str(), nullptr, 0), nullptr);
            EXPECT_EQ(cache_section->cache_open(cache_test_connection(), key.c_str(),
                                                HEADER_TEXT.c_str(), CACHE_WRITING),
                      nullptr);
        });
    }
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(served, 200);
    EXPECT_FALSE(stored);
    allocate_release = true;
    writer.join();
    cache_sys.ftruncate = cache_sys_default.ftruncate;
    ASSERT_NE(stored, nullptr);
    CACHEMAP *entry = cache_section->cache_open(nullptr, key.c_str(), nullptr, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(cache_section->flag_get(entry) & CACHE_DISK, 0u);
    Filebuf *copy = cache_section->read_filebuf(entry);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->data, copy->size), body);
    delete copy;
    cache_section->cache_close(entry, false);
}

// An object invalidated while its file is made is refused to its writer
// once the file is had, and the file goes to the deletion queue.
TEST_P(CacheTouchTsan, InvalidatedWhileItsFileIsMadeIsRefusedAndItsFileQueued)
{
    const std::string key = "http://create.test:80/dropped";
    CACHEMAP *stored = nullptr;
    std::thread writer = blocked_writer(key, pattern(100, 1), &stored);
    EXPECT_EQ(cache_section->invalidate_key(key.c_str()), 1);
    allocate_release = true;
    writer.join();
    cache_sys.ftruncate = cache_sys_default.ftruncate;
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(cache_find(key.c_str()), nullptr);

    char chain[8];
    char digest[33];
    snprintf(chain, sizeof(chain), "%.2x", hash_key(256, key.c_str()));
    const std::string path = dir.path + "/" + chain + "/" + md5_string(key.c_str(), digest);
    pthread_mutex_lock(&cache_section->unlink_lock);
    bool queued = std::find(cache_section->unlink_list.begin(), cache_section->unlink_list.end(),
                            path) != cache_section->unlink_list.end();
    pthread_mutex_unlock(&cache_section->unlink_lock);
    EXPECT_TRUE(queued);
    cache_section->mutex_lock();
    EXPECT_EQ(cache_section->mem_objects, 0u);
    EXPECT_EQ(cache_section->stores.front().entries, 0);
    cache_section->unlock();
}

// Writers complete objects of a few keys while others invalidate them and
// the sync thread's turns sync the files and write the completion records
// (the clock ticking, so that the threshold's rewrites happen meanwhile,
// made by the cleaner thread's turns in steps with the lock let go):
// once every file is synced, the journal read back by a rebuild gives the
// table as it stood, every key with the body last stored under it or
// absent.
TEST_P(CacheTouchTsan, CompletionsRacingInvalidationsReplayAsTheTable)
{
    const TouchCase &c = GetParam();
    const int keys = 6, writers = 4, rounds = 60 / TEST_VOLUME_DIVISOR + 10;
    auto key_of = [](int k) { return "http://complete.test:80/k" + std::to_string(k); };
    cache_section->sync_drain();
    cache_section->sync_running = true;
    std::atomic<bool> done{ false };
    std::thread syncer([&] {
        ThreadSlot slot;
        while (!done)
            cache_section->sync_next();
    });
    cache_section->mutex_lock();
    cache_section->clean_running = true;
    cache_section->unlock();
    std::thread cleaner([&] {
        ThreadSlot slot;
        while (!done)
            cache_section->clean_next();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; t++) {
        threads.emplace_back([&, t] {
            ThreadSlot slot;
            for (int r = 0; r < rounds; r++)
                cache_test_store(key_of((t + r) % keys), HEADER_TEXT, pattern(512 + t, r));
        });
    }
    threads.emplace_back([&] {
        ThreadSlot slot;
        for (int r = 0; r < rounds * 2; r++) {
            cache_section->invalidate_key(key_of(r % keys).c_str());
            cache_test_clock_advance(c.tick);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (std::thread &t : threads)
        t.join();
    done = true;
    sem_post(&cache_section->sync_wake);
    syncer.join();
    cache_section->mutex_lock();
    cache_section->rewrite_asked = true;
    pthread_cond_signal(&cache_section->clean_wake);
    cache_section->unlock();
    cleaner.join();
    cache_section->mutex_lock();
    cache_section->clean_running = false;
    cache_section->unlock();
    cache_section->sync_running = false;
    cache_section->sync_drain();

    std::vector<std::string> table;
    for (int k = 0; k < keys; k++) {
        CACHEMAP *entry = cache_section->cache_open(nullptr, key_of(k).c_str(), nullptr, 0);
        Filebuf *copy = entry != nullptr ? cache_section->read_filebuf(entry) : nullptr;
        table.push_back(copy != nullptr ? std::string(copy->data, copy->size) : "");
        delete copy;
        if (entry != nullptr)
            cache_section->cache_close(entry, false);
    }
    cache_section->mutex_lock();
    EXPECT_TRUE(cache_section->completions.empty());
    cache_section->unlock();

    cache_table_clear();
    cache_section->mutex_lock();
    cache_section->update();
    cache_section->unlock();
    for (int k = 0; k < keys; k++) {
        SCOPED_TRACE(key_of(k));
        CACHEMAP *entry = cache_section->cache_open(nullptr, key_of(k).c_str(), nullptr, 0);
        Filebuf *copy = entry != nullptr ? cache_section->read_filebuf(entry) : nullptr;
        EXPECT_EQ(copy != nullptr ? std::string(copy->data, copy->size) : "", table[k]);
        delete copy;
        if (entry != nullptr)
            cache_section->cache_close(entry, false);
    }
}

const TouchCase TOUCH_CASES[] = {
    { "appends_only", 0, 1, false },
    { "rewrite_at_threshold", 50, 31, true },
};

INSTANTIATE_TEST_SUITE_P(Cases, CacheTouchTsan, testing::ValuesIn(TOUCH_CASES),
                         [](const testing::TestParamInfo<TouchCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
