// The performance counters, the rows of the performance log and the thread
// that writes them (see perflog.h).
#include "perflog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "compat.h"
#include "globals.h"
#include "log.h"
#include "threads.h"

// Log_open writes this text, without its terminating NUL, only into an empty file. The titles
// follow the order in which Build puts the columns.
const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , "
    "Client Connections Closed , Client Transactions Handled , Client Connections in Pool , "
    "Spare Client Threads , Client Threads in Use , Client Threads in Waiting , "
    "Threads Starting up , Threads Reserved for Prefetching , Threading Errors , "
    "Outbound Connections created , Outbound Connections Failed , "
    "Outbound Connection Pool Reused , Outbound Connections in Pool , Bytes in (KBytes) , "
    "Bytes Out (KBytes) , Caching Objects Created in Memory , "
    "Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries , "
    "DNS Query failures , Total System Memory (KBytes) , Free System Memory (KBytes) , "
    "TallowFen Virtual Memory (KBytes) , TallowFen Resident Memory (KBytes) , "
    "TallowFen Shared Memory (KBytes) , TallowFen Code Memory (KBytes) , "
    "TallowFen Data Memory (KBytes) , TallowFen Library Memory (KBytes) , "
    "Connections Handled Delta , Connections Closed Delta , Transactions Handled Delta , "
    "Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting Delta , "
    "Threads Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , "
    "Outbound Connections created Delta , Outbound Connections Failed Delta , "
    "Outbound Connection Pool Reused Delta , Outbound Connections in Pool Delta , "
    "Bytes in (KBytes) Delta , Bytes Out (KBytes) Delta , "
    "Caching Objects Created in Memory Delta , Caching Objects Removed from Memory Delta , "
    "DNS Queries Reused Delta , New DNS Queries Delta , DNS Query failures Delta, "
    "load avg.(1 min), load avg.(5 min), load avg.(15 min), Running Processes, "
    "Waiting Processes, User Time, System Time, Total (user + system) Time , "
    "User Time Delta , System Time Delta , Total Time Delta\n";

static int perflog_rusage(struct rusage *usage)
{
    return getrusage(RUSAGE_SELF, usage);
}

// Tests overwrite members of this object and copy perflog_calls_default back to restore the system
// calls.
perflog_calls_t perflog_calls = {
    "/proc/self/statm", "/proc/loadavg", perflog_rusage, gettimeofday,
    localtime_r,        thread_report,   sysconf,        write,
};
const perflog_calls_t perflog_calls_default = {
    "/proc/self/statm", "/proc/loadavg", perflog_rusage, gettimeofday,
    localtime_r,        thread_report,   sysconf,        write,
};

// What performance_log designates until construction makes the process's
// own, so that code running without construction counts somewhere. Nothing
// uses it once construction has replaced it.
static PerformanceLog performance_log_initial;

// The static object above is built using perflog_calls. perflog_calls is defined earlier in this
// file, so it is initialized before that constructor calls through it.
PerformanceLog *performance_log = &performance_log_initial;

/* ------------------------------------------------------------ counters --- */

// Pages times page size in KiB, in 64 bits; 0 when sysconf fails.
static uint64_t perflog_pages_kib(int name, uint64_t pagesize)
{
    // Multiplying before dividing keeps the KiB exact. For example, 2,000,000 pages of 4096 bytes
    // give 8,000,000 KiB.
    long pages = perflog_calls.sysconf_call(name);

    if (pages < 0)
        return 0;
    return static_cast<uint64_t>(pages) * pagesize / 1024;
}

PerformanceLog::PerformanceLog()
{
    // The start time is zeroed first, so a failing time call leaves 0 rather than garbage.
    start_time = {0, 0};
    perflog_calls.time_call(&start_time, nullptr);
    for (int i = 0; i < PERF_COUNTERS; i++)
        counters[i].value.store(0, std::memory_order_relaxed);
    // A failing sysconf gives 0, which makes both the page size in KiB and the total memory 0.
    long pagesize = perflog_calls.sysconf_call(_SC_PAGESIZE);
    if (pagesize < 0)
        pagesize = 0;
    pagesize_kib = static_cast<uint64_t>(pagesize) / 1024;
    memory_total_kib = perflog_pages_kib(_SC_PHYS_PAGES, static_cast<uint64_t>(pagesize));
}

