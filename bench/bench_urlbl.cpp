// The URL blacklist's request-road check and its start-up load, each
// against a baseline measured in the same run:
//  - urlbl_find for a host of four labels listed nowhere, with a rule
//    naming 20 of 50 generated categories (the check looks the rule's names
//    up in ascending order rather than walking the whole map), against the
//    same search in an empty map;
//  - urlbl_tree_read of the generated tree, against reading the same files
//    with fread; the growth of the resident set per listed host is printed
//    with the ratios.
// The tree holds 50 categories of 1 000 domains and 200 urls each; with
// --large on the command line, 20 000 domains each (1 000 000 in all).

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "log.h"
#include "threads.h"
#include "urlbl.h"

namespace {

const int CATEGORIES = 50;
const int NAMED = 20;
const int URLS = 200;
int domains_per_category = 1000;

std::string tree_root;
URLBLMap tree_map;
std::vector<std::string> named_sorted;
long tree_entries;      // hosts listed in tree_map
long tree_rss_growth;   // resident set added by reading it, bytes

std::string category_name(int i)
{
    char name[32];
    snprintf(name, sizeof(name), "category%02d", i);
    return name;
}

// Writes the generated tree; false when a file cannot be written.
bool tree_write()
{
    char dir[] = "/tmp/bench_urlbl.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    tree_root = dir;
    for (int c = 0; c < CATEGORIES; c++) {
        std::string category = tree_root + "/" + category_name(c);
        if (mkdir(category.c_str(), 0755) != 0)
            return false;
        FILE *domains = fopen((category + "/domains").c_str(), "w");
        FILE *urls = fopen((category + "/urls").c_str(), "w");
        if (domains == nullptr || urls == nullptr)
            return false;
        for (int d = 0; d < domains_per_category; d++)
            fprintf(domains, "host%d-%d.example%d.test\n", d, c, d % 97);
        for (int u = 0; u < URLS; u++)
            fprintf(urls, "site%d-%d.example.test/path/%d/\n", u, c, u);
        fclose(domains);
        fclose(urls);
    }
    return true;
}

void tree_remove()
{
    std::string command = "rm -rf '" + tree_root + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "bench_urlbl: could not remove %s\n", tree_root.c_str());
}

// Resident set size in bytes.
long rss_bytes()
{
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

const char HOST[] = "www.unlisted.example7.test";
const char PATH[] = "/path/1/index.html";

void urlbl_check_sorted(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(urlbl_find(tree_map, named_sorted, HOST, PATH));
    state.SetItemsProcessed(state.iterations());
}

void urlbl_check_empty_map(benchmark::State &state)
{
    const URLBLMap empty;
    for (auto _ : state)
        benchmark::DoNotOptimize(urlbl_find(empty, named_sorted, HOST, PATH));
    state.SetItemsProcessed(state.iterations());
}

void urlbl_load(benchmark::State &state)
{
    for (auto _ : state) {
        URLBLMap map;
        benchmark::DoNotOptimize(urlbl_tree_read(tree_root, map));
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
}

// Every "domains" and "urls" file read whole with fread.
void urlbl_fread(benchmark::State &state)
{
    std::vector<char> block(65536);
    for (auto _ : state) {
        size_t total = 0;
        for (int c = 0; c < CATEGORIES; c++) {
            for (const char *name : { "/domains", "/urls" }) {
                std::string path = tree_root + "/" + category_name(c) + name;
                FILE *f = fopen(path.c_str(), "re");
                if (f == nullptr)
                    continue;
                size_t got;
                while ((got = fread(block.data(), 1, block.size(), f)) > 0)
                    total += got;
                fclose(f);
            }
        }
        benchmark::DoNotOptimize(total);
    }
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per operation, same run):\n");
    bench_ratio_line(reporter, "urlbl_check_sorted", "urlbl_check_empty_map", 2);
    bench_ratio_line(reporter, "urlbl_load", "urlbl_fread", 1);
    printf("urlbl_load: %ld hosts, %.0f bytes of resident set per host\n", tree_entries,
           tree_entries > 0 ? (double) tree_rss_growth / tree_entries : 0.0);
}

} // namespace

BENCHMARK(urlbl_check_sorted);
BENCHMARK(urlbl_check_empty_map);
BENCHMARK(urlbl_load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(urlbl_fread)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // --large is this program's own: a blacklist of 1 000 000 domains.
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--large") == 0)
            domains_per_category = 20000;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    loglevel = 0;
    if (!tree_write()) {
        perror("bench_urlbl: writing the blacklist tree");
        tree_remove();
        return 1;
    }
    // The first load, into the map the checks use, is measured for its
    // memory: the resident set before and after.
    long before = rss_bytes();
    urlbl_tree_read(tree_root, tree_map);
    tree_rss_growth = rss_bytes() - before;
    for (const auto &category : tree_map)
        tree_entries += category.second.size();
    for (int i = 0; i < NAMED; i++)
        named_sorted.push_back(category_name(i * CATEGORIES / NAMED));
    std::sort(named_sorted.begin(), named_sorted.end());

    RatioReporter reporter(RatioReporter::NAME_FUNCTION, true);
    int status = bench_run(reporter, bench_print_ratios);
    tree_remove();
    return status;
}
