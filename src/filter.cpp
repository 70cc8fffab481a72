// The URL filter and the helpers of the allow/deny sections (see filter.h).
#include "filter.h"

#include <arpa/inet.h>
#include <cstring>

#include "connection.h"
#include "dns.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "processors.h"
#include "profiles.h"
#include "refusal.h"
#include "regexp.h"

// Null until the section is built; filter_reqcheck lets every request pass and filter_show sends
// nothing while it is null.
FilterSection *filter_section = nullptr;

// Item field positions of a URL filter rule.
enum {
    FILTER_FIELD_ENABLED = 0,
    FILTER_FIELD_COMMENT = 1,
    FILTER_FIELD_GROUPS = 2,
    FILTER_FIELD_PROFILES = 3,
    FILTER_FIELD_HOST = 4,
    FILTER_FIELD_PATH = 5,
    FILTER_FIELD_RANGES = 6,
    FILTER_FIELD_PAGE = 7,
};

// Subsections of every allow/deny section.
enum { FILTER_SUBSECTION_ALLOW = 0, FILTER_SUBSECTION_DENY = 1 };

// ---------------------------------------------------------------------------
// Shared by the rule sections.

int filter_rule_applies(const CONNECTION_T *connection, int enabled, const StringList &groups,
                        const StringList &profiles)
{
    // An empty list stands in for a null connection's directory list and profiles, so profile_find
    // always gets a reference.
    static const StringList none;

    // Groups are tested before profiles; the profiles test runs only when the groups accept.
    if (enabled == 0)
        return 0;
    if (!profile_find(connection != nullptr ? connection->dirlist : none, groups))
        return 0;
    return profile_find(connection != nullptr ? connection->profiles : none, profiles);
}

int filter_option_int(const Section &section, int position, int fallback)
{
    // A negative or out-of-range position gives the fallback, and so does a present option with
    // empty text; for example, an enabled option whose text is "" reads as the fallback whatever
    // its ivalue holds.
    if (position < 0 || (size_t) position >= section.options.size())
        return fallback;
    const Field &field = section.options[position];
    if (field.text.empty())
        return fallback;
    return field.ivalue;
}

std::string filter_option_text(const Section &section, int position, const char *fallback)
{
    if (position < 0 || (size_t) position >= section.options.size())
        return fallback;
    const Field &field = section.options[position];
    if (field.text.empty())
        return fallback;
    return field.text;
}

const Field &filter_item_field(const Item &item, int position)
{
    // One static blank field serves every missing position, so the returned reference stays valid
    // for the whole run.
    static const Field blank(true, "", "", "", "", Field::STRING, false);

    if (position < 0 || (size_t) position >= item.fields.size())
        return blank;
    return item.fields[position];
}

const char *filter_request_host(const CONNECTION_T *connection)
{
    const HEADER *request = connection != nullptr ? connection->request : nullptr;
    return request != nullptr && request->host != nullptr ? request->host : "";
}

const char *filter_request_path(const CONNECTION_T *connection)
{
    const HEADER *request = connection != nullptr ? connection->request : nullptr;
    return request != nullptr && request->path != nullptr ? request->path : "";
}

const char *filter_request_path_normal(const CONNECTION_T *connection)
{
    const HEADER *request = connection != nullptr ? connection->request : nullptr;
    // header_path_normal may give null (a CONNECT has no normal path), which becomes "".
    const char *normal = request != nullptr ? header_path_normal(request) : nullptr;
    return normal != nullptr ? normal : "";
}

int filter_path_fits(regexp_t *regex, const CONNECTION_T *connection, int forms)
{
    // reg_exec returns 0 on a match. The normal path is tried first and a match there satisfies
    // both forms.
    const char *normal = filter_request_path_normal(connection);
    if (reg_exec(regex, normal) == 0)
        return 1;
    if (forms != FILTER_PATH_EITHER)
        return 0;
    const char *raw = filter_request_path(connection);
    // The raw path is tried only when its text differs from the normal one; the same text would
    // give the same answer.
    return strcmp(raw, normal) != 0 && reg_exec(regex, raw) == 0;
}

// ---------------------------------------------------------------------------
// The destination's address.

FilterLookup::~FilterLookup()
{
    if (hostent != nullptr)
        hostent_free(hostent);
}

int FilterLookup::inside(const IpRangeList &ranges)
{
    // No ranges means no test: 1 without any lookup, as for an offline connection.
    if (ranges.empty())
        return 1;
    if (connection != nullptr && (connection->flags & CONN_OFFLINE))
        return 1;
    if (!done) {
        // done is set before the lookup, so a name that fails to resolve is not looked up again
        // within this decision.
        done = true;
        hostent = net_dns(filter_request_host(connection));
    }
    // No answer, or an address shorter than four bytes, counts as inside; otherwise only the first
    // four bytes are read, in network order.
    if (hostent == nullptr || hostent->addr == nullptr || hostent->len < 4)
        return 1;
    uint32_t address;
    memcpy(&address, hostent->addr, sizeof(address));
    return ranges.has(ntohl(address));
}

// ---------------------------------------------------------------------------
// Rules.

Filter::Filter() = default;

Filter::Filter(const Item &item) : item(&item)
{
    // Fields are read by position; a field the item lacks yields the blank field's values.
    enabled = filter_item_field(item, FILTER_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, FILTER_FIELD_COMMENT).text;
    groups = filter_item_field(item, FILTER_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, FILTER_FIELD_PROFILES).strlist;
    host = filter_item_field(item, FILTER_FIELD_HOST).text;
    path = filter_item_field(item, FILTER_FIELD_PATH).text;
    ranges = filter_item_field(item, FILTER_FIELD_RANGES).iprange;
    page = filter_item_field(item, FILTER_FIELD_PAGE).text;
    compile();
}

