// The access log and the extended log: LogEntry, its code texts, the two
// line formats and the writing of both files.
#include "logentry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include "compat.h"
#include "log.h"
#include "logline.h"
#include "logqueue.h"
#include "mem.h"
#include "timewin.h"

char slogfile[256] = "";
char elogfile[256] = "";
int slogfd = -1;
int elogfd = -1;
int64_t slogsize = 0;
int64_t elogsize = 0;
pthread_mutex_t slogfile_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t elogfile_lock = PTHREAD_MUTEX_INITIALIZER;

const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

void logentry_clock_default(struct timeval *now)
{
    gettimeofday(now, nullptr);
}

void (*logentry_clock)(struct timeval *now) = logentry_clock_default;

// Texts of the cache codes 1 to 14 and the peer codes 1 to 19; any other
// code prints as UNSPECIFIED or NONE.
static const char *const logentry_cache_texts[] = {
    "UNSPECIFIED", "TCP_HIT", "TCP_MISS", "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS",
    "TCP_DENIED", "UDP_HIT", "UDP_MISS", "UDP_HIT_OBJ", "UDP_DENIED", "UDP_INVALID",
};

static const char *const logentry_peer_texts[] = {
    "NONE", "DIRECT", "FIREWALL_IP_DIRECT", "FIRST_PARENT_MISS", "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT", "SIBLING_HIT", "NO_DIRECT_FAIL", "NO_PARENT_DIRECT",
    "PARENT_HIT", "SINGLE_PARENT", "SOURCE_FASTEST", "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ", "PASSTHROUGH_PARENT", "SSL_PARENT_MISS", "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT", "CLOSEST_PARENT_MISS", "CLOEST_DIRECT",
};

static const int logentry_cache_count =
    sizeof(logentry_cache_texts) / sizeof(logentry_cache_texts[0]);
static const int logentry_peer_count =
    sizeof(logentry_peer_texts) / sizeof(logentry_peer_texts[0]);

// Month names of the extended log's date, never translated.
static const char *const logentry_months[] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

static const char *logentry_cache_text(int code)
{
    if (code < 0 || code >= logentry_cache_count)
        return logentry_cache_texts[0];
    return logentry_cache_texts[code];
}

static const char *logentry_peer_text(int code)
{
    if (code < 0 || code >= logentry_peer_count)
        return logentry_peer_texts[0];
    return logentry_peer_texts[code];
}

// A string field as printed; a field a caller left null prints empty.
static const char *logentry_text(const char *field)
{
    return field != nullptr ? field : "";
}

static size_t logentry_len(const char *field)
{
    return field != nullptr ? strlen(field) : 0;
}

// A field's block that holds the new text is used again, unless it is
// larger than this and than twice the text: a long URL's block is not kept
// for the short texts of the connection's later requests.
static const size_t LOGENTRY_KEEP_BLOCK = 256;

void logentry_set(char **field, const char *value)
{
    const char *text = value != nullptr ? value : "";
    size_t len = strlen(text);

    if (*field != nullptr) {
        size_t block = malloc_usable_size(*field);
        if (block > len && (block <= LOGENTRY_KEEP_BLOCK || block <= 2 * (len + 1))) {
            // the value may be a part of the field itself
            memmove(*field, text, len + 1);
            return;
        }
    }

    char *copy = static_cast<char *>(xmalloc_uncleared(len + 1));
    if (copy == nullptr)
        FATAL_ALLOC(len + 1);
    memcpy(copy, text, len + 1);

    free(*field);
    *field = copy;
}

LogEntry::LogEntry()
{
    cache_code = 0;
    peer_code = 0;
    client = nullptr;
    start_time = {};
    end_time = {};
    status = 0;
    size = 0;
    method = nullptr;
    url = nullptr;
    user = nullptr;
    peer = nullptr;
    mime = nullptr;
    useragent = nullptr;
    referer = nullptr;
    filter = nullptr;
    reason = nullptr;
    profiles = nullptr;
    interface_ip = nullptr;
    interface_port = nullptr;
    clientid = 0;

    char **strings[] = {
        &client, &method, &url, &user, &peer, &mime, &useragent, &referer,
        &filter, &reason, &profiles, &interface_ip, &interface_port,
    };
    for (char **field : strings)
        logentry_set(field, "");

    logentry_set(&client, "-");
    logentry_set(&method, "-");
    logentry_set(&user, "-");
    logentry_set(&useragent, "-");
    logentry_set(&referer, "-");

    Reset();
}

LogEntry::~LogEntry()
{
    char *strings[] = {
        client, method, url, user, peer, mime, useragent, referer,
        filter, reason, profiles, interface_ip, interface_port,
    };
    for (char *field : strings)
        free(field);
}

