// Hot paths of the runtime base, each measured against a baseline in the
// same run: Filebuf growth, URL parsing, HTML escaping and the hash key.
// After the usual report a table gives each path's time as a multiple of its
// baseline's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "filebuf.h"
#include "hash.h"
#include "mem.h"
#include "misc.h"

namespace {

const size_t BENCH_ADD_TOTAL = 100 * 1024 * 1024;
const size_t BENCH_ADD_CHUNK = 8 * 1024;
const size_t BENCH_HTML_SIZE = 10 * 1024 * 1024;

// 120 characters.
const char BENCH_URL[] =
    "http://user:secret@www.example-shop.co.uk:8080/catalogue/items/2024/"
    "spring/shoes/running/index.html?size=42&colour=blue2";
static_assert(sizeof(BENCH_URL) - 1 == 120, "the URL is 120 characters");

// 60 bytes.
const char BENCH_HOST[] = "images-eu-west-1.static-content.delivery.example-cdn.net:443";
static_assert(sizeof(BENCH_HOST) - 1 == 60, "the host is 60 bytes");

const std::string &bench_chunk()
{
    static const std::string chunk(BENCH_ADD_CHUNK, 'b');
    return chunk;
}

// HTML with a realistic share of characters that need escaping.
const std::string &bench_html()
{
    static std::string html;
    if (html.empty()) {
        const char *piece =
            "<p class=\"note\">Prices &amp; terms: see <a href='/t?x=1&y=2'>here</a>.</p>\n"
            "plain words of running text without any markup in them at all, just letters\n";
        while (html.size() < BENCH_HTML_SIZE)
            html += piece;
        html.resize(BENCH_HTML_SIZE);
    }
    return html;
}

void filebuf_add_100mb(benchmark::State &state)
{
    const std::string &chunk = bench_chunk();
    for (auto _ : state) {
        Filebuf b;
        for (size_t done = 0; done < BENCH_ADD_TOTAL; done += BENCH_ADD_CHUNK)
            b.Add(chunk.data(), chunk.size());
        benchmark::DoNotOptimize(b.data);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BENCH_ADD_TOTAL);
}

void baseline_memcpy_100mb(benchmark::State &state)
{
    std::string source(BENCH_ADD_TOTAL, 'b');
    char *block = (char *)malloc(BENCH_ADD_TOTAL);
    memset(block, 0, BENCH_ADD_TOTAL);
    for (auto _ : state) {
        memcpy(block, source.data(), BENCH_ADD_TOTAL);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    free(block);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BENCH_ADD_TOTAL);
}

void url_parse_free_120(benchmark::State &state)
{
    for (auto _ : state) {
        URL *url = url_parse(BENCH_URL);
        benchmark::DoNotOptimize(url);
        url_free(url);
    }
}

void baseline_xstrdup_free_120(benchmark::State &state)
{
    for (auto _ : state) {
        char *copy = xstrdup(BENCH_URL);
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
}

void string_to_html_10mb(benchmark::State &state)
{
    const std::string &html = bench_html();
    for (auto _ : state) {
        char *escaped = string_to_html(html.c_str(), 0);
        benchmark::DoNotOptimize(escaped);
        free(escaped);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)html.size());
}

void baseline_memcpy_10mb(benchmark::State &state)
{
    const std::string &html = bench_html();
    char *block = (char *)malloc(html.size() + 1);
    memset(block, 0, html.size() + 1);
    for (auto _ : state) {
        memcpy(block, html.c_str(), html.size() + 1);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    free(block);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)html.size());
}

void hash_key_60(benchmark::State &state)
{
    const char *host = BENCH_HOST;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host);
        unsigned int key = hash_key(256, host);
        benchmark::DoNotOptimize(key);
    }
}

void baseline_strlen_60(benchmark::State &state)
{
    const char *host = BENCH_HOST;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host);
        size_t n = strlen(host);
        benchmark::DoNotOptimize(n);
    }
}

// Each measured path and the baseline it is compared with.
struct bench_pair {
    const char *measured;
    const char *baseline;
};

const bench_pair bench_pairs[] = {
    {"filebuf_add_100mb", "baseline_memcpy_100mb"},
    {"url_parse_free_120", "baseline_xstrdup_free_120"},
    {"string_to_html_10mb", "baseline_memcpy_10mb"},
    {"hash_key_60", "baseline_strlen_60"},
};

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per iteration against the baseline of the same run):\n");
    for (const bench_pair &pair : bench_pairs)
        bench_ratio_line(reporter, pair.measured, pair.baseline, 2);
}

}  // namespace

BENCHMARK(filebuf_add_100mb)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_memcpy_100mb)->Unit(benchmark::kMillisecond);
BENCHMARK(url_parse_free_120);
BENCHMARK(baseline_xstrdup_free_120);
BENCHMARK(string_to_html_10mb)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_memcpy_10mb)->Unit(benchmark::kMillisecond);
BENCHMARK(hash_key_60);
BENCHMARK(baseline_strlen_60);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    RatioReporter reporter(RatioReporter::NAME_FUNCTION, false);
    return bench_run(reporter, bench_print_ratios);
}
