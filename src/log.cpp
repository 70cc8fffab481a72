// The native log: putlog(), the native log file and the ring of the last
// lines.
#include "log.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "compat.h"
#include "logline.h"
#include "logqueue.h"
#include "mem.h"
#include "startup.h"
#include "threads.h"

char logfile[256] = "";
uint32_t loglevel = 134217727;
int daemonize = 1;
int logfd = -1;
int64_t logsize = 0;
pthread_mutex_t logfile_lock = PTHREAD_MUTEX_INITIALIZER;
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;

const log_category_t log_categories[] = {
    { LOG_ALWAYS, "advice: ", nullptr },
    { LOG_REQUEST, "request: ", "requests" },
    { LOG_NETWORK, "network: ", "network" },
    { LOG_URLFILTER, "url filter: ", "url filtering" },
    { LOG_HEADER, "header: ", "header filtering" },
    { LOG_MIME, "mime filter: ", "mime filtering" },
    { LOG_COOKIE, "cookie filter: ", "cookie filtering" },
    { LOG_REDIRECT, "redirect: ", "redirections" },
    { LOG_TEMPLATE, "template: ", "templates" },
    { LOG_KEYWORD, "keyword filter: ", "keyword filtering" },
    { LOG_REWRITE, "rewriting: ", "rewriting" },
    { LOG_LIMITS, "limits: ", "limits" },
    { LOG_CACHE, "cache: ", "caching" },
    { LOG_PREFETCH, "prefetch: ", "prefetching" },
    { LOG_ICP, "ICP: ", "ICP" },
    { LOG_FORWARD, "forwarding: ", "forwarding" },
    { LOG_SYNC, "sync: ", "config syncronization" },
    { LOG_ANTIVIRUS, "antivirus: ", "antivirus" },
    { LOG_EXTERNAL, "external: ", "external parsers" },
    { LOG_ICAP, "ICAP: ", "ICAP" },
    { LOG_DNSBL, "dnsbl: ", "DNS blacklist" },
    { LOG_URLBL, "URL blacklist: ", "URL blacklist" },
    { LOG_URLCOMMAND, "URL command: ", "URL commands" },
    { LOG_MODULE, "module: ", "modules" },
    { LOG_SECURITY, "security: ", "security" },
    { LOG_WARNING, "warning: ", "warnings" },
    { LOG_ERROR, "error: ", "errors" },
    { LOG_PROFILES, "profiles: ", "profiles" },
    { LOG_DEBUG, "debug: ", "debug" },
    { LOG_VERIFY, "verify: ", nullptr },
};

const int log_categories_count = sizeof(log_categories) / sizeof(log_categories[0]);

// The process-wide ring until the process-wide record holds it: static,
// never freed; its own lock guards it.
static LOGBUFFER log_ring_global = {
    PTHREAD_RWLOCK_INITIALIZER, 0, LOGBUFFER_CAPACITY, nullptr, nullptr
};

// Set while the calling thread is inside putlog() or holds the ring's lock:
// a line raised then goes straight to standard error, so the log never
// waits for a lock its own thread holds and never recurses.
static thread_local int log_busy;
// Client identifier of the calling thread's last line, used by lines raised
// while the look-up itself is running.
static thread_local uint32_t log_clientid;

LOGBUFFER *log_ring(void)
{
    return &log_ring_global;
}

const char *log_prefix(int category)
{
    uint32_t value = static_cast<uint32_t>(category);

    if (value == 0)
        return log_categories[0].prefix;
    // a single bit: its row follows category 0 in bit order
    if ((value & (value - 1)) != 0)
        return "";
    int i = __builtin_ctz(value) + 1;
    if (i >= log_categories_count || log_categories[i].value != value)
        return "";
    return log_categories[i].prefix;
}

// The time stamp of the calling thread's last line: formatted again only
// when the second has changed.
struct log_stamp_t {
    time_t second = -1;
    char text[64];
    size_t length = 0;
};

static thread_local log_stamp_t log_stamp;

