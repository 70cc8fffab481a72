// The category add-on's site cache: hits of zt_cache_search over 100,000
// sites on 1 and 8 threads (the speed-up of 8 over 1 is the figure to
// watch: searches share the read lock), the dump of 100,000 records, and
// the worst wait of an addition made while a dump holds the read lock.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "config.h"
#include "field.h"
#include "log.h"
#include "threads.h"
#include "xml.h"
#include "zonetags.h"

namespace {

const int SITES = 100000;
std::vector<std::string> sites;
std::string hints;

// Every site is in the cache; a miss would be a fault of the set-up.
int no_service(const char *, unsigned char *, int)
{
    return -1;
}

void zt_search_hit(benchmark::State &state)
{
    int scores[CATEGORY_SCORES];
    size_t i = (size_t) state.thread_index() * 7919;
    for (auto _ : state) {
        if (!zonetags_section->zt_cache_search(sites[i % SITES].c_str(), scores))
            state.SkipWithError("a site was not found");
        benchmark::DoNotOptimize(scores[0]);
        i += 13;
    }
    state.SetItemsProcessed(state.iterations());
}

void zt_dump(benchmark::State &state)
{
    for (auto _ : state) {
        zonetags_section->zt_cache->new_records = 1;
        zonetags_section->zonetag_dnstofile_insert();
    }
}

BENCHMARK(zt_search_hit)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(zt_dump)->Iterations(3)->Unit(benchmark::kMillisecond);

// One dump while another thread keeps adding sites: the dump's time and
// the longest single addition, in milliseconds.
void dump_against_additions(double *dump_ms, double *worst_ms)
{
    std::atomic<bool> done(false);
    double worst = 0;
    int scores[CATEGORY_SCORES] = {};
    zonetags_section->zt_cache->new_records = 1;

    std::thread adder([&] {
        for (int n = 0; !done; n++) {
            std::string site = "added" + std::to_string(n) + ".example";
            auto start = std::chrono::steady_clock::now();
            zonetags_section->update_zt_cache(site.c_str(), scores);
            std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            worst = std::max(worst, took.count());
        }
    });
    auto start = std::chrono::steady_clock::now();
    zonetags_section->zonetag_dnstofile_insert();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    done = true;
    adder.join();
    *dump_ms = took.count();
    *worst_ms = worst;
}

void print_ratios(const RatioReporter &reporter)
{
    printf("\nzt_cache_search hits over %d sites, 8 threads against 1 (speed-up, goal >= 4):\n", SITES);
    bench_ratio_line(reporter, "zt_search_hit@1", "zt_search_hit@8", 2);
    double dump_ms, worst_ms;
    dump_against_additions(&dump_ms, &worst_ms);
    printf("dump of %d records: %.1f ms; worst wait of an addition during it: %.1f ms\n",
           SITES, dump_ms, worst_ms);
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    loglevel = 0;
    daemonize = 1;

    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (sectionxml == nullptr) {
        fprintf(stderr, "bench_zonetags: %s\n", error.c_str());
        return 1;
    }
    char dir[] = "/tmp/bench_zonetags.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("bench_zonetags: mkdtemp");
        return 1;
    }
    hints = dir;
    config_startup = false;
    zonetags_seams.query = no_service;
    zonetags_section = new ZONETAGS_Section();
    zonetags_section->write_lock();
    zonetags_section->option_enabled.ivalue = 1;
    zonetags_section->option_hints.text = hints;
    zonetags_section->update();
    zonetags_section->unlock();

    int scores[CATEGORY_SCORES];
    for (int i = 0; i < CATEGORY_SCORES; i++)
        scores[i] = i * 1000;
    // Names of mixed letters and lengths, as real sites are: the bucket key
    // is a sum over the characters, so names that differ only in the order
    // of their digits would all share a few buckets.
    uint32_t seed = 12345;
    for (int i = 0; i < SITES; i++) {
        std::string name;
        int length = 6 + (int) (seed % 15);
        for (int k = 0; k < length; k++) {
            seed = seed * 1103515245u + 12345u;
            name += (char) ('a' + (seed >> 16) % 26);
        }
        sites.push_back(name + "." + std::to_string(i) + ".com");
        zonetags_section->update_zt_cache(sites.back().c_str(), scores);
    }

    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    int status = bench_run(reporter, print_ratios);
    std::string remove = "rm -rf '" + hints + "'";
    if (system(remove.c_str()) != 0)
        fprintf(stderr, "bench_zonetags: could not remove %s\n", hints.c_str());
    return status;
}
