// Profiles: the rule-list match that every section's rule walk uses, and
// the profiles section that computes a connection's active profiles.
//
// profile_find matches a rule's group or profile list against one of the
// connection's lists. The profiles section's rules test the request, the
// response header, the user's groups, the time and the proxy's own host
// name, and add names to or remove names from the connection's active
// profiles; profiles_update runs them at fixed points of the request road
// and at every login check.
//
// ProfileSection is made once by system construction as the 15th built-in
// section and stored in profile_section; never freed while the process
// runs. Its reader/writer lock guards the rule list: update() runs under
// the write lock held by the configuration framework, profiles_update takes
// the read lock for its walk (and the general section's read lock inside
// it, only to read the proxy host name). The connection's lists belong to
// the worker that holds the connection.
#pragma once

#include <ctime>
#include <list>
#include <string>

#include "ranges.h"
#include "section.h"
#include "stringlist.h"
#include "timewin.h"

struct CONNECTION_T;
struct regexp_t;

// 1 when the rule list accepts the connection's list, else 0.
//  - an empty rule list accepts;
//  - otherwise the first rule entry whose name (without a leading "!")
//    is held by `have` decides: 1 for a plain entry, 0 for a negated one;
//  - when no entry's name is held, 1 if the rule list has a negated
//    entry, else 0.
// Names compare byte for byte. No lock, no allocation, no logging: the
// caller holds the lock of the section whose rule list it passes.
int profile_find(const StringList &have, const StringList &rule);

// The longest joined profile text the log entry takes; a longer list is
// cut after the last whole name that fits.
#define PROFILES_TEXT_MAX 2045

// The patterns of a profile rule, in the order the rule tests them.
enum {
    PROFILE_PATTERN_CONTENTTYPE = 0,   // the response's Content-Type
    PROFILE_PATTERN_REQUESTHEADER,     // the raw request header
    PROFILE_PATTERN_RESPONSEHEADER,    // the raw response header
    PROFILE_PATTERN_SCHEME,            // the request's scheme
    PROFILE_PATTERN_HOST,              // the request's host name
    PROFILE_PATTERN_PATH,              // the request's path
    PROFILE_PATTERN_PROXYHOST,         // the proxy's own host name
    PROFILE_PATTERNS,
};

// What one profiles_update walk shares between its rules: the one local
// time, and the proxy host name once a rule asked for it.
struct profile_walk_t {
    struct tm now;
    bool proxy_host_read = false;
    std::string proxy_host;
};

// One profile rule, built from an item of subsection 0 by
// ProfileSection::update() under the write lock and freed with the rule
// list; read under the read lock. It owns its lists, texts and compiled
// patterns; a copy compiles its own patterns from the texts. A pattern
// text that is empty, or that does not compile (logged by reg_compile once
// per build), leaves its pattern null: the rule then has no such test.
class Profile {
public:
    explicit Profile(const Item &item);
    Profile(const Profile &rule);
    Profile &operator=(const Profile &rule);
    ~Profile();

    // 1 when every condition holds for the connection in the walk (its
    // local time; the proxy host name, read on first need); the active
    // profiles are read as they stand.
    int matches(CONNECTION_T *connection, profile_walk_t &walk) const;
    // Appends the add list's names that are not active, then removes every
    // occurrence of the remove list's names; logs each when log is 1.
    void apply(CONNECTION_T *connection) const;

    int enabled;
    std::string comment;
    int log;                            // 1: an "Added"/"Removed" line per name
    StringList groups;                  // against the connection's directory list
    StringList profiles;                // against the connection's active profiles
    std::string texts[PROFILE_PATTERNS]; // pattern texts, PROFILE_PATTERN_* order
    PortRangeList ports;                // empty: any port
    StringList urlcommands;             // empty: no condition
    tm_partial start;                   // present parts: the active range fields
    tm_partial end;
    int timemode;                       // 0: one span; else each part on its own
    StringList add;
    StringList remove;
    regexp_t *regex[PROFILE_PATTERNS];  // owned; null: no such test

private:
    void compile();
    void release();
    int request_matches(CONNECTION_T *connection, profile_walk_t &walk) const;
    int time_matches(const struct tm &now) const;
};

typedef std::list<Profile> ProfileList;

class ProfileSection : public Section {
public:
    // "profiles" with a reader/writer lock and an empty rule list.
    ProfileSection();
    ~ProfileSection() override;

    // Rebuilds the rule list from every item of subsection 0, disabled
    // ones included. The caller holds the write lock.
    void update() override;

    // Recomputes the connection's active profiles: every matching rule in
    // order, under the read lock, against one local time; then the category
    // rules' second pass (zonetags_second), then the joined list into the
    // log entry. The connection holds a parsed request header; the caller
    // holds neither this section's lock nor the general section's.
    void profiles_update(CONNECTION_T *connection);

    ProfileList rules;      // guarded by the section lock
};

extern ProfileSection *profile_section;

// profiles_update through profile_section; nothing while the section is
// absent.
void profiles_update(CONNECTION_T *connection);

// The active profiles joined by ",", cut after the last whole name that
// fits in PROFILES_TEXT_MAX characters ("" for none).
std::string profiles_join(const StringList &profiles);

// Test seam: the clock of profiles_update (time(2) by default). Tests swap
// it for a fixed clock and put the default back. Not a run-time feature.
extern time_t (*profiles_clock)(time_t *now);