// The copy compiles its own patterns from the texts instead of sharing the pointers, so each
// destructor frees only its own.
Filter::Filter(const Filter &rule)
    : item(rule.item), enabled(rule.enabled), comment(rule.comment), groups(rule.groups),
      profiles(rule.profiles), host(rule.host), path(rule.path), ranges(rule.ranges),
      page(rule.page)
{
    compile();
}

Filter &Filter::operator=(const Filter &rule)
{
    if (this == &rule)
        return *this;
    // The old patterns are freed before compile overwrites the pointers.
    release();
    item = rule.item;
    enabled = rule.enabled;
    comment = rule.comment;
    groups = rule.groups;
    profiles = rule.profiles;
    host = rule.host;
    path = rule.path;
    ranges = rule.ranges;
    page = rule.page;
    compile();
    return *this;
}

Filter::~Filter()
{
    release();
}

// An empty text gives no test; one that does not compile is logged by
// reg_compile and gives no test either.
void Filter::compile()
{
    // Both patterns match without regard to case.
    host_regex = host.empty() ? nullptr : reg_compile(host.c_str(), REGEXP_ICASE);
    path_regex = path.empty() ? nullptr : reg_compile(path.c_str(), REGEXP_ICASE);
}

void Filter::release()
{
    if (host_regex != nullptr)
        reg_free(host_regex);
    if (path_regex != nullptr)
        reg_free(path_regex);
    // Nulling the pointers lets a later release, as in the destructor after an assignment, free
    // nothing twice.
    host_regex = nullptr;
    path_regex = nullptr;
}

bool Filter::matches(const CONNECTION_T *connection, FilterLookup &lookup, int forms) const
{
    // The tests go from cheap to costly: head, host, path, then ranges, which may need a DNS
    // lookup; any earlier failure spares the lookup.
    if (!filter_rule_applies(connection, enabled, groups, profiles))
        return false;
    if (host_regex != nullptr && reg_exec(host_regex, filter_request_host(connection)) != 0)
        return false;
    if (path_regex != nullptr && !filter_path_fits(path_regex, connection, forms))
        return false;
    return lookup.inside(ranges) != 0;
}

// ---------------------------------------------------------------------------
// The section.

int filter_reqcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (filter_section == nullptr)
        return 0;
    return filter_section->check_and_block(connection);
}

void filter_show(CONNECTION_T *connection)
{
    if (filter_section != nullptr)
        filter_section->check_show(connection);
}

FilterSection::FilterSection() : Section("url-filtering", SECTION_RWLOCK)
{
    processors.Add(filter_reqcheck, PROCESSOR_REQCHECK);
}

void FilterSection::update()
{
    // Each Filter points at its item, so the lists are rebuilt from scratch whenever the items
    // change; a missing subsection leaves its list empty.
    allow.clear();
    deny.clear();
    if (subsections.size() > FILTER_SUBSECTION_ALLOW) {
        for (const Item &item : subsections[FILTER_SUBSECTION_ALLOW].items)
            allow.emplace_back(item);
    }
    if (subsections.size() > FILTER_SUBSECTION_DENY) {
        for (const Item &item : subsections[FILTER_SUBSECTION_DENY].items)
            deny.emplace_back(item);
    }
}

int FilterSection::enabled_get() const
{
    // A fallback of 0 means an unset switch is off and an unset policy is deny first.
    return filter_option_int(*this, FILTER_OPTION_ENABLED, 0);
}

int FilterSection::policy_get() const
{
    return filter_option_int(*this, FILTER_OPTION_POLICY, 0);
}

std::string FilterSection::page_get() const
{
    return filter_option_text(*this, FILTER_OPTION_PAGE, FILTER_PAGE_DEFAULT);
}

const Filter *FilterSection::check(CONNECTION_T *connection)
{
    // A disabled section or a bypassed connection passes before any lookup object exists.
    if (enabled_get() == 0 || (connection->bypass & BYPASS_URLFILTER))
        return nullptr;
    // One lookup is shared by every rule test of this decision, so the destination is resolved at
    // most once.
    FilterLookup lookup(connection);
    // Allow rules test the normal path only, deny rules either form; no per-match hook is needed.
    return filter_decide_sides(
        policy_get(), allow, deny, default_rule,
        [&](const Filter &rule) { return rule.matches(connection, lookup, FILTER_PATH_NORMAL); },
        [&](const Filter &rule) { return rule.matches(connection, lookup, FILTER_PATH_EITHER); },
        [](const Filter &) {});
}

int FilterSection::check_and_block(CONNECTION_T *connection)
{
    // The read lock is held through refusal_send because the rule, and its page text, live in
    // lists it guards.
    read_lock();
    const Filter *rule = check(connection);
    if (rule == nullptr) {
        unlock();
        return 0;
    }
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", connection_ip(connection),
           filter_request_host(connection), filter_request_path(connection));
    refusal_filter_set(connection, "URL Filter", nullptr);
    // A rule's own page wins; else the section's page option, or "blocked" when that is unset.
    std::string page = !rule->page.empty() ? rule->page : page_get();
    // The page goes out with status 200 while the log records 403.
    refusal_send(connection, { .page = page.c_str(), .page_status = 200,
                               .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                               .filter = "url-filter", .reason = "-",
                               .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS });
    unlock();
    return 1;
}

void FilterSection::check_show(CONNECTION_T *connection)
{
    read_lock();
    const Filter *rule = check(connection);
    // The default rule has no item, so a refusal by it passes a null item with the matched flag
    // still true.
    interface_rule_page(connection, "URL filter match for ", rule == nullptr ? nullptr : rule->item,
                        rule != nullptr, false);
    unlock();
}