// Appends "%Y %m %d %H:%M:%S" of now.
static void log_stamp_put(logline_t *line)
{
    struct timeval tv;

    gettimeofday(&tv, nullptr);
    if (tv.tv_sec != log_stamp.second) {
        struct tm tm;
        time_t now = tv.tv_sec;
        localtime_r(&now, &tm);
        log_stamp.length = strftime(log_stamp.text, sizeof(log_stamp.text), "%Y %m %d %H:%M:%S", &tm);
        log_stamp.second = tv.tv_sec;
    }
    logline_bytes(line, log_stamp.text, log_stamp.length);
}

// Builds "%Y %m %d %H:%M:%S [%u] prefix text" into buffer (LOG_LINE_MAX
// bytes), leaving room for the newline; returns the length.
static size_t log_build(char *buffer, uint32_t clientid, int category,
                        const char *format, va_list ap)
{
    logline_t line = logline_start(buffer, LOG_LINE_MAX - 1);

    log_stamp_put(&line);
    logline_bytes(&line, " [", 2);
    logline_unsigned(&line, clientid);
    logline_bytes(&line, "] ", 2);
    logline_text(&line, log_prefix(category));
    logline_vformat(&line, format, ap);
    return logline_end(&line);
}

static size_t log_newline(char *line, size_t len)
{
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    line[len] = '\0';
    return len;
}

static void log_write_stderr(const char *line, size_t len)
{
    if (write(STDERR_FILENO, line, len) < 0)
        return;
}

void log_stderr(int category, const char *format, ...)
{
    char line[LOG_LINE_MAX];
    va_list ap;
    size_t len;

    va_start(ap, format);
    len = log_build(line, log_clientid, category, format, ap);
    va_end(ap);

    len = log_newline(line, len);
    log_write_stderr(line, len);
}

// The calling thread's held line (log_hold): armed until a file line comes,
// then that line, its newline included, and its ring entry (null for none)
// until the next line or a flush.
struct log_held_t {
    bool armed = false;
    size_t len = 0;
    LOGBUFFER_ENTRY *entry = nullptr;
    char text[LOG_LINE_MAX];
};

static thread_local log_held_t log_held;

// The calling thread's deferred lines (log_defer): ring entries, echo and
// file lines, newlines included, each line's end in its text.
struct log_deferred_t {
    bool on = false;
    int lines = 0;
    std::vector<LOGBUFFER_ENTRY *> entries;
    std::string echo;
    std::vector<size_t> echo_ends;
    std::string file;
    std::vector<size_t> file_ends;
};

static thread_local log_deferred_t log_deferred;

static LOGBUFFER_ENTRY *logbuffer_entry_take(LOGBUFFER *ring, const char *line);
static void logbuffer_link(LOGBUFFER *ring, LOGBUFFER_ENTRY **entries, int count);

// Links the held line's ring entry and entry (either may be null) into the
// process-wide ring, in that order, in one hold of its lock.
static void log_ring_link(LOGBUFFER_ENTRY *entry)
{
    LOGBUFFER_ENTRY *entries[2];
    int count = 0;

    if (log_held.entry != nullptr)
        entries[count++] = log_held.entry;
    log_held.entry = nullptr;
    if (entry != nullptr)
        entries[count++] = entry;
    if (count > 0)
        logbuffer_link(log_ring(), entries, count);
}

