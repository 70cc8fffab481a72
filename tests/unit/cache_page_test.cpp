// The "/cache" page: the arguments turned into bounds in three time zones,
// the percentages, and the walk that lists and deletes over the real cache.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cache.h"
#include "cachepage.h"
#include "filebuf.h"
#include "interface.h"
#include "regexp.h"
#include "test_cache.h"
#include "test_util.h"
#include "timewin.h"

namespace {

// Sets the process's time zone for the conversions of the code under test.
void zone_set(const char *zone)
{
    // TZ is overwritten and tzset rereads it, so later localtime and mktime calls, the test's and
    // those of the code under test, use the new zone.
    setenv("TZ", zone, 1);
    tzset();
}

// The reference conversion: the instant of local fields, as mktime sees it
// with daylight saving left to the zone.
time_t reference_local(int year, int month, int day, int hour, int minute)
{
    // The month is 0-based, as in tm_mon; tm_isdst -1 lets mktime decide on daylight saving, and
    // mktime normalises out-of-range fields.
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// A UTC instant.
time_t utc(int year, int month, int day, int hour, int minute)
{
    // timegm reads the fields as UTC, with 0-based months and zero seconds.
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return timegm(&fields);
}

// 13 December 2026, 08:15:42 UTC: the "now" of the bounds tables.
const time_t NOW = utc(2026, 11, 13, 8, 15) + 42;

// The five fields of bound prefix at the given local time.
CGIMap fields_of(const std::string &prefix, const char *month, const char *day, const char *year,
                 const char *hour, const char *minute)
{
    // The prefixes ma, mb, aa and ab name the four bounds in index order, as the tests below pair
    // them with bounds[0] to bounds[3].
    CGIMap arguments;
    arguments[prefix + "month"] = month;
    arguments[prefix + "day"] = day;
    arguments[prefix + "year"] = year;
    arguments[prefix + "hour"] = hour;
    arguments[prefix + "minute"] = minute;
    return arguments;
}

struct ZoneCase {
    // A time zone under test, with the UTC hours at which local noon falls in summer and in
    // winter.
    const char *zone;
    // UTC hour of 1 July 2026 12:00 and of 1 January 2026 12:00 local.
    int july_utc_hour;
    int january_utc_hour;
};

// Lets gtest print a case by its zone name.
void PrintTo(const ZoneCase &zone, std::ostream *out)
{
    *out << zone.zone;
}

class CachePageBoundsTest : public testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override
    {
        // Whether TZ was set at all is kept apart from its text, so TearDown can unset it instead
        // of setting it to empty.
        const char *tz = getenv("TZ");
        saved = tz != nullptr ? tz : "";
        had_tz = tz != nullptr;
        zone_set(GetParam().zone);
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::string saved;
    bool had_tz = false;
};

TEST_P(CachePageBoundsTest, AbsentFieldsGiveTheEpochAndNowToTheMinute)
{
    // GMT offsets of 0, +5 h (18000 s) and -1 h (-3600 s); each is added to every bound's instant.
    for (int offset : {0, 18000, -3600}) {
        SCOPED_TRACE(offset);
        CGIMap none;
        cache_page_query q = cache_page_bounds(none, NOW, offset);
        // With no fields, the "after" bounds are the local epoch plus the offset: in UTC with
        // offset 18000 that is 18000.
        time_t epoch = reference_local(1970, 0, 1, 0, 0) + offset;
        // The "before" bounds are now cut to the minute: NOW % 60 is 42, so the bound is NOW - 42
        // + offset, with zero local seconds.
        time_t minute = NOW - NOW % 60 + offset;
        EXPECT_EQ(q.bounds[CACHE_PAGE_MODIFIED_AFTER].when, epoch);
        EXPECT_EQ(q.bounds[CACHE_PAGE_ACCESSED_AFTER].when, epoch);
        EXPECT_EQ(q.bounds[CACHE_PAGE_MODIFIED_BEFORE].when, minute);
        EXPECT_EQ(q.bounds[CACHE_PAGE_ACCESSED_BEFORE].when, minute);
        EXPECT_EQ(q.bounds[CACHE_PAGE_MODIFIED_AFTER].local.tm_year, 70);
        EXPECT_EQ(q.bounds[CACHE_PAGE_MODIFIED_AFTER].local.tm_mon, 0);
        EXPECT_EQ(q.bounds[CACHE_PAGE_MODIFIED_AFTER].local.tm_mday, 1);
        EXPECT_EQ(q.bounds[CACHE_PAGE_MODIFIED_BEFORE].local.tm_sec, 0);
        EXPECT_FALSE(q.show);
        EXPECT_FALSE(q.remove);
        EXPECT_EQ(q.minsize, 0u);
        // Sizes default to the full 32-bit range, 0 to 2^32 - 1.
        EXPECT_EQ(q.maxsize, 4294967295u);
    }
}

TEST_P(CachePageBoundsTest, GmtOffsetShiftsEveryBoundByItself)
{
    CGIMap arguments = fields_of("ma", "March", "3", "2024", "7", "9");
    arguments["abmonth"] = "october";
    arguments["abday"] = "30";
    // Every bound, whether set or defaulted, must move by exactly the offset; month names are
    // matched whatever their case ("october", and "JULY" below).
    cache_page_query plain = cache_page_bounds(arguments, NOW, 0);
    cache_page_query shifted = cache_page_bounds(arguments, NOW, 18000);
    for (int i = 0; i < CACHE_PAGE_BOUNDS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shifted.bounds[i].when - plain.bounds[i].when, 18000);
        // The form keeps showing local time.
        EXPECT_EQ(shifted.bounds[i].local.tm_hour, plain.bounds[i].local.tm_hour);
    }
}

TEST_P(CachePageBoundsTest, SummerAndWinterDatesAreTheirLocalTimeOnTheCacheClock)
{
    const ZoneCase &zone = GetParam();
    // Row i fills bound i with local noon on day 1 of a summer or a winter month; the instant must
    // be that zone's UTC hour plus the 7200 s offset, e.g. 10:00 UTC plus 7200 s for Berlin in
    // July.
    const int offset = 7200;
    struct Row {
        const char *prefix;
        const char *month;
        int utc_month;
        int utc_hour;
    } rows[] = {
        {"ma", "July", 6, zone.july_utc_hour},
        {"mb", "JULY", 6, zone.july_utc_hour},
        {"aa", "january", 0, zone.january_utc_hour},
        {"ab", "January", 0, zone.january_utc_hour},
    };
    for (int i = 0; i < CACHE_PAGE_BOUNDS; i++) {
        SCOPED_TRACE(rows[i].prefix);
        CGIMap arguments = fields_of(rows[i].prefix, rows[i].month, "1", "2026", "12", "0");
        cache_page_query q = cache_page_bounds(arguments, NOW, offset);
        EXPECT_EQ(q.bounds[i].when, utc(2026, rows[i].utc_month, 1, rows[i].utc_hour, 0) + offset);
        EXPECT_EQ(q.bounds[i].local.tm_hour, 12);
    }
}

TEST_P(CachePageBoundsTest, FieldsNormaliseAsTheLocalConversionDoes)
{
    struct Row {
        const char *label;
        const char *month, *day, *year, *hour, *minute;
        int year_shown, month_shown, day_shown, hour_shown, minute_shown;
    } rows[] = {
        {"Smarch is index 12: January of the next year", "Smarch", "1", "2025", "0", "0",
         2026, 0, 1, 0, 0},
        {"day 31 of February", "February", "31", "2025", "10", "0", 2025, 2, 3, 10, 0},
        {"hour 25", "May", "4", "2025", "25", "0", 2025, 4, 5, 1, 0},
        {"minute 61", "May", "4", "2025", "3", "61", 2025, 4, 4, 4, 1},
        {"year empty keeps the default year", "May", "4", "", "3", "0", 1970, 4, 4, 3, 0},
        {"day empty keeps the default day", "May", "", "2025", "3", "0", 2025, 4, 1, 3, 0},
        {"month empty keeps the default month", "", "9", "2025", "3", "0", 2025, 0, 9, 3, 0},
        {"year 99999", "May", "4", "99999", "3", "0", 99999, 4, 4, 3, 0},
        {"year -1", "May", "4", "-1", "3", "0", -1, 4, 4, 3, 0},
        {"an hour over INT_MAX clamps to INT_MAX hours", "May", "4", "2025", "99999999999", "0",
         -1, -1, -1, -1, -1},
        {"a year over INT_MAX clamps to INT_MAX", "May", "4", "99999999999", "3", "0",
         INT_MAX, 4, 4, 3, 0},
        {"a time past the largest year gives the default", "May", "99999999999", "99999999999",
         "3", "0", 1970, 0, 1, 0, 0},
        {"a time before the smallest year gives the default", "May", "-99999999999",
         "-99999999999", "3", "0", 1970, 0, 1, 0, 0},
    };
    // Each row fills the modified-after bound, whose local fields must show what mktime makes of
    // them: day 31 of a 28-day February becomes day 3 of March, hour 25 becomes 01:00 the next
    // day, minute 61 becomes 04:01.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        CGIMap arguments = fields_of("ma", row.month, row.day, row.year, row.hour, row.minute);
        cache_page_query q = cache_page_bounds(arguments, NOW, 0);
        const cache_page_bound &b = q.bounds[CACHE_PAGE_MODIFIED_AFTER];
        EXPECT_EQ(b.local.tm_sec, 0);
        // Rows whose year_shown is -1 check only that the seconds are zero.
        if (row.year_shown == -1)
            continue;   // only that it ends in a bound
        EXPECT_EQ(b.local.tm_year + 1900, row.year_shown);
        EXPECT_EQ(b.local.tm_mon, row.month_shown);
        EXPECT_EQ(b.local.tm_mday, row.day_shown);
        EXPECT_EQ(b.local.tm_hour, row.hour_shown);
        EXPECT_EQ(b.local.tm_min, row.minute_shown);
        // The instant is compared with mktime only for years 1 to 2999, so the rows with very
        // large years check the fields alone.
        if (row.year_shown > 0 && row.year_shown < 3000) {
            EXPECT_EQ(b.when, reference_local(row.year_shown, row.month_shown, row.day_shown,
                                              row.hour_shown, row.minute_shown));
        }
    }
}

