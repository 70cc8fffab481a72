// The performance counters, kept in memory (see perflog.h).
#include "perflog.h"

#include <unistd.h>

// What performance_log designates until construction makes the process's
// own, so that code running without construction counts somewhere. Nothing
// uses it once construction has replaced it.
static PerformanceLog performance_log_initial;

PerformanceLog *performance_log = &performance_log_initial;

PerformanceLog::PerformanceLog()
{
    start_time = time(nullptr);
    for (int i = 0; i < PERF_COUNTERS; i++) {
        counters[i] = 0;
        pthread_rwlock_init(&locks[i], nullptr);
    }
}

PerformanceLog::~PerformanceLog()
{
    for (int i = 0; i < PERF_COUNTERS; i++)
        pthread_rwlock_destroy(&locks[i]);
}

void PerformanceLog::add(int counter, uint64_t n)
{
    pthread_rwlock_wrlock(&locks[counter]);
    counters[counter] += n;
    pthread_rwlock_unlock(&locks[counter]);
}

void PerformanceLog::replace(int counter, uint64_t n)
{
    pthread_rwlock_wrlock(&locks[counter]);
    counters[counter] = n;
    pthread_rwlock_unlock(&locks[counter]);
}

uint64_t PerformanceLog::get(int counter)
{
    uint64_t value;

    if (counter < 0 || counter >= PERF_COUNTERS)
        return 0;
    pthread_rwlock_rdlock(&locks[counter]);
    value = counters[counter];
    pthread_rwlock_unlock(&locks[counter]);
    return value;
}

void PerformanceLog::reset()
{
    for (int i = 0; i < PERF_COUNTERS; i++)
        replace(i, 0);
}

void PerformanceLog::set_connections_closed(uint64_t n) { add(PERF_CONNECTIONS_CLOSED, n); }
void PerformanceLog::set_new_connection(uint64_t n) { add(PERF_NEW_CONNECTION, n); }
void PerformanceLog::set_connection_fail(uint64_t n) { add(PERF_CONNECTION_FAIL, n); }
void PerformanceLog::set_dns_hit(uint64_t n) { add(PERF_DNS_HIT, n); }
void PerformanceLog::set_dns_miss(uint64_t n) { add(PERF_DNS_MISS, n); }
void PerformanceLog::set_dns_fail(uint64_t n) { add(PERF_DNS_FAIL, n); }
void PerformanceLog::set_bytes_in(uint64_t n) { add(PERF_BYTES_IN, n); }
void PerformanceLog::set_bytes_out(uint64_t n) { add(PERF_BYTES_OUT, n); }
void PerformanceLog::set_connections_handled(uint64_t n) { add(PERF_CONNECTIONS_HANDLED, n); }
void PerformanceLog::set_threading_error(uint64_t n) { add(PERF_THREADING_ERROR, n); }
void PerformanceLog::set_connection_pool_hit(uint64_t n) { add(PERF_CONNECTION_POOL_HIT, n); }
void PerformanceLog::set_requests_completed(uint64_t n) { add(PERF_REQUESTS_COMPLETED, n); }
void PerformanceLog::set_clients_in_pool(uint64_t n) { replace(PERF_CLIENTS_IN_POOL, n); }
void PerformanceLog::set_connection_pool_size(uint64_t n) { replace(PERF_CONNECTION_POOL_SIZE, n); }

// No file is written: the thread only keeps its rhythm.
void *performance_check(void *argument)
{
    (void) argument;
    for (;;)
        sleep(performance_log_write_invl);
    return nullptr;
}