PerformanceLog::~PerformanceLog()
{
    if (plogfd != -1)
        close(plogfd);
}

void PerformanceLog::add(int counter, uint64_t n)
{
    // Relaxed ordering makes the add atomic and nothing more. No other memory is ordered by it,
    // which the rows do not need. The index is not checked here: the setters pass PERF_* constants
    // and reset passes 0 to PERF_COUNTERS-1.
    counters[counter].value.fetch_add(n, std::memory_order_relaxed);
}

void PerformanceLog::replace(int counter, uint64_t n)
{
    counters[counter].value.store(n, std::memory_order_relaxed);
}

uint64_t PerformanceLog::get(int counter)
{
    // Only get checks its index, so a caller may ask for any number and receive 0.
    if (counter < 0 || counter >= PERF_COUNTERS)
        return 0;
    return counters[counter].value.load(std::memory_order_relaxed);
}

void PerformanceLog::reset()
{
    for (int i = 0; i < PERF_COUNTERS; i++)
        replace(i, 0);
}

void PerformanceLog::init_performancelog()
{
}

// Each stem expands to a set_/get_ pair. The update argument chooses between adding to the counter
// and replacing it.
#define PERFLOG_COUNTER(stem, index, update)                          \
    void PerformanceLog::set_##stem(uint64_t n) { update(index, n); } \
    uint64_t PerformanceLog::get_##stem() { return get(index); }

PERFLOG_COUNTER(connections_closed, PERF_CONNECTIONS_CLOSED, add)
PERFLOG_COUNTER(new_connection, PERF_NEW_CONNECTION, add)
PERFLOG_COUNTER(connection_fail, PERF_CONNECTION_FAIL, add)
PERFLOG_COUNTER(dns_hit, PERF_DNS_HIT, add)
PERFLOG_COUNTER(dns_miss, PERF_DNS_MISS, add)
PERFLOG_COUNTER(dns_fail, PERF_DNS_FAIL, add)
PERFLOG_COUNTER(bytes_in, PERF_BYTES_IN, add)
PERFLOG_COUNTER(bytes_out, PERF_BYTES_OUT, add)
PERFLOG_COUNTER(connections_handled, PERF_CONNECTIONS_HANDLED, add)
PERFLOG_COUNTER(threading_error, PERF_THREADING_ERROR, add)
PERFLOG_COUNTER(connection_pool_hit, PERF_CONNECTION_POOL_HIT, add)
PERFLOG_COUNTER(requests_completed, PERF_REQUESTS_COMPLETED, add)
PERFLOG_COUNTER(cache_mmaps_created, PERF_CACHE_MMAPS_CREATED, add)
PERFLOG_COUNTER(cache_mmaps_deleted, PERF_CACHE_MMAPS_DELETED, add)
PERFLOG_COUNTER(clients_in_pool, PERF_CLIENTS_IN_POOL, replace)
PERFLOG_COUNTER(connection_pool_size, PERF_CONNECTION_POOL_SIZE, replace)

/* ------------------------------------------------------------- sources --- */

int PerformanceLog::read_memory_usage(statm_t *statm)
{
    statm_t pages;
    const char *step;
    uint64_t kib = pagesize_kib;

    // On failure *statm is left untouched, so Build prints the zeros it set.
    if (!statm_read(perflog_calls.statm_path, &pages, &step))
        return 0;
    *statm = statm_t{pages.size * kib, pages.resident * kib, pages.share * kib,
                     pages.text * kib, pages.lib * kib,      pages.data * kib,
                     pages.dirty * kib};
    return 1;
}

// Reads "%f %f %f %u/%u" from the line field by field, as a scan would:
// each field that parses is stored, the first that does not ends it.
static void perflog_load_parse(const char *line, PerformanceLog *log)
{
    float *loads[3] = { &log->load_1, &log->load_5, &log->load_15 };
    char *end;

    // strtof and strtoul skip leading blanks themselves. A line such as "0.52 0.58 0.59 3/467
    // 12345" stores the three loads, running 3 and total 467; the trailing field is ignored.
    for (float *load : loads) {
        float value = strtof(line, &end);
        if (end == line)
            return;
        *load = value;
        line = end;
    }
    unsigned long running = strtoul(line, &end, 10);
    if (end == line)
        return;
    log->processes_running = static_cast<uint32_t>(running);
    // Without the slash the total keeps its previous value, while the running count has already
    // been updated.
    if (*end != '/')
        return;
    line = end + 1;
    unsigned long total = strtoul(line, &end, 10);
    if (end == line)
        return;
    log->processes_total = static_cast<uint32_t>(total);
}

