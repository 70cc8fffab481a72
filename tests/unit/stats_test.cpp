// Statistics sets: adding, counting, pruning, the page, the two builders,
// the "system" probes and the counting calls of the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "stats.h"
#include "test_util.h"
#include "threads.h"

namespace {

// A set that a test owns outright: it gives up the creator's reference
// when it goes.
struct TestStats : Stats {
    ~TestStats() { count = 0; }
};

// Frees a set made by the code under test, which holds its one reference.
void stats_free(Stats *stats)
{
    // Drops the reference held by the code that made the set, then deletes it, just as TestStats
    // does at scope exit.
    stats->count = 0;
    delete stats;
}

// The clock of the update times: fixed, or advancing 1 µs per reading.
struct timeval fake_now = {1000, 0};
// When true, each clock reading advances 1 µs, so counters updated one after another get distinct
// update times. When false, the clock stands still and all the times are equal.
bool fake_ticks = true;

// Matches the time hook's signature. The second argument is ignored, and the call always succeeds.
int fake_time(struct timeval *now, void *)
{
    *now = fake_now;
    if (fake_ticks)
        fake_now.tv_usec++;
    return 0;
}

// A fixed page size makes each statm figure exactly pages × 4096.
long fake_pagesize(void)
{
    return 4096;
}

uint64_t number_1536(void) { return 1536; }
uint64_t number_42(void) { return 42; }
// Returns a new heap copy of "hello" on each call.
char *text_hello(void) { return strdup("hello"); }

class StatsTest : public ::testing::Test {
protected:
    TempDir dir{"stats_test"};

    void SetUp() override
    {
        // Replaces the clock and page-size hooks. TearDown puts back all the default hooks,
        // including any statm path a test set.
        stats_calls.time_call = fake_time;
        stats_calls.pagesize_call = fake_pagesize;
        fake_now = {1000, 0};
        fake_ticks = true;
        // Clears the log ring, so a test sees only the lines it caused.
        logbuffer_clear(log_ring());
    }
    void TearDown() override { stats_calls = stats_calls_default; }

    // The names of a group's counters, in list order.
    static std::vector<std::string> names(Stats &stats, const char *group)
    {
        std::vector<std::string> out;
        // group_find must find the group, since its result is dereferenced here.
        for (const StatCounter &c : stats.group_find(group)->counters)
            out.push_back(c.name);
        return out;
    }

