// The access log and the extended log: the per-request record LogEntry and
// the two files its lines are appended to.
//
// Every request that is forwarded, served from the cache or refused leaves
// one line in the access log (-a, Write) and one in the extended log (-e,
// apache_Write). Each file is opened on first use, guarded by its own
// mutex and rotated by size through log_rotate().
#pragma once

#include <cstdint>
#include <pthread.h>
#include <sys/time.h>

// The cache codes and peer codes the engine records, and the peer word of
// the answers the proxy makes itself. cachecode() prints the codes 1 to 14
// and peercode() the codes 1 to 19 by their tables; any value outside the
// table (0, CACHE_CODE_UNSPECIFIED, PEER_CODE_NONE) prints as the
// unspecified text, "UNSPECIFIED" and "NONE".
#define CACHE_CODE_HIT               1
#define CACHE_CODE_MISS              2
#define CACHE_CODE_REFRESH_HIT       3
#define CACHE_CODE_REF_FAIL_HIT      4
#define CACHE_CODE_REFRESH_MISS      5
#define CACHE_CODE_DENIED            9
#define CACHE_CODE_UNSPECIFIED       16   // a failed connection
#define PEER_CODE_DIRECT             1
#define PEER_CODE_FIRST_PARENT_MISS  3
#define PEER_CODE_SIBLING_HIT        6
#define PEER_CODE_PARENT_HIT         9
#define PEER_CODE_DEFAULT_PARENT     16
#define PEER_CODE_NONE               20   // a CARP choice
#define LOGENTRY_PEER_SELF           "tallowfen"

// The log record of one request. The engine, the filters, the scanners and
// the plug-in fill its fields during the request; at its end Write() and
// apache_Write() append its two lines.
//
// Embedded in the connection record: constructed with it (connection_new)
// and destroyed with it (connection_free); Reset() opens each request's
// record. It belongs to the worker holding the connection, so it takes no
// lock. Every string is a heap copy owned by the entry, released by the
// destructor; callers replace one with logentry_set(), which copies into
// the field's own block while the text fits it, or frees it for a new one.
//
// A plain class without virtual functions: the plug-in uses it directly, so
// the order and types of its members are part of the plug-in contract.
class LogEntry {
public:
    int cache_code;             // cache look-up result, printed by cachecode()
    int peer_code;              // how the object was reached, printed by peercode()
    char *client;               // client address or X-Forwarded-For value
    struct timeval start_time;  // when the request began (Reset)
    struct timeval end_time;    // when the last line was built
    int status;                 // HTTP status sent
    int size;                   // bytes sent
    char *method;               // "-" until the request's method is taken
    char *url;
    char *user;                 // authenticated user
    char *peer;                 // upstream peer host, or "tallowfen"
    char *mime;                 // response content type
    char *useragent;
    char *referer;
    char *filter;               // filter that refused the request
    char *reason;               // the refusal's reason
    char *profiles;             // comma-separated profiles applied
    char *interface_ip;         // local address the client connected to
    char *interface_port;       // local port, as text
    uint32_t clientid;          // the connection's client identifier

    LogEntry();
    ~LogEntry();
    LogEntry(const LogEntry &) = delete;
    LogEntry &operator=(const LogEntry &) = delete;

    // Opens the record of a new request: start time now; codes, status and
    // size 0; method, URL, peer, MIME type, filter, reason and profiles "-".
    // The other fields are kept.
    void Reset();

    LogEntry &set_cachecode(int code);
    LogEntry &set_peercode(int code);

    // The code's text as a new string the caller frees; null when the
    // allocation is refused.
    char *cachecode();
    char *peercode();

    // The access-log or extended-log line as a new string the caller frees
    // (null when the allocation is refused); each sets the end time. The
    // line starts with "\n" and has no newline at its end; a byte below
    // 0x20 or 0x7F inside a field is written as "?", so a record is always
    // one line. The stored fields are not changed.
    char *Build();
    char *apache_Build();

    // Appends the line of Build() to the access log, of apache_Build() to
    // the extended log. The line is built even when the log is not written.
    void Write();
    void apache_Write();
};

// Replaces the owned string *field with a copy of value (null counts as
// ""); value may point into *field. The field's block takes the copy when
// it is large enough and not much larger (so a pointer to the old text may
// see the new one). A refused allocation is a fatal stop.
void logentry_set(char **field, const char *value);

// Access log (-a) and extended log (-e): the paths (empty = not written),
// descriptors (-1 while closed) and sizes of the open files. Each file's
// descriptor, size, writes and rotation are guarded by its own lock;
// the paths are set at start-up and only read afterwards.
extern char slogfile[256];
extern char elogfile[256];
extern int slogfd;
extern int elogfd;
extern int64_t slogsize;
extern int64_t elogsize;
extern pthread_mutex_t slogfile_lock;
extern pthread_mutex_t elogfile_lock;
// The lines on their way to each file (src/logqueue.h): Write() and
// apache_Write() queue their line, and the queue's writer appends it.
struct logqueue_t;
extern logqueue_t logentry_access_queue;
extern logqueue_t logentry_extended_queue;

// The first line written to an empty access or extended log file.
extern const char access_legend[];
extern const char apache_legend[];

// Test seam: the clock that stamps start and end times and the extended
// log's date. Holds logentry_clock_default; tests swap it for a fixed
// clock and put the default back. Not a run-time feature.
extern void (*logentry_clock)(struct timeval *now);
void logentry_clock_default(struct timeval *now);
