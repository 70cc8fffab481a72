// The URL filter: the shared allow/deny decision and its hook, the rule
// tests (patterns, address ranges and the one look-up per decision), the
// refusal (variables, log entry, page choice, log line) and the "filter"
// page.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "dns.h"
#include "filter.h"
#include "logentry.h"
#include "network.h"

#include "test_filters.h"

namespace {

// The counting resolver: names under ".in" resolve to 127.0.0.1, names
// under ".out" to 127.0.0.3, dotted addresses to themselves, the rest not
// at all.
int lookups = 0;

// Replaces the network resolver for the fixture, and each call adds one to lookups, even when the
// name cannot be resolved. The tests read that counter to see how many look-ups a decision made.
// The result holds one 4-byte address in xmalloc'd memory, which this test does not free. A name
// that matches no suffix and is not a dotted address gives nullptr.
HOSTENT *counting_resolve(const char *name)
{
    lookups++;
    std::string text = name;
    struct in_addr address;
    // Requiring more characters than the suffix means a bare ".in" or ".out" is not a name under
    // it. It goes on to inet_pton, which rejects it, so the call returns nullptr.
    if (text.size() > 3 && text.compare(text.size() - 3, 3, ".in") == 0)
        inet_pton(AF_INET, "127.0.0.1", &address);
    else if (text.size() > 4 && text.compare(text.size() - 4, 4, ".out") == 0)
        inet_pton(AF_INET, "127.0.0.3", &address);
    else if (inet_pton(AF_INET, name, &address) != 1)
        return nullptr;
    // Only len and addr are filled in, so the code under test should read no other member of this
    // HOSTENT.
    HOSTENT *hostent = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    hostent->addr = static_cast<char *>(xmalloc(4));
    memcpy(hostent->addr, &address, 4);
    hostent->len = 4;
    return hostent;
}

// One URL filter rule.
struct UrlRule {
    // The kind and comment markup comes first, followed by the host, path, addresses and page
    // elements.
    std::string head;           // filter_rule_head_xml
    // Each value is pasted into the XML verbatim, with no escaping, and an empty string gives an
    // empty element.
    std::string host, path, addresses, page;
};

// Builds the inner markup of one rule, in the fixed order head, host, path, addresses, page.
std::string url_rule_xml(const UrlRule &rule)
{
    return rule.head + "<host>" + rule.host + "</host><path>" + rule.path + "</path><addresses>" +
           rule.addresses + "</addresses><page>" + rule.page + "</page>";
}

// Each test gets a fresh FilterSection, published through the global filter_section, and the
// counting resolver installed in network_calls.
class UrlFilter : public FilterTest {
protected:
    FilterSection *section = nullptr;

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new FilterSection();
        // filter_reqcheck and filter_show find the section only through this global.
        filter_section = section;
        // Starts the look-up count from zero for every test.
        lookups = 0;
        network_calls.resolve_call = counting_resolve;
    }

    void TearDown() override
    {
        // Restores the resolver and clears the global before the section is deleted, so nothing
        // later reaches the freed section or the counter.
        network_calls = network_calls_default;
        filter_section = nullptr;
        delete section;
        FilterTest::TearDown();
    }

    // Each call loads a whole new body into the same section, replacing the rules loaded before. A
    // nonzero policy writes "allow-first" and zero writes "deny-first". Allow rules are written
    // before deny rules.
    void configure(int enabled, int policy, const std::string &page,
                   const std::vector<UrlRule> &allow, const std::vector<UrlRule> &deny)
    {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") +
                           "</enabled><policy>" + (policy ? "allow-first" : "deny-first") +
                           "</policy><page>" + page + "</page>";
        for (const UrlRule &rule : allow)
            body += "<allow>" + url_rule_xml(rule) + "</allow>";
        for (const UrlRule &rule : deny)
            body += "<deny>" + url_rule_xml(rule) + "</deny>";
        // Wrapping load lets a fatal failure inside it stop the calling test too.
        ASSERT_NO_FATAL_FAILURE(load(section, body));
    }

    // The decision as text: "pass", "default" or the rule's comment.
    std::string decide()
    {
        // The read lock is held until the comment has been copied, because the returned rule
        // belongs to the section.
        section->read_lock();
        const Filter *rule = section->check(c);
        // A rule with a null item is the section's default rule, so a refusal by policy shows as
        // "default".
        std::string result = rule == nullptr ? "pass" : rule->item == nullptr ? "default"
                                                                              : rule->comment;
        section->unlock();
        return result;
    }
};

// A decision-table rule for the URL filter: the kind's head and a host
// pattern that matches "match.test" or not.
UrlRule decision_rule(const char *kind, const std::string &comment)
{
    // A "miss" rule's host pattern names another host, so it cannot fit match.test. The other
    // kinds use an upper-case pattern, which fits only because patterns ignore case.
    UrlRule rule{ filter_rule_head_xml(kind, comment), std::string(kind) == "miss" ? "^other\\.test$"
                                                                                    : "^MATCH\\.test$",
                  "", "", "" };
    return rule;
}

