// The limits section: the per-request reset, refusals (pages, variables,
// lines and both records, sent outside the section lock), allowances from
// shared quotas, the running rate and its groups, the accounting, the
// 1-second reset and the rebuild, and hostile configurations.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "atom.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "section.h"
#include "socket.h"
#include "limits.h"
#include "templates.h"
#include "xml.h"

#include "test_net.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

// The windows compare against local time: the tests run in UTC, set before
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

// Item field positions of a limits rule.
enum {
    F_ENABLED = 0, F_GROUPS = 2, F_PROFILES = 3, F_TYPE = 4, F_PAGE = 5, F_MONTHS = 6,
    F_DAYS = 7, F_WEEKDAYS = 8, F_HOURS = 9, F_MINUTES = 10, F_DOWNLOAD = 11, F_UPLOAD = 12,
    F_REQUESTS = 13, F_RATE = 14, F_WINDOW = 15, F_FLAGS = 16,
};

typedef std::function<void(Item &)> RuleEdit;

RuleEdit quota(uint32_t download, uint32_t upload = 0)
{
    return [=](Item &item) {
        item.fields[F_DOWNLOAD].uvalue = download;
        item.fields[F_UPLOAD].uvalue = upload;
    };
}

RuleEdit rate(uint32_t bytes, int flags = 0)
{
    return [=](Item &item) {
        item.fields[F_RATE].uvalue = bytes;
        item.fields[F_FLAGS].ivalue = flags;
    };
}

RuleEdit maximum(uint32_t requests)
{
    return [=](Item &item) { item.fields[F_REQUESTS].uvalue = requests; };
}

RuleEdit block(const char *page = "")
{
    return [=](Item &item) {
        item.fields[F_TYPE].ivalue = LIMIT_TYPE_BLOCK;
        item.fields[F_PAGE].text = page;
    };
}

void range(Item &item, int field, int first, int second)
{
    item.fields[field].active = true;
    item.fields[field].ivalue = first;
    item.fields[field].ivalue2 = second;
}

const char REQUEST[] = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

// The section (on) built from conf/section.xml, the templates section, and
// connections on socket pairs whose test ends are in browsers.
class LimitsSection : public testing::Test {
protected:
    LogCapture log_capture;
    TempDir dir{"limits"};
    LimitSection *section = nullptr;
    TemplateSection *templates = nullptr;
    std::vector<CONNECTION_T *> connections;
    std::vector<int> browsers;
    CONNECTION_T *c = nullptr;
    int groups_before = 0;

    void SetUp() override
    {
        ASSERT_TRUE(utc_zone);
        global_create();
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        section_lock_check = true;
        log_capture.start(0x7FFFFFFF);
        snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access").c_str());
        snprintf(elogfile, sizeof(elogfile), "%s", dir.file("extended").c_str());
        limits_clock = fake_clock;
        fake_now = at(2026, 3, 4, 10, 30);   // a Wednesday
        groups_before = limitgroup_live();
        templates = new TemplateSection();
        template_section = templates;
        section = new LimitSection();
        limit_section = section;
        section->enabled = 1;
        c = connection();
    }

    void TearDown() override
    {
        for (CONNECTION_T *k : connections)
            connection_test_free(k);
        for (int fd : browsers)
            if (fd >= 0)
                close(fd);
        limit_section = nullptr;
        delete section;
        template_section = nullptr;
        delete templates;
        EXPECT_EQ(limitgroup_live(), groups_before);
        limits_clock = time;
        slogfile[0] = elogfile[0] = '\0';
        sectionxml.reset();
    }

    CONNECTION_T *connection()
    {
        CONNECTION_T *k = connection_new();
        int browser = -1;
        k->ip = xstrdup("10.0.0.1");
        k->keepalive_client = 1;
        k->client = socket_pair_new(&browser);
        k->request = http_header_parse_request(REQUEST);
        k->logentry.Reset();
        connections.push_back(k);
        browsers.push_back(browser);
        return k;
    }

