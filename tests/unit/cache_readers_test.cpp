// Readers and holders of cached objects, as the engine uses them: look-ups
// of keys not stored, readers that read along while the writer stores the
// body, a block the cache refuses while a reader waits, the reference count
// the transfer loop asks when its client is gone, and invalidation by a
// caller that holds no reference.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "socket.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_threads.h"

namespace {

const char *HEADER_TEXT = "HTTP/1.1 200 OK\r\nLast-Modified: Tue, 15 Jul 2025 12:00:00 GMT\r\n\r\n";

class CacheReaders : public testing::Test {
protected:
    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        cache = cache_section;
    }

    void TearDown() override { cache_test_teardown(); }

    CACHEMAP *writer_open(const char *key)
    {
        return cache->cache_open(cache_test_connection(), key, HEADER_TEXT, CACHE_WRITING);
    }

    // The body read_filebuf gives, or "<none>".
    std::string body_of(CACHEMAP *e)
    {
        Filebuf *b = cache->read_filebuf(e);
        if (b == nullptr)
            return "<none>";
        std::string text(b->data != nullptr ? b->data : "", b->size);
        delete b;
        return text;
    }

    // Blocks until a reader waits on a writer.
    void await_reader()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (memory_cache_waits() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(memory_cache_waits(), 0) << "no reader waited";
    }

    // n bytes from fd, waiting at most 5 s for them.
    static std::string read_exactly(int fd, size_t n)
    {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < n && std::chrono::steady_clock::now() < until)
            got += read_until_quiet(fd, 20);
        return got;
    }

    CacheSection *cache = nullptr;
};

TEST_F(CacheReaders, KeyNotStoredIsNoneForEveryReader)
{
    CONNECTION_T *c = connection_new();
    for (uint32_t flags : {0u, (uint32_t) CACHE_OFFLINE}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(cache->cache_open(c, "http://example.com:80/", nullptr, flags), nullptr);
        EXPECT_EQ(cache->cache_open(nullptr, "http://example.com:80/", nullptr, flags), nullptr);
    }
    EXPECT_EQ(cache->exists("http://example.com:80/"), 0);
    connection_free(c);

    // Keys are case-sensitive: another case is another object.
    ASSERT_NE(cache_test_store("http://a.example:80/x", HEADER_TEXT, "hello"), nullptr);
    EXPECT_EQ(cache->exists("http://a.example:80/x"), 1);
    EXPECT_EQ(cache->exists("http://a.example:80/X"), 0);
    EXPECT_EQ(cache->cache_open(nullptr, "http://a.example:80/X", nullptr, 0), nullptr);
}

// How a writer stores an object that readers follow: in memory or in a
// disk store (written to its file alone, mapped by its first reader), and
// the second part's length, which may grow the object's map.
struct ReadAlong {
    const char *name;
    bool disk;
    const char *length;  // the Content-Length line, or ""
    size_t second;       // bytes of the second part
};

