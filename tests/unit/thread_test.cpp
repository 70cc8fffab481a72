// The thread table: slot look-ups and the kept index, the client identifier,
// the two thread starters with their limits and failure lines, the report
// by state and the resource-usage totals.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>

#include "globals.h"
#include "log.h"
#include "test_threads.h"
#include "threads.h"

#include "test_util.h"

extern "C" void __lsan_disable() __attribute__((weak));

// OpenSSL keeps a per-thread error state; a thread that ends while the
// process exits waits at the exit gate with its state still held, which
// the leak check then finds.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:CRYPTO_zalloc\n";
}

namespace {

// The text after "] " of the newest ring line, or "" for an empty ring.
std::string newest_line()
{
    LOGBUFFER *ring = log_ring();
    std::string text;

    pthread_rwlock_rdlock(&ring->lock);
    if (ring->newest != nullptr)
        text = ring->newest->text;
    pthread_rwlock_unlock(&ring->lock);

    size_t end = text.find("] ");
    return end == std::string::npos ? text : text.substr(end + 2);
}

int ring_count()
{
    LOGBUFFER *ring = log_ring();
    pthread_rwlock_rdlock(&ring->lock);
    int count = ring->count;
    pthread_rwlock_unlock(&ring->lock);
    return count;
}

int slot_state(int slot)
{
    pthread_mutex_lock(&threadlistlock);
    int state = threads[slot].state;
    pthread_mutex_unlock(&threadlistlock);
    return state;
}

void wait_for(const std::atomic<int> &value, int wanted)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (value.load() != wanted && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    ASSERT_EQ(value.load(), wanted);
}

// The body of a thread the tests start and end at will. It records the slot
// its own look-up finds, waits for release, then gives its slot back as a
// worker's end path does.
struct Parked {
    std::atomic<int> found{-2};
    std::atomic<int> release{0};
    std::atomic<int> ended{0};
};

void *parked_body(void *arg)
{
    Parked *p = static_cast<Parked *>(arg);

    p->found = thread_find();
    while (!p->release.load())
        usleep(1000);

    pthread_mutex_lock(&threadlistlock);
    thread_slot_free();
    pthread_mutex_unlock(&threadlistlock);

    p->ended = 1;
    return nullptr;
}

void end_parked(Parked *p)
{
    p->release = 1;
    wait_for(p->ended, 1);
}

void *noop_body(void *)
{
    return nullptr;
}

// Every test starts from a fresh table with the default settings, and
// leaves no thread holding a slot behind.
class Threads : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        MAXTHREADS = 16384;
        max_opt_stack = 1048576;
        threads_init();
        log_capture.start();
    }

    void TearDown() override
    {
        thread_pthread_create = pthread_create;
        MAXTHREADS = 16384;
        max_opt_stack = 1048576;
        threads_init();
        logfile[0] = '\0';
    }
};

TEST_F(Threads, MainThreadHoldsSlotZero)
{
    EXPECT_EQ(thread_find(), 0);
    EXPECT_EQ(thread_scan(), 0);
    EXPECT_EQ(thread_get_clientid(), 0u);

    thread_set_clientid(4294967294u);
    EXPECT_EQ(thread_get_clientid(), 4294967294u);
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[0].clientid.load(), 4294967294u);
    pthread_mutex_unlock(&threadlistlock);

    putlog(LOG_ALWAYS, "main line");
    LOGBUFFER *ring = log_ring();
    pthread_rwlock_rdlock(&ring->lock);
    std::string line = ring->newest ? ring->newest->text : "";
    pthread_rwlock_unlock(&ring->lock);
    EXPECT_NE(line.find(" [4294967294] advice: main line"), std::string::npos) << line;

    thread_set_clientid(0);
}