    int browser_of(CONNECTION_T *k) const
    {
        auto at = std::find(connections.begin(), connections.end(), k);
        return browsers[at - connections.begin()];
    }

    // A new enabled quota rule (every field at its definition's default)
    // with the edits.
    void rule(const RuleEdit &edit)
    {
        Subsection &rules = section->subsections[0];
        Item item(rules);
        item.fields[F_ENABLED].ivalue = 1;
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

    Limit &nth(int k)
    {
        auto it = section->rules.begin();
        std::advance(it, k);
        return *it;
    }

    // Records in each request log (the legend's newline not counted).
    long records(const char *name)
    {
        std::string text = read_file(dir.file(name));
        return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') - 1;
    }

    std::string last_record(const char *name)
    {
        std::string text = read_file(dir.file(name));
        size_t at = text.rfind('\n');
        return at == std::string::npos ? "" : text.substr(at + 1);
    }

    // What one check leaves: refused, the allowances and the page's first
    // line.
    bool check(CONNECTION_T *k)
    {
        k->logentry.Reset();
        return section->check_and_block(k);
    }

    // A finished request counted: bytes from the server and the body.
    void finish(CONNECTION_T *k, uint32_t downloaded, uint32_t uploaded)
    {
        k->server_bytes = downloaded;
        k->body_size = uploaded;
        section->update(k);
    }

    uint32_t out_rate(CONNECTION_T *k) const
    {
        return k->client->out_group != nullptr ? k->client->out_group->rate : 0xDEADu;
    }
};

// The start of every check, on or off: nothing received, no allowances;
// the request body size stays for the upload quota.
TEST_F(LimitsSection, CheckKeepsTheRequestBodySize)
{
    c->body_size = 2000;
    c->server_bytes = 123;
    c->download_allowance = 5;
    c->upload_allowance = 6;
    EXPECT_FALSE(check(c));
    EXPECT_EQ(c->body_size, 2000u);
    EXPECT_EQ(c->server_bytes, 0u);
    EXPECT_EQ(c->download_allowance, CONNECTION_UNLIMITED);
    EXPECT_EQ(c->upload_allowance, CONNECTION_UNLIMITED);

    // the body is counted into the upload quota
    rule(quota(0, 5000));
    rebuild();
    c->body_size = 2000;
    EXPECT_FALSE(check(c));
    finish(c, 0, c->body_size);
    EXPECT_EQ(nth(0).uploaded, 2000u);
    EXPECT_FALSE(check(c));
    EXPECT_EQ(c->upload_allowance, 3000u);

    // the engine's entry point without the section: the same reset
    limit_section = nullptr;
    c->server_bytes = 9;
    c->download_allowance = 1;
    EXPECT_FALSE(limits_check_and_block(c));
    EXPECT_EQ(c->server_bytes, 0u);
    EXPECT_EQ(c->download_allowance, CONNECTION_UNLIMITED);
    EXPECT_EQ(c->body_size, 2000u);
    limits_update(c);
    limit_section = section;
}

// Limits off or the bypass bit: no allowance, nothing counted, no rate.
TEST_F(LimitsSection, OffOrBypassedDoesNothing)
{
    rule([](Item &item) { quota(1000, 1000)(item); maximum(1)(item); rate(3000)(item); });
    rebuild();
    struct Row {
        const char *name;
        int enabled;
        uint32_t bypass;
    } rows[] = { { "off", 0, 0 }, { "bypass", 1, BYPASS_LIMITS } };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        section->enabled = row.enabled;
        c->bypass = row.bypass;
        for (int k = 0; k < 3; k++) {
            EXPECT_FALSE(check(c));
            finish(c, 500, 500);
        }
        EXPECT_EQ(c->download_allowance, CONNECTION_UNLIMITED);
        EXPECT_EQ(c->upload_allowance, CONNECTION_UNLIMITED);
        EXPECT_EQ(c->client->out_group, nullptr);
        EXPECT_EQ(nth(0).downloaded + nth(0).uploaded + nth(0).requests, 0u);
    }
}