// A reader of an object being written: read_filebuf waits and gives the
// whole body once the writer finishes, and none when the writer fails (an
// invalidated object is never a short body); send reads along and writes
// every byte stored, then returns when the writing ends either way. A
// disk object's reader maps it in the middle of the write, and the
// writer's later growth (past its announced length, or past a map step
// without one) grows that map.
TEST_F(CacheReaders, ReadersFollowTheWriterToItsEnd)
{
    const char *key = "http://a.example:80/slow";
    const ReadAlong rows[] = {
        { "memory", false, "", 5 },
        { "disk, announced length", true, "Content-Length: 70005\r\n", 70000 },
        { "disk, past the announced length", true, "Content-Length: 10\r\n", 70000 },
        { "disk, no length, past a map step", true, "", 70000 },
    };
    CacheTempDir dir;
    for (const ReadAlong &row : rows) {
        for (int mode = 0; mode < 4; mode++) {
            bool finish = mode < 2;
            bool streamed = mode % 2 == 1;
            SCOPED_TRACE(std::string(row.name) + (finish ? " finished" : " failed") +
                         (streamed ? " send" : " read_filebuf"));
            cache_test_teardown();
            cache_test_reset();
            if (row.disk)
                cache_test_store_add(dir.path, 1 << 30);
            std::string header = std::string("HTTP/1.1 200 OK\r\n") + row.length + "\r\n";
            CACHEMAP *writer =
                cache->cache_open(cache_test_connection(), key, header.c_str(), CACHE_WRITING);
            ASSERT_NE(writer, nullptr);
            ASSERT_EQ(cache->add(writer, "part1", 5), 0);
            EXPECT_EQ(writer->mapping == nullptr, row.disk);
            CACHEMAP *reader = cache->cache_open(nullptr, key, nullptr, 0);
            ASSERT_EQ(reader, writer);
            EXPECT_NE(reader->flags & CACHE_MEM, 0u);
            std::string second(row.second, 'x');
            if (row.second == 5)
                second = "part2";

            int peer = -1;
            CONNECTION_T *c = connection_new();
            c->client = socket_pair_new(&peer);
            ASSERT_NE(c->client, nullptr);
            std::string got;
            int64_t sent = -1;
            std::thread t([&] {
                ThreadSlot slot;
                if (streamed)
                    sent = cache->send(reader, c, SIDE_CLIENT);
                else
                    got = body_of(reader);
            });
            // The read-along has begun: send wrote what was stored, or
            // read_filebuf waits.
            if (streamed)
                EXPECT_EQ(read_exactly(peer, 5), "part1");
            else
                ASSERT_NO_FATAL_FAILURE(await_reader());
            ASSERT_EQ(cache->add(writer, second.data(), (int) second.size()), 0);
            if (finish)
                cache->cache_close(writer, true);
            else
                cache->invalidate(writer);
            std::string rest = streamed ? read_exactly(peer, second.size()) : "";
            t.join();

            if (streamed) {
                EXPECT_EQ(sent, (int64_t) (5 + second.size()));
                EXPECT_EQ(rest, second);
            } else {
                EXPECT_EQ(got, finish ? "part1" + second : "<none>");
            }
            EXPECT_EQ((cache->flag_get(reader) & CACHE_INVALID) != 0, !finish);
            EXPECT_EQ(cache->flag_get(reader) & CACHE_WRITING, 0u);
            cache->cache_close(reader, false);
            EXPECT_EQ(cache->exists(key), finish ? 1 : 0);
            connection_test_free(c);
            close(peer);
        }
    }
}

