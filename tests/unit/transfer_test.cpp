// The transfer loops on records from connection_new, over TCP loopback
// pairs: counted and open-ended streaming, the per-wait time-out, a client
// that pipelines or resets during a response, the shared-fetch branch,
// blocks kept off small stacks, net_filebuf_read, net_proxy, the send
// functions and net_cache_send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "cache.h"
#include "compat.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "socket.h"
#include "test_cache.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_net.h"
#include "test_util.h"
#include "xml.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends count bytes of a repeating pattern in pieces, pausing pause_ms
// between pieces; stops at the first failure. Returns the bytes sent.
size_t feed(int fd, size_t count, size_t piece = 65536, int pause_ms = 0)
{
    std::string block(piece, 0);
    for (size_t i = 0; i < piece; i++)
        block[i] = static_cast<char>('a' + i % 26);
    size_t sent = 0;
    while (sent < count) {
        size_t n = std::min(piece, count - sent);
        ssize_t r = send(fd, block.data(), n, MSG_NOSIGNAL);
        if (r <= 0)
            break;
        sent += static_cast<size_t>(r);
        if (pause_ms > 0)
            usleep(static_cast<useconds_t>(pause_ms) * 1000);
    }
    return sent;
}

// Reads until the end of the stream (or limit bytes); the bytes read.
std::string drain(int fd, size_t limit = SIZE_MAX)
{
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        ssize_t r = recv(fd, buffer, std::min(sizeof(buffer), limit - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buffer, static_cast<size_t>(r));
    }
    return out;
}

void reset_close(int fd)
{
    struct linger l = { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

double thread_cpu_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class Transfer : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        saved_blocksize = BLOCKSIZE;
        log_capture.start();

        c = connection_new();
        c->ip = xstrdup("127.0.0.1");
        c->client = socket_pair_new(&browser, true);
        c->server = socket_pair_new(&origin, true);
        ASSERT_NE(c->client, nullptr);
        ASSERT_NE(c->server, nullptr);
    }

    void TearDown() override
    {
        cache_test_teardown();
        delete c->client;
        delete c->server;
        c->client = c->server = nullptr;
        c->cache_entry = nullptr;
        if (c->response != nullptr) {
            delete c->response;
            c->response = nullptr;
        }
        connection_free(c);
        if (browser >= 0)
            close(browser);
        if (origin >= 0)
            close(origin);
        BLOCKSIZE = saved_blocksize;
        logbuffer_clear(log_ring());
    }

    void set_status(int status)
    {
        c->response = new HEADER;
        c->response->type = HEADER_RESPONSE;
        c->response->status = status;
    }

    // A client that reads count bytes of the response, then resets.
    std::thread reset_after(size_t count)
    {
        int fd = browser;
        browser = -1;
        return std::thread([fd, count] {
            drain(fd, count);
            reset_close(fd);
        });
    }

    CONNECTION_T *c = nullptr;
    int browser = -1;   // the client's far end
    int origin = -1;    // the server's far end
    int saved_blocksize = 0;
};

/* ------------------------------------------------------ net_transfer --- */

TEST_F(Transfer, CountedTransferEndingShortFails)
{
    feed(origin, 600);
    close(origin);
    origin = -1;
    EXPECT_EQ(net_transfer(c, SIDE_SERVER, 1000), 600);
    EXPECT_TRUE(c->flags & CONN_FAILED);
    EXPECT_EQ(ring_lines_with("error: network: [IP: 127.0.0.1] transfer failed"), 1);
    EXPECT_EQ(drain(browser, 600).size(), 600u);
}

TEST_F(Transfer, CountedTransferStopsAtItsCount)
{
    feed(origin, 5000);
    EXPECT_EQ(net_transfer(c, SIDE_SERVER, 3000), 3000);
    EXPECT_FALSE(c->flags & CONN_FAILED);
    EXPECT_EQ(drain(browser, 3000).size(), 3000u);
    // The rest is still there for the next reader.
    char rest[2000];
    EXPECT_EQ(c->server->Read(rest, sizeof(rest), 2), 2000);
}