struct RefusalRow {
    const char *name;
    std::vector<RuleEdit> rules;
    int requests_before;         // requests counted before the refused one
    const char *page_start;      // the page's first body line
    const char *kind;            // REASON and LIMIT_TYPE
    const char *reason;          // the records' reason
    int blocked_lines;           // "blocked: time limit restrictions"
};

// The two refusals: the page (status 200), FILTER, REASON and LIMIT_TYPE,
// the log entry and exactly one record in each log.
TEST_F(LimitsSection, RefusalsSendTheirPageAndBothRecords)
{
    const RefusalRow rows[] = {
        { "time refusal without bounds", { block() }, 0, "Page Blocked", "Time Limits",
          "time limit restrictions", 1 },
        { "request count", { maximum(3) }, 3, "Request limit exceeded", "Max Requests",
          "max-requests restrictions", 0 },
        { "a custom template", { block("maxrequests") }, 0, "Request limit exceeded",
          "Time Limits", "time limit restrictions", 1 },
        { "a custom template for the count", { [](Item &item) { maximum(1)(item); item.fields[F_PAGE].text = "blocked"; } },
          1, "Page Blocked", "Max Requests", "max-requests restrictions", 0 },
    };
    for (const RefusalRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        for (const RuleEdit &edit : row.rules)
            rule(edit);
        rebuild();
        for (int k = 0; k < row.requests_before; k++) {
            EXPECT_FALSE(check(c));
            finish(c, 0, 0);
        }
        pending_bytes(browser_of(c));
        c->variables["FILTER"] = "old";
        c->variables["REASON"] = "old";
        long access = records("access"), extended = records("extended");
        logbuffer_clear(log_ring());

        EXPECT_TRUE(check(c));

        std::string page = pending_bytes(browser_of(c));
        EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page;
        EXPECT_NE(page.find(row.page_start), std::string::npos) << page;
        EXPECT_EQ(c->variables["FILTER"], "User Limits");
        EXPECT_EQ(c->variables["REASON"], row.kind);
        EXPECT_EQ(c->variables["LIMIT_TYPE"], row.kind);
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, LOGENTRY_PEER_SELF);
        EXPECT_EQ(c->logentry.status, 403);
        EXPECT_STREQ(c->logentry.filter, "limit-section");
        EXPECT_STREQ(c->logentry.reason, row.reason);
        EXPECT_EQ(c->keepalive_client, 1);
        EXPECT_EQ(records("access"), access + 1);
        EXPECT_EQ(records("extended"), extended + 1);
        EXPECT_NE(last_record("access").find("TCP_DENIED/403"), std::string::npos);
        EXPECT_NE(last_record("extended").find(std::string("\"limit-section ") + row.reason),
                  std::string::npos) << last_record("extended");
        EXPECT_EQ(ring_count("limits: blocked: time limit restrictions"), row.blocked_lines);
        EXPECT_EQ(ring_lines_with("transfer download limit"), 0);
        // the refused request is counted too
        finish(c, 0, 0);
    }
}

// A maximum of 3: the fourth request is refused, and refused requests
// count.
TEST_F(LimitsSection, FourthRequestIsRefusedAndRefusalsCount)
{
    rule(maximum(3));
    rebuild();
    for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(check(c)) << k;
        finish(c, 0, 0);
    }
    EXPECT_TRUE(check(c));
    finish(c, 0, 0);
    EXPECT_EQ(nth(0).requests, 4u);
}

