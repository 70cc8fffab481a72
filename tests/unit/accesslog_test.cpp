// The access and extended logs: LogEntry's fields and code texts, the two
// line formats, the legends, the open-failure lines, rotation by size and
// many writers at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "log.h"
#include "logentry.h"
#include "test_util.h"
#include "timewin.h"
#include "test_threads.h"

namespace {

// Tue Nov 14 22:13:20 UTC 2023.
const time_t T0 = 1700000000;

// The time the fake clock hands out; set_clock writes it, and the expected-line helpers read it
// back for the elapsed time and the date.
struct timeval fake_now;

// Installed as logentry_clock in SetUp, so every time a LogEntry takes (at construction, at Reset,
// and as the end time when it builds or writes a line) comes from fake_now. That makes the lines
// reproducible.
void fake_clock(struct timeval *now)
{
    *now = fake_now;
}

// Moving the clock between constructing an entry and building its line sets the elapsed time. For
// example, a start of T0 + 42000 µs and a clock at T0 + 1 s + 542000 µs give 1500 ms.
void set_clock(time_t sec, suseconds_t usec)
{
    fake_now.tv_sec = sec;
    fake_now.tv_usec = usec;
}

// lstat also succeeds for a directory or a dangling link. The rotation and open tests use it only
// to see whether a log path was removed or never made.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Takes ownership of a built line.
std::string take(char *line)
{
    // The EXPECT records the failure without stopping the test. Returning an empty string lets the
    // caller's comparisons still run and fail visibly instead of dereferencing null.
    EXPECT_NE(line, nullptr);
    if (line == nullptr)
        return "";
    // The built line is heap memory the caller owns, so it is copied before free releases it.
    std::string s(line);
    free(line);
    return s;
}

// The pieces of a file between its newlines.
std::vector<std::string> split(const std::string &content)
{
    // The text after the last newline is always a piece. A record starts with "\n" and the legend
    // ends with one, so a file holding the legend and N records splits into N + 2 pieces, the
    // second of them empty.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            parts.push_back(content.substr(start));
            return parts;
        }
        parts.push_back(content.substr(start, end - start));
        start = end + 1;
    }
}

// Resets the writer's globals so the next Write or apache_Write opens its path again, possibly
// creating the file and writing a legend. The size counters restart from zero for the rotation
// checks.
void close_logs()
{
    if (slogfd != -1)
        close(slogfd);
    if (elogfd != -1)
        close(elogfd);
    slogfd = -1;
    elogfd = -1;
    slogsize = 0;
    elogsize = 0;
}

// Each test gets its own temporary directory for the two logs, a UTC zone, and a fake clock
// starting at T0 + 42000 µs. TearDown puts every global it touched back.
class AccessLog : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        // The extended line's date and stamp_of both go through localtime, so fixing the zone
        // makes the expected dates the UTC ones written in the tests.
        setenv("TZ", "UTC", 1);
        tzset();
        set_clock(T0, 42000);
        logentry_clock = fake_clock;

        char tmpl[] = "/tmp/accesslog_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        access = dir + "/access.log";
        extended = dir + "/extended.log";
        // Any descriptor left open from an earlier test would keep writing to that test's file, so
        // the logs are closed before the new paths are set.
        close_logs();
        // snprintf bounds the copy by the size of the global path buffers; a longer path would be
        // cut rather than overflow them.
        snprintf(slogfile, sizeof(slogfile), "%s", access.c_str());
        snprintf(elogfile, sizeof(elogfile), "%s", extended.c_str());

        // The same values TearDown restores. With PROCESS_OLD_LOGS at 0, the rotation test expects
        // a full log to be removed rather than kept.
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        log_capture.start();
    }

    // Restores the globals one by one, including the open hook that a test may have replaced, so a
    // later test starts from the defaults. Then it removes the directory with everything written
    // into it.
    void TearDown() override
    {
        close_logs();
        slogfile[0] = '\0';
        elogfile[0] = '\0';
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = 0;
        logentry_clock = logentry_clock_default;
        compat_calls = compat_calls_default;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A refused request that started 42 ms into T0 and took 1.5 s.
    void fill(LogEntry &e)
    {
        // Every string field gets a value other than "-", so Reset's effect on each field can be
        // told apart.
        logentry_set(&e.client, "10.0.0.1");
        logentry_set(&e.method, "GET");
        logentry_set(&e.url, "http://example.com/a");
        logentry_set(&e.user, "alice");
        logentry_set(&e.peer, "tallowfen");
        logentry_set(&e.mime, "text/html");
        logentry_set(&e.useragent, "Mozilla \"5\"");
        logentry_set(&e.referer, "http://ref/");
        logentry_set(&e.filter, "urlfilter");
        logentry_set(&e.reason, "blocked site");
        logentry_set(&e.profiles, "p1,p2");
        logentry_set(&e.interface_ip, "192.168.1.1");
        logentry_set(&e.interface_port, "8080");
        e.clientid = 7;
        // By the code tables below, cache code 9 reads TCP_DENIED and peer code 1 reads DIRECT.
        e.set_cachecode(9).set_peercode(1);
        e.status = 403;
        e.size = 512;
        // Set last, after the constructor took the start time T0 + 42000 µs, so the end time is
        // 1500 ms later.
        set_clock(T0 + 1, 542000);
    }

    // The temporary directory and the paths of the two logs inside it, copied into slogfile and
    // elogfile in SetUp.
    std::string dir;
    std::string access;
    std::string extended;
};

// ---------------------------------------------------------------------------
// Record fields

struct string_field {
    // Names the field in failure messages.
    const char *name;
    // A pointer to member, so a single loop can read any string field of any entry through
    // e.*f.field.
    char *LogEntry::*field;
    // What the constructor puts in the field.
    const char *constructed;
    // Whether Reset leaves the field's value as it was.
    bool kept_by_reset;
};

// The interface fields alone start empty rather than "-". The kept fields are those describing the
// connection rather than the request.
const string_field string_fields[] = {
    {"client", &LogEntry::client, "-", true},
    {"method", &LogEntry::method, "-", false},
    {"url", &LogEntry::url, "-", false},
    {"user", &LogEntry::user, "-", true},
    {"peer", &LogEntry::peer, "-", false},
    {"mime", &LogEntry::mime, "-", false},
    {"useragent", &LogEntry::useragent, "-", true},
    {"referer", &LogEntry::referer, "-", true},
    {"filter", &LogEntry::filter, "-", false},
    {"reason", &LogEntry::reason, "-", false},
    {"profiles", &LogEntry::profiles, "-", false},
    {"interface_ip", &LogEntry::interface_ip, "", true},
    {"interface_port", &LogEntry::interface_port, "", true},
};

// Every string field must be allocated, never null, from construction. The start time is taken
// from the fake clock as set in SetUp.
TEST_F(AccessLog, ConstructorSetsTheStartValues)
{
    LogEntry e;

    for (const string_field &f : string_fields) {
        ASSERT_NE(e.*f.field, nullptr) << f.name;
        EXPECT_STREQ(e.*f.field, f.constructed) << f.name;
    }
    EXPECT_EQ(e.cache_code, 0);
    EXPECT_EQ(e.peer_code, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.clientid, 0u);
    EXPECT_EQ(e.start_time.tv_sec, T0);
    EXPECT_EQ(e.start_time.tv_usec, 42000);
}