// Each bound's checkbox (epoch for an after bound, current time for a before bound) makes that
// bound equal its default whatever its fields say, and marks it checked.
TEST_P(CachePageBoundsTest, EachCheckboxReplacesAllFiveFields)
{
    const char *prefixes[] = {"ma", "mb", "aa", "ab"};
    const char *boxes[] = {"maepoch", "mbcurtime", "aaepoch", "abcurtime"};
    CGIMap none;
    cache_page_query defaults = cache_page_bounds(none, NOW, 3600);
    for (int i = 0; i < CACHE_PAGE_BOUNDS; i++) {
        SCOPED_TRACE(boxes[i]);
        CGIMap arguments = fields_of(prefixes[i], "June", "6", "2011", "6", "6");
        cache_page_query fields = cache_page_bounds(arguments, NOW, 3600);
        EXPECT_NE(fields.bounds[i].when, defaults.bounds[i].when);
        EXPECT_FALSE(fields.bounds[i].checked);

        arguments[boxes[i]] = "on";
        cache_page_query q = cache_page_bounds(arguments, NOW, 3600);
        EXPECT_TRUE(q.bounds[i].checked);
        EXPECT_EQ(q.bounds[i].when, defaults.bounds[i].when);
        EXPECT_EQ(q.bounds[i].local.tm_mon, defaults.bounds[i].local.tm_mon);
        EXPECT_EQ(q.bounds[i].local.tm_year, defaults.bounds[i].local.tm_year);

        // Only exactly "on" counts.
        arguments[boxes[i]] = "ON";
        // Any other value, such as "ON", leaves the fields in force.
        EXPECT_EQ(cache_page_bounds(arguments, NOW, 3600).bounds[i].when, fields.bounds[i].when);
    }
}

