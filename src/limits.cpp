// The limits section (see limits.h).
#include "limits.h"

#include <cstdio>

#include "atom.h"
#include "connection.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "profiles.h"
#include "refusal.h"
#include "socket.h"

LimitSection *limit_section = nullptr;

time_t (*limits_clock)(time_t *now) = time;

// Item field positions.
enum {
    LIMIT_FIELD_ENABLED = 0,
    LIMIT_FIELD_COMMENT = 1,
    LIMIT_FIELD_GROUPS = 2,
    LIMIT_FIELD_PROFILES = 3,
    LIMIT_FIELD_TYPE = 4,
    LIMIT_FIELD_PAGE = 5,
    LIMIT_FIELD_MONTHS = 6,
    LIMIT_FIELD_DAYS = 7,
    LIMIT_FIELD_WEEKDAYS = 8,
    LIMIT_FIELD_HOURS = 9,
    LIMIT_FIELD_MINUTES = 10,
    LIMIT_FIELD_DOWNLOAD = 11,
    LIMIT_FIELD_UPLOAD = 12,
    LIMIT_FIELD_REQUESTS = 13,
    LIMIT_FIELD_RATE = 14,
    LIMIT_FIELD_WINDOW = 15,
    LIMIT_FIELD_FLAGS = 16,
    LIMIT_FIELD_COUNT = 17,
};

// Drops one reference of a rate group, freeing it with the last one.
static void limit_group_release(LimitGroup *group)
{
    if (group == nullptr)
        return;
    pthread_mutex_lock(&atomlock);
    if (group->Delete())
        delete group;
    pthread_mutex_unlock(&atomlock);
}

Limit::Limit(const Item &item) : start(), end()
{
    // The definitions give every rule item these fields.
    if (item.fields.size() < LIMIT_FIELD_COUNT)
        FATAL_ASSERT();
    const FieldVector &f = item.fields;

    enabled = f[LIMIT_FIELD_ENABLED].ivalue;
    comment = f[LIMIT_FIELD_COMMENT].text;
    groups = f[LIMIT_FIELD_GROUPS].strlist;
    profiles = f[LIMIT_FIELD_PROFILES].strlist;
    type = f[LIMIT_FIELD_TYPE].ivalue;
    page = f[LIMIT_FIELD_PAGE].text;
    tm_partial_bound(f[LIMIT_FIELD_MONTHS], &tm_partial::has_month, &tm_partial::month, 0, start, end);
    tm_partial_bound(f[LIMIT_FIELD_DAYS], &tm_partial::has_mday, &tm_partial::mday, 0, start, end);
    tm_partial_bound(f[LIMIT_FIELD_WEEKDAYS], &tm_partial::has_wday, &tm_partial::wday, 0, start, end);
    tm_partial_bound(f[LIMIT_FIELD_HOURS], &tm_partial::has_hour, &tm_partial::hour, 0, start, end);
    tm_partial_bound(f[LIMIT_FIELD_MINUTES], &tm_partial::has_min, &tm_partial::min, 0, start, end);
    download = f[LIMIT_FIELD_DOWNLOAD].uvalue;
    upload = f[LIMIT_FIELD_UPLOAD].uvalue;
    maxrequests = f[LIMIT_FIELD_REQUESTS].uvalue;
    rate = f[LIMIT_FIELD_RATE].uvalue;
    window = f[LIMIT_FIELD_WINDOW].ivalue;
    flags = f[LIMIT_FIELD_FLAGS].ivalue;
    if (flags & LIMIT_SHARED_RATE)
        shared = new LimitGroup(rate);
}

Limit::Limit(const Limit &rule)
    : enabled(rule.enabled), comment(rule.comment), groups(rule.groups),
      profiles(rule.profiles), type(rule.type), page(rule.page), start(rule.start),
      end(rule.end), download(rule.download), upload(rule.upload),
      maxrequests(rule.maxrequests), rate(rule.rate), window(rule.window), flags(rule.flags),
      downloaded(rule.downloaded), uploaded(rule.uploaded), requests(rule.requests),
      shared(rule.shared)
{
    if (shared == nullptr)
        return;
    pthread_mutex_lock(&atomlock);
    shared->New();
    pthread_mutex_unlock(&atomlock);
}

