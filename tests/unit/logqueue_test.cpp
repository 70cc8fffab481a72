// A log file's queue: the bound a put waits on, lines longer than it, the
// drain at a stop, and the batch writer's runs and rotations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logqueue.h"
#include "test_util.h"

namespace {

// What the test sink was given, line by line; a sink that blocks does so
// in its first batch until released.
struct Recorded {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    int batches = 0;
    bool block = false;
    bool blocked = false;
};

Recorded recorded;

void recorded_reset(bool block)
{
    std::lock_guard<std::mutex> hold(recorded.lock);
    recorded.lines.clear();
    recorded.batches = 0;
    recorded.block = block;
    recorded.blocked = false;
}

void record_sink(const char *bytes, const uint32_t *ends, size_t count)
{
    std::unique_lock<std::mutex> hold(recorded.lock);
    recorded.batches++;
    uint32_t start = 0;
    for (size_t i = 0; i < count; i++) {
        recorded.lines.emplace_back(bytes + start, ends[i] - start);
        start = ends[i];
    }
    recorded.blocked = recorded.block;
    recorded.changed.notify_all();
    recorded.changed.wait(hold, [] { return !recorded.block; });
    recorded.blocked = false;
}

void put(logqueue_t *queue, const std::string &line)
{
    struct iovec piece = {const_cast<char *>(line.data()), line.size()};
    logqueue_put(queue, &piece, 1);
}

// Starts the queue's writer thread and waits until it has taken over.
void writer_start(logqueue_t *queue)
{
    std::thread(logqueue_thread, queue).detach();
    for (;;) {
        pthread_mutex_lock(&queue->lock);
        bool threaded = queue->threaded;
        pthread_mutex_unlock(&queue->lock);
        if (threaded)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string numbered(int i, size_t size)
{
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(size, 'x');
    return line;
}

// A stop raised inside the sink runs the drain, then logs, in the thread
// writing the batch: neither waits for that batch (it would wait for
// itself). Both return, and the queue writes again once the batch is done.
void stopping_sink(const char *bytes, const uint32_t *ends, size_t count);
logqueue_t stopping_queue(stopping_sink);
int stops = 0;

void stopping_sink(const char *bytes, const uint32_t *ends, size_t count)
{
    record_sink(bytes, ends, count);
    if (stops++ > 0)
        return;
    logqueue_drain(&stopping_queue);
    put(&stopping_queue, "raised by the stop\n");
}

TEST(LogQueue, AStopInsideTheSinkDoesNotWaitForItsOwnBatch)
{
    recorded_reset(false);
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread putter([&done] {
        put(&stopping_queue, "first\n");
        done.set_value();
    });
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the put waited for its own batch";
    putter.join();

    put(&stopping_queue, "after\n");
    std::lock_guard<std::mutex> hold(recorded.lock);
    ASSERT_EQ(recorded.lines.size(), 3u);
    EXPECT_EQ(recorded.lines[0], "first\n");
    EXPECT_EQ(recorded.lines[1], "raised by the stop\n");
    EXPECT_EQ(recorded.lines[2], "after\n");
}


// The writer thread holds a batch in a blocked sink: puts fill the queue
// to its bound and the next waits (it is not dropped, nor queued beyond the
// bound); once the sink goes on, every line arrives once, in order.
TEST(LogQueue, APutWaitsForRoomAndNoLineIsLost)
{
    static logqueue_t queue(record_sink);
    const size_t size = 1024;
    const int fill = LOGQUEUE_BYTES / size;
    recorded_reset(true);
    writer_start(&queue);

    put(&queue, numbered(0, size));
    {
        std::unique_lock<std::mutex> hold(recorded.lock);
        ASSERT_TRUE(recorded.changed.wait_for(hold, std::chrono::seconds(30),
                                              [] { return recorded.blocked; }));
    }
    std::atomic<int> done{0};
    std::thread putter([&] {
        for (int i = 1; i <= fill + 1; i++) {
            put(&queue, numbered(i, size));
            done++;
        }
    });
    while (done.load() < fill)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.load(), fill) << "the put beyond the bound waits";

    {
        std::lock_guard<std::mutex> hold(recorded.lock);
        recorded.block = false;
        recorded.changed.notify_all();
    }
    putter.join();
    logqueue_drain(&queue);

    std::lock_guard<std::mutex> hold(recorded.lock);
    ASSERT_EQ(recorded.lines.size(), static_cast<size_t>(fill + 2));
    for (int i = 0; i <= fill + 1; i++)
        EXPECT_EQ(recorded.lines[i], numbered(i, size)) << i;
    EXPECT_LE(recorded.batches, 4) << "the queued lines go in few batches";
}

// Without a writer thread a put writes its line before it returns; a line
// longer than the bound, and two pieces of one put, arrive whole.
TEST(LogQueue, WithoutAWriterEachPutIsWrittenBeforeItReturns)
{
    static logqueue_t queue(record_sink);
    std::string longer(LOGQUEUE_BYTES + 4096, 'l');
    recorded_reset(false);

    put(&queue, "first\n");
    EXPECT_EQ(recorded.lines.size(), 1u);
    put(&queue, longer);
    struct iovec pieces[2] = {{const_cast<char *>("held\n"), 5}, {const_cast<char *>("next\n"), 5}};
    logqueue_put(&queue, pieces, 2);

    std::vector<std::string> expected = {"first\n", longer, "held\n", "next\n"};
    EXPECT_EQ(recorded.lines, expected);
    EXPECT_EQ(recorded.batches, 3);
}

// A drain (the stop) writes what the writer thread had not yet taken, and
// the puts that follow are written before they return.
TEST(LogQueue, TheDrainWritesEveryQueuedLineAndLaterPutsAtOnce)
{
    static logqueue_t queue(record_sink);
    recorded_reset(true);
    writer_start(&queue);
    put(&queue, "taken\n");
    {
        std::unique_lock<std::mutex> hold(recorded.lock);
        ASSERT_TRUE(recorded.changed.wait_for(hold, std::chrono::seconds(30),
                                              [] { return recorded.blocked; }));
    }
    put(&queue, "queued 1\n");
    put(&queue, "queued 2\n");

    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> hold(recorded.lock);
        recorded.block = false;
        recorded.changed.notify_all();
    });
    logqueue_drain(&queue);
    {
        std::lock_guard<std::mutex> hold(recorded.lock);
        std::vector<std::string> expected = {"taken\n", "queued 1\n", "queued 2\n"};
        EXPECT_EQ(recorded.lines, expected);
    }
    put(&queue, "after\n");
    {
        std::lock_guard<std::mutex> hold(recorded.lock);
        EXPECT_EQ(recorded.lines.back(), "after\n");
    }
    release.join();
}

