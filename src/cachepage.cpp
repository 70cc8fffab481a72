// The "/cache" page (see cachepage.h).
#include "cachepage.h"

#include <strings.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "field.h"
#include "filebuf.h"
#include "interface.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "stringlist.h"
#include "timewin.h"

// Row i holds month i in struct tm's count (0 is January): calendar_month_index returns that
// index, and cache_page_bound_row marks the option whose index equals the bound's tm_mon. Each
// option text keeps one %s for " selected" or "".
const calendar_month calendar_months[CALENDAR_MONTHS] = {
    {"January", "<option value=\"January\"%s>January</option>\n"},
    {"February", "<option value=\"February\"%s>February</option>\n"},
    {"March", "<option value=\"March\"%s>March</option>\n"},
    {"April", "<option value=\"April\"%s>April</option>\n"},
    {"May", "<option value=\"May\"%s>May</option>\n"},
    {"June", "<option value=\"June\"%s>June</option>\n"},
    {"July", "<option value=\"July\"%s>July</option>\n"},
    {"August", "<option value=\"August\"%s>August</option>\n"},
    {"September", "<option value=\"September\"%s>September</option>\n"},
    {"October", "<option value=\"October\"%s>October</option>\n"},
    {"November", "<option value=\"November\"%s>November</option>\n"},
    {"December", "<option value=\"December\"%s>December</option>\n"},
};

// What each bound's arguments are called: the prefix of its five fields
// and its checkbox.
struct cache_page_names {
    // The five field names are this prefix followed by "month", "day", "year", "hour" and
    // "minute"; cache_page_bound_make reads them and cache_page_bound_row writes them, so both
    // must use the same prefix.
    const char *prefix;
    const char *checkbox;
    const char *label;       // the form row
    const char *check_label; // before the checkbox, leading blank included
    // Passed to cache_page_default, which gives the start of 1970 in local time when false and the
    // current minute when true.
    bool before;             // defaults to now rather than the epoch
};

// query.bounds[i] is built from row i, and cache_page_within reads the bounds by the CACHE_PAGE_*
// indices, so this order has to agree with those indices.
static const cache_page_names cache_page_rows[CACHE_PAGE_BOUNDS] = {
    {"ma", "maepoch", "Modified after", " Epoch time:", false},
    {"mb", "mbcurtime", "Modified before", " Current time:", true},
    {"aa", "aaepoch", "Accessed after", " Epoch time:", false},
    {"ab", "abcurtime", "Accessed before", " Current time:", true},
};

// Names are compared without regard to case, so "march" finds index 2.
int calendar_month_index(const std::string &name)
{
    for (int i = 0; i < CALENDAR_MONTHS; i++) {
        if (strcasecmp(name.c_str(), calendar_months[i].name) == 0)
            return i;
    }
    // A name that is not found gives CALENDAR_MONTHS, one past the last index.
    // cache_page_bound_make stores it in tm_mon as it stands.
    return CALENDAR_MONTHS;
}

// The argument's value; "" when it is absent (the map is not changed).
static const std::string &cache_page_argument(const CGIMap &arguments, const std::string &name)
{
    // Static, so the returned reference still points at a live string after the call; a local
    // empty string would dangle.
    static const std::string none;
    auto found = arguments.find(name);
    return found != arguments.end() ? found->second : none;
}

// The default fields of a bound: the local epoch, or now to the minute.
static struct tm cache_page_default(bool before, time_t now)
{
    // Zeroed first, so the epoch case only has to set the year (70, that is 1970) and the day of
    // the month (1). Hour and minute stay 0.
    struct tm fields = {};

    if (before) {
        local_zone_init();
        localtime_r(&now, &fields);
        fields.tm_sec = 0;
    } else {
        fields.tm_year = 70;
        fields.tm_mday = 1;
    }
    // -1 lets the conversion decide whether daylight saving applies, rather than fixing it here.
    fields.tm_isdst = -1;
    return fields;
}