    std::string display(Stats &stats)
    {
        Filebuf page;
        stats.Display(&page);
        // Copies exactly size bytes of the page buffer.
        return std::string(page.data, page.size);
    }
};

TEST_F(StatsTest, SetOperations)
{
    TestStats stats;
    EXPECT_EQ(stats.AddGroup("g", 0), 0);
    // A second AddGroup with the same name adds nothing, and the group's percent flag stays 0, not
    // 1.
    EXPECT_EQ(stats.AddGroup("g", 1), 0);
    ASSERT_EQ(stats.groups.size(), 1u);
    EXPECT_EQ(stats.groups.front()->percent, 0);

    // The initializer clauses run in order, so the AddCounter calls happen top to bottom. That is
    // why the list order below is a, t2, n2, A.
    struct {
        const char *label;
        bool added;
        bool expected;
        uint32_t flags;   // stored flags when added
    } cases[] = {
        {"plain", stats.AddCounter("g", "a", STAT_COUNT), true, STAT_COUNT},
        {"duplicate", stats.AddCounter("g", "a", STAT_SIZE), false, STAT_COUNT},
        {"text without STAT_STRING", stats.AddCounter("g", "t", text_hello, STAT_COUNT), false, 0},
        {"number without COUNT/SIZE", stats.AddCounter("g", "n", number_42, STAT_STRING), false,
         0},
        {"text callback", stats.AddCounter("g", "t2", text_hello, STAT_STRING), true,
         STAT_STRING | STAT_CALLBACK},
        {"size callback", stats.AddCounter("g", "n2", number_1536, STAT_SIZE), true,
         STAT_SIZE | STAT_CALLBACK},
        {"absent group", stats.AddCounter("nogroup", "a", STAT_COUNT), false, 0},
        {"case differs", stats.AddCounter("g", "A", STAT_COUNT), true, STAT_COUNT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.added, c.expected);
    }
    // Rejected calls leave no counter behind, and "A" is a counter separate from "a".
    EXPECT_EQ(names(stats, "g"), (std::vector<std::string>{"a", "t2", "n2", "A"}));
    auto it = stats.group_find("g")->counters.begin();
    EXPECT_EQ(it->flags, uint32_t(STAT_COUNT));
    EXPECT_EQ((++it)->flags, uint32_t(STAT_STRING | STAT_CALLBACK));
    EXPECT_EQ((++it)->flags, uint32_t(STAT_SIZE | STAT_CALLBACK));

    StatGroup *g = stats.group_find("g");
    struct {
        const char *label;
        bool up;
        const char *group;
        const char *counter;
        uint32_t n;        // 0: the form without n
        uint32_t value;
        uint32_t total;
    } counts[] = {
        {"increment", true, "g", "a", 0, 1, 1},
        {"increment n", true, "g", "a", 10, 11, 11},
        {"other counter", true, "g", "A", 5, 5, 16},
        {"decrement", false, "g", "a", 0, 10, 15},
        {"decrement n", false, "g", "A", 3, 2, 12},
        {"absent counter", true, "g", "zz", 7, 0, 12},
        {"absent group", true, "none", "a", 0, 0, 12},
        {"absent group down", false, "none", "a", 0, 0, 12},
    };
    // Trace: a+1 gives 1 (total 1); a+10 gives 11 (total 11); A+5 gives 5 (total 16); a−1 gives 10
    // (total 15); A−3 gives 2 (total 12). Increments on an absent counter or group return 0 and
    // leave the total at 12.
    for (const auto &c : counts) {
        SCOPED_TRACE(c.label);
        uint32_t got;
        if (c.n == 0)
            got = c.up ? stats.Increment(c.group, c.counter) : stats.Decrement(c.group, c.counter);
        else
            got = c.up ? stats.Increment(c.group, c.counter, c.n)
                       : stats.Decrement(c.group, c.counter, c.n);
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(g->total, c.total);
    }
    // additions and prunes leave the total alone
    stats.AddCounter("g", "later", STAT_COUNT);
    EXPECT_EQ(g->total, 12u);
    // Limits the group directly. The pruning AddCounter after it still leaves the total at 12.
    g->Limit(2, STAT_PRUNE_SMALLEST);
    stats.AddCounter("g", "pruning", STAT_COUNT);
    EXPECT_EQ(g->total, 12u);
}

TEST_F(StatsTest, PruningTable)
{
    struct {
        const char *label;
        int mode;
        int existing;
        bool equal;        // equal values / equal update times
        uint32_t limit;
        int expected_size;
        const char *gone;  // the counter removed, "" for none
    } cases[] = {
        {"98 plus one, oldest", STAT_PRUNE_OLDEST, 98, false, 100, 99, ""},
        {"98 plus one, smallest", STAT_PRUNE_SMALLEST, 98, false, 100, 99, ""},
        {"99 plus one, oldest", STAT_PRUNE_OLDEST, 99, false, 100, 99, "c5"},
        {"99 plus one, smallest", STAT_PRUNE_SMALLEST, 99, false, 100, 99, "c7"},
        {"ties, oldest", STAT_PRUNE_OLDEST, 99, true, 100, 99, "c0"},
        {"ties, smallest", STAT_PRUNE_SMALLEST, 99, true, 100, 99, "c0"},
        {"limit 0", STAT_PRUNE_OLDEST, 150, false, 0, 151, ""},
    };

    // "new" comes by AddCounter, or by Count, which adds and counts it.
    for (bool counted : {false, true})
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.label) + (counted ? ", counted" : ", added"));
        TestStats stats;
        // Limit is set before any counter exists, so every addition below is checked against it.
        stats.AddGroup("g", 1);
        stats.Limit("g", c.limit, c.mode);
        // With equal cases the clock is frozen, so every counter gets the same update time.
        fake_ticks = !c.equal;
        for (int i = 0; i < c.existing; i++) {
            std::string name = "c" + std::to_string(i);
            stats.AddCounter("g", name, STAT_COUNT);
            // Values are 100+i, all distinct, or 5 for every counter in the tie cases.
            stats.Increment("g", name, c.equal ? 5 : 100 + i);
        }
        if (!c.equal) {
            // c5 is the least recently updated (seconds compare first: it
            // has the earlier second, while c3's microseconds are smaller);
            // c7 has the smallest value when compared unsigned
            StatGroup *g = stats.group_find("g");
            for (StatCounter &counter : g->counters) {
                counter.update = {2000, 500};
                if (counter.name == "c5")
                    counter.update = {1999, 999999};
                if (counter.name == "c3")
                    counter.update = {2000, 0};
                if (counter.name == "c7")
                    counter.value = 1;
                if (counter.name == "c1")
                    counter.value = 0x80000000u;   // large, not negative
            }
        }
        // The clock moves past every update time above, so "new" is the newest counter.
        fake_now = {3000, 0};
        uint32_t total = stats.group_find("g")->total;
        if (counted) {
            // Count adds the counter at 1 and adds 1 to the group total. A second Count finds the
            // same counter and returns 2.
            EXPECT_EQ(stats.Count("g", "new", STAT_COUNT), 1u);
            EXPECT_EQ(stats.group_find("g")->total, total + 1);
            EXPECT_EQ(stats.Count("g", "new", STAT_COUNT), 2u);
        } else {
            stats.AddCounter("g", "new", STAT_COUNT);
        }
        // Count on an absent group returns 0 and creates nothing.
        EXPECT_EQ(stats.Count("none", "new", STAT_COUNT), 0u);
        std::vector<std::string> have = names(stats, "g");
        // A full group holds limit − 1 counters: with 99 held and a limit of 100, adding one
        // removes one; with 98 held, nothing is removed. A limit of 0 removes nothing, giving 151.
        EXPECT_EQ(int(have.size()), c.expected_size);
        EXPECT_EQ(have.back(), "new");
        if (c.gone[0] != '\0') {
            EXPECT_EQ(std::find(have.begin(), have.end(), c.gone), have.end());
        }
        // c0 heads the list unless it was the one removed. With ties, the first counter in the
        // list goes.
        if (c.gone[0] == '\0' || std::string(c.gone) != "c0") {
            EXPECT_EQ(have.front(), "c0");
        }
    }
}

