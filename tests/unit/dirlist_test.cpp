// FTP directory listings: parsing listing texts, sorting, filtering and
// freeing the lists, and the Last-Modified conversion shared with the
// cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "dirlist.h"
#include "filebuf.h"

#include "test_util.h"

namespace {

std::string fixture(const char *name)
{
    // The fixture directory is under the source tree named by TALLOWFEN_SOURCE_DIR.
    return std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/dirlist/" + name;
}

// Parses a fixture file.
dir_t *parse_file(const char *name)
{
    Filebuf buf;
    // A file that cannot be read fails the test, but its empty buffer is still parsed.
    EXPECT_GT(buf.Read(fixture(name).c_str()), 0) << name;
    return dir_list_parse(&buf);
}

dir_t *parse_text(const std::string &text)
{
    Filebuf buf;
    buf.Add(text.data(), text.size());
    return dir_list_parse(&buf);
}

int current_year()
{
    // The year now in local time: entries dated with a time of day instead of a year get this
    // year, which the table writes as year 0.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

std::vector<std::string> names(dir_t *list)
{
    std::vector<std::string> v;
    for (dir_t *e = list; e != nullptr; e = e->next)
        v.push_back(e->name);
    return v;
}

// What one entry of a fixture must give. year 0 = the current year.
struct Expect {
    const char *name;
    int type;
    const char *owner;
    const char *group;
    uint32_t size;
    int year, month, day, hour, minute;
    int link = 0;
};

struct ParseCase {
    const char *file;
    int unparsable;                 // "unparsable" lines logged
    std::vector<Expect> entries;
};

} // namespace

TEST(DirlistParse, FixturesTable)
{
    const std::vector<ParseCase> cases = {
        // CR LF, a "total" line, a directory dated with a time of day whose
        // name holds a (doubled) space, a file with a year, a link.
        {"pyftpdlib.txt", 0,
         {{"my docs/", 1, "ftpuser", "ftpgroup", 4096, 0, 3, 7, 9, 15},
          {"readme.txt", 0, "ftpuser", "ftpgroup", 120, 2023, 1, 5, 0, 0},
          {"latest", 0, "ftpuser", "ftpgroup", 9, 2024, 2, 10, 0, 0, 1}}},
        // Numeric owners, "TOTAL", sizes at and past 32 bits, digits then
        // letters, a link whose text starts with its arrow.
        {"numeric.txt", 0,
         {{"empty", 0, "1000", "1000", 0, 1999, 12, 31, 0, 0},
          {"max", 0, "1000", "1000", 4294967295u, 2020, 6, 15, 0, 0},
          {"huge", 0, "1000", "1000", 4294967295u, 2020, 6, 15, 0, 0},
          {"fivegig", 0, "1000", "1000", 4294967295u, 2020, 6, 15, 0, 0},
          {"digits", 0, "1000", "1000", 12, 2020, 6, 15, 0, 0},
          {"-> x", 0, "1000", "1000", 4, 2020, 6, 15, 0, 0, 1}}},
        // No group column: every line read that way.
        {"nogroup.txt", 0,
         {{"nogroup.bin", 0, "owner", "unknown", 1234, 2021, 7, 4, 0, 0},
          {"sub/", 1, "owner", "unknown", 512, 2021, 8, 9, 0, 0}}},
        // A first line of 7 fields makes every line unparsable.
        {"seven.txt", 3, {}},
        // A short line after a 9-field first line is refused alone.
        {"short.txt", 1,
         {{"long.txt", 0, "owner", "group", 77, 2021, 7, 4, 0, 0},
          {"after.txt", 0, "owner", "group", 88, 2021, 7, 5, 0, 0}}},
    };

    // The logged unparsable lines are counted before and after parsing, so lines left by earlier
    // tests do not count.
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.file);
        int before = ring_lines_with("FTP: unparsable ftp dir entry: ");
        dir_t *list = parse_file(c.file);
        EXPECT_EQ(ring_lines_with("FTP: unparsable ftp dir entry: ") - before, c.unparsable);

