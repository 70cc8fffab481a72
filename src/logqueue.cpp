// A log file's queue of lines and its writer thread.
#include "logqueue.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "log.h"
#include "logentry.h"
#include "threads.h"

// Whether len more bytes fit: an empty queue takes a line of any length.
static bool logqueue_room(const logqueue_t *queue, size_t len)
{
    return queue->bytes.empty() || queue->bytes.size() + len <= LOGQUEUE_BYTES;
}

// Takes every queued line and hands it to the sink with the lock released.
// The caller holds the lock and has seen writing clear.
static void logqueue_write_locked(logqueue_t *queue)
{
    assert(!queue->writing);
    queue->writing = true;
    queue->writing_thread = pthread_self();
    queue->taken_bytes.swap(queue->bytes);
    queue->taken_ends.swap(queue->ends);
    uint64_t upto = queue->queued;
    // the room is free again
    pthread_cond_broadcast(&queue->done);
    pthread_mutex_unlock(&queue->lock);

    if (!queue->taken_ends.empty())
        queue->sink(queue->taken_bytes.data(), queue->taken_ends.data(),
                    queue->taken_ends.size());

    pthread_mutex_lock(&queue->lock);
    queue->taken_bytes.clear();
    queue->taken_ends.clear();
    // a line longer than the bound does not keep its block
    if (queue->taken_bytes.capacity() > 2 * LOGQUEUE_BYTES)
        std::vector<char>().swap(queue->taken_bytes);
    queue->writing = false;
    queue->written = upto;
    pthread_cond_broadcast(&queue->done);
}

// Whether the calling thread is the one writing a batch: a line it puts
// from inside the sink (a stop raised there) cannot wait for that batch.
// The caller holds the lock.
static bool logqueue_own_batch(const logqueue_t *queue)
{
    return queue->writing && pthread_equal(queue->writing_thread, pthread_self());
}

// Whether a put that leaves the queue as it is wakes the writer thread:
// one waiting for a first line, or one gathering lines when the queue
// reaches LOGQUEUE_WAKE_BYTES. The caller holds the lock.
static bool logqueue_wakes(logqueue_t *queue)
{
    bool wake = queue->writer == LOGQUEUE_IDLE ||
                (queue->writer == LOGQUEUE_GATHERING && queue->bytes.size() >= LOGQUEUE_WAKE_BYTES);
    if (wake)
        queue->writer = LOGQUEUE_BUSY;
    return wake;
}

void logqueue_put(logqueue_t *queue, const struct iovec *pieces, int count)
{
    size_t len = 0;
    for (int i = 0; i < count; i++)
        len += pieces[i].iov_len;
    if (count <= 0 || len == 0)
        return;

    pthread_mutex_lock(&queue->lock);

    while (!logqueue_room(queue, len) && !logqueue_own_batch(queue)) {
        if (!queue->threaded && !queue->writing) {
            logqueue_write_locked(queue);
            continue;
        }
        // a full queue is written at once
        if (queue->writer != LOGQUEUE_BUSY) {
            queue->writer = LOGQUEUE_BUSY;
            pthread_cond_signal(&queue->work);
        }
        pthread_cond_wait(&queue->done, &queue->lock);
    }

    for (int i = 0; i < count; i++) {
        const char *text = static_cast<const char *>(pieces[i].iov_base);
        queue->bytes.insert(queue->bytes.end(), text, text + pieces[i].iov_len);
        queue->ends.push_back(static_cast<uint32_t>(queue->bytes.size()));
    }
    queue->queued += count;
    uint64_t mine = queue->queued;

    if (queue->threaded) {
        // the wake-up is given after the unlock
        bool wake = logqueue_wakes(queue);
        pthread_mutex_unlock(&queue->lock);
        if (wake)
            pthread_cond_signal(&queue->work);
        return;
    }

    // no writer thread: the lines are written before the put returns
    while (queue->written < mine && !logqueue_own_batch(queue)) {
        if (!queue->writing)
            logqueue_write_locked(queue);
        else
            pthread_cond_wait(&queue->done, &queue->lock);
    }
    pthread_mutex_unlock(&queue->lock);
}

// After a batch, lets the next lines gather for LOGQUEUE_GATHER_MS, unless
// the queue fills to LOGQUEUE_WAKE_BYTES first: under load the writer
// writes them in one batch and workers do not wake it for each line. The
// caller (the writer thread) holds the lock.
static void logqueue_gather(logqueue_t *queue)
{
    if (queue->bytes.size() >= LOGQUEUE_WAKE_BYTES)
        return;

    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += LOGQUEUE_GATHER_MS * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    queue->writer = LOGQUEUE_GATHERING;
    while (queue->writer == LOGQUEUE_GATHERING)
        if (pthread_cond_clockwait(&queue->work, &queue->lock, CLOCK_MONOTONIC, &deadline) ==
            ETIMEDOUT)
            return;
}

