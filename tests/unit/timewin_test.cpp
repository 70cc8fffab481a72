// Time windows and time values.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "timewin.h"

namespace {

// A moment as the window tests see it: only the six compared fields.
struct moment {
    // The fields follow struct tm's conventions: years since 1900, months from 0, and weekdays
    // from 0 at Sunday.
    int year, mon, mday, wday, hour, min;
};

// Value-initialising the record leaves the seconds, the day of the year and tm_isdst at zero.
// Callers that pass the result to mktime set tm_isdst to -1 themselves.
struct tm tm_of(const moment &m)
{
    struct tm t = {};
    t.tm_year = m.year;
    t.tm_mon = m.mon;
    t.tm_mday = m.mday;
    t.tm_wday = m.wday;
    t.tm_hour = m.hour;
    t.tm_min = m.min;
    return t;
}

// Only the hour and minute flags are set. Every other part of the bound stays absent, so it
// neither widens nor narrows the window.
tm_partial hour_min(int hour, int min)
{
    tm_partial p = {};
    p.has_hour = 1;
    p.hour = hour;
    p.has_min = 1;
    p.min = min;
    return p;
}

// Builds on hour_min and adds the weekday. This gives a bound whose key runs weekday, then hour,
// then minute.
tm_partial weekday_hour_min(int wday, int hour, int min)
{
    tm_partial p = hour_min(hour, min);
    p.has_wday = 1;
    p.wday = wday;
    return p;
}

// The minute stays absent, so this bound limits only the hour.
tm_partial hour_only(int hour)
{
    tm_partial p = {};
    p.has_hour = 1;
    p.hour = hour;
    return p;
}

// Weekdays of struct tm, Sunday 0.
enum { SUN, MON, TUE, WED, THU, FRI, SAT };

// absolute and all are the expected results of the two functions. They differ exactly where the
// moment falls inside the range read as one ordered key but outside some single part's own limits.
struct window_case {
    const char *name;
    tm_partial start;
    tm_partial end;
    moment at;
    int absolute; // in_absolutetimerange
    int all;      // in_alltimerange
};

// Each window_case becomes one test instance, and that instance checks both functions against its
// two expected flags.
class TimeWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(TimeWindow, BothTests)
{
    const window_case &c = GetParam();
    struct tm t = tm_of(c.at);

