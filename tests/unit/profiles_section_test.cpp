// The profiles section: every condition of a rule passing and failing, the
// response-only conditions, the proxy host name, adding and removing, the
// time windows in both modes, broken and hostile patterns, the joined text
// in the log entry, and the category rules' pass after the profile rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "connection.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "section.h"
#include "urlcommand.h"
#include "xml.h"
#include "zonetags.h"

#include "test_sections.h"
#include "test_util.h"

namespace {

// The rules compare against local time: the tests run in UTC, set before
// the process reads its time zone.
const bool utc_zone = setenv("TZ", "UTC", 1) == 0;

time_t fake_now;

time_t fake_clock(time_t *now)
{
    if (now != nullptr)
        *now = fake_now;
    return fake_now;
}

// The instant of a UTC calendar time (month counted from 1).
time_t at(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

// Item field positions of a profile rule.
enum {
    F_ENABLED = 0, F_LOG = 2, F_GROUPS = 3, F_PROFILES = 4, F_SCHEME = 5, F_HOST = 6,
    F_PATH = 7, F_CONTENTTYPE = 8, F_PORTS = 9, F_URLCOMMANDS = 10, F_PROXYHOST = 11,
    F_REQUESTHEADER = 12, F_RESPONSEHEADER = 13, F_MONTHS = 14, F_DAYS = 15,
    F_WEEKDAYS = 16, F_HOURS = 17, F_MINUTES = 18, F_TIMEMODE = 19, F_ADD = 20,
    F_REMOVE = 21,
};

const char REQUEST[] =
    "GET http://xx--fresh.www.example.com:8080/dir/page.html HTTP/1.1\r\n"
    "Host: www.example.com:8080\r\n"
    "User-Agent: probe/1\r\n"
    "\r\n";

const char RESPONSE[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "X-Origin: demo\r\n"
    "\r\n";

typedef std::function<void(Item &)> RuleEdit;

class ProfilesSection : public testing::Test {
protected:
    LogCapture log_capture;
    ProfileSection *section = nullptr;
    CONNECTION_T *c = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(utc_zone);
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        section_lock_check = true;
        log_capture.start(0x7FFFFFFF);
        section = new ProfileSection();
        profile_section = section;
        profiles_clock = fake_clock;
        fake_now = at(2026, 3, 4, 10, 30);   // a Wednesday
        proxyhost[0] = '\0';
        c = new CONNECTION_T;
        request(REQUEST);
    }

    void TearDown() override
    {
        http_header_free(c->request);
        http_header_free(c->response);
        c->request = c->response = nullptr;
        url_command_free(c->url_commands);
        c->url_commands = nullptr;
        delete c;
        profile_section = nullptr;
        delete section;
        delete general_section;
        general_section = nullptr;
        profiles_clock = time;
        proxyhost[0] = '\0';
        sectionxml.reset();
    }

    // The connection's request, with its URL commands taken out of the host
    // the way the engine does it.
    void request(const char *text)
    {
        http_header_free(c->request);
        url_command_free(c->url_commands);
        c->request = http_header_parse_request(text);
        ASSERT_NE(c->request, nullptr);
        c->url_commands = url_command_parse(c->request->host);
    }

    void response(const char *text)
    {
        http_header_free(c->response);
        c->response = text != nullptr ? http_header_parse_response(text) : nullptr;
    }

    // A new enabled rule (every field at its definition's default) with the
    // edits, adding "hit" unless the edits say otherwise.
    void rule(const RuleEdit &edit)
    {
        Subsection &rules = section->subsections[0];
        Item item(rules);
        item.fields[F_ENABLED].ivalue = 1;
        item.fields[F_ADD].strlist = StringList("hit", ',');
        edit(item);
        rules.items.push_back(item);
    }

    void rebuild()
    {
        section->write_lock();
        section->update();
        section->unlock();
    }

    void clear_rules()
    {
        section->subsections[0].items.clear();
        rebuild();
    }

    std::string profiles() const { return profiles_join(c->profiles); }

    static void range(Item &item, int field, int first, int second)
    {
        item.fields[field].active = true;
        item.fields[field].ivalue = first;
        item.fields[field].ivalue2 = second;
    }
};

struct ConditionRow {
    const char *name;
    RuleEdit edit;
    std::function<void(CONNECTION_T *)> prepare;
    bool hit;
};

// Every condition, each once passing and once failing; the request is
// REQUEST with RESPONSE read, proxy host "proxy.example".
TEST_F(ProfilesSection, EveryConditionPassesAndFails)
{
    auto none = [](CONNECTION_T *) {};
    auto text = [](int field, const char *value) {
        return [=](Item &item) { item.fields[field].text = value; };
    };
    auto list = [](int field, const char *value) {
        return [=](Item &item) { item.fields[field].strlist = StringList(value, ','); };
    };
    auto ports = [](const char *value) {
        return [=](Item &item) { item.fields[F_PORTS].portrange = PortRangeList(value); };
    };
    auto hours = [](int first, int second) {
        return [=](Item &item) { range(item, F_HOURS, first, second); };
    };
    const ConditionRow rows[] = {
        { "enabled", [](Item &) {}, none, true },
        { "disabled", [](Item &item) { item.fields[F_ENABLED].ivalue = 0; }, none, false },
        { "group held", list(F_GROUPS, "staff"),
          [](CONNECTION_T *k) { k->dirlist.append("staff"); }, true },
        { "group not held", list(F_GROUPS, "staff"),
          [](CONNECTION_T *k) { k->dirlist.append("guest"); }, false },
        { "profile held", list(F_PROFILES, "p"),
          [](CONNECTION_T *k) { k->profiles.append("p"); }, true },
        { "profile not held", list(F_PROFILES, "p"), none, false },
        { "port in range", ports("8000-8100"), none, true },
        { "port outside", ports("80,443"), none, false },
        { "content type", text(F_CONTENTTYPE, "^text/html"), none, true },
        { "other content type", text(F_CONTENTTYPE, "^image/"), none, false },
        { "request header", text(F_REQUESTHEADER, "User-Agent: probe"), none, true },
        { "request header without the line", text(F_REQUESTHEADER, "X-None"), none, false },
        { "response header", text(F_RESPONSEHEADER, "x-origin: DEMO"), none, true },
        { "response header without the line", text(F_RESPONSEHEADER, "X-Other"), none, false },
        { "scheme", text(F_SCHEME, "^http$"), none, true },
        { "other scheme", text(F_SCHEME, "^ftp$"), none, false },
        { "host, any letter case", text(F_HOST, "EXAMPLE\\.com$"), none, true },
        { "other host", text(F_HOST, "example\\.org"), none, false },
        { "path", text(F_PATH, "^/dir/"), none, true },
        { "other path", text(F_PATH, "^/other"), none, false },
        { "URL command named", list(F_URLCOMMANDS, "nocache,fresh"), none, true },
        { "URL command not named", list(F_URLCOMMANDS, "nocache"), none, false },
        { "proxy host", text(F_PROXYHOST, "^proxy\\."), none, true },
        { "other proxy host", text(F_PROXYHOST, "^other\\."), none, false },
        { "inside the hours", hours(8, 17), none, true },
        { "outside the hours", hours(11, 17), none, false },
    };

    snprintf(proxyhost, sizeof(proxyhost), "proxy.example");
    response(RESPONSE);
    for (const ConditionRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        rule(row.edit);
        rebuild();
        c->profiles.clear();
        c->dirlist.clear();
        row.prepare(c);
        section->profiles_update(c);
        EXPECT_EQ(c->profiles.has("hit"), row.hit ? 1 : 0) << profiles();
    }
}

// Before the response header a rule on the response never matches; the
// path test needs nothing but the request.
TEST_F(ProfilesSection, ResponseConditionsNeedAResponse)
{
    rule([](Item &item) { item.fields[F_CONTENTTYPE].text = "."; item.fields[F_ADD].strlist = StringList("type", ','); });
    rule([](Item &item) { item.fields[F_RESPONSEHEADER].text = "."; item.fields[F_ADD].strlist = StringList("head", ','); });
    rule([](Item &item) { item.fields[F_PATH].text = "^/"; item.fields[F_ADD].strlist = StringList("path", ','); });
    rebuild();

    section->profiles_update(c);
    EXPECT_EQ(profiles(), "path");

    response(RESPONSE);
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "path,type,head");

    // a response without a Content-Type line
    c->profiles.clear();
    response("HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n");
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "head,path");
}

