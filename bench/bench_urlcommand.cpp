// url_command_extract, which runs twice on every request, against one
// strncasecmp of the host for "xx--", measured in the same run:
//  - a proxy request without labels, with a Referer (looked at, never
//    decoded when it carries no label);
//  - the same request with three labels in front of its host (the host and
//    the URL text are put back before every call, inside the timing).
// After the usual report a table gives both ratios and the allocations per
// call without labels (expected 0), counted by the malloc family below.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bench_ratio.h"
#include "conn.h"
#include "connection.h"
#include "header.h"
#include "threads.h"
#include "urlcommand.h"

// Counting allocator: the C allocation calls of this process go through
// here (operator new too, which calls malloc).
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

static std::atomic<long> bench_allocations{0};

extern "C" void *malloc(size_t size)
{
    bench_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    bench_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    bench_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

extern "C" void free(void *block)
{
    __libc_free(block);
}

namespace {

const char PLAIN[] = "GET http://www.example.com/news/today.html?page=2 HTTP/1.1\r\n"
                     "Host: www.example.com\r\n"
                     "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                     "Referer: http://www.example.com/news/index.html\r\n"
                     "\r\n";

const char LABELLED_HOST[] = "xx--fresh.xx--template[blocked].xx--bypass[-f].www.example.com";

CONNECTION_T *bench_connection(const char *text)
{
    CONNECTION_T *connection = connection_new();
    connection->request = http_header_parse_request(text);
    if (connection->request == nullptr) {
        fprintf(stderr, "bench_urlcommand: the request does not parse\n");
        exit(1);
    }
    return connection;
}

double allocations_per_call = -1;

void BM_extract_plain(benchmark::State &state)
{
    CONNECTION_T *connection = bench_connection(PLAIN);
    long before = bench_allocations.load();
    long calls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(url_command_extract(connection));
        calls++;
    }
    allocations_per_call = (double)(bench_allocations.load() - before) / (double)calls;
    state.counters["allocs_per_call"] = allocations_per_call;
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
}
BENCHMARK(BM_extract_plain);

void BM_extract_three_labels(benchmark::State &state)
{
    CONNECTION_T *connection = bench_connection(PLAIN);
    HEADER *request = connection->request;
    free(request->host);
    request->host = static_cast<char *>(malloc(sizeof(LABELLED_HOST)));
    for (auto _ : state) {
        memcpy(request->host, LABELLED_HOST, sizeof(LABELLED_HOST));
        benchmark::DoNotOptimize(url_command_extract(connection));
    }
    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    http_header_free(request);
    connection->request = nullptr;
    connection_free(connection);
}
BENCHMARK(BM_extract_three_labels);

void BM_strncasecmp_host(benchmark::State &state)
{
    char host[] = "www.example.com";
    for (auto _ : state) {
        benchmark::DoNotOptimize(host);
        benchmark::DoNotOptimize(strncasecmp(host, "xx--", 4));
    }
}
BENCHMARK(BM_strncasecmp_host);

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nurl_command_extract against one strncasecmp of the host:\n");
    bench_ratio_line(reporter, "BM_extract_plain", "BM_strncasecmp_host", 1);
    bench_ratio_line(reporter, "BM_extract_three_labels", "BM_strncasecmp_host", 1);
    printf("allocations per call without labels: %.2f\n", allocations_per_call);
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