TEST_F(StatsTest, LimitOneOnAnEmptyGroupAddsWithoutPruning)
{
    TestStats stats;
    stats.AddGroup("g", 1);
    stats.Limit("g", 1, STAT_PRUNE_OLDEST);
    // The empty group is not pruned, so "a" is added.
    EXPECT_TRUE(stats.AddCounter("g", "a", STAT_COUNT));
    // Adding "b" prunes "a", so a limit of 1 keeps one counter, not zero.
    EXPECT_TRUE(stats.AddCounter("g", "b", STAT_COUNT));
    EXPECT_EQ(names(stats, "g"), (std::vector<std::string>{"b"}));
}

// A limited group churns through names: after every addition each counter
// of the list is found by its name with its own value, a pruned name is
// found no more (it counts nothing, and comes back as a new counter from
// 1), and a name differing only in case or in a trailing byte is another
// counter. The counts come by Count and by AddCounter with Increment.
TEST_F(StatsTest, LookUpFollowsTheListThroughPrunes)
{
    struct {
        const char *label;
        int mode;
        bool counted;
    } cases[] = {
        {"oldest, counted", STAT_PRUNE_OLDEST, true},
        {"smallest, counted", STAT_PRUNE_SMALLEST, true},
        {"oldest, added", STAT_PRUNE_OLDEST, false},
        {"smallest, added", STAT_PRUNE_SMALLEST, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TestStats stats;
        stats.AddGroup("g", 1);
        stats.Limit("g", 5, c.mode);
        StatGroup *g = stats.group_find("g");
        std::vector<std::string> gone;
        for (int i = 0; i < 40; i++) {
            // names come back: some were pruned, some are still held
            std::string name = "n" + std::to_string(i * 7 % 13) + (i % 2 ? "" : "x");
            std::vector<std::string> before = names(stats, "g");
            bool held = std::find(before.begin(), before.end(), name) != before.end();
            // Incrementing by 0 reads the current value without changing it.
            uint32_t was = held ? stats.Increment("g", name, 0) : 0;
            if (c.counted) {
                EXPECT_EQ(stats.Count("g", name, STAT_COUNT), was + 1) << name;
            } else {
                EXPECT_EQ(stats.AddCounter("g", name, STAT_COUNT), !held) << name;
                EXPECT_EQ(stats.Increment("g", name), was + 1) << name;
            }
            std::vector<std::string> after = names(stats, "g");
            // A limit of 5 holds at most four counters.
            ASSERT_LE(after.size(), 4u);
            for (const std::string &old : before)
                if (std::find(after.begin(), after.end(), old) == after.end())
                    gone.push_back(old);
            for (const StatCounter &counter : g->counters)
                EXPECT_EQ(stats.Increment("g", counter.name, 0), counter.value) << counter.name;
            for (const std::string &pruned : gone)
                if (std::find(after.begin(), after.end(), pruned) == after.end()) {
                    // A pruned name is not found: Increment returns 0 and brings nothing back.
                    EXPECT_EQ(stats.Increment("g", pruned, 1), 0u) << pruned;
                }
            // The added NUL makes the name one byte longer, and the lookup treats it as another
            // name.
            EXPECT_EQ(stats.Increment("g", name + '\0', 1), 0u);
            EXPECT_EQ(stats.Increment("g", "N" + name.substr(1), 1), 0u);
        }
        EXPECT_FALSE(gone.empty());
    }
}

// A cleared set (a per-rule set released by its last connection) finds no
// group of its own any more, and a group added again starts empty.
TEST_F(StatsTest, ClearedSetFindsNoGroup)
{
    // A per-rule set starts with one reference, held by the caller.
    Stats *rule = userstats_init();
    rule->Increment("cache", "hit");
    rule->Count("hosts", "example.com", STAT_COUNT);
    rule->Clear();
    for (const char *group : {"requests", "cache", "cache refresh", "hosts", "mimes"}) {
        SCOPED_TRACE(group);
        EXPECT_EQ(rule->group_find(group), nullptr);
        // Count on a cleared set creates no group and returns 0.
        EXPECT_EQ(rule->Count(group, "hit", STAT_COUNT), 0u);
    }
    EXPECT_EQ(rule->AddGroup("cache", 1), 0);
    ASSERT_NE(rule->group_find("cache"), nullptr);
    // The group added again is appended at the end of the group list.
    EXPECT_EQ(rule->group_find("cache"), rule->groups.back());
    EXPECT_TRUE(rule->group_find("cache")->counters.empty());
    // The new group holds no "hit" counter, so Increment finds nothing and returns 0.
    EXPECT_EQ(rule->Increment("cache", "hit"), 0u);
    stats_free(rule);
}

TEST_F(StatsTest, SharesAndWrap)
{
    TestStats stats;
    stats.AddGroup("p", 1);
    stats.AddCounter("p", "one", STAT_COUNT);
    stats.AddCounter("p", "two", STAT_COUNT);
    stats.AddCounter("p", "none", STAT_COUNT);
    stats.Increment("p", "one");
    stats.Increment("p", "two", 2);
    std::string page = display(stats);
    // Shares are value·100/total, truncated: 1 of 3 shows 33% and 2 of 3 shows 66%.
    EXPECT_NE(page.find(">1 (33%)<"), std::string::npos);
    EXPECT_NE(page.find(">2 (66%)<"), std::string::npos);
    EXPECT_NE(page.find(">0 (0%)<"), std::string::npos);

    TestStats empty;
    empty.AddGroup("p", 1);
    empty.AddCounter("p", "x", STAT_COUNT);
    // A zero total shows 0%, not a division by zero.
    EXPECT_NE(display(empty).find(">0 (0%)<"), std::string::npos);

    // Decrementing 0 wraps both the value and the total to 4294967295.
    EXPECT_EQ(empty.Decrement("p", "x"), 4294967295u);
    // value 4294967295 of total 4294967295: 100, through long double
    EXPECT_NE(display(empty).find(">4294967295 (100%)<"), std::string::npos);
    // a value above its wrapped total is clamped, not undefined
    empty.AddCounter("p", "y", STAT_COUNT);
    // y becomes 2 and the total wraps to 1, so x's 4294967295 of a total of 1 is clamped to
    // 2147483647%.
    empty.Increment("p", "y", 2);
    EXPECT_NE(display(empty).find(">4294967295 (2147483647%)<"), std::string::npos);
}

TEST_F(StatsTest, DisplayGolden)
{
    GeneralSection general;
    // Display reads general_section, so it points at a local section here and is reset to null at
    // the end.
    general_section = &general;
    general.linelength_set(0);

    TestStats stats;
    // Percent groups show "value (share%)". Groups made with 0 show plain values, sizes in KB
    // (1536 bytes gives 1.5 KB) and callback text.
    stats.AddGroup("percent", 1);
    stats.AddCounter("percent", "a", STAT_COUNT);
    stats.AddCounter("percent", "b", STAT_COUNT);
    stats.AddCounter("percent", "c", STAT_COUNT);
    stats.Increment("percent", "a");
    stats.Increment("percent", "b", 2);
    stats.AddGroup("callbacks", 0);
    stats.AddCounter("callbacks", "size", number_1536, STAT_SIZE);
    stats.AddCounter("callbacks", "count", number_42, STAT_COUNT);
    stats.AddCounter("callbacks", "text", text_hello, STAT_STRING);
    stats.AddGroup("empty", 0);
    // Counter names are HTML-escaped, while the expected page shows the group name unescaped.
    stats.AddGroup("<i>raw</i>", 0);
    stats.AddCounter("<i>raw</i>", "<b>\"x\"&", STAT_COUNT);
    stats.Increment("<i>raw</i>", "<b>\"x\"&", 5);

    // Rows alternate listeven and listodd, starting again with listeven in each group, and each
    // group ends with a spacer row.
    const char *expected =
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">percent</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">a</td><td>1 (33%)</td></tr>\n"
        "<tr class=\"listodd\"><td width=\"40%\">b</td><td>2 (66%)</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">c</td><td>0 (0%)</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">callbacks</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">size</td><td>1.5 KB</td></tr>\n"
        "<tr class=\"listodd\"><td width=\"40%\">count</td><td>42</td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">text</td><td>hello</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">empty</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
        "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\"><i>raw</i></td></tr>\n"
        "<tr class=\"listeven\"><td width=\"40%\">&lt;b&gt;&quot;x&quot;&amp;</td>"
        "<td>5</td></tr>\n"
        "</table></td></tr> <tr><td><br></td></tr>\n";
    EXPECT_EQ(display(stats), expected);
    general_section = nullptr;
}

TEST_F(StatsTest, ScriptNamesFromTheNetworkAreEscaped)
{
    TestStats stats;
    stats.AddGroup("hosts", 1);
    std::string big(2000, 'h');
    // Besides the markup, an empty name, two high bytes and a 2000-byte name.
    const char *names_in[] = {"<script>alert(1)</script>", "", "\x80\xff", big.c_str()};
    for (const char *name : names_in) {
        stats.AddCounter("hosts", name, STAT_COUNT);
        stats.Increment("hosts", name);
    }
    std::string page = display(stats);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The long name appears whole, not cut.
    EXPECT_NE(page.find(big), std::string::npos);
}

TEST(StatsDeathTest, PercentGroupWithSizeCounterIsFatalInDisplay)
{
    // The threadsafe style runs the death test in a fresh run of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fatal_child([] {
                TestStats stats;
                stats.AddGroup("p", 1);
                stats.AddCounter("p", "bytes", STAT_SIZE);
                Filebuf page;
                stats.Display(&page);
            });
        },
        ::testing::ExitedWithCode(1), "ASSERTION: src/stats:[0-9]+ in function Display\n");
}