TEST_F(Transfer, OpenTransferEndsWithoutFailureOnClose)
{
    std::string expected = std::string(5000, 'q');
    ASSERT_EQ(send(origin, expected.data(), expected.size(), 0), 5000);
    close(origin);
    origin = -1;
    EXPECT_EQ(net_transfer(c, SIDE_SERVER, -1), 5000);
    EXPECT_FALSE(c->flags & CONN_FAILED);
    EXPECT_EQ(drain(browser, 5000), expected);
}

// A client that shut its sending side still reads the whole answer, both
// streamed and read whole; it is no longer watched.
TEST_F(Transfer, HalfClosedClientStillGetsTheWholeBody)
{
    ASSERT_EQ(shutdown(browser, SHUT_WR), 0);
    std::thread server([this] {
        usleep(100000);
        feed(origin, 200000, 4096, 1);
    });
    std::string got;
    std::thread client([this, &got] { got = drain(browser, 200000); });
    EXPECT_EQ(net_transfer(c, SIDE_SERVER, 200000), 200000);
    server.join();
    client.join();
    EXPECT_EQ(got.size(), 200000u);
    EXPECT_FALSE(c->flags & CONN_FAILED);
    EXPECT_TRUE(c->flags & CONN_CLIENT_SHUT);
    EXPECT_EQ(c->keepalive_client, 0);

    c->flags = 0;
    std::thread again([this] {
        usleep(100000);
        feed(origin, 100000, 4096, 1);
    });
    Filebuf held;
    EXPECT_EQ(net_filebuf_read(&held, c, SIDE_SERVER, 100000), 1);
    again.join();
    EXPECT_EQ(held.size, 100000);
    EXPECT_TRUE(c->flags & CONN_CLIENT_SHUT);
}

// A server that resets in the middle of a body of no length has cut it:
// the transfer fails, though the close frames such a body.
TEST_F(Transfer, ServerResetCutsABodyOfNoLength)
{
    feed(origin, 600);
    usleep(50000);
    reset_close(origin);
    origin = -1;
    net_transfer(c, SIDE_SERVER, -1);
    EXPECT_TRUE(c->flags & CONN_SERVER_RESET);
    EXPECT_TRUE(c->flags & CONN_FAILED);
    EXPECT_EQ(c->keepalive_server, 0);
}

TEST_F(Transfer, OtherStatusesWaitOneSecondOfSilence)
{
    for (int status : { 404, 206, 304 }) {
        SCOPED_TRACE(status);
        delete c->response;
        set_status(status);
        c->flags = 0;
        feed(origin, 100);   // then silence
        Clock::time_point start = Clock::now();
        EXPECT_EQ(net_transfer(c, SIDE_SERVER, -1), 100);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_NEAR(seconds, 1.0, 0.4);
        EXPECT_FALSE(c->flags & CONN_FAILED);
        drain(browser, 100);
    }
}