void LogEntry::Reset()
{
    logentry_clock(&start_time);
    cache_code = 0;
    peer_code = 0;
    status = 0;
    size = 0;
    // Like the URL: a request refused before its method is known shows
    // "-", never an empty field or the previous request's method.
    logentry_set(&method, "-");
    logentry_set(&url, "-");
    logentry_set(&peer, "-");
    logentry_set(&mime, "-");
    logentry_set(&filter, "-");
    logentry_set(&reason, "-");
    logentry_set(&profiles, "-");
}

LogEntry &LogEntry::set_cachecode(int code)
{
    cache_code = code;
    return *this;
}

LogEntry &LogEntry::set_peercode(int code)
{
    peer_code = code;
    return *this;
}

char *LogEntry::cachecode()
{
    return xstrdup(logentry_cache_text(cache_code));
}

char *LogEntry::peercode()
{
    return xstrdup(logentry_peer_text(peer_code));
}

// Room for a line: every string field (the interface address and port
// twice, as the extended line prints them; the client and the user three
// times, room for each blank to become "%20"), plus 1023 bytes for the code
// texts, numbers, date and punctuation.
static size_t logentry_room(const LogEntry *entry)
{
    const char *strings[] = {
        entry->client, entry->method, entry->url, entry->user, entry->peer,
        entry->mime, entry->useragent, entry->referer, entry->filter, entry->reason,
        entry->profiles, entry->interface_ip, entry->interface_port,
        entry->interface_ip, entry->interface_port,
    };
    size_t room = 1023 + 2 * (logentry_len(entry->client) + logentry_len(entry->user));

    for (const char *field : strings)
        room += logentry_len(field);
    return room;
}

static bool logentry_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Whether any of the eight bytes of word is a control byte (below 0x20, or
// 0x7F): the tests for a byte below n and for a zero byte, word-wide; both
// are exact for the question whether there is one.
static bool logentry_control_word(uint64_t word)
{
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t highs = 0x8080808080808080ULL;
    uint64_t below = (word - ones * 0x20) & ~word & highs;
    uint64_t del = word ^ (ones * 0x7F);
    uint64_t is_del = (del - ones) & ~del & highs;
    return (below | is_del) != 0;
}

// Turns every control byte after the leading newline into "?", so that a
// field can never start a line of its own. The formats hold no control
// byte but that newline. Eight bytes at a time where none is one.
static void logentry_sanitize(char *line, size_t len)
{
    size_t i = 1;

    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        memcpy(&word, line + i, sizeof(word));
        if (!logentry_control_word(word))
            continue;
        for (size_t j = i; j < i + 8; j++) {
            if (logentry_control(static_cast<unsigned char>(line[j])))
                line[j] = '?';
        }
    }
    for (; i < len; i++) {
        if (logentry_control(static_cast<unsigned char>(line[i])))
            line[i] = '?';
    }
}

// Ends a line built in a buffer of logentry_room() bytes, which is never
// cut; its length.
static size_t logentry_finish(logline_t *line)
{
    if (logline_free(line) == 0)
        FATAL_ASSERT();
    size_t len = logline_end(line);
    logentry_sanitize(line->text, len);
    return len;
}

// A string field as the lines print it; a field a caller left null prints
// empty.
static void logentry_put(logline_t *line, const char *field)
{
    if (field != nullptr)
        logline_text(line, field);
}

// The request lines separate their fields by blanks, and the client (the
// X-Forwarded-For text) and user fields may hold some ("1.2.3.4, 5.6.7.8",
// "anonymous@" and such a list, a user name with a blank) or be empty.
// Puts the field with each blank written "%20", or "-" for an empty one.
static void logentry_put_word(logline_t *line, const char *field)
{
    const char *text = logentry_text(field);

    if (*text == '\0') {
        logline_char(line, '-');
        return;
    }
    for (;;) {
        const char *blank = strchr(text, ' ');
        if (blank == nullptr) {
            logline_text(line, text);
            return;
        }
        logline_bytes(line, text, static_cast<size_t>(blank - text));
        logline_bytes(line, "%20", 3);
        text = blank + 1;
    }
}

// "%u.%.3d" of the start time: seconds, then milliseconds.
static void logentry_put_start(logline_t *line, const struct timeval *start)
{
    logline_unsigned(line, static_cast<unsigned>(start->tv_sec));
    logline_char(line, '.');
    logline_signed(line, static_cast<int>(start->tv_usec / 1000), 3);
}

