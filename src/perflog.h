// PerformanceLog: the 64-bit counters that the engine raises and the
// performance-log thread writes out.
//
// This is the in-memory form: the counters are kept and can be read back
// (tests, later the statistics pages), but no file is written and
// performance_check() only sleeps.
//
// One object per process, reached through performance_log. Until system
// construction makes the process's own (step "performance_log") the pointer
// designates a static object, so code and tests that run without the
// construction count into it. Never freed. Each counter has its own
// reader/writer lock; a setter takes it for writing, a getter for reading.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

// Seconds between two rows of the performance log.
#define performance_log_write_invl 2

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
    PERF_COUNTERS
};

class PerformanceLog {
public:
    // Records the start time, zeroes every counter, makes the locks.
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
    // These replace the counter.
    void set_clients_in_pool(uint64_t n);
    void set_connection_pool_size(uint64_t n);

    // The counter of that index (PERF_*), read under its lock.
    uint64_t get(int counter);
    // Sets every counter to 0 (tests).
    void reset();

    time_t start_time;

private:
    void add(int counter, uint64_t n);
    void replace(int counter, uint64_t n);

    uint64_t counters[PERF_COUNTERS];
    pthread_rwlock_t locks[PERF_COUNTERS];
};

extern PerformanceLog *performance_log;

// Body of the performance-log thread (thread_create_internal, no argument).
// Never returns.
void *performance_check(void *argument);
