// The life of client connections through the engine, in process: a
// listener, the accept loop (net_accept, ClientPool::Add), workers and the
// client pool thread, each measured against a baseline in the same run.
//
// (a) Churn: client threads connect, send a request line and read to the
//     end of the stream, against the same client on a plain
//     accept-read-close loop. Also the worker threads started per 1000
//     connections with a worker idle time of 1 s and of 10 s.
// (b) Hand-off, with a handler that answers one line per request: on 64
//     kept-alive connections, requests sent after the worker gave the
//     connection to the client pool against pipelined requests that the
//     worker serves from its buffer. Time per request and p99.
//
// Run by hand for figures (`bench_lifecycle --benchmark_min_time=20`);
// ctest runs it once with a minimal time only to keep it working.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "clientpool.h"
#include "conn.h"
#include "connection.h"
#include "globals.h"
#include "listen.h"
#include "log.h"
#include "request.h"
#include "socket.h"
#include "threads.h"
#include "worker.h"

#include "../tests/unit/test_net.h"

namespace {

int engine_port = 0;
int plain_port = 0;

// Worker threads started (counted at the start call) and connections made
// during one churn run.
std::atomic<long> started_threads{ 0 };
std::atomic<long> churn_done{ 0 };

int counting_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                    void *arg)
{
    started_threads++;
    return pthread_create(thread, attr, start, arg);
}

// The accept loop of the engine, as the main thread of the daemon runs it.
void *accept_loop(void *)
{
    uint32_t clientid = 0;

    for (;;) {
        CONNECTION_T *connection = net_accept(-1);
        if (connection == nullptr)
            continue;
        if (++clientid == 0xFFFFFFFFu)
            clientid = 1;
        connection->clientid = clientid;
        clientpool_get()->Add(connection);
    }
    return nullptr;
}

// The baseline server: accept, read once, close.
void plain_loop(int listener)
{
    char block[4096];

    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (read(fd, block, sizeof(block)) < 0) {
            // The client is gone; close all the same.
        }
        close(fd);
    }
}

// One client cycle: connect, send a request line, read to the end.
bool churn_once(int port)
{
    static const char request[] = "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n";
    char block[512];
    int fd = loopback_connect(port);

    if (fd < 0)
        return false;
    if (write(fd, request, sizeof(request) - 1) != static_cast<ssize_t>(sizeof(request) - 1)) {
        close(fd);
        return false;
    }
    while (read(fd, block, sizeof(block)) > 0) {
    }
    close(fd);
    return true;
}

void churn_engine(benchmark::State &state)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0) {
        worker_handle_request = handle_request;
        THREAD_TIMEOUT = static_cast<int>(state.range(0));
        started_threads = 0;
        churn_done = 0;
    }
    long done = 0;
    for (auto _ : state) {
        if (churn_once(engine_port)) {
            done++;
            churn_done++;
        }
    }
    state.SetItemsProcessed(done);
    if (state.thread_index() == 0 && churn_done.load() > 0)
        state.counters["threads_per_1000"] =
            1000.0 * static_cast<double>(started_threads.load()) /
            static_cast<double>(churn_done.load());
}

void churn_plain(benchmark::State &state)
{
    long done = 0;
    for (auto _ : state) {
        if (churn_once(plain_port))
            done++;
    }
    state.SetItemsProcessed(done);
}

// The hand-off handler: one line per request, "PONG" for each, the
// connection kept alive.
void pong_request(CONNECTION_T *connection)
{
    char line[128];

    connection->keepalive_client = 0;
    if (connection->client->GetLine(line, sizeof(line), 10) <= 0)
        return;
    connection->client->Write("PONG\n", 5);
    connection->keepalive_client = 1;
}

// Reads one line; false at the end of the stream or after 10 s.
bool read_line(int fd)
{
    char byte;
    for (;;) {
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 10000) <= 0 || read(fd, &byte, 1) != 1)
            return false;
        if (byte == '\n')
            return true;
    }
}

