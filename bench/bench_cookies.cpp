// CookieHeader, which parses and rebuilds every Cookie and Set-Cookie line
// the proxy writes (filter on or off), against a std::string copy of the
// value plus one memchr split at ";", measured in the same run:
//  - a 2 KB Cookie line of 30 pairs;
//  - a Set-Cookie line with four attributes and two flags.
// With --external on the command line (left out of the short ctest run),
// also external_exec of /bin/true from a process holding 1 GiB of touched
// anonymous memory against the same holding none: the fork of every
// program run copies the page tables of all the daemon maps.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_ratio.h"
#include "cookies.h"
#include "external.h"
#include "filebuf.h"
#include "threads.h"

namespace {

// 30 pairs of about 65 bytes: a 2 KB request line.
std::string bench_cookie_line()
{
    std::string text;
    for (int k = 0; k < 30; k++) {
        if (k > 0)
            text += "; ";
        text += "name" + std::to_string(k) + "=" + std::string(56, (char) ('a' + k % 26));
    }
    return text;
}

const std::string COOKIE_LINE = bench_cookie_line();
const std::string SET_COOKIE_LINE =
    "sid=31d4d96e407aad42; Path=/; Domain=.example.com; "
    "Expires=Wed, 09 Jun 2038 10:18:14 GMT; Version=1; Secure; HttpOnly";

void bench_parse_build(benchmark::State &state, const std::string &value)
{
    for (auto _ : state) {
        CookieHeader cookie(value);
        benchmark::DoNotOptimize(cookie.Build());
    }
}

void bench_copy_split(benchmark::State &state, const std::string &value)
{
    for (auto _ : state) {
        std::string copy(value);
        benchmark::DoNotOptimize(memchr(copy.data(), ';', copy.size()));
        benchmark::DoNotOptimize(copy);
    }
}

void BM_cookie_parse_build(benchmark::State &state)
{
    bench_parse_build(state, COOKIE_LINE);
}
BENCHMARK(BM_cookie_parse_build);

void BM_cookie_copy_split(benchmark::State &state)
{
    bench_copy_split(state, COOKIE_LINE);
}
BENCHMARK(BM_cookie_copy_split);

void BM_set_cookie_parse_build(benchmark::State &state)
{
    bench_parse_build(state, SET_COOKIE_LINE);
}
BENCHMARK(BM_set_cookie_parse_build);

void BM_set_cookie_copy_split(benchmark::State &state)
{
    bench_copy_split(state, SET_COOKIE_LINE);
}
BENCHMARK(BM_set_cookie_copy_split);

// One program run per iteration, with range(0) MiB of anonymous memory
// touched beforehand and held through the runs.
void BM_external_exec(benchmark::State &state)
{
    size_t size = (size_t) state.range(0) << 20;
    void *held = nullptr;
    if (size > 0) {
        held = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (held == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            return;
        }
        memset(held, 1, size);
    }
    for (auto _ : state) {
        int code = -1;
        Filebuf *output = external_exec(nullptr, "/bin/true", nullptr, 0, &code);
        bool ran = output != nullptr && code == 0;
        delete output;
        if (!ran) {
            state.SkipWithError("/bin/true did not run");
            break;
        }
    }
    if (held != nullptr)
        munmap(held, size);
}

// Takes --external out of the arguments; true when it was there.
bool bench_external_wanted(int *argc, char **argv)
{
    bool wanted = false;
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        if (strcmp(argv[i], "--external") == 0)
            wanted = true;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    return wanted;
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nCookieHeader parse and build against a copy and one memchr split:\n");
    bench_ratio_line(reporter, "BM_cookie_parse_build", "BM_cookie_copy_split", 1);
    bench_ratio_line(reporter, "BM_set_cookie_parse_build", "BM_set_cookie_copy_split", 1);
    if (reporter.get("BM_external_exec/1024") > 0) {
        printf("\nexternal_exec of /bin/true holding 1 GiB of touched memory against none:\n");
        bench_ratio_line(reporter, "BM_external_exec/1024", "BM_external_exec/0", 2);
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool external = bench_external_wanted(&argc, argv);
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    if (external)
        benchmark::RegisterBenchmark("BM_external_exec", BM_external_exec)->Arg(0)->Arg(1024);

    RatioReporter reporter(RatioReporter::NAME_FULL, false);
    return bench_run(reporter, bench_print_ratios);
}