TEST_F(Threads, FreshTableReport)
{
    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.free, 16383);
    EXPECT_EQ(repo.busy, 0);
    EXPECT_EQ(repo.idle, 0);
    EXPECT_EQ(repo.service, 1);
    EXPECT_EQ(repo.prefetch, 0);

    Parked service;
    ASSERT_EQ(thread_create_internal(parked_body, &service), 1);
    wait_for(service.found, 1);

    // states set by other components; a value outside 0-4 is not counted
    pthread_mutex_lock(&threadlistlock);
    threads[5].state = THREAD_BUSY;
    threads[6].state = THREAD_IDLE;
    threads[7].state = THREAD_PREFETCH;
    threads[8].state = 9;
    pthread_mutex_unlock(&threadlistlock);

    thread_report(&repo);
    EXPECT_EQ(repo.free, 16378);
    EXPECT_EQ(repo.busy, 1);
    EXPECT_EQ(repo.idle, 1);
    EXPECT_EQ(repo.service, 2);
    EXPECT_EQ(repo.prefetch, 1);

    pthread_mutex_lock(&threadlistlock);
    for (int i = 5; i <= 8; i++)
        threads[i].state = THREAD_FREE;
    pthread_mutex_unlock(&threadlistlock);
    end_parked(&service);

    // only the first MAXTHREADS slots count
    MAXTHREADS = 4;
    thread_report(&repo);
    EXPECT_EQ(repo.free, 3);
    EXPECT_EQ(repo.service, 1);
}

// A table of MAXTHREADS slots holds the main thread and MAXTHREADS - 1
// others; then workers are refused silently and service threads with the
// advice line, and nothing is written past the last slot.
TEST_F(Threads, FullTableRefusesThreads)
{
    for (int max : {1, 3}) {
        SCOPED_TRACE(max);
        MAXTHREADS = max;
        threads_init();
        logbuffer_clear(log_ring());

        std::vector<Parked> workers(max - 1);
        for (int i = 0; i < max - 1; i++)
            ASSERT_EQ(thread_create(parked_body, &workers[i]), i + 1);

        pthread_t beyond = threads[max].thread;
        EXPECT_EQ(thread_create(parked_body, nullptr), -1);
        EXPECT_EQ(ring_count(), 0);

        EXPECT_EQ(thread_create_internal(parked_body, nullptr), -1);
        EXPECT_EQ(ring_count(), 1);
        EXPECT_EQ(newest_line(),
                  "advice: error: increase MAXTHREADS: " + std::to_string(max) +
                      " maybe inadequate");

        EXPECT_EQ(slot_state(max), THREAD_FREE);
        EXPECT_TRUE(pthread_equal(threads[max].thread, beyond));

        thread_repo_t repo;
        thread_report(&repo);
        EXPECT_EQ(repo.free, 0);
        EXPECT_EQ(repo.service, max);

        for (int i = 0; i < max - 1; i++) {
            wait_for(workers[i].found, i + 1);
            end_parked(&workers[i]);
        }
    }
}

TEST_F(Threads, EndedWorkerSlotIsReusedAsLowestFree)
{
    Parked first, second, third;
    ASSERT_EQ(thread_create(parked_body, &first), 1);
    ASSERT_EQ(thread_create(parked_body, &second), 2);
    ASSERT_EQ(thread_create(parked_body, &third), 3);

    // each thread's own first look-up finds the slot it was started in
    wait_for(first.found, 1);
    wait_for(second.found, 2);
    wait_for(third.found, 3);

    end_parked(&second);
    EXPECT_EQ(slot_state(2), THREAD_FREE);

    Parked again;
    EXPECT_EQ(thread_create(parked_body, &again), 2);
    wait_for(again.found, 2);

    end_parked(&first);
    Parked lowest;
    EXPECT_EQ(thread_create_internal(parked_body, &lowest), 1);
    wait_for(lowest.found, 1);

    Parked next;
    EXPECT_EQ(thread_create(parked_body, &next), 4);
    wait_for(next.found, 4);

    for (Parked *p : {&again, &third, &lowest, &next})
        end_parked(p);

    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.free, 16383);
    EXPECT_EQ(repo.service, 1);
}