// The instant of the local fields and the fields normalised (*shown);
// false when no time_t or struct tm can hold it.
static bool cache_page_instant(const struct tm &fields, time_t *when, struct tm *shown)
{
    // timegm normalises its argument, so it works on a copy. Its result is used only to test for
    // overflow.
    struct tm copy = fields;

    // errno is cleared first because -1 is also a valid result (one second before the epoch). Only
    // -1 together with EOVERFLOW counts as failure.
    errno = 0;
    if (timegm(&copy) == -1 && errno == EOVERFLOW)
        return false;
    *when = local_time_make(&fields);
    // shown gets the fields back from the instant itself, so the form shows the date that the
    // bound actually used.
    return localtime_r(when, shown) != nullptr;
}

// A year argument as struct tm counts it, kept within int.
static int cache_page_year(int year)
{
    // The subtraction is done in long long, because INT_MIN - 1900 would overflow int. Any such
    // value is clamped to INT_MIN. For example, 2024 gives 124.
    long long value = static_cast<long long>(year) - 1900;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// One bound from its five fields and its checkbox.
static cache_page_bound cache_page_bound_make(const CGIMap &arguments, const cache_page_names &names,
                                              time_t now, int gmtoffset)
{
    cache_page_bound bound = {};
    struct tm fields = cache_page_default(names.before, now);
    std::string prefix = names.prefix;

    // A checked box ignores all five fields and keeps the default of this row.
    bound.checked = cache_page_argument(arguments, names.checkbox) == "on";
    if (!bound.checked) {
        const std::string &month = cache_page_argument(arguments, prefix + "month");
        // Each field left empty keeps its value from cache_page_default, so a form that sends only
        // a year still has a valid month, day and time.
        int day = xatoi(cache_page_argument(arguments, prefix + "day"));
        int year = xatoi(cache_page_argument(arguments, prefix + "year"));
        int hour = xatoi(cache_page_argument(arguments, prefix + "hour"));
        int minute = xatoi(cache_page_argument(arguments, prefix + "minute"));
        // xatoi answers -1 for an empty text only; "-1" itself is a value.
        if (!month.empty())
            fields.tm_mon = calendar_month_index(month);
        if (!cache_page_argument(arguments, prefix + "day").empty())
            fields.tm_mday = day;
        if (!cache_page_argument(arguments, prefix + "year").empty())
            fields.tm_year = cache_page_year(year);
        if (!cache_page_argument(arguments, prefix + "hour").empty())
            fields.tm_hour = hour;
        if (!cache_page_argument(arguments, prefix + "minute").empty())
            fields.tm_min = minute;
        // The form has no seconds field, so seconds are always zero.
        fields.tm_sec = 0;
        fields.tm_isdst = -1;
    }
    time_t when;
    // If the fields cannot be converted, the bound falls back to its default. That default is
    // expected to convert, which the assert checks.
    if (!cache_page_instant(fields, &when, &bound.local)) {
        fields = cache_page_default(names.before, now);
        bool ok = cache_page_instant(fields, &when, &bound.local);
        assert(ok);
        (void) ok;
    }
    // Entries' stored and accessed times are compared against this sum, not against the plain
    // local instant.
    bound.when = when + gmtoffset;
    return bound;
}

// A size field read as a size; fallback when it is empty or unreadable.
static uint32_t cache_page_size(const std::string &text, uint32_t fallback)
{
    if (text.empty())
        return fallback;
    try {
        // string_to_filesize reports unreadable text by throwing ConfigError. That exception is
        // caught here and turned into the fallback.
        return string_to_filesize(text);
    } catch (const ConfigError &) {
        return fallback;
    }
}

cache_page_query cache_page_bounds(const CGIMap &arguments, time_t now, int gmtoffset)
{
    cache_page_query query;

    // Only the exact text "yes" lists entries. The form always sends it as a hidden field, so
    // every submit lists.
    query.show = cache_page_argument(arguments, "show") == "yes";
    query.remove = cache_page_argument(arguments, "delete") == "on";
    query.pattern = cache_page_argument(arguments, "pattern");
    for (int i = 0; i < CACHE_PAGE_BOUNDS; i++)
        query.bounds[i] = cache_page_bound_make(arguments, cache_page_rows[i], now, gmtoffset);
    // When all sizes are chosen, minsize and maxsize keep the defaults of cache_page_query, and
    // the size fields are not read.
    query.allsizes = cache_page_argument(arguments, "allsizes") == "on";
    if (!query.allsizes) {
        query.minsize = cache_page_size(cache_page_argument(arguments, "minsize"), CACHE_PAGE_MINSIZE);
        query.maxsize = cache_page_size(cache_page_argument(arguments, "maxsize"), CACHE_PAGE_MAXSIZE);
    }
    return query;
}

uint32_t cache_page_percent(uint64_t bytes, uint64_t limit)
{
    uint64_t percent;

    // A zero limit gives 0 rather than dividing by zero.
    if (limit == 0)
        return 0;
    // bytes * 100 fits only up to UINT64_MAX / 100; 50 of 200 gives 5000 / 200 = 25. Larger values
    // take whole multiples of limit times 100, plus the remainder scaled down by a divisor of
    // about limit / 100.
    if (bytes <= UINT64_MAX / 100)
        percent = bytes * 100 / limit;
    else
        percent = bytes / limit * 100 + (bytes % limit) / (limit / 100 + 1);
    // Usage can exceed the limit many times over, so the result is clamped to UINT32_MAX to fit
    // the %u output.
    return percent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(percent);
}

// ---------------------------------------------------------------------------
// The page

// text HTML-escaped in mode flags, appended.
static void cache_page_escaped(Filebuf *page, const char *text, int flags)
{
    // string_to_html returns heap text that is freed here after it is copied into the page. A null
    // result is treated as an allocation failure.
    char *html = string_to_html(text, flags);
    if (html == nullptr)
        FATAL_ALLOC(strlen(text) + 1);
    page->Add(html, strlen(html));
    free(html);
}

static void cache_page_add(Filebuf *page, const char *text)
{
    page->Add(text, strlen(text));
}

// With the cache lock held: the dialog "Cache information".
static void cache_page_statistics(CacheSection *cache, Filebuf *page)
{
    cache_page_add(page, "<table class=\"bigdialog\">\n"
                         "<tr><td class=\"dialoghead\" colspan=\"2\">Cache information</td></tr>\n");
    // The memory limit is the CACHE_OPT_MEMSIZE option; a limit of zero shows 0%.
    page->Addf("<tr><td>Memory cache</td><td>%u entries / %u bytes / %u%% used</td></tr>\n",
               cache->mem_objects, cache->mem_bytes,
               cache_page_percent(cache->mem_bytes, cache->option_uint(CACHE_OPT_MEMSIZE)));
    for (const Store &store : cache->stores) {
        // Stores with an empty directory are left out of the table.
        if (store.directory.empty())
            continue;
        cache_page_add(page, "<tr><td>Disk cache ");
        cache_page_escaped(page, store.directory.c_str(), 0);
        page->Addf("</td><td>%d entries / %llu bytes / %u%% used</td></tr>\n", store.entries,
                   static_cast<unsigned long long>(store.used),
                   cache_page_percent(store.used, store.size_limit));
    }
    cache_page_add(page, "</table><br>\n");
}

// One row of the form: the date and time fields of a bound and its
// checkbox.
static void cache_page_bound_row(Filebuf *page, const cache_page_names &names,
                                 const cache_page_bound &bound)
{
    // The month and day selections come from bound.local, so the form shows the normalised fields
    // of the last query.
    page->Addf("<tr><td>%s</td><td>Date: <select name=\"%smonth\">\n", names.label, names.prefix);
    for (int i = 0; i < CALENDAR_MONTHS; i++)
        page->Addf(calendar_months[i].option, i == bound.local.tm_mon ? " selected" : "");
    page->Addf("</select><select name=\"%sday\">\n", names.prefix);
    for (int day = 1; day <= 31; day++)
        page->Addf("<option value=\"%d\"%s>%d</option>\n", day,
                   day == bound.local.tm_mday ? " selected" : "", day);
    // The year is widened to long long before 1900 is added, so a tm_year near INT_MAX cannot
    // overflow.
    page->Addf("</select> <input type=\"text\" name=\"%syear\" size=\"4\" value=\"%lld\">"
               " Time: <input type=\"text\" name=\"%shour\" size=\"2\" value=\"%02d\">:"
               "<input type=\"text\" name=\"%sminute\" size=\"2\" value=\"%02d\">"
               "%s<input type=\"checkbox\" name=\"%s\"%s></td></tr>\n",
               names.prefix, static_cast<long long>(bound.local.tm_year) + 1900,
               names.prefix, bound.local.tm_hour, names.prefix, bound.local.tm_min,
               names.check_label, names.checkbox, bound.checked ? " checked" : "");
}

// The search form, showing the query's bounds.
static void cache_page_form(Filebuf *page, const cache_page_query &query)
{
    // The hidden "show" field makes every submit of this form list the matching entries.
    cache_page_add(page, "<form action=\"cache\" method=\"POST\">"
                         "<input type=\"hidden\" name=\"show\" value=\"yes\">\n"
                         "<table class=\"bigdialog\">\n"
                         "<tr><td class=\"dialoghead\" colspan=\"2\">Regular expression match</td></tr>\n"
                         "<tr><td colspan=\"2\"><input type=\"text\" name=\"pattern\" size=\"80\" value=\"");
    cache_page_escaped(page, query.pattern.c_str(), 0);
    cache_page_add(page, "\"></td></tr>\n");
    for (int i = 0; i < CACHE_PAGE_BOUNDS; i++)
        cache_page_bound_row(page, cache_page_rows[i], query.bounds[i]);
    // minsize and maxsize are printed even when "All sizes" is checked; they then hold the query's
    // defaults.
    page->Addf("<tr><td>File size</td><td>All sizes:<input type=\"checkbox\" name=\"allsizes\"%s>"
               " <input type=\"text\" name=\"minsize\" size=\"10\" value=\"%u\"> -"
               " <input type=\"text\" name=\"maxsize\" size=\"10\" value=\"%u\"> bytes</td></tr>\n",
               query.allsizes ? " checked" : "", query.minsize, query.maxsize);
    page->Addf("<tr><td>Delete matches:</td><td><input type=\"checkbox\" name=\"delete\"%s></td></tr>\n"
               "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</table></form><br>\n",
               query.remove ? " checked" : "");
}

// Length of the key's scheme when it is followed by "://" and at most
// this long; -1 otherwise.
#define CACHE_PAGE_SCHEME_MAX 15

static int cache_page_scheme(const char *key)
{
    // Only the first "://" counts. A scheme longer than CACHE_PAGE_SCHEME_MAX characters, or a key
    // without "://", gives -1.
    const char *separator = strstr(key, "://");
    if (separator == nullptr || separator - key > CACHE_PAGE_SCHEME_MAX)
        return -1;
    return static_cast<int>(separator - key);
}

// One list row for entry (cache lock held): the link to its "cache" page,
// size, memory and disk marks, references.
static void cache_page_row(Filebuf *page, const CACHEMAP *entry, int row)
{
    int scheme = cache_page_scheme(entry->key);
    // The assert holds because cache_page_walk skips keys without a short scheme before it calls
    // this.
    assert(scheme >= 0);
    std::string href(entry->key, static_cast<size_t>(scheme));
    href += "://xx--cache.";
    href += entry->key + scheme + 3;

    // The row number alternates the listeven and listodd classes.
    page->Addf("<tr class=\"%s\"><td><a href=\"", row % 2 == 0 ? "listeven" : "listodd");
    cache_page_escaped(page, href.c_str(), 0);
    cache_page_add(page, "\">");
    cache_page_escaped(page, entry->key, 1);
    page->Addf("</a></td><td>%u</td><td>%s</td><td>%s</td><td>%d</td></tr>\n", entry->size,
               (entry->flags & CACHE_MEM) ? "yes" : "no", (entry->flags & CACHE_DISK) ? "yes" : "no",
               entry->refcount);
}

// true when the object's times and size lie within the query's bounds.
static bool cache_page_within(const CACHEMAP *entry, const cache_page_query &query)
{
    // All four time bounds and both size bounds are inclusive.
    const cache_page_bound *b = query.bounds;
    return entry->stored >= b[CACHE_PAGE_MODIFIED_AFTER].when &&
           entry->stored <= b[CACHE_PAGE_MODIFIED_BEFORE].when &&
           entry->accessed >= b[CACHE_PAGE_ACCESSED_AFTER].when &&
           entry->accessed <= b[CACHE_PAGE_ACCESSED_BEFORE].when &&
           entry->size >= query.minsize && entry->size <= query.maxsize;
}

cache_page_counts cache_page_walk(CacheSection *cache, const cache_page_query &query,
                                  regexp_t *pattern, Filebuf *page)
{
    cache_page_counts counts;

    // Every hash bucket is visited, and each chain is followed through chain_next.
    for (unsigned i = 0; i < CACHE_TABLE_SIZE; i++) {
        CACHEMAP *next;
        for (CACHEMAP *entry = cache->table[i].head; entry != nullptr; entry = next) {
            // Deleting unlinks the object from its chain and frees it.
            next = entry->chain_next;
            if (!cache_page_within(entry, query))
                continue;
            // Referenced entries are counted before the pattern test, so in_use also includes
            // entries that the pattern would have rejected. They are never deleted or listed.
            if (entry->refcount != 0) {
                counts.in_use++;
                continue;
            }
            // A nonzero reg_exec result means no match. A null pattern matches every entry.
            if (pattern != nullptr && reg_exec(pattern, entry->key) != 0)
                continue;
            // Deleted entries are not listed, so listed stays 0 while deleting. Deletion comes
            // before the scheme test, so keys without a short scheme can still be deleted.
            if (query.remove) {
                // invalidate_unlocked gives this reference back and, with
                // no other holder, deletes the object.
                entry->refcount++;
                cache->invalidate_unlocked(entry);
                continue;
            }
            // Keys without a short scheme are neither listed nor counted.
            if (cache_page_scheme(entry->key) < 0)
                continue;
            cache_page_row(page, entry, counts.listed++);
        }
    }
    return counts;
}

// With the cache lock held: the list, when the query asks for one.
static void cache_page_list(CacheSection *cache, Filebuf *page, const cache_page_query &query,
                            regexp_t *pattern)
{
    // Without show there is no walk, so the delete checkbox has no effect either.
    if (!query.show)
        return;
    cache_page_add(page, "<table class=\"list\">\n<tr class=\"listhead\"><td>URL</td><td>Size</td>"
                         "<td>Mem</td><td>Disk</td><td>Users</td></tr>\n");
    cache_page_counts counts = cache_page_walk(cache, query, pattern, page);
    page->Addf("<tr class=\"listhead\"><td>listed %d files</td>"
               "<td colspan=\"4\">another %d files that were in use</td></tr>\n</table>\n",
               counts.listed, counts.in_use);
}

void interface_page_cache(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    CacheSection *cache = cache_section;
    // now is read once, so the default bounds of all four rows share the same minute.
    cache_page_query query = cache_page_bounds(arguments, time(nullptr), gmtoffset);
    regexp_t *pattern = nullptr;

    // Compiled before the lock: a pattern that does not compile is logged
    // there and filters nothing.
    if (query.show && !query.pattern.empty())
        pattern = reg_compile(query.pattern.c_str(), REGEXP_ICASE);
    // Without a cache section, only the form is written, with no statistics or list. The pattern
    // is still freed.
    if (cache == nullptr) {
        cache_page_form(page, query);
        if (pattern != nullptr)
            reg_free(pattern);
        return;
    }
    // The lock is held across statistics, form and list, and is released before the pattern is
    // freed. A deletion during the walk happens inside this same hold.
    cache->mutex_lock();
    cache_page_statistics(cache, page);
    cache_page_form(page, query);
    cache_page_list(cache, page, query, pattern);
    cache->unlock();
    if (pattern != nullptr)
        reg_free(pattern);
}