    EXPECT_EQ(in_absolutetimerange(t, c.start, c.end), c.absolute) << c.name;
    EXPECT_EQ(in_alltimerange(t, c.start, c.end), c.all) << c.name;
}

// Every has_ flag is zero, so this bound names no part at all.
const tm_partial none = {};

// 2010 March (no day) to 2010 May 15: one continuous period.
tm_partial march_2010()
{
    // Year 110 and month 2 are 2010 and March in struct tm terms, with no day set.
    tm_partial p = {};
    p.has_year = 1;
    p.year = 110;
    p.has_month = 1;
    p.month = 2;
    return p;
}

// Copies the March bound, moves the month to 4 and adds day 15. The year stays shared with the
// start.
tm_partial may_15_2010()
{
    tm_partial p = march_2010();
    p.month = 4;
    p.has_mday = 1;
    p.mday = 15;
    return p;
}

// Worked example from wd_mon_1800: the key (weekday 1, 18:00) lies between (1, 9:00) and (5,
// 17:00), so the absolute test passes. Hour 18 is above the per-part hour limit of 17, so the all
// test fails.
const window_case window_cases[] = {
    // Neither bound gives a part: every moment is inside.
    {"empty_midnight", none, none, {0, 0, 1, 0, 0, 0}, 1, 1},
    {"empty_noon", none, none, {125, 11, 31, SAT, 23, 59}, 1, 1},
    {"empty_far", none, none, {-1, 5, 15, WED, 12, 30}, 1, 1},

    // 9:00 to 17:30, both inclusive.
    {"day_1730", hour_min(9, 0), hour_min(17, 30), {120, 0, 1, WED, 17, 30}, 1, 1},
    {"day_1731", hour_min(9, 0), hour_min(17, 30), {120, 0, 1, WED, 17, 31}, 0, 0},
    {"day_0900", hour_min(9, 0), hour_min(17, 30), {120, 0, 1, WED, 9, 0}, 1, 1},
    {"day_0859", hour_min(9, 0), hour_min(17, 30), {120, 0, 1, WED, 8, 59}, 0, 0},
    // Minutes of other hours do not limit the time of day.
    {"day_1000", hour_min(9, 0), hour_min(17, 30), {120, 0, 1, WED, 10, 45}, 1, 1},
    {"day_1659", hour_min(9, 0), hour_min(17, 30), {120, 0, 1, WED, 16, 59}, 1, 1},

    // Weekdays 1-5 with 9:00-17:00: per part, or as one ordered key where
    // the weekday decides before the hour.
    {"wd_wed_1200", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, WED, 12, 0}, 1, 1},
    {"wd_sat_1200", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, SAT, 12, 0}, 0, 0},
    {"wd_mon_1800", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, MON, 18, 0}, 1, 0},
    {"wd_wed_1800", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, WED, 18, 0}, 1, 0},
    {"wd_wed_0300", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, WED, 3, 0}, 1, 0},
    {"wd_mon_0859", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, MON, 8, 59}, 0, 0},
    {"wd_fri_1701", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, FRI, 17, 1}, 0, 0},
    {"wd_sun_1200", weekday_hour_min(MON, 9, 0), weekday_hour_min(FRI, 17, 0),
     {120, 0, 1, SUN, 12, 0}, 0, 0},

    // Windows never wrap: 22 to 6 matches no moment.
    {"wrap_2300", hour_only(22), hour_only(6), {120, 0, 1, WED, 23, 0}, 0, 0},
    {"wrap_2200", hour_only(22), hour_only(6), {120, 0, 1, WED, 22, 0}, 0, 0},
    {"wrap_0300", hour_only(22), hour_only(6), {120, 0, 1, WED, 3, 0}, 0, 0},
    {"wrap_0600", hour_only(22), hour_only(6), {120, 0, 1, WED, 6, 0}, 0, 0},
    {"wrap_1200", hour_only(22), hour_only(6), {120, 0, 1, WED, 12, 0}, 0, 0},

    // A bound's missing parts leave its key, they are no wildcards in the
    // middle: March 2010 up to the end of 15 May 2010.
    {"span_mar01", march_2010(), may_15_2010(), {110, 2, 1, MON, 0, 0}, 1, 1},
    {"span_feb28", march_2010(), may_15_2010(), {110, 1, 28, SUN, 23, 59}, 0, 0},
    {"span_apr10", march_2010(), may_15_2010(), {110, 3, 10, SAT, 12, 0}, 1, 1},
    {"span_may15", march_2010(), may_15_2010(), {110, 4, 15, SAT, 23, 59}, 1, 1},
    {"span_may16", march_2010(), may_15_2010(), {110, 4, 16, SUN, 0, 0}, 0, 0},
    // April 20: inside the period, but day 20 is past the per-part day
    // window (at most 15).
    {"span_apr20", march_2010(), may_15_2010(), {110, 3, 20, TUE, 9, 0}, 1, 0},
    {"span_2011_mar", march_2010(), may_15_2010(), {111, 2, 1, TUE, 0, 0}, 0, 0},
    {"span_2009_jun", march_2010(), may_15_2010(), {109, 5, 1, MON, 0, 0}, 0, 0},
};

// The name generator returns each case's name field. gtest requires these names to be unique and
// made only of letters, digits and underscores, so new rows must follow the same style.
INSTANTIATE_TEST_SUITE_P(Cases, TimeWindow, ::testing::ValuesIn(window_cases),
                         [](const ::testing::TestParamInfo<window_case> &info) {
                             return std::string(info.param.name);
                         });