struct GroupRow {
    const char *name;
    int percent;
    uint32_t limit;
    int mode;
    std::vector<std::string> counters;
};

void expect_groups(Stats &stats, const std::vector<GroupRow> &rows)
{
    // ASSERT returns from the helper at once if the number of groups differs.
    ASSERT_EQ(stats.groups.size(), rows.size());
    auto it = stats.groups.begin();
    for (const GroupRow &row : rows) {
        StatGroup *g = *it++;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g->name, row.name);
        EXPECT_EQ(g->percent, row.percent);
        EXPECT_EQ(g->limit, row.limit);
        EXPECT_EQ(g->mode, row.mode);
        std::vector<std::string> have;
        for (const StatCounter &c : g->counters)
            have.push_back(c.name);
        EXPECT_EQ(have, row.counters);
    }
}

TEST_F(StatsTest, GlobalAndPerRuleSets)
{
    const std::vector<std::string> hit_miss = {"hit", "miss"};
    const std::vector<std::string> requests = {"HTTP requests", "FTP requests",
                                               "CONNECT requests"};
    global_create();
    Stats *saved = global->stats;
    // Swaps in a fresh set so globalstats_init fills an empty one. The original set is put back
    // afterwards.
    global->stats = new Stats();
    globalstats_init();
    expect_groups(*global->stats,
                  {
                      {"system", 0, 0, 0,
                       {"user time", "system time", "memory resident", "memory size",
                        "memory shared", "minor pagefaults", "major pagefaults"}},
                      {"requests", 0, 0, 0, requests},
                      {"network", 0, 0, 0,
                       {"successful connections", "failed connections", "DNS failures",
                        "bytes in", "bytes out"}},
                      {"DNS cache", 1, 0, 0, hit_miss},
                      {"cache", 1, 0, 0, hit_miss},
                      {"cache refresh", 1, 0, 0, hit_miss},
                      {"connection pool", 1, 0, 0, hit_miss},
                      {"hosts", 1, 100, STAT_PRUNE_OLDEST, {}},
                      {"mimes", 1, 100, STAT_PRUNE_OLDEST, {}},
                      {"users", 1, 100, STAT_PRUNE_OLDEST, {}},
                      {"ip addresses", 1, 100, STAT_PRUNE_OLDEST, {}},
                  });
    // User and system time are text, the three memory figures are sizes and the page faults are
    // counts, and every one of them is a callback.
    const uint32_t kinds[] = {STAT_STRING, STAT_STRING, STAT_SIZE, STAT_SIZE,
                              STAT_SIZE,   STAT_COUNT,  STAT_COUNT};
    int i = 0;
    for (const StatCounter &c : global->stats->group_find("system")->counters)
        EXPECT_EQ(c.flags, kinds[i++] | STAT_CALLBACK) << c.name;
    StatGroup *network = global->stats->group_find("network");
    // "bytes out" is a plain size counter and "successful connections" a plain count, neither of
    // them a callback.
    EXPECT_EQ(network->counters.back().flags, uint32_t(STAT_SIZE));
    EXPECT_EQ(network->counters.front().flags, uint32_t(STAT_COUNT));
    stats_free(global->stats);
    global->stats = saved;

    Stats *rule = userstats_init();
    // The per-rule set has a subset of the global groups: it has no "system", "network", "DNS
    // cache", "connection pool", "users" or "ip addresses".
    EXPECT_EQ(rule->count, 1);
    expect_groups(*rule, {
                             {"requests", 0, 0, 0, requests},
                             {"cache", 1, 0, 0, hit_miss},
                             {"cache refresh", 1, 0, 0, hit_miss},
                             {"hosts", 1, 100, STAT_PRUNE_OLDEST, {}},
                             {"mimes", 1, 100, STAT_PRUNE_OLDEST, {}},
                         });
    stats_free(rule);
}

