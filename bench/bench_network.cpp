// The network layer's hot paths, each against a baseline in the same run:
// - cached net_dns look-ups at 1, 4, 8 and 16 threads (resolver seam), the
//   ratio 8 threads / 1 thread, and a mixed run with 10% misses whose
//   resolver sleeps 1 ms, reporting the hits' p99 against the pure-hit run;
// - net_transfer of 256 MB from a feeder thread through a server Socket on
//   a TCP loopback pair to a client Socket drained by a reader thread, at
//   BLOCKSIZE 8 KiB, 64 KiB and the kernel-derived size, against a plain
//   read/write copy loop and a splice loop through a pipe on identical
//   pairs.
// Syscalls per MiB come from `strace -c -f` on this binary.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "conn.h"
#include "connection.h"
#include "global.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "socket.h"
#include "threads.h"

#include "../tests/unit/test_net.h"

namespace {

using Clock = std::chrono::steady_clock;

/* --------------------------------------------------------- DNS cache --- */

const int DNS_NAMES = 256;
// Each miss takes the next number, so no "miss-" name is ever asked for twice and every miss
// reaches the resolver.
std::atomic<uint64_t> dns_unique{ 0 };

// Answers every name with 10.1.2.3; names starting "miss-" take 1 ms.
HOSTENT *bench_resolve(const char *name)
{
    // Only the mixed run's misses sleep; the warm-up and hit names are answered at once.
    if (strncmp(name, "miss-", 5) == 0)
        usleep(1000);
    HOSTENT *h = static_cast<HOSTENT *>(malloc(sizeof(HOSTENT)));
    h->addr = static_cast<char *>(malloc(4));
    h->len = 4;
    inet_pton(AF_INET, "10.1.2.3", h->addr);
    return h;
}

// Names "host-0.bench" to "host-255.bench"; main looks each up once before the runs, so the hit
// loops find them cached.
std::string dns_name(int i)
{
    return "host-" + std::to_string(i) + ".bench";
}

// Latencies of hits, in nanoseconds, by run ("hit@8", "mixed@8").
std::mutex latency_lock;
// Each thread of a run appends its samples under latency_lock as its run ends; print_ratios reads
// them after all runs have finished.
std::map<std::string, std::vector<uint32_t>> latencies;

void dns_run(benchmark::State &state, bool mixed)
{
    BenchSlot slot(1);
    std::vector<uint32_t> hits;
    std::vector<std::string> names;
    for (int i = 0; i < DNS_NAMES; i++)
        names.push_back(dns_name(i));
    hits.reserve(1 << 16);
    // Threads start at different names: thread 2 starts at 15838, so its first look-up is index
    // 15839 % 256 = 223, "host-223.bench".
    uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;

    for (auto _ : state) {
        i++;
        // One iteration in ten is a miss; it counts as an item but is not timed, so only hits
        // enter the latency samples.
        if (mixed && i % 10 == 0) {
            std::string name = "miss-" + std::to_string(dns_unique++);
            hostent_free(net_dns(name.c_str()));
            continue;
        }
        Clock::time_point start = Clock::now();
        HOSTENT *h = net_dns(names[i % DNS_NAMES].c_str());
        uint64_t ns = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        hostent_free(h);
        // At most 2^20 samples per thread, each clamped to UINT32_MAX ns (about 4.3 s) to fit in
        // 32 bits.
        if (hits.size() < (1u << 20))
            hits.push_back(static_cast<uint32_t>(std::min<uint64_t>(ns, UINT32_MAX)));
    }
    state.SetItemsProcessed(state.iterations());

    std::lock_guard<std::mutex> guard(latency_lock);
    // The key carries state.threads(), so runs at 1 and 8 threads keep separate samples.
    std::vector<uint32_t> &all =
        latencies[std::string(mixed ? "mixed@" : "hit@") + std::to_string(state.threads())];
    all.insert(all.end(), hits.begin(), hits.end());
}

void BM_dns_hit(benchmark::State &state)
{
    dns_run(state, false);
}

void BM_dns_mixed(benchmark::State &state)
{
    dns_run(state, true);
}

BENCHMARK(BM_dns_hit)->Threads(1)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_dns_mixed)->Threads(1)->Threads(8)->UseRealTime();

