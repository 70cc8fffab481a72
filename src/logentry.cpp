// The access log and the extended log: LogEntry, its code texts, the two
// line formats and the writing of both files.
#include "logentry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "compat.h"
#include "log.h"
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

void logentry_set(char **field, const char *value)
{
    char *copy = xstrdup(value != nullptr ? value : "");

    if (copy == nullptr)
        FATAL_ALLOC(strlen(value != nullptr ? value : "") + 1);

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
// twice, as the extended line prints them), plus 1023 bytes for the code
// texts, numbers, date and punctuation.
static size_t logentry_room(const LogEntry *entry)
{
    const char *strings[] = {
        entry->client, entry->method, entry->url, entry->user, entry->peer,
        entry->mime, entry->useragent, entry->referer, entry->filter, entry->reason,
        entry->profiles, entry->interface_ip, entry->interface_port,
        entry->interface_ip, entry->interface_port,
    };
    size_t room = 1023;

    for (const char *field : strings)
        room += logentry_len(field);
    return room;
}

// Turns every control byte (below 0x20, and 0x7F) after the leading
// newline into "?", so that a field can never start a line of its own.
// The format strings hold no control byte but that newline.
static void logentry_sanitize(char *line, size_t len)
{
    for (size_t i = 1; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F)
            line[i] = '?';
    }
}

// Checks what snprintf() made of a line of the given room: the room is
// sized so that the line is never cut.
static void logentry_finish(char *line, int n, size_t room)
{
    if (n < 0 || static_cast<size_t>(n) >= room)
        FATAL_ASSERT();
    logentry_sanitize(line, static_cast<size_t>(n));
}

// The request lines separate their fields by blanks, and the client (the
// X-Forwarded-For text) and user fields may hold some ("1.2.3.4, 5.6.7.8",
// "anonymous@" and such a list, a user name with a blank) or be empty.
// Gives a copy with each blank written "%20", "-" for an empty text, or null
// when the text is one word already.
static char *logentry_word(const char *text)
{
    const char *field = logentry_text(text);
    size_t blanks = 0;

    if (*field == '\0')
        return xstrdup("-");
    for (const char *p = field; *p != '\0'; p++)
        blanks += *p == ' ';
    if (blanks == 0)
        return nullptr;

    size_t len = strlen(field) + 2 * blanks + 1;
    char *copy = static_cast<char *>(xmalloc(len));
    if (copy == nullptr)
        FATAL_ALLOC(len);
    char *out = copy;
    for (const char *p = field; *p != '\0'; p++) {
        if (*p != ' ') {
            *out++ = *p;
            continue;
        }
        memcpy(out, "%20", 3);
        out += 3;
    }
    *out = '\0';
    return copy;
}

// The field's text as the request lines write it: the escaped copy when
// logentry_word made one.
static const char *logentry_word_text(const char *escaped, const char *field)
{
    return escaped != nullptr ? escaped : logentry_text(field);
}

static size_t logentry_word_len(const char *escaped)
{
    return escaped != nullptr ? strlen(escaped) : 0;
}

char *LogEntry::Build()
{
    char *client_word = logentry_word(client);
    char *user_word = logentry_word(user);
    size_t room = logentry_room(this) + logentry_word_len(client_word) +
                  logentry_word_len(user_word);
    char *line;
    int n;

    logentry_clock(&end_time);

    line = static_cast<char *>(xmalloc(room));
    if (line == nullptr) {
        free(client_word);
        free(user_word);
        return nullptr;
    }

    n = snprintf(line, room, "\n%u.%.3d %d %s %s/%d %d %s %s %s %s/%s %s",
                 static_cast<unsigned>(start_time.tv_sec),
                 static_cast<int>(start_time.tv_usec / 1000),
                 timeval_diff_ms(&start_time, &end_time),
                 logentry_word_text(client_word, client), logentry_cache_text(cache_code),
                 status, size, logentry_text(method), logentry_text(url),
                 logentry_word_text(user_word, user), logentry_peer_text(peer_code),
                 logentry_text(peer), logentry_text(mime));
    free(client_word);
    free(user_word);
    logentry_finish(line, n, room);
    return line;
}