int PerformanceLog::set_read_load_avg()
{
    char line[1024];

    // Only a line read successfully is parsed. Fields that fail to parse keep the values of the
    // previous row.
    if (stats_line_read(perflog_calls.loadavg_path, line, sizeof(line)) != 1)
        return 0;
    perflog_load_parse(line, this);
    return 1;
}

static double perflog_seconds(const struct timeval &time)
{
    // For example, 2 s and 500000 µs give 2.5.
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1000000.0;
}

void PerformanceLog::set_my_rusage()
{
    struct rusage usage;

    // On failure the previous times stay, so the row and its delta repeat them.
    if (perflog_calls.rusage_call(&usage) != 0)
        return;
    user_time = perflog_seconds(usage.ru_utime);
    system_time = perflog_seconds(usage.ru_stime);
    total_time = user_time + system_time;
}

/* ----------------------------------------------------------------- row --- */

namespace {

// A row of at most PERFLOG_ROW_MAX characters; what does not fit is cut.
struct perflog_row_t {
    char text[PERFLOG_ROW_MAX + 1];
    size_t length = 0;

    void put(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;

        // Once full, further puts are ignored. vsnprintf returns the length it wanted, so with
        // 1020 characters held a 10-character field writes 3 of them plus the NUL, and the length
        // is then clamped to 1023.
        if (length >= PERFLOG_ROW_MAX)
            return;
        va_start(args, format);
        int n = vsnprintf(text + length, sizeof(text) - length, format, args);
        va_end(args);
        if (n > 0)
            length += static_cast<size_t>(n);
        if (length > PERFLOG_ROW_MAX)
            length = PERFLOG_ROW_MAX;
    }
};

}  // namespace