// Three zones: one without daylight saving, and two with it on opposite sides of UTC.
INSTANTIATE_TEST_SUITE_P(Zones, CachePageBoundsTest,
                         testing::Values(ZoneCase{"UTC", 12, 12},
                                         ZoneCase{"America/New_York", 16, 17},
                                         ZoneCase{"Europe/Berlin", 10, 11}),
                         [](const testing::TestParamInfo<ZoneCase> &info) {
                             // gtest accepts only letters, digits and underscores in test names,
                             // so each '/' of a zone name becomes '_'.
                             std::string name = info.param.zone;
                             for (char &c : name)
                                 if (c == '/')
                                     c = '_';
                             return name;
                         });

// Size fields take a k or g suffix; an unparsable field keeps the default, and values wrap modulo
// 2^32: "4g" is 2^32 and gives 0, "5g" is 5 × 2^30 = 5368709120 and gives 1073741824.
TEST(CachePageSizes, SizeFieldsAndAllSizes)
{
    struct Row {
        const char *minsize, *maxsize, *allsizes;
        uint32_t min, max;
    } rows[] = {
        {"", "", "", 0, 4294967295u},
        {"10Q", "", "", 0, 4294967295u},          // refused: the default
        {"1k", "2k", "", 1024, 2048},
        {"", "5k", "", 0, 5120},
        {"", "4g", "", 0, 0},                     // wraps at 2^32
        {"7", "5g", "", 7, 1073741824},
        {"1k", "2k", "on", 0, 4294967295u},
        {"1k", "2k", "yes", 1024, 2048},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.minsize) + " " + row.maxsize + " " + row.allsizes);
        CGIMap arguments;
        arguments["minsize"] = row.minsize;
        arguments["maxsize"] = row.maxsize;
        // Only allsizes exactly "on" resets both sizes to the full range; "yes" leaves the fields
        // in force.
        arguments["allsizes"] = row.allsizes;
        cache_page_query q = cache_page_bounds(arguments, NOW, 0);
        EXPECT_EQ(q.minsize, row.min);
        EXPECT_EQ(q.maxsize, row.max);
    }
}