TEST_F(Transfer, BlockWaitByStatus)
{
    const int general = transfer_timeout(c, SIDE_CLIENT);
    ASSERT_NE(general, 1);
    const struct {
        const char *label;
        int side;
        int status;   // 0: no response header yet
        int expected;
    } rows[] = {
        { "client", SIDE_CLIENT, 404, general },
        { "server before the response", SIDE_SERVER, 0, general },
        { "server, response without a status", SIDE_SERVER, -1, general },
        { "server, 200", SIDE_SERVER, 200, general },
        { "server, 404", SIDE_SERVER, 404, 1 },
        { "server, 304", SIDE_SERVER, 304, 1 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        delete c->response;
        c->response = nullptr;
        if (row.status != 0)
            set_status(row.status);
        EXPECT_EQ(transfer_timeout(c, row.side), row.expected);
    }
}

// The calls under the socket modes and the waits, counted through the
// compat_calls seam.
struct CallCounts {
    static int fcntl_calls, setsockopt_calls, poll_calls;

    static int fcntl_count(int fd, int command, int argument)
    {
        fcntl_calls++;
        return compat_calls_default.fcntl_call(fd, command, argument);
    }
    static int setsockopt_count(int fd, int level, int name, const void *value, socklen_t length)
    {
        setsockopt_calls++;
        return compat_calls_default.setsockopt_call(fd, level, name, value, length);
    }
    static int poll_count(struct pollfd *fds, nfds_t count, int timeout)
    {
        poll_calls++;
        return compat_calls_default.poll_call(fds, count, timeout);
    }
    CallCounts()
    {
        fcntl_calls = setsockopt_calls = poll_calls = 0;
        compat_calls.fcntl_call = fcntl_count;
        compat_calls.setsockopt_call = setsockopt_count;
        compat_calls.poll_call = poll_count;
    }
    ~CallCounts() { compat_calls = compat_calls_default; }
};
int CallCounts::fcntl_calls, CallCounts::setsockopt_calls, CallCounts::poll_calls;

TEST_F(Transfer, RelayMakesNoModeCallsPerBlock)
{
    const size_t size = 1 << 20;
    const int blocks = static_cast<int>(size) / BLOCKSIZE;
    CallCounts counts;

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        CallCounts::fcntl_calls = CallCounts::setsockopt_calls = CallCounts::poll_calls = 0;
        std::thread server([this, size] { feed(origin, size); });
        std::string got;
        std::thread reader([this, &got, size] { got = drain(browser, size); });
        EXPECT_EQ(net_transfer(c, SIDE_SERVER, static_cast<int>(size)), static_cast<int>(size));
        server.join();
        reader.join();
        EXPECT_EQ(got.size(), size);
        EXPECT_FALSE(c->flags & CONN_FAILED);

        // The first relay switches both descriptors to non-blocking once
        // (read and set the flags); a second one switches nothing.
        EXPECT_EQ(CallCounts::fcntl_calls, round == 0 ? 4 : 0);
        // No delay off and on, quick acknowledgement once per socket.
        EXPECT_LE(CallCounts::setsockopt_calls, round == 0 ? 4 : 2);
        // A wait only after a read or write found nothing.
        EXPECT_LE(CallCounts::poll_calls, 2 * blocks);
    }
}

TEST_F(Transfer, RequestBodyGoesFromClientToServer)
{
    feed(browser, 70000);
    EXPECT_EQ(net_transfer(c, SIDE_CLIENT, 70000), 70000);
    EXPECT_EQ(drain(origin, 70000).size(), 70000u);
}

TEST_F(Transfer, PipeliningClientGetsTheWholeResponseWithABoundedBuffer)
{
    const size_t size = 10 << 20;
    std::atomic<uint32_t> largest{ 0 };
    std::thread server([this, size] { feed(origin, size, 1 << 20, 40); close(origin); origin = -1; });
    std::thread pipeliner([this, size] { feed(browser, size); });
    std::string got;
    std::thread reader([this, &got, size] { got = drain(browser, size); });

    // The transfer's largest client buffer is checked by a write callback.
    c->client->CallBackAdd(
        [](void *data, int, const char *) {
            auto *self = static_cast<std::pair<Socket *, std::atomic<uint32_t> *> *>(data);
            if (self->first->in_count > *self->second)
                *self->second = self->first->in_count;
            return 0;
        },
        new std::pair<Socket *, std::atomic<uint32_t> *>(c->client, &largest), SOCKET_EVENT_WRITE);

    Clock::time_point start = Clock::now();
    double cpu = thread_cpu_seconds();
    int total = net_transfer(c, SIDE_SERVER, -1);
    cpu = thread_cpu_seconds() - cpu;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(total, static_cast<int>(size));
    server.join();
    reader.join();
    EXPECT_EQ(got.size(), size);
    EXPECT_GT(c->client->in_count, 0u);
    EXPECT_LE(largest.load(), 65536u + static_cast<uint32_t>(BLOCKSIZE));
    EXPECT_LE(c->client->in_count, 65536u + static_cast<uint32_t>(BLOCKSIZE));
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s of " << wall << " s";

    // Unblock the pipelining thread.
    shutdown(browser, SHUT_RDWR);
    pipeliner.join();
    for (SocketCallBack *cb = c->client->callbacks; cb != nullptr; cb = cb->next)
        delete static_cast<std::pair<Socket *, std::atomic<uint32_t> *> *>(cb->user_data);
}

