// Rule-list matching and the profiles section (see profiles.h).
#include "profiles.h"

#include <cassert>

#include "connection.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "regexp.h"
#include "urlcommand.h"
#include "zonetags.h"

ProfileSection *profile_section = nullptr;

time_t (*profiles_clock)(time_t *now) = time;

// The first rule entry whose name `have` holds decides. With rule {"!kids", "staff"}: have
// {"kids"} gives 0, have {"staff"} gives 1, have {"guest"} gives 1 because a negated entry exists.
// With rule {"staff"} alone, have {"guest"} gives 0.
int profile_find(const StringList &have, const StringList &rule)
{
    bool negated_seen = false;

    if (rule.empty())
        return 1;

    for (const std::string &entry : rule) {
        // An entry of just "!" strips to an empty name, so it matches only an empty name in
        // `have`.
        bool negated = !entry.empty() && entry[0] == '!';
        size_t skip = negated ? 1 : 0;

        if (negated)
            negated_seen = true;
        for (const std::string &name : have) {
            // The size test comes first, so compare() matches the whole name against the entry's
            // tail, not a prefix of it.
            if (name.size() == entry.size() - skip &&
                entry.compare(skip, std::string::npos, name) == 0)
                return negated ? 0 : 1;
        }
    }
    return negated_seen ? 1 : 0;
}

// Item field positions.
enum {
    PROFILE_FIELD_ENABLED = 0,
    PROFILE_FIELD_COMMENT = 1,
    PROFILE_FIELD_LOG = 2,
    PROFILE_FIELD_GROUPS = 3,
    PROFILE_FIELD_PROFILES = 4,
    PROFILE_FIELD_SCHEME = 5,
    PROFILE_FIELD_HOST = 6,
    PROFILE_FIELD_PATH = 7,
    PROFILE_FIELD_CONTENTTYPE = 8,
    PROFILE_FIELD_PORTS = 9,
    PROFILE_FIELD_URLCOMMANDS = 10,
    PROFILE_FIELD_PROXYHOST = 11,
    PROFILE_FIELD_REQUESTHEADER = 12,
    PROFILE_FIELD_RESPONSEHEADER = 13,
    PROFILE_FIELD_MONTHS = 14,
    PROFILE_FIELD_DAYS = 15,
    PROFILE_FIELD_WEEKDAYS = 16,
    PROFILE_FIELD_HOURS = 17,
    PROFILE_FIELD_MINUTES = 18,
    PROFILE_FIELD_TIMEMODE = 19,
    PROFILE_FIELD_ADD = 20,
    PROFILE_FIELD_REMOVE = 21,
    PROFILE_FIELD_COUNT = 22,
};

// The item field of each pattern, in PROFILE_PATTERN_* order.
static const int profile_pattern_fields[PROFILE_PATTERNS] = {
    PROFILE_FIELD_CONTENTTYPE, PROFILE_FIELD_REQUESTHEADER, PROFILE_FIELD_RESPONSEHEADER,
    PROFILE_FIELD_SCHEME,      PROFILE_FIELD_HOST,          PROFILE_FIELD_PATH,
    PROFILE_FIELD_PROXYHOST,
};

// Reads fields by fixed position, so an item shorter than PROFILE_FIELD_COUNT is fatal. compile()
// runs last because it reads texts.
Profile::Profile(const Item &item)
    : enabled(0), log(0), start(), end(), timemode(0), regex()
{
    // The definitions give every rule item these fields.
    if (item.fields.size() < PROFILE_FIELD_COUNT)
        FATAL_ASSERT();
    const FieldVector &f = item.fields;

    enabled = f[PROFILE_FIELD_ENABLED].ivalue;
    comment = f[PROFILE_FIELD_COMMENT].text;
    log = f[PROFILE_FIELD_LOG].ivalue;
    groups = f[PROFILE_FIELD_GROUPS].strlist;
    profiles = f[PROFILE_FIELD_PROFILES].strlist;
    // profile_pattern_fields maps pattern k to its item field. For example, k = 0 reads field 8,
    // the content type.
    for (int k = 0; k < PROFILE_PATTERNS; k++)
        texts[k] = f[profile_pattern_fields[k]].text;
    ports = f[PROFILE_FIELD_PORTS].portrange;
    urlcommands = f[PROFILE_FIELD_URLCOMMANDS].strlist;
    tm_partial_bound(f[PROFILE_FIELD_MONTHS], &tm_partial::has_month, &tm_partial::month, 0, start, end);
    tm_partial_bound(f[PROFILE_FIELD_DAYS], &tm_partial::has_mday, &tm_partial::mday, 0, start, end);
    tm_partial_bound(f[PROFILE_FIELD_WEEKDAYS], &tm_partial::has_wday, &tm_partial::wday, 0, start, end);
    tm_partial_bound(f[PROFILE_FIELD_HOURS], &tm_partial::has_hour, &tm_partial::hour, 0, start, end);
    tm_partial_bound(f[PROFILE_FIELD_MINUTES], &tm_partial::has_min, &tm_partial::min, 0, start, end);
    timemode = f[PROFILE_FIELD_TIMEMODE].ivalue;
    add = f[PROFILE_FIELD_ADD].strlist;
    remove = f[PROFILE_FIELD_REMOVE].strlist;
    compile();
}

