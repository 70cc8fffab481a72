// The URL filter: its section, its stage-0 check and its diagnostic page;
// and what every section with an allow list and a deny list shares: the
// two-pass decision, the rule head test and the option getters.
//
// The two-pass decision (filter_decide)
// -------------------------------------
// Written once for every section that keeps an allow list and a deny
// list (URL filter, MIME filter, URL blacklist, cookie filter). The caller
// gives the policy, the two lists (any container of rule records), its
// default rule and a "rule matches" callable; it gets back the rule that
// refuses, or null when the request may pass:
//
//   const Filter *rule = filter_decide(policy, allow, deny, default_rule,
//       [&](const Filter &f) { return f.matches(connection, lookup, forms); });
//
// - policy != 0 (allow first): no allow match -> &default_rule; an allow
//   match -> the first deny match, or null.
// - policy == 0 (deny first): no deny match -> null; a deny match -> null
//   when some allow rule matches too, else that deny rule.
// Each list is walked in order and only up to its first match. The switch
// and bypass tests are the caller's, before the call.
//
// The optional last argument is a per-match hook, called once with every
// rule that matched and was taken as its list's first match (never for
// the default rule), before the decision goes on; a section whose matches
// have side effects (the URL blacklist sets variables and log fields) puts
// them there:
//
//   filter_decide(policy, allow, deny, default_rule, matches,
//                 [&](const URLBL &rule) { ... side effects ... });
//
// The callables run in the caller's thread, under whatever lock the
// caller holds (the section's read lock); the decision itself takes none.
//
// FilterSection is made once by system construction as the 2nd built-in
// section and stored in filter_section; never freed. Its lists are
// rebuilt by update() under the write lock and read under the read lock.
#pragma once

#include <list>
#include <string>

#include "ranges.h"
#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct HOSTENT;
struct regexp_t;
class Filebuf;

// ---------------------------------------------------------------------------
// The shared decision.

// The first rule of list that matches (hook called with it), or null.
template <typename List, typename Matches, typename Hook>
const typename List::value_type *filter_first_match(const List &list, Matches &matches, Hook &hook)
{
    for (const auto &rule : list) {
        if (!matches(rule))
            continue;
        hook(rule);
        return &rule;
    }
    return nullptr;
}

// The refusing rule, or null (see the head of this file), with a "rule
// matches" callable for each list: a section whose rules read the
// request's path tests an allow rule against the normal path alone and a
// deny rule against both forms (FILTER_PATH_NORMAL, FILTER_PATH_EITHER).
template <typename List, typename AllowMatches, typename DenyMatches, typename Hook>
const typename List::value_type *filter_decide_sides(int policy, const List &allow,
                                                     const List &deny,
                                                     const typename List::value_type &default_rule,
                                                     AllowMatches allow_matches,
                                                     DenyMatches deny_matches, Hook hook)
{
    if (policy != 0) {
        if (filter_first_match(allow, allow_matches, hook) == nullptr)
            return &default_rule;
        return filter_first_match(deny, deny_matches, hook);
    }
    const typename List::value_type *denied = filter_first_match(deny, deny_matches, hook);
    if (denied == nullptr)
        return nullptr;
    if (filter_first_match(allow, allow_matches, hook) != nullptr)
        return nullptr;
    return denied;
}

// The refusing rule, or null (see the head of this file).
template <typename List, typename Matches, typename Hook>
const typename List::value_type *filter_decide(int policy, const List &allow, const List &deny,
                                               const typename List::value_type &default_rule,
                                               Matches matches, Hook hook)
{
    return filter_decide_sides(policy, allow, deny, default_rule, matches, matches, hook);
}

// The same without a hook.
template <typename List, typename Matches>
const typename List::value_type *filter_decide(int policy, const List &allow, const List &deny,
                                               const typename List::value_type &default_rule,
                                               Matches matches)
{
    return filter_decide(policy, allow, deny, default_rule, matches,
                         [](const typename List::value_type &) {});
}

// ---------------------------------------------------------------------------
// Shared by the rule sections.

// The rule head every filter rule starts with (item fields 0 to 3): 1
// when enabled is not 0 and both lists accept the connection (profile_find
// against its directory list and its active profiles). A null connection
// has empty lists.
int filter_rule_applies(const CONNECTION_T *connection, int enabled, const StringList &groups,
                        const StringList &profiles);

