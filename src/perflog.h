// PerformanceLog: the 64-bit counters that the engine, the pools, the
// sockets and the cache raise, and the performance log that a service
// thread (performance_check) appends one comma-separated row of them to
// every performance_log_write_invl seconds.
//
// One object per process, reached through performance_log. Until system
// construction makes the process's own (`new PerformanceLog()` in the
// definition step) the pointer designates a static object, so code and
// tests that run without the construction count into it. Never freed.
//
// Each counter is an atomic 64-bit value of its own cache line: an update
// is one relaxed add (or store) on that counter and nothing else, so the
// workers that count on every request never queue behind each other. A row
// reads the counters one after the other and is not one snapshot of them. Only the performance
// thread builds and writes rows: the descriptor, the previous row's values,
// the load and process figures and the CPU times are its own and take no
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

#include "stats.h"

struct thread_repo_t;

// Seconds between two rows of the performance log.
#define performance_log_write_invl 2

// Most characters of one row; the rest is cut.
#define PERFLOG_ROW_MAX 1023

// The counters, by index.
enum {
    PERF_CONNECTIONS_CLOSED = 0,   // client connections closed
    PERF_NEW_CONNECTION,           // outgoing connections made
    PERF_CONNECTION_FAIL,          // outgoing connections failed
    PERF_DNS_HIT,
    PERF_DNS_MISS,
    PERF_DNS_FAIL,
    PERF_BYTES_IN,
    PERF_BYTES_OUT,
    PERF_CONNECTIONS_HANDLED,      // new client connections handed to workers
    PERF_THREADING_ERROR,          // workers that failed to start
    PERF_CONNECTION_POOL_HIT,      // server connections taken from the pool
    PERF_REQUESTS_COMPLETED,
    PERF_CLIENTS_IN_POOL,          // replaced: connections idle in the client pool
    PERF_CONNECTION_POOL_SIZE,     // replaced: server pool size at its last clean
    PERF_CACHE_MMAPS_CREATED,      // cache objects mapped into memory
    PERF_CACHE_MMAPS_DELETED,      // cache objects removed from memory
    PERF_COUNTERS
};

// The columns of a row that have a delta: 3 to 23 (totals and thread
// counts) are kept as the previous row's values.
#define PERFLOG_DELTA_FIRST 3
#define PERFLOG_DELTA_LAST 23

class PerformanceLog {
public:
    // Records the start time, zeroes every counter and CPU time and reads
    // the machine's total memory.
    PerformanceLog();
    ~PerformanceLog();

    PerformanceLog(const PerformanceLog &) = delete;
    PerformanceLog &operator=(const PerformanceLog &) = delete;

    // These add their argument.
    void set_connections_closed(uint64_t n);
    void set_new_connection(uint64_t n);
    void set_connection_fail(uint64_t n);
    void set_dns_hit(uint64_t n);
    void set_dns_miss(uint64_t n);
    void set_dns_fail(uint64_t n);
    void set_bytes_in(uint64_t n);
    void set_bytes_out(uint64_t n);
    void set_connections_handled(uint64_t n);
    void set_threading_error(uint64_t n);
    void set_connection_pool_hit(uint64_t n);
    void set_requests_completed(uint64_t n);
    void set_cache_mmaps_created(uint64_t n);
    void set_cache_mmaps_deleted(uint64_t n);
    // These replace the counter.
    void set_clients_in_pool(uint64_t n);
    void set_connection_pool_size(uint64_t n);

    uint64_t get_connections_closed();
    uint64_t get_new_connection();
    uint64_t get_connection_fail();
    uint64_t get_dns_hit();
    uint64_t get_dns_miss();
    uint64_t get_dns_fail();
    uint64_t get_bytes_in();
    uint64_t get_bytes_out();
    uint64_t get_connections_handled();
    uint64_t get_threading_error();
    uint64_t get_connection_pool_hit();
    uint64_t get_requests_completed();
    uint64_t get_cache_mmaps_created();
    uint64_t get_cache_mmaps_deleted();
    uint64_t get_clients_in_pool();
    uint64_t get_connection_pool_size();

    // The counter of that index (PERF_*), 0 for another index.
    uint64_t get(int counter);
    // Sets every counter to 0 (tests).
    void reset();

    // The seven numbers of the statm file in KiB; 1, or 0 when it cannot
    // be opened, read or parsed (then *statm is unchanged).
    int read_memory_usage(statm_t *statm);
    // The load averages and process counts of the loadavg file; 1 once the
    // file was read (the fields that parse are taken), 0 when it cannot be
    // opened or read: the previous figures stay.
    int set_read_load_avg();
    // The process's CPU times; on failure the previous ones stay.
    void set_my_rusage();

    // One row: "\n" and 63 columns. Its totals become the previous values,
    // whether or not the row is written.
    std::string Build();
    // Builds a row and appends it to plogfile (the legend first when the
    // file is empty). Called by the performance thread only.
    void Write();

    static void init_performancelog();

    struct timeval start_time;
    float load_1 = 0, load_5 = 0, load_15 = 0;    // 0 until loadavg is read
    uint32_t processes_running = 0, processes_total = 0;
    double user_time = 0, system_time = 0, total_time = 0;

private:
    void add(int counter, uint64_t n);
    void replace(int counter, uint64_t n);
    int log_open();
    int log_put(const char *text, size_t length);

    struct alignas(64) counter_t {
        std::atomic<uint64_t> value;
    };
    counter_t counters[PERF_COUNTERS];

    // The performance thread's own.
    int plogfd = -1;
    uint64_t pagesize_kib;          // page size / 1024
    uint64_t memory_total_kib;      // physical pages, KiB
    uint64_t previous[PERFLOG_DELTA_LAST + 1] = {};   // by column
    double previous_user = 0, previous_system = 0, previous_total = 0;
};

extern PerformanceLog *performance_log;

// The first line of a new performance log: the 63 column titles.
extern const char performance_legend[];

// Body of the performance-log thread (thread_create_internal, no argument):
// a row at once, then one every performance_log_write_invl seconds. Never
// returns.
void *performance_check(void *argument);

// Test seam: the row's sources and the write into the file. perflog_calls
// holds the system's; tests swap members and put perflog_calls_default
// back. Not a run-time feature.
struct perflog_calls_t {
    const char *statm_path;
    const char *loadavg_path;
    int (*rusage_call)(struct rusage *usage);             // the process's own
    int (*time_call)(struct timeval *now, void *zone);
    struct tm *(*localtime_call)(const time_t *when, struct tm *out);
    void (*report_call)(thread_repo_t *repo);
    long (*sysconf_call)(int name);   // page size, physical and available pages
    ssize_t (*write_call)(int fd, const void *bytes, size_t count);
};
extern perflog_calls_t perflog_calls;
extern const perflog_calls_t perflog_calls_default;
