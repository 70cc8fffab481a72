// FTP directory listings (see dirlist.h).
#include "dirlist.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "timewin.h"

// Fields a listing line needs before its name in each layout: without a
// group column (permissions, links, owner, size, three date fields) and
// with one.
#define DIR_FIELDS_NOGROUP 7
#define DIR_FIELDS_GROUP 8

static dir_t *dir_entry_add(dir_t *list, int type, uint32_t mode, const char *owner,
                            const char *group, uint32_t size, const struct tm *time,
                            time_t when, const char *name);

/* ------------------------------------------------------------ parsing --- */

// The size column: decimal digits, saturating at DIR_SIZE_MAX; reading
// stops at the first other character (so "12abc" is 12).
static uint32_t dir_size_parse(const char *text)
{
    uint64_t value = 0;

    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (uint64_t)(*p - '0');
        if (value > DIR_SIZE_MAX)
            return DIR_SIZE_MAX;
    }
    return (uint32_t) value;
}

// The three date fields (month, day, year or time of day) into a zeroed
// calendar time; a time of day takes the current year.
static void dir_date_parse(char **fields, int current_year, struct tm *out)
{
    char text[128];

    memset(out, 0, sizeof(*out));
    snprintf(text, sizeof(text), "%s %s %s", fields[0], fields[1], fields[2]);
    if (strchr(fields[2], ':') != nullptr) {
        strptime(text, "%b %d %H:%M", out);
        out->tm_year = current_year;
    } else {
        strptime(text, "%b %d %Y", out);
    }
}

// The name: the name field and all after it joined with single blanks; a
// link's text is cut before its arrow unless the arrow opens the text; the
// name ends at the first CR or LF. A new string.
static char *dir_name_parse(char **fields, int link)
{
    char *name = array_merge(fields, ' ');

    if (name == nullptr)
        FATAL_ALLOC(1);
    if (link) {
        char *arrow = strstr(name, "->");
        if (arrow != nullptr && arrow != name)
            arrow[-1] = '\0';
    }
    name[strcspn(name, "\r\n")] = '\0';
    return name;
}

// Fields of the first line before a lone "->".
static int dir_layout_count(char **fields)
{
    int n = 0;

    while (fields[n] != nullptr && strcmp(fields[n], "->") != 0)
        n++;
    return n;
}

// The local-time conversions of one parse, by calendar fields: listings
// repeat dates, and each mktime reads the zone again. Lives on the stack
// of dir_list_parse.
typedef std::unordered_map<uint64_t, time_t> dir_when_memo;

// mktime of the fields as they were parsed, daylight saving left to the
// system; the same fields give the same value within one parse.
static time_t dir_when(const struct tm *time, dir_when_memo *memo)
{
    struct tm local = *time;
    uint64_t key = ((((((uint64_t)(uint32_t) time->tm_year * 16 + (uint32_t) time->tm_mon) * 32 +
                       (uint32_t) time->tm_mday) * 32 + (uint32_t) time->tm_hour) * 64 +
                     (uint32_t) time->tm_min) * 64) + (uint32_t) time->tm_sec;
    bool plain = time->tm_mon >= 0 && time->tm_mon < 16 && time->tm_mday >= 0 && time->tm_mday < 32 &&
                 time->tm_hour >= 0 && time->tm_hour < 32 && time->tm_min >= 0 && time->tm_min < 64 &&
                 time->tm_sec >= 0 && time->tm_sec < 64 && time->tm_year >= 0;

    if (memo != nullptr && plain) {
        auto found = memo->find(key);
        if (found != memo->end())
            return found->second;
    }
    local.tm_isdst = -1;
    time_t when = local_time_make(&local);
    if (memo != nullptr && plain)
        (*memo)[key] = when;
    return when;
}

// One line in the fixed layout: the new last entry, or null (logged) when
// the line does not fit it.
static dir_t *dir_line_parse(dir_t *last, const char *line, char **fields, int columns,
                             int current_year, dir_when_memo *memo)
{
    int before_name = columns == 8 ? DIR_FIELDS_NOGROUP : DIR_FIELDS_GROUP;
    int group = columns == 8 ? 0 : 1;
    struct tm time;

    if (columns <= 7 || array_length(fields) <= before_name) {
        putlog(LOG_ERROR, "FTP: unparsable ftp dir entry: %s", line);
        return nullptr;
    }

    const char *perms = fields[0];
    const char *owner = fields[2];
    const char *grp = group ? fields[3] : "unknown";
    uint32_t size = dir_size_parse(fields[3 + group]);
    dir_date_parse(fields + 4 + group, current_year, &time);
    char *name = dir_name_parse(fields + before_name, perms[0] == 'l');

    dir_t *entry = dir_entry_add(last, perms[0] == 'd' ? 1 : 0, mode_parse(perms), owner, grp,
                                 size, &time, dir_when(&time, memo), name);
    entry->link = perms[0] == 'l' ? 1 : 0;
    free(name);
    return entry;
}