        dir_t *e = list;
        // Entries are checked in list order, each with its back link pointing to the one before.
        for (const Expect &x : c.entries) {
            ASSERT_NE(e, nullptr) << x.name;
            EXPECT_STREQ(e->name, x.name);
            EXPECT_EQ(e->type, x.type) << x.name;
            EXPECT_STREQ(e->owner, x.owner);
            EXPECT_STREQ(e->group, x.group);
            EXPECT_EQ(e->size, x.size) << x.name;
            EXPECT_EQ(e->link, x.link) << x.name;
            EXPECT_EQ(e->time.tm_year + 1900, x.year ? x.year : current_year()) << x.name;
            EXPECT_EQ(e->time.tm_mon + 1, x.month) << x.name;
            EXPECT_EQ(e->time.tm_mday, x.day) << x.name;
            EXPECT_EQ(e->time.tm_hour, x.hour) << x.name;
            EXPECT_EQ(e->time.tm_min, x.minute) << x.name;
            // A copy with tm_isdst -1, since mktime normalises its argument; when must equal the
            // entry's fields read as local time.
            struct tm local = e->time;
            local.tm_isdst = -1;
            EXPECT_EQ(e->when, mktime(&local)) << x.name;
            EXPECT_TRUE(e->next == nullptr || e->next->prev == e);
            e = e->next;
        }
        // The list has no entries beyond those expected.
        EXPECT_EQ(e, nullptr);
        dir_list_free(list);
    }
}

TEST(DirlistParse, ModeTypeAndUnparsableLineText)
{
    // "drwxr-x---" gives mode 0750 and type 1; "-rwsr-xr-x" gives 04755, the s counting as setuid
    // plus owner execute.
    dir_t *list = parse_text("drwxr-x--- 2 o g 10 Jan 01 2020 d\n"
                             "-rwsr-xr-x 1 o g 10 Jan 01 2020 f\n"
                             "short line\n");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->mode, 0750u);
    EXPECT_EQ(list->type, 1);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->mode, 04755u);
    EXPECT_EQ(list->next->type, 0);
    // The logged line holds the refused text itself.
    EXPECT_EQ(ring_lines_with("FTP: unparsable ftp dir entry: short line"), 1);
    // Freeing from the second entry frees the whole list, as the DirlistFree test relies on.
    dir_list_free(list->next);
}

TEST(DirlistParse, HostileTexts)
{
    // NUL bytes end the line; a date in another form (short of fields
    // alone, or read as junk without harm); a long name; empty and
    // blank-only lines; nothing at all.
    std::string text = "-rw-r--r-- 1 o g 5 Jan 01 2020 a";
    // The NUL ends the first line, so "hidden" up to the newline is skipped. The ISO-dated line
    // has two fields too few and is refused, empty and blank lines give nothing, and with one more
    // field the date is read as junk and the name is "c".
    text += '\0';
    text += "hidden\n-rw-r--r-- 1 o g 5 2024-01-01 12:00 b\n\n   \n";
    text += "-rw-r--r-- 1 o g 5 2024-01-01 12:00 b c\n";
    // A name of 100000 bytes is kept whole.
    text += "-rw-r--r-- 1 o g 5 Jan 01 2020 " + std::string(100000, 'n') + "\n";
    dir_t *list = parse_text(text);
    std::vector<std::string> v = names(list);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], "a");
    EXPECT_EQ(v[1], "c");
    EXPECT_EQ(v[2].size(), 100000u);
    dir_list_free(list);

    // Empty text and a null buffer both give a null list.
    EXPECT_EQ(parse_text(""), nullptr);
    EXPECT_EQ(dir_list_parse(nullptr), nullptr);
}

namespace {

// The sort as the table describes it: passes of neighbour exchanges until
// one pass exchanges nothing.
bool reference_out_of_order(const dir_t *a, const dir_t *b, int order, int field)
{
    // Field 1 is the name without case, field 2 the size with directories before files when
    // ascending, field 3 the time; order 0 ascends and 1 descends. Any other field is never out of
    // order.
    if (field == 1)
        return order == 0 ? strcasecmp(a->name, b->name) > 0 : strcasecmp(a->name, b->name) < 0;
    if (field == 2) {
        if (order == 0)
            return (a->type == 0 && b->type == 1) || (a->type == b->type && b->size < a->size);
        return (a->type == 1 && b->type == 0) || (a->type == b->type && b->size > a->size);
    }
    if (field == 3)
        return order == 0 ? b->when < a->when : b->when > a->when;
    return false;
}

std::vector<dir_t *> reference_sort(std::vector<dir_t *> v, int order, int field)
{
    // Equal neighbours are never exchanged, so ties keep their first order, and the sort under
    // test must keep them the same way.
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (size_t i = 0; i + 1 < v.size(); i++) {
            if (reference_out_of_order(v[i], v[i + 1], order, field)) {
                std::swap(v[i], v[i + 1]);
                exchanged = true;
            }
        }
    }
    return v;
}

