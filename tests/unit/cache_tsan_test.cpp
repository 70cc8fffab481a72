// One object written while others read it, under ThreadSanitizer: streaming
// readers on socket pairs, a reader that waits for the whole body, and a
// thread that opens other objects, cleans and rebuilds the stores meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "socket.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_threads.h"
#include "test_util.h"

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

} // namespace