// The clock is moved before Reset to show that Reset takes a new start time (T0 + 100 s + 5000 µs)
// rather than keeping the old one.
TEST_F(AccessLog, ResetKeepsTheConnectionFieldsAndClearsTheRest)
{
    LogEntry e;
    fill(e);
    set_clock(T0 + 100, 5000);

    e.Reset();

    for (const string_field &f : string_fields) {
        // fill gave every field a value other than "-", so a kept field can be told from a reset
        // one by that text alone.
        if (f.kept_by_reset)
            EXPECT_STRNE(e.*f.field, "-") << f.name << " was kept";
        else
            EXPECT_STREQ(e.*f.field, "-") << f.name << " was reset";
    }
    EXPECT_STREQ(e.client, "10.0.0.1");
    EXPECT_STREQ(e.interface_port, "8080");
    EXPECT_EQ(e.clientid, 7u);
    EXPECT_EQ(e.cache_code, 0);
    EXPECT_EQ(e.peer_code, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.start_time.tv_sec, T0 + 100);
    EXPECT_EQ(e.start_time.tv_usec, 5000);
}

// The caller's buffer is changed after the call, so the field must hold its own copy. A null value
// stores an empty string rather than null.
TEST_F(AccessLog, LogEntrySetReplacesTheOwnedCopy)
{
    LogEntry e;
    std::string value = "10.1.2.3";

    logentry_set(&e.client, value.c_str());
    value[0] = 'X';
    EXPECT_STREQ(e.client, "10.1.2.3");
    logentry_set(&e.client, nullptr);
    EXPECT_STREQ(e.client, "");
}

// A field's block holds each request's short texts in turn; a value taken
// from the field itself survives; a long text's block is not kept for the
// short ones after it.
TEST_F(AccessLog, LogEntrySetUsesTheFieldsBlockWhileItFits)
{
    LogEntry e;
    logentry_set(&e.url, "http://www.example.com/index.html");
    // Kept to compare addresses: EXPECT_EQ on two char pointers compares where they point, not
    // what they hold.
    char *block = e.url;

    logentry_set(&e.url, "-");
    EXPECT_EQ(e.url, block);
    EXPECT_STREQ(e.url, "-");
    logentry_set(&e.url, "http://www.example.com/a.html");
    EXPECT_EQ(e.url, block);
    EXPECT_STREQ(e.url, "http://www.example.com/a.html");

    // The source lies inside the destination block, seven bytes into it, so the copy must cope
    // with overlapping memory.
    logentry_set(&e.url, e.url + 7);
    EXPECT_STREQ(e.url, "www.example.com/a.html");
    // Setting a field from itself must leave the text unchanged.
    logentry_set(&e.url, e.url);
    EXPECT_STREQ(e.url, "www.example.com/a.html");

    // About 4000 bytes, far more than any earlier value, so the field needs a new block.
    std::string url = "http://www.example.com/" + std::string(4000, 'u');
    logentry_set(&e.url, url.c_str());
    // Comparing a char pointer with a std::string compares the texts.
    EXPECT_EQ(e.url, url);
    block = e.url;
    // A short suffix of the long block is stored in a different block, so that block is not kept
    // for later short values.
    logentry_set(&e.url, e.url + 4000);
    EXPECT_EQ(e.url, url.substr(4000));
    EXPECT_NE(e.url, block);
    logentry_set(&e.url, url.c_str());
    block = e.url;
    logentry_set(&e.url, "-");
    EXPECT_NE(e.url, block);
    EXPECT_STREQ(e.url, "-");
}

// A code passed to set_cachecode or set_peercode, and the text the matching getter and the built
// line must show.
struct code_row {
    int code;
    const char *text;
};

// Codes 1 to 14 have names. Zero, negatives, 15 and above all read UNSPECIFIED.
const code_row cache_rows[] = {
    {1, "TCP_HIT"},          {2, "TCP_MISS"},         {3, "TCP_REFRESH_HIT"},
    {4, "TCP_REF_FAIL_HIT"}, {5, "TCP_REFRESH_MISS"}, {6, "TCP_CLIENT_REFRESH"},
    {7, "TCP_IMS_HIT"},      {8, "TCP_IMS_MISS"},     {9, "TCP_DENIED"},
    {10, "UDP_HIT"},         {11, "UDP_MISS"},        {12, "UDP_HIT_OBJ"},
    {13, "UDP_DENIED"},      {14, "UDP_INVALID"},     {0, "UNSPECIFIED"},
    {15, "UNSPECIFIED"},     {16, "UNSPECIFIED"},     {-1, "UNSPECIFIED"},
    {1000000, "UNSPECIFIED"},
};

// Codes 1 to 19 have names. Zero, negatives, 20 and above all read NONE.
const code_row peer_rows[] = {
    {1, "DIRECT"},             {2, "FIREWALL_IP_DIRECT"},   {3, "FIRST_PARENT_MISS"},
    {4, "FIRST_UP_PARENT"},    {5, "LOCAL_IP_DIRECT"},      {6, "SIBLING_HIT"},
    {7, "NO_DIRECT_FAIL"},     {8, "NO_PARENT_DIRECT"},     {9, "PARENT_HIT"},
    {10, "SINGLE_PARENT"},     {11, "SOURCE_FASTEST"},      {12, "PARENT_UDP_HIT_OBJ"},
    {13, "SIBLING_UDP_HIT_OBJ"}, {14, "PASSTHROUGH_PARENT"}, {15, "SSL_PARENT_MISS"},
    {16, "DEFAULT_PARENT"},    {17, "ROUNDROBIN_PARENT"},   {18, "CLOSEST_PARENT_MISS"},
    {19, "CLOEST_DIRECT"},     {0, "NONE"},                 {20, "NONE"},
    {-1, "NONE"},              {1000000, "NONE"},
};

TEST_F(AccessLog, CacheCodeTexts)
{
    LogEntry e;

    for (const code_row &row : cache_rows) {
        // The setter returns the entry itself, which is what lets fill and the record cases chain
        // set_cachecode(...).set_peercode(...).
        EXPECT_EQ(&e.set_cachecode(row.code), &e);
        char *first = e.cachecode();
        char *second = e.cachecode();
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first, row.text) << row.code;
        // Each call returns a newly allocated string that the caller frees, so two calls never
        // share a pointer.
        EXPECT_NE(first, second) << "a new string each call";
        free(first);
        free(second);

        std::string line = take(e.Build());
        // A fresh entry's status is 0, so the cache text is followed by "/0" in the access line.
        EXPECT_NE(line.find(std::string(" ") + row.text + "/0 "), std::string::npos) << line;
    }
}

TEST_F(AccessLog, PeerCodeTexts)
{
    LogEntry e;

    for (const code_row &row : peer_rows) {
        EXPECT_EQ(&e.set_peercode(row.code), &e);
        char *first = e.peercode();
        char *second = e.peercode();
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first, row.text) << row.code;
        EXPECT_NE(first, second);
        free(first);
        free(second);

        std::string line = take(e.Build());
        // A fresh entry's peer is "-", so the peer text is followed by "/-".
        EXPECT_NE(line.find(std::string(" ") + row.text + "/- "), std::string::npos) << line;
    }
}

// ---------------------------------------------------------------------------
// Line formats

