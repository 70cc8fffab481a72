// The native log: putlog() and the ring of the last lines.
//
// putlog() builds one line (local time, client identifier of the calling
// thread, category prefix, text), copies it into the ring, echoes it on
// standard output in the foreground and, when the category is selected by
// the log level, puts it on the native log's queue (src/logqueue.h), whose
// writer appends it to the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <string>

enum {
    LOG_ALWAYS = 0,
    LOG_REQUEST = 1,
    LOG_NETWORK = 2,
    LOG_URLFILTER = 4,
    LOG_HEADER = 8,
    LOG_MIME = 16,
    LOG_COOKIE = 32,
    LOG_REDIRECT = 64,
    LOG_TEMPLATE = 128,
    LOG_KEYWORD = 256,
    LOG_REWRITE = 512,
    LOG_LIMITS = 1024,
    LOG_CACHE = 2048,
    LOG_PREFETCH = 4096,
    LOG_ICP = 8192,
    LOG_FORWARD = 16384,
    LOG_SYNC = 32768,
    LOG_ANTIVIRUS = 65536,
    LOG_EXTERNAL = 131072,
    LOG_ICAP = 262144,
    LOG_DNSBL = 524288,
    LOG_URLBL = 1048576,
    LOG_URLCOMMAND = 2097152,
    LOG_MODULE = 4194304,
    LOG_SECURITY = 8388608,
    LOG_WARNING = 16777216,
    LOG_ERROR = 33554432,
    LOG_PROFILES = 67108864,
    LOG_DEBUG = 134217728,
    LOG_VERIFY = 268435456,
};

// Most bytes in one line, its newline and terminating zero included.
#define LOG_LINE_MAX 8192

