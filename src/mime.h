// The MIME filter: its section, the response check and its diagnostic
// page. The allow/deny decision is the URL filter's (filter.h), with the
// Content-Type test in place of the address ranges.
//
// MimeSection is made once by system construction as the 16th built-in
// section and stored in mime_section; never freed. Its lists are rebuilt
// by update() under the write lock and read under the read lock.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct regexp_t;

// Option positions and defaults of "mime-filtering".
enum {
    MIME_OPTION_ENABLED = 0,
    MIME_OPTION_POLICY = 1,
    MIME_OPTION_PAGE = 2,
};
#define MIME_PAGE_DEFAULT "blocked"

// One rule of the MIME filter, built from an item by field position. Owns
// its compiled patterns; a copy compiles its own.
class Mime {
public:
    Mime();                            // the default rule: matches every reply
    explicit Mime(const Item &item);
    Mime(const Mime &rule);
    Mime &operator=(const Mime &rule);
    ~Mime();

    // Head, host, path (in the forms named, FILTER_PATH_*), then the Content-Type (a rule with a MIME pattern
    // never matches a reply without one).
    bool matches(const CONNECTION_T *connection, int forms) const;

    const Item *item = nullptr;        // null for the default rule
    int enabled = 1;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string host;
    std::string path;
    std::string mime;
    std::string page;
    regexp_t *mime_regex = nullptr;
    regexp_t *host_regex = nullptr;
    regexp_t *path_regex = nullptr;

private:
    void compile();
    void release();
};

typedef std::list<Mime> MimeList;

class MimeSection : public Section {
public:
    MimeSection();
    void update() override;

    // The refusing rule, or null; the caller holds the read lock.
    const Mime *check(CONNECTION_T *connection);
    // true when the reply may pass; false when it was refused and the page
    // sent (the caller writes the records and drops the cache entry).
    bool check_and_block(CONNECTION_T *connection);
    // Answers the "mime" URL command.
    void check_show(CONNECTION_T *connection);

    // Option getters; the caller holds the lock.
    int enabled_get() const;
    int policy_get() const;
    std::string page_get() const;

private:
    MimeList allow;          // guarded by the section lock
    MimeList deny;           // guarded by the section lock
    const Mime default_rule;
};

extern MimeSection *mime_section;

// Through mime_section; while it is absent every reply passes and the
// "mime" command sends nothing.
bool mime_check_and_block(CONNECTION_T *connection);
void mime_show(CONNECTION_T *connection);