// A new slot holds the start argument as its connection, no text copies and
// request count 0; freeing it releases the copies a worker left there.
TEST_F(Threads, StartedSlotRecord)
{
    pthread_mutex_lock(&threadlistlock);
    threads[1].ip = strdup("10.0.0.1");
    threads[1].url = strdup("http://old/");
    threads[1].method = strdup("GET");
    threads[1].requests = 7;
    pthread_mutex_unlock(&threadlistlock);

    Parked p;
    ASSERT_EQ(thread_create(parked_body, &p), 1);
    wait_for(p.found, 1);

    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[1].state, THREAD_SERVICE);
    EXPECT_EQ(threads[1].connection, reinterpret_cast<CONNECTION_T *>(&p));
    EXPECT_EQ(threads[1].ip, nullptr);
    EXPECT_EQ(threads[1].url, nullptr);
    EXPECT_EQ(threads[1].method, nullptr);
    EXPECT_EQ(threads[1].requests, 0);
    threads[1].url = strdup("http://current/");
    threads[1].requests = 3;
    pthread_mutex_unlock(&threadlistlock);

    end_parked(&p);

    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[1].state, THREAD_FREE);
    EXPECT_EQ(threads[1].url, nullptr);
    EXPECT_EQ(threads[1].connection, nullptr);
    EXPECT_EQ(threads[1].requests, 0);
    pthread_mutex_unlock(&threadlistlock);
}

TEST_F(Threads, StackSizeRefusedLeavesSlotFree)
{
    max_opt_stack = 2;
    EXPECT_EQ(thread_create(noop_body, nullptr), -1);
    EXPECT_EQ(newest_line(), "error: [system: pthread_attr_setstacksize:22:Invalid argument], "
                             "in thread_create, failed to set thread stack_size: 2");
    EXPECT_EQ(slot_state(1), THREAD_FREE);

    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.free, 16383);

    max_opt_stack = 1048576;
    Parked p;
    EXPECT_EQ(thread_create(parked_body, &p), 1);
    wait_for(p.found, 1);
    end_parked(&p);
}

// What the starter under test looked like while it started the thread.
int create_lock_held;
int create_slot_state;
int create_result;

int fake_create(pthread_t *handle, const pthread_attr_t *attr, void *(*start)(void *),
                void *arg)
{
    create_lock_held = pthread_mutex_trylock(&threadlistlock) == EBUSY;
    if (!create_lock_held)
        pthread_mutex_unlock(&threadlistlock);
    create_slot_state = threads[1].state;
    if (create_result != 0)
        return create_result;
    return pthread_create(handle, attr, start, arg);
}

struct StartCase {
    const char *name;
    int (*starter)(void *(*)(void *), void *);
    int state_during_create; // slot 1 while pthread_create runs
    const char *failure;
};

const StartCase start_cases[] = {
    { "service", thread_create_internal, THREAD_SERVICE,
      "error: [system: pthread_create:11:Resource temporarily unavailable], "
      "in thread_create_internal, failed to create thread" },
    { "worker", thread_create, THREAD_FREE,
      "error: [system: pthread_create:11:Resource temporarily unavailable], "
      "in thread_create, failed to create thread" },
};

// Both starters hold threadlistlock across pthread_create; the service
// starter has claimed its slot by then, the worker starter claims it only
// after success. A failed start leaves the slot free, and logs its line
// after the lock is released (the line's own look-up would wait otherwise).
TEST_F(Threads, StartFailureGivesSlotBack)
{
    thread_pthread_create = fake_create;

    for (const StartCase &c : start_cases) {
        SCOPED_TRACE(c.name);

        create_result = EAGAIN;
        create_lock_held = 0;
        create_slot_state = -1;
        EXPECT_EQ(c.starter(noop_body, nullptr), -1);
        EXPECT_EQ(create_lock_held, 1);
        EXPECT_EQ(create_slot_state, c.state_during_create);
        EXPECT_EQ(newest_line(), c.failure);
        EXPECT_EQ(slot_state(1), THREAD_FREE);
        pthread_mutex_lock(&threadlistlock);
        EXPECT_EQ(threads[1].connection, nullptr);
        pthread_mutex_unlock(&threadlistlock);

        create_result = 0;
        Parked p;
        EXPECT_EQ(c.starter(parked_body, &p), 1);
        EXPECT_EQ(create_lock_held, 1);
        EXPECT_EQ(create_slot_state, c.state_during_create);
        wait_for(p.found, 1);
        end_parked(&p);
    }
}

// ---------------------------------------------------------------------------
// Client identifiers of many threads

const int ID_THREADS = 200;
const int ID_LINES = 20;

std::atomic<int> id_ready;
std::atomic<int> id_go;
std::atomic<int> id_done;
std::atomic<int> id_wrong;