TEST_F(AccessLog, AccessLineGolden)
{
    LogEntry e;
    fill(e);

    std::string line = take(e.Build());

    // Traced: 1700000000 is T0, ".042" is 42000 µs / 1000, and 1500 is the milliseconds from
    // T0.042 to T0 + 1.542. The line starts with its newline, so a record never ends one.
    EXPECT_EQ(line, "\n1700000000.042 1500 10.0.0.1 TCP_DENIED/403 512 GET "
                    "http://example.com/a alice DIRECT/tallowfen text/html");
    // Build itself stamps the end time from the clock.
    EXPECT_EQ(e.end_time.tv_sec, T0 + 1);
    EXPECT_EQ(e.end_time.tv_usec, 542000);
}

// A blank in the client (an X-Forwarded-For list) or the user name, or an
// empty client, would shift the fields of the lines after it.
TEST_F(AccessLog, ClientAndUserAreOneFieldEach)
{
    LogEntry e;
    fill(e);
    logentry_set(&e.client, "1.2.3.4, 5.6.7.8");
    logentry_set(&e.user, "anonymous@1.2.3.4, 5.6.7.8");

    EXPECT_EQ(take(e.Build()), "\n1700000000.042 1500 1.2.3.4,%205.6.7.8 TCP_DENIED/403 512 GET "
                               "http://example.com/a anonymous@1.2.3.4,%205.6.7.8 "
                               "DIRECT/tallowfen text/html");
    // In the extended line only the client is encoded. The user keeps its blanks inside its
    // quotes.
    std::string extended = take(e.apache_Build());
    EXPECT_NE(extended.find(" 1.2.3.4,%205.6.7.8 \"anonymous@1.2.3.4, 5.6.7.8\" "),
              std::string::npos) << extended;

    logentry_set(&e.client, "");
    // An empty client is written "-" so the field count stays the same.
    EXPECT_NE(take(e.Build()).find(" 1500 - TCP_DENIED/403 "), std::string::npos);
}

TEST_F(AccessLog, ExtendedLineGolden)
{
    LogEntry e;
    fill(e);

    std::string line = take(e.apache_Build());

    // The record id joins the start time, client id, interface address and port with "-". The date
    // is that of the end time, T0 + 1 s, hence 22:13:21. The quotes inside the User-Agent appear
    // as they are.
    EXPECT_EQ(line,
              "\n\"1700000000.042-7-192.168.1.1-8080\" 1500 10.0.0.1 \"alice\" \"7\" "
              "[14/Nov/2023:22:13:21] \"GET http://example.com/a\" 403 512 \"http://ref/\" "
              "\"Mozilla \"5\"\" text/html \"urlfilter blocked site\" \"p1,p2\" "
              "\"192.168.1.1:8080\"");
    EXPECT_EQ(e.end_time.tv_sec, T0 + 1);
}

TEST_F(AccessLog, FreshEntryLinesWithResetValues)
{
    LogEntry e;
    set_clock(T0, 42000);

    // Ten fields, the method "-" like the URL before the request names them.
    EXPECT_EQ(take(e.Build()), "\n1700000000.042 0 - UNSPECIFIED/0 0 - - - NONE/- -");
    // With empty interface fields, the record id ends "-0--" and the last field is just ":".
    EXPECT_EQ(take(e.apache_Build()),
              "\n\"1700000000.042-0--\" 0 - \"-\" \"0\" [14/Nov/2023:22:13:20] \"- -\" 0 0 "
              "\"-\" \"-\" - \"- -\" \"-\" \":\"");
}

TEST_F(AccessLog, MillisecondsAndElapsedTime)
{
    struct row {
        suseconds_t start_usec;
        time_t end_sec;
        suseconds_t end_usec;
        const char *prefix;
    };
    // Traced through the rows: 999 µs prints .000, since milliseconds are whole. A start at
    // .999999 and an end at T0 + 1 s are 1 µs apart, elapsed 0. Starting at 1500 µs and ending at
    // 2600 µs gives 1100 µs, elapsed 1. A clock 1.5 s behind the start gives -1500.
    const row rows[] = {
        {42000, T0 + 1, 542000, "\n1700000000.042 1500 "},
        {999, T0, 999, "\n1700000000.000 0 "},
        {999999, T0 + 1, 0, "\n1700000000.999 0 "},
        {1500, T0, 2600, "\n1700000000.001 1 "},
        {0, T0 + 3000, 0, "\n1700000000.000 3000000 "},
        {500000, T0 - 1, 0, "\n1700000000.500 -1500 "},
    };

    for (const row &r : rows) {
        LogEntry e;
        e.start_time.tv_sec = T0;
        e.start_time.tv_usec = r.start_usec;
        set_clock(r.end_sec, r.end_usec);
        std::string line = take(e.Build());
        EXPECT_EQ(line.compare(0, strlen(r.prefix), r.prefix), 0) << line;
    }
}

TEST_F(AccessLog, ExtendedDateUsesEnglishMonthNames)
{
    const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // the 15th of each month of 2023, 12:00 UTC
    const time_t noon[] = {1673784000, 1676462400, 1678881600, 1681560000,
                           1684152000, 1686830400, 1689422400, 1692100800,
                           1694779200, 1697371200, 1700049600, 1702641600};

    // Each entry is built at noon on the 15th, so only the month name changes between the rows.
    for (int m = 0; m < 12; m++) {
        LogEntry e;
        set_clock(noon[m], 0);
        std::string want = std::string(" [15/") + months[m] + "/2023:12:00:00] ";
        std::string line = take(e.apache_Build());
        EXPECT_NE(line.find(want), std::string::npos) << line;
    }

    LogEntry e;
    set_clock(1704070861, 0);  // 2024-01-01 01:01:01: day and time padded
    EXPECT_NE(take(e.apache_Build()).find(" [01/Jan/2024:01:01:01] "), std::string::npos);
}

TEST_F(AccessLog, ControlBytesInFieldsBecomeQuestionMarks)
{
    LogEntry e;
    fill(e);
    logentry_set(&e.user, "a\r\nb");
    logentry_set(&e.client, "1.2.3.4\n5.6.7.8");
    // The tab, DEL, 0x01 and 0x1f are control bytes and must each become "?". The two-byte UTF-8
    // sequence at the end has bytes above 0x7f and must pass through unchanged.
    logentry_set(&e.useragent, "tab\there\x7f\x01\x1f end \"q\" \xc3\xa9");

    std::string access = take(e.Build());
    std::string extended = take(e.apache_Build());

    EXPECT_EQ(access, "\n1700000000.042 1500 1.2.3.4?5.6.7.8 TCP_DENIED/403 512 GET "
                      "http://example.com/a a??b DIRECT/tallowfen text/html");
    EXPECT_NE(extended.find(" 1.2.3.4?5.6.7.8 \"a??b\" "), std::string::npos) << extended;
    EXPECT_NE(extended.find("\"tab?here??? end \"q\" \xc3\xa9\""), std::string::npos)
        << extended;
    // Apart from the separator at position 0, no newline may appear, so a record can never be
    // split across lines in the file.
    EXPECT_EQ(extended.find('\n', 1), std::string::npos);
    EXPECT_EQ(extended.find('\r'), std::string::npos);

    // the fields themselves are unchanged
    EXPECT_STREQ(e.user, "a\r\nb");
    EXPECT_STREQ(e.client, "1.2.3.4\n5.6.7.8");

    // Writing each record twice checks the files too: four pieces each means the legend, the empty
    // piece after it, and two whole records.
    e.Write();
    e.apache_Write();
    e.Write();
    e.apache_Write();
    for (const std::string &path : {this->access, this->extended}) {
        std::vector<std::string> lines = split(read_file(path));
        ASSERT_EQ(lines.size(), 4u) << path;  // legend, empty line, two records
        EXPECT_EQ(lines[1], "");
    }
}

