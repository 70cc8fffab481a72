// Category rules: score ranges, the two passes, what a rule adds and
// removes and the lines it logs, malformed rules, the interface test and
// the two entry points of the request road.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "interface.h"

#include "test_zonetags.h"

namespace {

// Each input starts from the sentinel 12345 in both outputs, so every row checks that
// zt_range_parse writes both bounds even when the text is empty, malformed or overflowing. Per the
// table, a missing side becomes 0, a lone number fills both bounds, reversed bounds are kept as
// written, and an out-of-range number is clamped, so "2147483648-1" gives INT_MAX and 1.
TEST(zonetags_rules_range, RangeTable)
{
    struct {
        const char *text;
        int lower;
        int upper;
    } cases[] = {
        { "10-20", 10, 20 }, { "7", 7, 7 }, { "-5", 0, 5 }, { "20-10", 20, 10 },
        { "--", 0, 0 }, { "5-", 5, 0 }, { "-", 0, 0 }, { "abc", 0, 0 }, { " 7", 7, 7 },
        { "2147483648-1", INT_MAX, 1 }, { "-5--1", -5, 1 }, { "", 0, 0 },
        { "-99999999999-3", INT_MIN, 3 }, { "1-99999999999", 1, INT_MAX },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int lower = 12345, upper = 12345;
        zt_range_parse(c.text, &lower, &upper);
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(upper, c.upper);
    }
}

// One category rule as the tests write it. Each list member is comma-separated text. Unset members
// default to empty lists, logging on and the rule enabled.
struct Rule {
    const char *categories;
    const char *range;
    const char *add = "";
    const char *remove = "";
    const char *groups = "";
    const char *profiles = "";
    int log = 1;
    int enabled = 1;
};

class zonetags_rules : public ZonetagsFixture {
protected:
    HEADER request;
    CONNECTION_T connection;

    void SetUp() override
    {
        ZonetagsFixture::SetUp();
        request.type = HEADER_PROXY_REQUEST;
        request.host = xstrdup("site.example");
        connection.request = &request;
        connection.ip = xstrdup("10.1.2.3");
    }

    void TearDown() override
    {
        free(request.host);
        free(request.path);
        free(request.host_header);
        request.host = request.path = request.host_header = nullptr;
        connection.request = nullptr;
        free(connection.ip);
        connection.ip = nullptr;
        ZonetagsFixture::TearDown();
    }

    // Rebuilds the first subsection's items from the list and then calls set_enabled(1), which
    // rebuilds section->rules from those items. The last test shows set_enabled(0) leaves that
    // list empty. Field slot 1 is not set here.
    void rules(const std::vector<Rule> &list)
    {
        Subsection &subsection = section->subsections[0];
        subsection.items.clear();
        for (const Rule &rule : list) {
            Item item(subsection);
            item.fields[0].ivalue = rule.enabled;
            item.fields[2].ivalue = rule.log;
            item.fields[3].strlist = StringList(rule.groups, ',');
            item.fields[4].strlist = StringList(rule.profiles, ',');
            item.fields[5].strlist = StringList(rule.categories, ',');
            item.fields[6].text = rule.range;
            item.fields[7].strlist = StringList(rule.add, ',');
            item.fields[8].strlist = StringList(rule.remove, ',');
            subsection.items.push_back(item);
        }
        set_enabled(1);
    }

    void set_scores(const std::vector<int> &values)
    {
        // Copies from the start of category_scores with no bounds check, so values must hold no
        // more than CATEGORY_SCORES entries.
        std::copy(values.begin(), values.end(), connection.category_scores);
    }

    std::vector<std::string> profiles() const
    {
        return std::vector<std::string>(connection.profiles.begin(), connection.profiles.end());
    }

