// The DNS cache: literals, hits and misses, ages, purging, failures, two
// threads racing on one name, bad names. The resolver and the clock are
// seams; the only real name resolved is "localhost".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "global.h"
#include "hash.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "perflog.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

// What the resolver seam saw and how it answers.
struct Resolver {
    // Guards names and inside; every call into seam_resolve notifies changed, so calls already
    // waiting recheck whether inside has reached hold_until.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;   // every name asked, in order
    // Set when seam_resolve's trylock on the DNS cache mutex fails, meaning some thread held that
    // mutex while the resolver was running; the tests expect it to stay false.
    bool mutex_held = false;          // the DNS mutex was held during a call
    // With the default 0 the wait predicate is true at once, so no call blocks; the race test sets
    // 2, so the first call waits (at most 5 s) until the second has entered.
    int hold_until = 0;               // block until this many calls are inside
    // Only ever incremented, so once it reaches hold_until every later call passes straight
    // through.
    int inside = 0;
};

// Created in each SetUp and deleted in TearDown; seam_resolve dereferences it, so the seam can
// only run inside a test.
Resolver *resolver;
// Fake clock read by seam_time and seam_hash_clock; tests age cache entries by adding seconds to
// it.
time_t clock_now = 1000000;

// Builds a record holding only a 4-byte IPv4 address and its length; calloc zeroes every other
// field, and callers pass only well-formed 10.0.0.N text.
HOSTENT *fake_record(const char *dotted)
{
    HOSTENT *h = static_cast<HOSTENT *>(calloc(1, sizeof(HOSTENT)));
    h->addr = static_cast<char *>(malloc(4));
    h->len = 4;
    inet_pton(AF_INET, dotted, h->addr);
    return h;
}

// "localhost" in any case goes to the system; "fail*" fails; every other
// name answers 10.0.0.<length % 250>.
HOSTENT *seam_resolve(const char *name)
{
    // A successful trylock proves no thread held the cache mutex at this moment, so it is released
    // at once; only a failed trylock marks mutex_held.
    if (pthread_mutex_trylock(&global->dnscache_lock) == 0)
        pthread_mutex_unlock(&global->dnscache_lock);
    else
        resolver->mutex_held = true;
    {
        // Records the name and counts the call in, then waits for hold_until callers; the 5-second
        // bound stops a test hanging if the partner call never arrives.
        std::unique_lock<std::mutex> guard(resolver->lock);
        resolver->names.push_back(name);
        resolver->inside++;
        resolver->changed.notify_all();
        resolver->changed.wait_for(guard, std::chrono::seconds(5),
                                   [] { return resolver->inside >= resolver->hold_until; });
    }
    // Case-insensitive, so "LocalHost" also reaches the real system resolver.
    if (strcasecmp(name, "localhost") == 0)
        return p_gethostbyname("localhost");
    if (strncmp(name, "fail", 4) == 0)
        return nullptr;
    std::string dotted = "10.0.0." + std::to_string(strlen(name) % 250);
    return fake_record(dotted.c_str());
}

// Mirrors time(): writes through out when it is non-null and returns the same value.
time_t seam_time(time_t *out)
{
    if (out != nullptr)
        *out = clock_now;
    return clock_now;
}

// Truncates the fake clock to 32 bits so hash entry stamps can be compared with clock_now.
uint32_t seam_hash_clock(void)
{
    return static_cast<uint32_t>(clock_now);
}

// Returns "" for a null record, which is how lookup reports a failed resolution.
std::string dotted(const HOSTENT *h)
{
    char text[INET_ADDRSTRLEN] = "";
    if (h != nullptr)
        inet_ntop(AF_INET, h->addr, text, sizeof(text));
    return text;
}

class DnsCache : public testing::Test {
protected:
    LogCapture log_capture;

    // The seams must be installed before empty_table, which ages entries by moving clock_now and
    // so depends on seam_time being in place.
    void SetUp() override
    {
        global_create();
        resolver = new Resolver;
        network_calls.resolve_call = seam_resolve;
        network_calls.time_call = seam_time;
        hash_clock = seam_hash_clock;
        // Resets the clock, because earlier tests move it forward.
        clock_now = 1000000;
        empty_table();
        log_capture.start(0xFFFFFFFF);
    }

    void TearDown() override
    {
        empty_table();
        // Restores the real calls so later suites do not resolve or read time through this file's
        // seams.
        network_calls = network_calls_default;
        hash_clock = saved_hash_clock;
        delete resolver;
        resolver = nullptr;
    }

