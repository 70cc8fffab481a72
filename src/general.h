// The general section: process-wide options and the per-client rules that
// set time-outs, buffer limits, CONNECT ports, compression and the Via and
// X-Forwarded-For lines.
//
// The first enabled rule whose groups and profiles match the connection
// decides every rule getter; without one the getters answer the defaults
// (time-outs 60, buffers 0, every CONNECT port allowed, no compression, no
// added lines). The options are read from the section: host name (0),
// temporary directory (1), line length (2), server pool size (3) and pool
// time-out (4).
//
// Made once by system construction as the 5th built-in section and stored
// in general_section; never freed while the process runs. The options and
// the rule list are guarded by the section's reader/writer lock; the line
// length is also published by update() in an atomic word, so
// string_to_html() reads it without a lock, also from code that already
// holds this or another section's lock. While general_section is null
// (tools, tests that set none) nothing is wrapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "ranges.h"
#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct regexp_t;

// The values that hold when no general rule applies.
#define GENERAL_CTIMEOUT_DEFAULT     60
#define GENERAL_TIMEOUT_DEFAULT      60
#define GENERAL_KEEPTIMEOUT_DEFAULT  60
// The size up to which response bodies are held for the filters and
// scanners when no rule gives a download buffer size (maxdbuffer 0).
#define GENERAL_MAXDBUFFER_DEFAULT   (1024u * 1024)

// Option positions.
enum {
    GENERAL_OPTION_HOSTNAME = 0,
    GENERAL_OPTION_TEMPDIR = 1,
    GENERAL_OPTION_LINELENGTH = 2,
    GENERAL_OPTION_POOLSIZE = 3,
    GENERAL_OPTION_POOLTIMEOUT = 4,
};

// One rule of the general section, built from an item of the first
// subsection by field position. Made by GeneralSection::update() under the
// write lock and freed with the rule list; read under the read lock. It
// owns its strings, lists and compiled pattern; a copy compiles the
// pattern again from its text.
class General {
public:
    explicit General(const Item &item);
    General(const General &rule);
    General &operator=(const General &rule);
    ~General();

    // 1 when enabled and both profile lists match the connection.
    int applies(CONNECTION_T *connection) const;

    int enabled;
    std::string comment;
    StringList groups;
    StringList profiles;
    int ctimeout;
    int timeout;
    int keeptimeout;
    uint32_t maxdbuffer;
    uint32_t maxubuffer;
    int bufferwait;
    PortRangeList cportrange;
    std::string encodemime;
    int compressout;
    int compressin;
    int xforwardedfor;
    int via;
    regexp_t *encodemime_regex;  // null when encodemime is empty or invalid

private:
    void compile();
    void release();
};

typedef std::list<General> GeneralList;

class GeneralSection : public Section {
public:
    // Builds the section "general" from sectionxml. A section made while no
    // definition document is loaded (tools, tests of the page helpers) takes
    // its definition from a built-in copy of the five options.
    GeneralSection();

    // Rebuilds the rule list from the first subsection and publishes the
    // line length; called with the write lock held.
    void update() override;

    // The options. linelength_get takes no lock: it answers the value the
    // last update() published.
    int linelength_get();
    void linelength_set(int n);   // sets the wrap length directly (tests)
    int poolsize_get();
    int pooltimeout_get();
    // The proxy's host name (option 0) and temporary directory (option 1),
    // copied under the read lock.
    std::string hostname_get();
    std::string tempdir_get();

    // The rule that applies to the connection, or null. The caller holds the
    // read lock.
    General *find(CONNECTION_T *connection);

    // Rule values, or the defaults above. timeout_get and keeptimeout_get
    // also store the value in the connection (timeout, keeptimeout).
    int ctimeout_get(CONNECTION_T *connection);
    int timeout_get(CONNECTION_T *connection);
    int keeptimeout_get(CONNECTION_T *connection);
    uint32_t maxdbuffer_get(CONNECTION_T *connection);
    uint32_t maxubuffer_get(CONNECTION_T *connection);
    int bufferwait_get(CONNECTION_T *connection);
    int cportrange_check(CONNECTION_T *connection, int port);
    int encodemime_check(CONNECTION_T *connection, const char *mime);
    int compressout_get(CONNECTION_T *connection);
    int compressin_get(CONNECTION_T *connection);
    int xforwardedfor_get(CONNECTION_T *connection);
    int via_get(CONNECTION_T *connection);

private:
    std::atomic<int> linelength{0};
    GeneralList rules;           // guarded by the section lock
    int option_int(int position);
    // The int field of the rule that applies, or fallback; takes the read
    // lock.
    int rule_int(CONNECTION_T *connection, int General::*field, int fallback);
    uint32_t rule_uint(CONNECTION_T *connection, uint32_t General::*field);
};

extern GeneralSection *general_section;

// The rule getters through general_section, for the engine: while the
// section is absent each answers the default above (and the two time-out
// getters store it in the connection as well). Each takes the section's
// read lock once; a caller must not hold it.
int general_ctimeout(CONNECTION_T *connection);
int general_timeout(CONNECTION_T *connection);
// The request's time-out as chosen last (the default before any), in ms:
// the longest a write waits for a peer that takes nothing.
int general_write_bound_ms(const CONNECTION_T *connection);
int general_keeptimeout(CONNECTION_T *connection);
uint32_t general_maxdbuffer(CONNECTION_T *connection);
uint32_t general_maxubuffer(CONNECTION_T *connection);
int general_bufferwait(CONNECTION_T *connection);
int general_cportrange_check(CONNECTION_T *connection, int port);
int general_encodemime_check(CONNECTION_T *connection, const char *mime);
int general_compressout(CONNECTION_T *connection);
int general_compressin(CONNECTION_T *connection);
int general_xforwardedfor(CONNECTION_T *connection);
int general_via(CONNECTION_T *connection);

// The proxy's own name: -H when given, else the host name option (read
// under the read lock; "" while the section is absent).
std::string proxy_hostname(void);