TEST_F(Transfer, ClientResetEndsTheLoopWithinAFewBlocks)
{
    const size_t size = 50 << 20;
    std::atomic<size_t> fed{ 0 };
    std::thread server([this, &fed, size] { fed = feed(origin, size); });
    std::thread client = reset_after(1 << 20);
    int total = net_transfer(c, SIDE_SERVER, -1);
    client.join();
    EXPECT_LT(static_cast<size_t>(total), size / 2);
    EXPECT_LT(ring_lines_with("socket write"), 5);
    shutdown(origin, SHUT_RDWR);
    server.join();
    EXPECT_LT(fed.load(), size);
    EXPECT_FALSE(c->flags & CONN_NOCLIENT);
}

// The object of a shared fetch: its writer, and a reader when shared.
CACHEMAP *shared_object(bool shared)
{
    const char *key = "http://127.0.0.1:80/shared";
    CACHEMAP *writer = cache_section->cache_open(cache_test_connection(), key, "HTTP/1.1 200 OK\r\n\r\n",
                                                  CACHE_WRITING);
    if (writer != nullptr && shared) {
        EXPECT_EQ(cache_section->cache_open(nullptr, key, nullptr, 0), writer);
    }
    return writer;
}

TEST_F(Transfer, SharedFetchReadsTheServerToItsEndWithoutAClient)
{
    const size_t size = 8 << 20;
    c->cache_entry = shared_object(true);
    ASSERT_NE(c->cache_entry, nullptr);
    c->flags |= CONN_FETCHED;

    std::thread server([this, size] { feed(origin, size); close(origin); origin = -1; });
    std::thread client = reset_after(1 << 20);
    int total = net_transfer(c, SIDE_SERVER, -1);
    client.join();
    server.join();
    EXPECT_EQ(static_cast<size_t>(total), size);
    EXPECT_TRUE(c->flags & CONN_NOCLIENT);
    EXPECT_EQ(c->client, nullptr);
    EXPECT_EQ(ring_lines_with("error: network: [IP: 127.0.0.1] allowing transfer with no client to "
                         "continue"),
              1);
    EXPECT_FALSE(c->flags & CONN_FAILED);
    EXPECT_FALSE(cache_section->flag_get(c->cache_entry) & CACHE_INVALID);
}

TEST_F(Transfer, WithoutASecondReaderAGoneClientEndsTheTransfer)
{
    c->cache_entry = shared_object(false);
    ASSERT_NE(c->cache_entry, nullptr);
    c->flags |= CONN_FETCHED;
    std::thread server([this] { feed(origin, 8 << 20); });
    std::thread client = reset_after(1 << 20);
    int total = net_transfer(c, SIDE_SERVER, -1);
    client.join();
    EXPECT_LT(total, 8 << 20);
    EXPECT_FALSE(c->flags & CONN_NOCLIENT);
    EXPECT_NE(c->client, nullptr);
    // The sole holder's object was marked invalid by the refcount test.
    EXPECT_TRUE(cache_section->flag_get(c->cache_entry) & CACHE_INVALID);
    shutdown(origin, SHUT_RDWR);
    server.join();
}

// A client that stops reading (its window closed) is given up once it took
// nothing for the request's time-out: alone, the transfer ends there; with
// a second reader of the object, it goes on without the client to the
// server's end.
TEST_F(Transfer, AClientThatStopsReadingIsGivenUpAtTheRequestsTimeOut)
{
    const size_t size = 16 << 20;
    if (sectionxml == nullptr) {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
    }
    GeneralSection *general = nullptr;
    ASSERT_NO_FATAL_FAILURE(general_section_of({ { "timeout", "1" } }, &general));
    general_section = general;
    for (bool shared : { false, true }) {
        SCOPED_TRACE(shared ? "a second reader" : "alone");
        if (shared) {
            c->client = socket_pair_new(&browser, true);
            c->server = socket_pair_new(&origin, true);
            ASSERT_NE(c->client, nullptr);
            ASSERT_NE(c->server, nullptr);
        }
        c->cache_entry = shared_object(shared);
        ASSERT_NE(c->cache_entry, nullptr);
        c->flags = CONN_FETCHED;

        std::thread server([this, size] { feed(origin, size); });
        std::atomic<bool> done{ false };
        std::thread watchdog([this, &done] {
            // Without a bound the loop would wait for ever: the browser
            // leaves after 15 s, and the time taken fails the test.
            for (int i = 0; i < 1500 && !done; i++)
                usleep(10000);
            if (!done) {
                reset_close(browser);
                browser = -1;
            }
        });
        auto start = std::chrono::steady_clock::now();
        int total = net_transfer(c, SIDE_SERVER, static_cast<int>(size));
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
        done = true;
        watchdog.join();
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 12000);
        if (shared) {
            EXPECT_EQ(static_cast<size_t>(total), size);
            EXPECT_TRUE(c->flags & CONN_NOCLIENT);
            EXPECT_EQ(c->client, nullptr);
        } else {
            EXPECT_LT(static_cast<size_t>(total), size);
            ASSERT_NE(c->client, nullptr);
            EXPECT_TRUE(c->client->hungup);
        }
        shutdown(origin, SHUT_RDWR);
        server.join();
        cache_section->invalidate(c->cache_entry);
        c->cache_entry = nullptr;
        delete c->client;
        delete c->server;
        c->client = c->server = nullptr;
        if (browser >= 0)
            close(browser);
        close(origin);
        browser = origin = -1;
    }
    general_section = nullptr;
    delete general;
}