// Percentages of 64-bit byte counts: 1 of 3 truncates to 33, a zero limit gives 0 instead of
// dividing, and a result past 32 bits saturates at UINT32_MAX.
TEST(CachePagePercent, NeitherWrapsNorDividesByZero)
{
    const uint64_t MB = 1048576, GB = 1073741824;
    struct Row {
        uint64_t bytes, limit;
        uint32_t percent;
    } rows[] = {
        {60 * MB, 100 * MB, 60},
        {5 * GB, 10 * GB, 50},
        {4294967295u, 4294967295u, 100},
        {1, 3, 33},
        {12345, 0, 0},
        {0, 0, 0},
        {UINT64_MAX, UINT64_MAX, 100},
        {UINT64_MAX, 1, UINT32_MAX},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.bytes) + "/" + std::to_string(row.limit));
        EXPECT_EQ(cache_page_percent(row.bytes, row.limit), row.percent);
    }
}

// --- The walk, over the real cache.

const time_t T0 = CacheTest::start_time;
// 45 bytes (17 + 26 + 2), and they count towards an object's size in the walk.
const char *const HEADER_TEXT = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Fixture that stores objects at chosen cache-clock times and walks the cache as the page does.
class CachePageWalkTest : public CacheTest {
protected:
    // An object of key with body bytes, stored and accessed at the given
    // cache times.
    CACHEMAP *put(const std::string &key, size_t body, time_t stored, time_t accessed)
    {
        // Stored first, then its stored and accessed times are overwritten under the section mutex
        // to place it on the cache clock.
        CACHEMAP *entry = cache_test_store(key, HEADER_TEXT, std::string(body, 'x'));
        EXPECT_NE(entry, nullptr) << key;
        if (entry == nullptr)
            return nullptr;
        cache_section->mutex_lock();
        entry->stored = stored;
        entry->accessed = accessed;
        cache_section->unlock();
        return entry;
    }

    // A query with these cache-clock bounds and no size bounds.
    static cache_page_query query(time_t after, time_t before)
    {
        cache_page_query q;
        // Even indices are the after bounds and odd ones the before bounds, matching the
        // ma/mb/aa/ab order.
        q.show = true;
        for (int i = 0; i < CACHE_PAGE_BOUNDS; i++)
            q.bounds[i].when = (i % 2 == 0) ? after : before;
        return q;
    }