// With only minutes in both bounds, the 30 to 45 minute window applies inside every hour. 7:29 and
// 13:46 fall outside it, while 7:30 and 13:45 fall on its edges.
TEST(TimeWindowMinute, StartMinuteWithoutHourLimitsEveryHour)
{
    tm_partial start = {};
    start.has_min = 1;
    start.min = 30;
    tm_partial end = {};
    end.has_min = 1;
    end.min = 45;

    EXPECT_EQ(in_alltimerange(tm_of({120, 0, 1, WED, 7, 29}), start, end), 0);
    EXPECT_EQ(in_alltimerange(tm_of({120, 0, 1, WED, 7, 30}), start, end), 1);
    EXPECT_EQ(in_alltimerange(tm_of({120, 0, 1, WED, 13, 45}), start, end), 1);
    EXPECT_EQ(in_alltimerange(tm_of({120, 0, 1, WED, 13, 46}), start, end), 0);
}

// month_name takes 1 for January. Zero, 13 and the int extremes all give the string "Invalid"
// rather than indexing out of range.
TEST(TimeNames, MonthsCountFromOne)
{
    const char *months[] = {"January", "February", "March",     "April",
                            "May",     "June",     "July",      "August",
                            "September", "October", "November", "December"};
    for (int i = 1; i <= 12; i++)
        EXPECT_STREQ(month_name(i), months[i - 1]) << i;
    for (int bad : {0, 13, -1, INT_MIN, INT_MAX})
        EXPECT_STREQ(month_name(bad), "Invalid") << bad;
}

// weekday_name counts from 1 at Sunday, one more than tm_wday. Eight, zero and negative values
// give "Invalid".
TEST(TimeNames, WeekdaysCountFromOneAtSunday)
{
    const char *days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                          "Thursday", "Friday", "Saturday"};
    for (int i = 1; i <= 7; i++)
        EXPECT_STREQ(weekday_name(i), days[i - 1]) << i;
    for (int bad : {0, 8, -1, INT_MIN, INT_MAX})
        EXPECT_STREQ(weekday_name(bad), "Invalid") << bad;
}