void *logqueue_thread(void *argument)
{
    auto *queue = static_cast<logqueue_t *>(argument);

    pthread_mutex_lock(&queue->lock);
    // a queue drained before its writer started stays without one
    queue->threaded = !queue->drained;
    for (;;) {
        logqueue_gather(queue);
        while (!queue->threaded || queue->writing || queue->ends.empty()) {
            queue->writer = LOGQUEUE_IDLE;
            pthread_cond_wait(&queue->work, &queue->lock);
        }
        queue->writer = LOGQUEUE_BUSY;
        logqueue_write_locked(queue);
    }
    return nullptr;
}

void logqueue_drain(logqueue_t *queue)
{
    pthread_mutex_lock(&queue->lock);
    queue->threaded = false;
    queue->drained = true;
    while (queue->written < queue->queued && !logqueue_own_batch(queue)) {
        if (!queue->writing)
            logqueue_write_locked(queue);
        else
            pthread_cond_wait(&queue->done, &queue->lock);
    }
    pthread_mutex_unlock(&queue->lock);
}

int logqueue_free(logqueue_t *queue)
{
    if (pthread_mutex_trylock(&queue->lock) != 0)
        return 0;
    pthread_mutex_unlock(&queue->lock);
    return 1;
}

size_t logqueue_write_all(int fd, const char *bytes, size_t len)
{
    size_t done = 0;

    while (done < len) {
        ssize_t written = write(fd, bytes + done, len - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    return done;
}

// Adds lines lost now to the file's tally; the first loss after a written
// line is logged when err names a failed write (an open failure has
// logged itself).
static void logqueue_lose(const logqueue_file_t *file, size_t lines, int err)
{
    if (lines == 0)
        return;
    bool first = file->lost->lines == 0;
    if (first)
        file->lost->since = time(nullptr);
    file->lost->lines += lines;
    if (first && err != 0)
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write to %s", err,
               strerror(err), "logqueue_write_lines", file->path);
}

// Hands the file's losses over to *ended, which may hold earlier ones of
// the same batch, once a line has been written.
static void logqueue_lost_end(const logqueue_file_t *file, logqueue_lost_t *ended)
{
    logqueue_lost_t *lost = file->lost;

    if (lost->lines == 0)
        return;
    if (ended->lines == 0)
        ended->since = lost->since;
    ended->lines += lost->lines;
    lost->lines = 0;
}

// Writes lines first .. last - 1 (their bytes from start) at the file's
// end in one write and adds what stays written to its size. A short write
// keeps the lines written whole: the part of the next one is cut off and
// the file's offset set back to the end of the last whole line.
static void logqueue_write_run(const logqueue_file_t *file, const char *bytes,
                               const uint32_t *ends, size_t first, size_t last, size_t start,
                               logqueue_lost_t *ended)
{
    int fd = *file->fd;
    size_t len = ends[last - 1] - start;

    errno = 0;
    size_t done = logqueue_write_all(fd, bytes + start, len);
    if (done == len) {
        *file->size += static_cast<int64_t>(len);
        logqueue_lost_end(file, ended);
        return;
    }
    int err = errno != 0 ? errno : EIO;

    size_t whole = first;
    while (whole < last && ends[whole] - start <= done)
        whole++;
    size_t kept = (whole > first ? ends[whole - 1] : start) - start;
    if (done > kept) {
        off_t end = static_cast<off_t>(*file->size) + static_cast<off_t>(kept);
        if (ftruncate(fd, end) != 0 || lseek(fd, end, SEEK_SET) != end)
            putlog(LOG_ERROR, "[system: ftruncate:%d:%s], in %s, part of a line stays in %s",
                   errno, strerror(errno), "logqueue_write_lines", file->path);
    }
    *file->size += static_cast<int64_t>(kept);
    if (whole > first)
        logqueue_lost_end(file, ended);
    logqueue_lose(file, last - whole, err);
}

logqueue_lost_t logqueue_write_lines(const logqueue_file_t *file, int64_t limit,
                                     const char *bytes, const uint32_t *ends, size_t count)
{
    logqueue_lost_t ended = {0, 0};
    // the first line not written yet, and its first byte
    size_t first = 0;
    size_t start = 0;

    for (size_t i = 0; i < count; i++) {
        size_t end = ends[i];
        if (*file->fd == -1) {
            // the run so far went to the file now closed
            assert(first == i);
            if (!file->open(file->context)) {
                logqueue_lose(file, 1, 0);
                first = i + 1;
                start = end;
                continue;
            }
        }
        if (limit <= 0 || *file->size + static_cast<int64_t>(end - start) < limit)
            continue;
        logqueue_write_run(file, bytes, ends, first, i + 1, start, &ended);
        first = i + 1;
        start = end;
        if (*file->size >= limit)
            file->rotate(file->context);
    }
    if (first < count && *file->fd != -1)
        logqueue_write_run(file, bytes, ends, first, count, start, &ended);
    return ended;
}

void log_writers_start(void)
{
    thread_create_internal(logqueue_thread, &log_native_queue);
    thread_create_internal(logqueue_thread, &logentry_access_queue);
    thread_create_internal(logqueue_thread, &logentry_extended_queue);
    thread_create_internal(logqueue_thread, &log_echo_queue);
}

void log_writers_drain(void)
{
    logqueue_drain(&logentry_access_queue);
    logqueue_drain(&logentry_extended_queue);
    logqueue_drain(&log_native_queue);
    logqueue_drain(&log_echo_queue);
}