    // Walks with the pattern text ("" none) under the cache lock.
    cache_page_counts walk(const cache_page_query &q, const char *pattern, std::string *rows)
    {
        // An empty pattern leaves the regexp null, meaning no filter; any other pattern is
        // compiled case-insensitively.
        regexp_t *compiled = pattern[0] != '\0' ? reg_compile(pattern, REGEXP_ICASE) : nullptr;
        Filebuf page;
        cache_section->mutex_lock();
        // The walk runs with the section mutex held and writes its rows into page.
        cache_page_counts counts = cache_page_walk(cache_section, q, compiled, &page);
        cache_section->unlock();
        if (compiled != nullptr)
            reg_free(compiled);
        if (rows != nullptr)
            *rows = std::string(page.data != nullptr ? page.data : "", page.size);
        return counts;
    }

    // Keys that fall into one chain of the table, count of them.
    static std::vector<std::string> one_chain(int count)
    {
        std::vector<std::string> keys = {"http://chain.test:80/0"};
        unsigned chain = cache_section->chain_of(keys[0].c_str());
        for (int i = 1; (int) keys.size() < count; i++) {
            std::string key = "http://chain.test:80/" + std::to_string(i);
            if (cache_section->chain_of(key.c_str()) == chain)
                keys.push_back(key);
        }
        return keys;
    }
};

TEST_F(CachePageWalkTest, BoundsAreInclusiveOnBothTimesAndTheSize)
{
    // The window is [T0 - 1000, T0]; each row puts its object on an edge, inside it, or one second
    // outside it.
    const time_t B = T0 - 1000, E = T0;
    struct Row {
        const char *label;
        time_t stored, accessed;
        size_t body;
        bool listed;
    } rows[] = {
        {"stored at the lower bound", B, B + 10, 100, true},
        {"stored at the upper bound", E, E, 100, true},
        {"stored before", B - 1, B + 10, 100, false},
        {"stored after", E + 1, E, 100, false},
        {"accessed before", B + 10, B - 1, 100, false},
        {"accessed after", B + 10, E + 1, 100, false},
        {"size at the lower bound", B + 10, B + 10, 1000, true},
        {"size below", B + 10, B + 10, 999, false},
        {"size at the upper bound", B + 10, B + 10, 2000, true},
        {"size above", B + 10, B + 10, 2001, false},
    };
    const size_t header = strlen(HEADER_TEXT);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        restart();
        // Sizes count the header too; size rows test 1000..2000 bytes.
        size_t body = row.body >= 999 ? row.body - header : row.body;
        ASSERT_NE(put("http://bounds.test:80/x", body, row.stored, row.accessed), nullptr);
        cache_page_query q = query(B, E);
        // Only the size rows bound the size, to 1000..2000; the rest leave it unbounded.
        q.minsize = row.body >= 999 ? 1000 : 0;
        q.maxsize = row.body >= 999 ? 2000 : 4294967295u;
        std::string rows_text;
        cache_page_counts counts = walk(q, "", &rows_text);
        EXPECT_EQ(counts.listed, row.listed ? 1 : 0);
        // put leaves no reference, so nothing counts as in use.
        EXPECT_EQ(counts.in_use, 0);
    }
}

TEST_F(CachePageWalkTest, ObjectsInUseAreCountedButNeitherListedNorDeleted)
{
    put("http://used.test:80/held", 10, T0, T0);
    put("http://free.test:80/other", 10, T0, T0);
    // An offline reader holds the first object, so the walk sees it in use.
    CACHEMAP *held = cache_section->cache_open(nullptr, "http://used.test:80/held", nullptr,
                                               CACHE_OFFLINE);
    ASSERT_NE(held, nullptr);

    cache_page_query q = query(T0 - 60, T0 + 60);
    std::string rows;
    // The pattern misses the held object: it still counts.
    cache_page_counts counts = walk(q, "free", &rows);
    EXPECT_EQ(counts.listed, 1);
    EXPECT_EQ(counts.in_use, 1);
    EXPECT_EQ(rows.find("used.test"), std::string::npos);

    // With remove set, matched objects are deleted instead of listed; the held one survives and
    // keeps its key.
    q.remove = true;
    counts = walk(q, "", nullptr);
    EXPECT_EQ(counts.listed, 0);
    EXPECT_EQ(counts.in_use, 1);
    EXPECT_NE(cache_find("http://used.test:80/held"), nullptr);
    EXPECT_EQ(cache_find("http://free.test:80/other"), nullptr);
    cache_section->cache_close(held, false);
    // The close leaves the held object on its chain with no reference.
    EXPECT_EQ(cache_find("http://used.test:80/held")->refcount, 0);
}