// Readers wait on conditions the records share (condition_of): the end of
// one object lets its reader go, and the reader of another object on the
// same condition, woken too, waits on for its own writer.
TEST_F(CacheReaders, AReaderWaitsForItsOwnWriterOnASharedCondition)
{
    // Among CACHE_CONDITIONS + 1 writers two share a condition.
    std::vector<std::string> keys;
    std::vector<CACHEMAP *> writers;
    CACHEMAP *pair[2] = {nullptr, nullptr};
    for (int i = 0; i <= CACHE_CONDITIONS && pair[1] == nullptr; i++) {
        keys.push_back("http://s.example:80/" + std::to_string(i));
        CACHEMAP *w = writer_open(keys.back().c_str());
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(cache->add(w, "part1", 5), 0);
        for (CACHEMAP *other : writers)
            if (cache->condition_of(other) == cache->condition_of(w))
                pair[0] = other, pair[1] = w;
        writers.push_back(w);
    }
    ASSERT_NE(pair[1], nullptr);

    std::string got[2];
    std::atomic<bool> done[2] = {false, false};
    std::vector<std::thread> readers;
    for (int n = 0; n < 2; n++) {
        CACHEMAP *reader = cache->cache_open(nullptr, pair[n]->key, nullptr, 0);
        ASSERT_EQ(reader, pair[n]);
        readers.emplace_back([&, n, reader] {
            ThreadSlot slot;
            got[n] = body_of(reader);
            done[n] = true;
            cache->cache_close(reader, false);
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (memory_cache_waits() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(memory_cache_waits(), 2);

    cache->cache_close(pair[0], true);
    readers[0].join();
    EXPECT_EQ(got[0], "part1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done[1]);
    ASSERT_EQ(cache->add(pair[1], "part2", 5), 0);
    cache->cache_close(pair[1], true);
    readers[1].join();
    EXPECT_EQ(got[1], "part1part2");
    for (CACHEMAP *w : writers)
        if (w != pair[0] && w != pair[1])
            cache->cache_close(w, true);
}

// A block the cache refuses (past the maximum object size) ends the
// object: the writer's add fails, waiting readers are let go and read
// none, later blocks store nothing, and the last close removes it.
TEST_F(CacheReaders, RefusedBlockInvalidatesTheWriter)
{
    const char *key = "http://b.example:80/big";
    CacheTestOptions o;
    o.maxsize = (uint32_t) strlen(HEADER_TEXT) + 50;
    cache_test_reset(o);
    CACHEMAP *writer = writer_open(key);
    ASSERT_NE(writer, nullptr);
    CACHEMAP *reader = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_EQ(reader, writer);
    std::string block(60, 'x');
    ASSERT_EQ(cache->add(writer, block.data(), 40), 0);

    std::string got;
    std::thread t([&] {
        ThreadSlot slot;
        got = body_of(reader);
    });
    ASSERT_NO_FATAL_FAILURE(await_reader());
    EXPECT_EQ(cache->add(writer, block.data(), 60), -1);
    t.join();
    EXPECT_EQ(got, "<none>");
    EXPECT_TRUE(cache->flag_get(writer) & CACHE_INVALID);
    EXPECT_EQ(cache->flag_get(writer) & CACHE_WRITING, 0u);
    EXPECT_EQ(cache->add(writer, "z", 1), -1);
    EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
    EXPECT_EQ(writer_open(key), nullptr);   // the invalid object blocks its key

    cache->cache_close(reader, false);
    cache->cache_close(writer, true);
    EXPECT_EQ(cache->exists(key), 0);
    EXPECT_EQ(cache_find(key), nullptr);
}

// The transfer loop asks refcount when its client is gone: with another
// reader the answer is 2 and the object stays; as the sole holder the
// object is marked invalid, refused to readers, and the writer's close
// deletes it.
TEST_F(CacheReaders, RefcountOfTheSoleHolderMarksTheObjectInvalid)
{
    const char *key = "http://c.example:80/shared";
    CACHEMAP *writer = writer_open(key);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(cache->add(writer, "abc", 3), 0);
    CACHEMAP *reader = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_EQ(reader, writer);
    EXPECT_EQ(cache->refcount(writer), 2);
    EXPECT_FALSE(cache->flag_get(writer) & CACHE_INVALID);

    cache->cache_close(reader, false);
    EXPECT_EQ(cache->refcount(writer), 1);
    EXPECT_TRUE(cache->flag_get(writer) & CACHE_INVALID);
    EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
    cache->cache_close(writer, true);
    EXPECT_EQ(cache->exists(key), 0);
}

// invalidate_key by a caller that holds nothing: an object nobody holds
// goes at once; a held one is refused to new readers and writers of its
// key, while its holder still reads its bytes, and goes with the
// holder's close. A key not in the table gives 0.
TEST_F(CacheReaders, InvalidationByANonHolderLeavesTheHolderItsBytes)
{
    const char *idle = "http://d.example:80/idle";
    const char *held = "http://d.example:80/held";
    ASSERT_NE(cache_test_store(idle, HEADER_TEXT, "idle body"), nullptr);
    ASSERT_NE(cache_test_store(held, HEADER_TEXT, "held body"), nullptr);

    EXPECT_EQ(cache->invalidate_key(idle), 1);
    EXPECT_EQ(cache->exists(idle), 0);
    EXPECT_EQ(cache->invalidate_key("http://d.example:80/none"), 0);

    CACHEMAP *reader = cache->cache_open(nullptr, held, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(cache->invalidate_key(held), 1);
    EXPECT_EQ(cache->refcount(reader), 1);          // the holder's reference is kept
    EXPECT_TRUE(cache->flag_get(reader) & CACHE_INVALID);
    EXPECT_EQ(cache->exists(held), 1);
    EXPECT_EQ(cache->cache_open(nullptr, held, nullptr, 0), nullptr);
    EXPECT_EQ(writer_open(held), nullptr);
    Filebuf *copy = cache->body_copy(reader);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->data, copy->size), "held body");
    delete copy;

    cache->cache_close(reader, false);
    EXPECT_EQ(cache->exists(held), 0);
    ASSERT_NE(cache_test_store(held, HEADER_TEXT, "new body"), nullptr);
    EXPECT_EQ(memory_cache_body(held), "new body");
}

} // namespace
