// The cookie filter on hand-built connections: the shared allow/deny
// decision in both directions, the tests made only on cookies set by
// servers (expiry in one span or per part, domain, path), and what a
// received cookie without an expiry meets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies.h"

#include "test_filters.h"

namespace {

// The fields of a rule after its head; optional time parts are
// "from,to" texts, empty when absent.
struct CookieRule {
    // The leading XML of a rule, built by filter_rule_head_xml. Its kind decides whether the rule
    // matches.
    std::string head;
    // "both", "server-set" or "client-sent". The default makes a rule apply to either direction.
    std::string direction = "both";
    // "span" or "per-part". It decides how the time parts are checked against an expiry.
    std::string timemode = "span";
    std::string domain, path;
    std::string years, months, days, weekdays, hours, minutes;
};

// An empty range still writes 0,0 but marks the element inactive. For example, range_xml("hours",
// "22,23") gives <hours active="true">22,23</hours>.
std::string range_xml(const char *name, const std::string &range)
{
    return std::string("<") + name + " active=\"" + (range.empty() ? "false" : "true") + "\">" +
           (range.empty() ? "0,0" : range) + "</" + name + ">";
}

// Each test gets a fresh CookieSection installed as the global cookie_section.
class CookieFilter : public FilterTest {
protected:
    CookieSection *section = nullptr;

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new CookieSection();
        cookie_section = section;
    }

    void TearDown() override
    {
        // The global is cleared before the delete, so it never points at a freed section.
        cookie_section = nullptr;
        delete section;
        FilterTest::TearDown();
    }

    // The order is the head, the six time ranges, then domain, path, direction and timemode.
    static std::string rule_xml(const CookieRule &rule)
    {
        return rule.head + range_xml("years", rule.years) + range_xml("months", rule.months) +
               range_xml("days", rule.days) + range_xml("weekdays", rule.weekdays) +
               range_xml("hours", rule.hours) + range_xml("minutes", rule.minutes) +
               "<domain>" + rule.domain + "</domain><path>" + rule.path + "</path><direction>" +
               rule.direction + "</direction><timemode>" + rule.timemode + "</timemode>";
    }

    // A nonzero policy gives allow-first and zero gives deny-first. Allow items come before deny
    // items. ASSERT_NO_FATAL_FAILURE passes a fatal failure in load up to the caller.
    void configure(int enabled, int policy, const std::vector<CookieRule> &allow,
                   const std::vector<CookieRule> &deny)
    {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") +
                           "</enabled><policy>" + (policy ? "allow-first" : "deny-first") +
                           "</policy>";
        for (const CookieRule &rule : allow)
            body += "<allow>" + rule_xml(rule) + "</allow>";
        for (const CookieRule &rule : deny)
            body += "<deny>" + rule_xml(rule) + "</deny>";
        ASSERT_NO_FATAL_FAILURE(load(section, body));
    }

    // One deny rule, deny first.
    void deny_only(const CookieRule &rule)
    {
        // The rule is copied, so the caller's row keeps its own head. The copy gets a matching
        // head named deny0.
        CookieRule denying = rule;
        denying.head = filter_rule_head_xml("match", "deny0");
        ASSERT_NO_FATAL_FAILURE(configure(1, 0, {}, { denying }));
    }

    // Direction 0 is a cookie set by a server and 1 a cookie sent by the client, matching the
    // order of direction_names. c is the connection from FilterTest.
    bool passes(int direction, const std::string &value)
    {
        CookieHeader cookie(value);
        return section->check(direction, c, &cookie);
    }
};

// The index is the direction number, so 1 - direction gives the name of the other direction.
const char *const direction_names[] = { "server-set", "client-sent" };