// A file for logqueue_write_lines: an in-memory file per opening, its text
// kept when it is rotated away; opens fail while refuse is set, writes
// while full is set (the file's descriptor is then /dev/full's) and beyond
// fsize bytes when it is not 0 (RLIMIT_FSIZE: a write across the bound
// stops short at it).
struct Files {
    int fd = -1;
    int64_t size = 0;
    bool refuse = false;
    std::vector<std::string> rotated;
    int writes = 0;
    logqueue_lost_t lost = {0, 0};
    bool full = false;
    rlim_t fsize = 0;
};

std::string memfd_text(int fd)
{
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return "?";
    return text;
}

bool files_open(void *context)
{
    auto *files = static_cast<Files *>(context);
    if (files->refuse)
        return false;
    files->fd = files->full ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                            : memfd_create("logqueue_test", MFD_CLOEXEC);
    files->size = 0;
    return files->fd != -1;
}

void files_rotate(void *context)
{
    auto *files = static_cast<Files *>(context);
    files->rotated.push_back(memfd_text(files->fd));
    close(files->fd);
    files->fd = -1;
}

// Runs of lines end where a line brings the file to the limit, as when
// each line was written alone: the file is rotated after that line.
TEST(LogQueue, ABatchIsRotatedAfterTheLineThatReachesTheLimit)
{
    struct Case {
        int64_t limit;
        std::vector<std::string> lines;
        std::vector<std::string> rotated;
        std::string current;
    };
    const std::vector<Case> cases = {
        {0, {"aaaa", "bbbb", "cccc"}, {}, "aaaabbbbcccc"},
        {100, {"aaaa", "bbbb"}, {}, "aaaabbbb"},
        {8, {"aaaa", "bbbb", "cccc"}, {"aaaabbbb"}, "cccc"},
        {6, {"aaaa", "bbbb", "cccc", "dd"}, {"aaaabbbb", "ccccdd"}, ""},
        {3, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}, ""},
        {10, {"aaaaaaaaaaaa", "b"}, {"aaaaaaaaaaaa"}, "b"},
    };
    for (const Case &c : cases) {
        Files files;
        logqueue_file_t file = {&files.fd, &files.size, files_open, files_rotate, &files,
                            &files.lost, "test.log"};
        std::string bytes;
        std::vector<uint32_t> ends;
        for (const std::string &line : c.lines) {
            bytes += line;
            ends.push_back(static_cast<uint32_t>(bytes.size()));
        }
        logqueue_write_lines(&file, c.limit, bytes.data(), ends.data(), ends.size());
        EXPECT_EQ(files.rotated, c.rotated) << "limit " << c.limit;
        EXPECT_EQ(files.fd == -1 ? "" : memfd_text(files.fd), c.current) << "limit " << c.limit;
        if (files.fd != -1)
            close(files.fd);
    }
}