    // Keeps only the "profiles: " lines from the capture ring. Each is inserted at the front,
    // reversing the order ring_texts gives, which is why the tests expect "Added" before
    // "Removed".
    std::vector<std::string> profile_lines() const
    {
        std::vector<std::string> out;
        for (const std::string &line : ring_texts())
            if (line.compare(0, 10, "profiles: ") == 0)
                out.insert(out.begin(), line);
        return out;
    }
};

TEST_F(zonetags_rules, PassZeroTakesOnlyRulesWithoutListsPassOneTakesMatchingOnes)
{
    // Pass 0 applies only the rule without group or profile lists. Pass 1 applies rules whose
    // group is in dirlist ("staff") or whose profile is already held ("plain"). "guests" matches
    // nothing, and the disabled rule never runs.
    rules({
        { "news", "0-100", "plain" },
        { "news", "0-100", "grouped", "", "staff" },
        { "news", "0-100", "profiled", "", "", "plain" },
        { "news", "0-100", "other-group", "", "guests" },
        { "news", "0-100", "disabled", "", "", "", 1, 0 },
    });
    set_scores(scores(0));
    connection.dirlist.append("staff");

    section->check_profiles(&connection, 0);
    EXPECT_EQ(profiles(), (std::vector<std::string>{ "plain" }));
    // Running pass 1 twice must not add "grouped" or "profiled" a second time.
    section->check_profiles(&connection, 1);
    section->check_profiles(&connection, 1);
    EXPECT_EQ(profiles(), (std::vector<std::string>{ "plain", "grouped", "profiled" }));
}

TEST_F(zonetags_rules, FirstCategoryInRangeAppliesTheRuleOnce)
{
    rules({ { "news,sports", "1-10", "hit", "gone" } });
    // news scores 0, outside 1-10, and the 5 at slot 27 makes the match. The rule then adds and
    // removes once, and the "Removed" line is logged even though "gone" was never held.
    set_scores(scores(0, { { 27, 5 } }));
    section->check_profiles(&connection, 0);
    EXPECT_EQ(profiles(), (std::vector<std::string>{ "hit" }));
    EXPECT_EQ(profile_lines(), (std::vector<std::string>{
                                   "profiles: zoneTags: host:site.example Added:  Profile: hit",
                                   "profiles: zoneTags: host:site.example Removed:  Profile: gone" }));
}

TEST_F(zonetags_rules, RuleEffectsTable)
{
    struct {
        const char *label;
        std::vector<Rule> rules;
        std::vector<int> scores;
        std::vector<std::string> before;
        std::vector<std::string> after;
    } cases[] = {
        { "unnamed categories of a known site are 0", { { "porn", "0-0", "zero" } }, scores(0, { { 21, 7 } }),
          {}, { "zero" } },
        { "capitalised category is skipped", { { "News", "0-100", "x" } }, scores(0), {}, {} },
        { "unknown site: only a range holding -1", { { "news", "0-100", "a" }, { "news", "-5--1", "b" } },
          scores(-1), {}, { "b" } },
        { "range upside down matches nothing", { { "news", "20-10", "x" } }, scores(15), {}, {} },
        { "held profile is not added twice", { { "news", "7", "p" } }, scores(7), { "p" }, { "p" } },
        { "every occurrence removed", { { "news", "7", "", "p" } }, scores(7), { "p", "q", "p" }, { "q" } },
        { "later rule wins", { { "news", "7", "p" }, { "sports", "7", "", "p" } }, scores(7), {}, {} },
        { "remove then add", { { "news", "7", "", "p" }, { "sports", "7", "p" } }, scores(7), {}, { "p" } },
        { "no stop between rules", { { "news", "7", "a" }, { "news", "7", "b" } }, scores(7), {}, { "a", "b" } },
        { "range 2147483648-1 matches nothing", { { "news", "2147483648-1", "x" } }, scores(7), {}, {} },
    };
    // Each row rebuilds the rules, scores and starting profiles, so nothing carries over from the
    // previous row.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        rules(c.rules);
        set_scores(c.scores);
        connection.profiles.clear();
        for (const std::string &p : c.before)
            connection.profiles.append(p);
        section->check_profiles(&connection, 0);
        EXPECT_EQ(profiles(), c.after);
    }
}

TEST_F(zonetags_rules, MalformedRulesAreLoggedOnlyWithLogOne)
{
    // With log 0 the bad rules are skipped silently, and with log 1 each error is logged once. In
    // both cases the ",news" rule still works: it adds "c" and logs its remove of "gone", giving
    // two profile lines.
    for (int log : { 0, 1 }) {
        SCOPED_TRACE(log);
        capture.start(0xffffffff);
        rules({
            { "", "1-5", "a", "", "", "", log },
            { "news", "", "b", "", "", "", log },
            { ",news", "7", "c", "gone", "", "", log },
        });
        set_scores(scores(7));
        connection.profiles.clear();
        section->check_profiles(&connection, 0);
        EXPECT_EQ(profiles(), std::vector<std::string>{ "c" });
        int n = log == 1 ? 1 : 0;
        EXPECT_EQ(ring_count("error: zonetags: [IP:10.1.2.3] malformed entry: category not specified."), n);
        EXPECT_EQ(ring_count("error: zonetags: [IP:10.1.2.3] malformed entry: score range not specified."), n);
        EXPECT_EQ(ring_count("error: zonetags: [IP:10.1.2.3] malformed specification of category"), n);
        EXPECT_EQ(profile_lines().size(), log == 1 ? 2u : 0u);
    }
}

