// The /proc readers of the statistics and the performance log: the input is
// the content of /proc/self/statm and of /proc/loadavg, given through the
// readers' seams as one file. Every figure is either 0 (or the previous
// one) or what the input says; the statm figures of both readers agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_input.h"
#include "perflog.h"
#include "stats.h"

namespace {

char fuzz_path[64];

long fuzz_pagesize(void)
{
    return 4096;
}

// The page size and the machine's page counts, without reading /proc.
long fuzz_sysconf(int name)
{
    return name == _SC_PAGESIZE ? 4096 : 1000;
}

void fuzz_setup(void)
{
    fuzz_log_nowhere();
    snprintf(fuzz_path, sizeof(fuzz_path), "/tmp/proc_stats_fuzz.%d", (int)getpid());
    stats_calls.statm_path = fuzz_path;
    stats_calls.pagesize_call = fuzz_pagesize;
    perflog_calls.statm_path = fuzz_path;
    perflog_calls.loadavg_path = fuzz_path;
    perflog_calls.sysconf_call = fuzz_sysconf;
}

void fuzz_write(const uint8_t *data, size_t size)
{
    FILE *file = fopen(fuzz_path, "w");
    if (file == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static PerformanceLog *log;
    if (!ready) {
        fuzz_setup();
        log = new PerformanceLog();
        ready = true;
    }
    fuzz_write(data, size);

    statm_t bytes = {1, 1, 1, 1, 1, 1, 1};
    statm_t kib = {1, 1, 1, 1, 1, 1, 1};
    int got_bytes = statm_load(&bytes);
    int got_kib = log->read_memory_usage(&kib);
    if (got_bytes != got_kib)
        abort();
    if (got_bytes) {
        // the same pages: bytes are KiB times 1024 (modulo 2^64)
        const uint64_t *b = &bytes.size, *k = &kib.size;
        for (int i = 0; i < 7; i++) {
            if (b[i] % 4096 != 0 || b[i] != k[i] * 1024)
                abort();
        }
    } else if (bytes.size != 1 || kib.size != 1 || stat_size() != 0) {
        abort();
    }

    float loads_before[3] = {log->load_1, log->load_5, log->load_15};
    int read = log->set_read_load_avg();
    // a file with a first line counts as read, whatever it holds; an
    // unread one leaves the figures as they were
    if (read != (size > 0 ? 1 : 0))
        abort();
    float loads_after[3] = {log->load_1, log->load_5, log->load_15};
    if (!read && memcmp(loads_before, loads_after, sizeof(loads_after)) != 0)
        abort();
    std::string row = log->Build();
    if (row.empty() || row[0] != '\n' || row.size() > PERFLOG_ROW_MAX)
        abort();
    return 0;
}
