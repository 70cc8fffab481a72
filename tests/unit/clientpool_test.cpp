// The client pool: new connections go to workers at once (or are closed),
// returning ones wait in the pool until they are readable, gone or
// expired; Clean, the connections page, load shedding, the wake-up pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "filebuf.h"
#include "globals.h"
#include "perflog.h"
#include "test_pong.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

time_t fixed_now;

time_t fixed_clock()
{
    return fixed_now;
}

void keepalive_five(CONNECTION_T *connection)
{
    connection->timeout = 60;
    connection->keeptimeout = 5;
}

// A connection that has served requests, as a worker hands it back.
PongClient *returning(uint32_t clientid, int requests)
{
    PongClient *client = new PongClient(clientid);
    client->connection->requests = requests;
    return client;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class clientpool : public testing::Test {
protected:
    LogCapture log_capture;

    int saved_maxthreads, saved_factor;

    void SetUp() override
    {
        saved_maxthreads = MAXTHREADS;
        saved_factor = overload_factor;
        worker_handle_request = pong_handle_request;
        log_capture.start();
    }

    void TearDown() override
    {
        ClientPool *pool = clientpool_get();
        pool->Clean();
        pool->Pass();        // takes what is left in incoming
        pool->Clean();
        MAXTHREADS = saved_maxthreads;
        overload_factor = saved_factor;
        clientpool_timeouts = saved_timeouts;
        clientpool_clock = saved_clock;
        thread_set_clientid(0);
    }

    static void (*saved_timeouts)(CONNECTION_T *);
    static time_t (*saved_clock)(void);
};

void (*clientpool::saved_timeouts)(CONNECTION_T *) = clientpool_timeouts;
time_t (*clientpool::saved_clock)(void) = clientpool_clock;

size_t idle_size()
{
    ClientPool *pool = clientpool_get();
    pthread_mutex_lock(&pool->idle_lock);
    size_t n = pool->idle.size();
    pthread_mutex_unlock(&pool->idle_lock);
    return n;
}

size_t incoming_size()
{
    ClientPool *pool = clientpool_get();
    pthread_mutex_lock(&pool->incoming_lock);
    size_t n = pool->incoming.size();
    pthread_mutex_unlock(&pool->incoming_lock);
    return n;
}

// No slot left for a worker: the new connection is closed at once.
TEST_F(clientpool, NewConnectionWithoutWorkerIsClosed)
{
    DebugLog log;
    PongClient client(40);
    int before = pong_requests.load();

    MAXTHREADS = 1;       // the main thread's slot only
    clientpool_get()->Add(client.connection);
    MAXTHREADS = saved_maxthreads;

    EXPECT_EQ(client.line(1000), "EOF");
    EXPECT_TRUE(log.contains("debug: network: new connection thread: -1"));
    EXPECT_EQ(pong_requests.load(), before);
    EXPECT_EQ(idle_size(), 0u);
    EXPECT_EQ(incoming_size(), 0u) << "a new connection never enters the pool";
}

// The calling thread takes the new connection's identifier.
TEST_F(clientpool, AddGivesTheCallerTheClientIdentifier)
{
    PongClient client(4242);
    ASSERT_TRUE(client.send("QUIT\n"));
    clientpool_get()->Add(client.connection);
    EXPECT_EQ(thread_get_clientid(), 4242u);
    client.line();
    EXPECT_EQ(client.line(), "EOF");
}

TEST_F(clientpool, IdleConnectionExpiresAfterItsKeepAliveTimeOut)
{
    clientpool_timeouts = keepalive_five;
    PoolRunner runner;
    PongClient client(41);

    ASSERT_TRUE(client.send("PING\n"));
    clientpool_get()->Add(client.connection);
    ASSERT_EQ(client.line().compare(0, 5, "PONG "), 0);
    auto entered = std::chrono::steady_clock::now();

    EXPECT_EQ(client.line(8000), "EOF");
    double idle = seconds_since(entered);
    // The pool counts whole seconds from the start of a pass, so the close
    // comes within the sixth second after entering (never before the
    // fifth clock tick).
    EXPECT_GE(idle, 4.0);
    EXPECT_LE(idle, 7.0);   // one second of slack for a loaded machine
    EXPECT_EQ(ring_count("network: 127.0.0.1 disconnected after making 1 requests"), 1);
}

// A client that goes away while idle - half-close, close or reset - is
// closed by the next pass, without a worker.
TEST_F(clientpool, ClientLeavingWhileIdleIsClosedWithoutAWorker)
{
    enum { HALF_CLOSE, CLOSE, RESET };
    PoolRunner runner;

    for (int how : { HALF_CLOSE, CLOSE, RESET }) {
        SCOPED_TRACE(how);
        logbuffer_clear(log_ring());
        PongClient client(static_cast<uint32_t>(42 + how));

        ASSERT_TRUE(client.send("PING\n"));
        clientpool_get()->Add(client.connection);
        ASSERT_EQ(client.line().compare(0, 5, "PONG "), 0);
        for (int i = 0; i < 100 && idle_size() == 0; i++)
            usleep(10 * 1000);
        ASSERT_EQ(idle_size(), 1u);

        int before = pong_requests.load();
        auto left = std::chrono::steady_clock::now();
        if (how == HALF_CLOSE) {
            shutdown(client.fd, SHUT_WR);
        } else {
            if (how == RESET) {
                struct linger linger = { 1, 0 };
                setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
            }
            close(client.fd);
            client.fd = -1;
        }
        while (idle_size() != 0 && seconds_since(left) < 3)
            usleep(10 * 1000);

        EXPECT_EQ(idle_size(), 0u);
        EXPECT_LT(seconds_since(left), 1.5);
        EXPECT_EQ(pong_requests.load(), before) << "no worker is needed to see the client gone";
        EXPECT_EQ(ring_count("network: 127.0.0.1 disconnected after making 1 requests"), 1);
    }
}

// Bytes followed by a half-close while idle still reach a worker.
TEST_F(clientpool, RequestThenHalfCloseWhileIdleIsServed)
{
    PoolRunner runner;
    PongClient client(43);

    ASSERT_TRUE(client.send("PING\n"));
    clientpool_get()->Add(client.connection);
    ASSERT_EQ(client.line().compare(0, 5, "PONG "), 0);
    for (int i = 0; i < 100 && idle_size() == 0; i++)
        usleep(10 * 1000);

    ASSERT_TRUE(client.send("QUIT\n"));
    shutdown(client.fd, SHUT_WR);
    EXPECT_EQ(client.line().compare(0, 5, "PONG "), 0);
    EXPECT_EQ(client.line(), "EOF");
}

// Clean closes the idle connections and leaves those queued since the last
// pass to the next one.
TEST_F(clientpool, CleanLeavesIncomingAlone)
{
    ClientPool *pool = clientpool_get();
    PongClient *idle = returning(44, 1);
    PongClient *queued = returning(45, 2);

    pool->Add(idle->connection);
    EXPECT_EQ(incoming_size(), 1u);
    pool->Pass();
    EXPECT_EQ(idle_size(), 1u);
    pool->Add(queued->connection);

    pool->Clean();
    EXPECT_EQ(idle->line(1000), "EOF");
    EXPECT_EQ(idle_size(), 0u);
    EXPECT_EQ(incoming_size(), 1u);
    EXPECT_EQ(queued->line(200), "") << "the queued connection stays open";

    pool->Pass();
    EXPECT_EQ(idle_size(), 1u);
    EXPECT_EQ(performance_log->get(PERF_CLIENTS_IN_POOL), 1u);
    pool->Clean();
    EXPECT_EQ(queued->line(1000), "EOF");
    delete idle;
    delete queued;
}

TEST_F(clientpool, ConnectionsPageOfAnEmptyPool)
{
    Filebuf page;
    clientpool_get()->show_connections(&page);

    EXPECT_EQ(std::string(page.data, page.size),
              "<table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
              "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n"
              "</table>\n");
}

TEST_F(clientpool, ConnectionsPageListsIdleConnections)
{
    ClientPool *pool = clientpool_get();
    std::vector<PongClient *> clients;

    clientpool_clock = fixed_clock;
    for (int i = 0; i < 3; i++) {
        fixed_now = 1000 + i;
        clients.push_back(returning(static_cast<uint32_t>(50 + i), i + 1));
        pool->Add(clients.back()->connection);
    }
    fixed_now = 1010;
    pool->Pass();
    ASSERT_EQ(idle_size(), 3u);

    Filebuf page;
    pool->show_connections(&page);
    EXPECT_EQ(std::string(page.data, page.size),
              "<table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
              "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n"
              "<tr class=\"listeven\"><td>50</td><td>127.0.0.1</td><td>1</td><td>10</td></tr>\n"
              "<tr class=\"listodd\"><td>51</td><td>127.0.0.1</td><td>2</td><td>9</td></tr>\n"
              "<tr class=\"listeven\"><td>52</td><td>127.0.0.1</td><td>3</td><td>8</td></tr>\n"
              "</table>\n");

    pool->Clean();
    for (PongClient *client : clients)
        delete client;
}

// load_shedding closes the oldest while MAXTHREADS / (idle + 1) is below
// overload_factor.
TEST_F(clientpool, LoadSheddingClosesTheOldest)
{
    ClientPool *pool = clientpool_get();
    std::vector<PongClient *> clients;

    for (int i = 0; i < 5; i++) {
        clients.push_back(returning(static_cast<uint32_t>(60 + i), 1));
        pool->Add(clients.back()->connection);
    }
    pool->Pass();
    ASSERT_EQ(idle_size(), 5u);

    MAXTHREADS = 10;
    overload_factor = 1;          // 10 / 6 = 1: not below 1
    pool->load_shedding();
    EXPECT_EQ(idle_size(), 5u);

    overload_factor = 3;          // 10/6, 10/5, 10/4 below 3; 10/3 is not
    pool->load_shedding();
    MAXTHREADS = saved_maxthreads;
    EXPECT_EQ(idle_size(), 2u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(clients[i]->line(i < 3 ? 1000 : 100), i < 3 ? "EOF" : "") << "client " << i;

    pool->Clean();
    for (PongClient *client : clients)
        delete client;
}

// The pass counts the new connections handed to workers since the last
// one, and the pooled connections.
TEST_F(clientpool, PassFeedsThePerformanceCounters)
{
    ClientPool *pool = clientpool_get();
    pool->Pass();
    uint64_t handled = performance_log->get(PERF_CONNECTIONS_HANDLED);

    PongClient fresh(70);
    ASSERT_TRUE(fresh.send("QUIT\n"));
    pool->Add(fresh.connection);
    fresh.line();
    PongClient *back = returning(71, 1);
    pool->Add(back->connection);
    pool->Pass();

    EXPECT_EQ(performance_log->get(PERF_CONNECTIONS_HANDLED), handled + 1);
    EXPECT_EQ(performance_log->get(PERF_CLIENTS_IN_POOL), 1u);
    pool->Clean();
    delete back;
}

// The wake-up pipe is close-on-exec; its write end never
// blocks a worker.
TEST_F(clientpool, WakePipeIsCloseOnExecAndNonBlocking)
{
    ClientPool *pool = clientpool_get();
    for (int end = 0; end < 2; end++) {
        char path[64], line[256];
        unsigned long flags = 0;
        snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", pool->wakepipe[end]);
        FILE *file = fopen(path, "r");
        ASSERT_NE(file, nullptr);
        while (fgets(line, sizeof(line), file) != nullptr)
            sscanf(line, "flags: %lo", &flags);
        fclose(file);
        EXPECT_NE(flags & O_CLOEXEC, 0u) << "end " << end;
    }
    EXPECT_NE(fcntl(pool->wakepipe[1], F_GETFL) & O_NONBLOCK, 0);

    // Far more wake-ups than the pipe holds never block (a full pipe that
    // blocked would hang here; the bound only detects that).
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; i++)
        pool->Wakeup();
    EXPECT_LT(seconds_since(start), 60.0);
    char drain[4096];
    fcntl(pool->wakepipe[0], F_SETFL, O_NONBLOCK);
    while (read(pool->wakepipe[0], drain, sizeof(drain)) > 0) {
    }
    fcntl(pool->wakepipe[0], F_SETFL, 0);
}

// Connections returning between two passes wake the poll thread with one
// pipe byte, not one each; the first one after the next collection writes
// again.
TEST_F(clientpool, OneWakeupBytePerPass)
{
    ClientPool *pool = clientpool_get();
    char drain[4096];
    auto pipe_bytes = [pool] {
        int n = -1;
        EXPECT_EQ(ioctl(pool->wakepipe[0], FIONREAD, &n), 0);
        return n;
    };
    fcntl(pool->wakepipe[0], F_SETFL, O_NONBLOCK);
    while (read(pool->wakepipe[0], drain, sizeof(drain)) > 0) {
    }
    fcntl(pool->wakepipe[0], F_SETFL, 0);
    pthread_mutex_lock(&pool->incoming_lock);
    ASSERT_EQ(wakepipe_calls, 0);
    pthread_mutex_unlock(&pool->incoming_lock);

    std::vector<PongClient *> clients;
    for (uint32_t id = 80; id < 83; id++) {
        clients.push_back(returning(id, 1));
        pool->Add(clients.back()->connection);
    }
    EXPECT_EQ(pipe_bytes(), 1);
    auto start = std::chrono::steady_clock::now();
    pool->Pass();
    EXPECT_LT(seconds_since(start), 0.5) << "the byte wakes the pass";
    EXPECT_EQ(pipe_bytes(), 0);
    EXPECT_EQ(idle_size(), 3u);

    clients.push_back(returning(83, 1));
    pool->Add(clients.back()->connection);
    EXPECT_EQ(pipe_bytes(), 1);
    pool->Pass();
    EXPECT_EQ(idle_size(), 4u);

    pool->Clean();
    for (PongClient *client : clients)
        delete client;
}

} // namespace