// Taken by value so sorting leaves the stored samples alone; 1000 samples give index 990. Without
// samples it gives 0, printed as 0 ns.
uint32_t p99(std::vector<uint32_t> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
}

/* ---------------------------------------------------------- transfer --- */

const size_t TRANSFER_BYTES = 256u << 20;

// Sends 64 KiB blocks until count bytes are sent or a send fails; the SHUT_WR then gives the
// middle's read side end of file, which ends its loop.
void feeder(int fd, size_t count)
{
    std::vector<char> block(1 << 16, 'f');
    while (count > 0) {
        ssize_t r = send(fd, block.data(), std::min(block.size(), count), MSG_NOSIGNAL);
        if (r <= 0)
            break;
        count -= static_cast<size_t>(r);
    }
    shutdown(fd, SHUT_WR);
}

void drainer(int fd)
{
    std::vector<char> block(1 << 16);
    while (recv(fd, block.data(), block.size(), 0) > 0) {
    }
}

// The block size the kernel's default buffers give (the larger of the
// send and receive sizes of a new TCP socket).
int derived_blocksize()
{
    // If the socket cannot be made, both sizes stay 0 and the result is the floor of 8192; with
    // 16384 and 131072 it is 131072.
    int fd = socket(AF_INET, SOCK_STREAM, 0), snd = 0, rcv = 0;
    socklen_t len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    close(fd);
    return std::max(std::max(snd, rcv), 8192);
}

enum { METHOD_TRANSFER, METHOD_COPY, METHOD_SPLICE };

// One 256 MB run: feeder -> (server end | in) ... (out | client end) ->
// drainer, with the middle done by the method.
void transfer_once(int method, int blocksize)
{
    int in, feed_end, out, drain_end;
    // in and feed_end are the two ends of one loopback pair, out and drain_end of the other.
    tcp_pair(&in, &feed_end);
    tcp_pair(&out, &drain_end);
    std::thread feed(feeder, feed_end, TRANSFER_BYTES);
    std::thread drain(drainer, drain_end);

    if (method == METHOD_TRANSFER) {
        CONNECTION_T *c = connection_new();
        c->server = new Socket(in);
        c->client = new Socket(out);
        // The whole 256 MiB is passed as the count; 268435456 fits in an int.
        net_transfer(c, SIDE_SERVER, static_cast<int>(TRANSFER_BYTES));
        delete c->server;
        delete c->client;
        // Cleared after the deletes so that connection_free is handed no pointers to deleted
        // Sockets.
        c->server = c->client = nullptr;
        connection_free(c);
    } else if (method == METHOD_COPY) {
        std::vector<char> block(static_cast<size_t>(blocksize));
        ssize_t r;
        // Reads up to one block and writes all of it before the next read; the loop ends at the
        // end of file the feeder's shutdown causes.
        while ((r = read(in, block.data(), block.size())) > 0) {
            for (ssize_t done = 0; done < r;) {
                ssize_t w = write(out, block.data() + done, static_cast<size_t>(r - done));
                if (w <= 0)
                    break;
                done += w;
            }
        }
        close(in);
        close(out);
    } else {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) == 0) {
            // The pipe is sized to the block, then each splice moves up to one block into the pipe
            // and the inner loop drains it to out. If pipe2 fails, nothing moves, and the ends are
            // still closed.
            fcntl(pipefd[1], F_SETPIPE_SZ, blocksize);
            ssize_t r;
            while ((r = splice(in, nullptr, pipefd[1], nullptr, static_cast<size_t>(blocksize),
                               SPLICE_F_MOVE)) > 0) {
                for (ssize_t done = 0; done < r;) {
                    ssize_t w = splice(pipefd[0], nullptr, out, nullptr,
                                       static_cast<size_t>(r - done), SPLICE_F_MOVE);
                    if (w <= 0)
                        break;
                    done += w;
                }
            }
            close(pipefd[0]);
            close(pipefd[1]);
        }
        close(in);
        close(out);
    }
    // Ends the drainer's recv loop whether or not out was closed above, so both joins return.
    shutdown(drain_end, SHUT_RDWR);
    feed.join();
    drain.join();
    close(feed_end);
    close(drain_end);
}