// The list of URL commands compares names exactly, unlike the engine's
// command look-up; a request without commands never matches.
TEST_F(ProfilesSection, UrlCommandNamesCompareExactly)
{
    rule([](Item &item) { item.fields[F_URLCOMMANDS].strlist = StringList("Fresh", ','); });
    rebuild();
    ASSERT_NE(url_command_find(c->url_commands, "Fresh"), nullptr);
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "");

    clear_rules();
    rule([](Item &item) { item.fields[F_URLCOMMANDS].strlist = StringList("fresh", ','); });
    rebuild();
    request("GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    ASSERT_EQ(c->url_commands, nullptr);
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "");
}

// The proxy host name is -H when given, else the general section's host
// name option.
TEST_F(ProfilesSection, ProxyHostFromTheCommandLineOrTheGeneralSection)
{
    general_section = new GeneralSection();
    general_section->write_lock();
    general_section->options[GENERAL_OPTION_HOSTNAME].text = "gen.example";
    general_section->unlock();
    rule([](Item &item) { item.fields[F_PROXYHOST].text = "^gen\\."; item.fields[F_ADD].strlist = StringList("gen", ','); });
    rule([](Item &item) { item.fields[F_PROXYHOST].text = "^cli\\."; item.fields[F_ADD].strlist = StringList("cli", ','); });
    rebuild();

    section->profiles_update(c);
    EXPECT_EQ(profiles(), "gen");

    c->profiles.clear();
    snprintf(proxyhost, sizeof(proxyhost), "cli.example");
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "cli");

    // neither: no host name matches
    c->profiles.clear();
    proxyhost[0] = '\0';
    delete general_section;
    general_section = nullptr;
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "");
}

