// The limits section: time windows, request counts, transfer quotas and
// rates per user, group or profile.
//
// check_and_block runs once per request after its profiles are known: it
// refuses requests inside a blocking window or beyond a request count,
// leaves the smallest remaining download and upload quotas in the
// connection as its allowances (the engine enforces them), and gives the
// client socket the rate group of the smallest rate. update(connection)
// counts the finished request into every matching rule; reset(), every
// second, clears the counters of rules whose window is over. A rule's
// counters are shared by every connection it matches.
//
// LimitSection is made once by system construction as the 20th built-in
// section and stored in limit_section; never freed while the process runs.
// Its reader/writer lock guards the enable option, the rules and their
// counters: check_and_block walks under the read lock (and sends a refusal
// page only after releasing it), update(connection) and reset() take the
// write lock, update() runs under the write lock held by the configuration
// framework. Rate groups' reference counts change under atomlock, taken
// inside the section lock.

// The compiler's own <limits.h> asks for the C library's with
// include_next, which also searches the quote path, where every target of
// the tree has src/ and so finds this file: hand that search on. Hence an
// include guard of its own in place of "#pragma once".
#if defined(_GCC_NEXT_LIMITS_H)
#include_next <limits.h>
#elif !defined(TALLOWFEN_SRC_LIMITS_H)
#define TALLOWFEN_SRC_LIMITS_H

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"
#include "timewin.h"

struct CONNECTION_T;
class LimitGroup;

// Option positions.
enum {
    LIMITS_OPTION_ENABLED = 0,  // 0: limits are off
};

// Rule types (item field 4).
#define LIMIT_TYPE_QUOTA 0      // quotas, request count and rate
#define LIMIT_TYPE_BLOCK 1      // refuse every matching request

// Rule flags (item field 16).
#define LIMIT_COUNT_CACHED 0x1  // requests answered from the cache count too
#define LIMIT_NO_COUNT     0x2  // requests are not counted for this rule
#define LIMIT_SHARED_RATE  0x4  // every connection of the rule shares one rate

// One limits rule, built from an item of subsection 0 by
// LimitSection::update() under the write lock and freed with the rule list.
// Its settings are read under the read lock, its counters written under the
// write lock. It holds one reference on its shared rate group (made with
// the rule when LIMIT_SHARED_RATE is set); each client socket using the
// group holds another, so the group outlives a rebuild while connections
// still use it. A copy copies settings and counters and takes one more
// reference on the group.
class Limit {
public:
    explicit Limit(const Item &item);
    Limit(const Limit &rule);
    Limit &operator=(const Limit &rule);
    ~Limit();

    // 1 when the local time now lies in the rule's window (always for a
    // rule without bounds).
    int in_window(const struct tm &now) const;
    // 1 when enabled, both lists accept the connection and now is in the
    // window.
    int matches(CONNECTION_T *connection, const struct tm &now) const;

    int enabled;
    std::string comment;
    StringList groups;          // against the connection's directory list
    StringList profiles;        // against the connection's active profiles
    int type;                   // LIMIT_TYPE_*
    std::string page;           // refusal template; empty: the built-in one
    tm_partial start;           // present parts: the active range fields
    tm_partial end;
    uint32_t download;          // quota in bytes; 0 = none
    uint32_t upload;            // quota in bytes; 0 = none
    uint32_t maxrequests;       // 0 = none
    uint32_t rate;              // bytes per second to the client; 0 = none
    int window;                 // 0: one span; else each part on its own
    int flags;                  // LIMIT_* flags

    uint32_t downloaded = 0;    // counters; wrap at 2^32
    uint32_t uploaded = 0;
    uint32_t requests = 0;
    LimitGroup *shared = nullptr; // one reference held; null without LIMIT_SHARED_RATE

private:
    void release();
};

typedef std::list<Limit> LimitList;

// What a refusing rule leaves for the page sent after the walk.
struct limit_refusal_t {
    std::string page;           // template name
    const char *reason;         // "time limit restrictions", "max-requests restrictions"
};

class LimitSection : public Section {
public:
    // "limits" with a reader/writer lock, an empty rule list and option 0
    // bound.
    LimitSection();
    // Releases the rules (and their shared groups), then the base.
    ~LimitSection() override;

    // Rebuilds the rules from every item of subsection 0, disabled ones
    // included: zero counters, new shared groups. The caller holds the
    // write lock.
    void update() override;

    // The per-request reset (bytes from the server 0, both allowances all
    // ones; the request body size is kept), then the rule walk. true when a
    // rule refused the request: its page has been sent and both records
    // written. The caller holds no section lock.
    bool check_and_block(CONNECTION_T *connection);
    // Counts the finished request (refused ones too) into every matching
    // rule without LIMIT_NO_COUNT. A request whose header was not read (the
    // connection has no request) is not counted.
    void update(CONNECTION_T *connection);
    // Clears the counters of every enabled rule whose window does not hold
    // the current time.
    void reset();

    LimitList rules;            // guarded by the section lock
    int &enabled;               // option 0

private:
    bool walk(CONNECTION_T *connection, limit_refusal_t &refusal);
};

extern LimitSection *limit_section;

// The entry points through limit_section, for the engine. While the section
// is absent limits_check_and_block makes the per-request reset and answers
// false, and limits_update does nothing.
bool limits_check_and_block(CONNECTION_T *connection);
void limits_update(CONNECTION_T *connection);

// Timer callback (every second): LimitSection::reset() through
// limit_section.
void limits_reset(void *argument);

// Test seam: the clock of the limits (time(2) by default). Tests swap it
// for a fixed clock and put the default back. Not a run-time feature.
extern time_t (*limits_clock)(time_t *now);

#endif