TEST_F(zonetags_rules, LogPrefixCutsTheHostAt254Characters)
{
    free(request.host);
    // A 300-character host checks that the log prefix keeps only the first 254 characters.
    request.host = xstrdup(std::string(300, 'h').c_str());
    rules({ { "news", "7", "p" } });
    set_scores(scores(7));
    section->check_profiles(&connection, 0);
    EXPECT_EQ(profile_lines(), std::vector<std::string>{
                                   "profiles: zoneTags: host:" + std::string(254, 'h') + " Added:  Profile: p" });
}

TEST_F(zonetags_rules, InterfaceRequestTable)
{
    struct {
        const char *label;
        int type;
        const char *host;
        const char *path;
        const char *host_header;
        bool interface;
        int type_after;
    } cases[] = {
        { "path form", HEADER_DIRECT_REQUEST, nullptr, "/" INTERFACE_HOSTNAME "/zonetag", "a.example", true,
          HEADER_DIRECT_REQUEST },
        { "path prefix without boundary, any case", HEADER_DIRECT_REQUEST, nullptr, "/TALLOWFEN.PROXYzzz",
          nullptr, true, HEADER_DIRECT_REQUEST },
        { "Host line", HEADER_DIRECT_REQUEST, nullptr, "/zonetag", "Tallowfen.Proxy", true,
          HEADER_PROXY_REQUEST },
        { "Host line with a port", HEADER_DIRECT_REQUEST, nullptr, "/", INTERFACE_HOSTNAME ":80", false,
          HEADER_DIRECT_REQUEST },
        { "other origin-form request", HEADER_DIRECT_REQUEST, nullptr, "/x", "a.example", false,
          HEADER_DIRECT_REQUEST },
        { "absolute form", HEADER_PROXY_REQUEST, "TALLOWFEN.proxy", "/", nullptr, true,
          HEADER_PROXY_REQUEST },
        { "absolute form, other host", HEADER_PROXY_REQUEST, "a.example", "/" INTERFACE_HOSTNAME, nullptr,
          false, HEADER_PROXY_REQUEST },
    };
    // Frees the previous row's strings first. A null here stands for a request that lacks that
    // part, and free(nullptr) does nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        free(request.host);
        free(request.path);
        free(request.host_header);
        request.type = c.type;
        request.host = c.host ? xstrdup(c.host) : nullptr;
        request.path = c.path ? xstrdup(c.path) : nullptr;
        request.host_header = c.host_header ? xstrdup(c.host_header) : nullptr;
        // Per the table, the origin-form path matches on a case-insensitive prefix with no
        // boundary check. A Host line must match exactly apart from case, so a port stops the
        // match, and a match turns the request into a proxy request. Absolute form compares only
        // the host and ignores the path.
        EXPECT_EQ(isthis_interface_request(&connection), c.interface);
        EXPECT_EQ(request.type, c.type_after);
    }
}

TEST_F(zonetags_rules, EntryPointsFetchScoresThenRunTheirPass)
{
    FakeService::serve("site.example", { { "news", 7 } });
    rules({ { "news", "1-10", "newsy" }, { "news", "1-10", "second", "", "", "newsy" } });

    // The first entry point queries the service, stores the scores on the connection (news lands
    // in slot 21) and runs pass 0. The second runs pass 1, where "second" matches because "newsy"
    // is now held. It makes no new query.
    zonetags_first(&connection);
    EXPECT_EQ(profiles(), std::vector<std::string>{ "newsy" });
    EXPECT_EQ(connection.category_scores[21], 7);
    zonetags_second(&connection);
    EXPECT_EQ(profiles(), (std::vector<std::string>{ "newsy", "second" }));
    EXPECT_EQ(FakeService::queries, 1);     // the scores are on the connection now

    // Interface requests and requests without a host are left alone.
    connection.profiles.clear();
    // Scores go back to -1 so leftover values cannot drive the rules. Neither the interface host
    // nor a null host may query the service or add a profile.
    std::fill(connection.category_scores, connection.category_scores + CATEGORY_SCORES, -1);
    free(request.host);
    request.host = xstrdup(INTERFACE_HOSTNAME);
    zonetags_first(&connection);
    free(request.host);
    request.host = nullptr;
    zonetags_second(&connection);
    EXPECT_TRUE(profiles().empty());
    EXPECT_EQ(FakeService::queries, 1);
}

TEST_F(zonetags_rules, SwitchedOffTheListIsEmptyAndNothingIsDone)
{
    FakeService::serve("site.example", { { "news", 7 } });
    rules({ { "news", "0-100", "x" } });
    // Switching the add-on off empties the rule list. The entry points then make no query, and
    // even a direct pass with matching scores changes nothing.
    set_enabled(0);
    EXPECT_TRUE(section->rules.empty());
    zonetags_first(&connection);
    zonetags_second(&connection);
    set_scores(scores(7));
    section->check_profiles(&connection, 0);
    EXPECT_TRUE(profiles().empty());
    EXPECT_EQ(FakeService::queries, 0);
}

} // namespace
