// Timers: ordering, rescheduling, removal, locking and the timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_threads.h"
#include "timers.h"

namespace {

std::atomic<time_t> fake_now{0};

time_t fake_clock(void)
{
    return fake_now.load();
}

// What the callbacks saw, in the order they ran.
struct run_record {
    int tag;
    time_t at;
    int lock_held;
};

// One callback argument: where to record and which list it belongs to.
struct probe {
    std::vector<run_record> *runs;
    TIMERS *timers;
    int tag;
};

void record_run(void *argument)
{
    probe *p = static_cast<probe *>(argument);
    int lock_held = pthread_mutex_trylock(&p->timers->lock) == EBUSY;
    if (!lock_held)
        pthread_mutex_unlock(&p->timers->lock);
    p->runs->push_back({p->tag, fake_now.load(), lock_held});
}

// A list on the fake clock, freed whole at the end of each test.
class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_clock = timers_clock.load();
        timers_clock = fake_clock;
        fake_now = 1700000000;
        timers = timers_init();
    }

    void TearDown() override
    {
        TIMERS_LIST *entry = timers->first;
        while (entry) {
            TIMERS_LIST *next = entry->next;
            free(entry);
            entry = next;
        }
        pthread_mutex_destroy(&timers->lock);
        free(timers);
        timers_clock = saved_clock;
    }

    int add(int interval, int repeat, int tag)
    {
        probes.emplace_back(new probe{&runs, timers, tag});
        return timers_add(timers, interval, repeat, record_run, probes.back().get());
    }

    // Checks at now and returns the tags that ran, in order.
    std::vector<int> check_at(time_t now)
    {
        size_t before = runs.size();
        fake_now = now;
        timers_check(timers, now);
        std::vector<int> tags;
        for (size_t i = before; i < runs.size(); i++)
            tags.push_back(runs[i].tag);
        return tags;
    }

    std::vector<time_t> due_times()
    {
        std::vector<time_t> due;
        for (TIMERS_LIST *e = timers->first; e; e = e->next)
            due.push_back(e->due);
        return due;
    }

    // The links agree in both directions.
    void expect_linked()
    {
        TIMERS_LIST *prev = nullptr;
        for (TIMERS_LIST *e = timers->first; e; e = e->next) {
            EXPECT_EQ(e->prev, prev) << "timer " << e->number;
            if (prev) {
                EXPECT_LE(prev->due, e->due);
            }
            prev = e;
        }
    }

    time_t (*saved_clock)(void) = nullptr;
    TIMERS *timers = nullptr;
    std::vector<run_record> runs;
    std::vector<std::unique_ptr<probe>> probes;
};

TEST_F(Timers, IdentifiersStartAtZeroPerList)
{
    EXPECT_EQ(add(5, 1, 0), 0);
    EXPECT_EQ(add(5, 1, 1), 1);
    EXPECT_EQ(add(1, 0, 2), 2);
    EXPECT_EQ(timers->counter, 3);

    TIMERS *other = timers_init();
    EXPECT_EQ(other->counter, 0);
    EXPECT_EQ(other->first, nullptr);
    EXPECT_EQ(timers_add(other, 1, 1, record_run, nullptr), 0);
    free(other->first);
    pthread_mutex_destroy(&other->lock);
    free(other);
}

TEST_F(Timers, EntryTakesItsArguments)
{
    int arg;
    time_t t0 = fake_now;
    int id = timers_add(timers, 7, 1, record_run, &arg);

    TIMERS_LIST *e = timers->first;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, id);
    EXPECT_EQ(e->interval, 7);
    EXPECT_EQ(e->repeat, 1);
    EXPECT_EQ(e->due, t0 + 7);
    EXPECT_EQ(e->function, &record_run);
    EXPECT_EQ(e->argument, &arg);
    EXPECT_EQ(e->prev, nullptr);
    EXPECT_EQ(e->next, nullptr);
}