struct ChangeRow {
    const char *name;
    const char *active;                  // before the pass
    std::vector<std::pair<const char *, const char *>> rules;   // add, remove
    const char *expected;
    std::vector<std::string> lines;      // profiles lines, in order
};

// What the add and remove lists do to the active profiles and which lines
// they write (log 1).
TEST_F(ProfilesSection, AddedAndRemovedProfiles)
{
    const ChangeRow rows[] = {
        { "add appends", "a", { { "x,y", "" } }, "a,x,y",
          { "profiles: Added Profile: x", "profiles: Added Profile: y" } },
        { "a held name is neither added nor logged", "x", { { "x", "" } }, "x", {} },
        { "a name twice in the add list is added once", "", { { "x,x", "" } }, "x",
          { "profiles: Added Profile: x" } },
        { "remove takes every occurrence", "x,a,x", { { "", "x" } }, "a",
          { "profiles: Removed Profile: x" } },
        { "remove of an absent name is logged", "a", { { "", "z" } }, "a",
          { "profiles: Removed Profile: z" } },
        { "add and remove the same name", "", { { "x", "x" } }, "",
          { "profiles: Added Profile: x", "profiles: Removed Profile: x" } },
        { "a later rule removes what an earlier one added", "", { { "x", "" }, { "", "x" } }, "",
          { "profiles: Added Profile: x", "profiles: Removed Profile: x" } },
    };
    for (const ChangeRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        for (const auto &change : row.rules) {
            rule([&](Item &item) {
                item.fields[F_LOG].ivalue = 1;
                item.fields[F_ADD].strlist = StringList(change.first, ',');
                item.fields[F_REMOVE].strlist = StringList(change.second, ',');
            });
        }
        rebuild();
        c->profiles = StringList(row.active, ',');
        logbuffer_clear(log_ring());
        section->profiles_update(c);
        EXPECT_EQ(profiles(), row.expected);
        std::vector<std::string> lines;
        for (const std::string &text : ring_texts())
            if (text.compare(0, 10, "profiles: ") == 0)
                lines.insert(lines.begin(), text);
        EXPECT_EQ(lines, row.lines);
    }
}

// Without log 1 nothing is written.
TEST_F(ProfilesSection, SilentRulesWriteNoLines)
{
    rule([](Item &item) { item.fields[F_LOG].ivalue = 0; item.fields[F_REMOVE].strlist = StringList("z", ','); });
    rebuild();
    logbuffer_clear(log_ring());
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "hit");
    EXPECT_EQ(ring_lines_with("Profile:"), 0);
}

// A rule sees what the rules before it in the same pass added.
TEST_F(ProfilesSection, LaterRulesSeeEarlierAdditions)
{
    rule([](Item &item) { item.fields[F_PROFILES].strlist = StringList("p", ','); item.fields[F_ADD].strlist = StringList("q", ','); });
    rule([](Item &item) { item.fields[F_ADD].strlist = StringList("p", ','); });
    rule([](Item &item) { item.fields[F_PROFILES].strlist = StringList("p", ','); item.fields[F_ADD].strlist = StringList("r", ','); });
    rebuild();
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "p,r");
    // the next pass starts from what the last one left
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "p,r,q");
}

