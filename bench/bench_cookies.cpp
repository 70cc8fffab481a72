// CookieHeader, which parses and rebuilds every Cookie and Set-Cookie line
// the proxy writes (filter on or off), against a std::string copy of the
// value plus one memchr split at ";", measured in the same run:
//  - a 2 KB Cookie line of 30 pairs;
//  - a Set-Cookie line with four attributes and two flags.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_ratio.h"
#include "cookies.h"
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

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nCookieHeader parse and build against a copy and one memchr split:\n");
    bench_ratio_line(reporter, "BM_cookie_parse_build", "BM_cookie_copy_split", 1);
    bench_ratio_line(reporter, "BM_set_cookie_parse_build", "BM_set_cookie_copy_split", 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();

    RatioReporter reporter(RatioReporter::NAME_FUNCTION, false);
    return bench_run(reporter, bench_print_ratios);
}
