// The per-request log records: LogEntry::Write plus LogEntry::apache_Write
// at 64 threads (two lines built, two mutexes, two writes, rotation by size
// included), against two plain write()s of lines of the same lengths to two
// files in the same threads. After the usual report a line gives the ratio
// of the time per record.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "log.h"
#include "logentry.h"
#include "threads.h"

namespace {

const int BENCH_THREADS = 64;

std::string bench_dir;
// The baseline's two files, opened for appending; emptied at each run.
int bench_fd_access = -1;
int bench_fd_extended = -1;
// Lines of the lengths LogEntry builds, for the baseline.
std::string bench_line_access;
std::string bench_line_extended;

// A typical forwarded request.
void bench_fill(LogEntry &e, int thread)
{
    char client[32];

    snprintf(client, sizeof(client), "192.168.%d.17", thread);
    logentry_set(&e.client, client);
    logentry_set(&e.method, "GET");
    logentry_set(&e.url, "http://www.example.com/catalogue/items/2024/index.html?size=42");
    logentry_set(&e.user, "alice");
    logentry_set(&e.peer, "www.example.com");
    logentry_set(&e.mime, "text/html");
    logentry_set(&e.useragent, "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101");
    logentry_set(&e.referer, "http://www.example.com/catalogue/");
    logentry_set(&e.profiles, "staff,default");
    logentry_set(&e.interface_ip, "10.0.0.1");
    logentry_set(&e.interface_port, "8080");
    e.clientid = static_cast<uint32_t>(thread) + 1000;
    e.set_cachecode(2).set_peercode(1);
    e.status = 200;
    e.size = 15320;
}

void logentry_write_pair(benchmark::State &state)
{
    BenchSlot slot(1);
    LogEntry e;

    bench_fill(e, state.thread_index());
    for (auto _ : state) {
        e.Write();
        e.apache_Write();
    }
    state.SetItemsProcessed(state.iterations());
}

void baseline_two_writes(benchmark::State &state)
{
    BenchSlot slot(1);
    const std::string &a = bench_line_access;
    const std::string &x = bench_line_extended;

    if (state.thread_index() == 0) {
        if (ftruncate(bench_fd_access, 0) != 0 || ftruncate(bench_fd_extended, 0) != 0)
            state.SkipWithError("ftruncate failed");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(bench_fd_access, a.data(), a.size()));
        benchmark::DoNotOptimize(write(bench_fd_extended, x.data(), x.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_print_ratio(const RatioReporter &reporter)
{
    const std::string suffix = "/real_time/threads:" + std::to_string(BENCH_THREADS);
    const std::string measured = "logentry_write_pair" + suffix;
    const std::string baseline = "baseline_two_writes" + suffix;

    printf("\nratio (time per record against the baseline of the same run):\n");
    double m = reporter.get(measured);
    double b = reporter.get(baseline);
    if (m < 0 || b <= 0) {
        printf("%s: not measured\n", measured.c_str());
        return;
    }
    printf("%s: %.0f records/s, ratio %.2f against %s (%.0f records/s)\n", measured.c_str(),
           1.0 / m, m / b, baseline.c_str(), 1.0 / b);
}

int bench_setup(void)
{
    char tmpl[] = "/tmp/bench_logentry.XXXXXX";

    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return -1;
    }
    bench_dir = tmpl;
    snprintf(slogfile, sizeof(slogfile), "%s/access.log", tmpl);
    snprintf(elogfile, sizeof(elogfile), "%s/extended.log", tmpl);
    // full logs are deleted, which keeps the disk use bounded
    PROCESS_OLD_LOGS = 0;

    std::string a = bench_dir + "/baseline-access.log";
    std::string x = bench_dir + "/baseline-extended.log";
    bench_fd_access = open(a.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    bench_fd_extended = open(x.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (bench_fd_access == -1 || bench_fd_extended == -1) {
        perror("open");
        return -1;
    }

    LogEntry e;
    bench_fill(e, 0);
    char *line = e.Build();
    bench_line_access = line;
    free(line);
    line = e.apache_Build();
    bench_line_extended = line;
    free(line);
    return 0;
}

void bench_cleanup(void)
{
    const char *names[] = {"access.log", "extended.log", "baseline-access.log",
                           "baseline-extended.log"};

    close(bench_fd_access);
    close(bench_fd_extended);
    if (slogfd != -1)
        close(slogfd);
    if (elogfd != -1)
        close(elogfd);
    for (const char *name : names)
        unlink((bench_dir + "/" + name).c_str());
    rmdir(bench_dir.c_str());
}

}  // namespace

BENCHMARK(logentry_write_pair)->UseRealTime()->Threads(BENCH_THREADS);
BENCHMARK(baseline_two_writes)->UseRealTime()->Threads(BENCH_THREADS);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;

    threads_init();
    if (bench_setup() != 0)
        return 1;

    // Time per record, from the records each run counts.
    RatioReporter reporter(RatioReporter::NAME_FULL, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench_print_ratio(reporter);
    benchmark::Shutdown();

    bench_cleanup();
    return 0;
}