TEST_F(AccessLog, LongFieldsAreNeverCut)
{
    LogEntry e;
    fill(e);
    // 19 bytes of prefix plus 2028 u's make 2047. The User-Agent is 64 KiB. Both must appear
    // whole.
    std::string url = "http://example.com/" + std::string(2047 - 19, 'u');
    std::string agent(65536, 'A');
    ASSERT_EQ(url.size(), 2047u);
    logentry_set(&e.url, url.c_str());
    logentry_set(&e.useragent, agent.c_str());
    // Negative values and INT_MIN must print as signed decimals.
    e.status = -1;
    e.size = -2147483647 - 1;

    std::string access = take(e.Build());
    std::string extended = take(e.apache_Build());

    EXPECT_EQ(access, "\n1700000000.042 1500 10.0.0.1 TCP_DENIED/-1 -2147483648 GET " + url +
                          " alice DIRECT/tallowfen text/html");
    EXPECT_EQ(extended,
              "\n\"1700000000.042-7-192.168.1.1-8080\" 1500 10.0.0.1 \"alice\" \"7\" "
              "[14/Nov/2023:22:13:21] \"GET " + url + "\" -1 -2147483648 \"http://ref/\" \"" +
                  agent + "\" text/html \"urlfilter blocked site\" \"p1,p2\" "
                          "\"192.168.1.1:8080\"");
}