// The access line: "\n%u.%.3d %d %s %s/%d %d %s %s %s %s/%s %s" of start
// time, elapsed milliseconds, client, cache code and status, size, method,
// URL, user, peer code and peer, MIME type. Sets the end time.
static size_t logentry_access_line(LogEntry *entry, logline_t *line)
{
    logentry_clock(&entry->end_time);

    logline_char(line, '\n');
    logentry_put_start(line, &entry->start_time);
    logline_char(line, ' ');
    logline_signed(line, timeval_diff_ms(&entry->start_time, &entry->end_time));
    logline_char(line, ' ');
    logentry_put_word(line, entry->client);
    logline_char(line, ' ');
    logline_text(line, logentry_cache_text(entry->cache_code));
    logline_char(line, '/');
    logline_signed(line, entry->status);
    logline_char(line, ' ');
    logline_signed(line, entry->size);
    logline_char(line, ' ');
    logentry_put(line, entry->method);
    logline_char(line, ' ');
    logentry_put(line, entry->url);
    logline_char(line, ' ');
    logentry_put_word(line, entry->user);
    logline_char(line, ' ');
    logline_text(line, logentry_peer_text(entry->peer_code));
    logline_char(line, '/');
    logentry_put(line, entry->peer);
    logline_char(line, ' ');
    logentry_put(line, entry->mime);
    return logentry_finish(line);
}

// The calling thread's last date of the extended log, formatted again
// only when the second has changed.
struct logentry_date_t {
    time_t second = -1;
    char text[64];
};

static thread_local logentry_date_t logentry_last_date;

// "[%d/%b/%Y:%H:%M:%S]" of the local time, with English month names.
static const char *logentry_date(time_t seconds)
{
    if (seconds != logentry_last_date.second) {
        struct tm tm;
        local_time_cached(seconds, &tm);
        snprintf(logentry_last_date.text, sizeof(logentry_last_date.text),
                 "[%02d/%s/%d:%02d:%02d:%02d]", tm.tm_mday, logentry_months[tm.tm_mon % 12],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        logentry_last_date.second = seconds;
    }
    return logentry_last_date.text;
}

// Puts a string field between double quotes.
static void logentry_put_quoted(logline_t *line, const char *field)
{
    logline_char(line, '"');
    logentry_put(line, field);
    logline_char(line, '"');
}

// The extended line: "\n\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\"
// %d %d \"%s\" \"%s\" %s \"%s %s\" \"%s\" \"%s:%s\"" of the record identifier
// (start time, client id, interface address and port), elapsed
// milliseconds, client, user, client id, date, method and URL, status,
// size, Referer, User-Agent, MIME type, filter and reason, profiles,
// interface address and port. Sets the end time.
static size_t logentry_extended_line(LogEntry *entry, logline_t *line)
{
    struct timeval now;

    logentry_clock(&now);
    const char *date = logentry_date(now.tv_sec);
    entry->end_time = now;

    logline_bytes(line, "\n\"", 2);
    logentry_put_start(line, &entry->start_time);
    logline_char(line, '-');
    logline_unsigned(line, entry->clientid);
    logline_char(line, '-');
    logentry_put(line, entry->interface_ip);
    logline_char(line, '-');
    logentry_put(line, entry->interface_port);
    logline_bytes(line, "\" ", 2);
    logline_signed(line, timeval_diff_ms(&entry->start_time, &entry->end_time));
    logline_char(line, ' ');
    logentry_put_word(line, entry->client);
    logline_char(line, ' ');
    logentry_put_quoted(line, entry->user);
    logline_bytes(line, " \"", 2);
    logline_unsigned(line, entry->clientid);
    logline_bytes(line, "\" ", 2);
    logline_text(line, date);
    logline_bytes(line, " \"", 2);
    logentry_put(line, entry->method);
    logline_char(line, ' ');
    logentry_put(line, entry->url);
    logline_bytes(line, "\" ", 2);
    logline_signed(line, entry->status);
    logline_char(line, ' ');
    logline_signed(line, entry->size);
    logline_char(line, ' ');
    logentry_put_quoted(line, entry->referer);
    logline_char(line, ' ');
    logentry_put_quoted(line, entry->useragent);
    logline_char(line, ' ');
    logentry_put(line, entry->mime);
    logline_bytes(line, " \"", 2);
    logentry_put(line, entry->filter);
    logline_char(line, ' ');
    logentry_put(line, entry->reason);
    logline_bytes(line, "\" ", 2);
    logentry_put_quoted(line, entry->profiles);
    logline_bytes(line, " \"", 2);
    logentry_put(line, entry->interface_ip);
    logline_char(line, ':');
    logentry_put(line, entry->interface_port);
    logline_char(line, '"');
    return logentry_finish(line);
}

// Builds one of the two lines into a new block of its room; null when the
// allocation is refused.
static char *logentry_build(LogEntry *entry, size_t (*build)(LogEntry *, logline_t *))
{
    size_t room = logentry_room(entry);
    char *text = static_cast<char *>(xmalloc_uncleared(room));

    if (text == nullptr)
        return nullptr;
    logline_t line = logline_start(text, room);
    build(entry, &line);
    return text;
}

char *LogEntry::Build()
{
    return logentry_build(this, logentry_access_line);
}

char *LogEntry::apache_Build()
{
    return logentry_build(this, logentry_extended_line);
}

// One of the two request logs: its globals, its legend and which of the
// two open-failure lines it reports.
struct logentry_file_t {
    const char *path;
    int *fd;
    int64_t *size;
    pthread_mutex_t *lock;
    const char *legend;
    int extended;
    logqueue_lost_t *lost;
};

// Records of each file not written since the last one written; guarded
// by the file's lock.
static logqueue_lost_t logentry_access_lost;
static logqueue_lost_t logentry_extended_lost;

static const logentry_file_t logentry_access = {
    slogfile, &slogfd, &slogsize, &slogfile_lock, access_legend, 0, &logentry_access_lost,
};

static const logentry_file_t logentry_extended = {
    elogfile, &elogfd, &elogsize, &elogfile_lock, apache_legend, 1, &logentry_extended_lost,
};

// Opens a closed log file at its end; an empty file gets the legend first.
// Returns -1, having logged the failure, when the file cannot be opened.
// The caller holds the file's lock.
static int logentry_open(const logentry_file_t *log)
{
    int fd = s_open64(log->path, O_RDWR | O_CREAT, 0640);

    if (fd == -1) {
        int err = errno;
        if (log->extended)
            putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", err,
                   strerror(err), "apache_Write", log->path);
        else
            putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", err,
                   strerror(err), "Write", log->path);
        return -1;
    }

    *log->fd = fd;

    off_t end = lseek(fd, 0, SEEK_END);
    *log->size = end > 0 ? end : 0;
    if (end != 0)
        return 0;

    size_t len = strlen(log->legend);
    if (write(fd, log->legend, len) < 0)
        return 0;
    *log->size = static_cast<int64_t>(len);
    return 0;
}