TEST_F(CachePageWalkTest, DeleteRemovesEveryMatchAlongOneChain)
{
    std::vector<std::string> keys = one_chain(4);
    for (const std::string &key : keys)
        put(key, 10, T0, T0);
    // A pattern that keeps the second key.
    std::string keep = keys[1];
    std::string pattern = "/(" + keys[0].substr(21) + "|" + keys[2].substr(21) + "|" +
                          keys[3].substr(21) + ")$";
    cache_page_query q = query(T0 - 60, T0 + 60);
    q.remove = true;
    cache_page_counts counts = walk(q, pattern.c_str(), nullptr);
    EXPECT_EQ(counts.listed, 0);
    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        if (key == keep)
            EXPECT_NE(cache_find(key.c_str()), nullptr);
        else
            EXPECT_EQ(cache_find(key.c_str()), nullptr);
    }
    // One invalidation log line per deleted key; a listing afterwards finds only the kept key.
    EXPECT_EQ(native.count("debug: invalidated: "), 3);
    q.remove = false;
    EXPECT_EQ(walk(q, "", nullptr).listed, 1);
}

TEST_F(CachePageWalkTest, RowsLinkToTheCacheCommandAndEscapeTheUrl)
{
    // The HTML-special characters in this key must be escaped both in the link and in its text.
    put("http://x<b>y.test:8080/a\"b?c&d", 10, T0, T0);
    put("nocolonslash", 10, T0, T0);
    put("abcdefghijklmnop://sixteen.test/", 10, T0, T0);
    put("abcdefghijklmno://fifteen.test/", 10, T0, T0);
    std::string rows;
    cache_page_counts counts = walk(query(T0 - 60, T0 + 60), "", &rows);
    // Of the four keys only two are listed: one with no "://" and one with a 16-character scheme
    // are left out, while a 15-character scheme is linked.
    EXPECT_EQ(counts.listed, 2);
    // The link puts "xx--cache." after "://" and writes <, >, " and & as entities.
    EXPECT_NE(rows.find("<a href=\"http://xx--cache.x&lt;b&gt;y.test:8080/a&quot;b?c&amp;d\">"
                        "http://x&lt;b&gt;y.test:8080/a&quot;b?c&amp;d</a></td><td>"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("abcdefghijklmno://xx--cache.fifteen.test/"), std::string::npos);
    EXPECT_EQ(rows.find("sixteen"), std::string::npos);
    EXPECT_EQ(rows.find("nocolonslash"), std::string::npos);
    // Rows alternate between the listeven and listodd classes.
    EXPECT_NE(rows.find("<tr class=\"listeven\">"), std::string::npos);
    EXPECT_NE(rows.find("<tr class=\"listodd\">"), std::string::npos);
    EXPECT_NE(rows.find("<td>yes</td><td>no</td><td>0</td></tr>"), std::string::npos);
    // The pattern is case-insensitive; one that does not compile filters
    // nothing (the page passes null).
    EXPECT_EQ(walk(query(T0 - 60, T0 + 60), "FIFTEEN", nullptr).listed, 1);
}

// The page as the interface calls it.
std::string page_of(CGIMap &arguments)
{
    // interface_page_cache writes the page into a Filebuf, here with a null third argument; its
    // bytes come back as a string, empty when there is no data.
    Filebuf page;
    interface_page_cache(&page, arguments, nullptr);
    return std::string(page.data != nullptr ? page.data : "", page.size);
}

TEST_F(CachePageWalkTest, PageShowsUsageFormAndList)
{
    // Objects on the real clock, so that the page's own "now" covers them.
    cache_test_clock_real();
    time_t now = utc_time(nullptr);
    // Stored and accessed at the current real time.
    put("http://page.test:80/one", 10, now, now);

    CGIMap first;
    std::string text = page_of(first);
    // With no arguments the page shows usage, an empty pattern field, the checkboxes and January
    // selected as the default month, but no listing.
    EXPECT_NE(text.find("<td>Memory cache</td><td>1 entries / "), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"pattern\" size=\"80\" value=\"\""), std::string::npos);
    EXPECT_NE(text.find(" Epoch time:<input type=\"checkbox\" name=\"maepoch\">"), std::string::npos);
    EXPECT_NE(text.find(" Current time:<input type=\"checkbox\" name=\"abcurtime\">"),
              std::string::npos);
    EXPECT_NE(text.find("<option value=\"January\" selected>January</option>"), std::string::npos);
    EXPECT_EQ(text.find("listed"), std::string::npos);

    CGIMap show;
    show["show"] = "yes";
    // The pattern must come back in the form with its quote and angle brackets escaped, and it
    // matches no key.
    show["pattern"] = "\"><i>page";
    show["mbcurtime"] = "on";
    show["abcurtime"] = "on";
    text = page_of(show);
    // Nothing matches the pattern; the echo is escaped.
    EXPECT_NE(text.find("value=\"&quot;&gt;&lt;i&gt;page\""), std::string::npos);
    EXPECT_NE(text.find("listed 0 files"), std::string::npos);

    // The current minute lies past a before bound of the form's minute:
    // a bound one minute ahead lists the object.
    time_t ahead = time(nullptr) + 60;
    struct tm local;
    // Both before bounds are set to the local fields of one minute ahead in the page's zone.
    localtime_r(&ahead, &local);
    CGIMap explicit_bounds;
    explicit_bounds["show"] = "yes";
    // Matched case-insensitively against "page.test".
    explicit_bounds["pattern"] = "PAGE\\.test";
    for (const char *prefix : {"mb", "ab"}) {
        std::string p = prefix;
        explicit_bounds[p + "month"] = calendar_months[local.tm_mon].name;
        explicit_bounds[p + "day"] = std::to_string(local.tm_mday);
        explicit_bounds[p + "year"] = std::to_string(local.tm_year + 1900);
        explicit_bounds[p + "hour"] = std::to_string(local.tm_hour);
        explicit_bounds[p + "minute"] = std::to_string(local.tm_min);
    }
    text = page_of(explicit_bounds);
    EXPECT_NE(text.find("listed 1 files"), std::string::npos) << text;
    // Nothing is held, so no file counts as in use.
    EXPECT_NE(text.find("another 0 files that were in use"), std::string::npos);

    // delete on removes what the listing matched, so nothing is listed and the object is gone.
    explicit_bounds["delete"] = "on";
    text = page_of(explicit_bounds);
    EXPECT_NE(text.find("listed 0 files"), std::string::npos);
    EXPECT_EQ(cache_find("http://page.test:80/one"), nullptr);
}