// The sizes in bytes from a statm fixture; the text of a memory counter.
TEST_F(StatsTest, SystemProbesReadStatm)
{
    struct {
        const char *label;
        const char *content;   // null: no file
        uint64_t size, resident, share;
        const char *line;      // log line expected, "" for none
    } cases[] = {
        {"seven numbers", "10 20 30 4 5 6 7\n", 10 * 4096, 20 * 4096, 30 * 4096, ""},
        {"fewer than seven", "10 20 30 4 5 6\n", 0, 0, 0, ""},
        {"empty", "", 0, 0, 0, "failed to read from /proc/self/statm"},
        {"letters", "a b c d e f g\n", 0, 0, 0, ""},
        {"above 2^32 pages", "8589934592 1 1 1 1 1 1\n", 8589934592ull * 4096, 4096, 4096, ""},
        {"missing", nullptr, 0, 0, 0, "failed to open /proc/self/statm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        logbuffer_clear(log_ring());
        std::string path = dir.file("statm");
        unlink(path.c_str());
        if (c.content != nullptr)
            write_file(path, c.content);
        stats_calls.statm_path = path.c_str();
        EXPECT_EQ(stat_size(), c.size);
        EXPECT_EQ(stat_resident(), c.resident);
        EXPECT_EQ(stat_share(), c.share);
        if (c.line[0] == '\0') {
            EXPECT_TRUE(ring_texts().empty());
        } else {
            // Each of the three probes logs the failure once.
            EXPECT_EQ(ring_lines_with(c.line), 3);
        }
    }
}

// 2,000,000 pages of 4096 bytes pass 4 GiB and are shown whole.
TEST_F(StatsTest, MemorySizeAboveFourGigabytes)
{
    std::string path = dir.file("statm");
    // 2,000,000 × 4096 is 8,192,000,000 bytes, about 7.63 GiB, shown as "7.6 GB".
    write_file(path, "2000000 1 1 1 1 1 1\n");
    stats_calls.statm_path = path.c_str();

    TestStats stats;
    stats.AddGroup("system", 0);
    stats.AddCounter("system", "memory size", stat_size, STAT_SIZE);
    EXPECT_NE(display(stats).find("memory size</td><td>7.6 GB<"), std::string::npos);
}

TEST_F(StatsTest, SystemProbesReadTheWorkersTotals)
{
    pthread_mutex_t *lock;
    struct rusage *usage;
    // The shared rusage totals are changed here for the test and restored at the end.
    rusage_totals(&lock, &usage);
    struct rusage saved = *usage;
    usage->ru_minflt = 12;
    usage->ru_majflt = 3;
    // 3723 s and 450000 µs is 1 h 2 min 3.45 s. The system time of 59.999999 s shows as 59.99, cut
    // rather than rounded.
    usage->ru_utime = {3723, 450000};
    usage->ru_stime = {59, 999999};

    EXPECT_EQ(stat_minflt(), 12u);
    EXPECT_EQ(stat_majflt(), 3u);
    EXPECT_EQ(Text(stat_usertime()).str(), "01:02:03.45");
    EXPECT_EQ(Text(stat_systime()).str(), "00:00:59.99");
    EXPECT_EQ(usage->ru_utime.tv_sec, 3723);   // the totals are not overwritten
    *usage = saved;
}

// The engine's counting calls on a connection with and without a rule set.
class StatsCounting : public StatsTest {
protected:
    Stats *saved = nullptr;
    CONNECTION_T *connection = nullptr;

    void SetUp() override
    {
        StatsTest::SetUp();
        global_create();
        saved = global->stats;
        global->stats = new Stats();
        globalstats_init();
        // The counting calls read the client address, the request host and the bare response
        // content type, so each is set.
        connection = connection_new();
        connection->ip = strdup("10.0.0.1");
        connection->request = header_new();
        connection->request->host = strdup("example.com");
        connection->response = header_new();
        connection->response->content_type_bare = strdup("text/html");
    }
    void TearDown() override
    {
        // The headers are freed and nulled before connection_free.
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->request = connection->response = nullptr;
        connection_free(connection);
        stats_free(global->stats);
        global->stats = saved;
        StatsTest::TearDown();
    }
};

TEST_F(StatsCounting, EachCallChangesBothSets)
{
    struct {
        const char *label;
        void (*call)(CONNECTION_T *);
        const char *group;
        const char *counter;
        uint32_t global_value;
        uint32_t rule_value;
    } cases[] = {
        {"http", statincr_httprequests, "requests", "HTTP requests", 1, 1},
        {"ftp", statincr_ftprequests, "requests", "FTP requests", 1, 1},
        {"connect", statincr_connectrequests, "requests", "CONNECT requests", 1, 1},
        {"hit", statincr_cachehit, "cache", "hit", 1, 1},
        {"miss", statincr_cachemiss, "cache", "miss", 1, 1},
        {"hit back", statdecr_cachehit, "cache", "hit", 0, 0},
        {"refresh hit", statincr_cacherefreshhit, "cache refresh", "hit", 1, 1},
        {"refresh miss", statincr_cacherefreshmiss, "cache refresh", "miss", 1, 1},
        {"hosts", statincr_hosts, "hosts", "example.com", 1, 1},
        {"mimes", statincr_mimes, "mimes", "text/html", 1, 1},
        {"ip addresses", statincr_ipaddresses, "ip addresses", "10.0.0.1", 1, 0},
    };
    // The first pass has no rule set, so only the global set counts. The second pass counts into
    // both sets.
    for (int with_rule = 0; with_rule < 2; with_rule++) {
        Stats *rule = with_rule ? userstats_init() : nullptr;
        connection->userstats = rule;
        stats_free(global->stats);
        // A fresh global set for each pass, so every value starts from 0.
        global->stats = new Stats();
        globalstats_init();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.label) + (with_rule ? " with rule" : " global only"));
            c.call(connection);
            // Incrementing by 0 reads the value. "hit back" undoes the earlier hit to give 0.
            EXPECT_EQ(global->stats->Increment(c.group, c.counter, 0), c.global_value);
            if (rule != nullptr) {
                EXPECT_EQ(rule->Increment(c.group, c.counter, 0), c.rule_value);
            }
        }
        if (rule != nullptr) {
            // The rule set has no "ip addresses" group, so that call changes only the global set.
            EXPECT_EQ(rule->group_find("ip addresses"), nullptr);
        }
    }
}