// A connection that ended without a request (closed before or inside its
// header) counts nothing, however often it comes.
TEST_F(LimitsSection, ConnectionWithoutRequestCountsNothing)
{
    rule([](Item &item) {
        quota(1000000, 1000000)(item);
        maximum(3)(item);
    });
    rebuild();
    HEADER *request = c->request;
    c->request = nullptr;
    for (int k = 0; k < 5; k++)
        finish(c, 0, 0);
    c->request = request;
    EXPECT_EQ(nth(0).downloaded + nth(0).uploaded + nth(0).requests, 0u);

    for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(check(c)) << k;
        finish(c, 10, 20);
    }
    EXPECT_TRUE(check(c));
    EXPECT_EQ(nth(0).requests, 3u);
}

struct AllowanceRow {
    const char *name;
    std::vector<std::vector<uint32_t>> rules;   // download quota, counted
    uint32_t allowance;
    const char *variable;                       // DOWNLOADLIMIT; "" unset
};

// Allowances are the smallest remaining quota; DOWNLOADLIMIT names that
// rule's quota.
TEST_F(LimitsSection, AllowanceIsTheSmallestRemainingQuota)
{
    const AllowanceRow rows[] = {
        { "600 of 1000 counted", { { 1000, 600 } }, 400, "1000" },
        { "1200 of 1000 counted", { { 1000, 1200 } }, 0, "1000" },
        { "400 and 300 left", { { 1000, 600 }, { 500, 200 } }, 300, "500" },
        { "300 and 400 left", { { 500, 200 }, { 1000, 600 } }, 300, "500" },
        { "equal remainders keep the first", { { 1000, 600 }, { 700, 300 } }, 400, "1000" },
        { "no quota", { { 0, 0 } }, CONNECTION_UNLIMITED, "" },
        { "the largest quota, nothing counted", { { 4294967295u, 0 } }, CONNECTION_UNLIMITED,
          "" },
        { "the largest quota, 1 counted", { { 4294967295u, 1 } }, 4294967294u, "4294967295" },
    };
    for (const AllowanceRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        for (const std::vector<uint32_t> &r : row.rules)
            rule(quota(r[0], r[0]));
        rebuild();
        int k = 0;
        for (const std::vector<uint32_t> &r : row.rules) {
            nth(k).downloaded = r[1];
            nth(k++).uploaded = r[1];
        }
        c->variables.clear();
        EXPECT_FALSE(check(c));
        EXPECT_EQ(c->download_allowance, row.allowance);
        EXPECT_EQ(c->upload_allowance, row.allowance);
        EXPECT_EQ(c->variables["DOWNLOADLIMIT"], row.variable);
        EXPECT_EQ(c->variables["UPLOADLIMIT"], row.variable);
    }
}

struct RateRow {
    const char *name;
    std::vector<uint32_t> rates;
    uint32_t expected;          // the socket's output group rate
    bool rate_line;
};