TEST_F(CachePageWalkTest, UsageRowsCountIn64BitsAndSurviveALimitOfZero)
{
    CacheTempDir store;
    // A directory name that needs escaping.
    std::string directory = store.path + "/s<b>\"x";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // A limit of 10737418240 bytes (10 GiB).
    cache_test_store_add(directory, 10737418240ull);
    struct Row {
        uint32_t memsize, mem_bytes;
        uint64_t used;
        const char *memory, *disk;
    } rows[] = {
        {100u << 20, 60u << 20, 5368709120ull, "62914560 bytes / 60% used",
         "5368709120 bytes / 50% used"},
        {0, 12345, 0, "12345 bytes / 0% used", "0 bytes / 0% used"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.memory);
        CacheTestOptions o;
        o.memsize = row.memsize;
        cache_test_options(o);
        cache_section->mutex_lock();
        // The usage counters are set directly under the mutex; the store holds no objects, hence
        // "0 entries".
        cache_section->mem_bytes = row.mem_bytes;
        cache_section->stores.front().used = row.used;
        cache_section->unlock();
        CGIMap none;
        std::string text = page_of(none);
        EXPECT_NE(text.find(row.memory), std::string::npos) << text;
        EXPECT_NE(text.find("<td>Disk cache " + store.path + "/s&lt;b&gt;&quot;x</td><td>0 entries / " +
                            row.disk),
                  std::string::npos)
            << text;
    }
    // The counters set by hand are put back to zero before the base fixture's teardown.
    cache_section->mutex_lock();
    cache_section->mem_bytes = 0;
    cache_section->stores.front().used = 0;
    cache_section->unlock();
}

}  // namespace