// A file that cannot be opened drops the line that found it closed; the
// next line opens it again.
TEST(LogQueue, ALineThatCannotOpenTheFileIsDroppedAndTheNextTriesAgain)
{
    Files files;
    files.refuse = true;
    logqueue_file_t file = {&files.fd, &files.size, files_open, files_rotate, &files,
                            &files.lost, "test.log"};
    std::string bytes = "one\ntwo\n";
    uint32_t ends[] = {4, 8};

    logqueue_write_lines(&file, 0, bytes.data(), ends, 1);
    EXPECT_EQ(files.fd, -1);
    files.refuse = false;
    logqueue_write_lines(&file, 0, bytes.data(), ends, 2);
    ASSERT_NE(files.fd, -1);
    EXPECT_EQ(memfd_text(files.fd), "one\ntwo\n");
    EXPECT_EQ(files.size, 8);
    close(files.fd);
}

// Writes the lines as one batch under the file's bound of fsize bytes.
logqueue_lost_t write_batch(Files *files, const std::vector<std::string> &lines)
{
    logqueue_file_t file = {&files->fd, &files->size, files_open, files_rotate, files,
                            &files->lost, "test.log"};
    std::string bytes;
    std::vector<uint32_t> ends;
    for (const std::string &line : lines) {
        bytes += line;
        ends.push_back(static_cast<uint32_t>(bytes.size()));
    }
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    if (files->fsize != 0) {
        struct rlimit bound = {files->fsize, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &bound);
    }
    logqueue_lost_t ended = logqueue_write_lines(&file, 0, bytes.data(), ends.data(), ends.size());
    setrlimit(RLIMIT_FSIZE, &saved);
    return ended;
}

// Lines that cannot be written (a full disk, a file too large, a file that
// cannot be opened) are counted from the first; the file keeps whole lines
// only, and the first line written again hands the count and its time
// back. A failed write is logged once, at its first loss.
TEST(LogQueue, LostLinesAreCountedUntilALineIsWrittenAgain)
{
    struct Case {
        const char *name;
        bool full, refuse;
        rlim_t fsize;
        std::string kept;          // what the failing batches left
        uint64_t lost;
        std::vector<std::string> logged;
    };
    const std::string no_space =
        "error: [system: write:28:No space left on device], in logqueue_write_lines, "
        "unable to write to test.log";
    const std::string too_large =
        "error: [system: write:27:File too large], in logqueue_write_lines, "
        "unable to write to test.log";
    const std::vector<Case> cases = {
        {"disk full", true, false, 0, "", 6, {no_space}},
        {"cut inside a line", false, false, 12, "aaaa\nbbbb\n", 4, {too_large}},
        {"cut at a line's end", false, false, 10, "aaaa\nbbbb\n", 4, {too_large}},
        {"cut inside the first line", false, false, 3, "", 6, {too_large}},
        {"no file", false, true, 0, "", 6, {}},
    };
    LogCapture capture;
    capture.start();
    signal(SIGXFSZ, SIG_IGN);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logbuffer_clear(log_ring());
        Files files;
        files.full = c.full;
        files.refuse = c.refuse;
        files.fsize = c.fsize;

        time_t before = time(nullptr);
        logqueue_lost_t ended = write_batch(&files, {"aaaa\n", "bbbb\n", "cccc\n"});
        EXPECT_EQ(ended.lines, 0u);
        ended = write_batch(&files, {"dddd\n", "eeee\n", "ffff\n"});
        EXPECT_EQ(ended.lines, 0u);
        time_t after = time(nullptr);
        EXPECT_EQ(files.lost.lines, c.lost);
        if (!files.full && !files.refuse) {
            ASSERT_NE(files.fd, -1);
            EXPECT_EQ(memfd_text(files.fd), c.kept);
            EXPECT_EQ(files.size, static_cast<int64_t>(c.kept.size()));
        }
        EXPECT_EQ(ring_texts(), c.logged);

        // the disk has room again
        if (files.fd != -1 && files.full) {
            close(files.fd);
            files.fd = -1;
        }
        files.full = false;
        files.refuse = false;
        files.fsize = 0;
        ended = write_batch(&files, {"gggg\n"});
        EXPECT_EQ(ended.lines, c.lost);
        EXPECT_GE(ended.since, before);
        EXPECT_LE(ended.since, after);
        EXPECT_EQ(files.lost.lines, 0u);
        ASSERT_NE(files.fd, -1);
        EXPECT_EQ(memfd_text(files.fd), c.kept + "gggg\n");
        EXPECT_EQ(ring_texts(), c.logged) << "nothing more is logged";
        close(files.fd);
    }
    signal(SIGXFSZ, SIG_DFL);
}

} // namespace