// Builds a timeval from a second count and a microsecond count.
struct timeval tv(time_t sec, suseconds_t usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// timeval_diff_ms returns b minus a in milliseconds, truncated toward zero and clamped to the int
// range. For example, base-1 s plus 998500 µs is -1500 µs, which gives -1. Also, 2147483.647 s is
// exactly INT_MAX ms.
TEST(TimevalDiff, SixtyFourBitsAndClamped)
{
    const time_t base = 1700000000;
    const struct {
        struct timeval b;
        int ms;
    } cases[] = {
        {tv(base + 1, 500000), 1500},                // 1.5 s
        {tv(base + 3 * 3600, 0), 10800000},          // 3 h, past 32-bit µs
        {tv(base + 30 * 86400, 0), INT_MAX},         // 30 days
        {tv(base - 1, 998500), -1},                  // -1500 µs, toward zero
        {tv(base, 999), 0},                          // under one millisecond
        {tv(base - 30 * 86400, 0), INT_MIN},         // clamped below
        {tv(base + 2147483, 647000), INT_MAX},       // exactly the top
        {tv(base + 2147483, 648000), INT_MAX},       // one past it
        {tv(base, 0), 0},
    };
    // The fixed earlier time; every case's b is measured from it.
    const struct timeval a = tv(base, 0);

    for (const auto &c : cases)
        EXPECT_EQ(timeval_diff_ms(&a, &c.b), c.ms)
            << c.b.tv_sec - base << "s " << c.b.tv_usec << "us";
}

// 10 s minus 0.25 s gives 9750 ms. The two seconds values straddle 2^31, so a 32-bit difference
// would go wrong here.
TEST(TimevalDiff, AcrossYear2038)
{
    const struct timeval a = tv(2147483640, 250000);
    const struct timeval b = tv(2147483650, 0);
    EXPECT_EQ(timeval_diff_ms(&a, &b), 9750);
}

// Maps any int to -1, 0 or 1, so a case can assert the direction even where the exact value is not
// pinned.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// The cases show the result is the seconds difference when the seconds differ. Only when they are
// equal is it the microseconds difference: 5.0 against 3.999999 gives 2, not 1.
TEST(TimevalCmp, SecondsFirstThenMicroseconds)
{
    const struct {
        struct timeval a, b;
        int value; // exact result, checked where it fits
        int sign;
    } cases[] = {
        {tv(5, 0), tv(3, 999999), 2, 1},
        {tv(3, 999999), tv(5, 0), -2, -1},
        {tv(5, 10), tv(5, 20), -10, -1},
        {tv(5, 20), tv(5, 10), 10, 1},
        {tv(5, 10), tv(5, 10), 0, 0},
        {tv(0, 0), tv(0, 0), 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(timeval_cmp(&c.a, &c.b), c.value)
            << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(sign(timeval_cmp(&c.a, &c.b)), c.sign);
    }

    // Seconds that differ by more than an int keep the right sign.
    const struct timeval far = tv((time_t)1 << 40, 0), near = tv(1, 0);
    // A difference of 2^40 - 1 seconds does not fit an int, so only the sign is checked here.
    EXPECT_GT(timeval_cmp(&far, &near), 0);
    EXPECT_LT(timeval_cmp(&near, &far), 0);
}

// 3725.5 s splits into 1 h, 2 min, 5 s and 50 hundredths. Hundredths are cut, never rounded, and
// hours have no upper width.
TEST(TimevalToString, HoursMinutesSecondsHundredths)
{
    const struct {
        struct timeval d;
        const char *text;
    } cases[] = {
        {tv(3725, 500000), "01:02:05.50"},
        {tv(0, 0), "00:00:00.00"},
        {tv(59, 999999), "00:00:59.99"},   // hundredths truncated
        {tv(3599, 9999), "00:59:59.00"},
        {tv(360000, 0), "100:00:00.00"},   // hours grow past two digits
        {tv(86399, 10000), "23:59:59.01"},
    };
    for (const auto &c : cases) {
        // The function gets a copy so the test can confirm that the input is left unchanged. The
        // returned string is heap memory released with free.
        struct timeval copy = c.d;
        char *s = timeval_to_string(&copy);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.text);
        EXPECT_EQ(copy.tv_sec, c.d.tv_sec);
        EXPECT_EQ(copy.tv_usec, c.d.tv_usec);
        free(s);
    }
}

// xpow(n) is 2^n for n from 0 to 62. Any negative n gives 1. Any n above 62 stays at 2^62 instead
// of overflowing int64_t.
TEST(Xpow, PowersOfTwoIn64Bits)
{
    const struct {
        int n;
        int64_t value;
    } cases[] = {
        {20, 1048576},
        {0, 1},
        {-3, 1},
        {INT_MIN, 1},
        {1, 2},
        {9, 512},
        {30, 1073741824},
        {31, 2147483648LL},
        {40, 1099511627776LL},
        {62, (int64_t)1 << 62},
        {63, (int64_t)1 << 62},
        {100, (int64_t)1 << 62},
        {INT_MAX, (int64_t)1 << 62},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xpow(c.n), c.value) << c.n;
}

// The clocks shifted by gmtoffset, in UTC so mktime is the plain epoch.
class GmtClock : public ::testing::Test {
protected:
    // Saves the caller's TZ so TearDown can restore it or unset it. Then it forces UTC and a
    // one-hour gmtoffset for every test in the fixture.
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz)
            old_tz = tz;
        // tzset makes the C library reread TZ. Without it, mktime and localtime_r would keep the
        // previous zone.
        setenv("TZ", "UTC", 1);
        tzset();
        gmtoffset = 3600;
    }

    void TearDown() override
    {
        // Puts gmtoffset back to zero before restoring the zone, so later tests see the unshifted
        // clocks.
        gmtoffset = 0;
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    bool had_tz = false;
    std::string old_tz;
};

