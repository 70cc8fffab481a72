// Counting from many threads at once, under ThreadSanitizer: the statistics
// groups while a page is drawn, and the performance counters while rows are
// built.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "perflog.h"
#include "stats.h"

namespace {

// The number of counters a group holds, read under its mutex.
size_t group_size(Stats *stats, const char *name)
{
    StatGroup *group = stats->group_find(name);
    pthread_mutex_lock(&group->mutex);
    size_t n = group->counters.size();
    pthread_mutex_unlock(&group->mutex);
    return n;
}

// 32 workers count hosts over 10,000 names in the global set and in one
// shared per-rule set for 5 s, while the page is drawn in a loop. The
// fixed counters and the host counts (each added and counted at once, so
// no prune comes between) count exactly, and the host group never holds
// more than 99 counters.
TEST(StatsTsan, WorkersCountWhileThePageIsDrawn)
{
    const int workers = 32;
    const int names = 10000;
    global_create();
    Stats *saved = global->stats;
    global->stats = new Stats();
    globalstats_init();
    Stats *rule = userstats_init();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<size_t> largest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; t++) {
        threads.emplace_back([&, t] {
            CONNECTION_T connection;
            HEADER request;
            char host[32];
            connection.request = &request;
            pthread_mutex_lock(&atomlock);
            connection.userstats = static_cast<Stats *>(rule->New());
            pthread_mutex_unlock(&atomlock);
            uint64_t mine = 0;
            for (int i = t; !stop.load(std::memory_order_relaxed); i += 7) {
                snprintf(host, sizeof(host), "host%d.example", i % names);
                request.host = host;
                statincr_hosts(&connection);
                statincr_cachehit(&connection);
                mine++;
            }
            request.host = nullptr;
            connection.request = nullptr;
            calls += mine;
            pthread_mutex_lock(&atomlock);
            connection.userstats->Delete();
            pthread_mutex_unlock(&atomlock);
            connection.userstats = nullptr;
        });
    }
    std::thread page([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            Filebuf global_page, rule_page;
            global->stats->Display(&global_page);
            rule->Display(&rule_page);
            size_t n = std::max(group_size(global->stats, "hosts"), group_size(rule, "hosts"));
            if (n > largest)
                largest = n;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    page.join();

    for (Stats *stats : {global->stats, rule}) {
        EXPECT_EQ(stats->group_find("cache")->total, uint32_t(calls.load()));
        EXPECT_EQ(stats->Increment("cache", "hit", 0), uint32_t(calls.load()));
        EXPECT_EQ(stats->group_find("hosts")->total, uint32_t(calls.load()));
        EXPECT_LE(group_size(stats, "hosts"), 99u);
    }
    EXPECT_LE(largest.load(), 99u);
    EXPECT_GT(calls.load(), uint64_t(workers));

    EXPECT_EQ(rule->count, 1);
    rule->count = 0;
    delete rule;
    global->stats->count = 0;
    delete global->stats;
    global->stats = saved;
}

// 64 threads add to two performance counters while rows are built; the
// sums come out exact.
TEST(StatsTsan, PerformanceCountersWhileRowsAreBuilt)
{
    const int threads_count = 64;
    const int rounds = 20000;
    PerformanceLog log;
    std::atomic<bool> stop{false};

    std::thread rows([&] {
        while (!stop.load(std::memory_order_relaxed))
            EXPECT_EQ(log.Build()[0], '\n');
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                log.set_bytes_in(3);
                log.set_requests_completed(1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    stop = true;
    rows.join();

    EXPECT_EQ(log.get_bytes_in(), uint64_t(threads_count) * rounds * 3);
    EXPECT_EQ(log.get_requests_completed(), uint64_t(threads_count) * rounds);
}

}  // namespace
