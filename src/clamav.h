// The ClamAV scanner: its section, its rules and its stage callbacks.
// clamav_buffcheck (stage 4) asks for the response body to be held whole
// when a rule applies; clamav_respcheck (stage 2) sends the held body to a
// clamd and refuses it with a page when the daemon names a virus. Every
// failure to reach or understand the daemon lets the body pass unscanned.
//
// The exchange with the daemon: "STREAM" on a control connection, the
// body on the data connection the "PORT" reply names, the result line on
// the control connection. A daemon that does not speak STREAM (current
// clamd answers "UNKNOWN COMMAND") is asked with INSTREAM instead, the
// body sent as length-prefixed chunks on the control connection; from
// then on every scan of the process starts with INSTREAM.
//
// ClamAVSection is made once by system construction as the 21st built-in
// section and stored in clamav_section; never freed. Its rule list is
// rebuilt by update() under the write lock; find() runs under the read
// lock, which check_match and check_and_block hold only while the rule is
// chosen and the options are copied: the exchange with the daemon runs
// without any lock, its sockets and line buffer on the worker's stack.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
class Filebuf;

// Option positions and defaults of "clamav".
enum {
    CLAMAV_OPTION_ENABLED = 0,
    CLAMAV_OPTION_ADDRESS = 1,
    CLAMAV_OPTION_PORT = 2,
    CLAMAV_OPTION_PAGE = 3,
};
#define CLAMAV_ADDRESS_DEFAULT "127.0.0.1"
#define CLAMAV_PORT_DEFAULT 3310
#define CLAMAV_PAGE_DEFAULT "virus"

// Longest wait, in seconds, of one step of the exchange with the daemon
// (connect, each read, each write).
#define CLAMAV_TIMEOUT 120

// Bytes of a reply line kept (the terminating NUL included); the rest of
// a longer line is dropped.
#define CLAMAV_LINE_MAX 1024

// Longest local socket path used, in characters; a longer one is cut.
#define CLAMAV_PATH_MAX 107

// Bytes of the body sent in one INSTREAM chunk.
#define CLAMAV_CHUNK_MAX 65536

// Verdicts of a scan and of a result line.
#define CLAMAV_CLEAN 0
#define CLAMAV_INFECTED 1
#define CLAMAV_FAILED -1

// One rule, built from an item by field position.
class ClamAV {
public:
    explicit ClamAV(const Item &item);

    int enabled;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string page;     // "" = the section's page
};

typedef std::list<ClamAV> ClamAVList;

class ClamAVSection : public Section {
public:
    // Builds "clamav"; registers clamav_respcheck (stage 2) and
    // clamav_buffcheck (stage 4).
    ClamAVSection();
    void update() override;

    // The first enabled rule that accepts the connection's groups and
    // profiles; null when scanning is off, the connection bypasses the
    // scanner or no rule applies. The caller holds the lock.
    const ClamAV *find(const CONNECTION_T *connection) const;
    // 1 when the response body is to be held for a scan: a rule applies
    // and the object is not a cache hit already scanned clean.
    int check_match(CONNECTION_T *connection);
    // Scans body: 1 = a virus was found, the page sent (the caller writes
    // the records), 0 = the body may pass.
    int check_and_block(CONNECTION_T *connection, Filebuf *body);

    // Option getters; the caller holds the lock.
    int enabled_get() const;
    std::string address_get() const;
    int port_get() const;
    std::string page_get() const;

private:
    ClamAVList rules;       // guarded by the section lock
};

extern ClamAVSection *clamav_section;

int clamav_respcheck(CONNECTION_T *connection, Filebuf *buffer);
int clamav_buffcheck(CONNECTION_T *connection, Filebuf *buffer);

// Scans size bytes at data with the daemon at address (a host, or a local
// socket path beginning with "/") and port. CLAMAV_CLEAN, CLAMAV_INFECTED
// (*name gets the virus name) or CLAMAV_FAILED, each failure logged.
int clamav_scan(const std::string &address, int port, const char *data, size_t size,
                std::string *name);

// Reading the daemon's lines.
//
// The data port of a "PORT %d" line: 1 to 65535; 0 for a PORT line whose
// number lies outside that range; -1 for a line that is no PORT line.
int clamav_port_parse(const char *line);
// A result line split at spaces: two words are CLAMAV_CLEAN, three
// CLAMAV_INFECTED with the second word in *name, any other count
// CLAMAV_FAILED.
int clamav_result_parse(const char *line, std::string *name);

// Set once a daemon refused STREAM: every later scan starts with INSTREAM.
extern std::atomic<bool> clamav_instream;

// Test seam: the longest wait of a step, in seconds. clamav_calls holds
// CLAMAV_TIMEOUT; tests lower it and put clamav_calls_default back. Not a
// run-time feature.
struct clamav_calls_t {
    int timeout;
};
extern clamav_calls_t clamav_calls;
extern const clamav_calls_t clamav_calls_default;
