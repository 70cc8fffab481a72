// Worker threads: the keep-alive wait, serving pipelined and later
// requests, the end of a request (failed transfers, the server pool key,
// what is kept between requests), idle workers ending, and the hand-over at
// the instant of a time-out.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <thread>
#include <vector>

#include "globals.h"
#include "perflog.h"
#include "serverpool.h"
#include "test_pong.h"
#include "test_threads.h"
#include "test_util.h"

// OpenSSL keeps a per-thread error state that it frees when the thread ends.
// The detached workers of these tests may still be in their idle wait when
// the test process exits, and the leak check then finds that state.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:CRYPTO_zalloc\n";
}

namespace {

// Reads the far end of a server socketpair without waiting: 0 when the
// worker closed it, -1 while it is open.
int far_end_state(int fd)
{
    char byte;
    return static_cast<int>(recv(fd, &byte, 1, MSG_DONTWAIT));
}

class workers : public testing::Test {
protected:
    LogCapture log_capture;

    int saved_timeout, saved_pool_timeout, saved_maxthreads, saved_factor;

    void SetUp() override
    {
        saved_timeout = THREAD_TIMEOUT;
        saved_pool_timeout = CLIENT_POOL_TIMEOUT;
        saved_maxthreads = MAXTHREADS;
        saved_factor = overload_factor;
        worker_handle_request = pong_handle_request;
        log_capture.start();
        {
            std::lock_guard<std::mutex> hold(pong_lock);
            pong_far_ends.clear();
        }
    }

    void TearDown() override
    {
        clientpool_get()->Clean();
        serverpool_get()->Clean(1);
        THREAD_TIMEOUT = saved_timeout;
        CLIENT_POOL_TIMEOUT = saved_pool_timeout;
        MAXTHREADS = saved_maxthreads;
        overload_factor = saved_factor;
        worker_cond_timedwait = pthread_cond_timedwait;
        worker_keepalive_grace_ms = WORKER_KEEPALIVE_GRACE_MS;
        std::lock_guard<std::mutex> hold(pong_lock);
        for (int fd : pong_far_ends)
            close(fd);
        pong_far_ends.clear();
    }
};

TEST(workers_wait, KeepAliveWaitFormula)
{
    struct Case {
        int maxthreads, slot, pool_timeout, factor, wait;
    } cases[] = {
        { 16384, 1, 10, 1, 9 },               // 16383 * 10 / 16385
        { 16384, 8192, 10, 1, 3 },            // 81920 / 24576
        { 16384, 1, 1, 1, 0 },                // the defaults: no wait
        { 16384, 16383, 1, 1, 0 },
        { 100, 10, 100, 3, 69 },              // 9000 / (100 + 30)
        { 100, 10, 100, 0, 81 },              // factor 0: divisor 100 + 10
        { 100, 10, 100, -4, 81 },             // below 0 likewise
        { 16384, 1, 1000000, 1, 999877 },     // -C 1000000 does not overflow
        { 16384, 1, 2147483647, 1, 2147483 }, // bounded for a poll in ms
        { 16384, 0, 10, 1, 10 },
    };

    for (const Case &k : cases)
        EXPECT_EQ(worker_keepalive_wait(k.maxthreads, k.slot, k.pool_timeout, k.factor), k.wait)
            << k.maxthreads << " " << k.slot << " " << k.pool_timeout << " " << k.factor;
}

TEST_F(workers, PipelinedRequestsAreServedBySameSlot)
{
    PongClient client(11);
    ASSERT_NE(client.connection, nullptr);
    ASSERT_TRUE(client.send("ONE\nTWO\nQUIT\n"));
    clientpool_get()->Add(client.connection);

    std::string first = client.line();
    ASSERT_EQ(first.compare(0, 5, "PONG "), 0) << first;
    EXPECT_EQ(client.line(), first) << "the same worker serves the buffered requests";
    EXPECT_EQ(client.line(), first);
    EXPECT_EQ(client.line(), "EOF");
    EXPECT_EQ(ring_count("network: 127.0.0.1 disconnected after making 3 requests"), 1);
}

// A kept-alive connection's next request that arrives within the worker's
// grace wait is served by the same worker: no pool pass runs here, so an
// answer can only come from the worker that still holds the connection.
// One that arrives after the wait is left to the client pool.
TEST_F(workers, NextRequestWithinTheGraceWaitSkipsThePool)
{
    struct Case {
        int grace_ms, pause_ms;
        bool same_worker;
    } cases[] = {
        { 5000, 0, true },   // sent as soon as the answer is read
        { 5000, 100, true }, // a later request still within the wait
        // A busy client on a loaded host: its next request comes some
        // milliseconds after the answer, still within the default wait.
        { WORKER_KEEPALIVE_GRACE_MS, 10, true },
        { 20, 300, false },  // after the wait: the pool's
        { 0, 100, false },   // no grace wait: not yet buffered, the pool's
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.grace_ms << " ms, pause " << k.pause_ms);
        worker_keepalive_grace_ms = k.grace_ms;
        int waits_before = wakepipe_calls;
        std::optional<PoolRunner> runner;
        PongClient client(13);

        ASSERT_TRUE(client.send("ONE\n"));
        clientpool_get()->Add(client.connection);
        std::string first = client.line();
        ASSERT_EQ(first.compare(0, 5, "PONG "), 0) << first;

        usleep(k.pause_ms * 1000);
        ASSERT_TRUE(client.send("TWO\n"));
        if (k.same_worker) {
            EXPECT_EQ(client.line(), first);
            EXPECT_EQ(wakepipe_calls, waits_before) << "nothing was queued for the pool";
        } else {
            EXPECT_EQ(client.line(200), "") << "answered without the pool";
            runner.emplace();
            EXPECT_EQ(client.line().compare(0, 5, "PONG "), 0);
        }
        ASSERT_TRUE(client.send("QUIT\n"));
        client.line();
        EXPECT_EQ(client.line(), "EOF");
    }
}