std::string PerformanceLog::Build()
{
    perflog_row_t row;
    // Zeros are printed when the statm file cannot be read.
    statm_t statm = {0, 0, 0, 0, 0, 0, 0};   // zeros when statm cannot be read
    struct timeval now = {0, 0};
    struct tm local;
    char stamp[32] = "";
    thread_repo_t threads = {0, 0, 0, 0, 0};
    uint64_t column[PERFLOG_DELTA_LAST + 1] = {};

    read_memory_usage(&statm);
    perflog_calls.time_call(&now, nullptr);
    time_t seconds = now.tv_sec;
    // When localtime fails the stamp stays empty, and the row starts with a bare comma.
    if (perflog_calls.localtime_call(&seconds, &local) != nullptr)
        strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    perflog_calls.report_call(&threads);
    set_read_load_avg();
    set_my_rusage();

    // The indices 3 to 23 are the delta columns in row order. They double as indices into
    // previous.
    column[3] = get_connections_handled();
    column[4] = get_connections_closed();
    column[5] = get_requests_completed();
    column[6] = get_clients_in_pool();
    column[7] = static_cast<uint32_t>(threads.free);
    column[8] = static_cast<uint32_t>(threads.busy);
    column[9] = static_cast<uint32_t>(threads.idle);
    column[10] = static_cast<uint32_t>(threads.service);
    column[11] = static_cast<uint32_t>(threads.prefetch);
    column[12] = get_threading_error();
    column[13] = get_new_connection();
    column[14] = get_connection_fail();
    column[15] = get_connection_pool_hit();
    column[16] = get_connection_pool_size();
    column[17] = get_bytes_in() / 1024;
    column[18] = get_bytes_out() / 1024;
    column[19] = get_cache_mmaps_created();
    column[20] = get_cache_mmaps_deleted();
    column[21] = get_dns_hit();
    column[22] = get_dns_miss();
    column[23] = get_dns_fail();
    // The page size is rebuilt from its KiB value. For 4096 this gives 4 × 1024 = 4096 again.
    uint64_t memory_free = perflog_pages_kib(_SC_AVPHYS_PAGES, pagesize_kib * 1024);

    uint64_t elapsed = 0;
    // Elapsed seconds are printed only while the file is open, and 0 otherwise.
    if (plogfd != -1)
        elapsed = static_cast<uint64_t>(now.tv_sec - start_time.tv_sec);

    row.put("\n%s,%llu,", stamp, static_cast<unsigned long long>(elapsed));
    for (int i = 3; i <= 6; i++)
        row.put("%llu,", static_cast<unsigned long long>(column[i]));
    for (int i = 7; i <= 11; i++)
        row.put("%u,", static_cast<uint32_t>(column[i]));
    for (int i = 12; i <= 23; i++)
        row.put("%llu,", static_cast<unsigned long long>(column[i]));
    row.put("%llu,%llu,", static_cast<unsigned long long>(memory_total_kib),
            static_cast<unsigned long long>(memory_free));
    row.put("%u,%u,%u,%u,%u,%u,", static_cast<uint32_t>(statm.size),
            static_cast<uint32_t>(statm.resident), static_cast<uint32_t>(statm.share),
            static_cast<uint32_t>(statm.text), static_cast<uint32_t>(statm.data),
            static_cast<uint32_t>(statm.lib));
    for (int i = 3; i <= 23; i++) {
        // Thread counts can fall. Their difference is taken as a 32-bit signed value, so counts of
        // 5 then 3 print -2. The other columns use a signed 64-bit difference.
        if (i >= 7 && i <= 11)
            row.put("%d,", static_cast<int32_t>(static_cast<uint32_t>(column[i] - previous[i])));
        else
            row.put("%lld,", static_cast<long long>(column[i] - previous[i]));
    }
    row.put("%.2f,%.2f,%.2f,%u,%u,", load_1, load_5, load_15, processes_running,
            processes_total);
    row.put("%.6f,%.6f,%.6f,", user_time, system_time, total_time);
    row.put("%.6f,%.6f,%.6f", user_time - previous_user, system_time - previous_system,
            total_time - previous_total);

    // Previous values are updated even when the row is never written, so the next delta measures
    // from this row.
    for (int i = PERFLOG_DELTA_FIRST; i <= PERFLOG_DELTA_LAST; i++)
        previous[i] = column[i];
    previous_user = user_time;
    previous_system = system_time;
    previous_total = total_time;
    return std::string(row.text, row.length);
}

/* ---------------------------------------------------------------- file --- */

// Writes the text in one write; a failure closes the file, which the next
// row opens again. 1 when written.
int PerformanceLog::log_put(const char *text, size_t length)
{
    // A short write counts as a failure, like an error does.
    ssize_t written = perflog_calls.write_call(plogfd, text, length);

    if (written == static_cast<ssize_t>(length))
        return 1;
    putlog(LOG_ERROR, "failed to write into %s", plogfile);
    // Closing and clearing the descriptor makes the next Write reopen the file. Log_open then
    // finds it non-empty and does not repeat the legend.
    close(plogfd);
    plogfd = -1;
    return 0;
}

// Opens plogfile for appending and gives an empty file the legend. 1 when
// the file is open.
int PerformanceLog::log_open()
{
    int fd = s_open64(plogfile, O_RDWR | O_CREAT | O_CLOEXEC, 0640);

    if (fd == -1) {
        putlog(LOG_ERROR, "failed to open %s", plogfile);
        return 0;
    }
    plogfd = fd;
    // A nonzero end offset means the file already has content, so no legend is written. A failed
    // lseek (-1) is treated the same way.
    if (lseek(fd, 0, SEEK_END) != 0)
        return 1;
    return log_put(performance_legend, sizeof(performance_legend) - 1);
}

void PerformanceLog::Write()
{
    // Build runs even when no file is configured, so the previous values advance in step with the
    // counters.
    std::string row = Build();

    if (plogfile[0] == '\0')
        return;
    if (plogfd == -1 && !log_open())
        return;
    log_put(row.data(), row.size());
}

void *performance_check(void *argument)
{
    (void) argument;
    for (;;) {
        // The first row is written at once, then one after each sleep.
        performance_log->Write();
        sleep(performance_log_write_invl);
    }
    return nullptr;
}
