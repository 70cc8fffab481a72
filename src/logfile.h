// Appending lines to a log file every thread writes: the native log and the
// access and extended records.
//
// The descriptor is opened with O_APPEND and each write is a pwritev2()
// with RWF_APPEND: the kernel puts every write whole at the end of the file,
// so writers hold the file's lock shared across their write and never wait
// for one another's system call. The lock is taken exclusively to open the
// file, to rotate it and to close it, so no write meets a closed or reused
// descriptor. A writer reserves its bytes in the size before it writes: the
// write that brings the size to LOG_SIZE_LIMIT is the file's last and its
// writer rotates the file (log_rotate); a writer that finds the file full
// waits for that rotation and writes to the next file. The first write
// after an open is made under the exclusive lock, so a file that was full
// when opened (one that could not be moved aside) still takes that line
// before its next rotation, as every later open does.
//
// A thread's lines reach the file in the order it writes them; lines of
// different threads never interleave within a line.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

struct logfile_t {
    const char *path;           // empty: the log is not written
    int *fd;                    // -1 while closed
    int64_t *size;              // bytes in the open file, reserved ones included
    pthread_rwlock_t *lock;     // shared: writing; exclusive: fd, opening, rotation
    // Opens *fd (O_APPEND) and sets *size to the file's length; false, having
    // logged what it must, when the file cannot be opened. Called with the
    // lock held exclusively.
    bool (*open)(const logfile_t *log);
};

// Appends count pieces (lines, each whole, at most 2) with one system call,
// unless a piece before the last fills the file: it is then rotated after
// that piece and the rest go to the next file. Opens the file when closed;
// lines of a file that cannot be opened are dropped. Takes the file's lock.
void logfile_append(const logfile_t *log, const struct iovec *pieces, int count);

// Test seam: the write of logfile_append(). logfile_calls holds the
// system's function; tests swap it and put logfile_calls_default back. Not
// a run-time feature.
struct logfile_calls_t {
    ssize_t (*pwritev2_call)(int fd, const struct iovec *pieces, int count, off_t offset,
                             int flags);
};

extern logfile_calls_t logfile_calls;
extern const logfile_calls_t logfile_calls_default;