std::vector<int> handoff_clients;
std::mutex latency_lock;

void handoff_open()
{
    worker_handle_request = pong_request;
    THREAD_TIMEOUT = 10;
    while (handoff_clients.size() < 64) {
        int fd = loopback_connect(engine_port);
        if (fd < 0)
            break;
        handoff_clients.push_back(fd);
    }
}

double percentile_99(std::vector<double> &samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Requests that come back through the client pool: the worker found
// nothing buffered and handed the connection over before each arrived.
void handoff_pool(benchmark::State &state)
{
    std::vector<double> samples;
    size_t next = 0;
    long done = 0;

    handoff_open();
    for (auto _ : state) {
        int fd = handoff_clients[next++ % handoff_clients.size()];
        auto start = std::chrono::steady_clock::now();
        if (write(fd, "A\n", 2) != 2 || !read_line(fd)) {
            state.SkipWithError("connection lost");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - start).count());
        done++;
    }
    state.SetItemsProcessed(done);
    state.counters["p99_us"] = percentile_99(samples);
}

// Pipelined requests: the second of each pair is already buffered when the
// first is answered, so the same worker serves it at once.
void handoff_pipelined(benchmark::State &state)
{
    std::vector<double> samples;
    size_t next = 0;
    long done = 0;

    handoff_open();
    for (auto _ : state) {
        int fd = handoff_clients[next++ % handoff_clients.size()];
        auto start = std::chrono::steady_clock::now();
        if (write(fd, "A\nB\n", 4) != 4 || !read_line(fd) || !read_line(fd)) {
            state.SkipWithError("connection lost");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - start).count() / 2);
        done += 2;
    }
    state.SetItemsProcessed(done);
    state.counters["p99_us"] = percentile_99(samples);
}

BENCHMARK(churn_engine)->Arg(1)->Arg(10)->Threads(8)->UseRealTime();
BENCHMARK(churn_plain)->Threads(8)->UseRealTime();
BENCHMARK(handoff_pipelined)->UseRealTime();
BENCHMARK(handoff_pool)->UseRealTime();

int start_engine()
{
    int index;

    threads_init();
    daemonize = 1;              // no echo of the log on standard output
    loglevel = LOG_ERROR;
    thread_pthread_create = counting_create;

    net_init();
    index = net_listen(0, "127.0.0.1");
    if (index < 0)
        return -1;
    struct sockaddr_in sin;
    socklen_t length = sizeof(sin);
    getsockname(socklist[index].fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
    engine_port = ntohs(sin.sin_port);
    socklist[index].port = engine_port;

    if (thread_create_internal(clientpool_thread, nullptr) < 0)
        return -1;
    if (thread_create_internal(accept_loop, nullptr) < 0)
        return -1;

    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(plain, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(plain, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 ||
        listen(plain, 4096) != 0)
        return -1;
    length = sizeof(sin);
    getsockname(plain, reinterpret_cast<struct sockaddr *>(&sin), &length);
    plain_port = ntohs(sin.sin_port);
    std::thread(plain_loop, plain).detach();
    return 0;
}

void print_table(const RatioReporter &reporter)
{
    printf("\nRatios (time per connection or request against the baseline):\n");
    bench_ratio_line(reporter, "churn_engine/1/real_time/threads:8",
                     "churn_plain/real_time/threads:8", 2);
    bench_ratio_line(reporter, "churn_engine/10/real_time/threads:8",
                     "churn_plain/real_time/threads:8", 2);
    bench_ratio_line(reporter, "handoff_pool/real_time", "handoff_pipelined/real_time", 2);
    printf("(connections per second through the engine / plain loop = 1 / the churn ratio)\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    if (start_engine() != 0) {
        fprintf(stderr, "bench_lifecycle: cannot start the engine\n");
        return 1;
    }

    RatioReporter reporter(RatioReporter::NAME_FULL, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_table(reporter);
    benchmark::Shutdown();

    for (int fd : handoff_clients)
        close(fd);
    return 0;
}