// A request that arrives after the worker's wait goes through the client
// pool; the bypass bits stay for the connection, the permissions do not.
TEST_F(workers, LaterRequestComesThroughTheClientPool)
{
    DebugLog log;
    PoolRunner runner;
    PongClient client(12);

    ASSERT_TRUE(client.send("BYPASS\n"));
    clientpool_get()->Add(client.connection);
    ASSERT_EQ(client.line().compare(0, 5, "PONG "), 0);

    usleep(200 * 1000);
    ASSERT_TRUE(client.send("STATE\n"));
    EXPECT_EQ(client.line(), "STATE 5 0");
    ASSERT_EQ(client.line().compare(0, 5, "PONG "), 0);
    // The pass that reads the wake-up may have collected its list just
    // before the connection came back: the size it prints is 0 or 1.
    EXPECT_TRUE(log.contains("debug: client pool: size:1 poll received wakeup 1 signals") ||
                log.contains("debug: client pool: size:0 poll received wakeup 1 signals"));
    EXPECT_TRUE(log.contains("debug: process: keepalive_client = TRUE"));

    ASSERT_TRUE(client.send("QUIT\n"));
    client.line();
    EXPECT_EQ(client.line(), "EOF");
    EXPECT_TRUE(log.contains("debug: process: keepalive_client = FALSE"));
}

TEST_F(workers, IdleWorkerEndsAndAddsItsUsage)
{
    THREAD_TIMEOUT = 1;
    ASSERT_TRUE(task_count_settles(1, 5000)) << "workers of earlier tests still run";
    int base = task_count();
    pthread_mutex_t *lock;
    struct rusage *totals;
    rusage_totals(&lock, &totals);
    pthread_mutex_lock(lock);
    struct rusage before = *totals;
    pthread_mutex_unlock(lock);

    {
        PongClient client(13);
        ASSERT_TRUE(client.send("BURN\nQUIT\n"));
        clientpool_get()->Add(client.connection);
        client.line();
        client.line();
        EXPECT_EQ(client.line(), "EOF");
        EXPECT_EQ(task_count(), base + 1) << "the worker waits for its next connection";
    }

    EXPECT_TRUE(task_count_settles(base, 3000));
    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.idle, 0);
    pthread_mutex_lock(lock);
    struct rusage after = *totals;
    pthread_mutex_unlock(lock);
    long spent_us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec +
                     after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                    (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                    (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_GE(spent_us, 20000) << "the ended worker's CPU time joins the totals";
}

TEST_F(workers, FailedTransferClosesServerAndClient)
{
    ServerPool *pool = serverpool_get();
    PongClient client(14);

    ASSERT_TRUE(client.send("FAIL\n"));
    clientpool_get()->Add(client.connection);
    ASSERT_EQ(client.line().compare(0, 5, "PONG "), 0);
    EXPECT_EQ(client.line(), "EOF") << "a failed transfer ends the client connection";

    EXPECT_EQ(ring_count("warning: [IP:127.0.0.1] process: transfer failed"), 1);
    std::lock_guard<std::mutex> hold(pong_lock);
    ASSERT_EQ(pong_far_ends.size(), 1u);
    EXPECT_EQ(far_end_state(pong_far_ends[0]), 0) << "the server socket is destroyed";
    pthread_mutex_lock(&pool->mutex);
    EXPECT_TRUE(pool->list.empty()) << "and not pooled";
    pthread_mutex_unlock(&pool->mutex);
}

// The server pool key: a peer HTTP proxy's address (its host, or the
// request host when it has none), else the request's host and port.
TEST_F(workers, ServerSocketIsPooledUnderItsRoute)
{
    struct Case {
        const char *line;
        const char *host;
        int port;
    } cases[] = {
        { "POOL 0 peer.test 3128\nQUIT\n", "peer.test", 3128 },
        { "POOL 0 - 3128\nQUIT\n", "origin.test", 3128 },
        { "POOL 2 socks.test 1080\nQUIT\n", "origin.test", 8080 },
        { "POOL 4 - 0\nQUIT\n", "origin.test", 8080 },
    };
    ServerPool *pool = serverpool_get();
    uint32_t id = 20;

    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        PongClient client(id++);
        ASSERT_TRUE(client.send(k.line));
        clientpool_get()->Add(client.connection);
        client.line();
        client.line();
        EXPECT_EQ(client.line(), "EOF");

        Socket *found = pool->Find("http", k.host, k.port, "u", "p", SERVERPOOL_ANY_OWNER);
        ASSERT_NE(found, nullptr);
        delete found;
    }
}