static bool logentry_open_sink(void *context)
{
    return logentry_open(static_cast<const logentry_file_t *>(context)) == 0;
}

static void logentry_rotate(void *context)
{
    auto *log = static_cast<const logentry_file_t *>(context);

    log_rotate(log->fd, log->path);
    *log->size = 0;
}

// Appends a batch of built lines to a log file, opening it when closed and
// rotating it when it has reached LOG_SIZE_LIMIT. Takes the file's lock.
// Records lost before one that is written are reported after it.
static void logentry_sink(const logentry_file_t *log, const char *bytes, const uint32_t *ends,
                          size_t count)
{
    const logqueue_file_t file = {
        log->fd, log->size, logentry_open_sink, logentry_rotate,
        const_cast<logentry_file_t *>(log), log->lost, log->path,
    };
    logqueue_lost_t ended = {0, 0};

    pthread_mutex_lock(log->lock);
    if (log->path[0] != '\0')
        ended = logqueue_write_lines(&file, LOG_SIZE_LIMIT, bytes, ends, count);
    pthread_mutex_unlock(log->lock);
    log_lost_report(log->path, &ended);
}

static void logentry_access_sink(const char *bytes, const uint32_t *ends, size_t count)
{
    logentry_sink(&logentry_access, bytes, ends, count);
}

static void logentry_extended_sink(const char *bytes, const uint32_t *ends, size_t count)
{
    logentry_sink(&logentry_extended, bytes, ends, count);
}

logqueue_t logentry_access_queue(logentry_access_sink);
logqueue_t logentry_extended_queue(logentry_extended_sink);

// Bytes of a line built on the writer's stack; a longer one is built in a
// block of its own.
static const size_t LOGENTRY_STACK_LINE = 4096;

// Builds one of the two lines and appends it to its log. The line is built
// even when the log is not written (it sets the end time).
static void logentry_write(LogEntry *entry, const logentry_file_t *log,
                           size_t (*build)(LogEntry *, logline_t *))
{
    char stack[LOGENTRY_STACK_LINE];
    size_t room = logentry_room(entry);
    char *text = stack;

    if (room > sizeof(stack)) {
        text = static_cast<char *>(xmalloc_uncleared(room));
        if (text == nullptr)
            return;
    }
    logline_t line = logline_start(text, room);
    size_t len = build(entry, &line);
    // the paths are set at start-up: a log not written queues nothing
    struct iovec piece = {text, log->path[0] != '\0' ? len : 0};
    logqueue_put(log->extended ? &logentry_extended_queue : &logentry_access_queue, &piece, 1);
    if (text != stack)
        free(text);
}

void LogEntry::Write()
{
    logentry_write(this, &logentry_access, logentry_access_line);
}

void LogEntry::apache_Write()
{
    logentry_write(this, &logentry_extended, logentry_extended_line);
}