Limit &Limit::operator=(const Limit &rule)
{
    if (this == &rule)
        return *this;
    if (rule.shared != nullptr) {
        pthread_mutex_lock(&atomlock);
        rule.shared->New();
        pthread_mutex_unlock(&atomlock);
    }
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    type = rule.type;
    page = rule.page;
    start = rule.start;
    end = rule.end;
    download = rule.download;
    upload = rule.upload;
    maxrequests = rule.maxrequests;
    rate = rule.rate;
    window = rule.window;
    flags = rule.flags;
    downloaded = rule.downloaded;
    uploaded = rule.uploaded;
    requests = rule.requests;
    shared = rule.shared;
    return *this;
}

Limit::~Limit()
{
    release();
}

void Limit::release()
{
    limit_group_release(shared);
    shared = nullptr;
}

int Limit::in_window(const struct tm &now) const
{
    if (window == 0)
        return in_absolutetimerange(now, start, end);
    return in_alltimerange(now, start, end);
}

int Limit::matches(CONNECTION_T *connection, const struct tm &now) const
{
    if (enabled == 0)
        return 0;
    if (!profile_find(connection->dirlist, groups))
        return 0;
    if (!profile_find(connection->profiles, profiles))
        return 0;
    return in_window(now);
}

// The value of option k. The definitions give the section its option, so
// a shorter vector is a broken invariant.
static int &limits_option(FieldVector &options, size_t k)
{
    if (options.size() <= k)
        FATAL_ASSERT();
    return options[k].ivalue;
}

LimitSection::LimitSection()
    : Section("limits", SECTION_RWLOCK), enabled(limits_option(options, LIMITS_OPTION_ENABLED))
{
}

LimitSection::~LimitSection()
{
    rules.clear();
}