void putlog(int category, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The calling thread's next native log file line is held back and written
// with the line of the same thread that follows it: in one write to the
// file's queue and in one hold of the ring's lock (two lines of one
// request cost one hold of each lock). log_hold_flush() queues a held line
// at once and ends the hold; every send on a socket does it first, so a
// held line is queued before anything goes out. Standard output gets every
// line as putlog() builds it.
void log_hold(void);
void log_hold_flush(void);

// From log_defer() on, the calling thread's lines are kept back, in order,
// and go to the ring, the native log and standard output at
// log_defer_flush(), the file's in one put; log_defer_end() flushes and
// ends the deferral. A thread that holds a lock other threads wait for
// (the cache's cleaner) logs meanwhile without waiting for the log's
// locks. At most LOG_DEFER_MAX lines wait: the next flushes them first.
// Lines to standard error are not kept back.
#define LOG_DEFER_MAX 1024
void log_defer(void);
void log_defer_flush(void);
void log_defer_end(void);

// Builds a line like putlog() and writes it to standard error with one
// write(), taking no lock. putlog() uses it for lines raised while the same
// thread is already inside the log; the fatal stop for its nested lines.
void log_stderr(int category, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Says in the native log that lost->lines records of the log file at
// path could not be written since lost->since, once a record of that file
// has been written again; the line goes to standard error too while the
// native log cannot be written either (its last line was lost). Nothing
// when lost->lines is 0. The caller holds no log lock.
struct logqueue_lost_t;
void log_lost_report(const char *path, const logqueue_lost_t *lost);

// One log category: its value, the prefix of its lines and the word the
// help text of -d prints for it (null for categories -d does not offer).
struct log_category_t {
    uint32_t value;
    const char *prefix;
    const char *word;
};

// Every category in increasing value, LOG_ALWAYS first.
extern const log_category_t log_categories[];
extern const int log_categories_count;

// Prefix of a category's lines; "" for values that are not one category.
const char *log_prefix(int category);

// Rotation of a full log (src/logrotate.cpp), shared by the native, access
// and extended logs. The caller holds the log's own lock. The file is
// synced and closed (by the log closer when it runs, after the caller has
// let go of the lock) and *fd becomes -1; then, by PROCESS_OLD_LOGS: 0 deletes
// it; any other value moves it with time_stamped_rename() and unlinks the
// old path only when the move succeeded (a path without "/" is deleted
// whatever the value); 1 also queues the moved name for zip_files(). A
// file that could not be moved stays, and the next line reopens it and
// appends. Lock order: the log's lock, then ziplist_lock.
void log_rotate(int *fd, const char *path);

// The log closer: a service thread that syncs and closes the files of
// rotated logs, so that no writer holds a log's lock across a sync. It
// holds at most LOG_CLOSER_QUEUE_MAX descriptors; a rotation that finds it
// full (or not taking any) syncs and closes the file itself.
// log_closer_thread (thread_create_internal; argument unused) calls
// log_closer_start() and then log_closer_next() for ever. log_closer_next:
// waits for a queued descriptor, syncs and closes it. log_closer_drain
// (shutdown): syncs and closes every queued descriptor now; later
// rotations sync and close their files themselves.
#define LOG_CLOSER_QUEUE_MAX 8
void *log_closer_thread(void *argument);
void log_closer_start(void);
void log_closer_next(void);
void log_closer_drain(void);

// Moves path to "<dir>/<YYYYmmddHHMMSS>-<base>" in local time, at most 254
// characters, never replacing a file: a name already taken gets ".1",
// ".2", ... added. Returns the new name as a new string the caller frees;
// "" (moving nothing) for a path without "/"; null when the move failed,
// which is logged in the error category.
char *time_stamped_rename(const char *path);

// Moved logs waiting for compression, oldest first. Made empty at start,
// lives until exit; ziplist_lock guards it. add_to_ziplist() appends a
// copy and returns the number of names queued; zip_files() removes them.
extern std::list<std::string> zip_list;
extern pthread_mutex_t ziplist_lock;
int add_to_ziplist(const std::string &name);

// Timer callback (argument ignored): gzip-compresses the first queued name
// to "<name>.gz", one file per call. The original is deleted only after a
// complete copy (an empty one is kept beside its ".gz"); a failed copy is
// removed and the name stays first for the next call; a name that no
// longer exists leaves the queue. Holds ziplist_lock only to read and
// remove names, and takes no log lock.
void zip_files(void *argument);

// Test seam: the clock and the rename under time_stamped_rename(), and the
// sync of a rotated log.
// logrotate_calls holds the system's functions; tests swap single members
// and put logrotate_calls_default back. Not a run-time feature.
struct logrotate_calls_t {
    time_t (*time_call)(time_t *now);
    int (*renameat2_call)(int olddirfd, const char *oldpath, int newdirfd,
                          const char *newpath, unsigned int flags);
    int (*fsync_call)(int fd);
};

extern logrotate_calls_t logrotate_calls;
extern const logrotate_calls_t logrotate_calls_default;

// Native log settings and state (command line: -l, -d, -f, -J, -j).
// logfd and logsize are guarded by logfile_lock, as are the writes to the
// file and its rotation. log_native_queue holds the lines on their way to
// the file.
extern char logfile[256];
extern uint32_t loglevel;
extern int daemonize;
extern int logfd;
extern int64_t logsize;
extern pthread_mutex_t logfile_lock;
struct logqueue_t;
extern logqueue_t log_native_queue;
// The lines echoed on standard output in the foreground (-f), on their way.
extern logqueue_t log_echo_queue;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;

// One line of the ring; older is null for the oldest, newer for the newest.
// Created by logbuffer_add() in one block with its text, which text points
// into; freed, text and all, when it leaves the ring.
struct LOGBUFFER_ENTRY {
    LOGBUFFER_ENTRY *older;
    LOGBUFFER_ENTRY *newer;
    char *text;
};

// The ring of the last lines, newest first. lock guards every other field;
// readers walk from newest under the read lock. capacity 0 switches the
// ring off. A writer takes writers, then lock: one writer at a time waits
// on the read-write lock, the others sleep on the mutex (writers that all
// wait on the read-write lock spin while its holder is preempted).
struct LOGBUFFER {
    pthread_rwlock_t lock;
    int count;
    int capacity;
    LOGBUFFER_ENTRY *newest;
    LOGBUFFER_ENTRY *oldest;
    pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
};

#define LOGBUFFER_CAPACITY 1000

// The process-wide ring: static, capacity 1000 at start, never freed.
LOGBUFFER *log_ring(void);

void logbuffer_add(LOGBUFFER *ring, const char *line);
void logbuffer_resize(LOGBUFFER *ring, int capacity);
void logbuffer_clear(LOGBUFFER *ring);