// The table every allow/deny filter runs, for a cookie of either
// direction: a matching rule names the cookie's direction (or both), a
// missing one names the other direction.
TEST_F(CookieFilter, SharedDecisionTableInBothDirections)
{
    for (int direction = 0; direction < 2; direction++) {
        for (bool both : { false, true }) {
            for (const filter_decision_row &row : filter_decision_rows()) {
                SCOPED_TRACE(std::string(row.name) + ", cookie direction " +
                             std::to_string(direction) + (both ? ", rules of both" : ""));
                auto rule = [&](const char *kind, const std::string &comment) {
                    CookieRule made;
                    made.head = filter_rule_head_xml(kind, comment);
                    // A "miss" rule names the opposite direction, so it cannot apply to the
                    // cookie. Any other kind names the cookie's own direction, or "both" on the
                    // second pass.
                    if (std::string(kind) == "miss")
                        made.direction = direction_names[1 - direction];
                    else
                        made.direction = both ? "both" : direction_names[direction];
                    return made;
                };
                std::vector<CookieRule> allow, deny;
                for (size_t i = 0; i < row.allow.size(); i++)
                    allow.push_back(rule(row.allow[i], "allow" + std::to_string(i)));
                for (size_t i = 0; i < row.deny.size(); i++)
                    deny.push_back(rule(row.deny[i], "deny" + std::to_string(i)));
                ASSERT_NO_FATAL_FAILURE(configure(row.enabled, row.policy, allow, deny));
                // The row's own flag alone sets BYPASS_COOKIEFILTER. Its other bits are masked so
                // they cannot set the cookie bit.
                c->bypass = (row.own_bypass ? BYPASS_COOKIEFILTER : 0) |
                            (row.other_bypass & ~BYPASS_COOKIEFILTER);
                // The cookie carries a domain and a path, so only the rule's kind and direction
                // decide the outcome.
                EXPECT_EQ(passes(direction, "a=1; domain=x.test; path=/"),
                          std::string(row.result) == "pass");
            }
        }
    }
}

TEST_F(CookieFilter, BypassBitIsTheCookieBit)
{
    // The bypass bit for the cookie filter is pinned at 0x10.
    EXPECT_EQ(BYPASS_COOKIEFILTER, 0x10u);
}

// Rows: a deny rule, a cookie of a direction, and whether it passes.
struct TestRow {
    const char *name;
    CookieRule rule;
    int direction;
    std::string value;
    bool passes;
};

// Sets one or two string fields through member pointers. For example, with(&CookieRule::years,
// "2020,2020", &CookieRule::timemode, "per-part") gives a per-part rule for 2020.
CookieRule with(std::string CookieRule::*field, const std::string &value,
                std::string CookieRule::*field2 = nullptr, const std::string &value2 = "")
{
    CookieRule rule;
    rule.*field = value;
    if (field2 != nullptr)
        rule.*field2 = value2;
    return rule;
}

