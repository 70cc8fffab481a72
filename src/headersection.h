// The header filtering section: the administrator's rules for header lines.
//
// Allow and deny rules decide which of the lines that pass as they came
// (pass flag 1) go on; insert rules add lines. filter() never changes a
// header's line list: it fills its filtered line list and sets
// HEADER_FILTERED, and the header writer then writes the filtered list.
// Lines the system writes from HEADER fields (pass flag 0) are written
// whatever the rules say.
//
// HeaderSection is made once by system construction as the 8th built-in
// section and stored in header_section; never freed. Its reader/writer lock
// guards the options and the three rule lists: update() runs under the
// write lock held by the configuration framework, filter() takes the read
// lock for its whole run.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct HTTP_HEADER;
struct regexp_t;

// Option positions.
enum {
    HEADER_OPTION_ENABLED = 0,  // 0: the section does nothing
    HEADER_OPTION_POLICY = 1,   // 0: pass unless denied; else: allowed only
};

// Subsection positions.
enum {
    HEADER_RULES_ALLOW = 0,
    HEADER_RULES_DENY = 1,
    HEADER_RULES_INSERT = 2,
};

// Directions of filter() and bits of a rule's direction mask.
#define HEADER_DIRECTION_REQUEST   1  // the connection's request, lines from the client
#define HEADER_DIRECTION_RESPONSE  2  // the connection's response, lines from the server

// One header rule, built from an item of the allow, deny or insert
// subsection by HeaderSection::update() and destroyed with its list (by the
// next update() or the section's destructor), under the write lock. Read
// under the read lock only.
//
// For allow and deny rules name and value are patterns, compiled without
// regard to letter case; an empty pattern, or one that does not compile
// (logged by reg_compile), leaves its regex null and matches everything.
// For insert rules they are the line to add.
class Header {
public:
    explicit Header(const Item &item);
    // Copies the texts and lists and compiles the patterns anew.
    Header(const Header &header);
    Header &operator=(const Header &header);
    // Frees the compiled patterns.
    ~Header();

    // 1 when the rule takes part for the connection in direction (1 or 2):
    // enabled, direction bit shared, groups and profiles accepted.
    int applies(CONNECTION_T *connection, int direction) const;
    // 1 when the rule applies and its patterns match the line.
    int matches(CONNECTION_T *connection, int direction, const HTTP_HEADER &line) const;
    // 1 when an insert rule can add its line: name and value non-empty and
    // free of CR and LF, so the line cannot split the header it joins.
    int insertable() const;

    int enabled;
    std::string comment;
    StringList groups;      // matched against the connection's dirlist
    StringList profiles;    // matched against the connection's profiles
    std::string name;
    std::string value;
    int direction;          // HEADER_DIRECTION_* bits
    regexp_t *name_regex;   // owned; null: any name
    regexp_t *value_regex;  // owned; null: any value

private:
    void compile();
    void release();
};

typedef std::list<Header> HeaderList;

class HeaderSection : public Section {
public:
    // "header-filtering" with a reader/writer lock and empty rule lists.
    HeaderSection();
    // Releases the three rule lists, then the base.
    ~HeaderSection() override;

    // Rebuilds the three rule lists from the items of subsections 0, 1 and
    // 2, disabled items included. The caller holds the write lock.
    void update() override;

    // Filters the connection's request header (direction 1) or its response
    // header (direction 2): the passing lines and the inserted lines go to
    // its filtered line list and HEADER_FILTERED is set. Nothing happens
    // when the section is disabled or the connection bypasses the header
    // filter. Takes the read lock for its whole run; call once per header.
    void filter(CONNECTION_T *connection, int direction);

    HeaderList allow_list;
    HeaderList deny_list;
    HeaderList insert_list;
    int &enabled;           // option 0
    int &policy;            // option 1

private:
    int line_passes(CONNECTION_T *connection, int direction, const HTTP_HEADER &line) const;
};

extern HeaderSection *header_section;