// Option k of a section read as an integer or a text, or fallback when the
// section has no such option or its text is empty. The caller holds the
// section's lock.
int filter_option_int(const Section &section, int position, int fallback);
std::string filter_option_text(const Section &section, int position, const char *fallback);

// Item field k of a rule: the field, or a blank one when the item has
// fewer fields (a definition without it).
const Field &filter_item_field(const Item &item, int position);

// The request's host (its canonical form) and path (as written), "" when
// absent.
const char *filter_request_host(const CONNECTION_T *connection);
const char *filter_request_path(const CONNECTION_T *connection);
// The request's normal path (header_path_normal), "" when absent. A
// CONNECT has none.
const char *filter_request_path_normal(const CONNECTION_T *connection);

// Which forms of the path a rule's path test reads: an allow rule must
// match the normal path; a deny rule matches when either the path as
// written or the normal path fits.
enum { FILTER_PATH_NORMAL = 0, FILTER_PATH_EITHER = 1 };
// 1 when the compiled pattern fits the request's path in the forms named.
int filter_path_fits(regexp_t *regex, const CONNECTION_T *connection, int forms);

// ---------------------------------------------------------------------------
// The URL filter.

// Option positions and defaults of "url-filtering".
enum {
    FILTER_OPTION_ENABLED = 0,
    FILTER_OPTION_POLICY = 1,
    FILTER_OPTION_PAGE = 2,
};
#define FILTER_PAGE_DEFAULT "blocked"

// The destination's address for one decision: looked up at most once, on
// the first rule that needs it, and released when the decision ends.
// Lives on the deciding thread's stack.
class FilterLookup {
public:
    explicit FilterLookup(const CONNECTION_T *connection) : connection(connection) {}
    ~FilterLookup();
    FilterLookup(const FilterLookup &) = delete;
    FilterLookup &operator=(const FilterLookup &) = delete;

    // 1 when ranges hold the destination (an unresolvable name counts as
    // inside, and so does every name while the connection is offline).
    int inside(const IpRangeList &ranges);

private:
    const CONNECTION_T *connection;
    bool done = false;
    HOSTENT *hostent = nullptr;   // owned; null when the name did not resolve
};

// One rule of the URL filter, built from an item by field position. Owns
// its compiled patterns; a copy compiles its own from the texts. The item
// it points to belongs to the section and is read under its lock.
class Filter {
public:
    Filter();                          // the default rule: matches every request
    explicit Filter(const Item &item);
    Filter(const Filter &rule);
    Filter &operator=(const Filter &rule);
    ~Filter();

    // Every test of the rule, in order: head, host, path (in the forms
    // named, FILTER_PATH_*), address ranges.
    bool matches(const CONNECTION_T *connection, FilterLookup &lookup, int forms) const;

    const Item *item = nullptr;        // null for the default rule
    int enabled = 1;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string host;
    std::string path;
    IpRangeList ranges;
    std::string page;
    regexp_t *host_regex = nullptr;    // null: no host test
    regexp_t *path_regex = nullptr;    // null: no path test

private:
    void compile();
    void release();
};

typedef std::list<Filter> FilterList;

class FilterSection : public Section {
public:
    // Builds "url-filtering" and registers filter_reqcheck at stage 0.
    FilterSection();
    void update() override;

    // The refusing rule (a deny rule or the default rule), or null. The
    // caller holds the read lock and drops the rule with it.
    const Filter *check(CONNECTION_T *connection);
    // Takes the read lock, decides and refuses: 1 = refused and the page
    // sent (the caller writes the records), 0 = the request may pass.
    int check_and_block(CONNECTION_T *connection);
    // Answers the "filter" URL command.
    void check_show(CONNECTION_T *connection);

    // Option getters; the caller holds the lock.
    int enabled_get() const;
    int policy_get() const;
    std::string page_get() const;

    const FilterList &allow_get() const { return allow; }
    const FilterList &deny_get() const { return deny; }

private:
    FilterList allow;        // guarded by the section lock
    FilterList deny;         // guarded by the section lock
    const Filter default_rule;
};

extern FilterSection *filter_section;

// Stage-0 callback: 1 when the request was refused (page sent), else 0.
int filter_reqcheck(CONNECTION_T *connection, Filebuf *buffer);
// Answers the "filter" URL command; sends nothing while the section is
// absent.
void filter_show(CONNECTION_T *connection);
