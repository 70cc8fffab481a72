// The counters on the request road, with 1, 8 and 64 threads counting at
// once: (a) the baseline, a relaxed fetch_add on one shared 64-bit atomic;
// (b) PerformanceLog::set_bytes_in; (c) Stats::Increment("requests",
// "HTTP requests") on the global set; (d) statincr_hosts on a connection
// with a per-rule set, over 50 host names (never pruned) and over 10,000
// (a prune at every new name); (e) Stats::Increment of the counter added
// last in a group of 1 and of 99 counters (the look-up by name, with the
// 99 names of a full limited group). After the usual report a table gives each
// path's time per operation against the baseline at the same thread count.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "perflog.h"
#include "stats.h"
#include "threads.h"

namespace {

const int BENCH_THREADS[] = {1, 8, 64};

std::atomic<uint64_t> bench_atomic{0};
PerformanceLog *bench_log = nullptr;
Stats *bench_rule = nullptr;
// groups "1" and "99", each counter named like a host; the counted one
// is the last added
Stats *bench_lookup = nullptr;
std::vector<std::string> bench_names;

void atomic_add(benchmark::State &state)
{
    for (auto _ : state)
        bench_atomic.fetch_add(1, std::memory_order_relaxed);
    state.SetItemsProcessed(state.iterations());
}

void perflog_add(benchmark::State &state)
{
    for (auto _ : state)
        bench_log->set_bytes_in(1);
    state.SetItemsProcessed(state.iterations());
}

void stats_increment(benchmark::State &state)
{
    for (auto _ : state)
        global->stats->Increment("requests", "HTTP requests");
    state.SetItemsProcessed(state.iterations());
}

// Each thread walks the first range(0) names from its own starting point.
void hosts(benchmark::State &state)
{
    CONNECTION_T connection;
    HEADER request;
    size_t count = static_cast<size_t>(state.range(0));
    size_t next = static_cast<size_t>(state.thread_index()) * 7919 % count;

    connection.request = &request;
    connection.userstats = bench_rule;   // borrowed: the run holds no reference
    for (auto _ : state) {
        request.host = const_cast<char *>(bench_names[next].c_str());
        statincr_hosts(&connection);
        next = next + 1 == count ? 0 : next + 1;
    }
    request.host = nullptr;
    connection.request = nullptr;
    connection.userstats = nullptr;
    state.SetItemsProcessed(state.iterations());
}

void lookup(benchmark::State &state)
{
    std::string group = std::to_string(state.range(0));
    const std::string &name = bench_names[static_cast<size_t>(state.range(0)) - 1];

    for (auto _ : state)
        bench_lookup->Increment(group, name);
    state.SetItemsProcessed(state.iterations());
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per operation against atomic_add at the same thread count):\n");
    for (int threads : BENCH_THREADS) {
        std::string at = "@" + std::to_string(threads);
        for (const char *name : {"perflog_add", "stats_increment", "hosts/50", "hosts/10000"})
            bench_ratio_line(reporter, name + at, "atomic_add" + at, 2);
    }
    printf("\nlook-up among 99 counters against 1:\n");
    for (int threads : {1, 8})
        bench_ratio_line(reporter, "lookup/99@" + std::to_string(threads),
                         "lookup/1@" + std::to_string(threads), 2);
}

}  // namespace

BENCHMARK(atomic_add)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(perflog_add)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(stats_increment)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(hosts)->Arg(50)->Arg(10000)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(lookup)->Arg(1)->Arg(99)->UseRealTime()->Threads(1)->Threads(8);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    threads_init();
    global_create();
    global->stats = new Stats();
    globalstats_init();
    bench_rule = userstats_init();
    bench_log = new PerformanceLog();
    for (int i = 0; i < 10000; i++)
        bench_names.push_back("host" + std::to_string(i) + ".example.com");
    bench_lookup = new Stats();
    for (int count : {1, 99}) {
        std::string group = std::to_string(count);
        bench_lookup->AddGroup(group, 1);
        for (int i = 0; i < count; i++)
            bench_lookup->AddCounter(group, bench_names[static_cast<size_t>(i)], STAT_COUNT);
    }

    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    return bench_run(reporter, bench_print_ratios);
}