TEST_F(AccessLog, LongInterfaceFieldsAreNeverCut)
{
    // the interface fields appear twice in the extended line
    LogEntry e;
    std::string ip(5000, 'i');
    std::string port(5000, 'p');
    logentry_set(&e.interface_ip, ip.c_str());
    logentry_set(&e.interface_port, port.c_str());

    std::string extended = take(e.apache_Build());

    // 10003 bytes are the quote, 5000 bytes of address, the colon, 5000 bytes of port and the
    // closing quote, at the very end of the line.
    EXPECT_EQ(extended.compare(extended.size() - 10003, 10003, "\"" + ip + ":" + port + "\""), 0);
    EXPECT_NE(extended.find("-" + ip + "-" + port + "\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// The exact bytes of the records

// The records as their formats make them, built here with snprintf: the
// access line and the extended line of an entry whose end time is the fake
// clock's, fields printed as they are but for a blank in the client (and
// the user of the access line) written "%20", "-" for an empty one, and a
// control byte written "?".
std::string sanitized(std::string line)
{
    // Starts at index 1 to keep the newline that begins every record while turning any other byte
    // below 0x20, or 0x7F, into "?".
    for (size_t i = 1; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F)
            line[i] = '?';
    }
    return line;
}

std::string word(const char *field)
{
    // A null field is treated like an empty one, and both print "-".
    std::string text = field != nullptr ? field : "";
    if (text.empty())
        return "-";
    std::string out;
    for (char c : text)
        out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// Keeps null pointers out of printf's %s. Unlike word, it prints an empty field as nothing at all.
const char *text_of(const char *field)
{
    return field != nullptr ? field : "";
}

int elapsed_ms(const LogEntry &e)
{
    // Build stamps the end time from the clock, which is fake_now, so measuring from the start
    // time to fake_now gives the same milliseconds the line shows.
    return timeval_diff_ms(&e.start_time, &fake_now);
}

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The first pass with a null buffer only measures the length. The va_list is started again for
    // the second pass because the first one used it up.
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::vector<char> text(static_cast<size_t>(n) + 1);
    va_start(ap, format);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    // The vector holds n + 1 bytes for the terminating NUL, which the returned string leaves out.
    return std::string(text.data(), static_cast<size_t>(n));
}

std::string access_of(const LogEntry &e, const char *cache, const char *peer)
{
    // The cache and peer texts are passed in, so the expectation does not depend on the cachecode
    // and peercode getters being tested. "%.3d" pads the milliseconds, for example 42000 µs to
    // "042".
    return sanitized(formatted(
        "\n%u.%.3d %d %s %s/%d %d %s %s %s %s/%s %s", static_cast<unsigned>(e.start_time.tv_sec),
        static_cast<int>(e.start_time.tv_usec / 1000), elapsed_ms(e), word(e.client).c_str(),
        cache, e.status, e.size, text_of(e.method), text_of(e.url), word(e.user).c_str(), peer,
        text_of(e.peer), text_of(e.mime)));
}

std::string extended_of(const LogEntry &e)
{
    struct tm tm;
    char date[64];
    // The date comes from the clock at build time, not the start time, and with TZ set to UTC in
    // SetUp localtime yields UTC.
    localtime_r(&fake_now.tv_sec, &tm);
    strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &tm);
    return sanitized(formatted(
        "\n\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\" %d %d \"%s\" \"%s\" %s "
        "\"%s %s\" \"%s\" \"%s:%s\"",
        static_cast<unsigned>(e.start_time.tv_sec), static_cast<int>(e.start_time.tv_usec / 1000),
        e.clientid, text_of(e.interface_ip), text_of(e.interface_port), elapsed_ms(e),
        word(e.client).c_str(), text_of(e.user), e.clientid, date, text_of(e.method),
        text_of(e.url), e.status, e.size, text_of(e.referer), text_of(e.useragent),
        text_of(e.mime), text_of(e.filter), text_of(e.reason), text_of(e.profiles),
        text_of(e.interface_ip), text_of(e.interface_port)));
}

// A hit of a client of the proxy's own address; each row changes it.
void hit(LogEntry &e)
{
    // Only the fields a cache hit needs are set; the others keep their constructed values.
    logentry_set(&e.client, "192.168.1.20");
    logentry_set(&e.method, "GET");
    logentry_set(&e.url, "http://www.example.com/index.html");
    logentry_set(&e.mime, "text/html");
    logentry_set(&e.useragent, "curl/8.5.0");
    logentry_set(&e.interface_ip, "127.0.0.1");
    logentry_set(&e.interface_port, "8080");
    e.clientid = 12;
    e.set_cachecode(CACHE_CODE_HIT);
    e.status = 200;
    e.size = 1024;
    // The entry started at T0 + 42000 µs, so an end at 43999 µs is 1999 µs later, which the lines
    // show as 1 ms.
    set_clock(T0, 43999);
}

struct RecordCase {
    const char *name;
    // Applied after hit, to make the case's differences.
    void (*change)(LogEntry &e);
    // The cache and peer texts the case's codes must read as, passed to access_of.
    const char *cache;
    const char *peer;
    // "" = checked against the formats only
    std::string access;
    std::string extended;
};

// Each expected string is compared with what access_of and extended_of make, and each made line is
// compared with what Build and apache_Build return. The written strings thereby pin the formats to
// exact bytes.
const RecordCase record_cases[] = {
    { "hit", [](LogEntry &) {}, "TCP_HIT", "NONE",
      "\n1700000000.042 1 192.168.1.20 TCP_HIT/200 1024 GET http://www.example.com/index.html "
      "- NONE/- text/html",
      "\n\"1700000000.042-12-127.0.0.1-8080\" 1 192.168.1.20 \"-\" \"12\" [14/Nov/2023:22:13:20] "
      "\"GET http://www.example.com/index.html\" 200 1024 \"-\" \"curl/8.5.0\" text/html "
      "\"- -\" \"-\" \"127.0.0.1:8080\"" },
    { "miss",
      [](LogEntry &e) {
          e.set_cachecode(CACHE_CODE_MISS).set_peercode(PEER_CODE_DIRECT);
          logentry_set(&e.peer, "www.example.com");
          logentry_set(&e.referer, "http://www.example.com/");
          logentry_set(&e.profiles, "staff,default");
          e.size = 15320;
          // From T0 + 42000 µs to T0 + 2.5 s is 2458 ms.
          set_clock(T0 + 2, 500000);
      },
      "TCP_MISS", "DIRECT",
      "\n1700000000.042 2458 192.168.1.20 TCP_MISS/200 15320 GET "
      "http://www.example.com/index.html - DIRECT/www.example.com text/html",
      "\n\"1700000000.042-12-127.0.0.1-8080\" 2458 192.168.1.20 \"-\" \"12\" "
      "[14/Nov/2023:22:13:22] \"GET http://www.example.com/index.html\" 200 15320 "
      "\"http://www.example.com/\" \"curl/8.5.0\" text/html \"- -\" \"staff,default\" "
      "\"127.0.0.1:8080\"" },
    { "refused",
      [](LogEntry &e) {
          e.set_cachecode(CACHE_CODE_DENIED).set_peercode(PEER_CODE_DIRECT);
          logentry_set(&e.peer, LOGENTRY_PEER_SELF);
          logentry_set(&e.filter, "urlfilter");
          logentry_set(&e.reason, "blocked site");
          logentry_set(&e.user, "alice");
          e.status = 403;
          e.size = 0;
      },
      "TCP_DENIED", "DIRECT",
      "\n1700000000.042 1 192.168.1.20 TCP_DENIED/403 0 GET http://www.example.com/index.html "
      "alice DIRECT/tallowfen text/html",
      "\n\"1700000000.042-12-127.0.0.1-8080\" 1 192.168.1.20 \"alice\" \"12\" "
      "[14/Nov/2023:22:13:20] \"GET http://www.example.com/index.html\" 403 0 \"-\" "
      "\"curl/8.5.0\" text/html \"urlfilter blocked site\" \"-\" \"127.0.0.1:8080\"" },
    { "FTP through a parent",
      [](LogEntry &e) {
          // A parent path, a 32-bit maximum size and an FTP URL; only the access line is written
          // out, the extended one checked against its format alone.
          e.set_cachecode(CACHE_CODE_REFRESH_MISS).set_peercode(PEER_CODE_DEFAULT_PARENT);
          logentry_set(&e.url, "ftp://ftp.example.org/pub/file.tgz");
          logentry_set(&e.peer, "parent.example.net");
          logentry_set(&e.mime, "application/x-gzip");
          e.size = 2147483647;
      },
      "TCP_REFRESH_MISS", "DEFAULT_PARENT",
      "\n1700000000.042 1 192.168.1.20 TCP_REFRESH_MISS/200 2147483647 GET "
      "ftp://ftp.example.org/pub/file.tgz - DEFAULT_PARENT/parent.example.net application/x-gzip",
      "" },
    { "user names and forwarded clients",
      [](LogEntry &e) {
          logentry_set(&e.client, "10.0.0.1, 10.0.0.2");
          logentry_set(&e.user, "DOMAIN\\bob smith");
      },
      "TCP_HIT", "NONE",
      "\n1700000000.042 1 10.0.0.1,%2010.0.0.2 TCP_HIT/200 1024 GET "
      "http://www.example.com/index.html DOMAIN\\bob%20smith NONE/- text/html",
      "\n\"1700000000.042-12-127.0.0.1-8080\" 1 10.0.0.1,%2010.0.0.2 \"DOMAIN\\bob smith\" "
      "\"12\" [14/Nov/2023:22:13:20] \"GET http://www.example.com/index.html\" 200 1024 \"-\" "
      "\"curl/8.5.0\" text/html \"- -\" \"-\" \"127.0.0.1:8080\"" },
    { "empty and null fields",
      [](LogEntry &e) {
          logentry_set(&e.user, "");
          logentry_set(&e.client, "");
          // Null mime and referer fields print as nothing: the access line ends in a blank and the
          // extended line has an empty quoted referer and a doubled blank where the mime would be.
          free(e.mime);
          e.mime = nullptr;
          free(e.referer);
          e.referer = nullptr;
      },
      "TCP_HIT", "NONE",
      "\n1700000000.042 1 - TCP_HIT/200 1024 GET http://www.example.com/index.html - NONE/- ",
      "\n\"1700000000.042-12-127.0.0.1-8080\" 1 - \"\" \"12\" [14/Nov/2023:22:13:20] "
      "\"GET http://www.example.com/index.html\" 200 1024 \"\" \"curl/8.5.0\"  \"- -\" \"-\" "
      "\"127.0.0.1:8080\"" },
    { "odd bytes",
      [](LogEntry &e) {
          // printf directives in the URL must be printed as text, never read as a format; ESC in
          // the method becomes "?".
          logentry_set(&e.url, "http://h/%s%n%d%%?q=\"x\"&\xc3\xa9\xff");
          logentry_set(&e.user, "j\xc3\xb3zef\t\x7f");
          logentry_set(&e.useragent, "ua\r\n\x01" "end \\ \"");
          logentry_set(&e.method, "M\x1b[0m");
      },
      "TCP_HIT", "NONE",
      "\n1700000000.042 1 192.168.1.20 TCP_HIT/200 1024 M?[0m "
      "http://h/%s%n%d%%?q=\"x\"&\xc3\xa9\xff j\xc3\xb3zef?? NONE/- text/html",
      "\n\"1700000000.042-12-127.0.0.1-8080\" 1 192.168.1.20 \"j\xc3\xb3zef??\" \"12\" "
      "[14/Nov/2023:22:13:20] \"M?[0m http://h/%s%n%d%%?q=\"x\"&\xc3\xa9\xff\" 200 1024 \"-\" "
      "\"ua???end \\ \"\" text/html \"- -\" \"-\" \"127.0.0.1:8080\"" },
    { "numbers at their bounds",
      [](LogEntry &e) {
          e.clientid = 4294967295u;
          e.status = -2147483647 - 1;
          e.size = -1;
          // One microsecond before the end time set below, so the elapsed time truncates to 0.
          e.start_time = {4102444799, 999999};
          // Out-of-range codes: -1 reads UNSPECIFIED and 20 reads NONE.
          e.set_cachecode(-1).set_peercode(20);
          set_clock(4102444800, 0);
      },
      "UNSPECIFIED", "NONE",
      "\n4102444799.999 0 192.168.1.20 UNSPECIFIED/-2147483648 -1 GET "
      "http://www.example.com/index.html - NONE/- text/html",
      "\n\"4102444799.999-4294967295-127.0.0.1-8080\" 0 192.168.1.20 \"-\" \"4294967295\" "
      "[01/Jan/2100:00:00:00] \"GET http://www.example.com/index.html\" -2147483648 -1 \"-\" "
      "\"curl/8.5.0\" text/html \"- -\" \"-\" \"127.0.0.1:8080\"" },
    { "clock gone backwards",
      [](LogEntry &e) { set_clock(e.start_time.tv_sec - 1, 0); }, "TCP_HIT", "NONE", "", "" },
};

TEST_F(AccessLog, RecordBytesTable)
{
    for (const RecordCase &c : record_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no files and closed logs, so each pair of files holds a legend
        // followed by that case's records alone.
        unlink(access.c_str());
        unlink(extended.c_str());
        close_logs();
        set_clock(T0, 42000);
        LogEntry e;
        hit(e);
        c.change(e);

        std::string want_access = access_of(e, c.cache, c.peer);
        std::string want_extended = extended_of(e);
        if (!c.access.empty()) {
            EXPECT_EQ(want_access, c.access);
        }
        if (!c.extended.empty()) {
            EXPECT_EQ(want_extended, c.extended);
        }

        // Building after the expectations were made stamps the same end time, since the clock is
        // not moved in between.
        EXPECT_EQ(take(e.Build()), want_access);
        EXPECT_EQ(take(e.apache_Build()), want_extended);
        e.Write();
        e.apache_Write();
        e.Write();
        e.apache_Write();
        EXPECT_EQ(read_file(access), access_legend + want_access + want_access);
        EXPECT_EQ(read_file(extended), apache_legend + want_extended + want_extended);
    }
}

// Every byte value, at each position within eight bytes of the line: only
// the control bytes become "?".
TEST_F(AccessLog, EveryByteValueAtEveryPosition)
{
    LogEntry e;
    hit(e);
    // Byte 0 is skipped because it would end the C string early. 255 values times 9 offsets are
    // checked.
    for (int b = 1; b < 256; b++) {
        for (size_t offset = 0; offset < 9; offset++) {
            std::string url = "http://h/" + std::string(offset, 'x') + static_cast<char>(b) + "yz";
            logentry_set(&e.url, url.c_str());
            std::string want = access_of(e, "TCP_HIT", "NONE");
            ASSERT_EQ(take(e.Build()), want) << b << " at " << offset;
            bool control = b < 0x20 || b == 0x7F;
            ASSERT_EQ(want.find(url), control ? std::string::npos : want.find(" http://h/") + 1);
        }
    }
}

// Lines of every length over a range of a few hundred bytes, and of lengths
// up to 9000 bytes: a long URL, User-Agent and interface address.
TEST_F(AccessLog, RecordBytesAcrossLengths)
{
    LOG_SIZE_LIMIT = 0;
    // The step is 37, but 1 while n is from 1500 to 2099: 0, 37, ..., 1480, then 1517, 1518, and
    // so on up to 2100, then 37 again.
    for (size_t n = 0; n < 9000; n += n >= 1500 && n < 2100 ? 1 : 37) {
        SCOPED_TRACE(n);
        set_clock(T0, 42000);
        LogEntry e;
        hit(e);
        std::string url = "http://www.example.com/" + std::string(n, 'u');
        logentry_set(&e.url, url.c_str());
        logentry_set(&e.useragent, std::string(n / 2, 'a').c_str());
        logentry_set(&e.interface_ip, std::string(n / 8, 'i').c_str());

        EXPECT_EQ(take(e.Build()), access_of(e, "TCP_HIT", "NONE"));
        EXPECT_EQ(take(e.apache_Build()), extended_of(e));
        // On one length in five the files are removed and written anew, so each holds its legend
        // and that single record.
        if (n % 5 == 0) {
            close_logs();
            unlink(access.c_str());
            unlink(extended.c_str());
            e.Write();
            e.apache_Write();
            EXPECT_EQ(read_file(access), access_legend + access_of(e, "TCP_HIT", "NONE"));
            EXPECT_EQ(read_file(extended), apache_legend + extended_of(e));
        }
    }
}

// ---------------------------------------------------------------------------
// The files

TEST_F(AccessLog, NewFilesGetTheLegendThenAnEmptyLine)
{
    LogEntry e;
    fill(e);
    std::string a1 = take(e.Build());
    std::string x1 = take(e.apache_Build());

    e.Write();
    e.apache_Write();
    e.Write();
    e.apache_Write();

    // The legend ends with a newline and every record begins with one, which gives the empty line
    // between them.
    EXPECT_EQ(read_file(access), std::string(access_legend) + a1 + a1);
    EXPECT_EQ(read_file(extended), std::string(apache_legend) + x1 + x1);
    EXPECT_EQ(std::string(access_legend),
              "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
              "method url username peercode/peer mime\n");
    EXPECT_EQ(std::string(apache_legend),
              "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
              "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
              "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
              "\"interface_ip:interface_port\n");

    for (const std::string &path : {access, extended}) {
        std::string content = read_file(path);
        // The last byte is the end of a record, never a newline.
        EXPECT_NE(content.back(), '\n');
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Both files are created with mode 0640.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // The writer's size counters must match the bytes in the files, since rotation is decided from
    // them.
    EXPECT_EQ(slogsize, static_cast<int64_t>(read_file(access).size()));
    EXPECT_EQ(elogsize, static_cast<int64_t>(read_file(extended).size()));
}

TEST_F(AccessLog, ExistingFileIsAppendedWithoutLegend)
{
    {
        // An existing file gets no legend. The record is appended straight after "old record", and
        // its leading newline ends that line.
        std::ofstream old(access);
        old << "#old legend\n\nold record";
    }
    LogEntry e;
    fill(e);
    std::string a1 = take(e.Build());

    e.Write();

    EXPECT_EQ(read_file(access), "#old legend\n\nold record" + a1);
    // The counter starts from the size the file already had.
    EXPECT_EQ(slogsize, static_cast<int64_t>(read_file(access).size()));
}

TEST_F(AccessLog, AccessLogWithoutExtendedLog)
{
    // An empty path turns the extended log off.
    elogfile[0] = '\0';
    LogEntry e;
    fill(e);

    e.Write();
    e.apache_Write();

    EXPECT_TRUE(exists(access));
    EXPECT_FALSE(exists(extended));
    // Legend, empty piece and one record.
    EXPECT_EQ(split(read_file(access)).size(), 3u);
    EXPECT_EQ(elogfd, -1);
}

TEST_F(AccessLog, WithNeitherLogTheEndTimeIsStillStamped)
{
    // Both paths empty: nothing may be opened or written, and nothing may be reported.
    slogfile[0] = '\0';
    elogfile[0] = '\0';
    LogEntry e;

    set_clock(T0 + 5, 1000);
    e.Write();
    EXPECT_EQ(e.end_time.tv_sec, T0 + 5);
    EXPECT_EQ(e.end_time.tv_usec, 1000);

    set_clock(T0 + 6, 2000);
    e.apache_Write();
    EXPECT_EQ(e.end_time.tv_sec, T0 + 6);
    EXPECT_EQ(e.end_time.tv_usec, 2000);

    EXPECT_FALSE(exists(access));
    EXPECT_FALSE(exists(extended));
    EXPECT_EQ(slogfd, -1);
    EXPECT_EQ(elogfd, -1);
    EXPECT_TRUE(ring_texts().empty());
}

// An open() that refuses one path with EACCES, as for a file the daemon's
// user may not write (tests run as root, which may write anything).
std::string denied_path;

// Installed in compat_calls so only the one path fails. Every other path goes to the default open.
int open_denied(const char *path, int flags, mode_t mode)
{
    if (denied_path == path) {
        errno = EACCES;
        return -1;
    }
    return compat_calls_default.open64_call(path, flags, mode);
}

// The line that says how many records a log lost, with "SINCE" for its
// time.
std::string lost_line(int records, const std::string &path)
{
    // The time is left out, since it is masked in the ring texts by masked_since.
    return "error: " + std::to_string(records) + " records could not be written to " + path +
           " since SINCE";
}

// Ring texts with the time of a lost-records line replaced by "SINCE".
std::vector<std::string> masked_since(std::vector<std::string> texts)
{
    // Only a time at the end of a text, in this exact shape, is replaced.
    static const std::regex stamp(" since \\d{4} \\d\\d \\d\\d \\d\\d:\\d\\d:\\d\\d$");
    for (std::string &text : texts)
        text = std::regex_replace(text, stamp, " since SINCE");
    return texts;
}

TEST_F(AccessLog, FilesThatCannotBeOpenedGiveOneLinePerRecord)
{
    struct row {
        const char *name;
        const char *sub;       // path below the test directory
        bool make_directory;   // the path itself is a directory
        bool deny;             // the path may not be written
        const char *error;     // "<errno>:<text>"
    };
    const row rows[] = {
        {"missing directory", "/missing/dir/x.log", false, false, "2:No such file or directory"},
        {"directory as file", "/isdir.log", true, false, "21:Is a directory"},
        {"unwritable file", "/denied.log", false, true, "13:Permission denied"},
    };

    // Each row runs three steps: the access log fails, then the extended log fails, then the
    // extended log opens again. Each step checks the ring's lines.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        logbuffer_clear(log_ring());
        std::string bad = dir + r.sub;
        if (r.make_directory) {
            ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
        }
        denied_path = bad;
        // Running as root can write any file, so an unwritable file needs the open hook to be
        // refused.
        if (r.deny)
            compat_calls.open64_call = open_denied;

        // the access log fails, the extended log still works
        snprintf(slogfile, sizeof(slogfile), "%s", bad.c_str());
        LogEntry e;
        fill(e);
        e.Write();
        e.apache_Write();
        e.Write();
        e.apache_Write();

        std::string line = std::string("error: [system: open64:") + r.error +
                           "], in Write, unable to open logfile " + bad;
        // Two failed Writes give two lines; the open is retried, and fails, on each record.
        EXPECT_EQ(ring_texts(), std::vector<std::string>({line, line}));
        // The extended log kept working: legend, empty piece and two records.
        EXPECT_EQ(split(read_file(extended)).size(), 4u);

        // and the other way round
        close_logs();
        logbuffer_clear(log_ring());
        snprintf(slogfile, sizeof(slogfile), "%s", access.c_str());
        snprintf(elogfile, sizeof(elogfile), "%s", bad.c_str());
        // The two apache_Writes fail. The Write between them opens the access log, and its first
        // record reports the two records the access log lost in the first step.
        e.apache_Write();
        e.Write();
        e.apache_Write();
        // The extended log's failure is named differently: s_open64 and apache_Write.
        line = std::string("error: [system: s_open64:") + r.error +
               "], in apache_Write, unable to open file " + bad;
        // the access log's first record written says what it lost
        EXPECT_EQ(masked_since(ring_texts()),
                  std::vector<std::string>({line, lost_line(2, access), line}));
        EXPECT_EQ(slogfd != -1, true);
        EXPECT_EQ(elogfd, -1);

        // and so does the extended log's
        close_logs();
        // The default open is restored so the extended path can be opened and no later row
        // inherits the hook.
        compat_calls = compat_calls_default;
        unlink(access.c_str());
        unlink(extended.c_str());
        snprintf(elogfile, sizeof(elogfile), "%s", extended.c_str());
        logbuffer_clear(log_ring());
        // Reopening, the extended log reports the two records lost by the failed apache_Writes
        // before.
        e.apache_Write();
        EXPECT_EQ(masked_since(ring_texts()), std::vector<std::string>({lost_line(2, extended)}));
        close_logs();
        unlink(extended.c_str());
    }
}

// "%Y %m %d %H:%M:%S" of when (the fixture's zone is UTC).
std::string stamp_of(time_t when)
{
    // The same shape the lost-records line uses for its time, so the two can be compared.
    char text[64];
    struct tm tm;
    localtime_r(&when, &tm);
    strftime(text, sizeof(text), "%Y %m %d %H:%M:%S", &tm);
    return text;
}

// With the disk full, records of both request logs are lost; the first
// record each writes again says in the native log how many it lost and
// since when, and on standard error too while the native log cannot be
// written either. The files hold every record written and nothing else.
TEST_F(AccessLog, RecordsLostOnAFullDiskAreCountedAndReported)
{
    struct Case {
        const char *name;
        bool native_full;
    };
    const Case cases[] = {
        {"native log full too", true},
        {"native log written", false},
    };
    LogEntry e;
    fill(e);
    std::string a1 = take(e.Build());
    std::string x1 = take(e.apache_Build());
    std::string native = dir + "/native.log";
    std::regex since_re(" since (.*)$");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_logs();
        unlink(access.c_str());
        unlink(extended.c_str());
        // The files are opened with their legends and a first record before the disk fills.
        e.Write();
        e.apache_Write();
        ASSERT_NE(slogfd, -1);
        ASSERT_NE(elogfd, -1);

        // Every write to /dev/full fails with ENOSPC (28).
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_NE(full, -1);
        snprintf(logfile, sizeof(logfile), "%s", native.c_str());
        // The native log either fails too or stays unopened with a path to open.
        logfd = c.native_full ? dup(full) : -1;
        // The real descriptors are kept so they can be put back under the same numbers.
        int kept_access = dup(slogfd);
        int kept_extended = dup(elogfd);
        // dup2 swaps what the writer's descriptor numbers refer to without the writer noticing.
        ASSERT_EQ(dup2(full, slogfd), slogfd);
        ASSERT_EQ(dup2(full, elogfd), elogfd);
        logbuffer_clear(log_ring());

        time_t before = time(nullptr);
        testing::internal::CaptureStderr();
        // Three records per log are lost. The expected ring has a single write error per log, not
        // one per lost record.
        for (int i = 0; i < 3; i++) {
            e.Write();
            e.apache_Write();
        }
        time_t after = time(nullptr);

        // room again
        ASSERT_EQ(dup2(kept_access, slogfd), slogfd);
        ASSERT_EQ(dup2(kept_extended, elogfd), elogfd);
        close(kept_access);
        close(kept_extended);
        close(full);
        // These writes succeed and each reports the three records its log lost.
        e.Write();
        e.apache_Write();
        std::string err = testing::internal::GetCapturedStderr();

        // Each file holds only the record written before the disk filled and the one written
        // after.
        EXPECT_EQ(read_file(access), std::string(access_legend) + a1 + a1);
        EXPECT_EQ(read_file(extended), std::string(apache_legend) + x1 + x1);
        std::vector<std::string> ring = ring_texts();
        EXPECT_EQ(masked_since(ring),
                  std::vector<std::string>({
                      lost_line(3, extended),
                      lost_line(3, access),
                      "error: [system: write:28:No space left on device], in "
                      "logqueue_write_lines, unable to write to " + extended,
                      "error: [system: write:28:No space left on device], in "
                      "logqueue_write_lines, unable to write to " + access,
                  }));
        for (size_t i = 0; i < 2 && i < ring.size(); i++) {
            std::smatch found;
            ASSERT_TRUE(std::regex_search(ring[i], found, since_re)) << ring[i];
            // The reported time is when the first record was lost. The clock may tick during the
            // loop, so either second's stamp is accepted.
            EXPECT_TRUE(found[1] == stamp_of(before) || found[1] == stamp_of(after)) << found[1];
        }
        for (size_t i = 0; i < 2 && i < ring.size(); i++)
            EXPECT_EQ(err.find(ring[i]) != std::string::npos, c.native_full) << err;

        // Restores the native log globals, so no later code writes to the duplicate of /dev/full.
        if (logfd != -1)
            close(logfd);
        logfd = -1;
        logsize = 0;
        logfile[0] = '\0';
    }
}