// The calling thread's last date of the extended log, formatted again
// only when the second has changed.
struct logentry_date_t {
    time_t second = -1;
    char text[64];
};

static thread_local logentry_date_t logentry_last_date;

static void logentry_date(time_t seconds, char *date, size_t size)
{
    if (seconds != logentry_last_date.second) {
        struct tm tm;
        local_time_cached(seconds, &tm);
        snprintf(logentry_last_date.text, sizeof(logentry_last_date.text),
                 "[%02d/%s/%d:%02d:%02d:%02d]", tm.tm_mday, logentry_months[tm.tm_mon % 12],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        logentry_last_date.second = seconds;
    }
    snprintf(date, size, "%s", logentry_last_date.text);
}

char *LogEntry::apache_Build()
{
    char *client_word = logentry_word(client);
    size_t room = logentry_room(this) + logentry_word_len(client_word);
    struct timeval now;
    char date[64];
    char *line;
    int n;

    logentry_clock(&now);
    logentry_date(now.tv_sec, date, sizeof(date));
    end_time = now;

    line = static_cast<char *>(xmalloc(room));
    if (line == nullptr) {
        free(client_word);
        return nullptr;
    }

    n = snprintf(line, room,
                 "\n\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\" %d %d \"%s\" \"%s\" "
                 "%s \"%s %s\" \"%s\" \"%s:%s\"",
                 static_cast<unsigned>(start_time.tv_sec),
                 static_cast<int>(start_time.tv_usec / 1000), clientid,
                 logentry_text(interface_ip), logentry_text(interface_port),
                 timeval_diff_ms(&start_time, &end_time), logentry_word_text(client_word, client),
                 logentry_text(user), clientid, date, logentry_text(method),
                 logentry_text(url), status, size, logentry_text(referer),
                 logentry_text(useragent), logentry_text(mime), logentry_text(filter),
                 logentry_text(reason), logentry_text(profiles), logentry_text(interface_ip),
                 logentry_text(interface_port));
    free(client_word);
    logentry_finish(line, n, room);
    return line;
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
};

static const logentry_file_t logentry_access = {
    slogfile, &slogfd, &slogsize, &slogfile_lock, access_legend, 0,
};

static const logentry_file_t logentry_extended = {
    elogfile, &elogfd, &elogsize, &elogfile_lock, apache_legend, 1,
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

// Appends one built line of len bytes to a log file, opening it when
// closed and rotating it when it has reached LOG_SIZE_LIMIT. Takes the
// file's lock.
static void logentry_append(const logentry_file_t *log, const char *line, size_t len)
{
    pthread_mutex_lock(log->lock);

    if (log->path[0] == '\0') {
        pthread_mutex_unlock(log->lock);
        return;
    }

    if (*log->fd == -1 && logentry_open(log) == -1) {
        pthread_mutex_unlock(log->lock);
        return;
    }

    ssize_t written = write(*log->fd, line, len);
    if (written > 0)
        *log->size += written;

    if (LOG_SIZE_LIMIT > 0 && *log->size >= LOG_SIZE_LIMIT) {
        log_rotate(log->fd, log->path);
        *log->size = 0;
    }

    pthread_mutex_unlock(log->lock);
}

// Appends a line just built (nullptr: none was) and frees it.
static void logentry_write_line(const logentry_file_t *log, char *line)
{
    if (line == nullptr)
        return;
    logentry_append(log, line, strlen(line));
    free(line);
}

void LogEntry::Write()
{
    logentry_write_line(&logentry_access, Build());
}

void LogEntry::apache_Write()
{
    logentry_write_line(&logentry_extended, apache_Build());
}