TEST_F(UrlFilter, SharedDecisionTable)
{
    // Every shared row is loaded afresh and then decided once.
    for (const filter_decision_row &row : filter_decision_rows()) {
        SCOPED_TRACE(row.name);
        std::vector<UrlRule> allow, deny;
        for (size_t i = 0; i < row.allow.size(); i++)
            allow.push_back(decision_rule(row.allow[i], "allow" + std::to_string(i)));
        for (size_t i = 0; i < row.deny.size(); i++)
            deny.push_back(decision_rule(row.deny[i], "deny" + std::to_string(i)));
        ASSERT_NO_FATAL_FAILURE(configure(row.enabled, row.policy, "", allow, deny));
        // The row's other bypass bits are masked so they can never include this filter's own bit,
        // which only own_bypass may set.
        c->bypass = (row.own_bypass ? BYPASS_URLFILTER : 0) | (row.other_bypass & ~BYPASS_URLFILTER);
        EXPECT_EQ(decide(), row.result);
    }
}

// The hook sees every list's first match, in the order the decision takes
// them, and never the default rule.
TEST(FilterDecide, HookSeesEachFirstMatchInOrder)
{
    // Rows are written against filter_decide alone, with ints for rules and a lambda for the match
    // test.
    struct Row {
        const char *name;
        int policy;
        // Lists are used because filter_decide takes the rule lists in that form.
        std::list<int> allow, deny;   // rule values; a value above 0 matches
        int result;                   // refusing value, -1 default, 0 pass
        std::vector<int> hooked;
    } rows[] = {
        { "deny first: deny then allow", 0, { 0, 7 }, { 0, 5, 6 }, 0, { 5, 7 } },
        { "deny first: deny alone refuses", 0, { 0 }, { 5 }, 5, { 5 } },
        { "deny first: no deny match stops", 0, { 7 }, { 0 }, 0, {} },
        { "allow first: allow then deny", 1, { 7, 8 }, { 5 }, 5, { 7, 5 } },
        { "allow first: default rule, no hook", 1, { 0 }, { 5 }, -1, {} },
    };
    // For example, the allow-first row with allow {7, 8} and deny {5} hooks 7, the first allow
    // match, then 5, the first deny match, and 5 refuses. With allow {0}, no allow rule fits, the
    // deny list is not consulted, and the default rule is returned without a hook.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> hooked;
        const int default_rule = -1;
        // The result points at the refusing element or at default_rule, or is nullptr to let the
        // request pass.
        const int *result = filter_decide(row.policy, row.allow, row.deny, default_rule,
                                          [](int value) { return value > 0; },
                                          [&](int value) { hooked.push_back(value); });
        // A nullptr result is mapped to 0, so 0 in a row means pass.
        EXPECT_EQ(result == nullptr ? 0 : *result, row.result);
        EXPECT_EQ(hooked, row.hooked);
    }
}

TEST_F(UrlFilter, AddressRangesLookUpOncePerDecision)
{
    struct Row {
        const char *name;
        const char *host;
        bool offline;
        std::vector<UrlRule> deny;
        const char *result;
        int lookups;
    } rows[] = {
        { "two rules with ranges share one look-up", "a.in", false,
          { { filter_rule_head_xml("match", "deny0"), "", "", "10.0.0.0-10.255.255.255", "" },
            { filter_rule_head_xml("match", "deny1"), "", "", "127.0.0.1", "" } },
          "deny1", 1 },
        { "outside the ranges passes", "b.out", false,
          { { filter_rule_head_xml("match", "deny0"), "", "", "127.0.0.1", "" } }, "pass", 1 },
        { "an unresolvable name lies inside", "nowhere.test", false,
          { { filter_rule_head_xml("match", "deny0"), "", "", "127.0.0.1", "" } }, "deny0", 1 },
        { "offline: inside, no look-up", "c.out", true,
          { { filter_rule_head_xml("match", "deny0"), "", "", "127.0.0.1", "" } }, "deny0", 0 },
        { "no look-up when the other tests failed first", "d.in", false,
          { { filter_rule_head_xml("match", "deny0"), "^x\\.", "", "127.0.0.1", "" },
            { filter_rule_head_xml("off", "deny1"), "", "", "127.0.0.1", "" } },
          "pass", 0 },
        { "no ranges, no look-up", "e.in", false,
          { { filter_rule_head_xml("match", "deny0"), "", "", "", "" } }, "deny0", 0 },
        { "a dotted host is tested as it stands, without the resolver", "127.0.0.1", false,
          { { filter_rule_head_xml("match", "deny0"), "", "", "127.0.0.0-127.0.0.2", "" } },
          "deny0", 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows use deny-first with deny rules only, so a matching rule refuses and no match
        // passes.
        ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {}, row.deny));
        request("http", row.host, "/");
        // The offline flag is set after request() so that it applies to the decision about to be
        // made.
        c->flags = row.offline ? CONN_OFFLINE : 0;
        // Zeroed after configure and request so that only look-ups made by decide() are counted.
        lookups = 0;
        EXPECT_EQ(decide(), row.result);
        EXPECT_EQ(lookups, row.lookups);
    }
}

