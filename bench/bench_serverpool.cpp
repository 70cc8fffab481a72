// The server pool's linear Find under its one mutex: Find + Add pairs on a
// pool filled to its size (10, 100 and 1000 entries, one host each), with 1
// and 8 threads, and a Find that matches nothing and so scans every entry.
// Each pair takes a random host's socket out and puts it back at the end,
// as a request on a kept-alive server connection does. After the usual
// report a table gives every run's time per operation against the pairs at
// size 10 with 1 thread.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "general.h"
#include "serverpool.h"
#include "socket.h"
#include "threads.h"

namespace {

const int BENCH_SIZES[] = {10, 100, 1000};

ServerPool *bench_pool = nullptr;
std::vector<std::string> bench_hosts;

void bench_set_option(int position, int value)
{
    general_section->write_lock();
    general_section->options[position].ivalue = value;
    general_section->unlock();
}

// A new pool of size entries without descriptors, hosts h0 ... h<size-1>,
// with the pool size set to match and a time-out no run reaches.
void bench_pool_fill(int size)
{
    bench_set_option(GENERAL_OPTION_POOLSIZE, size);
    bench_set_option(GENERAL_OPTION_POOLTIMEOUT, 3600);
    bench_hosts.clear();
    bench_pool = new ServerPool();
    for (int i = 0; i < size; i++) {
        bench_hosts.push_back("h" + std::to_string(i) + ".example.com");
        bench_pool->Add(new Socket(), "http", bench_hosts.back().c_str(), 80,
                        nullptr, nullptr, SERVERPOOL_ANY_OWNER);
    }
}

void bench_pool_free(void)
{
    delete bench_pool;
    bench_pool = nullptr;
}

void find_add(benchmark::State &state)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0)
        bench_pool_fill((int)state.range(0));
    unsigned seed = 7 + (unsigned)state.thread_index();
    int size = (int)state.range(0);

    for (auto _ : state) {
        const char *host = bench_hosts[rand_r(&seed) % size].c_str();
        Socket *socket = bench_pool->Find("HTTP", host, 80, nullptr, nullptr,
                                          SERVERPOOL_ANY_OWNER);
        // another thread holds that host's socket: bring a new one
        if (socket == nullptr)
            socket = new Socket();
        bench_pool->Add(socket, "http", host, 80, nullptr, nullptr, SERVERPOOL_ANY_OWNER);
    }
    state.SetItemsProcessed(state.iterations());

    if (state.thread_index() == 0)
        bench_pool_free();
}

void find_none(benchmark::State &state)
{
    BenchSlot slot(1);
    bench_pool_fill((int)state.range(0));

    for (auto _ : state) {
        Socket *socket = bench_pool->Find("http", "absent.example.com", 80, nullptr,
                                          nullptr, SERVERPOOL_ANY_OWNER);
        benchmark::DoNotOptimize(socket);
    }
    state.SetItemsProcessed(state.iterations());

    bench_pool_free();
}

void bench_print_ratios(const RatioReporter &reporter)
{
    const std::string baseline = "find_add/10@1";

    printf("\nratios (time per operation against %s of the same run):\n", baseline.c_str());
    for (int size : BENCH_SIZES) {
        for (int threads : {1, 8}) {
            std::string name = "find_add/" + std::to_string(size) + "@" + std::to_string(threads);
            if (name != baseline)
                bench_ratio_line(reporter, name, baseline, 2);
        }
    }
    for (int size : BENCH_SIZES)
        bench_ratio_line(reporter, "find_none/" + std::to_string(size) + "@1", baseline, 2);
}

}  // namespace

// Pool set-up and clean-up happen inside the runs, before and after the
// timed loop; with 8 threads the library's start barrier lets thread 0
// fill the pool first.
BENCHMARK(find_add)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(find_none)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    threads_init();
    general_section = new GeneralSection();

    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    return bench_run(reporter, bench_print_ratios);
}