    // Jumps the fake clock far ahead so every entry looks expired to dnscache_clean, then puts the
    // clock back.
    static void empty_table()
    {
        time_t now = clock_now;
        clock_now = 0x7fff0000;
        dnscache_clean(nullptr);
        clock_now = now;
    }

    // Walks every bucket chain without taking the cache mutex, so the count is only meaningful
    // while no other thread is using the cache.
    static int entries()
    {
        int n = 0;
        for (int i = 0; i < global->dnscache->size; i++)
            for (HASH_ENTRY *e = global->dnscache->buckets[i]; e; e = e->next)
                n++;
        return n;
    }

    // Copies the ring's texts oldest first, holding the ring's read lock for the whole walk.
    static std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        LOGBUFFER *ring = log_ring();
        pthread_rwlock_rdlock(&ring->lock);
        for (LOGBUFFER_ENTRY *e = ring->oldest; e; e = e->newer)
            out.push_back(e->text);
        pthread_rwlock_unlock(&ring->lock);
        return out;
    }

    // Looks name up and returns its dotted answer ("" for none).
    static std::string lookup(const std::string &name)
    {
        HOSTENT *h = net_dns(name.c_str());
        std::string text = dotted(h);
        hostent_free(h);
        return text;
    }

    // Standard output of f, debug lines on, in the foreground (debug lines
    // do not go to the ring).
    template <typename F> static std::string debug_output(F f)
    {
        daemonize = 0;
        // Flushes first so output buffered before the capture does not land in it.
        fflush(stdout);
        testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        daemonize = 1;
        return out;
    }

    // performance_log is shared and never reset between tests, so tests compare counters against
    // snapshots taken at their start.
    static uint64_t count(int counter) { return performance_log->get(counter); }

    // Initialised when the fixture is constructed, before SetUp replaces hash_clock, so TearDown
    // can restore the real one.
    uint32_t (*saved_hash_clock)(void) = hash_clock;
};