// Intervals 1, 60 and 10 added in one second: each first runs one full
// interval later; timers due in one check run by due time, ties in order of
// insertion (a rescheduled timer goes after those already due then).
TEST_F(Timers, FirstRunsAfterOneIntervalInDueOrder)
{
    const time_t t0 = fake_now;
    enum { A, B, C };
    add(1, 1, A);
    add(60, 1, B);
    add(10, 1, C);
    EXPECT_EQ(due_times(), (std::vector<time_t>{t0 + 1, t0 + 10, t0 + 60}));

    const struct {
        int offset;
        std::vector<int> ran;
    } steps[] = {
        {0, {}},
        {1, {A}},
        {9, {A}},        // A late since t0+2: once, due again at t0+10
        {10, {C, A}},    // tie at t0+10: C was there first
        {59, {A, C}},
        {60, {B, A, C}}, // B's first run, then the two rescheduled at t0+59
        {60, {}},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(check_at(t0 + s.offset), s.ran) << "at +" << s.offset;
        expect_linked();
    }
}

TEST_F(Timers, TiesRunInOrderOfInsertion)
{
    const time_t t0 = fake_now;
    add(5, 1, 0);
    add(5, 1, 1);
    add(3, 1, 2);
    add(5, 1, 3);
    fake_now = t0 + 2;
    add(3, 1, 4); // due t0+5 as well, inserted last

    EXPECT_EQ(check_at(t0 + 5), (std::vector<int>{2, 0, 1, 3, 4}));
    expect_linked();
}

// A one-second timer whose run took five seconds runs once at the next
// check and at each check after, never several times to catch up.
TEST_F(Timers, LateTimerRunsOnceWithoutCatchingUp)
{
    const time_t t0 = fake_now;
    add(1, 1, 7);

    EXPECT_EQ(check_at(t0 + 1).size(), 1u);
    EXPECT_EQ(check_at(t0 + 6).size(), 1u);
    EXPECT_EQ(timers->first->due, t0 + 7);
    EXPECT_EQ(check_at(t0 + 6).size(), 0u);
    EXPECT_EQ(check_at(t0 + 7).size(), 1u);
    EXPECT_EQ(check_at(t0 + 8).size(), 1u);
    EXPECT_EQ(timers->first->due, t0 + 9);
}

TEST_F(Timers, OneShotRunsOnceAndIsGone)
{
    // Only bit 0 asks for repetition.
    for (int repeat : {0, 2}) {
        int id = add(2, repeat, repeat);
        time_t now = timers->first->due;

        EXPECT_EQ(check_at(now - 1).size(), 0u) << repeat;
        EXPECT_EQ(check_at(now), std::vector<int>{repeat});
        EXPECT_EQ(timers->first, nullptr);
        EXPECT_EQ(check_at(now + 100).size(), 0u);
        EXPECT_EQ(timers_remove(timers, id), 0);
    }
}

TEST_F(Timers, RemoveRelinksNeighbours)
{
    int a = add(1, 1, 0);
    int b = add(2, 1, 1);
    int c = add(3, 1, 2);
    int d = add(4, 1, 3);

    EXPECT_EQ(timers_remove(timers, b), 1);
    TIMERS_LIST *ea = timers->first;
    ASSERT_NE(ea, nullptr);
    TIMERS_LIST *ec = ea->next;
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ea->number, a);
    EXPECT_EQ(ec->number, c);
    EXPECT_EQ(ec->prev, ea);
    EXPECT_EQ(ea->prev, nullptr);
    expect_linked();

    EXPECT_EQ(timers_remove(timers, b), 0);
    EXPECT_EQ(timers_remove(timers, 99), 0);
    EXPECT_EQ(timers_remove(timers, a), 1); // the first
    EXPECT_EQ(timers->first, ec);
    EXPECT_EQ(ec->prev, nullptr);
    EXPECT_EQ(timers_remove(timers, d), 1); // the last
    EXPECT_EQ(ec->next, nullptr);
    expect_linked();
    EXPECT_EQ(timers_remove(timers, c), 1);
    EXPECT_EQ(timers->first, nullptr);

    // Every removal released the mutex.
    ASSERT_EQ(pthread_mutex_trylock(&timers->lock), 0);
    pthread_mutex_unlock(&timers->lock);
}