TEST_F(StatsCounting, FailedRevalidationMovesAHitToMiss)
{
    connection->userstats = userstats_init();
    Stats *sets[] = {global->stats, connection->userstats};

    statincr_cachehit(connection);
    statincr_cachehit(connection);
    statincr_cachemiss(connection);
    // the sequence of a revalidation that fails
    statdecr_cachehit(connection);
    // Trace: hits 2, then 1 after the decrement; misses 1, then 2. The cache total is 2 + 1 − 1 +
    // 1 = 3.
    statincr_cachemiss(connection);
    statincr_cacherefreshmiss(connection);
    for (Stats *stats : sets) {
        EXPECT_EQ(stats->Increment("cache", "hit", 0), 1u);
        EXPECT_EQ(stats->Increment("cache", "miss", 0), 2u);
        EXPECT_EQ(stats->Increment("cache refresh", "miss", 0), 1u);
        EXPECT_EQ(stats->group_find("cache")->total, 3u);
    }
}

TEST_F(StatsCounting, HostNamesAreCaseSensitiveAndCapped)
{
    // 300 distinct names plus two more: the total is 302, and a limit of 100 keeps 99 counters.
    for (int i = 0; i < 300; i++) {
        free(connection->request->host);
        connection->request->host = strdup(("h" + std::to_string(i)).c_str());
        statincr_hosts(connection);
    }
    free(connection->request->host);
    connection->request->host = strdup("Example.com");
    statincr_hosts(connection);
    free(connection->request->host);
    connection->request->host = strdup("example.com");
    statincr_hosts(connection);
    StatGroup *hosts = global->stats->group_find("hosts");
    EXPECT_EQ(hosts->counters.size(), 99u);
    EXPECT_EQ(hosts->total, 302u);
    EXPECT_EQ(names(*global->stats, "hosts").back(), "example.com");
    // "Example.com" is still held as a counter of its own, with value 1.
    EXPECT_EQ(global->stats->Increment("hosts", "Example.com", 0), 1u);
}

