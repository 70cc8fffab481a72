// The "/cache" page of the web interface: how full the object cache is,
// and a form that lists or deletes cached objects chosen by a pattern on
// their URL, the times they were stored and last used, and their size.
//
// The page works out its bounds first (cache_page_bounds, a pure function
// of the arguments, the time and gmtoffset), compiles the pattern, and
// then holds the cache lock for one walk over the whole object table
// (cache_page_walk) while it writes the statistics, the form and the list.
// Deleting goes through CacheSection::invalidate_unlocked and takes effect
// at once. Nothing here outlives the request.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class CacheSection;
class CGIMap;
class Filebuf;
struct CONNECTION_T;
struct regexp_t;

// One month of the form's selection lists: its name, as the argument
// carries it (compared without regard to case), and its option line, in
// which "%s" stands for the " selected" mark.
struct calendar_month {
    const char *name;
    const char *option;
};

// "January" ... "December".
#define CALENDAR_MONTHS 12
extern const calendar_month calendar_months[CALENDAR_MONTHS];

// Index 0-11 of the month named (any case); CALENDAR_MONTHS when the text
// names none, which the time conversion carries into January of the next
// year.
int calendar_month_index(const std::string &name);

// The four time bounds, in the order of the form's rows.
enum {
    CACHE_PAGE_MODIFIED_AFTER,
    CACHE_PAGE_MODIFIED_BEFORE,
    CACHE_PAGE_ACCESSED_AFTER,
    CACHE_PAGE_ACCESSED_BEFORE,
    CACHE_PAGE_BOUNDS
};

// Size bounds when none are given, and with "allsizes".
#define CACHE_PAGE_MINSIZE 0u
#define CACHE_PAGE_MAXSIZE 4294967295u

// One time bound: the local time the form shows (normalised, seconds 0)
// and the same instant on the cache clock, which is what the objects'
// times are compared with.
struct cache_page_bound {
    struct tm local;
    time_t when;       // cache clock: the true time plus gmtoffset
    bool checked;      // its checkbox ("maepoch", "mbcurtime", ...) is "on"
};

// Everything one view of the page is asked for.
struct cache_page_query {
    bool show = false;          // "show" is "yes": list or delete
    bool remove = false;        // "delete" is "on": delete what matches
    std::string pattern;        // "" matches every URL
    cache_page_bound bounds[CACHE_PAGE_BOUNDS] = {};
    uint32_t minsize = CACHE_PAGE_MINSIZE;
    uint32_t maxsize = CACHE_PAGE_MAXSIZE;
    bool allsizes = false;
};

// The bounds the arguments ask for, at the true time now (read once by the
// caller) with the given gmtoffset. Each absent field (an empty or missing
// argument) takes its bound's default on its own: 1 January 1970 00:00
// local time for the "after" bounds, now to the minute for the "before"
// bounds; a bound's checkbox replaces all five of its fields by that
// default. Fields are normalised as mktime does (day 31 of February is
// 3 March); daylight saving is whatever the zone has at that date. A
// field set that no time can represent gives the default. Sizes: "allsizes"
// "on", or an empty or unreadable field, keeps the default.
// Reads only the arguments, the time zone and its own arguments.
cache_page_query cache_page_bounds(const CGIMap &arguments, time_t now, int gmtoffset);

// bytes as a whole percentage of limit, truncated; 0 when limit is 0,
// at most UINT32_MAX.
uint32_t cache_page_percent(uint64_t bytes, uint64_t limit);

struct cache_page_counts {
    int listed = 0;   // objects listed (never any when deleting)
    int in_use = 0;   // objects within the bounds that someone holds
};

// With the cache lock held: tests every object of every chain against the
// query's bounds (inclusive) and pattern (null: every URL). An object in
// use is counted and left alone; the others that match are invalidated
// (query.remove) or listed as rows of the page's list.
cache_page_counts cache_page_walk(CacheSection *cache, const cache_page_query &query,
                                  regexp_t *pattern, Filebuf *page);

// The row "/cache" of the page table.
void interface_page_cache(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