TEST_F(AccessLog, RotationGivesTheNewFileTheLegendAgain)
{
    LogEntry e;
    fill(e);
    std::string a1 = take(e.Build());
    std::string x1 = take(e.apache_Build());
    std::string keep_a = dir + "/kept-access.log";
    std::string keep_x = dir + "/kept-extended.log";

    // the legend and two records reach the limit of both files
    LOG_SIZE_LIMIT = static_cast<int>(strlen(apache_legend) + 2 * x1.size());
    ASSERT_LT(strlen(access_legend) + 2 * a1.size(), static_cast<size_t>(LOG_SIZE_LIMIT));

    e.Write();
    e.apache_Write();
    // Hard links keep each file's content readable after the writer removes its path.
    ASSERT_EQ(link(access.c_str(), keep_a.c_str()), 0);
    ASSERT_EQ(link(extended.c_str(), keep_x.c_str()), 0);
    e.Write();
    e.apache_Write();

    EXPECT_TRUE(exists(access));    // not full yet
    // Reaching the limit removes the extended log and closes its descriptor.
    EXPECT_FALSE(exists(extended)); // full: deleted (-j 0)
    EXPECT_EQ(elogfd, -1);
    EXPECT_EQ(read_file(keep_x), std::string(apache_legend) + x1 + x1);

    // The next record creates a new file, which gets the legend again.
    e.apache_Write();
    EXPECT_EQ(read_file(extended), std::string(apache_legend) + x1);
}