TEST_F(Timers, CallbacksRunWithTheMutexHeld)
{
    add(1, 1, 0);
    add(1, 0, 1);
    check_at(fake_now + 1);
    ASSERT_EQ(runs.size(), 2u);
    for (const run_record &r : runs)
        EXPECT_EQ(r.lock_held, 1) << r.tag;
    ASSERT_EQ(pthread_mutex_trylock(&timers->lock), 0);
    pthread_mutex_unlock(&timers->lock);
}

// Due times are time_t: a clock past 2^31 neither overflows nor wraps.
TEST_F(Timers, DueTimesPast2038)
{
    const time_t t31 = (time_t)1 << 31;
    fake_now = t31 - 5;
    add(10, 1, 0);
    EXPECT_EQ(timers->first->due, t31 + 5);

    EXPECT_EQ(check_at(t31 + 4).size(), 0u);
    EXPECT_EQ(check_at(t31 + 5).size(), 1u);
    EXPECT_EQ(timers->first->due, t31 + 15);
    EXPECT_EQ(check_at(t31 + 14).size(), 0u);
    EXPECT_EQ(check_at(t31 + 15).size(), 1u);
}

TEST_F(Timers, CheckWithoutTimeReadsTheClock)
{
    add(3, 1, 0);
    fake_now = fake_now + 2;
    timers_check(timers);
    EXPECT_EQ(runs.size(), 0u);
    fake_now = fake_now + 1;
    timers_check(timers);
    ASSERT_EQ(runs.size(), 1u);
}

TEST_F(Timers, FindReturnsWithTheMutexHeld)
{
    int id = add(5, 1, 0);

    TIMERS_LIST *found = timers_find(timers, id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->number, id);
    EXPECT_EQ(pthread_mutex_trylock(&timers->lock), EBUSY);

    // An add from another thread waits for the release.
    std::atomic<int> added{-1};
    std::thread adder([&] {
        ThreadSlot slot;
        added = timers_add(timers, 5, 1, record_run, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(added.load(), -1);
    pthread_mutex_unlock(&timers->lock);
    adder.join();
    EXPECT_EQ(added.load(), 1);

    // Not found: null, still locked.
    EXPECT_EQ(timers_find(timers, 42), nullptr);
    EXPECT_EQ(pthread_mutex_trylock(&timers->lock), EBUSY);
    pthread_mutex_unlock(&timers->lock);
}

// Log settings changed by the debug-line test, put back afterwards.
class TimersLog : public Timers {
protected:
    void SetUp() override
    {
        Timers::SetUp();
        saved_level = loglevel;
        saved_daemonize = daemonize;
        daemonize = 0; // foreground: selected lines go to standard output
    }

    void TearDown() override
    {
        loglevel = saved_level;
        daemonize = saved_daemonize;
        Timers::TearDown();
    }

    std::string add_and_capture(int interval)
    {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        add(interval, 1, 0);
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    uint32_t saved_level = 0;
    int saved_daemonize = 0;
};

TEST_F(TimersLog, AddedTimerLineWhenDebugging)
{
    loglevel |= LOG_DEBUG;
    std::string out = add_and_capture(5);
    EXPECT_NE(out.find("debug: added timer 0\n"), std::string::npos) << out;
    out = add_and_capture(5);
    EXPECT_NE(out.find("debug: added timer 1\n"), std::string::npos) << out;

    loglevel &= ~(uint32_t)LOG_DEBUG;
    out = add_and_capture(5);
    EXPECT_EQ(out.find("added timer"), std::string::npos) << out;
}

std::atomic<int> thread_runs{0};

void count_run(void *)
{
    thread_runs++;
}

// The thread body checks the process-wide list once a second on the real
// clock. It never returns, so it stays behind, detached, with an empty list.
TEST(TimerThread, ChecksTheProcessWideListEverySecond)
{
    if (!timers_global.timers)
        timers_global.timers = timers_init();
    int id = timers_add(timers_global.timers, 1, 1, count_run, nullptr);

    ASSERT_GE(thread_create_internal(timer_thread, nullptr), 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_runs.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(thread_runs.load(), 2);

    EXPECT_EQ(timers_remove(timers_global.timers, id), 1);
}

} // namespace