// A connection stored in the slot just as the idle wait
// times out is served, not closed.
PongClient *handover;
std::atomic<int> handover_calls{ 0 };

int timedwait_hands_over(pthread_cond_t *cond, pthread_mutex_t *mutex,
                         const struct timespec *deadline)
{
    (void)deadline;
    (void)mutex;
    if (handover_calls++ > 0 || handover == nullptr)
        return pthread_cond_timedwait(cond, mutex, deadline);

    for (int i = 0; i < THREADS_MAX; i++) {
        if (&threads[i].cond != cond)
            continue;
        // What process_new does, under the same lock, at the last instant.
        handover->connection->slot = i;
        threads[i].connection = handover->connection;
        threads[i].state = THREAD_SERVICE;
        break;
    }
    return ETIMEDOUT;
}

TEST_F(workers, ConnectionHandedOverAtTheTimeOutIsServed)
{
    PongClient first(30);
    PongClient second(31);
    handover = &second;
    handover_calls = 0;
    worker_cond_timedwait = timedwait_hands_over;

    ASSERT_TRUE(second.send("PING\nQUIT\n"));
    ASSERT_TRUE(first.send("QUIT\n"));
    clientpool_get()->Add(first.connection);
    first.line();
    EXPECT_EQ(first.line(), "EOF");

    EXPECT_EQ(second.line().compare(0, 5, "PONG "), 0);
    EXPECT_EQ(second.line().compare(0, 5, "PONG "), 0);
    EXPECT_EQ(second.line(), "EOF");
    handover = nullptr;
}

// Soak: 2000 connections from four clients with pauses
// near the idle time-out of 1 s, so that hand-overs meet ending workers.
TEST_F(workers, SoakAcrossTimeOutBoundaries)
{
    THREAD_TIMEOUT = 1;
    std::atomic<int> answered{ 0 }, failed{ 0 };
    std::vector<std::thread> clients;

    for (int t = 0; t < 4; t++) {
        clients.emplace_back([t, &answered, &failed] {
            ThreadSlot slot;
            for (int i = 0; i < 500; i++) {
                PongClient client(static_cast<uint32_t>(1000 + t * 500 + i));
                if (!client.send("QUIT\n")) {
                    failed++;
                    continue;
                }
                clientpool_get()->Add(client.connection);
                std::string answer = client.line();
                if (answer.compare(0, 5, "PONG ") == 0)
                    answered++;
                else
                    failed++;
                if (i % 125 == 124)
                    usleep(static_cast<useconds_t>(990 + t * 7) * 1000);
                else
                    usleep(static_cast<useconds_t>((i * 7 + t * 3) % 5) * 100);
            }
        });
    }
    for (std::thread &client : clients)
        client.join();

    EXPECT_EQ(answered.load(), 2000);
    EXPECT_EQ(failed.load(), 0);
}

} // namespace