// Opens the native log when closed; false when it cannot be. The caller
// holds logfile_lock.
static bool log_file_open(void)
{
    if (logfd != -1)
        return true;
    logfd = s_open64(logfile, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (logfd == -1)
        return false;
    off_t end = lseek(logfd, 0, SEEK_END);
    logsize = end > 0 ? end : 0;
    return true;
}

static bool log_file_open_sink(void *context)
{
    (void) context;
    return log_file_open();
}

static void log_file_rotate(void *context)
{
    (void) context;
    log_rotate(&logfd, logfile);
}

// Lines of the native log not written since the last one written;
// guarded by logfile_lock.
static logqueue_lost_t log_file_lost;

// Whether the native log's last line could not be written.
static bool log_file_losing(void)
{
    pthread_mutex_lock(&logfile_lock);
    bool losing = log_file_lost.lines != 0;
    pthread_mutex_unlock(&logfile_lock);
    return losing;
}

// "%Y %m %d %H:%M:%S" of when in local time, as the lines' own stamps.
static void log_time_text(time_t when, char *text, size_t size)
{
    struct tm tm;

    localtime_r(&when, &tm);
    if (strftime(text, size, "%Y %m %d %H:%M:%S", &tm) == 0)
        text[0] = '\0';
}

void log_lost_report(const char *path, const logqueue_lost_t *lost)
{
    char since[64];

    if (lost->lines == 0)
        return;
    log_time_text(lost->since, since, sizeof(since));
    unsigned long long records = lost->lines;
    putlog(LOG_ERROR, "%llu records could not be written to %s since %s", records, path, since);
    if (log_file_losing())
        log_stderr(LOG_ERROR, "%llu records could not be written to %s since %s", records, path,
                   since);
}

// The native log queue's sink: appends a batch of lines, opening the log
// when closed and rotating it when full. Takes logfile_lock. Its lost
// lines are counted only to tell whether it can be written now.
static void log_file_sink(const char *bytes, const uint32_t *ends, size_t count)
{
    static const logqueue_file_t file = {
        &logfd, &logsize, log_file_open_sink, log_file_rotate, nullptr, &log_file_lost, logfile,
    };

    // a line raised by the rotation or a failed write goes to standard
    // error, as inside putlog()
    log_busy++;
    pthread_mutex_lock(&logfile_lock);
    logqueue_write_lines(&file, LOG_SIZE_LIMIT, bytes, ends, count);
    pthread_mutex_unlock(&logfile_lock);
    log_busy--;
}

logqueue_t log_native_queue(log_file_sink);

// The foreground echo's sink: a batch of lines to standard output (nothing
// when it is closed).
static void log_echo_sink(const char *bytes, const uint32_t *ends, size_t count)
{
    logqueue_write_all(STDOUT_FILENO, bytes, count > 0 ? ends[count - 1] : 0);
}

logqueue_t log_echo_queue(log_echo_sink);

// Queues the thread's held line and line (null: none) for the native log,
// next to each other. The held line and the next are two lines of the
// file: one that fills the log is rotated before the next.
static void log_file_write(const char *line, size_t len)
{
    struct iovec pieces[2];
    int count = 0;

    if (log_held.len > 0)
        pieces[count++] = {log_held.text, log_held.len};
    if (line != nullptr)
        pieces[count++] = {const_cast<char *>(line), len};
    logqueue_put(&log_native_queue, pieces, count);
    log_held.len = 0;
}

// The file's part of putlog(): an armed hold takes the line instead.
static void log_file_line(const char *line, size_t len)
{
    if (!log_held.armed) {
        log_file_write(line, len);
        return;
    }
    log_held.armed = false;
    if (log_held.len > 0 || len > sizeof(log_held.text))
        FATAL_ASSERT();
    memcpy(log_held.text, line, len);
    log_held.len = len;
}

// Queues the deferred lines of text (ends: each line's end) as lines.
static void log_defer_put(logqueue_t *queue, std::string *text, std::vector<size_t> *ends)
{
    std::vector<struct iovec> pieces(ends->size());
    size_t begin = 0;
    for (size_t i = 0; i < ends->size(); i++) {
        pieces[i] = {&(*text)[begin], (*ends)[i] - begin};
        begin = (*ends)[i];
    }
    logqueue_put(queue, pieces.data(), static_cast<int>(pieces.size()));
    text->clear();
    ends->clear();
}

void log_defer(void)
{
    log_deferred.on = true;
}

void log_defer_flush(void)
{
    log_deferred_t &d = log_deferred;
    log_busy++;
    for (LOGBUFFER_ENTRY *entry : d.entries)
        logbuffer_link(log_ring(), &entry, 1);
    d.entries.clear();
    if (!d.echo_ends.empty())
        log_defer_put(&log_echo_queue, &d.echo, &d.echo_ends);
    if (!d.file_ends.empty())
        log_defer_put(&log_native_queue, &d.file, &d.file_ends);
    d.lines = 0;
    log_busy--;
}

void log_defer_end(void)
{
    log_defer_flush();
    log_deferred.on = false;
}

// putlog()'s part while deferring: keeps the line's ring entry (null for
// none) and, when selected, its echo and file lines.
static void log_defer_keep(LOGBUFFER_ENTRY *entry, bool selected, const char *line, size_t len)
{
    log_deferred_t &d = log_deferred;
    if (d.lines >= LOG_DEFER_MAX)
        log_defer_flush();
    d.lines++;
    if (entry != nullptr)
        d.entries.push_back(entry);
    if (!selected)
        return;
    if (daemonize == 0) {
        d.echo.append(line, strlen(line));
        d.echo_ends.push_back(d.echo.size());
    }
    if (logfile[0] != '\0') {
        d.file.append(line, len);
        d.file_ends.push_back(d.file.size());
    }
}

void log_hold(void)
{
    log_hold_flush();
    log_held.armed = true;
}

void log_hold_flush(void)
{
    log_held.armed = false;
    log_ring_link(nullptr);
    if (log_held.len == 0)
        return;
    log_file_write(nullptr, 0);
}

void putlog(int category, const char *format, ...)
{
    char line[LOG_LINE_MAX];
    uint32_t clientid;
    va_list ap;
    size_t len;

    if (category == LOG_DEBUG && !(loglevel & LOG_DEBUG))
        return;

    if (log_busy) {
        va_start(ap, format);
        len = log_build(line, log_clientid, category, format, ap);
        va_end(ap);
        len = log_newline(line, len);
        log_write_stderr(line, len);
        return;
    }

    log_busy = 1;

    clientid = thread_get_clientid();
    log_clientid = clientid;

    va_start(ap, format);
    len = log_build(line, clientid, category, format, ap);
    va_end(ap);

    bool selected = category == LOG_ALWAYS || (static_cast<uint32_t>(category) & loglevel);
    LOGBUFFER_ENTRY *entry =
        category != LOG_DEBUG ? logbuffer_entry_take(log_ring(), line) : nullptr;
    // a deferred line's ring entry is kept with it, a held line's waits
    // with it
    bool deferred = log_deferred.on;
    if (!deferred) {
        if (selected && logfile[0] != '\0' && log_held.armed)
            log_held.entry = entry;
        else
            log_ring_link(entry);
    }

    len = log_newline(line, len);

    if (startup_echo_errors.load(std::memory_order_relaxed) && category == LOG_ERROR)
        log_write_stderr(line, len);
    if (deferred) {
        log_defer_keep(entry, selected, line, len);
    } else if (selected) {
        if (daemonize == 0) {
            // as a C string: a line stops at a byte 0 on standard output
            struct iovec echo = {line, strlen(line)};
            logqueue_put(&log_echo_queue, &echo, 1);
        }
        if (logfile[0] != '\0')
            log_file_line(line, len);
    }

    log_busy = 0;
}

// Frees one entry that has been unlinked, its text with it (one block).
static void logbuffer_entry_free(LOGBUFFER_ENTRY *entry)
{
    if (entry->text == nullptr)
        FATAL_ASSERT();

    free(entry);
}

// Unlinks the oldest entry and gives it back; the caller holds the write
// lock, and frees the entry.
static LOGBUFFER_ENTRY *logbuffer_unlink_oldest(LOGBUFFER *ring)
{
    LOGBUFFER_ENTRY *entry = ring->oldest;

    if (entry == nullptr)
        FATAL_ASSERT();

    ring->oldest = entry->newer;
    if (ring->oldest != nullptr)
        ring->oldest->older = nullptr;
    else
        ring->newest = nullptr;

    ring->count--;
    return entry;
}

// Unlinks and frees the oldest entry; the caller holds the write lock.
static void logbuffer_drop_oldest(LOGBUFFER *ring)
{
    logbuffer_entry_free(logbuffer_unlink_oldest(ring));
}

static void logbuffer_lock(LOGBUFFER *ring)
{
    log_busy++;
    pthread_mutex_lock(&ring->writers);
    pthread_rwlock_wrlock(&ring->lock);
}

static void logbuffer_unlock(LOGBUFFER *ring)
{
    pthread_rwlock_unlock(&ring->lock);
    pthread_mutex_unlock(&ring->writers);
    log_busy--;
}

// A new entry holding a copy of line in the same block.
static LOGBUFFER_ENTRY *logbuffer_entry_new(const char *line)
{
    size_t len = strlen(line);
    size_t size = sizeof(LOGBUFFER_ENTRY) + len + 1;
    auto *entry = static_cast<LOGBUFFER_ENTRY *>(xmalloc_uncleared(size));

    if (entry == nullptr)
        FATAL_ALLOC(size);
    entry->older = nullptr;
    entry->newer = nullptr;
    entry->text = reinterpret_cast<char *>(entry + 1);
    memcpy(entry->text, line, len + 1);
    return entry;
}

// A new entry for line, made before the ring's lock is taken; null while
// the ring is off (an unlocked look spares the allocation).
static LOGBUFFER_ENTRY *logbuffer_entry_take(LOGBUFFER *ring, const char *line)
{
    if (__atomic_load_n(&ring->capacity, __ATOMIC_RELAXED) == 0)
        return nullptr;
    return logbuffer_entry_new(line);
}

// Links count new entries, oldest first, in one hold of the write lock; the
// lines they push out are freed after it is released. Entries that find
// the ring switched off under the lock are freed again.
static void logbuffer_link(LOGBUFFER *ring, LOGBUFFER_ENTRY **entries, int count)
{
    LOGBUFFER_ENTRY *dropped[2] = {nullptr, nullptr};
    int drops = 0;

    assert(count >= 1 && count <= 2);
    logbuffer_lock(ring);

    if (ring->capacity == 0) {
        logbuffer_unlock(ring);
        for (int i = 0; i < count; i++)
            logbuffer_entry_free(entries[i]);
        return;
    }

    for (int i = 0; i < count; i++) {
        LOGBUFFER_ENTRY *entry = entries[i];
        entry->older = ring->newest;
        if (ring->newest != nullptr)
            ring->newest->newer = entry;
        else
            ring->oldest = entry;
        ring->newest = entry;
        ring->count++;
        // a full ring gives up its oldest line
        if (ring->count > ring->capacity)
            dropped[drops++] = logbuffer_unlink_oldest(ring);
    }
    // only a capacity lowered since (logbuffer_resize drops lines itself)
    // could leave more
    while (ring->count > ring->capacity)
        logbuffer_drop_oldest(ring);

    logbuffer_unlock(ring);

    for (int i = 0; i < drops; i++)
        logbuffer_entry_free(dropped[i]);
}

void logbuffer_add(LOGBUFFER *ring, const char *line)
{
    LOGBUFFER_ENTRY *entry = logbuffer_entry_take(ring, line);

    if (entry != nullptr)
        logbuffer_link(ring, &entry, 1);
}

void logbuffer_resize(LOGBUFFER *ring, int capacity)
{
    if (capacity < 0)
        return;

    logbuffer_lock(ring);

    while (ring->count > capacity)
        logbuffer_drop_oldest(ring);
    __atomic_store_n(&ring->capacity, capacity, __ATOMIC_RELAXED);

    logbuffer_unlock(ring);
}

void logbuffer_clear(LOGBUFFER *ring)
{
    logbuffer_lock(ring);

    while (ring->count > 0)
        logbuffer_drop_oldest(ring);

    logbuffer_unlock(ring);
}
