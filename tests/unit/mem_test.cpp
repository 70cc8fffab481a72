// Allocation wrappers, the fatal stop, the resource-failure wrappers and the
// portability wrappers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "dns.h"
#include "log.h"
#include "mem.h"
#include "signals.h"
#include "test_util.h"
#include "test_threads.h"

// A weak declaration: its address is null unless the LeakSanitizer runtime is linked, so lsan_off
// checks it before calling.
extern "C" void __lsan_disable() __attribute__((weak));

// Huge requests must come back null under ASan too, as they do from libc.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime reads this string at start-up, so xmalloc(SIZE_MAX) in
    // RefusedAllocationsAreLoggedAndNull gets null and ENOMEM instead of a sanitizer report.
    return "allocator_may_return_null=1";
}

namespace {

void lsan_off()
{
    // Death-test children end through fatal paths without freeing what they hold, and leak reports
    // at exit would otherwise be mixed into what EXPECT_EXIT checks.
    if (__lsan_disable)
        __lsan_disable();
}

// A scratch directory shared by a death test's parent and its child: the
// child re-runs the test from the start and finds the directory through the
// environment.
bool scratch_made_here;

std::string scratch_dir()
{
    // A death-test child finds the variable set by its parent, so both use one directory.
    const char *dir = getenv("MEM_TEST_DIR");
    if (dir != nullptr)
        return dir;

    char tmpl[] = "/tmp/mem_test.XXXXXX";
    // There is nowhere to put log files if this fails, so the run stops at once.
    if (mkdtemp(tmpl) == nullptr)
        abort();
    setenv("MEM_TEST_DIR", tmpl, 1);
    // Only the process that called mkdtemp sets this, so a child that took the path from the
    // environment never removes the directory.
    scratch_made_here = true;
    return tmpl;
}

// Removes the scratch directory in the process that made it.
class ScratchCleanup : public testing::Environment {
public:
    // Runs once after all tests, in each process that reaches the end of the run.
    void TearDown() override
    {
        if (!scratch_made_here)
            return;
        // The path comes from the mkdtemp template and holds no single quote, so quoting it once
        // is enough for the shell.
        std::string cmd = "rm -rf '" + scratch_dir() + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", scratch_dir().c_str());
    }
};

// Registering during static initialisation makes the environment active before any test runs;
// Google Test takes ownership of the object.
testing::Environment *const scratch_cleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

// Texts of the lines of a log, each without time stamp and client
// identifier ("advice: ...").
std::vector<std::string> log_texts(const std::string &content)
{
    std::vector<std::string> texts;
    std::istringstream in(content);
    std::string line;

    while (std::getline(in, line)) {
        // Drops everything up to and including the first "] "; a line without one is kept whole.
        size_t at = line.find("] ");
        texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return texts;
}

// Lines in the ring, oldest first, without stamp.
std::vector<std::string> ring_texts()
{
    std::vector<std::string> texts;
    LOGBUFFER *ring = log_ring();

    // The read lock is held for the whole walk from oldest to newer, so no entry is removed while
    // it is read.
    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_ENTRY *e = ring->oldest; e != nullptr; e = e->newer) {
        std::string line = e->text;
        size_t at = line.find("] ");
        texts.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    pthread_rwlock_unlock(&ring->lock);
    return texts;
}

void ring_reset()
{
    // Sets the ring's size to 1000 and empties it, so lines from earlier tests never appear in
    // ring_texts().
    logbuffer_resize(log_ring(), 1000);
    logbuffer_clear(log_ring());
}

// Points the native log at path (in the child of a death test).
void log_to(const std::string &path)
{
    // The descriptor of the earlier log is closed and logfd is reset to -1 before logfile is
    // changed, so no writes go on to the old file.
    if (logfd != -1)
        close(logfd);
    logfd = -1;
    snprintf(logfile, sizeof(logfile), "%s", path.c_str());
    loglevel = 134217727;
}

// Sends standard output to path.
void stdout_to(const std::string &path)
{
    // Flushing first sends output that is already buffered to the old standard output rather than
    // into the file.
    fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 makes descriptor 1 point at the file; the extra descriptor is then closed so only
    // stdout refers to it.
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

bool cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // A failed fcntl counts as "not close-on-exec".
    return flags != -1 && (flags & FD_CLOEXEC);
}

class MemDeathTest : public testing::Test {
protected:
    void SetUp() override
    {
        // In threadsafe style the child runs the test binary again from the start, which is why
        // scratch_dir passes its path through the environment.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir = scratch_dir();
    }

    std::string dir;
};

// ---------------------------------------------------------------------------
// Fatal stops

void stop_xmalloc_zero()
{
    // The table expects a request for zero bytes to be a fatal stop, not a null return.
    xmalloc(0);
}

void stop_xrealloc_zero()
{
    void *p = malloc(16);
    xrealloc(p, 0);
}

void stop_fatal_alloc()
{
    // The arguments are file, line, function name and size; the table expects the ".cpp" to be
    // dropped from the file, giving "src/mem:77".
    fatal_alloc("src/mem.cpp", 77, "xmalloc", 4096);
}

void stop_fatal_alloc_huge()
{
    // 5 << 30 is 5368709120, more than 32 bits hold, so the logged size shows whether the full
    // width is printed.
    fatal_alloc("src/mem.cpp", 78, "xmalloc", (size_t) 5 << 30);
}

void stop_header_file()
{
    // A ".h" file loses its extension too, giving "src/atom:14".
    fatal_assert("src/atom.h", 14, "~Atom");
}

void stop_no_extension()
{
    // A name without an extension is logged as it stands.
    fatal_assert("src/main", 2791, "thread_get_clientid");
}

struct FatalCase {
    const char *name;
    void (*stop)();
    const char *assertion;  // regex for the second line
    const char *alloc_line; // third line, fatal_alloc only
};

const FatalCase fatal_cases[] = {
    { "xmalloc(0)", stop_xmalloc_zero,
      "advice: ASSERTION: src/mem:[0-9]+ in function xmalloc", nullptr },
    { "xrealloc(p, 0)", stop_xrealloc_zero,
      "advice: ASSERTION: src/mem:[0-9]+ in function xrealloc", nullptr },
    { "fatal_alloc", stop_fatal_alloc,
      "advice: ASSERTION: src/mem:77 in function xmalloc",
      "advice: Failed to allocate 4096 bytes of memory" },
    { "fatal_alloc above 4 GiB", stop_fatal_alloc_huge,
      "advice: ASSERTION: src/mem:78 in function xmalloc",
      "advice: Failed to allocate 5368709120 bytes of memory" },
    { "header file", stop_header_file,
      "advice: ASSERTION: src/atom:14 in function ~Atom", nullptr },
    { "no extension", stop_no_extension,
      "advice: ASSERTION: src/main:2791 in function thread_get_clientid", nullptr },
};

TEST_F(MemDeathTest, FatalStopsLogAndExitOne)
{
    // The child of each death test re-runs this loop from the start and
    // reads the files of the cases before its own, so every case has files
    // of its own and no assertion ends the loop early.
    int index = 0;
    for (const FatalCase &c : fatal_cases) {
        SCOPED_TRACE(c.name);
        // Each case's log and output files carry its index, so the re-run loop in a child never
        // reads another case's files as its own.
        std::string log = dir + "/fatal" + std::to_string(index) + ".log";
        std::string out = dir + "/fatal" + std::to_string(index) + ".out";
        index++;

        // The child points its log and stdout at the case's files, then stops; the parent only
        // checks exit code 1, and the empty pattern accepts any standard error.
        EXPECT_EXIT(
            {
                lsan_off();
                log_to(log);
                stdout_to(out);
                c.stop();
            },
            testing::ExitedWithCode(1), "");

        std::vector<std::string> lines = log_texts(read_file(log));
        EXPECT_EQ(lines.size(), c.alloc_line ? 4u : 3u) << read_file(log);
        // With the wrong number of lines the indexes below could read past the vector, so the case
        // stops after its first failure.
        if (lines.size() != (c.alloc_line ? 4u : 3u))
            continue;
        EXPECT_EQ(lines[0], "advice: System Unstable: Please Restart");
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(c.assertion))) << lines[1];
        if (c.alloc_line) {
            EXPECT_EQ(lines[2], c.alloc_line);
        }
        // The termination line is always the last, with or without the allocation line before it.
        EXPECT_EQ(lines.back(), "advice: Recieved Signal for Termination");

        // Standard output gets the restart message on its own, after a leading newline.
        EXPECT_EQ(read_file(out), "\nSystem Unstable: Please Restart\n");
    }
}

