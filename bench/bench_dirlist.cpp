// FTP directory listings: dir_list_parse of 10^3, 10^4 and 10^5-line
// listings against Filebuf::to_stack alone on the same text (the line
// split every parse starts with), and dir_list_sort by each field on
// 10^3, 10^4 and 5*10^4 entries. After the usual report a table gives the
// parse ratios and t(10^4)/t(10^3) of each sort (about 13 for n log n,
// 100 for a quadratic sort).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench_ratio.h"
#include "dirlist.h"
#include "filebuf.h"
#include "log.h"
#include "misc.h"
#include "threads.h"

namespace {

// Listing texts by line count, made before any benchmark runs.
std::map<int, std::string> bench_listing;

std::string bench_make_listing(int lines)
{
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string text = "total " + std::to_string(lines) + "\r\n";
    unsigned x = 2024;
    char line[160];

    for (int i = 0; i < lines; i++) {
        x = x * 1103515245u + 12345u;
        bool dir = (x >> 10) % 8 == 0;
        snprintf(line, sizeof(line), "%s   1 ftp      ftp      %10u %s %02u %s entry-%08u%s\r\n",
                 dir ? "drwxr-xr-x" : "-rw-r--r--", (x >> 4) % 10000000, months[(x >> 12) % 12],
                 1 + (x >> 16) % 28, (x >> 20) % 2 ? "2021" : "12:34", (x >> 3) % 100000000,
                 (x >> 8) % 5 == 0 ? ".txt" : "");
        text += line;
    }
    return text;
}

void BM_to_stack(benchmark::State &state)
{
    const std::string &text = bench_listing[(int)state.range(0)];
    Filebuf buffer;
    buffer.Add(text.data(), text.size());
    for (auto _ : state) {
        STACK_T *lines = buffer.to_stack();
        benchmark::DoNotOptimize(lines);
        stack_free(lines);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_to_stack)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_dir_list_parse(benchmark::State &state)
{
    const std::string &text = bench_listing[(int)state.range(0)];
    Filebuf buffer;
    buffer.Add(text.data(), text.size());
    for (auto _ : state) {
        dir_t *list = dir_list_parse(&buffer);
        benchmark::DoNotOptimize(list);
        dir_list_free(list);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dir_list_parse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Sorting a parsed list by one field (range 1) from its parsed order: the
// list is parsed again outside the timed part.
void BM_dir_list_sort(benchmark::State &state)
{
    const std::string &text = bench_listing[(int)state.range(0)];
    int field = (int)state.range(1);
    Filebuf buffer;
    buffer.Add(text.data(), text.size());
    for (auto _ : state) {
        state.PauseTiming();
        dir_t *list = dir_list_parse(&buffer);
        state.ResumeTiming();
        list = dir_list_sort(list, 0, field);
        benchmark::DoNotOptimize(list);
        state.PauseTiming();
        dir_list_free(list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dir_list_sort)
    ->ArgsProduct({{1000, 10000, 50000}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\n");
    for (const char *n : {"1000", "10000", "100000"})
        bench_ratio_line(reporter, std::string("BM_dir_list_parse/") + n, std::string("BM_to_stack/") + n, 2);
    for (const char *field : {"1", "2", "3"})
        bench_ratio_line(reporter, std::string("BM_dir_list_sort/10000/") + field,
                         std::string("BM_dir_list_sort/1000/") + field, 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    threads_init();
    for (int lines : {1000, 10000, 50000, 100000})
        bench_listing[lines] = bench_make_listing(lines);

    RatioReporter reporter(RatioReporter::NAME_FULL, true, true);
    return bench_run(reporter, bench_print_ratios);
}