// A deny rule refuses when the path as written or its normal form fits;
// an allow rule lets pass only when the normal form fits.
TEST_F(UrlFilter, DenyReadsEitherPathFormAllowOnlyTheNormalOne)
{
    // Row policies are 0 for deny-first and 1 for allow-first.
    struct Row {
        int policy;
        const char *path;
        const char *result;
    };
    // Example with allow-first: "/secret/public/../a" normalises to "/secret/a". That does not fit
    // the allow pattern, so no allow rule matches and the default rule refuses. With deny-first
    // the same path fits "^/secret/" and deny0 refuses. "/%73ecret/public/x" passes under
    // deny-first only because its normal form fits the allow rule.
    static const Row rows[] = {
        {0, "/secret/public/x", "pass"},
        {0, "/%73ecret/public/x", "pass"},
        {0, "/secret/a", "deny0"},
        {0, "/%73ecret/a", "deny0"},
        {0, "/x/../secret/a", "deny0"},
        {0, "/secret;p/a", "deny0"},
        {0, "/secret/public/../a", "deny0"},
        {0, "/secret/public/%2e%2e/a", "deny0"},
        {0, "/open/a", "pass"},
        {1, "/secret/public/x", "deny0"},
        {1, "//secret//public/x", "deny0"},
        {1, "/secret/public/../a", "default"},
        {1, "/open/a", "default"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.policy) + " " + row.path);
        ASSERT_NO_FATAL_FAILURE(configure(
            1, row.policy, "",
            { { filter_rule_head_xml("match", "allow0"), "", "^/secret/public/", "", "" } },
            { { filter_rule_head_xml("match", "deny0"), "", "^/secret/", "", "" } }));
        // The host plays no part here because neither rule has a host pattern.
        request("http", "e.test", row.path);
        // Recomputes the path's normal form for the new request, since the deny and allow tests
        // read it.
        header_path_normal_update(c->request);
        EXPECT_EQ(decide(), row.result);
    }
}

TEST_F(UrlFilter, PatternsIgnoreCaseAndABrokenOneMatchesMore)
{
    // Upper-case host and path patterns are expected to fit the lower-case request.
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                      { { filter_rule_head_xml("match", "deny0"), "EXAMPLE\\.ORG",
                                          "/ADS/", "", "" } }));
    request("http", "www.example.org", "/ads/banner.gif");
    EXPECT_EQ(decide(), "deny0");
    request("http", "www.example.org", "/news/");
    EXPECT_EQ(decide(), "pass");

    // A host pattern that does not compile is logged, and the rule then fits any host whose path
    // fits.
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                      { { filter_rule_head_xml("match", "deny0"), "(", "/ads/", "", "" } }));
    EXPECT_GE(ring_lines_with("failed to compile regular expression: "), 1);
    request("http", "anything.test", "/ads/x");
    EXPECT_EQ(decide(), "deny0");
}

TEST_F(UrlFilter, CopiedRuleMatchesAfterTheOriginalIsGone)
{
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                      { { filter_rule_head_xml("match", "deny0"), "^match", "/index", "", "" } }));
    section->read_lock();
    // The copy is taken under the read lock, because the rule belongs to the section until it is
    // reloaded.
    Filter *copy = new Filter(section->deny_get().front());
    section->unlock();
    // Reloading with no rules frees the rules the copy was made from.
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {}, {}));   // the original is freed
    // A single FilterLookup is reused across the later requests.
    FilterLookup lookup(c);
    EXPECT_TRUE(copy->matches(c, lookup, FILTER_PATH_EITHER));
    request("http", "other.test", "/index");
    EXPECT_FALSE(copy->matches(c, lookup, FILTER_PATH_EITHER));
    // Assignment is checked separately from copy construction, and the source is deleted before
    // the result is used.
    Filter assigned;
    assigned = *copy;
    delete copy;
    request("http", "match.test", "/index");
    EXPECT_TRUE(assigned.matches(c, lookup, FILTER_PATH_EITHER));
}