TEST_F(DnsCache, LiteralIsAnsweredWithoutCacheCounterOrLine)
{
    // A literal must not touch the resolver, the table, the ring or any counter.
    uint64_t hit = count(PERF_DNS_HIT), miss = count(PERF_DNS_MISS),
             fail = count(PERF_DNS_FAIL);

    HOSTENT *h = nullptr;
    std::string out = debug_output([&] { h = net_dns("127.0.0.1"); });
    EXPECT_EQ(out, "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->len, 4);
    EXPECT_EQ(dotted(h), "127.0.0.1");
    hostent_free(h);

    EXPECT_TRUE(resolver->names.empty());
    EXPECT_EQ(entries(), 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(count(PERF_DNS_HIT), hit);
    EXPECT_EQ(count(PERF_DNS_MISS), miss);
    EXPECT_EQ(count(PERF_DNS_FAIL), fail);
}

// The first lookup resolves with the spelling as given but is inserted under the lower-case key,
// so the second spelling hits.
TEST_F(DnsCache, CapitalsMissThenSmallLettersHit)
{
    uint64_t hit = count(PERF_DNS_HIT), miss = count(PERF_DNS_MISS);
    std::string first, second;

    std::string out = debug_output([&] { first = lookup("LocalHost"); });
    EXPECT_EQ(first, "127.0.0.1");
    ASSERT_EQ(resolver->names.size(), 1u);
    EXPECT_EQ(resolver->names[0], "LocalHost");
    EXPECT_EQ(count(PERF_DNS_MISS), miss + 1);
    EXPECT_NE(out.find("debug: DNS: cache: insert: localhost -> 127.0.0.1\n"), std::string::npos)
        << out;

    out = debug_output([&] { second = lookup("localhost"); });
    EXPECT_EQ(second, "127.0.0.1");
    EXPECT_EQ(resolver->names.size(), 1u);
    EXPECT_EQ(count(PERF_DNS_HIT), hit + 1);
    EXPECT_NE(out.find("debug: DNS: cache: hit: localhost -> 127.0.0.1\n"), std::string::npos)
        << out;
    EXPECT_EQ(entries(), 1);
    EXPECT_FALSE(resolver->mutex_held);
}

TEST_F(DnsCache, AgesOfAnEntry)
{
    // Served at exactly 600 seconds; the cleaner then drops it.
    EXPECT_EQ(lookup("origin.test"), "10.0.0.11");
    // Stamped at 1000000 and looked up at 1000600: an age of exactly 600 is still served, yet
    // dnscache_clean drops it at that same age.
    clock_now += 600;
    EXPECT_EQ(lookup("origin.test"), "10.0.0.11");
    EXPECT_EQ(resolver->names.size(), 1u);
    dnscache_clean(nullptr);
    EXPECT_EQ(entries(), 0);

    // At 601 seconds net_dns drops it itself and resolves again.
    EXPECT_EQ(lookup("other.test"), "10.0.0.10");
    // Stamped at 1000600 and looked up at 1001201, age 601: net_dns resolves again, making three
    // resolver calls, while the table still holds one entry.
    clock_now += 601;
    EXPECT_EQ(lookup("other.test"), "10.0.0.10");
    EXPECT_EQ(resolver->names.size(), 3u);
    EXPECT_EQ(entries(), 1);

    // The cleaner keeps an entry 599 seconds old.
    clock_now += 599;
    dnscache_clean(nullptr);
    EXPECT_EQ(entries(), 1);
}

TEST_F(DnsCache, StampIsWhenTheLookUpBegan)
{
    // The resolver takes 5 "seconds": the entry still dates from before.
    struct Slow {
        // Advances the clock before resolving, so a stamp taken when the lookup began is 5 seconds
        // behind the clock afterwards.
        static HOSTENT *resolve(const char *name)
        {
            clock_now += 5;
            return seam_resolve(name);
        }
    };
    network_calls.resolve_call = Slow::resolve;
    lookup("slow.test");
    HASH_ENTRY *e = hash_search(global->dnscache, "slow.test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<time_t>(e->time), clock_now - 5);
}

TEST_F(DnsCache, PurgeSendsTheNextLookUpToTheResolver)
{
    // Purging is case-insensitive, but the log line shows the name exactly as passed to
    // net_dns_purge.
    lookup("Purged.test");
    net_dns_purge("PURGED.test");
    EXPECT_EQ(ring_lines_with("network: purged dns: PURGED.test"), 1);
    EXPECT_EQ(entries(), 0);
    lookup("purged.test");
    EXPECT_EQ(resolver->names.size(), 2u);

    // No-ops: nothing logged, the entry stays.
    logbuffer_clear(log_ring());
    // An empty name, a valid literal and an invalid literal all purge nothing and log nothing.
    for (const char *name : { "", "127.0.0.1", "999.1.1.1" })
        net_dns_purge(name);
    net_dns_purge(nullptr);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(entries(), 1);
}

TEST_F(DnsCache, FailuresAreNeverCached)
{
    uint64_t fail = count(PERF_DNS_FAIL);

    // Each lookup reaches the resolver, counts a failure and logs a line, because no failure is
    // stored.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(lookup("failing.test"), "");
    EXPECT_EQ(resolver->names.size(), 3u);
    EXPECT_EQ(count(PERF_DNS_FAIL), fail + 3);
    EXPECT_EQ(ring_lines_with("error: DNS: failed: failing.test"), 3);
    EXPECT_EQ(entries(), 0);
}

TEST_F(DnsCache, LiteralsThatInetAtonRefusesFailWithoutTheResolver)
{
    // Each of these is rejected as a literal: it counts as a failure and logs an error line, yet
    // the resolver is never asked.
    for (const char *name : { "999.1.1.1", "1..2.3", "...", "256.0.0.1" }) {
        SCOPED_TRACE(name);
        uint64_t fail = count(PERF_DNS_FAIL);
        EXPECT_EQ(net_dns(name), nullptr);
        EXPECT_EQ(count(PERF_DNS_FAIL), fail + 1);
        EXPECT_EQ(ring_lines_with(std::string("error: DNS: failed: ") + name), 1);
    }
    EXPECT_TRUE(resolver->names.empty());
    EXPECT_EQ(entries(), 0);
}

TEST_F(DnsCache, TwoThreadsResolvingOneNewNameLeaveOneEntry)
{
    // Forces both threads to be inside the resolver together, so both miss the cache before either
    // one inserts.
    resolver->hold_until = 2;   // both threads are inside the resolver at once
    std::string answers[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&answers, i] {
            ThreadSlot slot;
            answers[i] = lookup("Shared.test");
        });
    for (std::thread &t : threads)
        t.join();

    // Two resolver calls, but one entry: the second insert of the same key does not add a
    // duplicate.
    EXPECT_EQ(resolver->names.size(), 2u);
    EXPECT_EQ(answers[0], "10.0.0.11");
    EXPECT_EQ(answers[1], "10.0.0.11");
    EXPECT_EQ(entries(), 1);
    EXPECT_FALSE(resolver->mutex_held);
    EXPECT_EQ(lookup("shared.test"), "10.0.0.11");
    EXPECT_EQ(resolver->names.size(), 2u);
}

TEST_F(DnsCache, LongAndOddNamesGiveBoundedKeysAndCleanLines)
{
    // Keys are capped at 511 characters (512 and 5000 are cut to 511); control characters keep the
    // key length, so "bad\r\nname.test" gives a 14-character key.
    struct Row {
        std::string name;
        size_t key_length;
    } rows[] = {
        { std::string(511, 'A'), 511 },
        { std::string(512, 'B'), 511 },
        { std::string(5000, 'C'), 511 },
        { "bad\r\nname.test", 14 },
        { "ctl\x01\x7fname.test", 14 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.substr(0, 20));
        // Emptied per row so that entries() counts only this row's name.
        empty_table();
        EXPECT_NE(lookup(row.name), "");
        ASSERT_EQ(entries(), 1);
        for (int i = 0; i < global->dnscache->size; i++)
            for (HASH_ENTRY *e = global->dnscache->buckets[i]; e; e = e->next)
                EXPECT_EQ(strlen(e->key), row.key_length);
        // The resolver receives the full name, neither truncated nor lower-cased.
        EXPECT_EQ(resolver->names.back(), row.name);   // the name as given
    }

    // A failing name with line breaks logs no raw break.
    lookup("fail\r\ninjected: line");
    net_dns_purge("x\ny");
    for (const std::string &line : lines()) {
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // In logged names each CR and LF appears as '?', so a name cannot start a forged line in the
    // ring.
    EXPECT_EQ(ring_lines_with("error: DNS: failed: fail??injected: line"), 1);
    EXPECT_EQ(ring_lines_with("network: purged dns: x?y"), 1);
}

TEST_F(DnsCache, EmptyAndAbsentNamesGiveNothing)
{
    EXPECT_EQ(net_dns(""), nullptr);
    EXPECT_EQ(net_dns(nullptr), nullptr);
    EXPECT_TRUE(resolver->names.empty());
}

// Allocation refused at the n-th call of the DNS cache's allocator.
int alloc_calls, alloc_fail_at;

// Counts allocator calls and refuses exactly the alloc_fail_at-th one; every child resets
// alloc_calls.
void *failing_alloc(size_t size)
{
    return ++alloc_calls == alloc_fail_at ? nullptr : malloc(size);
}

// Weak, so it is null when no leak sanitizer runtime is linked, and the call is guarded.
extern "C" void __lsan_disable() __attribute__((weak));

TEST_F(DnsCache, RefusedRecordIsAFatalStopNamingItsLine)
{
    // The threadsafe style re-runs the test body in the child, which suits a process that may hold
    // other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *name;
        int fail_at;
        const char *lines;
    } rows[] = {
        { "127.0.0.1", 1, "src/network:1545 in function net_dns.*Failed to allocate 16 bytes" },
        { "127.0.0.1", 2, "src/network:1547 in function net_dns.*Failed to allocate 4 bytes" },
        { "cached.test", 1, "src/network:1582 in function net_dns.*Failed to allocate 16 bytes" },
        { "cached.test", 2, "src/network:1584 in function net_dns.*Failed to allocate 4 bytes" },
    };
    // The expected byte counts in the rows assume a 16-byte HOSTENT.
    ASSERT_EQ(sizeof(HOSTENT), 16u);
    // In the threadsafe style this lookup runs again in each child, so "cached.test" takes the hit
    // path there.
    lookup("cached.test");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        // The fatal message goes to stdout, which dup2 points at stderr, where EXPECT_EXIT matches
        // it; daemonize = 0 is needed for it to be printed at all.
        EXPECT_EXIT(
            {
                if (__lsan_disable != nullptr)
                    __lsan_disable();
                dup2(2, 1);
                daemonize = 0;
                alloc_calls = 0;
                alloc_fail_at = row.fail_at;
                network_calls.alloc_call = failing_alloc;
                net_dns(row.name);
            },
            testing::ExitedWithCode(1), row.lines);
    }
}

}  // namespace
