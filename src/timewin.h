// Time windows of rules and the small time operations.
//
// A rule that is active only at certain times holds two tm_partial bounds,
// a start and an end, and tests the local time against them with
// in_absolutetimerange() (one continuous period) or in_alltimerange() (a
// window per part: a period that recurs). Beside them: names of months and
// weekdays, timeval differences, comparison and display, powers of two and
// the GMT-shifted clock utc_time().
//
// Everything here is a pure function of its arguments (and of the clock and
// gmtoffset), safe in any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// A partial calendar time: each part is present when its flag is non-zero.
// Values are in struct tm units (years since 1900, months 0-11, weekdays
// 0-6 from Sunday), so they compare directly with a broken-down time.
// Filled by the rule that owns it when the rule is built; a plain value
// without resources of its own.
struct tm_partial {
    uint32_t has_year;
    int year;
    uint32_t has_month;
    int month;
    uint32_t has_mday;
    int mday;
    uint32_t has_wday;
    int wday;
    uint32_t has_hour;
    int hour;
    uint32_t has_min;
    int min;
};

class Field;

// Sets one part of a rule's two bounds from its optional range field:
// present in both exactly when the field is active, each value less
// offset (1900 for years, which struct tm counts from there).
void tm_partial_bound(const Field &field, uint32_t tm_partial::*has, int tm_partial::*value,
                      int offset, tm_partial &start, tm_partial &end);

// Seconds added to the system clock to obtain the clock this system calls
// GMT (utc_time); worked out once by system construction at start-up and
// only read afterwards. 0 until then.
extern int gmtoffset;

// 1 when t lies in the window from start to end, both inclusive, each bound
// compared as one ordered key of the parts it gives (year, month, day,
// weekday, hour, minute); 0 otherwise.
int in_absolutetimerange(const struct tm &t, const tm_partial &start,
                         const tm_partial &end);

// 1 when every date part given lies in its own inclusive window and the time
// of day (hour and minute) lies in the window of the bounds' times of day;
// 0 otherwise. Windows never wrap (22 to 6 matches nothing).
int in_alltimerange(const struct tm &t, const tm_partial &start,
                    const tm_partial &end);

// Names counted from 1 (1 = January, 1 = Sunday), "Invalid" out of range.
const char *month_name(int month);
const char *weekday_name(int weekday);

// b - a in milliseconds, truncated toward zero, worked out in 64 bits and
// clamped to INT_MIN..INT_MAX.
int timeval_diff_ms(const struct timeval *a, const struct timeval *b);

// Negative, 0 or positive as a is before, equal to or after b: the
// difference of the seconds when they differ (clamped to the int range),
// else the difference of the microseconds.
int timeval_cmp(const struct timeval *a, const struct timeval *b);

// A duration as the new string "HH:MM:SS.hh" (hours in two digits or more,
// hundredths truncated); null when the allocation is refused. The caller
// frees it. The record given is not changed.
char *timeval_to_string(const struct timeval *duration);

// 2 to the power n: 1 for n of 0 or less, exact up to n = 62, and 2^62 for
// any larger n.
int64_t xpow(int n);

// The current time plus gmtoffset, also stored through now when it is not
// null.
time_t utc_time(time_t *now);

// mktime(t) minus gmtoffset. mktime normalises t.
time_t local_mktime(struct tm *t);

// The local time zone is read once per process (tzset, the first time any
// of these runs); the conversions below never look at /etc/localtime
// again, unlike mktime, which does on every call.
void local_zone_init(void);

// The instant of a local broken-down time whose daylight saving is not
// known (as mktime with tm_isdst -1), through timegm and localtime_r; t is
// not changed. -1 when it cannot be represented.
time_t local_time_make(const struct tm *t);

// localtime_r of now, converted at most once per second per thread: the
// calling thread's copy when the second has not changed.
void local_time_cached(time_t now, struct tm *result);