// The refusal: variables, the log entry the caller records, the page (the
// rule's, else option 2, else "blocked") and the log line; no record.
TEST_F(UrlFilter, RefusalSideEffectsAndPageChoice)
{
    // The page precedence is the rule's own page, then the section's page option, then the
    // built-in blocked page. It is told apart by each page's title.
    struct Row {
        const char *name;
        const char *option_page;
        const char *rule_page;
        const char *title;
    } rows[] = {
        { "rule's page", "badprotocol", "noaccess", "Access denied" },
        { "option's page", "badprotocol", "", "Protocol not implemented" },
        { "default page", "", "", "Page Blocked" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(1, 0, row.option_page, {},
                                          { { filter_rule_head_xml("match", "deny0"), "", "/deny",
                                              "", row.rule_page } }));
        request("http", "match.test", "/deny/x");
        // The log entry, a stale REASON variable and the log ring are reset, so every check below
        // sees only this refusal.
        c->logentry.Reset();
        c->variables["REASON"] = "stale";
        logbuffer_clear(log_ring());
        // A return of 1 means the request was refused and a page was sent.
        EXPECT_EQ(filter_reqcheck(c, nullptr), 1);
        std::string page = sent();
        // The page goes out with status 200, while the log entry records 403.
        EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos);
        EXPECT_NE(page.find(row.title), std::string::npos);
        EXPECT_EQ(variable("FILTER"), "URL Filter");
        // The refusal removes any REASON left from earlier.
        EXPECT_FALSE(has_variable("REASON"));
        EXPECT_STREQ(c->logentry.filter, "url-filter");
        EXPECT_STREQ(c->logentry.reason, "-");
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, "tallowfen");
        EXPECT_EQ(c->logentry.status, 403);
        EXPECT_EQ(ring_count("url filter: [IP:10.0.0.1] blocked: match.test/deny/x"), 1);
    }
    // A request that passes returns 0 and sends nothing.
    request("http", "match.test", "/fine");
    EXPECT_EQ(filter_reqcheck(c, nullptr), 0);
    EXPECT_EQ(sent(), "");
}

TEST_F(UrlFilter, PageShowsTheRuleNoneOrThePolicyEscaped)
{
    // Each row expects the filter page to name the refusing rule, or to show "None" when nothing
    // refuses: a pass, a switched-off filter, or a bypass. A refusal by allow-first policy alone
    // shows the policy text.
    struct Row {
        const char *name;
        int enabled, policy;
        uint32_t bypass;
        const char *path;
        const char *expect;
    } rows[] = {
        { "the refusing rule's values", 1, 0, 0, "/deny", "deny-rule-comment" },
        { "passes: None", 1, 0, 0, "/fine", ">None<" },
        { "switch off: None", 0, 0, 0, "/deny", ">None<" },
        { "bypass: None", 1, 0, BYPASS_URLFILTER, "/deny", ">None<" },
        { "policy alone", 1, 1, 0, "/fine", "Refused by policy: no allow rule matches" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(row.enabled, row.policy, "", {},
                                          { { filter_rule_head_xml("match", "deny-rule-comment"), "",
                                              "^/deny", "", "" } }));
        c->bypass = row.bypass;
        request("http", "match.test", row.path);
        filter_show(c);
        std::string page = sent();
        EXPECT_NE(page.find(row.expect), std::string::npos) << page;
        EXPECT_NE(page.find("<title>URL filter match for match.test"), std::string::npos);
    }
    c->bypass = 0;
    // The path carries markup characters to show that the page escapes request text rather than
    // echoing it.
    request("http", "match.test", "/<script>\"&");
    filter_show(c);
    std::string page = sent();
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("/&lt;script&gt;&quot;&amp;"), std::string::npos) << page;
}

TEST_F(UrlFilter, AbsentSectionPassesAndShowsNothing)
{
    // With no section the request passes and the filter page is empty. The pointer is put back so
    // that TearDown deletes the section as usual.
    filter_section = nullptr;
    EXPECT_EQ(filter_reqcheck(c, nullptr), 0);
    filter_show(c);
    EXPECT_EQ(sent(), "");
    filter_section = section;
}

TEST_F(UrlFilter, HostileHostsAndPaths)
{
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                      { { filter_rule_head_xml("match", "deny0"), "w\\.test$", "",
                                          "127.0.0.1", "" } }));
    // An IPv6 literal, a trailing dot, a 1000-character host and an 8193-character path are each
    // decided. Their results are ignored, because only completing the decision is checked.
    const std::string long_host(1000, 'a');
    const char *hosts[] = { "[::1]", "host.w.test", "host.w.test.", long_host.c_str() };
    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        request("http", host, ("/" + std::string(8192, 'q')).c_str());
        decide();
    }
    request("http", "host.w.test", "/");
    // host.w.test is neither under .in or .out nor a dotted address, so the resolver returns
    // nullptr and the host counts as inside 127.0.0.1.
    EXPECT_EQ(decide(), "deny0");   // unresolvable: inside the ranges
}

} // namespace
