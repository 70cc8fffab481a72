// Time windows of rules and the small time operations.
#include "timewin.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <pthread.h>

#include "field.h"
#include "mem.h"

// Set once by system construction at start-up from the local time zone;
// read by utc_time() and local_mktime() (and the cache) afterwards.
int gmtoffset = 0;

// The six parts in key order: year, month, day, weekday, hour, minute.
enum { TIMEWIN_PARTS = 6, TIMEWIN_DATE_PARTS = 4 };

// A bound or a broken-down time laid out as arrays in key order, so the
// window tests can walk the parts with one loop. Built on the stack.
struct timewin_key {
    uint32_t given[TIMEWIN_PARTS];
    int value[TIMEWIN_PARTS];
};

static timewin_key timewin_from_partial(const tm_partial &p)
{
    return timewin_key{
        {p.has_year, p.has_month, p.has_mday, p.has_wday, p.has_hour, p.has_min},
        {p.year, p.month, p.mday, p.wday, p.hour, p.min}};
}

static timewin_key timewin_from_tm(const struct tm &t)
{
    return timewin_key{
        {1, 1, 1, 1, 1, 1},
        {t.tm_year, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_hour, t.tm_min}};
}

int in_absolutetimerange(const struct tm &t, const tm_partial &start,
                         const tm_partial &end)
{
    timewin_key now = timewin_from_tm(t);
    timewin_key lo = timewin_from_partial(start);
    timewin_key hi = timewin_from_partial(end);

    // Lower bound: the first given part that differs decides.
    for (int i = 0; i < TIMEWIN_PARTS; i++) {
        if (!lo.given[i])
            continue;
        if (now.value[i] < lo.value[i])
            return 0;
        if (now.value[i] > lo.value[i])
            break;
    }

    // Upper bound: likewise, inclusive.
    for (int i = 0; i < TIMEWIN_PARTS; i++) {
        if (!hi.given[i])
            continue;
        if (now.value[i] > hi.value[i])
            return 0;
        if (now.value[i] < hi.value[i])
            return 1;
    }
    return 1;
}

// Hour and minute of t against the start of the time-of-day window.
static int timewin_after_start(const struct tm &t, const tm_partial &start)
{
    if (start.has_hour) {
        if (t.tm_hour < start.hour)
            return 0;
        if (t.tm_hour == start.hour && start.has_min && t.tm_min < start.min)
            return 0;
        return 1;
    }
    if (start.has_min && t.tm_min < start.min)
        return 0;
    return 1;
}

// Hour and minute of t against the end of the time-of-day window.
static int timewin_before_end(const struct tm &t, const tm_partial &end)
{
    if (end.has_hour) {
        if (t.tm_hour > end.hour)
            return 0;
        if (t.tm_hour < end.hour)
            return 1;
    }
    if (end.has_min && t.tm_min > end.min)
        return 0;
    return 1;
}

int in_alltimerange(const struct tm &t, const tm_partial &start,
                    const tm_partial &end)
{
    timewin_key now = timewin_from_tm(t);
    timewin_key lo = timewin_from_partial(start);
    timewin_key hi = timewin_from_partial(end);

    for (int i = 0; i < TIMEWIN_DATE_PARTS; i++) {
        if (lo.given[i] && now.value[i] < lo.value[i])
            return 0;
    }
    if (!timewin_after_start(t, start))
        return 0;

    for (int i = 0; i < TIMEWIN_DATE_PARTS; i++) {
        if (hi.given[i] && now.value[i] > hi.value[i])
            return 0;
    }
    return timewin_before_end(t, end);
}

const char *month_name(int month)
{
    static const char *const names[] = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};

    if (month < 1 || month > 12)
        return "Invalid";
    return names[month - 1];
}

const char *weekday_name(int weekday)
{
    static const char *const names[] = {"Sunday",   "Monday", "Tuesday",
                                        "Wednesday", "Thursday", "Friday",
                                        "Saturday"};

    if (weekday < 1 || weekday > 7)
        return "Invalid";
    return names[weekday - 1];
}

static int timewin_clamp(int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

int timeval_diff_ms(const struct timeval *a, const struct timeval *b)
{
    // 64-bit microseconds: a transfer of hours, or a clock far past 2038,
    // stays exact; the result is clamped for the "%d" of the log lines.
    int64_t us = ((int64_t)b->tv_sec - (int64_t)a->tv_sec) * 1000000 +
                 ((int64_t)b->tv_usec - (int64_t)a->tv_usec);

    return timewin_clamp(us / 1000);
}

int timeval_cmp(const struct timeval *a, const struct timeval *b)
{
    if (a->tv_sec != b->tv_sec)
        return timewin_clamp((int64_t)a->tv_sec - (int64_t)b->tv_sec);
    return (int)(a->tv_usec - b->tv_usec);
}

char *timeval_to_string(const struct timeval *duration)
{
    char text[64];
    long long seconds = duration->tv_sec;

    snprintf(text, sizeof(text), "%.2lld:%.2lld:%.2lld.%.2ld", seconds / 3600,
             (seconds % 3600) / 60, seconds % 60,
             (long)(duration->tv_usec / 10000));
    return xstrdup(text);
}

int64_t xpow(int n)
{
    if (n <= 0)
        return 1;
    if (n > 62)
        n = 62;
    return (int64_t)1 << n;
}

time_t utc_time(time_t *now)
{
    time_t t = time(nullptr) + gmtoffset;

    if (now)
        *now = t;
    return t;
}

time_t local_mktime(struct tm *t)
{
    time_t when = local_time_make(t);

    // What mktime would have left in t: the normalised local time.
    if (when != -1)
        local_time_cached(when, t);
    return when - gmtoffset;
}

static pthread_once_t local_zone_once = PTHREAD_ONCE_INIT;

void local_zone_init(void)
{
    pthread_once(&local_zone_once, tzset);
}

// The offset east of UTC in force at the local time t names: the offset at
// t read as UTC, corrected once for a change of offset between the two.
time_t local_time_make(const struct tm *t)
{
    struct tm copy = *t, local;

    local_zone_init();
    time_t guess = timegm(&copy);
    if (localtime_r(&guess, &local) == nullptr)
        return -1;
    time_t when = guess - local.tm_gmtoff;
    if (localtime_r(&when, &local) == nullptr)
        return -1;
    return guess - local.tm_gmtoff;
}

// The thread's last conversion: its second and the broken-down time.
struct local_time_memo {
    time_t second = -1;
    struct tm local;
};

static thread_local local_time_memo local_time_last;

void local_time_cached(time_t now, struct tm *result)
{
    if (local_time_last.second != now || now == -1) {
        local_zone_init();
        localtime_r(&now, &local_time_last.local);
        local_time_last.second = now;
    }
    *result = local_time_last.local;
}

void tm_partial_bound(const Field &field, uint32_t tm_partial::*has, int tm_partial::*value,
                      int offset, tm_partial &start, tm_partial &end)
{
    start.*has = field.active ? 1 : 0;
    end.*has = field.active ? 1 : 0;
    start.*value = field.ivalue - offset;
    end.*value = field.ivalue2 - offset;
}