// Host names from the network churn through the group: it never holds more
// than 99 counters, and the memory of pruned counters is given back, so the
// resident size stays flat from the first 20,000 names to the last (not
// checked under ASan, whose quarantine keeps freed memory on purpose).
TEST_F(StatsCounting, ChurnOfHostileNamesKeepsTheGroupAndMemoryBounded)
{
    const std::string wide(2000, 'w');
    // Reads the resident page count from statm and converts it to KiB with the real page size.
    auto resident_kib = [] {
        uint64_t size = 0, resident = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f != nullptr) {
            if (fscanf(f, "%lu %lu", &size, &resident) != 2)
                resident = 0;
            fclose(f);
        }
        return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    };
    // Fewer names in a sanitizer build, where the memory is not checked;
    // still far more than the group holds.
    const int names = 200000 / TEST_VOLUME_DIVISOR;
    uint64_t warm = 0;
    for (int i = 0; i < names; i++) {
        // The number prefix makes every name distinct. Every third name carries 2000 more bytes,
        // and the others end in high bytes and markup.
        std::string name = std::to_string(i) + (i % 3 == 0 ? wide : "\x80\xff<b>");
        free(connection->request->host);
        connection->request->host = strdup(name.c_str());
        statincr_hosts(connection);
        // Takes the reference reading once a tenth of the names have gone through.
        if (i == names / 10)
            warm = resident_kib();
    }
    StatGroup *hosts = global->stats->group_find("hosts");
    EXPECT_EQ(hosts->counters.size(), 99u);
    // The total counts every call, including those for counters later pruned.
    EXPECT_EQ(hosts->total, (uint32_t)names);