// Runs a 10 MB transfer with BLOCKSIZE 1 MiB on a stack smaller than one
// block.
void *small_stack_transfer(void *argument)
{
    ThreadSlot slot;
    CONNECTION_T *c = static_cast<CONNECTION_T *>(argument);
    return reinterpret_cast<void *>(static_cast<intptr_t>(net_transfer(c, SIDE_SERVER, 10 << 20)));
}

TEST_F(Transfer, BlocksStayOffSmallStacks)
{
    BLOCKSIZE = 1 << 20;
#if defined(__SANITIZE_ADDRESS__)
    const size_t stack = 256 << 10;   // the sanitizer's frames are larger
#else
    const size_t stack = 64 << 10;
#endif
    std::thread server([this] { feed(origin, 10 << 20); });
    std::string got;
    std::thread reader([this, &got] { got = drain(browser, 10 << 20); });

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, small_stack_transfer, c), 0);
    void *result = nullptr;
    pthread_join(thread, &result);
    pthread_attr_destroy(&attr);
    server.join();
    reader.join();
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 10 << 20);
    EXPECT_EQ(got.size(), static_cast<size_t>(10 << 20));
}

TEST_F(Transfer, TheBlockIsReusedPerThread)
{
    char *first = net_block();
    EXPECT_EQ(net_block(), first);
    BLOCKSIZE = saved_blocksize * 2;
    char *bigger = net_block();
    ASSERT_NE(bigger, nullptr);
    bigger[BLOCKSIZE - 1] = 1;   // the whole block is usable (ASan)
}

/* -------------------------------------------------- net_filebuf_read --- */

TEST_F(Transfer, FilebufReadResults)
{
    struct Row {
        const char *name;
        int sent;
        bool close_after;
        int count;
        bool discard;
        int result;
        bool failed;
    } rows[] = {
        { "short then close", 600, true, 1000, false, 0, true },
        { "exact count", 5000, false, 5000, false, 1, false },
        { "exact count, discarded", 5000, false, 5000, true, 1, false },
        { "open, quiet", 3000, false, -1, false, 1, false },
        { "open, closed", 3000, true, -1, false, 0, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        set_status(404);   // quiet means 1 s
        feed(origin, static_cast<size_t>(row.sent));
        if (row.close_after) {
            close(origin);
            origin = -1;
        }
        Filebuf body;
        EXPECT_EQ(net_filebuf_read(row.discard ? nullptr : &body, c, SIDE_SERVER, row.count),
                  row.result);
        EXPECT_EQ(static_cast<bool>(c->flags & CONN_FAILED), row.failed);
        EXPECT_EQ(body.size, row.discard ? 0 : row.sent);
    }
}

TEST_F(Transfer, FilebufReadKeepsClientBytesInItsBuffer)
{
    feed(browser, 300);
    usleep(50000);
    feed(origin, 2000);
    Filebuf body;
    EXPECT_EQ(net_filebuf_read(&body, c, SIDE_SERVER, 2000), 1);
    EXPECT_EQ(body.size, 2000);
}

/* --------------------------------------------------------- net_proxy --- */

TEST_F(Transfer, ProxyLimitEndsAtExactlyTheLimit)
{
    feed(browser, 60);
    feed(origin, 80);
    usleep(50000);
    EXPECT_EQ(net_proxy(c, 100), 100);
    EXPECT_EQ(drain(origin, 60).size(), 60u);
    EXPECT_EQ(drain(browser, 40).size(), 40u);
    // Nothing more was passed on.
    struct pollfd p = { browser, POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 100), 0);
}