// Logs ID_LINES lines under one identifier, then ID_LINES under another.
void *identified_body(void *arg)
{
    int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));

    id_ready++;
    while (!id_go.load())
        usleep(100);

    for (int round = 0; round < 2; round++) {
        uint32_t id = static_cast<uint32_t>((round + 1) * 100000 + t);
        thread_set_clientid(id);
        for (int i = 0; i < ID_LINES; i++) {
            if (thread_get_clientid() != id)
                id_wrong++;
            putlog(LOG_ALWAYS, "thread %d line %d", t, round * ID_LINES + i);
        }
    }

    pthread_mutex_lock(&threadlistlock);
    thread_slot_free();
    pthread_mutex_unlock(&threadlistlock);
    id_done++;
    return nullptr;
}

TEST_F(Threads, TwoHundredThreadsSeeOnlyTheirOwnIdentifier)
{
    char tmpl[] = "/tmp/thread_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string path = dir + "/native.log";
    int saved_limit = LOG_SIZE_LIMIT;
    LOG_SIZE_LIMIT = 0;
    snprintf(logfile, sizeof(logfile), "%s", path.c_str());

    id_ready = 0;
    id_go = 0;
    id_done = 0;
    id_wrong = 0;
    for (int t = 0; t < ID_THREADS; t++)
        ASSERT_EQ(thread_create(identified_body, reinterpret_cast<void *>(static_cast<intptr_t>(t))),
                  t + 1);
    wait_for(id_ready, ID_THREADS);
    id_go = 1;
    wait_for(id_done, ID_THREADS);

    test_native_log_close();
    logfile[0] = '\0';
    LOG_SIZE_LIMIT = saved_limit;

    EXPECT_EQ(id_wrong.load(), 0);

    std::istringstream in(read_file(path));
    std::string line;
    std::vector<int> next(ID_THREADS, 0);
    int lines = 0, bad = 0;
    while (std::getline(in, line)) {
        lines++;
        size_t open = line.find(" [");
        unsigned id = 0;
        int t = -1, i = -1, end = 0;
        if (open == std::string::npos ||
            sscanf(line.c_str() + open, " [%u] advice: thread %d line %d%n", &id, &t, &i, &end) != 3 ||
            line.c_str()[open + end] != '\0' || t < 0 || t >= ID_THREADS || next[t] != i ||
            id != static_cast<unsigned>((i / ID_LINES + 1) * 100000 + t)) {
            if (bad++ < 5)
                ADD_FAILURE() << "bad line: " << line;
            continue;
        }
        next[t]++;
    }
    EXPECT_EQ(lines, ID_THREADS * 2 * ID_LINES);
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < ID_THREADS; t++)
        EXPECT_EQ(next[t], 2 * ID_LINES) << t;

    thread_repo_t repo;
    thread_report(&repo);
    EXPECT_EQ(repo.free, 16383);

    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Test threads claim slots through the seam and give them back.
TEST_F(Threads, TestSeamClaimsAndGivesBack)
{
    EXPECT_EQ(thread_test_claim(0), 0); // the main thread has slot 0

    std::thread([] {
        ThreadSlot slot(10);
        EXPECT_TRUE(slot.claimed());
        EXPECT_EQ(thread_find(), 10);
        EXPECT_EQ(thread_get_clientid(), 0u);
        EXPECT_EQ(thread_test_claim(0), 0);
        putlog(LOG_ALWAYS, "from a test thread");
    }).join();
    EXPECT_EQ(slot_state(10), THREAD_FREE);
    EXPECT_EQ(newest_line(), "advice: from a test thread");

    MAXTHREADS = 2;
    std::thread([] {
        ThreadSlot slot(2);
        EXPECT_FALSE(slot.claimed());
        EXPECT_EQ(thread_test_claim(2), -1);
    }).join();
}

// ---------------------------------------------------------------------------
// The resource-usage totals

void burn_thread_cpu(long usec)
{
    struct rusage usage;
    volatile unsigned long sink = 0;
    for (;;) {
        for (int i = 0; i < 100000; i++)
            sink = sink + static_cast<unsigned long>(i);
        getrusage(RUSAGE_THREAD, &usage);
        if (usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec >= usec)
            return;
    }
}

long total_usec(const struct timeval &tv)
{
    return tv.tv_sec * 1000000L + tv.tv_usec;
}

