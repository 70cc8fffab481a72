// Appending lines to a log file every thread writes, without a lock held
// exclusively across the write (see logfile.h for the protocol).
#include "logfile.h"

#include <cassert>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

#include "log.h"

const logfile_calls_t logfile_calls_default = {
    pwritev2,
};

logfile_calls_t logfile_calls = logfile_calls_default;

static bool logfile_full(int64_t size)
{
    return LOG_SIZE_LIMIT > 0 && size >= LOG_SIZE_LIMIT;
}

static int64_t logfile_size(const logfile_t *log)
{
    return __atomic_load_n(log->size, __ATOMIC_RELAXED);
}

static void logfile_size_add(const logfile_t *log, int64_t bytes)
{
    __atomic_fetch_add(log->size, bytes, __ATOMIC_RELAXED);
}

// Rotates the file when it is open and full, and counts the next file from
// zero. Takes the lock exclusively: it waits until every write to the full
// file has returned.
static void logfile_rotate_full(const logfile_t *log)
{
    pthread_rwlock_wrlock(log->lock);
    if (*log->fd != -1 && logfile_full(logfile_size(log))) {
        log_rotate(log->fd, log->path);
        __atomic_store_n(log->size, 0, __ATOMIC_RELAXED);
    }
    pthread_rwlock_unlock(log->lock);
}

// The number of the first pieces written in one write when the file holds
// before bytes: up to and including the first that fills it.
static int logfile_take(int64_t before, const struct iovec *pieces, int count, int64_t *bytes)
{
    int64_t end = before;

    for (int i = 0; i < count; i++) {
        end += static_cast<int64_t>(pieces[i].iov_len);
        if (logfile_full(end) || i == count - 1) {
            *bytes = end - before;
            return i + 1;
        }
    }
    *bytes = 0;
    return 0;
}

// Writes the pieces whose bytes were reserved with one system call at the
// end of the file; gives back the bytes that were not written.
static void logfile_write(const logfile_t *log, int fd, const struct iovec *pieces, int count,
                          int64_t bytes)
{
    // RWF_APPEND (and O_APPEND): the offset is ignored, the file position
    // is neither used nor locked
    ssize_t written = logfile_calls.pwritev2_call(fd, pieces, count, 0, RWF_APPEND);
    int64_t kept = written > 0 ? static_cast<int64_t>(written) : 0;

    if (kept < bytes)
        logfile_size_add(log, kept - bytes);
}

// One write of the first pieces to the open file, with the lock held
// shared: returns how many were written, 0 when the file was found full
// (its last writer is about to rotate it; nothing was written). *filled:
// this write filled the file.
static int logfile_shared_put(const logfile_t *log, const struct iovec *pieces, int count,
                              bool *filled)
{
    int64_t total = 0;
    for (int i = 0; i < count; i++)
        total += static_cast<int64_t>(pieces[i].iov_len);

    int64_t before = __atomic_fetch_add(log->size, total, __ATOMIC_RELAXED);
    if (logfile_full(before)) {
        logfile_size_add(log, -total);
        return 0;
    }
    int64_t bytes;
    int taken = logfile_take(before, pieces, count, &bytes);
    if (bytes < total)
        logfile_size_add(log, bytes - total);
    logfile_write(log, *log->fd, pieces, taken, bytes);
    *filled = logfile_full(logfile_size(log));
    return taken;
}

// Opens the closed file and makes its first write with the lock held
// exclusively; rotates the file when that write filled it. Returns how
// many pieces were written; 0 when another writer opened the file first;
// -1 when it cannot be opened.
static int logfile_open_put(const logfile_t *log, const struct iovec *pieces, int count)
{
    pthread_rwlock_wrlock(log->lock);
    if (*log->fd != -1) {
        pthread_rwlock_unlock(log->lock);
        return 0;
    }
    if (!log->open(log)) {
        pthread_rwlock_unlock(log->lock);
        return -1;
    }
    assert(*log->fd != -1);

    int64_t bytes;
    int taken = logfile_take(logfile_size(log), pieces, count, &bytes);
    logfile_size_add(log, bytes);
    logfile_write(log, *log->fd, pieces, taken, bytes);
    if (logfile_full(logfile_size(log))) {
        log_rotate(log->fd, log->path);
        __atomic_store_n(log->size, 0, __ATOMIC_RELAXED);
    }
    pthread_rwlock_unlock(log->lock);
    return taken;
}

void logfile_append(const logfile_t *log, const struct iovec *pieces, int count)
{
    assert(count >= 1 && count <= 2);
    if (log->path[0] == '\0')
        return;

    while (count > 0) {
        pthread_rwlock_rdlock(log->lock);
        if (*log->fd == -1) {
            pthread_rwlock_unlock(log->lock);
            int taken = logfile_open_put(log, pieces, count);
            if (taken == -1)
                return;
            pieces += taken;
            count -= taken;
            continue;
        }
        bool filled = false;
        int taken = logfile_shared_put(log, pieces, count, &filled);
        pthread_rwlock_unlock(log->lock);

        // a full file is rotated before this writer's next line
        if (taken == 0 || filled)
            logfile_rotate_full(log);
        pieces += taken;
        count -= taken;
    }
}