TEST_F(AccessLog, SparseThreeGigabyteLogIsRotatedByTheNextRecord)
{
    int fd = open(access.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    // A sparse file of 3 << 30 bytes, larger than the limit of 2147483647 set below, so the file's
    // size must be held in a type wider than int to be seen as over it.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(3) << 30), 0);
    close(fd);
    LOG_SIZE_LIMIT = 2147483647;
    LogEntry e;
    fill(e);
    std::string a1 = take(e.Build());

    // The first record finds the file over the limit: the file is removed and the descriptor
    // closed.
    e.Write();
    EXPECT_FALSE(exists(access));
    EXPECT_EQ(slogfd, -1);

    // The second record starts a new file; the first record is not in it.
    e.Write();
    EXPECT_EQ(read_file(access), std::string(access_legend) + a1);
}

// ---------------------------------------------------------------------------
// Many writers

const int WRITERS = 64;
// Records per writer; fewer in a sanitizer build, still enough for the
// writers to overlap.
const int RECORDS = 1000 / TEST_VOLUME_DIVISOR;

void *write_records(void *arg)
{
    // The thread's number, passed in the pointer argument, sets its client address, its client id
    // and its URLs.
    int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    ThreadSlot slot;
    LogEntry e;
    char text[64];

    snprintf(text, sizeof(text), "10.0.%d.1", t);
    logentry_set(&e.client, text);
    logentry_set(&e.interface_ip, "127.0.0.1");
    logentry_set(&e.interface_port, "3128");
    // The client id, and so the record id, carries the thread's number, which check_records
    // compares with the one in the URL.
    e.clientid = static_cast<uint32_t>(t);
    for (int r = 0; r < RECORDS; r++) {
        // Reset keeps the client, interface fields and client id set above. The new start time is
        // the fixed fake clock, so every elapsed time is 0.
        e.Reset();
        logentry_set(&e.method, "GET");
        snprintf(text, sizeof(text), "http://example.com/t%d/r%d", t, r);
        logentry_set(&e.url, text);
        logentry_set(&e.peer, "origin");
        logentry_set(&e.mime, "text/html");
        e.set_cachecode(2).set_peercode(1);
        e.status = 200;
        // The size carries the record's number.
        e.size = r;
        e.Write();
        e.apache_Write();
    }

    return nullptr;
}

// Checks one file written by the writers: the legend, an empty line, then
// one record per line, every (thread, record) pair exactly once.
void check_records(const std::string &content, const char *legend, const std::regex &shape)
{
    std::vector<std::string> lines = split(content);
    // The legend, the empty piece, then one piece per record.
    ASSERT_EQ(lines.size(), static_cast<size_t>(WRITERS * RECORDS + 2));
    EXPECT_EQ(lines[0] + "\n", legend);
    EXPECT_EQ(lines[1], "");

    std::set<std::pair<int, int>> seen;
    int bad = 0;
    for (size_t i = 2; i < lines.size(); i++) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, shape)) {
            // Only the first three bad lines are reported, to keep the output short.
            if (bad++ < 3)
                ADD_FAILURE() << "bad record: " << lines[i];
            continue;
        }
        // m[1] is the thread number from the client or record id, m[2] the one from the URL and
        // m[3] the record number.
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), t);
        seen.insert({t, std::stoi(m[3])});
    }
    EXPECT_EQ(bad, 0);
    // The set removes duplicates, so WRITERS * RECORDS distinct pairs means every record appears
    // and no two lines carry the same one.
    EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * RECORDS));
}