// The running rate: the first rule's, then every smaller one; a rate of 0
// replaces any rate, and while it is 0 any rate replaces it.
TEST_F(LimitsSection, RateOfTheRulesInOrder)
{
    const RateRow rows[] = {
        { "5000 then 3000", { 5000, 3000 }, 3000, true },
        { "3000 then 5000", { 3000, 5000 }, 3000, true },
        { "3000 then 0", { 3000, 0 }, 0, false },
        { "0 then 3000", { 0, 3000 }, 3000, true },
        { "below 10 bytes a second", { 9 }, 9, true },
        { "one rule of 0", { 0 }, 0, false },
    };
    for (const RateRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        for (uint32_t r : row.rates)
            rule(rate(r));
        rebuild();
        logbuffer_clear(log_ring());
        EXPECT_FALSE(check(c));
        ASSERT_NE(c->client->out_group, nullptr);
        EXPECT_EQ(out_rate(c), row.expected);
        EXPECT_EQ(c->client->in_group, nullptr);
        // the socket alone holds a group the check made
        EXPECT_EQ(c->client->out_group->count, 1);
        EXPECT_EQ(ring_count("limits: transfer download rate: " + std::to_string(row.expected)),
                  row.rate_line ? 1 : 0);
        EXPECT_EQ(ring_count("limits: transfer download limit: 4294967295"), 1);
        EXPECT_EQ(ring_count("limits: transfer upload limit: 4294967295"), 1);
    }

    // rules of rate 0 keep the rate-0 group the socket holds: no group per
    // rule and request
    clear_rules();
    for (int k = 0; k < 10; k++)
        rule(rate(0));
    rebuild();
    EXPECT_FALSE(check(c));
    LimitGroup *zero = c->client->out_group;
    int live = limitgroup_live();
    for (int k = 0; k < 5; k++)
        EXPECT_FALSE(check(c));
    EXPECT_EQ(c->client->out_group, zero);
    EXPECT_EQ(out_rate(c), 0u);
    EXPECT_EQ(limitgroup_live(), live);

    // a request no rule matches leaves the group on the socket
    LimitGroup *kept = c->client->out_group;
    clear_rules();
    logbuffer_clear(log_ring());
    EXPECT_FALSE(check(c));
    EXPECT_EQ(c->client->out_group, kept);
    EXPECT_EQ(ring_lines_with("transfer "), 0);
}

// A refusal by the second rule leaves what the first rule set.
TEST_F(LimitsSection, RefusalKeepsWhatEarlierRulesSet)
{
    rule([](Item &item) {
        quota(1000)(item);
        rate(5000, LIMIT_COUNT_CACHED)(item);
    });
    rule(block());
    rebuild();
    nth(0).downloaded = 100;
    logbuffer_clear(log_ring());
    EXPECT_TRUE(check(c));
    EXPECT_EQ(c->download_allowance, 900u);
    EXPECT_EQ(c->variables["DOWNLOADLIMIT"], "1000");
    EXPECT_TRUE(c->flags & CONN_LIMIT_CACHED);
    EXPECT_EQ(out_rate(c), 5000u);
    EXPECT_EQ(ring_lines_with("transfer download limit"), 0);
}

// A shared rate: one group for every connection of the rule, held by the
// rule and each socket; a rebuild makes a new one while the old one lives
// on in the sockets.
TEST_F(LimitsSection, SharedRateIsOneGroup)
{
    CONNECTION_T *other = connection();
    rule(rate(200000, LIMIT_SHARED_RATE));
    rebuild();
    EXPECT_FALSE(check(c));
    EXPECT_FALSE(check(other));
    LimitGroup *group = nth(0).shared;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(c->client->out_group, group);
    EXPECT_EQ(other->client->out_group, group);
    EXPECT_EQ(group->count, 3);
    EXPECT_EQ(group->rate, 200000u);

    rebuild();
    EXPECT_NE(nth(0).shared, group);
    EXPECT_EQ(group->count, 2);
    EXPECT_FALSE(check(c));
    EXPECT_EQ(c->client->out_group, nth(0).shared);
    EXPECT_EQ(group->count, 1);
}

struct CountRow {
    const char *name;
    int flags;
    bool cache_entry;
    uint32_t connection_flags;
    uint32_t downloaded;
    uint32_t uploaded;
    uint32_t requests;
};