struct TimeRow {
    const char *name;
    std::vector<std::vector<int>> ranges;   // field, first, second
    time_t when;
    bool span;        // time mode 0
    bool each;        // any other time mode
};

// The time windows in both modes: months from 0, weekdays from Sunday, no
// wrap-around, the span against the per-field window.
TEST_F(ProfilesSection, TimeWindowsInBothModes)
{
    const TimeRow rows[] = {
        { "no range: always", {}, at(2026, 3, 4, 3, 0), true, true },
        { "hours 22-6 at 23:00", { { F_HOURS, 22, 6 } }, at(2026, 3, 4, 23, 0), false, false },
        { "hours 22-6 at 03:00", { { F_HOURS, 22, 6 } }, at(2026, 3, 4, 3, 0), false, false },
        { "hours 8-17 at 08:00", { { F_HOURS, 8, 17 } }, at(2026, 3, 4, 8, 0), true, true },
        { "hours 8-17 at 17:59", { { F_HOURS, 8, 17 } }, at(2026, 3, 4, 17, 59), true, true },
        { "hours 8-17 at 07:59", { { F_HOURS, 8, 17 } }, at(2026, 3, 4, 7, 59), false, false },
        { "hours 8-17 at 18:00", { { F_HOURS, 8, 17 } }, at(2026, 3, 4, 18, 0), false, false },
        { "days 1-5 hours 8-17, day 1 08:00", { { F_DAYS, 1, 5 }, { F_HOURS, 8, 17 } },
          at(2026, 3, 1, 8, 0), true, true },
        { "days 1-5 hours 8-17, day 3 03:00", { { F_DAYS, 1, 5 }, { F_HOURS, 8, 17 } },
          at(2026, 3, 3, 3, 0), true, false },
        { "days 1-5 hours 8-17, day 1 20:00", { { F_DAYS, 1, 5 }, { F_HOURS, 8, 17 } },
          at(2026, 3, 1, 20, 0), true, false },
        { "days 1-5 hours 8-17, day 5 17:59", { { F_DAYS, 1, 5 }, { F_HOURS, 8, 17 } },
          at(2026, 3, 5, 17, 59), true, true },
        { "days 1-5 hours 8-17, day 5 18:00", { { F_DAYS, 1, 5 }, { F_HOURS, 8, 17 } },
          at(2026, 3, 5, 18, 0), false, false },
        { "days 1-5 hours 8-17, day 1 07:59", { { F_DAYS, 1, 5 }, { F_HOURS, 8, 17 } },
          at(2026, 3, 1, 7, 59), false, false },
        { "months 3-5 days 10-20: 1 May", { { F_MONTHS, 3, 5 }, { F_DAYS, 10, 20 } },
          at(2026, 5, 1, 0, 0), true, false },
        { "months 3-5 days 10-20: 9 April", { { F_MONTHS, 3, 5 }, { F_DAYS, 10, 20 } },
          at(2026, 4, 9, 23, 59), false, false },
        { "months 3-5 days 10-20: 20 June", { { F_MONTHS, 3, 5 }, { F_DAYS, 10, 20 } },
          at(2026, 6, 20, 23, 59), true, true },
        { "month 2 is March", { { F_MONTHS, 2, 2 } }, at(2026, 3, 31, 12, 0), true, true },
        { "weekday 0 is Sunday", { { F_WEEKDAYS, 0, 0 } }, at(2026, 3, 8, 12, 0), true, true },
        { "weekday 0 on a Monday", { { F_WEEKDAYS, 0, 0 } }, at(2026, 3, 9, 12, 0), false, false },
        { "weekdays 0-6", { { F_WEEKDAYS, 0, 6 } }, at(2026, 3, 9, 12, 0), true, true },
        { "minutes 0-29 at 10:30", { { F_MINUTES, 0, 29 } }, at(2026, 3, 9, 10, 30), false, false },
    };
    for (const TimeRow &row : rows) {
        for (int mode = 0; mode < 2; mode++) {
            SCOPED_TRACE(std::string(row.name) + (mode == 0 ? ", one span" : ", per field"));
            clear_rules();
            rule([&](Item &item) {
                for (const std::vector<int> &r : row.ranges)
                    range(item, r[0], r[1], r[2]);
                item.fields[F_TIMEMODE].ivalue = mode;
            });
            rebuild();
            c->profiles.clear();
            fake_now = row.when;
            section->profiles_update(c);
            EXPECT_EQ(c->profiles.has("hit"), (mode == 0 ? row.span : row.each) ? 1 : 0);
        }
    }
}