dir_t *dir_list_parse(Filebuf *buffer)
{
    time_t now = time(nullptr);
    struct tm local;
    dir_t *first = nullptr, *last = nullptr;
    int columns = -1;
    STACK_T *lines;
    dir_when_memo memo;

    if (buffer == nullptr)
        return nullptr;
    local_time_cached(now, &local);
    lines = buffer->to_stack();

    for (STACK_T *l = lines; l != nullptr; l = l->next) {
        if (l->line[0] == '\0' || strncasecmp(l->line, "total", 5) == 0)
            continue;
        char **fields = string_break(l->line, ' ');
        if (fields == nullptr || fields[0] == nullptr || fields[0][0] == '\0') {
            array_free(fields);
            continue;
        }
        if (columns == -1)
            columns = dir_layout_count(fields);

        dir_t *entry = dir_line_parse(last, l->line, fields, columns, local.tm_year, &memo);
        array_free(fields);
        if (entry == nullptr)
            continue;
        last = entry;
        if (first == nullptr)
            first = entry;
    }
    stack_free(lines);
    return first;
}

/* ------------------------------------------------------- list upkeep --- */

// The entry is made here and freed by dir_list_free(). when is the local
// time of the calendar fields.
static dir_t *dir_entry_add(dir_t *list, int type, uint32_t mode, const char *owner,
                            const char *group, uint32_t size, const struct tm *time,
                            time_t when, const char *name)
{
    dir_t *entry = static_cast<dir_t *>(xmalloc(sizeof(dir_t)));
    size_t length;

    if (entry == nullptr)
        FATAL_ALLOC(sizeof(dir_t));
    memset(entry, 0, sizeof(*entry));
    entry->type = type;
    entry->mode = mode;
    entry->size = size;
    entry->time = *time;
    entry->when = when;

    length = strlen(name);
    entry->owner = xstrdup(owner);
    entry->group = xstrdup(group);
    entry->name = static_cast<char *>(xmalloc(length + 2));
    if (entry->owner == nullptr || entry->group == nullptr || entry->name == nullptr)
        FATAL_ALLOC(length + 2);
    memcpy(entry->name, name, length + 1);
    if (type == 1 && (length == 0 || name[length - 1] != '/'))
        strcpy(entry->name + length, "/");

    if (list != nullptr) {
        while (list->next != nullptr)
            list = list->next;
        list->next = entry;
        entry->prev = list;
    }
    return entry;
}

dir_t *dir_list_add(dir_t *list, int type, uint32_t mode, const char *owner,
                    const char *group, uint32_t size, const struct tm *time,
                    const char *name)
{
    return dir_entry_add(list, type, mode, owner, group, size, time, dir_when(time, nullptr), name);
}

void dir_list_free(dir_t *entry)
{
    if (entry == nullptr)
        return;
    while (entry->prev != nullptr)
        entry = entry->prev;
    while (entry != nullptr) {
        dir_t *next = entry->next;
        free(entry->owner);
        free(entry->group);
        free(entry->name);
        free(entry);
        entry = next;
    }
}

/* ------------------------------------------------------------ sorting --- */

// Whether the neighbours a, b stand out of order.
static bool dir_out_of_order(const dir_t *a, const dir_t *b, int order, int field)
{
    switch (field) {
    case 1:
        return order == 0 ? strcasecmp(a->name, b->name) > 0
                          : strcasecmp(a->name, b->name) < 0;
    case 2:
        if (a->type != b->type)
            return order == 0 ? a->type == 0 : a->type == 1;
        return order == 0 ? b->size < a->size : b->size > a->size;
    case 3:
        return order == 0 ? b->when < a->when : b->when > a->when;
    default:
        return false;
    }
}

// A stable sort whose relation is "b before a is out of order" gives the
// order that repeated neighbour exchanges of out-of-order pairs give.
dir_t *dir_list_sort(dir_t *list, int order, int field)
{
    std::vector<dir_t *> entries;

    if (list == nullptr)
        return nullptr;
    if ((order != 0 && order != 1) || field < 1 || field > 3)
        return list;
    for (dir_t *e = list; e != nullptr; e = e->next)
        entries.push_back(e);
    std::stable_sort(entries.begin(), entries.end(), [order, field](dir_t *a, dir_t *b) {
        return dir_out_of_order(b, a, order, field);
    });

    for (size_t i = 0; i < entries.size(); i++) {
        entries[i]->prev = i > 0 ? entries[i - 1] : nullptr;
        entries[i]->next = i + 1 < entries.size() ? entries[i + 1] : nullptr;
    }
    return entries[0];
}

/* ---------------------------------------------------------- filtering --- */

dir_t *dir_list_filter(dir_t *list, const char *pattern)
{
    regexp_t *regex = reg_compile(pattern, REGEXP_ICASE);
    dir_t *first = list;

    if (regex == nullptr)
        return list;
    for (dir_t *e = list; e != nullptr;) {
        dir_t *next = e->next;
        if (reg_exec(regex, e->name) != 0) {
            if (e->prev != nullptr)
                e->prev->next = e->next;
            else
                first = e->next;
            if (e->next != nullptr)
                e->next->prev = e->prev;
            e->next = e->prev = nullptr;
            dir_list_free(e);
        }
        e = next;
    }
    reg_free(regex);
    return first;
}

/* -------------------------------------------------------------- times --- */

void dir_time_format(const dir_t *entry, char *out, size_t size)
{
    struct tm fields = entry->time;

    // strptime leaves the weekday unset for the listing formats: timegm
    // fills it (and the day of the year) from the calendar fields.
    timegm(&fields);
    if (strftime(out, size, "%a, %d %b %Y %T GMT", &fields) == 0 && size > 0)
        out[0] = '\0';
}