void BM_transfer(benchmark::State &state)
{
    int method = static_cast<int>(state.range(0));
    // A block argument of 0 picks the kernel-derived size; the global BLOCKSIZE holds it only for
    // this run and is put back after.
    int blocksize = state.range(1) == 0 ? derived_blocksize() : static_cast<int>(state.range(1));
    int saved = BLOCKSIZE;
    BLOCKSIZE = blocksize;
    for (auto _ : state)
        transfer_once(method, blocksize);
    BLOCKSIZE = saved;
    // Bytes and items are both the bytes moved, so the reporter's time per item is seconds per
    // byte, the unit print_ratios divides by.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TRANSFER_BYTES));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * TRANSFER_BYTES));
}

BENCHMARK(BM_transfer)
    ->ArgsProduct({ { METHOD_TRANSFER, METHOD_COPY, METHOD_SPLICE }, { 8192, 65536, 0 } })
    ->ArgNames({ "method", "block" })
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void print_ratios(const RatioReporter &reporter)
{
    printf("\nDNS cache, cached look-ups per second by threads:\n");
    double one = reporter.get("BM_dns_hit/real_time/threads:1");
    for (int threads : { 1, 4, 8, 16 }) {
        double t = reporter.get("BM_dns_hit/real_time/threads:" + std::to_string(threads));
        if (t > 0)
            printf("  %2d threads: %.0f look-ups/s\n", threads, 1.0 / t);
    }
    double eight = reporter.get("BM_dns_hit/real_time/threads:8");
    if (one > 0 && eight > 0)
        printf("  ratio 8 threads / 1 thread (look-ups/s): %.2f\n", one / eight);
    for (int threads : { 1, 8 }) {
        std::string n = std::to_string(threads);
        printf("  hits' p99 at %d threads: %u ns pure, %u ns with 10%% misses of 1 ms\n", threads,
               p99(latencies["hit@" + n]), p99(latencies["mixed@" + n]));
    }

    printf("\nnet_transfer of 256 MB, MB/s and ratios:\n");
    const char *blocks[] = { "8192", "65536", "0" };
    for (const char *block : blocks) {
        // The full run name, for example "BM_transfer/method:0/block:8192/iterations:1/real_time".
        auto key = [block](int method) {
            return "BM_transfer/method:" + std::to_string(method) + "/block:" + block +
                   "/iterations:1/real_time";
        };
        // Above 1, copy / t and splice_t / t mean net_transfer moved bytes faster than that
        // baseline.
        double t = reporter.get(key(METHOD_TRANSFER));
        double copy = reporter.get(key(METHOD_COPY));
        double splice_t = reporter.get(key(METHOD_SPLICE));
        if (t <= 0 || copy <= 0 || splice_t <= 0) {
            printf("  block %s: not measured\n", block);
            continue;
        }
        // t is seconds per byte.
        printf("  block %s%s: net_transfer %.0f MB/s, copy %.0f MB/s, splice %.0f MB/s; "
               "net_transfer/copy %.2f, net_transfer/splice %.2f\n",
               block, strcmp(block, "0") == 0 ? " (derived)" : "", 1.0 / t / 1e6, 1.0 / copy / 1e6,
               1.0 / splice_t / 1e6, copy / t, splice_t / t);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    threads_init();
    // A send or write to a closed socket then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    loglevel &= ~static_cast<uint32_t>(LOG_DEBUG);
    daemonize = 1;
    logfile[0] = '\0';
    global_create();
    network_calls.resolve_call = bench_resolve;
    for (int i = 0; i < DNS_NAMES; i++)
        hostent_free(net_dns(dns_name(i).c_str()));

    RatioReporter reporter(RatioReporter::NAME_FULL, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    network_calls = network_calls_default;
    return 0;
}
