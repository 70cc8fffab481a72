// The scanner plug-in: the "scanlet" section, its rules, and the scan of a
// held response body by an F-Prot daemon on 127.0.0.1.
//
// The section is made once by scanlet_load() (the module loader runs it
// while scanlet.xml is the current definition document), stored in
// scanlet_section and never freed. Its options and rules are guarded by
// its reader/writer lock; a scan holds it from the rule choice until the
// option text is built (taking the general section's read lock briefly
// inside, for the temporary directory) and runs the HTTP exchange and the
// parse of the reply with no lock held.
//
// The plug-in links against nothing but the language runtime: every
// framework function it calls is bound by name to the daemon's exports.
#pragma once

#include <cstddef>
#include <list>
#include <string>

// The entry point and callbacks, declared where the daemon's sources are.
#include "../../src/scanlet.h"
#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
class Filebuf;

// Ports tried in order on every scan.
#define SCANLET_PORT_FIRST 10200
#define SCANLET_PORT_LAST  10204
// Seconds one port may take to send the response header. Five ports, so a
// scan waits at most five times this for a daemon that accepts and hangs.
#define SCANLET_PORT_WAIT  12
// Largest reply read as a verdict; a real one is a few hundred bytes.
#define SCANLET_REPLY_MAX  65536
// Longest virus name kept, in bytes.
#define SCANLET_NAME_MAX   255

// Option positions.
enum {
    SCANLET_OPTION_ENABLED = 0,
    SCANLET_OPTION_PAGE = 1,
};

// Rule field positions.
enum {
    SCANLET_FIELD_ENABLED = 0,
    SCANLET_FIELD_COMMENT = 1,
    SCANLET_FIELD_PROFILES = 2,
    SCANLET_FIELD_PAGE = 3,
    SCANLET_FIELD_DEPTH = 4,
    SCANLET_FIELD_OPTIONS = 5,
    SCANLET_FIELD_COUNT = 6,
};

// Scan option bits, in the order of the choice list.
#define SCANLET_ARCHIVE   0x1
#define SCANLET_PACKED    0x2
#define SCANLET_AI        0x4
#define SCANLET_NOHEUR    0x8
#define SCANLET_NOMACRO   0x10
#define SCANLET_ONLYMACRO 0x20

// One rule, copied from an item of the first subsection by update().
struct Scanlet {
    explicit Scanlet(const Item &item);

    int enabled;
    std::string comment;
    StringList profiles;
    std::string page;      // refusal page; empty: the section's
    int depth;             // archive depth, formatted as given
    int options;           // SCANLET_* bits
};

class ScanletSection : public Section {
public:
    // Builds "scanlet" from the current definition document and registers
    // scanlet_respcheck (stage 2) and scanlet_buffcheck (stage 4).
    ScanletSection();
    // Called with the write lock held: one rule per item, in order,
    // disabled ones included.
    void update() override;

    // Option getters; the caller holds the lock. Off, and "" (the "virus"
    // page), when the option is missing.
    int enabled_get() const;
    std::string page_get() const;

    // The rule that applies to the connection, or null. Caller holds the
    // read lock.
    const Scanlet *find(CONNECTION_T *connection) const;
    // 1 when the body must be held for a scan (takes the read lock).
    int check_match(CONNECTION_T *connection);
    // Scans the held body; 1 when it was refused and the page sent.
    int check_and_block(CONNECTION_T *connection, Filebuf *body);

    std::list<Scanlet> rules;
};

extern ScanletSection *scanlet_section;

// The option text of a rule: its option words in bit order, then
// "-remote-dtd", each followed by a literal "%20".
std::string scanlet_options_text(int options, int depth);
// The page a refusal by the rule sends.
std::string scanlet_page_choose(const std::string &rule_page,
                                const std::string &section_page);
// path with every byte outside [A-Za-z0-9/._~-] percent-encoded.
std::string scanlet_path_escape(const std::string &path);

// What a reply of the daemon says.
enum {
    SCANLET_VERDICT_ERROR = 0,     // unreadable: the body passes
    SCANLET_VERDICT_CLEAN = 1,
    SCANLET_VERDICT_INFECTED = 2,
};

struct scanlet_verdict_t {
    int verdict = SCANLET_VERDICT_ERROR;
    bool has_name = false;         // VIRUSNAME and the reason are name
    std::string name;              // cut at a control byte and at 255 bytes
    const char *reason = nullptr;  // the log entry's reason, null: unchanged
    std::string line;              // the antivirus line, without its prefix
};

// Reads the reply body (size bytes, no terminator needed) into out.
// Calls only the regular expressions and TinyXML-2, so it can be linked
// with the core alone. Returns out->verdict.
extern "C" int scanlet_verdict(const char *reply, size_t size, scanlet_verdict_t *out);

// Test hook: the per-port wait in seconds (SCANLET_PORT_WAIT by default).
extern "C" void scanlet_port_wait_set(int seconds);