// Each ending thread adds its own usage, not the process's: after the main
// thread has used a second, five short threads add well under half of one.
TEST_F(Threads, RusageUpdateAddsTheThreadsOwnUsage)
{
    burn_thread_cpu(1000000);

    // a carry is due as soon as anything is added
    pthread_mutex_t *lock;
    struct rusage *totals;
    rusage_totals(&lock, &totals);
    pthread_mutex_lock(lock);
    memset(totals, 0, sizeof(*totals));
    totals->ru_utime.tv_usec = 999999;
    totals->ru_stime.tv_usec = 999999;
    pthread_mutex_unlock(lock);

    for (int i = 0; i < 5; i++) {
        std::thread([] {
            burn_thread_cpu(20000);
            rusage_update();
        }).join();
    }

    pthread_mutex_lock(lock);
    struct rusage total = *totals;
    memset(totals, 0, sizeof(*totals));
    pthread_mutex_unlock(lock);

    long user = total_usec(total.ru_utime) - 999999;
    EXPECT_GE(user, 5 * 20000);
    EXPECT_LT(user, 500000);
    EXPECT_GE(total.ru_utime.tv_sec, 1);
    EXPECT_LT(total.ru_utime.tv_usec, 1000000);
    EXPECT_LT(total.ru_stime.tv_usec, 1000000);
    EXPECT_LT(total_usec(total.ru_stime) - 999999, 500000);
}

// ---------------------------------------------------------------------------
// Look-ups by a thread without a slot

void child_setup()
{
    if (__lsan_disable != nullptr)
        __lsan_disable();
    // lines that reach standard output are checked with standard error
    dup2(STDERR_FILENO, STDOUT_FILENO);
    daemonize = 0;
}

void *raw_putlog(void *)
{
    putlog(LOG_ALWAYS, "never written");
    return nullptr;
}

void *raw_find(void *)
{
    thread_find();
    return nullptr;
}

void *raw_set_clientid(void *)
{
    thread_set_clientid(5);
    return nullptr;
}

// A thread that gave its slot back no longer has one, though its look-ups
// were answered from the kept index before.
void *freed_find(void *)
{
    thread_test_claim(0);
    thread_find();
    thread_set_clientid(77);
    putlog(LOG_ALWAYS, "before the slot is freed");
    pthread_mutex_lock(&threadlistlock);
    thread_slot_free();
    pthread_mutex_unlock(&threadlistlock);
    thread_find();
    return nullptr;
}

struct LostCase {
    const char *name;
    void *(*body)(void *);
    const char *output; // regex over standard error
};

const LostCase lost_cases[] = {
    // putlog's own look-up fails: its lines take the nested-line path
    { "putlog", raw_putlog,
      "\\[0\\] advice: ASSERTION: src/main:2791 in function thread_get_clientid" },
    // the other look-ups: the fatal stop logs normally, with identifier 0
    { "thread_find", raw_find,
      "\\[0\\] advice: ASSERTION: src/main:2809 in function thread_find" },
    { "thread_set_clientid", raw_set_clientid,
      "\\[0\\] advice: ASSERTION: src/main:2773 in function thread_set_clientid" },
    { "freed slot", freed_find,
      "\\[77\\] advice: before the slot is freed.*"
      "\\[0\\] advice: ASSERTION: src/main:2809 in function thread_find" },
};

TEST_F(Threads, LookupWithoutSlotIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    for (const LostCase &c : lost_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                child_setup();
                pthread_t thread;
                pthread_create(&thread, nullptr, c.body, nullptr);
                pthread_join(thread, nullptr);
            },
            testing::ExitedWithCode(1), c.output);
    }
}

// Threads that end as the process exits, each with the TLS library's error
// state and ending with thread_end() as a worker does: the library's
// exit-time clean-up frees the state of every thread that still has one,
// and must never meet a thread freeing its own (the double free the ASan
// build reports; glibc's allocator may abort on it too).
void *ending_body(void *argument)
{
    auto *go = static_cast<std::atomic<int> *>(argument);

    ERR_clear_error();
    while (go->load() == 0)
        usleep(100);
    thread_end();
    return nullptr;
}

TEST_F(Threads, ThreadsEndingAsTheProcessExitsLeaveItCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                static std::atomic<int> go{0};
                for (int i = 0; i < 32; i++)
                    thread_create(ending_body, &go);
                usleep(50 * 1000);
                go = 1;
                exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace
