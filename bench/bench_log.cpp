// The native log's hot path, each measured against a baseline in the same
// run: putlog() at 1, 8 and 64 threads, into the ring only and into the ring
// plus the log file, against formatting the same line with snprintf and
// writing it to /dev/null in the same threads; and the client-identifier
// look-up with the kept slot index against the table scan, with the calling
// thread in slot 1000; and what one cache hit logs (two native lines, the
// access and the extended record) against writing lines of the same
// lengths. After the usual report a table gives the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "globals.h"
#include "log.h"
#include "logentry.h"
#include "threads.h"

namespace {

// Slot of the main thread while the benchmarks run; slots below it are held
// by parked threads, so a scan passes 1000 slots in use.
const int BENCH_SLOT = 1000;

const char BENCH_CLIENT[] = "192.168.100.200";

std::string bench_dir;
std::string bench_log_path;
int bench_devnull = -1;

void *bench_parked(void *)
{
    for (;;)
        sleep(3600);
    return nullptr;
}

// The main thread gives slot 0 up, BENCH_SLOT parked threads take slots 0 to
// BENCH_SLOT - 1 and the main thread takes BENCH_SLOT. Returns 0 on success.
int bench_table_setup(void)
{
    threads_init();

    pthread_mutex_lock(&threadlistlock);
    thread_slot_free();
    pthread_mutex_unlock(&threadlistlock);

    max_opt_stack = 65536;
    for (int i = 0; i < BENCH_SLOT; i++) {
        if (thread_create(bench_parked, nullptr) != i)
            return -1;
    }
    max_opt_stack = 1048576;

    if (thread_test_claim(0) != 1 || thread_find() != BENCH_SLOT)
        return -1;
    return 0;
}

// Settings of one putlog run, made by thread 0 before the timed loop (the
// loop's start waits for every thread) and undone after it.
void bench_log_begin(const benchmark::State &state, bool to_file)
{
    if (state.thread_index() != 0)
        return;
    daemonize = 1;
    loglevel = 134217727;
    if (to_file)
        snprintf(logfile, sizeof(logfile), "%s", bench_log_path.c_str());
    else
        logfile[0] = '\0';
}

void bench_log_end(const benchmark::State &state)
{
    if (state.thread_index() != 0)
        return;
    pthread_mutex_lock(&logfile_lock);
    if (logfd != -1)
        close(logfd);
    logfd = -1;
    pthread_mutex_unlock(&logfile_lock);
    logfile[0] = '\0';
    unlink(bench_log_path.c_str());
}

void bench_putlog(benchmark::State &state, bool to_file)
{
    BenchSlot slot(BENCH_SLOT);
    int i = 0;

    bench_log_begin(state, to_file);
    for (auto _ : state)
        putlog(LOG_ALWAYS, "%s requested line %d of the benchmark", BENCH_CLIENT, i++);
    bench_log_end(state);
    state.SetItemsProcessed(state.iterations());
}

void putlog_ring(benchmark::State &state)
{
    bench_putlog(state, false);
}

void putlog_ring_file(benchmark::State &state)
{
    bench_putlog(state, true);
}

// The same line, formatted the way putlog does it, written to /dev/null.
void baseline_snprintf_write(benchmark::State &state)
{
    char line[LOG_LINE_MAX];
    int i = 0;

    for (auto _ : state) {
        struct timeval tv;
        struct tm tm;
        gettimeofday(&tv, nullptr);
        time_t now = tv.tv_sec;
        localtime_r(&now, &tm);
        size_t len = strftime(line, sizeof(line), "%Y %m %d %H:%M:%S", &tm);
        int n = snprintf(line + len, sizeof(line) - len, " [%u] %s%s requested line %d of the benchmark\n",
                         0u, "advice: ", BENCH_CLIENT, i++);
        if (write(bench_devnull, line, len + static_cast<size_t>(n)) < 0)
            state.SkipWithError("write to /dev/null failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void clientid_cached(benchmark::State &state)
{
    if (thread_find() != BENCH_SLOT) {
        state.SkipWithError("not in the benchmark slot");
        return;
    }
    for (auto _ : state) {
        uint32_t id = thread_get_clientid();
        benchmark::DoNotOptimize(id);
    }
}

// The look-up every line made before the index was kept: the scan under
// threadlistlock, then the identifier.
void clientid_scan(benchmark::State &state)
{
    if (thread_scan() != BENCH_SLOT) {
        state.SkipWithError("not in the benchmark slot");
        return;
    }
    for (auto _ : state) {
        int slot = thread_scan();
        uint32_t id = threads[slot].clientid.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(id);
    }
}

// ---------------------------------------------------------------------------
// What one cache hit logs: its two native lines and its two records, into
// the ring and the files (all three files /dev/null, never rotated), against
// writing lines of the same lengths with one write() each.

const char BENCH_HIT_URL[] = "http://www.example.com/catalogue/items/2024/index.html?size=42";

// The native lines and the records of one hit, as the baseline writes them.
std::string bench_hit_native[2];
std::string bench_hit_record[2];

// A hit of a keep-alive client as the request path fills its record.
void bench_hit_fill(LogEntry &e)
{
    logentry_set(&e.client, "192.168.100.200");
    logentry_set(&e.method, "GET");
    logentry_set(&e.url, BENCH_HIT_URL);
    logentry_set(&e.mime, "text/html");
    logentry_set(&e.useragent, "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101");
    logentry_set(&e.interface_ip, "127.0.0.1");
    logentry_set(&e.interface_port, "8080");
    e.clientid = 4711;
    e.set_cachecode(CACHE_CODE_HIT);
    e.status = 200;
    e.size = 1024;
}

// The files of the hit runs: /dev/null, with rotation off (a rotation
// would move the path).
struct BenchHitFiles {
    int saved_limit;

    BenchHitFiles() : saved_limit(LOG_SIZE_LIMIT)
    {
        LOG_SIZE_LIMIT = 0;
        daemonize = 1;
        loglevel = 134217727;
        snprintf(logfile, sizeof(logfile), "/dev/null");
        snprintf(slogfile, sizeof(slogfile), "/dev/null");
        snprintf(elogfile, sizeof(elogfile), "/dev/null");
    }

    ~BenchHitFiles()
    {
        int *fds[] = {&logfd, &slogfd, &elogfd};
        for (int *fd : fds) {
            if (*fd != -1)
                close(*fd);
            *fd = -1;
        }
        logfile[0] = slogfile[0] = elogfile[0] = '\0';
        LOG_SIZE_LIMIT = saved_limit;
    }
};

void bench_hit_native_lines(void)
{
    putlog(LOG_REQUEST, "%s %s", "GET", BENCH_HIT_URL);
    putlog(LOG_CACHE, "hit: %s", BENCH_HIT_URL);
}

void hit_native_lines(benchmark::State &state)
{
    BenchSlot slot(BENCH_SLOT);
    BenchHitFiles files;

    for (auto _ : state)
        bench_hit_native_lines();
    state.SetItemsProcessed(state.iterations());
}

void hit_records(benchmark::State &state)
{
    BenchSlot slot(BENCH_SLOT);
    BenchHitFiles files;
    LogEntry e;

    bench_hit_fill(e);
    for (auto _ : state) {
        e.Write();
        e.apache_Write();
    }
    state.SetItemsProcessed(state.iterations());
}

// Everything a hit logs: the record is opened again as the next request
// on the connection opens it.
void hit_all_logs(benchmark::State &state)
{
    BenchSlot slot(BENCH_SLOT);
    BenchHitFiles files;
    LogEntry e;

    for (auto _ : state) {
        e.Reset();
        bench_hit_fill(e);
        bench_hit_native_lines();
        e.Write();
        e.apache_Write();
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_write_lines(benchmark::State &state, const std::string *lines, int count)
{
    for (int i = 0; i < count; i++) {
        if (write(bench_devnull, lines[i].data(), lines[i].size()) < 0)
            state.SkipWithError("write to /dev/null failed");
    }
}

void baseline_hit_native_writes(benchmark::State &state)
{
    for (auto _ : state)
        bench_write_lines(state, bench_hit_native, 2);
    state.SetItemsProcessed(state.iterations());
}

void baseline_hit_record_writes(benchmark::State &state)
{
    for (auto _ : state)
        bench_write_lines(state, bench_hit_record, 2);
    state.SetItemsProcessed(state.iterations());
}

void baseline_hit_all_writes(benchmark::State &state)
{
    for (auto _ : state) {
        bench_write_lines(state, bench_hit_native, 2);
        bench_write_lines(state, bench_hit_record, 2);
    }
    state.SetItemsProcessed(state.iterations());
}

// The baseline's lines: the hit's lines as the log makes them.
void bench_hit_setup(void)
{
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y %m %d %H:%M:%S", &tm);
    std::string head = std::string(stamp) + " [1000] ";
    bench_hit_native[0] = head + "request: GET " + BENCH_HIT_URL + "\n";
    bench_hit_native[1] = head + "cache: hit: " + BENCH_HIT_URL + "\n";

    LogEntry e;
    bench_hit_fill(e);
    char *line = e.Build();
    bench_hit_record[0] = line != nullptr ? line : "";
    free(line);
    line = e.apache_Build();
    bench_hit_record[1] = line != nullptr ? line : "";
    free(line);
}

// Each measured run and its baseline, by the full run name.
struct bench_pair {
    std::string measured;
    std::string baseline;
};

std::vector<bench_pair> bench_pairs()
{
    std::vector<bench_pair> pairs;
    for (int threads : {1, 8, 64}) {
        std::string suffix = "/real_time/threads:" + std::to_string(threads);
        pairs.push_back({"putlog_ring" + suffix, "baseline_snprintf_write" + suffix});
        pairs.push_back({"putlog_ring_file" + suffix, "baseline_snprintf_write" + suffix});
    }
    pairs.push_back({"clientid_scan", "clientid_cached"});
    pairs.push_back({"hit_native_lines", "baseline_hit_native_writes"});
    pairs.push_back({"hit_records", "baseline_hit_record_writes"});
    pairs.push_back({"hit_all_logs", "baseline_hit_all_writes"});
    return pairs;
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per line or look-up against the baseline of the same run):\n");
    for (const bench_pair &pair : bench_pairs())
        bench_ratio_line(reporter, pair.measured, pair.baseline, 2);
}

}  // namespace

BENCHMARK(putlog_ring)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(putlog_ring_file)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(baseline_snprintf_write)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(clientid_cached);
BENCHMARK(clientid_scan);
BENCHMARK(hit_native_lines);
BENCHMARK(baseline_hit_native_writes);
BENCHMARK(hit_records);
BENCHMARK(baseline_hit_record_writes);
BENCHMARK(hit_all_logs);
BENCHMARK(baseline_hit_all_writes);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    char tmpl[] = "/tmp/bench_log.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    bench_dir = tmpl;
    bench_log_path = bench_dir + "/native.log";

    bench_devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (bench_devnull == -1) {
        perror("/dev/null");
        return 1;
    }

    bench_hit_setup();

    if (bench_table_setup() != 0) {
        fprintf(stderr, "bench_log: cannot set up the thread table\n");
        return 1;
    }

    // with --benchmark_repetitions the ratios are of the medians
    RatioReporter reporter(RatioReporter::NAME_FULL, true, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench_print_ratios(reporter);
    benchmark::Shutdown();

    close(bench_devnull);
    unlink(bench_log_path.c_str());
    rmdir(bench_dir.c_str());
    return 0;
}