// A pattern that does not compile is reported once per rebuild and the
// rule goes on without that test.
TEST_F(ProfilesSection, BrokenPatternIsLoggedOncePerRebuildAndIgnored)
{
    const std::string line = "error: failed to compile regular expression: (unclosed";

    rule([](Item &item) { item.fields[F_HOST].text = "(unclosed"; });
    logbuffer_clear(log_ring());
    rebuild();
    EXPECT_EQ(ring_count(line), 1);
    for (int k = 0; k < 3; k++)
        section->profiles_update(c);
    EXPECT_EQ(ring_count(line), 1);
    EXPECT_EQ(profiles(), "hit");
    rebuild();
    EXPECT_EQ(ring_count(line), 2);
}

// A backtracking pattern on a long header gives up within the match limit
// and counts as no match.
TEST_F(ProfilesSection, BacktrackingPatternOnALongHeaderIsNoMatch)
{
    std::string text = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\nX-Long: " +
                       std::string(16000, 'a') + "!\r\n\r\n";
    request(text.c_str());
    rule([](Item &item) { item.fields[F_REQUESTHEADER].text = "(a+)+$"; });
    rebuild();
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "");
}

// The log entry takes the joined list on every call: "" for none, and a
// long list cut after the last whole name that fits.
TEST_F(ProfilesSection, JoinedTextInTheLogEntry)
{
    section->profiles_update(c);
    EXPECT_STREQ(c->logentry.profiles, "");

    std::string names, expected;
    for (int k = 0; k < 30; k++) {
        std::string name = std::string(95, 'a' + k % 26) + std::to_string(1000 + k);
        names += (k ? "," : "") + name;
        if (k < 20)
            expected += (k ? "," : "") + name;   // 20 names: 2019 characters
    }
    rule([&](Item &item) { item.fields[F_ADD].strlist = StringList(names, ','); });
    rebuild();
    section->profiles_update(c);
    EXPECT_EQ(c->profiles.size(), 30u);
    EXPECT_EQ(std::string(c->logentry.profiles), expected);

    // a single name over the bound gives the empty text; one that fits
    // exactly is kept
    StringList one;
    one.append(std::string(PROFILES_TEXT_MAX + 1, 'x'));
    EXPECT_EQ(profiles_join(one), "");
    StringList exact;
    exact.append(std::string(PROFILES_TEXT_MAX - 2, 'y'));
    exact.append("z");
    EXPECT_EQ(profiles_join(exact).size(), size_t(PROFILES_TEXT_MAX));
    // empty names keep their places
    EXPECT_EQ(profiles_join(StringList("a,,b", ',')), "a,,b");
}

// The free entry point does nothing while the section is absent.
TEST_F(ProfilesSection, EntryPointWithoutTheSection)
{
    rule([](Item &) {});
    rebuild();
    profile_section = nullptr;
    profiles_update(c);
    EXPECT_EQ(profiles(), "");
    EXPECT_STREQ(c->logentry.profiles, "-");
    profile_section = section;
    profiles_update(c);
    EXPECT_EQ(profiles(), "hit");
    EXPECT_STREQ(c->logentry.profiles, "hit");
}

// The category rules' second pass runs after the profile rules, so a
// category rule can require a profile that a profile rule adds.
TEST_F(ProfilesSection, CategoryRulesRunAfterTheProfileRules)
{
    ZONETAGS_Section zonetags;
    zonetags_section = &zonetags;
    zonetags.write_lock();
    zonetags.options[0].ivalue = 1;
    Item item(zonetags.subsections[0]);
    item.fields[0].ivalue = 1;
    item.fields[4].strlist = StringList("p", ',');
    item.fields[5].strlist = StringList("news", ',');
    item.fields[6].text = "1-10";
    item.fields[7].strlist = StringList("q", ',');
    zonetags.subsections[0].items.push_back(item);
    zonetags.update();
    zonetags.unlock();
    for (int &score : c->category_scores)
        score = 5;

    // the category rule on p adds q
    c->profiles.append("p");
    zonetags_second(c);
    EXPECT_EQ(c->profiles.has("q"), 1);
    c->profiles.clear();

    rule([](Item &rule_item) { rule_item.fields[F_ADD].strlist = StringList("p", ','); });
    rebuild();
    section->profiles_update(c);
    EXPECT_EQ(profiles(), "p,q");
    EXPECT_STREQ(c->logentry.profiles, "p,q");
    zonetags_section = nullptr;
}

} // namespace