TEST_F(AccessLog, SixtyFourWritersGiveWholeRecords)
{
    LOG_SIZE_LIMIT = 0;
    pthread_t threads_[WRITERS];

    // The threads write concurrently into the same two files. Records mixed or cut by interleaving
    // would fail the shape or the count.
    for (int t = 0; t < WRITERS; t++)
        ASSERT_EQ(pthread_create(&threads_[t], nullptr, write_records,
                                 reinterpret_cast<void *>(static_cast<intptr_t>(t))),
                  0);
    for (int t = 0; t < WRITERS; t++)
        pthread_join(threads_[t], nullptr);

    std::regex access_shape(
        R"re(1700000000\.042 0 10\.0\.(\d+)\.1 TCP_MISS/200 \d+ GET )re"
        R"re(http://example\.com/t(\d+)/r(\d+) - DIRECT/origin text/html)re");
    std::regex extended_shape(
        R"re("1700000000\.042-(\d+)-127\.0\.0\.1-3128" 0 10\.0\.\d+\.1 "-" "\d+" )re"
        R"re(\[14/Nov/2023:22:13:20\] "GET http://example\.com/t(\d+)/r(\d+)" 200 \d+ )re"
        R"re("-" "-" text/html "- -" "-" "127\.0\.0\.1:3128")re");
    check_records(read_file(access), access_legend, access_shape);
    check_records(read_file(extended), apache_legend, extended_shape);
    // No write errors or lost-records lines may have been reported.
    EXPECT_TRUE(ring_texts().empty());
}

}  // namespace