// A random list with few distinct names (differing in case), sizes and
// dates, so that ties are common.
dir_t *random_list(std::mt19937 &rng, int count)
{
    // Names differ only in case ("a" and "A") so the name sort has ties; "a/" also appears.
    static const char *const pool[] = {"a", "A", "b", "B.txt", "c", "a/"};
    dir_t *list = nullptr, *last = nullptr;
    for (int i = 0; i < count; i++) {
        struct tm t = {};
        t.tm_year = 120;
        // Two months and three days give six dates, and sizes are 0, 100, 200 or 300, so ties are
        // common on every field.
        t.tm_mon = (int)(rng() % 2);
        t.tm_mday = 1 + (int)(rng() % 3);
        int type = (int)(rng() % 2);
        // Passing the last entry appends at the end; the call returns the new entry.
        last = dir_list_add(last, type, 0644, "o", "g", (uint32_t)(rng() % 4) * 100, &t,
                            pool[rng() % 6]);
        if (list == nullptr)
            list = last;
    }
    return list;
}

std::vector<dir_t *> as_vector(dir_t *list)
{
    std::vector<dir_t *> v;
    for (dir_t *e = list; e != nullptr; e = e->next)
        v.push_back(e);
    return v;
}

} // namespace

TEST(DirlistSort, MatchesReferenceBubbleSortForEveryPair)
{
    std::mt19937 rng(12);
    for (int round = 0; round < 40; round++) {
        for (int order = 0; order <= 1; order++) {
            for (int field = 1; field <= 3; field++) {
                // Lists of 1 to 25 entries, for every order and field.
                dir_t *list = random_list(rng, 1 + round % 25);
                std::vector<dir_t *> expected = reference_sort(as_vector(list), order, field);
                // The sort can return a different first entry; that entry's prev must be null and
                // every other prev must point to the entry before it.
                dir_t *sorted = dir_list_sort(list, order, field);
                std::vector<dir_t *> got = as_vector(sorted);
                ASSERT_EQ(got, expected) << "order " << order << " field " << field;
                EXPECT_EQ(sorted->prev, nullptr);
                for (size_t i = 1; i < got.size(); i++)
                    ASSERT_EQ(got[i]->prev, got[i - 1]);
                dir_list_free(sorted);
            }
        }
    }
}

TEST(DirlistSort, UnknownFieldOrOrderEmptyAndSingle)
{
    std::mt19937 rng(3);
    dir_t *list = random_list(rng, 10);
    std::vector<dir_t *> before = as_vector(list);
    // Fields 0 and 4 and orders -1 and 2 are outside the ranges, so the same head and order come
    // back.
    for (auto [order, field] : {std::pair{0, 0}, {1, 0}, {0, 4}, {-1, 1}, {2, 2}}) {
        EXPECT_EQ(dir_list_sort(list, order, field), list);
        EXPECT_EQ(as_vector(list), before);
    }
    dir_list_free(list);

    // A null list gives null, and a single entry comes back as it is, with no links.
    EXPECT_EQ(dir_list_sort(nullptr, 0, 1), nullptr);
    dir_t *one = random_list(rng, 1);
    EXPECT_EQ(dir_list_sort(one, 1, 2), one);
    EXPECT_EQ(one->next, nullptr);
    EXPECT_EQ(one->prev, nullptr);
    dir_list_free(one);
}

TEST(DirlistSort, SizeOrdersDirectoriesAndTies)
{
    dir_t *list = parse_text("-rw-r--r-- 1 o g 30 Jan 01 2020 f30\n"
                             "drwxr-xr-x 1 o g 10 Jan 01 2020 d10\n"
                             "-rw-r--r-- 1 o g 5 Jan 01 2020 f5\n"
                             "-rw-r--r-- 1 o g 5 Jan 01 2020 g5\n");
    // Ascending puts the directory first despite its size, then sizes ascending with the tie of 5
    // in list order; descending reverses sizes and puts the directory last.
    list = dir_list_sort(list, 0, 2);
    EXPECT_EQ(names(list), (std::vector<std::string>{"d10/", "f5", "g5", "f30"}));
    list = dir_list_sort(list, 1, 2);
    EXPECT_EQ(names(list), (std::vector<std::string>{"f30", "f5", "g5", "d10/"}));
    dir_list_free(list);
}