// What one finished request adds: 1000 bytes down, 2000 up, one request.
TEST_F(LimitsSection, AccountingByFlags)
{
    const CountRow rows[] = {
        { "no cache entry", 0, false, 0, 1000, 2000, 1 },
        { "cache hit", 0, true, 0, 0, 2000, 1 },
        { "cache entry fetched from the network", 0, true, CONN_FETCHED, 1000, 2000, 1 },
        { "cache hit, cached requests count", LIMIT_COUNT_CACHED, true, 0, 1000, 2000, 1 },
        { "not counted", LIMIT_NO_COUNT, false, 0, 0, 0, 0 },
    };
    CACHEMAP *fake_entry = reinterpret_cast<CACHEMAP *>(&fake_now);
    for (const CountRow &row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        rule([&](Item &item) {
            quota(1000000, 1000000)(item);
            maximum(100)(item);
            item.fields[F_FLAGS].ivalue = row.flags;
        });
        rebuild();
        c->cache_entry = row.cache_entry ? fake_entry : nullptr;
        c->flags = row.connection_flags;
        finish(c, 1000, 2000);
        c->cache_entry = nullptr;
        EXPECT_EQ(nth(0).downloaded, row.downloaded);
        EXPECT_EQ(nth(0).uploaded, row.uploaded);
        EXPECT_EQ(nth(0).requests, row.requests);
    }

    // a counter without its quota stays, and every counting rule with an
    // upload quota takes the body
    clear_rules();
    rule(quota(0, 0));
    rule(quota(0, 5000));
    rule(quota(0, 7000));
    rebuild();
    finish(c, 1000, 2000);
    EXPECT_EQ(nth(0).downloaded + nth(0).uploaded + nth(0).requests, 0u);
    EXPECT_EQ(nth(1).uploaded, 2000u);
    EXPECT_EQ(nth(2).uploaded, 2000u);

    // the counters wrap at 2^32
    nth(1).uploaded = 4294967295u;
    finish(c, 0, 2);
    EXPECT_EQ(nth(1).uploaded, 1u);
}

// A recurring window of hours 9 to 17 on weekdays 1 to 5: 17:59 is
// inside; the first tick from 18:00 clears the counters, which stay at
// zero over the weekend.
TEST_F(LimitsSection, RecurringWindowAndTheReset)
{
    rule([](Item &item) {
        quota(1000000)(item);
        range(item, F_WEEKDAYS, 1, 5);
        range(item, F_HOURS, 9, 17);
        item.fields[F_WINDOW].ivalue = 1;
    });
    rebuild();
    fake_now = at(2026, 3, 6, 17, 59);   // a Friday
    finish(c, 600, 0);
    limits_reset(nullptr);
    EXPECT_EQ(nth(0).downloaded, 600u);
    EXPECT_FALSE(check(c));
    EXPECT_EQ(c->download_allowance, 999400u);

    fake_now = at(2026, 3, 6, 18, 0);
    finish(c, 600, 0);      // outside the window: not counted
    EXPECT_EQ(nth(0).downloaded, 600u);
    limits_reset(nullptr);
    EXPECT_EQ(nth(0).downloaded, 0u);
    EXPECT_FALSE(check(c));
    EXPECT_EQ(c->download_allowance, CONNECTION_UNLIMITED);

    fake_now = at(2026, 3, 7, 12, 0);    // Saturday
    finish(c, 600, 0);
    limits_reset(nullptr);
    EXPECT_EQ(nth(0).downloaded, 0u);
}

// The reset looks at enabled rules only, whatever their lists say, and
// only while limits are on; a rule without bounds is cleared only by a
// rebuild.
TEST_F(LimitsSection, ResetAndRebuild)
{
    rule(quota(1000));                                              // no bounds
    rule([](Item &item) { quota(1000)(item); range(item, F_HOURS, 0, 0); });
    rule([](Item &item) { quota(1000)(item); range(item, F_HOURS, 0, 0); item.fields[F_GROUPS].strlist = StringList("staff", ','); });
    rule([](Item &item) { quota(1000)(item); range(item, F_HOURS, 0, 0); item.fields[F_ENABLED].ivalue = 0; });
    rebuild();
    for (Limit &l : section->rules)
        l.downloaded = 10;

    section->enabled = 0;
    limits_reset(nullptr);
    EXPECT_EQ(nth(1).downloaded, 10u);

    section->enabled = 1;
    limits_reset(nullptr);
    EXPECT_EQ(nth(0).downloaded, 10u);
    EXPECT_EQ(nth(1).downloaded, 0u);
    EXPECT_EQ(nth(2).downloaded, 0u);
    EXPECT_EQ(nth(3).downloaded, 10u);

    rebuild();
    for (const Limit &l : section->rules)
        EXPECT_EQ(l.downloaded, 0u);
}

