// FTP directory listings: the text an FTP server sends for LIST, in the
// long format of the Unix listing command, turned into a doubly linked list
// of dir_t entries that can be sorted, filtered and freed.
//
// The FTP gateway parses every listing it reads; the listing page reads
// the list directly. A list belongs to the one thread that parsed it and
// has no lock.
#pragma once

#include <cstdint>
#include <ctime>

class Filebuf;

// Largest size a listing can announce; a larger one is read as this.
#define DIR_SIZE_MAX 4294967295u

// One entry of a listing. Made by dir_list_add() (dir_list_parse() calls
// it), owned by the list it is linked into; the entry and its three
// strings are freed together by dir_list_free().
struct dir_t {
    dir_t *next;        // following entry, null at the end
    dir_t *prev;        // preceding entry, null at the start
    int type;           // 1 a directory (permissions begin with "d"), else 0
    uint32_t mode;      // permission bits, by mode_parse()
    char *owner;        // owner column
    char *group;        // group column, or "unknown" without one
    uint32_t size;      // size column, DIR_SIZE_MAX when it does not fit
    struct tm time;     // the date columns as parsed
    time_t when;        // time as local time, daylight saving left to the system
    char *name;         // a directory's name always ends with "/"
    int link;           // 1 when the permissions begin with "l": size is the link's own
};

// The first entry of a new list from the listing text, or null when no
// line gave an entry. Lines that do not fit the layout are logged and
// passed over.
dir_t *dir_list_parse(Filebuf *buffer);
// Appends a new entry (copies of the strings) after the last entry of the
// list that list belongs to, or starts a list when list is null. Returns
// the new entry.
dir_t *dir_list_add(dir_t *list, int type, uint32_t mode, const char *owner,
                    const char *group, uint32_t size, const struct tm *time,
                    const char *name);
// Sorts the list (order 0 ascending, 1 descending; field 1 name, 2 size,
// 3 date) keeping the order of equal keys; another order or field leaves
// it as it is. Returns the new first entry (null for an empty list).
dir_t *dir_list_sort(dir_t *list, int order, int field);
// Keeps only the entries whose name matches the pattern (without regard to
// case); a pattern that does not compile leaves the list as it is. Returns
// the new first entry, null when nothing matched.
dir_t *dir_list_filter(dir_t *list, const char *pattern);
// Frees the whole list that entry belongs to; null does nothing.
void dir_list_free(dir_t *entry);

// Writes the entry's time as "%a, %d %b %Y %T GMT" into out (the weekday
// computed from the calendar fields): the response's Last-Modified, which
// the cache converts with cache_lastmodified_parse like any other.
void dir_time_format(const dir_t *entry, char *out, size_t size);