// regex starts null and compile() builds this copy's own patterns from texts. Each Profile
// therefore frees only patterns it made.
Profile::Profile(const Profile &rule)
    : enabled(rule.enabled), comment(rule.comment), log(rule.log), groups(rule.groups),
      profiles(rule.profiles), ports(rule.ports), urlcommands(rule.urlcommands),
      start(rule.start), end(rule.end), timemode(rule.timemode), add(rule.add),
      remove(rule.remove), regex()
{
    for (int k = 0; k < PROFILE_PATTERNS; k++)
        texts[k] = rule.texts[k];
    compile();
}

Profile &Profile::operator=(const Profile &rule)
{
    if (this == &rule)
        return *this;
    // Frees this object's current patterns before compile() overwrites the pointers.
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    log = rule.log;
    groups = rule.groups;
    profiles = rule.profiles;
    for (int k = 0; k < PROFILE_PATTERNS; k++)
        texts[k] = rule.texts[k];
    ports = rule.ports;
    urlcommands = rule.urlcommands;
    start = rule.start;
    end = rule.end;
    timemode = rule.timemode;
    add = rule.add;
    remove = rule.remove;
    compile();
    return *this;
}

Profile::~Profile()
{
    release();
}

void Profile::compile()
{
    for (int k = 0; k < PROFILE_PATTERNS; k++)
        regex[k] = texts[k].empty() ? nullptr : reg_compile(texts[k].c_str(), REGEXP_ICASE);
}

void Profile::release()
{
    for (regexp_t *&pattern : regex) {
        if (pattern != nullptr)
            reg_free(pattern);
        // Nulling each slot lets a later release(), such as the destructor after an assignment,
        // skip patterns already freed.
        pattern = nullptr;
    }
}

// 1 when the pattern is absent, or present and matching a subject the
// request has. A match-limit error counts as no match.
static int profile_pattern_accepts(regexp_t *pattern, const char *subject)
{
    if (pattern == nullptr)
        return 1;
    // A present pattern with no subject fails. For example, a content-type test fails while there
    // is no response.
    if (subject == nullptr)
        return 0;
    return reg_exec(pattern, subject) == 0;
}

// 1 when one of the request's URL commands has a name the list holds
// exactly (letter case counts).
static int profile_urlcommands_accept(const StringList &names, url_command_t **commands)
{
    if (names.empty())
        return 1;
    if (commands == nullptr)
        return 0;
    // The command array ends at a null pointer. Commands with no name are skipped.
    for (url_command_t **command = commands; *command != nullptr; command++) {
        if ((*command)->name != nullptr && names.has((*command)->name))
            return 1;
    }
    return 0;
}

// The proxy's own host name: -H, else the general section's option 0
// (read under the general section's read lock, inside this section's).
static const char *profile_proxy_host(profile_walk_t &walk)
{
    // The host is looked up at most once per walk, even when it comes out empty.
    if (!walk.proxy_host_read) {
        if (proxyhost[0] != '\0')
            walk.proxy_host = proxyhost;
        else if (general_section != nullptr)
            walk.proxy_host = general_section->hostname_get();
        walk.proxy_host_read = true;
    }
    return walk.proxy_host.c_str();
}