// time() is read on both sides of the call because the clock may tick between reads. The result
// only has to land in that one-hour-shifted interval. Passing null skips the store.
TEST_F(GmtClock, UtcTimeAddsOffset)
{
    time_t before = time(nullptr);
    time_t stored = 0;
    time_t result = utc_time(&stored);
    time_t after = time(nullptr);

    EXPECT_EQ(stored, result);
    EXPECT_GE(result, before + 3600);
    EXPECT_LE(result, after + 3600);

    before = time(nullptr);
    result = utc_time(nullptr);
    after = time(nullptr);
    EXPECT_GE(result, before + 3600);
    EXPECT_LE(result, after + 3600);
}

// local_mktime gives mktime minus gmtoffset. Under UTC, 1970-01-01 01:00 is 3600, and minus 3600
// it is 0.
TEST_F(GmtClock, LocalMktimeSubtractsOffset)
{
    const struct {
        moment at;
        time_t value;
    } cases[] = {
        {{121, 0, 1, 0, 0, 0}, 1609459200 - 3600},     // 2021-01-01 00:00
        {{70, 0, 1, 0, 1, 0}, 0},                      // 1970-01-01 01:00
        {{138, 0, 19, 0, 3, 14}, 2147483640 - 3600},   // 2038-01-19 03:14
        {{140, 0, 1, 0, 0, 0}, 2208988800LL - 3600},   // 2040, past 32 bits
    };
    for (const auto &c : cases) {
        struct tm t = tm_of(c.at);
        // -1 lets mktime decide daylight saving itself rather than trusting the zeroed field.
        t.tm_isdst = -1;
        EXPECT_EQ(local_mktime(&t), c.value) << c.at.year;
    }

    // mktime normalises the record it is given: 24:00 is the next day.
    struct tm t = tm_of({121, 0, 1, 0, 24, 0});
    // The record is passed by pointer, so the normalised date written back by mktime is visible to
    // the checks that follow.
    EXPECT_EQ(local_mktime(&t), 1609459200 + 86400 - 3600);
    EXPECT_EQ(t.tm_mday, 2);
    EXPECT_EQ(t.tm_hour, 0);
}

// The zone is read once; the conversions give what mktime and localtime_r
// give, in winter and in summer time.
TEST_F(GmtClock, LocalTimeMakeMatchesMktimeInWinterAndSummer)
{
    // Berlin has daylight saving, unlike the fixture's UTC. TearDown still restores the caller's
    // zone afterwards.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const moment rows[] = {
        {121, 0, 15, 0, 12, 0},    // 2021-01-15 12:00, winter
        {121, 6, 15, 0, 12, 0},    // 2021-07-15 12:00, summer
        {121, 2, 28, 0, 1, 30},    // just before the spring change
        {121, 9, 31, 0, 4, 0},     // just after the autumn change
        {70, 0, 1, 0, 1, 0},       // 1970-01-01 01:00
        {140, 6, 1, 0, 0, 0},      // 2040, past 32 bits
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.year);
        struct tm t = tm_of(row);
        t.tm_isdst = -1;
        // mktime rewrites its argument, so it gets a copy. local_time_make then receives the same
        // unnormalised input.
        struct tm copy = t;
        time_t expected = mktime(&copy);
        EXPECT_EQ(local_time_make(&t), expected);

        struct tm cached, direct;
        localtime_r(&expected, &direct);
        // Hour, DST flag and UTC offset together show that the cached conversion picks the same
        // zone rule as localtime_r on each side of a change.
        local_time_cached(expected, &cached);
        EXPECT_EQ(cached.tm_hour, direct.tm_hour);
        EXPECT_EQ(cached.tm_isdst, direct.tm_isdst);
        EXPECT_EQ(cached.tm_gmtoff, direct.tm_gmtoff);
    }
}

} // namespace