TEST_F(MemDeathTest, OutOfMemoryLogsAndAborts)
{
    std::string log = dir + "/oom.log";

    // Unlike the fatal stops, out_of_memory ends the child with SIGABRT rather than exit code 1.
    EXPECT_EXIT(
        {
            lsan_off();
            log_to(log);
            out_of_memory();
        },
        testing::KilledBySignal(SIGABRT), "");

    std::vector<std::string> lines = log_texts(read_file(log));
    // Exactly one line is written, so later checks can read lines[0].
    ASSERT_EQ(lines.size(), 1u) << read_file(log);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("error: Out of memory: src/mem:[0-9]+ in function out_of_memory")))
        << lines[0];
}

void step_block_forever()
{
    // pause returns only after a handled signal, and the loop waits again, so only ending the
    // process stops this step.
    for (;;)
        pause();
}

TEST_F(MemDeathTest, BlockedShutdownStepEndsByWatchdog)
{
    std::string log = dir + "/watchdog.log";
    auto start = std::chrono::steady_clock::now();

    // FATAL_ASSERT runs the registered shutdown step, which never returns; with a one-second
    // watchdog the child must still end with exit code 1.
    EXPECT_EXIT(
        {
            lsan_off();
            log_to(log);
            stdout_to("/dev/null");
            fatal_watchdog_set(1);
            shutdown_step_add(step_block_forever);
            FATAL_ASSERT();
        },
        testing::ExitedWithCode(1), "");

    // The watchdog (1 s) ended the child, not a time-out: a busy machine
    // may take several seconds to fork and start a sanitized child.
    auto took = std::chrono::steady_clock::now() - start;
    // The bound lies well below the death test's own time-out but above a slow start-up, so a hang
    // shows here as a failure.
    EXPECT_LT(took, std::chrono::seconds(30));
    std::vector<std::string> lines = log_texts(read_file(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "advice: Recieved Signal for Termination");
}

void step_fatal_again()
{
    // A second fatal stop, made while the first one is running its shutdown steps.
    FATAL_ASSERT();
}

TEST_F(MemDeathTest, FatalStopInsideShutdownStep)
{
    std::string log = dir + "/nested.log";

    // the nested stop writes its lines to standard error
    EXPECT_EXIT(
        {
            lsan_off();
            log_to(log);
            stdout_to("/dev/null");
            shutdown_step_add(step_fatal_again);
            FATAL_ASSERT();
        },
        testing::ExitedWithCode(1),
        "ASSERTION: tests/unit/mem_test:[0-9]+ in function step_fatal_again");

    std::string content = read_file(log);
    size_t first = content.find("Recieved Signal for Termination");
    ASSERT_NE(first, std::string::npos) << content;
    // A second termination line would mean the nested stop ran the whole exit path again.
    EXPECT_EQ(content.find("Recieved Signal for Termination", first + 1), std::string::npos)
        << content;
    // The nested stop's assertion reaches standard error only, so the log must not name its
    // function.
    EXPECT_EQ(content.find("step_fatal_again"), std::string::npos) << content;
}

// Set in the death-test child before the stop, so the other thread's wait can poll the same log.
std::string other_stop_log;

void *other_thread_stop(void *)
{
    ThreadSlot slot;
    fatal_assert("src/other.cpp", 5, "other_thread_stop");
}

// Starts a second fatal stop in another thread and waits until it has
// logged; that thread must then wait, and this one ends the process.
void step_second_thread()
{
    pthread_t thread;
    pthread_create(&thread, nullptr, other_thread_stop, nullptr);

    // Polls up to 500 times at 10 ms, about 5 seconds, for the other thread's line; after that the
    // step returns either way and the first stop carries on.
    for (int i = 0; i < 500; i++) {
        if (read_file(other_stop_log).find("other_thread_stop") != std::string::npos)
            return;
        usleep(10000);
    }
}

TEST_F(MemDeathTest, SecondStopInOtherThreadWaits)
{
    std::string log = dir + "/other.log";

    // The watchdog is given 3 seconds, which leaves the step room to see the other thread's line
    // before the process is ended.
    EXPECT_EXIT(
        {
            lsan_off();
            other_stop_log = log;
            log_to(log);
            stdout_to("/dev/null");
            fatal_watchdog_set(3);
            shutdown_step_add(step_second_thread);
            FATAL_ASSERT();
        },
        testing::ExitedWithCode(1), "");

    std::string content = read_file(log);
    // The other thread's stop did log its assertion, with ".cpp" dropped from "src/other.cpp".
    EXPECT_NE(content.find("ASSERTION: src/other:5 in function other_thread_stop"),
              std::string::npos) << content;
    size_t first = content.find("Recieved Signal for Termination");
    ASSERT_NE(first, std::string::npos) << content;
    // The two stops together still log the termination line only once.
    EXPECT_EQ(content.find("Recieved Signal for Termination", first + 1), std::string::npos)
        << content;
}

// ---------------------------------------------------------------------------
// Allocation

TEST(Mem, AllocationTable)
{
    // xmalloc: zero-filled
    unsigned char *p = static_cast<unsigned char *>(xmalloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(p[i], 0);
    free(p);

    // xrealloc(NULL, 100): 100 zero bytes
    p = static_cast<unsigned char *>(xrealloc(nullptr, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(p[i], 0) << i;

    // shrinking to 10, then growing to 100, keeps the first 10
    for (int i = 0; i < 10; i++)
        p[i] = static_cast<unsigned char>(i + 1);
    p = static_cast<unsigned char *>(xrealloc(p, 10));
    ASSERT_NE(p, nullptr);
    p = static_cast<unsigned char *>(xrealloc(p, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(p[i], i + 1);
    free(p);

    // A null source gives null rather than a fatal stop.
    EXPECT_EQ(xstrdup(nullptr), nullptr);

    struct {
        const char *in;
        size_t n;
        const char *out;
    } const ndup[] = {
        { "abcdef", 3, "abc" },
        { "ab", 10, "ab" },
        { "abc", 0, "" },
        { "", 5, "" },
    };
    // Each row copies at most n bytes and stops early at the source's end; the result is always
    // terminated, so n = 0 gives "".
    for (const auto &c : ndup) {
        char *s = xstrndup(c.in, c.n);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.out);
        free(s);
    }

    char *s = xstrdup("hello");
    EXPECT_STREQ(s, "hello");
    free(s);
}

TEST(Mem, RefusedAllocationsAreLoggedAndNull)
{
    ring_reset();

    // A refused allocation returns null with errno ENOMEM rather than stopping the process.
    EXPECT_EQ(xmalloc(SIZE_MAX), nullptr);
    EXPECT_EQ(errno, ENOMEM);

    char *block = static_cast<char *>(xmalloc(16));
    ASSERT_NE(block, nullptr);
    strcpy(block, "kept");
    // A refused reallocation leaves the old block in place and still owned by the caller, which is
    // why its contents are checked and it is freed afterwards.
    EXPECT_EQ(xrealloc(block, SIZE_MAX), nullptr);
    EXPECT_STREQ(block, "kept");
    free(block);

    std::vector<std::string> lines = ring_texts();
    ASSERT_EQ(lines.size(), 2u);
    // 12 is ENOMEM's number here; the xmalloc line does not give the size, while the xrealloc line
    // gives it as SIZE_MAX in decimal.
    EXPECT_EQ(lines[0], "error: [system: malloc:12:Cannot allocate memory], in xmalloc, "
                        "unable to allocate memory");
    EXPECT_EQ(lines[1], "error: [system: realloc:12:Cannot allocate memory], in xrealloc, "
                        "unable to reallocate 18446744073709551615 memory");
}

// Whether the allocator gave block a mapping of its own (the flag in the
// size word just before the block).
static bool mem_block_mapped(const void *block)
{
    // Reads the word sizeof(size_t) bytes before the block; in glibc's chunk header, bit 0x2 of
    // that word marks a block the allocator mapped on its own.
    uintptr_t word = reinterpret_cast<uintptr_t>(block) - sizeof(size_t);
    return (*reinterpret_cast<const size_t *>(word) & 0x2) != 0;
}

// Left to itself the allocator raises its thresholds to the largest block
// freed, after which blocks of every size below it stay in the arenas for
// good; tuned, a large free changes nothing.
TEST(Mem, TunedThresholdsDoNotFollowALargeFree)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The size word read by mem_block_mapped belongs to glibc's allocator and has a different
    // meaning under a sanitizer's allocator.
    GTEST_SKIP() << "a sanitizer brings its own allocator";
#endif
    struct Case {
        const char *label;
        bool tuned;
        bool mapped_after;  // a 1 MiB block after a 16 MiB one was freed
    } cases[] = {
        { "as the allocator starts", false, false },
        { "tuned", true, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case runs in a child, since mem_tune and the threshold moved by the large free
        // would otherwise stay in force for this process and the next case.
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (c.tuned)
                mem_tune();
            // A 16 MiB block, large enough to be mapped on its own in both cases, is written to
            // and then freed.
            char *large = static_cast<char *>(malloc(16u << 20));
            memset(large, 1, 16u << 20);
            // Kept from being optimised away with its free.
            asm volatile("" : : "r"(large) : "memory");
            free(large);
            char *block = static_cast<char *>(malloc(1u << 20));
            bool mapped = mem_block_mapped(block);
            // Half of MEM_MMAP_THRESHOLD must stay in the arena whether or not the allocator was
            // tuned.
            char *small = static_cast<char *>(malloc(MEM_MMAP_THRESHOLD / 2));
            bool small_mapped = mem_block_mapped(small);
            free(block);
            free(small);
            // Exit 1 means the 1 MiB block went the wrong way, 2 means the small block was mapped,
            // 0 means both were as expected.
            _exit(mapped != c.mapped_after ? 1 : small_mapped ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// ---------------------------------------------------------------------------
// The record pool

// Under a sanitizer the pool hands out malloc blocks, so that the
// sanitizer sees every record.
static bool mem_records_pooled()
{
    // The probe reports pooling when, after a one-byte record has been made and freed, the pool
    // counts some mapped bytes.
    void *probe = mem_record_alloc(1);
    mem_record_free(probe, 1);
    return mem_record_mapped() > 0;
}

TEST(MemRecord, BlocksHoldTheirBytesAndAFreedOneServesItsStep)
{
    // Sizes around the 32-byte mark, from 304 to 352 and at MEM_RECORD_MAX and one past it, check
    // the edges of the steps and the hand-off to larger blocks.
    const size_t sizes[] = { 1, 31, 32, 33, 304, 352, 1000, MEM_RECORD_MAX, MEM_RECORD_MAX + 1,
                             100000 };
    std::vector<std::pair<unsigned char *, size_t>> blocks;
    // Three rounds keep 30 blocks alive at once, so blocks of one size sit side by side.
    for (int round = 0; round < 3; round++) {
        for (size_t size : sizes) {
            auto *block = static_cast<unsigned char *>(mem_record_alloc(size));
            ASSERT_NE(block, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
            if (size <= MEM_RECORD_MAX && mem_records_pooled()) {
                // Only pooled sizes are checked against MEM_RECORD_GRAIN; larger ones need only
                // the alignment of max_align_t.
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % MEM_RECORD_GRAIN, 0u) << size;
            }
            // Each block is filled with its own index plus one, so an overlap between any two
            // blocks shows up as a wrong byte below.
            memset(block, static_cast<int>(blocks.size() + 1), size);
            blocks.emplace_back(block, size);
        }
    }
    for (size_t n = 0; n < blocks.size(); n++) {
        SCOPED_TRACE(blocks[n].second);
        for (size_t i = 0; i < blocks[n].second; i++)
            ASSERT_EQ(blocks[n].first[i], static_cast<unsigned char>(n + 1)) << i;
    }
    for (auto &block : blocks)
        mem_record_free(block.first, block.second);
    // Freeing null must be accepted and do nothing.
    mem_record_free(nullptr, 1);

    if (!mem_records_pooled())
        GTEST_SKIP() << "a sanitizer brings its own allocator";
    // A freed block comes back for a record of its step, not of another.
    void *a = mem_record_alloc(330);
    mem_record_free(a, 330);
    // The test takes 330 and 336 to fall in one step and 300 in another, so a's block comes back
    // for 336 but not for 300.
    EXPECT_EQ(mem_record_alloc(336), a);
    void *b = mem_record_alloc(300);
    EXPECT_NE(b, a);
    // a is freed with 336, the size it was last taken for.
    mem_record_free(a, 336);
    mem_record_free(b, 300);
}

// Threads making and freeing records at once never get the same block.
TEST(MemRecord, ThreadsGetBlocksOfTheirOwn)
{
    const int threads = 4, rounds = 2000;
    const size_t held = 50, marked = 40;
    std::atomic<int> clashes{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &clashes] {
            std::vector<std::pair<unsigned char *, size_t>> mine;
            for (int r = 0; r < rounds; r++) {
                // Sizes run from 40 to 370 in steps of 30 and differ between threads in the same
                // round, so the threads share steps and chunks.
                size_t size = marked + static_cast<size_t>((r * 7 + t) % 12) * 30;
                auto *block = static_cast<unsigned char *>(mem_record_alloc(size));
                memset(block, t + 1, marked);
                mine.emplace_back(block, size);
                // Blocks are held until 50 are kept or the last round is reached, then all are
                // checked and freed together.
                if (mine.size() < held && r + 1 < rounds)
                    continue;
                for (auto &own : mine) {
                    // Each thread writes its own number into the first 40 bytes, so a byte from
                    // another thread shows that two threads were given the same block.
                    for (size_t i = 0; i < marked; i++)
                        if (own.first[i] != t + 1)
                            clashes++;
                    mem_record_free(own.first, own.second);
                }
                mine.clear();
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(clashes.load(), 0);
}

// Resident kilobytes of this process.
static long mem_resident_kb()
{
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    // The second field of statm is the resident size in pages; it is turned into kilobytes below,
    // and -1 stands for no reading.
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(statm);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Records that outlive the larger blocks made beside them (an object's
// parsed header, freed when the object leaves memory) leave only their own
// bytes resident once those are freed: made from malloc they would sit
// between the holes and keep the whole arena resident.
TEST(MemRecord, RecordsDoNotPinTheMemoryFreedAroundThem)
{
    if (!mem_records_pooled())
        GTEST_SKIP() << "a sanitizer brings its own allocator";
    const int count = 20000;
    const size_t record = 352, beside = 1200;
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child is tuned as the program would be, so the 1200-byte blocks come from the arena
        // and leave holes when freed.
        mem_tune();
        long before = mem_resident_kb();
        std::vector<void *> records(count), others(count);
        for (int i = 0; i < count; i++) {
            // Each record is made just after a 1200-byte malloc block, so records and other blocks
            // alternate in the order they were made.
            others[i] = malloc(beside);
            memset(others[i], 1, beside);
            records[i] = mem_record_alloc(record);
            memset(records[i], 2, record);
        }
        for (void *other : others)
            free(other);
        // malloc_trim(0) gives the arena's free pages back, which only works if nothing pins them.
        malloc_trim(0);
        long grown = mem_resident_kb() - before;
        // The records themselves and a chunk of slack.
        long bound = static_cast<long>(count * record / 1024 + MEM_RECORD_CHUNK / 1024 + 1024);
        _exit(before < 0 || grown > bound ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A burst of records freed oldest first, as the cache's cleanings free
// them, gives its chunks back: to the system when a step's records are
// all gone, to the next records of the step while some are left. Records
// still held keep their bytes, and so do those of another step made
// beside them. Rows: what is freed, and how many chunks may stay mapped.
TEST(MemRecord, ChunksLeftWithoutRecordsGoBack)
{
    if (!mem_records_pooled())
        GTEST_SKIP() << "a sanitizer brings its own allocator";
    const int count = 20000;
    const size_t record = 232, other = 520;  // steps of their own
    // Chunks that n blocks of size bytes fill (a chunk's head takes less
    // than 64 bytes); one more where they start part-way into a chunk.
    auto chunks = [](size_t n, size_t size) {
        // Rounds size up to a whole number of grains and counts how many such blocks fit in a
        // chunk after its head.
        size_t per_chunk = (MEM_RECORD_CHUNK - 64) / ((size + MEM_RECORD_GRAIN - 1) /
                                                      MEM_RECORD_GRAIN * MEM_RECORD_GRAIN);
        return (n + per_chunk - 1) / per_chunk + 1;
    };
    struct Row {
        const char *name;
        // A negative value keeps the newest records: for -10, each i from count + count / -10 =
        // 18000 on, which is the last 2000.
        int keep_every;      // every Nth record of the burst stays (0: none)
        size_t most_chunks;  // chunks of the burst's step mapped after the frees
    } rows[] = {
        { "all freed", 0, 1 },
        { "the newest tenth left", -10, chunks(count / 10, record) },
        { "one in a thousand left", 1000, count / 1000 + 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = mem_record_mapped();
        std::vector<unsigned char *> burst(count), beside(count / 10);
        for (int i = 0; i < count; i++) {
            burst[i] = static_cast<unsigned char *>(mem_record_alloc(record));
            memset(burst[i], i % 251, record);
            // Every tenth burst record has a 520-byte block of another step made beside it, 2000
            // in all, which stays until the end of the row.
            if (i % 10 == 0) {
                beside[i / 10] = static_cast<unsigned char *>(mem_record_alloc(other));
                memset(beside[i / 10], 7, other);
            }
        }
        size_t peak = mem_record_mapped();
        // The mapped count must grow by at least the bytes asked for, which shows the blocks came
        // from the pool.
        EXPECT_GE(peak - before, count * record + count / 10 * other);
        std::vector<int> kept;
        for (int i = 0; i < count; i++) {
            bool keep = row.keep_every > 0 ? i % row.keep_every == 0
                                           : row.keep_every < 0 && i >= count + count / row.keep_every;
            if (keep)
                kept.push_back(i);
            else
                mem_record_free(burst[i], record);
        }
        // After the frees only the allowed chunks of the burst's step and the chunks of the blocks
        // beside it may stay mapped.
        EXPECT_LE(mem_record_mapped(),
                  before + (row.most_chunks + chunks(count / 10, other)) * MEM_RECORD_CHUNK);
        for (int i : kept) {
            for (size_t b = 0; b < record; b++)
                ASSERT_EQ(burst[i][b], i % 251) << i;
        }
        for (unsigned char *block : beside) {
            for (size_t b = 0; b < other; b++)
                ASSERT_EQ(block[b], 7);
        }
        // The freed blocks serve the next burst of the step: nothing more
        // is mapped for as many records as were freed, while those kept stay.
        size_t refill = count - kept.size();
        size_t mapped = mem_record_mapped();
        std::vector<void *> again(refill);
        for (size_t i = 0; i < refill; i++)
            again[i] = mem_record_alloc(record);
        if (row.keep_every > 0) {
            EXPECT_LE(mem_record_mapped(), mapped + MEM_RECORD_CHUNK);
        }
        // The refill must not have handed out a block that is still held.
        for (int i : kept)
            ASSERT_EQ(burst[i][0], i % 251) << i;
        for (void *block : again)
            mem_record_free(block, record);
        for (int i : kept)
            mem_record_free(burst[i], record);
        for (unsigned char *block : beside)
            mem_record_free(block, other);
        // With every record freed, the pool is back within two chunks of where the row started.
        EXPECT_LE(mem_record_mapped(), before + 2 * MEM_RECORD_CHUNK);
    }
}

// What the chunks gave back leaves the process's resident memory.
TEST(MemRecord, AFreedBurstLeavesResidentMemory)
{
    if (!mem_records_pooled())
        GTEST_SKIP() << "a sanitizer brings its own allocator";
    const int count = 100000;
    const size_t record = 232;
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        long before = mem_resident_kb();
        std::vector<void *> records(count);
        for (int i = 0; i < count; i++) {
            records[i] = mem_record_alloc(record);
            memset(records[i], 3, record);
        }
        long peak = mem_resident_kb();
        for (void *block : records)
            mem_record_free(block, record);
        long after = mem_resident_kb();
        // Grown by the burst (23 MB), then back within two chunks and the
        // vector's own 800 KB.
        bool grew = peak - before >= static_cast<long>(count * record / 1024);
        // After the frees, resident memory must be within two chunks and 1 MiB of where it
        // started.
        bool fell = after - before <= 2 * MEM_RECORD_CHUNK / 1024 + 1024;
        _exit(before >= 0 && grew && fell ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Retry-once wrappers

int enfile_left;  // failures still to inject
int raw_calls;    // raw calls made

bool inject()
{
    // Every raw call is counted, whether it fails or not.
    raw_calls++;
    // While failures remain, each call uses one up and fails with ENFILE without reaching the real
    // call.
    if (enfile_left > 0) {
        enfile_left--;
        errno = ENFILE;
        return true;
    }
    return false;
}

int fake_open(const char *path, int flags, mode_t mode)
{
    // Once no failures remain, the call goes through to the default function, so a real descriptor
    // comes back.
    return inject() ? -1 : compat_calls_default.open_call(path, flags, mode);
}

int fake_open64(const char *path, int flags, mode_t mode)
{
    return inject() ? -1 : compat_calls_default.open64_call(path, flags, mode);
}

FILE *fake_fopen(const char *path, const char *mode)
{
    return inject() ? nullptr : compat_calls_default.fopen_call(path, mode);
}

DIR *fake_opendir(const char *path)
{
    return inject() ? nullptr : compat_calls_default.opendir_call(path);
}

int fake_socket(int family, int type, int protocol)
{
    return inject() ? -1 : compat_calls_default.socket_call(family, type, protocol);
}

void install_fakes()
{
    // Only these five hooks are replaced; TearDown copies the defaults back, so later tests see
    // the real calls.
    compat_calls.open_call = fake_open;
    compat_calls.open64_call = fake_open64;
    compat_calls.fopen_call = fake_fopen;
    compat_calls.opendir_call = fake_opendir;
    compat_calls.socket_call = fake_socket;
}

// Each opener returns a descriptor (closing nothing) or -1.
int open_file() { return s_open("/dev/null", O_RDONLY, 0); }
int open64_file() { return s_open64("/dev/null", O_RDONLY, 0); }

int fopen_file()
{
    FILE *f = s_fopen("/dev/null", "r");
    if (f == nullptr)
        return -1;
    // The duplicate outlives fclose, giving the caller a plain descriptor; the close-on-exec flag
    // is read from the stream's own descriptor, since dup does not copy that flag.
    int fd = dup(fileno(f));
    bool ok = cloexec(fileno(f));
    fclose(f);
    if (!ok) {
        close(fd);
        // -2 tells the stream case, whose descriptor lacked close-on-exec, apart from an open that
        // failed.
        return -2;
    }
    // The flag is set on the duplicate so that the callers' cloexec check on the returned
    // descriptor shows the stream's own state.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int opendir_dir()
{
    DIR *d = s_opendir("/");
    if (d == nullptr)
        return -1;
    // The directory stream's descriptor is duplicated and checked just as the stream in fopen_file
    // is.
    int fd = dup(dirfd(d));
    bool ok = cloexec(dirfd(d));
    closedir(d);
    if (!ok) {
        close(fd);
        return -2;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int socket_stream() { return s_socket(AF_UNIX, SOCK_STREAM, 0); }

struct WrapperCase {
    const char *name;
    int (*call)();
    const char *line;  // after the second ENFILE
};

// 23 is ENFILE's number here; each line names the raw call and the wrapper.
const WrapperCase wrapper_cases[] = {
    { "s_open", open_file,
      "error: [system: open:23:Too many open files in system], in s_open, "
      "failed to open file /dev/null" },
    { "s_open64", open64_file,
      "error: [system: open64:23:Too many open files in system], in s_open64, "
      "failed to open file /dev/null" },
    { "s_fopen", fopen_file,
      "error: [system: fopen:23:Too many open files in system], in s_fopen, "
      "unable to open file" },
    { "s_opendir", opendir_dir,
      "error: [system: opendir:23:Too many open files in system], in s_opendir, "
      "unable to open directory" },
    { "s_socket", socket_stream,
      "error: [system: socket:23:Too many open files in system], in s_socket "
      "unable to create socket" },
};

const char fd_failure_line[] =
    "error: failure opening file descriptor, attempting to free resources";

class Wrappers : public testing::Test {
protected:
    void SetUp() override
    {
        ring_reset();
        install_fakes();
        enfile_left = 0;
        raw_calls = 0;
    }
    void TearDown() override { compat_calls = compat_calls_default; }
};

TEST_F(Wrappers, SuccessIsCloseOnExecAndSilent)
{
    for (const WrapperCase &c : wrapper_cases) {
        SCOPED_TRACE(c.name);
        raw_calls = 0;
        int fd = c.call();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(cloexec(fd));
        close(fd);
        // One raw call on success: no retry when the first call works.
        EXPECT_EQ(raw_calls, 1);
    }
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(Wrappers, EnfileOnceRetriesAfterFreeingResources)
{
    for (const WrapperCase &c : wrapper_cases) {
        SCOPED_TRACE(c.name);
        ring_reset();
        raw_calls = 0;
        enfile_left = 1;

        int fd = c.call();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(cloexec(fd));
        close(fd);

        // The first call fails, resources are freed and the second call succeeds, which leaves
        // exactly the fd_failure line.
        EXPECT_EQ(raw_calls, 2);
        EXPECT_EQ(ring_texts(), std::vector<std::string>{ fd_failure_line });
    }
}

TEST_F(Wrappers, EnfileTwiceLogsTheWrapperLine)
{
    for (const WrapperCase &c : wrapper_cases) {
        SCOPED_TRACE(c.name);
        ring_reset();
        raw_calls = 0;
        enfile_left = 2;

        // The wrapper gives up after its one retry: -1, errno still ENFILE, two raw calls, and the
        // wrapper's own line after the freeing line.
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, ENFILE);
        EXPECT_EQ(raw_calls, 2);
        EXPECT_EQ(ring_texts(), (std::vector<std::string>{ fd_failure_line, c.line }));
    }
}

// EMFILE is the process's own limit: no retry and no line. Checked in a
// child whose descriptor limit is 0.
TEST_F(Wrappers, EmfileIsNotRetried)
{
    for (const WrapperCase &c : wrapper_cases) {
        SCOPED_TRACE(c.name);
        raw_calls = 0;
        // Each case runs in a child so the lowered descriptor limit does not reach this process.
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            // A soft limit of 0 makes any new descriptor fail with EMFILE; the fakes installed by
            // SetUp carry into the child, so raw_calls still counts.
            rl.rlim_cur = 0;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(10);
            // Exit codes 10 to 14 name the check that failed, since the child cannot report
            // through gtest.
            if (c.call() != -1)
                _exit(11);
            if (errno != EMFILE)
                _exit(12);
            if (raw_calls != 1)
                _exit(13);
            if (!ring_texts().empty())
                _exit(14);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(Wrappers, MissingFileIsSilent)
{
    EXPECT_EQ(s_open("/nonexistent/dir/file", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_open64("/nonexistent/dir/file", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_fopen("/nonexistent/dir/file", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_opendir("/nonexistent/dir"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Four raw calls, one per wrapper, means none of them retried on ENOENT.
    EXPECT_EQ(raw_calls, 4);
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(Wrappers, FopenModeKeepsItsMeaning)
{
    std::string path = scratch_dir() + "/fopen.txt";
    FILE *f = s_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(cloexec(fileno(f)));
    fputs("abc", f);
    fclose(f);

    // "a+e" appends to what "w" wrote, and the trailing e asks glibc's fopen for close-on-exec.
    f = s_fopen(path.c_str(), "a+e");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(cloexec(fileno(f)));
    fputs("def", f);
    fclose(f);
    EXPECT_EQ(read_file(path), "abcdef");
    unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// s_accept

const char accept_eagain_line[] =
    "error: [system: accept:11:Resource temporarily unavailable], in s_accept, "
    "unable to connect on a socket";

TEST(Accept, PipeIsSilent)
{
    ring_reset();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Accepting on a pipe fails with ENOTSOCK and logs nothing.
    EXPECT_EQ(s_accept(p[0], nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(p[0]);
    close(p[1]);
    EXPECT_TRUE(ring_texts().empty());
}

TEST(Accept, IdleListenerLogsAndAcceptedIsCloseOnExec)
{
    ring_reset();
    std::string path = scratch_dir() + "/listen.sock";
    unlink(path.c_str());

    // A non-blocking listener makes accept with nothing pending fail with EAGAIN at once instead
    // of waiting.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    EXPECT_EQ(s_accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(ring_texts(), std::vector<std::string>{ accept_eagain_line });

    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
    struct sockaddr_un peer = {};
    socklen_t len = sizeof(peer);
    int fd = s_accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    EXPECT_EQ(peer.sun_family, AF_UNIX);

    close(fd);
    close(client);
    close(listener);
    unlink(path.c_str());
    // The successful accept adds no line, so the ring still holds only the EAGAIN line.
    EXPECT_EQ(ring_texts().size(), 1u);
}

// ---------------------------------------------------------------------------
// create_recursive_directory

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Directory, CreateRecursiveTable)
{
    std::string tmp = scratch_dir() + "/dirs";
    mkdir(tmp.c_str(), 0755);
    std::string file = tmp + "/file";
    // An empty regular file, used below as a path that exists but is not a directory.
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0644));

    // a name that must not appear under "/"
    std::string rel = "relative_" + std::to_string(getpid());
    ASSERT_FALSE(is_dir("/" + rel));

    std::string long255 = tmp + "/";
    long255 += std::string(200, 'd') + "/";
    // The final component fills the path to exactly 255 characters.
    long255 += std::string(255 - long255.size(), 'e');
    ASSERT_EQ(long255.size(), 255u);
    std::string long256 = long255 + "f";
    // A single component of 300 - tmp.size() - 1 characters, so the whole path is 300 characters.
    std::string long300 = tmp + "/" + std::string(300 - tmp.size() - 1, 'x');
    ASSERT_EQ(long300.size(), 300u);

    struct {
        std::string path;
        int result;
        std::string made;  // a directory that exists afterwards
        std::string line;  // expected line, or ""
    } const cases[] = {
        { tmp + "/x/y", 1, tmp + "/x/y", "" },
        { tmp + "/x/y", 1, tmp + "/x/y", "" },
        { rel + "/b", 1, tmp + "/" + rel + "/b", "" },
        { "/", 1, "/", "" },
        { "", 1, tmp, "" },
        { tmp + "//m///n/", 1, tmp + "/m/n", "" },
        { tmp + "/p/../q", 1, tmp + "/q", "" },
        { file, 1, tmp, "" },
        { file + "/sub", -1, tmp,
          "error: [system: mkdir:20:Not a directory], in create_recursive_directory, "
          "failed to create directory " + file + "/sub" },
        { long255, 1, long255, "" },
        { long256, -1, tmp,
          "error: [system: mkdir:36:File name too long], in create_recursive_directory, "
          "failed to create directory " + long256 },
        { long300, -1, tmp,
          "error: [system: mkdir:36:File name too long], in create_recursive_directory, "
          "failed to create directory " + long300 },
    };

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Relative cases are made in tmp, so the working directory is saved here and restored after
    // the loop.
    ASSERT_EQ(chdir(tmp.c_str()), 0);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ring_reset();
        EXPECT_EQ(create_recursive_directory(c.path.c_str()), c.result);
        EXPECT_TRUE(is_dir(c.made));
        std::vector<std::string> lines = ring_texts();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{ c.line });
        }
    }

    EXPECT_EQ(chdir(cwd), 0);
    // Neither the relative name nor the refused 256-character path was made anywhere.
    EXPECT_FALSE(is_dir("/" + rel));
    EXPECT_FALSE(is_dir(long256));
    std::string cmd = "rm -rf '" + tmp + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// ---------------------------------------------------------------------------
// p_ wrappers

int erange_left;
std::vector<size_t> resolver_sizes;

int fake_resolver(const char *name, struct hostent *result, char *buffer, size_t length,
                  struct hostent **found, int *error)
{
    // Each buffer size is recorded, and the whole buffer is written to, so a length larger than
    // the real buffer would write outside it.
    resolver_sizes.push_back(length);
    memset(buffer, 0xAA, length);  // the whole buffer must be ours
    // A positive count fails that many times; a negative one fails with ERANGE on every call.
    if (erange_left != 0) {
        if (erange_left > 0)
            erange_left--;
        *found = nullptr;
        *error = NETDB_INTERNAL;
        errno = ERANGE;
        return ERANGE;
    }
    return compat_calls_default.gethostbyname_r_call(name, result, buffer, length, found, error);
}

class Resolver : public testing::Test {
protected:
    void SetUp() override
    {
        // The last argument 0 keeps any RES_OPTIONS already set; otherwise one try with a
        // one-second time-out keeps lookups of bad names short.
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 0);
        resolver_sizes.clear();
        erange_left = 0;
    }
    void TearDown() override { compat_calls = compat_calls_default; }
};

void expect_loopback(HOSTENT *h)
{
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->len, 4);
    const unsigned char want[4] = { 127, 0, 0, 1 };
    EXPECT_EQ(memcmp(h->addr, want, 4), 0);
    // The caller owns both the address bytes and the HOSTENT, and frees the address first.
    free(h->addr);
    free(h);
}

TEST_F(Resolver, DottedAddress)
{
    expect_loopback(p_gethostbyname("127.0.0.1"));
}

TEST_F(Resolver, ErangeRetriesWithDoubledBuffer)
{
    compat_calls.gethostbyname_r_call = fake_resolver;

    erange_left = 2;
    expect_loopback(p_gethostbyname("127.0.0.1"));
    // Two ERANGE failures then success: the buffer starts at 1024 bytes and doubles on each retry.
    EXPECT_EQ(resolver_sizes, (std::vector<size_t>{ 1024, 2048, 4096 }));

    // ERANGE forever: null once the 64 KiB buffer fails too
    resolver_sizes.clear();
    erange_left = -1;
    EXPECT_EQ(p_gethostbyname("127.0.0.1"), nullptr);
    // With ERANGE on every call the buffer doubles up to 65536, seven calls in all, and the lookup
    // gives null.
    EXPECT_EQ(resolver_sizes,
              (std::vector<size_t>{ 1024, 2048, 4096, 8192, 16384, 32768, 65536 }));
}

TEST_F(Resolver, BadNames)
{
    std::string long255(255, 'a'), long1000(1000, 'b');
    const char *names[] = { "", "nonexistent.invalid", long255.c_str(), long1000.c_str(),
                            "999.1.2.3" };
    for (const char *name : names) {
        SCOPED_TRACE(std::string(name).substr(0, 40));
        // Whether these names resolve depends on the resolver, so a null result is accepted; any
        // HOSTENT that does come back must hold a 4-byte address.
        HOSTENT *h = p_gethostbyname(name);
        if (h == nullptr)
            continue;
        EXPECT_EQ(h->len, 4);
        free(h->addr);
        free(h);
    }
    // The ".invalid" name must never resolve.
    EXPECT_EQ(p_gethostbyname("nonexistent.invalid"), nullptr);
}

TEST(Portability, EnvironmentPollAndRemap)
{
    EXPECT_EQ(p_setenv("MEM_TEST_VALUE", "one", 1), 0);
    EXPECT_STREQ(getenv("MEM_TEST_VALUE"), "one");
    // With overwrite 0 an existing value stays and the call still returns 0.
    EXPECT_EQ(p_setenv("MEM_TEST_VALUE", "two", 0), 0);
    EXPECT_STREQ(getenv("MEM_TEST_VALUE"), "one");

    // clearenv in a child, so this process keeps its environment
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
        _exit(p_clearenv() == 0 && getenv("MEM_TEST_VALUE") == nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unsetenv("MEM_TEST_VALUE");

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd pfd = { p[0], POLLIN, 0 };
    // With no data and a timeout of 0, poll returns 0 at once.
    EXPECT_EQ(p_poll(&pfd, 1, 0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(p_poll(&pfd, 1, 1000), 1);
    EXPECT_TRUE(pfd.revents & POLLIN);
    close(p[0]);
    close(p[1]);

    // growing a mapping may move it; the contents follow
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // a neighbour right after the mapping forces a move
    void *block = mmap(static_cast<char *>(map) + page, page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    strcpy(static_cast<char *>(map), "mapped");
    // No flags are passed, yet the grown mapping must come back with its bytes whether or not it
    // could grow in place.
    void *grown = p_mremap(map, page, 64 * page, 0);
    ASSERT_NE(grown, MAP_FAILED);
    EXPECT_STREQ(static_cast<char *>(grown), "mapped");
    munmap(grown, 64 * page);
    if (block != MAP_FAILED)
        munmap(block, page);
}

TEST(Failure, PoolFailureLines)
{
    ring_reset();
    // Each of the three calls logs its own line, in the order called.
    fd_failure();
    client_pool_failure();
    server_pool_failure();
    EXPECT_EQ(ring_texts(),
              (std::vector<std::string>{
                  fd_failure_line,
                  "error: flushing client pool, attempting to free resources",
                  "error: flushing outbound connections, attempting to free resources" }));
}

}  // namespace