TEST(DirlistFilter, MatchesWithoutCaseBadPatternAndNoMatch)
{
    const char *text = "-rw-r--r-- 1 o g 1 Jan 01 2020 Alpha.TXT\n"
                       "-rw-r--r-- 1 o g 1 Jan 01 2020 beta.bin\n"
                       "-rw-r--r-- 1 o g 1 Jan 01 2020 gamma.txt\n";
    dir_t *list = parse_text(text);
    // Matching ignores case, so "Alpha.TXT" passes, and the new head's prev is null.
    list = dir_list_filter(list, "\\.txt$");
    EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha.TXT", "gamma.txt"}));
    EXPECT_EQ(list->prev, nullptr);
    list = dir_list_filter(list, "^g");
    EXPECT_EQ(names(list), (std::vector<std::string>{"gamma.txt"}));
    EXPECT_EQ(list->prev, nullptr);
    // A pattern that does not compile leaves the list as it was.
    list = dir_list_filter(list, "(unclosed");
    EXPECT_EQ(names(list), (std::vector<std::string>{"gamma.txt"}));
    // A pattern matching nothing gives null; so does a null list.
    EXPECT_EQ(dir_list_filter(list, "nothing"), nullptr);

    EXPECT_EQ(dir_list_filter(nullptr, "x"), nullptr);
}

TEST(DirlistFree, NullAndFromTheMiddle)
{
    // A null list is accepted.
    dir_list_free(nullptr);
    dir_t *list = parse_text("-rw-r--r-- 1 o g 1 Jan 01 2020 a\n"
                             "-rw-r--r-- 1 o g 1 Jan 01 2020 b\n"
                             "-rw-r--r-- 1 o g 1 Jan 01 2020 c\n");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    dir_list_free(list->next);   // the sanitizer build reports any entry left
}

TEST(DirlistAdd, AppendsAtTheEndAndMarksDirectories)
{
    struct tm t = {};
    t.tm_year = 121;
    t.tm_mday = 1;
    // A directory's name gets a trailing "/" unless it already ends in one, so "d" becomes "d/"
    // while "e/" stays.
    dir_t *first = dir_list_add(nullptr, 1, 0755, "o", "g", 0, &t, "d");
    dir_t *second = dir_list_add(first, 0, 0644, "o", "g", 1, &t, "f");
    // Passing the first entry still appends after the last, so the third entry follows the second.
    dir_t *third = dir_list_add(first, 1, 0755, "o", "g", 2, &t, "e/");
    EXPECT_EQ(names(first), (std::vector<std::string>{"d/", "f", "e/"}));
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->prev, second);
    dir_list_free(third);
}

TEST(DirlistTime, LastModifiedHelperInTwoZones)
{
    const char *saved = getenv("TZ");
    // The value is copied at once, since the setenv calls below can invalidate the pointer getenv
    // returned.
    std::string old = saved ? saved : "";

    // Berlin is checked in two seasons, one with daylight saving and one without, alongside UTC.
    struct Zone { const char *tz; const char *text; int year, mon, day, hour; };
    for (const Zone &z : {Zone{"UTC", "Tue, 15 Jul 2025 10:20:30 GMT", 2025, 6, 15, 10},
                          Zone{"Europe/Berlin", "Tue, 15 Jul 2025 10:20:30 GMT", 2025, 6, 15, 10},
                          Zone{"Europe/Berlin", "Wed, 15 Jan 2025 10:20:30 GMT", 2025, 0, 15, 10}}) {
        SCOPED_TRACE(std::string(z.tz) + " " + z.text);
        setenv("TZ", z.tz, 1);
        tzset();
        struct tm t = {};
        t.tm_year = z.year - 1900;
        t.tm_mon = z.mon;
        t.tm_mday = z.day;
        t.tm_hour = z.hour;
        t.tm_min = 20;
        t.tm_sec = 30;
        t.tm_isdst = -1;
        // The helper must equal mktime of the same fields in the current zone with tm_isdst -1.
        EXPECT_EQ(cache_lastmodified_parse(z.text), mktime(&t));

        // A listing entry's time, written as the response's Last-Modified
        // and read back, equals its own conversion: summer dates included.
        struct tm parsed = {};
        parsed.tm_year = z.year - 1900;
        parsed.tm_mon = z.mon;
        parsed.tm_mday = z.day;
        parsed.tm_hour = z.hour;
        parsed.tm_min = 20;
        parsed.tm_sec = 30;
        dir_t *e = dir_list_add(nullptr, 0, 0644, "o", "g", 1, &parsed, "f");
        char text[64];
        // Writes the entry's time in the Last-Modified form; reading it back must give the entry's
        // own when.
        dir_time_format(e, text, sizeof(text));
        EXPECT_STREQ(text, z.text);
        EXPECT_EQ(cache_lastmodified_parse(text), e->when);
        dir_list_free(e);
    }
    // Text that is not a date and a null pointer both give -1.
    EXPECT_EQ(cache_lastmodified_parse("not a date"), -1);
    EXPECT_EQ(cache_lastmodified_parse(nullptr), -1);

    // TZ is put back as it was, or unset if it was unset, and tzset makes the library reread it.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