#ifdef __SANITIZE_ADDRESS__
    const bool flat_memory_expected = false;
#else
    const bool flat_memory_expected = true;
#endif
    if (flat_memory_expected) {
        // Allows 4 MiB of growth above the warm-up reading.
        EXPECT_LT(resident_kib(), warm + 4096) << "resident KiB after the warm-up: " << warm;
    }
}

// Two connections hold the rule's set: the last release frees it, once
// (the sanitizer build catches a second free).
TEST_F(StatsCounting, PerRuleSetHeldTwiceIsFreedOnce)
{
    Stats *rule = userstats_init();
    CONNECTION_T *other = connection_new();

    connection->userstats = rule;
    pthread_mutex_lock(&atomlock);
    // New, under atomlock, adds a reference and returns the same set.
    other->userstats = static_cast<Stats *>(rule->New());
    pthread_mutex_unlock(&atomlock);
    EXPECT_EQ(rule->count, 2);

    statincr_cachehit(other);
    // Freeing the other connection drops one reference and leaves the set alive. TearDown's
    // connection_free gives up the last one.
    connection_free(other);
    EXPECT_EQ(rule->count, 1);
    // The hit counted through the other connection is in the shared set.
    EXPECT_EQ(rule->Increment("cache", "hit", 0), 1u);
}

}  // namespace