TEST_F(Transfer, ProxyRelaysBothWaysUntilASideEnds)
{
    std::thread peer([this] {
        std::string ping = drain(origin, 4);
        if (ping == "ping")
            send(origin, "pong", 4, 0);
        close(origin);
        origin = -1;
    });
    send(browser, "ping", 4, 0);
    EXPECT_EQ(net_proxy(c, -1), 8);
    peer.join();
    EXPECT_EQ(drain(browser, 4), "pong");
}

/* ---------------------------------------------------- send functions --- */

// Bytes written to the browser by f, read by a second thread.
template <typename F> std::string browser_bytes(int browser, Socket *client, F f)
{
    std::string got;
    std::thread reader([browser, &got] { got = drain(browser); });
    f();
    shutdown(client->fd, SHUT_WR);
    reader.join();
    return got;
}

TEST_F(Transfer, ChunkedSenders)
{
    Filebuf body;
    std::string bytes(2 * static_cast<size_t>(BLOCKSIZE) + 10, 'z');
    body.Add(bytes.data(), bytes.size());
    char head[32];
    snprintf(head, sizeof(head), "%x\r\n", BLOCKSIZE);
    std::string block = head + std::string(static_cast<size_t>(BLOCKSIZE), 'z') + "\r\n";
    std::string parts = block + block + "a\r\n" + std::string(10, 'z') + "\r\n";

    int result = 0;
    std::string got = browser_bytes(browser, c->client, [&] {
        result = net_filebuf_send_chunked(&body, c, SIDE_CLIENT);
    });
    EXPECT_EQ(result, static_cast<int>(bytes.size()));
    EXPECT_EQ(got, parts + "0\r\n\r\n");

    TearDown();
    SetUp();
    got = browser_bytes(browser, c->client, [&] {
        result = net_filebuf_send_chunked_p(&body, c, SIDE_CLIENT);
        c->client->Flush();
    });
    EXPECT_EQ(result, static_cast<int>(bytes.size()));
    EXPECT_EQ(got, parts);
}

TEST_F(Transfer, SendingToAnAbsentClientWritesNothing)
{
    Filebuf body;
    body.Add("0123456789", 10);
    c->flags |= CONN_NOCLIENT;
    EXPECT_EQ(net_filebuf_send(&body, c, SIDE_CLIENT), 10);
    EXPECT_EQ(net_filebuf_send_chunked(&body, c, SIDE_CLIENT), 10);
    EXPECT_EQ(net_filebuf_send_chunked_p(&body, c, SIDE_CLIENT), 10);
    struct pollfd p = { browser, POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 100), 0);

    // The server side is still written.
    EXPECT_EQ(net_filebuf_send(&body, c, SIDE_SERVER), 10);
    EXPECT_EQ(drain(origin, 10), "0123456789");
}

TEST_F(Transfer, CacheSendClampsTheOffset)
{
    std::string stored = "HTTP/1.0 200 OK\r\n\r\nBODY-BYTES";
    CACHEMAP entry;
    entry.mapping = stored.data();
    entry.size = stored.size();
    entry.header_length = 19;
    struct Row {
        int offset;
        const char *sent;
    } rows[] = {
        { 0, "BODY-BYTES" },
        { 5, "BYTES" },
        { 10, "" },
        { 1000, "" },
        { -3, "BODY-BYTES" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.offset);
        EXPECT_EQ(net_cache_send(&entry, c, SIDE_CLIENT, row.offset), static_cast<int>(strlen(row.sent)));
        std::string got;
        if (*row.sent != '\0')
            got = drain(browser, strlen(row.sent));
        EXPECT_EQ(got, row.sent);
    }
    struct pollfd p = { browser, POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 50), 0);
}

}  // namespace