TEST_F(CookieFilter, TestsOnServerCookiesOnly)
{
    const std::string in2020 = "; expires=Wed, 01-Jul-2020 10:30:00 GMT";    // a Wednesday
    const std::string in2021 = "; expires=Thu, 01-Jul-2021 10:30:00 GMT";
    const std::string sunday = "; expires=Sun, 05-Jul-2020 22:15:00 GMT";
    const CookieRule r2020 = with(&CookieRule::years, "2020,2020");
    const CookieRule r2020_parts = with(&CookieRule::years, "2020,2020", &CookieRule::timemode,
                                        "per-part");
    // Each rule denies, so passes false means the rule matched. Months count from 0, so 6 is July
    // and "5,6" spans June to July 2020. A sent cookie, or a domain pattern that fails to compile,
    // skips that test, and the rule then matches. A missing or unreadable expiry fails any rule
    // with time parts.
    const TestRow rows[] = {
        { "years 2020-2020 match an expiry in 2020", r2020, 0, "a=1" + in2020, false },
        { "years 2020-2020 miss 2021", r2020, 0, "a=1" + in2021, true },
        { "per part: years 2020-2020", r2020_parts, 0, "a=1" + in2020, false },
        { "per part: years miss 2021", r2020_parts, 0, "a=1" + in2021, true },
        { "a sent cookie is never tested on time", r2020, 1, "a=1" + in2021, false },
        { "months count from 0", with(&CookieRule::months, "6,6"), 0, "a=1" + in2020, false },
        { "month 7 is August", with(&CookieRule::months, "7,7"), 0, "a=1" + in2020, true },
        { "weekdays from Sunday = 0", with(&CookieRule::weekdays, "0,0"), 0, "a=1" + sunday, false },
        { "weekday 0 misses a Wednesday", with(&CookieRule::weekdays, "0,0"), 0, "a=1" + in2020,
          true },
        { "per part: hours 22-23 every day",
          with(&CookieRule::hours, "22,23", &CookieRule::timemode, "per-part"), 0, "a=1" + sunday,
          false },
        { "per part: hours miss 10:30",
          with(&CookieRule::hours, "22,23", &CookieRule::timemode, "per-part"), 0, "a=1" + in2020,
          true },
        { "span: 2020-06 to 2020-07 holds July", with(&CookieRule::years, "2020,2020",
          &CookieRule::months, "5,6"), 0, "a=1" + in2020, false },
        { "no expiry fails a rule with time parts", r2020, 0, "a=1", true },
        { "no expiry, unreadable date", r2020, 0, "a=1; expires=soon", true },
        { "no expiry meets a rule without time parts", CookieRule(), 0, "a=1", false },
        { "domain pattern", with(&CookieRule::domain, "ads"), 0, "t=1; Domain=ADS.example", false },
        { "domain pattern misses", with(&CookieRule::domain, "ads"), 0, "t=1; Domain=news.example",
          true },
        { "no domain is tested as empty", with(&CookieRule::domain, "^$"), 0, "t=1", false },
        { "no domain misses a pattern needing text", with(&CookieRule::domain, "ads"), 0, "t=1",
          true },
        { "a sent cookie is never tested on domain", with(&CookieRule::domain, "ads"), 1, "t=1",
          false },
        { "path pattern", with(&CookieRule::path, "^/private"), 0, "t=1; path=/PRIVATE/x", false },
        { "path pattern misses", with(&CookieRule::path, "^/private"), 0, "t=1; path=/", true },
        { "a sent cookie is never tested on path", with(&CookieRule::path, "^/private"), 1,
          "t=1; path=/", false },
        { "a pattern that does not compile makes no test", with(&CookieRule::domain, "(ads"), 0,
          "t=1; domain=news.example", false },
        { "a server-set rule leaves sent cookies alone", with(&CookieRule::direction, "server-set"),
          1, "t=1", true },
        { "a client-sent rule leaves server cookies alone",
          with(&CookieRule::direction, "client-sent"), 0, "t=1", true },
    };
    // deny_only reloads the section for every row, so rules from earlier rows do not carry over.
    for (const TestRow &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(deny_only(row.rule));
        EXPECT_EQ(passes(row.direction, row.value), row.passes);
    }
    // The failing pattern is logged when it fails to compile.
    EXPECT_GE(ring_lines_with("failed to compile regular expression: (ads"), 1);
}

// A rule list is rebuilt from the items at every load; copies of rules
// own their patterns.
TEST_F(CookieFilter, ReloadReplacesTheRules)
{
    // Loading a second time replaces the ads rule rather than adding to it, so ads.test passes
    // afterwards.
    ASSERT_NO_FATAL_FAILURE(deny_only(with(&CookieRule::domain, "ads")));
    EXPECT_FALSE(passes(0, "t=1; domain=ads.test"));
    ASSERT_NO_FATAL_FAILURE(deny_only(with(&CookieRule::domain, "tracker")));
    EXPECT_TRUE(passes(0, "t=1; domain=ads.test"));
    EXPECT_FALSE(passes(0, "t=1; domain=tracker.test"));

    // A rule is copy-constructed and then copy-assigned, and the source dies at the end of the
    // block. The copy must still hold a compiled domain pattern of its own and match with it.
    Cookie copy;
    {
        Cookie rule;
        rule.domain = "ads";
        rule = Cookie(rule);
        copy = rule;
    }
    ASSERT_NE(copy.domain_regex, nullptr);
    EXPECT_TRUE(copy.matches(c, 0, CookieHeader("t=1; domain=ads.test")));
    EXPECT_FALSE(copy.matches(c, 0, CookieHeader("t=1; domain=news.test")));
}

// The switch off lets every cookie pass; allow first without allow rules
// drops every cookie both ways.
TEST_F(CookieFilter, SwitchOffPassesAndAllowFirstWithoutRulesDrops)
{
    // When disabled, every cookie passes even under allow-first.
    ASSERT_NO_FATAL_FAILURE(configure(0, 1, {}, {}));
    EXPECT_TRUE(passes(0, "a=1"));
    EXPECT_TRUE(passes(1, "a=1"));
    // When enabled, allow-first with no allow rule drops cookies in both directions.
    ASSERT_NO_FATAL_FAILURE(configure(1, 1, {}, {}));
    EXPECT_FALSE(passes(0, "a=1"));
    EXPECT_FALSE(passes(1, "a=1"));
}

} // namespace