// Disabled items are taken too: enabled is tested when matching.
void LimitSection::update()
{
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

// The local time of a walk.
static struct tm limits_now()
{
    struct tm now;

    local_time_cached(limits_clock(nullptr), &now);
    return now;
}

// The start of every check: nothing received yet, no allowance. The
// request body size stays, so an upload quota counts it.
static void limits_request_reset(CONNECTION_T *connection)
{
    connection->server_bytes = 0;
    connection->download_allowance = CONNECTION_UNLIMITED;
    connection->upload_allowance = CONNECTION_UNLIMITED;
}

// The variables of a refusal: FILTER and REASON erased, then set.
static void limits_refusal_variables(CONNECTION_T *connection, const char *kind)
{
    VARIABLES &variables = connection->variables.map();

    variables.erase("FILTER");
    variables.erase("REASON");
    variables["FILTER"] = "User Limits";
    variables["REASON"] = kind;
    variables["LIMIT_TYPE"] = kind;
}

// Lowers an allowance to what remains of a quota when that is smaller; the
// variable then names the quota.
static void limits_allowance(CONNECTION_T *connection, uint32_t *allowance, const char *variable,
                             uint32_t quota, uint32_t counted)
{
    char text[16];

    if (quota == 0)
        return;
    uint32_t remaining = counted > quota ? 0 : quota - counted;
    if (remaining >= *allowance)
        return;
    snprintf(text, sizeof(text), "%u", quota);
    connection->variables.erase(variable);
    connection->variables[variable] = text;
    *allowance = remaining;
}

// The running rate: it takes the first rule's rate, then every smaller
// one; while it is 0 any rate replaces it. Each change gives the client
// socket's output the rule's shared group or a new group that the socket
// alone holds. A group of rate 0 throttles nothing, but still replaces an
// earlier rule's group of another rate.
static void limits_rate(CONNECTION_T *connection, const Limit &rule, uint32_t *rate)
{
    if (*rate != 0 && rule.rate >= *rate)
        return;
    *rate = rule.rate;
    if (rule.flags & LIMIT_SHARED_RATE) {
        if (rule.shared == nullptr)
            FATAL_ASSERT();
        if (connection->client != nullptr)
            connection->client->SetRate(nullptr, rule.shared);
        return;
    }
    if (connection->client == nullptr)
        return;
    // A group of rate 0 already on the socket (from an earlier rule of
    // this walk or an earlier request) throttles exactly as a new one
    // would: nothing. Keep it rather than make one per rule and request.
    LimitGroup *current = connection->client->out_group;
    if (*rate == 0 && current != nullptr && current->rate == 0)
        return;
    LimitGroup *group = new LimitGroup(*rate);
    connection->client->SetRate(nullptr, group);
    limit_group_release(group);
}

// The rule walk; the caller holds the read lock. true when a rule refuses:
// refusal then names its page and reason, and what earlier rules set stays.
bool LimitSection::walk(CONNECTION_T *connection, limit_refusal_t &refusal)
{
    struct tm now = limits_now();
    uint32_t rate = 0;
    bool applied = false;

    for (const Limit &rule : rules) {
        if (!rule.matches(connection, now))
            continue;
        if (rule.type == LIMIT_TYPE_BLOCK) {
            putlog(LOG_LIMITS, "blocked: time limit restrictions");
            limits_refusal_variables(connection, "Time Limits");
            refusal.page = rule.page.empty() ? "blocked" : rule.page;
            refusal.reason = "time limit restrictions";
            return true;
        }
        if (rule.maxrequests != 0 && rule.requests >= rule.maxrequests) {
            limits_refusal_variables(connection, "Max Requests");
            refusal.page = rule.page.empty() ? "maxrequests" : rule.page;
            refusal.reason = "max-requests restrictions";
            return true;
        }
        limits_allowance(connection, &connection->download_allowance, "DOWNLOADLIMIT",
                         rule.download, rule.downloaded);
        limits_allowance(connection, &connection->upload_allowance, "UPLOADLIMIT", rule.upload,
                         rule.uploaded);
        if (rule.flags & LIMIT_COUNT_CACHED)
            connection->flags |= CONN_LIMIT_CACHED;
        limits_rate(connection, rule, &rate);
        applied = true;
    }
    if (!applied)
        return false;
    putlog(LOG_LIMITS, "transfer download limit: %u", connection->download_allowance);
    putlog(LOG_LIMITS, "transfer upload limit: %u", connection->upload_allowance);
    if (rate != 0)
        putlog(LOG_LIMITS, "transfer download rate: %u", rate);
    return false;
}

// The refusal page goes out once the read lock is released: a client that
// does not read must not hold up the accounting of every other request.
bool LimitSection::check_and_block(CONNECTION_T *connection)
{
    limit_refusal_t refusal = { "", nullptr };
    bool refused;

    read_lock();
    limits_request_reset(connection);
    if ((connection->bypass & BYPASS_LIMITS) || enabled == 0) {
        unlock();
        return false;
    }
    refused = walk(connection, refusal);
    unlock();
    if (!refused)
        return false;

    refusal_send(connection, { .page = refusal.page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "limit-section", .reason = refusal.reason,
                               .flags = REFUSAL_SELF });
    return true;
}

void LimitSection::update(CONNECTION_T *connection)
{
    // Every request ends here, also one whose header never came (a
    // connection closed without a request, or cut inside its header):
    // that one was no request and counts nothing.
    if (connection->request == nullptr)
        return;
    // With the section off or bypassed nothing is counted, which the
    // shared lock tells without queueing the workers behind the write
    // lock. A change in between is seen again below.
    read_lock();
    bool counting = !(connection->bypass & BYPASS_LIMITS) && enabled != 0;
    unlock();
    if (!counting)
        return;

    write_lock();
    if ((connection->bypass & BYPASS_LIMITS) || enabled == 0) {
        unlock();
        return;
    }
    struct tm now = limits_now();
    bool fetched = connection->cache_entry == nullptr || (connection->flags & CONN_FETCHED);

    for (Limit &rule : rules) {
        if ((rule.flags & LIMIT_NO_COUNT) || !rule.matches(connection, now))
            continue;
        if (rule.download != 0 && (fetched || (rule.flags & LIMIT_COUNT_CACHED)))
            rule.downloaded += connection->server_bytes;
        if (rule.upload != 0)
            rule.uploaded += connection->body_size;
        if (rule.maxrequests != 0)
            rule.requests++;
    }
    unlock();
}

// The group and profile lists play no part: a window that is over clears
// the counters for everyone.
void LimitSection::reset()
{
    write_lock();
    if (enabled == 0) {
        unlock();
        return;
    }
    struct tm now = limits_now();

    for (Limit &rule : rules) {
        if (rule.enabled == 0)
            continue;
        if (rule.downloaded == 0 && rule.uploaded == 0 && rule.requests == 0)
            continue;
        if (rule.in_window(now))
            continue;
        rule.downloaded = 0;
        rule.uploaded = 0;
        rule.requests = 0;
    }
    unlock();
}

bool limits_check_and_block(CONNECTION_T *connection)
{
    if (limit_section == nullptr) {
        limits_request_reset(connection);
        return false;
    }
    return limit_section->check_and_block(connection);
}

void limits_update(CONNECTION_T *connection)
{
    if (limit_section != nullptr)
        limit_section->update(connection);
}

void limits_reset(void *argument)
{
    (void) argument;
    if (limit_section != nullptr)
        limit_section->reset();
}
