// A log file's queue of lines and the thread that writes them.
//
// A thread that logs copies its line into the file's queue and goes on;
// the queue's writer thread hands every line queued so far to the file's
// sink in one batch, in the order the lines were put, so that no worker
// waits for the file's lock or for a write to the disk. The queue holds at
// most LOGQUEUE_BYTES: a put that finds no room waits until the writer has
// taken the lines before it (a line is never dropped; one longer than the
// bound waits for an empty queue).
//
// Until the writer thread runs (start-up, programs that never start it)
// and once the queue has been drained at shutdown, logqueue_put() writes
// the queued lines itself before it returns: the file is then written as
// each line comes, as without a queue.
//
// The sink runs in one thread at a time (the writer, or a putting thread
// while there is no writer), never under the queue's lock, and takes the
// file's own lock itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/uio.h>
#include <vector>

#define LOGQUEUE_BYTES (256 * 1024)
// An idle writer thread is woken by a line and writes it at once; after
// each batch it lets lines gather for LOGQUEUE_GATHER_MS, or until
// LOGQUEUE_WAKE_BYTES are queued, before it writes the next: a line
// reaches its file within a few milliseconds, and under load the workers
// do not wake the writer for each line.
#define LOGQUEUE_GATHER_MS 5
#define LOGQUEUE_WAKE_BYTES (64 * 1024)

// What the writer thread does: writes (or is about to), waits for a first
// line, or waits for more lines to gather.
enum { LOGQUEUE_BUSY, LOGQUEUE_IDLE, LOGQUEUE_GATHERING };

// Writes count lines: line i is bytes[ends[i - 1]] .. bytes[ends[i] - 1]
// (from 0 for the first).
typedef void (*logqueue_sink_t)(const char *bytes, const uint32_t *ends, size_t count);

// One queue. lock guards every field but sink; taken holds the batch being
// written and is used only by the thread that set writing.
struct logqueue_t {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // the writer waits here for lines
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    // putters wait here for room, or for their lines to be written
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;
    logqueue_sink_t sink;
    std::vector<char> bytes;
    std::vector<uint32_t> ends;
    std::vector<char> taken_bytes;
    std::vector<uint32_t> taken_ends;
    // lines ever put, and of those the ones the sink has written
    uint64_t queued = 0;
    uint64_t written = 0;
    bool writing = false;
    // the thread writing the batch while writing is set
    pthread_t writing_thread{};
    // a writer thread takes the lines; puts return once queued
    bool threaded = false;
    // drained for the stop: no writer thread takes the lines again
    bool drained = false;
    // what the writer thread is doing (a put wakes it when it waits)
    int writer = LOGQUEUE_BUSY;

    constexpr explicit logqueue_t(logqueue_sink_t s) : sink(s) {}
};

// Queues the count pieces as lines, one line per piece, next to each other
// in the queue (no other thread's line comes between them).
void logqueue_put(logqueue_t *queue, const struct iovec *pieces, int count);

// The writer thread (argument: the queue; thread_create_internal): from now
// on puts return once queued, and it writes what they queue, for ever.
void *logqueue_thread(void *queue);

// Writes every line queued so far and makes later puts write their lines
// themselves (shutdown: nothing queued is lost at exit). A stop raised in
// the sink by the thread writing a batch does not wait for that batch (it
// would wait for itself): what that thread puts from then on stays queued.
void logqueue_drain(logqueue_t *queue);

// 1 when nobody holds the queue's lock (signal handlers check that the
// log can be entered).
int logqueue_free(logqueue_t *queue);

// Lines of a log file that could not be written (the file could not be
// opened, or a write failed: a full disk), since the first of them; none
// when lines is 0.
struct logqueue_lost_t {
    uint64_t lines;
    time_t since;
};

// A log file as its sink writes it: the descriptor (-1 while closed), the
// bytes in the file and the lines lost since the last one written,
// guarded by the file's own lock; path names it in the line of a failed
// write; open opens a closed file at its end (false when it cannot: the
// line is lost); rotate moves a full one away and leaves *fd -1.
struct logqueue_file_t {
    int *fd;
    int64_t *size;
    bool (*open)(void *context);
    void (*rotate)(void *context);
    void *context;
    logqueue_lost_t *lost;
    const char *path;
};

// Writes count lines of a batch to a log file: each run of lines in one
// write, the file opened when it is closed and rotated, as after a line
// of its own, once a line has brought its size to limit (0: no limit).
// A write that stops short keeps the lines written whole and cuts the
// rest of a line it wrote in part off again, so that the file holds whole
// lines only; the first failed write after a written line is logged. The
// lines not written are added to *file->lost; once a line is written
// again, the losses before it are handed back (lines 0 when there were
// none) and *file->lost is cleared. The caller holds the file's lock and
// reports the losses handed back (log_lost_report) once it has let go.
logqueue_lost_t logqueue_write_lines(const logqueue_file_t *file, int64_t limit,
                                     const char *bytes, const uint32_t *ends, size_t count);

// Writes len bytes to fd, a short write going on with the rest; returns
// the bytes written (fewer after an error).
size_t logqueue_write_all(int fd, const char *bytes, size_t len);

// The writers of the native and request logs' queues and of the
// foreground echo's: started with the
// service threads; drained as the last shutdown steps, the native log last
// (the other two may log into it).
void log_writers_start(void);
void log_writers_drain(void);
