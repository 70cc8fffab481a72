// The general section: process-wide options and the per-client rules that
// set time-outs, buffer limits, CONNECT ports, compression and the Via and
// X-Forwarded-For lines.
//
// This is the section without its rules: every rule getter answers the
// value that holds when no rule applies (time-outs 60, buffers 0, every
// CONNECT port allowed, no compression, no added lines). The options are
// read from the section: host name (0), temporary directory (1), line
// length (2), server pool size (3) and pool time-out (4).
//
// Made once by system construction as the 5th built-in section and stored
// in general_section; never freed while the process runs. The options are
// guarded by the section's reader/writer lock; the line length is also kept
// in an atomic word, so string_to_html() reads it without a lock. While
// general_section is null (tools, tests that set none) nothing is wrapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "section.h"

struct CONNECTION_T;

// The values that hold when no general rule applies.
#define GENERAL_CTIMEOUT_DEFAULT     60
#define GENERAL_TIMEOUT_DEFAULT      60
#define GENERAL_KEEPTIMEOUT_DEFAULT  60

// Option positions.
enum {
    GENERAL_OPTION_HOSTNAME = 0,
    GENERAL_OPTION_TEMPDIR = 1,
    GENERAL_OPTION_LINELENGTH = 2,
    GENERAL_OPTION_POOLSIZE = 3,
    GENERAL_OPTION_POOLTIMEOUT = 4,
};

// One rule of the general section. The rule list is empty until the rules
// are built; find() then answers null.
class General;

class GeneralSection : public Section {
public:
    // Builds the section "general" from sectionxml. A section made while no
    // definition document is loaded (tools, tests of the page helpers) takes
    // its definition from a built-in copy of the five options.
    GeneralSection();

    void update() override;

    // The options.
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
    int option_int(int position);
};

extern GeneralSection *general_section;