// Groups made during a walk, replaced during it, shared by rules and left
// on sockets are all freed once the sockets and the rules go.
TEST_F(LimitsSection, NoRateGroupOutlivesItsHolders)
{
    CONNECTION_T *other = connection();
    rule(rate(5000));
    rule(rate(4000));
    rule(rate(3000, LIMIT_SHARED_RATE));
    rule(rate(0));
    rule(rate(2000));
    rebuild();
    for (int k = 0; k < 5; k++) {
        EXPECT_FALSE(check(c));
        EXPECT_FALSE(check(other));
    }
    EXPECT_EQ(out_rate(c), 2000u);
    rebuild();
    EXPECT_FALSE(check(c));
    clear_rules();
    // the fixture's tear-down frees the connections and the section and
    // compares the live groups with the count before the test
}

// Window bounds nobody would write still give a defined result.
TEST_F(LimitsSection, OddWindowsNeverCrash)
{
    struct Row {
        const char *name;
        int field, first, second;
        bool span, each;     // matches at 4 March 10:30 in each mode
    } rows[] = {
        { "start above the end", F_HOURS, 17, 9, false, false },
        { "days 0 to 32", F_DAYS, 0, 32, true, true },
        { "day 0 only", F_DAYS, 0, 0, false, false },
        { "day 32 only", F_DAYS, 32, 32, false, false },
        { "months above the end", F_MONTHS, 11, 0, false, false },
    };
    for (const Row &row : rows) {
        for (int mode = 0; mode < 2; mode++) {
            SCOPED_TRACE(std::string(row.name) + (mode ? ", recurring" : ", span"));
            clear_rules();
            rule([&](Item &item) {
                block()(item);
                range(item, row.field, row.first, row.second);
                item.fields[F_WINDOW].ivalue = mode;
            });
            rebuild();
            EXPECT_EQ(check(c), mode ? row.each : row.span);
        }
    }
}

// The refusal page goes out after the read lock is released: a client
// that does not read holds up no other request's accounting.
TEST_F(LimitsSection, StalledRefusalDoesNotHoldTheLock)
{
    std::string big = dir.file("big.html");
    write_file(big, std::string(4 << 20, 'x'));
    std::string xml = "<tallowfen><templates><directory></directory><page><enabled>true</enabled>"
                      "<comment></comment><groups></groups><profiles></profiles><name>big</name>"
                      "<file>" + big + "</file><mimetype>text/html</mimetype><status>200</status>"
                      "<type>file</type><parse>false</parse></page></templates></tallowfen>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    templates->load(&doc, 1);

    rule(block("big"));
    rebuild();
    c->client->Set_timeout(30);
    std::atomic<bool> done{false};
    bool refused = false;
    std::thread worker([&] {
        ThreadSlot slot(1);
        refused = check(c);
        done = true;
    });
    // The page's first bytes arrive; the rest fills the pair's buffer and
    // the write waits for the client.
    struct pollfd first = {browser_of(c), POLLIN, 0};
    EXPECT_EQ(poll(&first, 1, 60000), 1);
    EXPECT_FALSE(done);

    CONNECTION_T *other = connection();
    std::atomic<bool> counted{false};
    std::thread accounting([&] {
        ThreadSlot slot(1);
        section->update(other);
        counted = true;
    });
    // A failure detector only: the accounting ends at once unless it waits
    // for the refused client.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!counted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(counted) << "the accounting waited for the refused client";

    // the client goes: the page's write fails and the check returns
    close(browser_of(c));
    browsers[0] = -1;
    worker.join();
    accounting.join();
    EXPECT_TRUE(refused);
}

} // namespace