// The tests on the request and the response, in the rule's order.
int Profile::request_matches(CONNECTION_T *connection, profile_walk_t &walk) const
{
    const HEADER *request = connection->request;
    const HEADER *response = connection->response;

    // The cheap port test runs before any pattern.
    if (!ports.has(request->port))
        return 0;
    if (!profile_pattern_accepts(regex[PROFILE_PATTERN_CONTENTTYPE],
                                 response != nullptr ? response->content_type : nullptr))
        return 0;
    // A missing request header is tested as "" and a missing path as "/", so those patterns can
    // still match.
    if (!profile_pattern_accepts(regex[PROFILE_PATTERN_REQUESTHEADER],
                                 request->header != nullptr ? request->header : ""))
        return 0;
    if (!profile_pattern_accepts(regex[PROFILE_PATTERN_RESPONSEHEADER],
                                 response != nullptr ? response->header : nullptr))
        return 0;
    if (!profile_pattern_accepts(regex[PROFILE_PATTERN_SCHEME], request->scheme))
        return 0;
    if (!profile_pattern_accepts(regex[PROFILE_PATTERN_HOST], request->host))
        return 0;
    if (!profile_pattern_accepts(regex[PROFILE_PATTERN_PATH],
                                 request->path != nullptr ? request->path : "/"))
        return 0;
    if (!profile_urlcommands_accept(urlcommands, connection->url_commands))
        return 0;
    // The host is read only when the rule has this pattern, so the general section's lock is taken
    // only then.
    if (regex[PROFILE_PATTERN_PROXYHOST] != nullptr &&
        !profile_pattern_accepts(regex[PROFILE_PATTERN_PROXYHOST], profile_proxy_host(walk)))
        return 0;
    return 1;
}

// With no range field active both tests answer 1.
int Profile::time_matches(const struct tm &now) const
{
    if (timemode == 0)
        return in_absolutetimerange(now, start, end);
    return in_alltimerange(now, start, end);
}

int Profile::matches(CONNECTION_T *connection, profile_walk_t &walk) const
{
    if (enabled == 0)
        return 0;
    // Groups test the connection's directory list. Profiles test the active list as earlier rules
    // in this walk left it.
    if (!profile_find(connection->dirlist, groups))
        return 0;
    if (!profile_find(connection->profiles, profiles))
        return 0;
    if (!request_matches(connection, walk))
        return 0;
    // Time runs last, against the single walk.now.
    return time_matches(walk.now);
}

void Profile::apply(CONNECTION_T *connection) const
{
    // Names already active are skipped and not logged, so add never makes duplicates.
    for (const std::string &name : add) {
        if (connection->profiles.has(name))
            continue;
        connection->profiles.append(name);
        if (log == 1)
            StringList::show_p("Added", name);
    }
    for (const std::string &name : remove) {
        // Each remove name is logged, even when it was not active.
        if (log == 1)
            StringList::show_p("Removed", name);
        connection->profiles.remove(name);
    }
}

ProfileSection::ProfileSection() : Section("profiles", SECTION_RWLOCK)
{
}

ProfileSection::~ProfileSection()
{
    rules.clear();
}

// Disabled items are taken too: enabled is tested when matching.
void ProfileSection::update()
{
    // Clearing destroys every Profile, freeing its patterns. With no subsection the list stays
    // empty.
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

void ProfileSection::profiles_update(CONNECTION_T *connection)
{
    profile_walk_t walk;

    assert(connection != nullptr && connection->request != nullptr);
    // In builds without assert, a missing request returns here with nothing changed.
    if (connection->request == nullptr)
        return;

    // One clock reading serves every rule, so all rules test the same minute.
    local_time_cached(profiles_clock(nullptr), &walk.now);
    read_lock();
    // A matching rule is applied before the next rule is tested, so later rules see its additions
    // and removals.
    for (const Profile &rule : rules) {
        if (rule.matches(connection, walk))
            rule.apply(connection);
    }
    // The lock is released before zonetags_second and the log update, which do not touch rules.
    unlock();

    zonetags_second(connection);
    logentry_set(&connection->logentry.profiles, profiles_join(connection->profiles).c_str());
}

void profiles_update(CONNECTION_T *connection)
{
    if (profile_section == nullptr)
        return;
    profile_section->profiles_update(connection);
}

std::string profiles_join(const StringList &profiles)
{
    std::string text;
    bool first = true;

    for (const std::string &name : profiles) {
        // Counts the "," separator only after the first name. For example, "a" then "bb" gives 1 +
        // 1 + 2 = 4.
        size_t length = text.size() + (first ? 0 : 1) + name.size();
        // A name that would pass 2045 ends the join. Later, shorter names are not tried either.
        if (length > PROFILES_TEXT_MAX)
            break;
        if (!first)
            text += ",";
        text += name;
        first = false;
    }
    return text;
}
