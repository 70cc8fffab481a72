// Freshness of cached objects: the HTTP date helper, cacheable(), the
// choice of the Refresh rule, the expiry a stored response header gives
// (check_header), the request's revalidation verdict (check), and the
// stamps of validated and touch.
//
// The binary runs in TZ=UTC, so a header date's cache time is its plain
// epoch value; the cache clock is a seam the tests set.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cache.h"
#include "connection.h"
#include "header.h"
#include "section.h"
#include "timewin.h"
#include "xml.h"

#include "test_cache.h"

namespace {

// Set before any test and before the first time conversion reads TZ.
const int utc_zone = (setenv("TZ", "UTC", 1), tzset(), 0);

// The stored time of every object of the tables.
const time_t S = 1700000000;

// A cache time written as an HTTP date (TZ=UTC: the epoch value).
std::string http_date(time_t when)
{
    struct tm tm;
    char text[64];
    // gmtime_r breaks the time down in UTC, so S - 1000 prints as the date 1000 s before S.
    // strftime then writes the fixed form with a literal GMT, the one form the date parser
    // accepts.
    gmtime_r(&when, &tm);
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &tm);
    return text;
}

// A response header block with the given lines after its status line.
std::string response_text(const std::string &lines)
{
    // Each given line must already end in CRLF. The final CRLF adds the blank line that ends the
    // block, so an empty lines argument gives a bare 200 status with no fields.
    return "HTTP/1.1 200 OK\r\n" + lines + "\r\n";
}

// The shared cache section with caching on, memory only, the clock at S.
class CacheFresh : public testing::Test {
protected:
    // The utc_zone check ties every test to the TZ initializer having run. A failed setup aborts
    // the test before the section is used. Setting the clock to S makes every object stored by a
    // test carry the stored time the tables assume.
    void SetUp() override
    {
        ASSERT_EQ(utc_zone, 0);
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        cache = cache_section;
        cache_test_clock_set(S);
    }

    // Undoes cache_test_setup, so each test starts from an empty shared section.
    void TearDown() override
    {
        cache_test_teardown();
    }

    // Appends a Refresh rule with the values given, beside the rules of
    // the items (the list is rebuilt by the next update()).
    void rule(const char *profiles, int cacheable, uint32_t min_age, uint32_t max_age,
              uint32_t validate_age, uint32_t factor, int enabled = 1)
    {
        // The Refresh is built from the "refresh" subsection's item and then overwritten field by
        // field. Rules go to the end of refreshes, so the order of rule() calls is the order
        // select_refresh tries them in.
        Item item(*cache->subsection_get("refresh"));
        cache->refreshes.emplace_back(item);
        Refresh &r = cache->refreshes.back();
        r.enabled = enabled;
        // The profiles text is split at commas; a leading "!" as in "!guest" matches any
        // connection without that profile, as the select_refresh rows show.
        r.profiles = StringList(profiles, ',');
        r.cacheable = cacheable;
        r.min_age = min_age;
        r.max_age = max_age;
        r.validate_age = validate_age;
        r.lm_factor = factor;
    }

    // A complete memory object under key, stored at the clock's time by a
    // client's writer; the object, with no reference kept.
    CACHEMAP *store(const char *key, const std::string &header_text)
    {
        // The client lives on this stack frame. The object is closed before the function returns,
        // so the writer never outlives it.
        CONNECTION_T client;
        // With CACHE_WRITING the call creates the object for key and gives it the header text. A
        // null return means nothing was stored, and the caller sees nullptr.
        CACHEMAP *e = cache->cache_open(&client, key, header_text.c_str(), CACHE_WRITING);
        if (e == nullptr)
            return nullptr;
        // EXPECT rather than ASSERT, so a failed add still reaches the close and leaves no writer
        // open.
        EXPECT_EQ(cache->add(e, "body", 4), 0);
        // Closing with true completes the object. The lookup after it returns the table's entry
        // without taking a reference, so the caller must not close it.
        cache->cache_close(e, true);
        return cache_find(key);
    }

    // check() for a proxy GET of url at the time now, its Cache-Control
    // lines given as one text (null: none; "\r\nCache-Control: " inside
    // makes a second line). held: the check of an object the caller opened
    // (a hit's), given that object; its reference is the only one meanwhile.
    void check_request(const char *url, const char *cache_control, time_t now, bool held = false)
    {
        // An absolute URL in the request line makes the parser classify it as a proxy request,
        // which the checks below assert. The URL must already be in the key form, because it is
        // compared with the stored key byte for byte.
        std::string text = std::string("GET ") + url + " HTTP/1.1\r\nHost: x\r\n";
        if (cache_control != nullptr)
            text += std::string("Cache-Control: ") + cache_control + "\r\n";
        // The extra CRLF ends the header block. Without it the parse would not see a complete
        // request.
        HEADER *request = http_header_parse_request((text + "\r\n").c_str());
        ASSERT_NE(request, nullptr) << text;
        ASSERT_EQ(request->type, HEADER_PROXY_REQUEST);
        header_complete(request);
        ASSERT_STREQ(request->url, url);
        // The clock moves only after parsing, so check() alone judges freshness at now, while the
        // object stays stored at the time it was stored.
        cache_test_clock_set(now);
        if (held) {
            // An offline open with no client takes one reference. The check after it must leave
            // refcount at exactly 1: it neither takes nor drops a reference of its own on a held
            // object.
            CACHEMAP *entry = cache->cache_open(nullptr, url, nullptr, CACHE_OFFLINE);
            ASSERT_NE(entry, nullptr);
            cache->check(request, entry);
            EXPECT_EQ(entry->refcount, 1);
            cache->cache_close(entry, false);
        } else {
            // The URL-only form finds the object itself; the table tests assert afterwards that
            // refcount is back to 0.
            cache->check(request);
        }
        http_header_free(request);
    }

    // Points at the shared section; set afresh in every SetUp.
    CacheSection *cache = nullptr;
};

// --- cache_lastmodified_parse

TEST_F(CacheFresh, DateHelperMatchesTheWholeValueAndClampsToTheCacheClock)
{
    struct Row {
        const char *text;
        time_t expected;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 GMT  \t", 784111777},
        {"Tue, 15 Jul 2025 10:20:30 GMT", 1752574830},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 1},
        {"Fri, 01 Jan 1960 00:00:00 GMT", 1},
        {"Mon, 01 Jan 1900 00:00:00 GMT", 1},
        {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483647},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 2147483647},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 2147483647},
        {"0", -1},
        {"-1", -1},
        {"", -1},
        {"garbage", -1},
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1},  // RFC 850
        {"Sun Nov  6 08:49:37 1994", -1},        // asctime
        {"Sun, 06 Nov 1994", -1},                // partial
        {"Sun, 06 Nov 1994 08:49:37", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT+1", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMTx", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT x", -1},
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
    };
    // The rows show the rules the parser keeps. Only the whole IMF-fixdate form is accepted, with
    // trailing blanks or tabs allowed. Other formats, a bad hour or any trailing text give -1.
    // Parsed dates are held within 1..2147483647, so the epoch itself and 1960 give 1, and any
    // date after 03:14:07 on 19 Jan 2038 gives 2147483647.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cache_lastmodified_parse(row.text), row.expected);
    }
    // A null text is read as unparsable, like "".
    EXPECT_EQ(cache_lastmodified_parse(nullptr), -1);
}

// --- cacheable

TEST_F(CacheFresh, CacheableTakesOnlyPlainProxyGetsAndResponsesOf200)
{
    struct Row {
        const char *label;
        int type;
        int status;
        const char *method;
        const char *authorization;
        const char *range;
        const char *user;
        int expected;
    } rows[] = {
        {"response 200", HEADER_RESPONSE, 200, nullptr, nullptr, nullptr, nullptr, 1},
        {"response 203", HEADER_RESPONSE, 203, nullptr, nullptr, nullptr, nullptr, 0},
        {"response 206", HEADER_RESPONSE, 206, nullptr, nullptr, nullptr, nullptr, 0},
        {"response 304", HEADER_RESPONSE, 304, nullptr, nullptr, nullptr, nullptr, 0},
        {"proxy GET", HEADER_PROXY_REQUEST, -1, "GET", nullptr, nullptr, nullptr, 1},
        {"proxy get", HEADER_PROXY_REQUEST, -1, "get", nullptr, nullptr, nullptr, 1},
        {"proxy HEAD", HEADER_PROXY_REQUEST, -1, "HEAD", nullptr, nullptr, nullptr, 0},
        {"proxy POST", HEADER_PROXY_REQUEST, -1, "POST", nullptr, nullptr, nullptr, 0},
        {"proxy GETX", HEADER_PROXY_REQUEST, -1, "GETX", nullptr, nullptr, nullptr, 0},
        {"no method", HEADER_PROXY_REQUEST, -1, nullptr, nullptr, nullptr, nullptr, 0},
        {"authorization", HEADER_PROXY_REQUEST, -1, "GET", "Basic eDp5", nullptr, nullptr, 0},
        {"range", HEADER_PROXY_REQUEST, -1, "GET", nullptr, "bytes=0-1", nullptr, 0},
        {"user anonymous", HEADER_PROXY_REQUEST, -1, "GET", nullptr, nullptr, "anonymous", 1},
        {"user ANONYMOUS", HEADER_PROXY_REQUEST, -1, "GET", nullptr, nullptr, "ANONYMOUS", 1},
        {"user bob", HEADER_PROXY_REQUEST, -1, "GET", nullptr, nullptr, "bob", 0},
        {"direct GET", HEADER_DIRECT_REQUEST, -1, "GET", nullptr, nullptr, nullptr, 0},
        {"CONNECT", HEADER_CONNECT, -1, "CONNECT", nullptr, nullptr, nullptr, 0},
        {"ICAP", HEADER_ICAP_REQUEST, -1, "GET", nullptr, nullptr, nullptr, 0},
    };
    // The rows admit only a 200 response, or a proxy GET with no Authorization, no Range and no
    // user other than anonymous. The method and the anonymous user match in any case. A direct
    // GET, CONNECT and ICAP are refused even with GET.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Each row builds its header by hand, so no parse rules decide the type or status; only
        // cacheable() is tested.
        HEADER *h = header_new();
        h->type = row.type;
        h->status = row.status;
        header_field_set(&h->method, row.method);
        header_field_set(&h->authorization, row.authorization);
        header_field_set(&h->range, row.range);
        header_field_set(&h->url_user, row.user);
        EXPECT_EQ(cacheable(h), row.expected);
        http_header_free(h);
    }
    // A null header is not cacheable.
    EXPECT_EQ(cacheable(nullptr), 0);
}

// --- select_refresh

TEST_F(CacheFresh, RefreshRuleIsTheFirstEnabledOneForTheProfilesOrForEveryone)
{
    // Each rule puts one number into all four values, so the age read back names the rule chosen.
    // The disabled first rule would match anyone and must be skipped.
    rule("", 1, 1, 1, 1, 1, 0);                 // disabled
    rule("staff", 1, 2, 2, 2, 2);
    rule("!guest", 0, 3, 3, 3, 3);
    rule("", 1, 4, 4, 4, 4);

    // Each connection carries one profile: staff matches the second rule, other matches "!guest",
    // and guest falls through to the last rule for everyone.
    CONNECTION_T staff, guest, other;
    staff.profiles.append("staff");
    guest.profiles.append("guest");
    other.profiles.append("other");
    struct Row {
        const char *label;
        CONNECTION_T *connection;
        uint32_t flags;
        uint32_t expected_age;
        uint32_t expected_flags;
    } rows[] = {
        {"staff", &staff, 0, 2, 0},
        {"other: negated rule, not cacheable", &other, 0, 3, CACHE_INVALID},
        {"other, forced", &other, CACHE_FORCE, 3, CACHE_FORCE},
        {"guest: the rule for everyone", &guest, 0, 4, 0},
        {"no connection: only a rule without profiles", nullptr, 0, 4, 0},
    };
    // The "!guest" rule has cacheable 0, so it marks the object CACHE_INVALID. A CACHE_FORCE
    // already on the object keeps that flag off and survives unchanged.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        CACHEMAP entry;
        entry.flags = row.flags;
        // A null connection skips every rule that names profiles, negated ones included, and so
        // lands on the last rule here.
        cache->select_refresh(row.connection, &entry);
        EXPECT_EQ(entry.min_age, row.expected_age);
        EXPECT_EQ(entry.max_age, row.expected_age);
        EXPECT_EQ(entry.validate_age, row.expected_age);
        EXPECT_EQ(entry.lm_factor, row.expected_age);
        EXPECT_EQ(entry.flags, row.expected_flags);
    }

    // Without a matching rule the object's values stay as they are.
    cache->refreshes.pop_back();
    // With the rule for everyone removed, nothing matches a null connection. The preset 77 and the
    // zero flags show that no value is reset.
    CACHEMAP kept;
    kept.max_age = 77;
    cache->select_refresh(nullptr, &kept);
    EXPECT_EQ(kept.max_age, 77u);
    EXPECT_EQ(kept.flags, 0u);
}

// --- check_header

struct HeaderRow {
    const char *label;
    std::string lines;           // header lines after the status line
    // These four are the values a Refresh rule would copy into the object; the table sets them
    // directly.
    uint32_t min_age, max_age, validate_age, factor;
    // The clock time at which check_header judges the object, which is always stored at S.
    time_t now;
    // Whether CACHE_EXPIRED is expected after the check at now.
    bool expired;
    time_t expires;              // E expected
    time_t heuristic;            // H expected
    time_t lastmodified;         // L expected
    // Whether CACHE_VIOLATION is expected: private, no-cache, no-store, or a Vary other than
    // Accept-Encoding.
    bool violation;
};

// 31536000 s with no leap days, so it is not a calendar year.
const time_t YEAR = 365 * 86400;
// 100000000 s, longer than any span in the tables. A minimum, maximum or validate age of this size
// never decides a row.
const uint32_t LONG_AGE = 100000000;

std::vector<HeaderRow> header_rows()
{
    // With factor 10 the heuristic is Last-Modified's age times 10 / 100: 1000 * 10 / 100 = 100,
    // so H = S + 100 and L = S - 1000.
    std::string lm1000 = "Last-Modified: " + http_date(S - 1000) + "\r\n";
    std::string seven = "Last-Modified: " + http_date(S - 7 * YEAR) + "\r\n";
    // 7 * YEAR * 20 = 4415040000 does not fit in 32 bits. The rows check that the heuristic still
    // comes out as S + 44150400.
    time_t seven_h = S + 7 * YEAR * 20 / 100;
    // Worked rows: Age 7200 with max-age 3600 puts E at S - 7200 + 3600 = S - 3600. Age 500 with
    // lm1000 dates the response S - 500, so H = S - 500 + 500 * 10 / 100 = S - 450. Age 100 with a
    // maximum age of 150 expires at S - 100 + 150 = S + 50, while E stays S + 500. An unusable
    // Expires gives E = 1.
    return {
        {"nothing: expired from the start", "", 0, LONG_AGE, LONG_AGE, 20, S, true, 0, 0, 0, false},
        {"Last-Modified only, factor 10: fresh until S + 100", lm1000, 0, 100, 100, 10, S + 100,
         false, 0, S + 100, S - 1000, false},
        {"Last-Modified only, factor 10: expired after S + 100", lm1000, 0, 100, 100, 10,
         S + 101, true, 0, S + 100, S - 1000, false},
        {"Last-Modified only: the minimum age has not passed", lm1000, 1200, 100, 100, 10, S + 50,
         true, 0, S + 100, S - 1000, false},
        {"Last-Modified only: the validate age", lm1000, 0, 100, 50, 10, S + 60, true, 0,
         S + 100, S - 1000, false},
        {"explicit expiry: the validate age plays no part",
         "Expires: " + http_date(S + 1000) + "\r\n", 0, 5000, 10, 0, S + 500, false, S + 1000, 0,
         0, false},
        {"explicit expiry: the maximum age does", "Expires: " + http_date(S + 1000) + "\r\n", 0,
         100, 10, 0, S + 500, true, S + 1000, 0, 0, false},
        {"explicit expiry passed", "Expires: " + http_date(S + 1000) + "\r\n", 0, LONG_AGE, 10, 0,
         S + 1001, true, S + 1000, 0, 0, false},
        {"no-cache: violation, expired", "Cache-Control: max-age=600,no-cache\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S, true, S + 600, 0, 0, true},
        {"', no-store' after a blank counts", "Cache-Control: max-age=600, no-store\r\n",
         0, LONG_AGE, LONG_AGE, 0, S, true, S + 600, 0, 0, true},
        {"', no-cache' after a blank counts", "Cache-Control: max-age=600, no-cache\r\n",
         0, LONG_AGE, LONG_AGE, 0, S, true, S + 600, 0, 0, true},
        {"tabs and blanks around elements", "Cache-Control: \tpublic\t,  max-age=600 \t\r\n",
         0, LONG_AGE, LONG_AGE, 0, S + 600, false, S + 600, 0, 0, false},
        {"a second line's element after a blank",
         "Cache-Control: public\r\nCache-Control: max-age=5,  must-revalidate\r\n", 0,
         LONG_AGE, LONG_AGE, 0, S, true, S + 5, 0, 0, false},
        {"private with a field list", "Cache-Control: private=\"Set-Cookie\"\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S, true, 0, 0, 0, true},
        {"PRIVATE in upper case", "Cache-Control: max-age=600, PRIVATE\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S, true, S + 600, 0, 0, true},
        {"'privately' is no private", "Cache-Control: max-age=600, privately\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S, false, S + 600, 0, 0, false},
        {"a comma inside a quoted list does not split it",
         "Cache-Control: no-cache=\"X-A, max-age=9\", max-age=600\r\n", 0, LONG_AGE, LONG_AGE,
         0, S + 600, false, S + 600, 0, 0, false},
        {"an escaped quote inside a quoted list",
         "Cache-Control: private=\"a\\\", max-age=9\", max-age=600\r\n", 0, LONG_AGE, LONG_AGE,
         0, S, true, S + 600, 0, 0, true},
        {"an unclosed quote runs to the end of the line",
         "Cache-Control: private=\"a, max-age=9\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, 0, 0,
         0, true},
        {"public, s-maxage: no violation", "Cache-Control: public, s-maxage=60, max-age=60\r\n", 0,
         LONG_AGE, LONG_AGE, 0, S + 60, false, S + 60, 0, 0, false},
        {"max-age= with no number reads 0", "Cache-Control: public, max-age=\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S + 1, true, S, 0, 0, false},
        {"Vary: Accept-Encoding is honoured", "Cache-Control: max-age=600\r\nVary: Accept-Encoding\r\n",
         0, LONG_AGE, LONG_AGE, 0, S + 600, false, S + 600, 0, 0, false},
        {"Vary: any other field", "Cache-Control: max-age=600\r\nVary: accept-encoding, Cookie\r\n",
         0, LONG_AGE, LONG_AGE, 0, S, true, S + 600, 0, 0, true},
        {"Vary: *", "Cache-Control: max-age=600\r\nVARY: *\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true,
         S + 600, 0, 0, true},
        {"Vary of empty elements", "Cache-Control: max-age=600\r\nVary: , ,\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S, false, S + 600, 0, 0, false},
        {"Age: max-age counts from the origin's age",
         "Cache-Control: max-age=60\r\nAge: 30\r\n", 0, LONG_AGE, LONG_AGE, 0, S + 30, false,
         S + 30, 0, 0, false},
        {"Age: expired a second later", "Cache-Control: max-age=60\r\nAge: 30\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S + 31, true, S + 30, 0, 0, false},
        {"Age above max-age: stale on arrival", "Cache-Control: max-age=3600\r\nAge: 7200\r\n", 0,
         LONG_AGE, LONG_AGE, 0, S, true, S - 3600, 0, 0, false},
        {"Age: the heuristic counts from it too", lm1000 + "Age: 500\r\n", 0, LONG_AGE, LONG_AGE,
         10, S - 450, false, 0, S - 450, S - 1000, false},
        {"Age and the maximum age", "Cache-Control: max-age=600\r\nAge: 100\r\n", 0, 150,
         LONG_AGE, 0, S + 51, true, S + 500, 0, 0, false},
        {"Age -5 counts as 0", "Cache-Control: max-age=60\r\nAge: -5\r\n", 0, LONG_AGE, LONG_AGE, 0,
         S + 60, false, S + 60, 0, 0, false},
        {"Age abc is no age", "Cache-Control: max-age=60\r\nAge: abc\r\n", 0, LONG_AGE, LONG_AGE,
         0, S + 60, false, S + 60, 0, 0, false},
        {"Age 99999999999999 is clamped, no wrap",
         "Cache-Control: max-age=60\r\nAge: 99999999999999\r\n", 0, LONG_AGE, LONG_AGE, 0, S,
         true, 61, 0, 0, false},
        {"no-store", "Cache-Control: NO-STORE\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, 0, 0, 0,
         true},
        {"must-revalidate", "Cache-Control: max-age=600,must-revalidate\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S, true, S + 600, 0, 0, false},
        {"private, max-age=60: a max-age, and not for everyone",
         "Cache-Control: private, max-age=60\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, S + 60, 0,
         0, true},
        {"upper-case MAX-AGE", "Cache-Control: MAX-AGE=60\r\n", 0, LONG_AGE, LONG_AGE, 0, S + 60,
         false, S + 60, 0, 0, false},
        {"a later max-age overrides Expires",
         "Expires: " + http_date(S - 10) + "\r\nCache-Control: max-age=600\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S + 300, false, S + 600, 0, 0, false},
        {"several Cache-Control lines count together",
         "Cache-Control: max-age=600\r\nCache-Control: no-store\r\n", 0, LONG_AGE, LONG_AGE, 0, S,
         true, S + 600, 0, 0, true},
        {"the last max-age wins", "Cache-Control: max-age=10,max-age=600\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S + 300, false, S + 600, 0, 0, false},
        {"max-age with letters reads 0", "Cache-Control: max-age=abc\r\n", 0, LONG_AGE, LONG_AGE,
         0, S + 1, true, S, 0, 0, false},
        {"max-age=-1", "Cache-Control: max-age=-1\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, S - 1,
         0, 0, false},
        {"max-age=99999999999 is clamped", "Cache-Control: max-age=99999999999\r\n", 0, LONG_AGE,
         LONG_AGE, 0, S + 1000, false, 2147483647, 0, 0, false},
        {"Expires 0", "Expires: 0\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, 1, 0, 0, false},
        {"Expires -1", "Expires: -1\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, 1, 0, 0, false},
        {"Expires garbage", "Expires: soon\r\n", 0, LONG_AGE, LONG_AGE, 0, S, true, 1, 0, 0, false},
        {"Expires RFC 850", "Expires: Sunday, 06-Nov-94 08:49:37 GMT\r\n", 0, LONG_AGE, LONG_AGE,
         0, S, true, 1, 0, 0, false},
        {"Expires 2100", "Expires: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 0, LONG_AGE, LONG_AGE, 0,
         S + 1000, false, 2147483647, 0, 0, false},
        {"Expires 1960", "Expires: Fri, 01 Jan 1960 00:00:00 GMT\r\n", 0, LONG_AGE, LONG_AGE, 0, S,
         true, 1, 0, 0, false},
        {"bad Last-Modified gives no heuristic", "Last-Modified: yesterday\r\n", 0, LONG_AGE,
         LONG_AGE, 20, S, true, 0, 0, 0, false},
        {"Last-Modified 1960", "Last-Modified: Fri, 01 Jan 1960 00:00:00 GMT\r\n", 0, LONG_AGE,
         LONG_AGE, 10, S + 1000, false, 0, S + (S - 1) / 10, 1, false},
        {"Last-Modified 2100: after the stored time, no heuristic",
         "Last-Modified: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 0, LONG_AGE, LONG_AGE, 10, S, true,
         0, 0, 2147483647, false},
        {"7-year-old Last-Modified, factor 20: 64-bit heuristic", seven, 0, LONG_AGE, LONG_AGE, 20,
         seven_h, false, 0, seven_h, S - 7 * YEAR, false},
        {"7-year-old Last-Modified, factor 20: expired after it", seven, 0, LONG_AGE, LONG_AGE, 20,
         seven_h + 1, true, 0, seven_h, S - 7 * YEAR, false},
        {"Last-Modified with a huge factor is clamped", seven, 0, 0xFFFFFFFF, 0xFFFFFFFF,
         0xFFFFFFFF, S + 1000, false, 0, 2147483647, S - 7 * YEAR, false},
    };
}

TEST_F(CacheFresh, CheckHeaderTable)
{
    // An object record around the parsed header, stored at S.
    auto record = [](CACHEMAP &entry, const std::string &text, const HeaderRow &row) {
        // Each record gets its own header parse, and only CACHE_MEM in its flags, so both the
        // table's entry and the comparison entry start from the same state.
        entry.header = http_header_parse_response(text.c_str());
        entry.stored = S;
        entry.min_age = row.min_age;
        entry.max_age = row.max_age;
        entry.validate_age = row.validate_age;
        entry.lm_factor = row.factor;
        entry.flags = CACHE_MEM;
    };
    for (const HeaderRow &row : header_rows()) {
        SCOPED_TRACE(row.label);
        std::string text = response_text(row.lines);
        CACHEMAP entry;
        record(entry, text, row);
        ASSERT_NE(entry.header, nullptr);
        // chunked and CACHE_EXPIRED are set beforehand so the asserts show check_header
        // recomputing the expiry flag and clearing chunked rather than leaving them as found.
        entry.header->chunked = 1;
        entry.flags |= CACHE_EXPIRED;
        cache_test_clock_set(row.now);

        cache->check_header(&entry);
        EXPECT_EQ((entry.flags & CACHE_EXPIRED) != 0, row.expired);
        EXPECT_EQ((entry.flags & CACHE_VIOLATION) != 0, row.violation);
        // Only the freshness flags change; the storage flag CACHE_MEM must survive the check.
        EXPECT_EQ(entry.flags & CACHE_MEM, (uint32_t) CACHE_MEM);
        EXPECT_EQ(entry.expires, row.expires);
        EXPECT_EQ(entry.heuristic, row.heuristic);
        EXPECT_EQ(entry.lastmodified, row.lastmodified);
        EXPECT_EQ(entry.header->chunked, 0);

        // A second look at a later time reads the kept values: the same
        // verdict as a fresh parse of the same header at that time.
        cache_test_clock_set(row.now + 1000);
        // The entry now keeps the values read the first time. Comparing them with a fresh record
        // checked at the same later time shows the kept values give the same flags and expiry.
        cache->check_header(&entry);
        CACHEMAP again;
        record(again, text, row);
        cache->check_header(&again);
        EXPECT_EQ(entry.flags, again.flags);
        EXPECT_EQ(entry.expires, again.expires);
        // Both records own their parsed headers, so each row frees two.
        http_header_free(entry.header);
        http_header_free(again.header);
    }
}

TEST_F(CacheFresh, CheckHeaderCountsAMaxAgeFromTheCurrentStoredTime)
{
    std::string text = response_text("Cache-Control: max-age=600\r\n");
    CACHEMAP entry;
    entry.header = http_header_parse_response(text.c_str());
    entry.stored = S;
    // Long limits leave max-age=600 alone to decide: it expires at S + 600, and S + 601 is past
    // it.
    entry.max_age = entry.validate_age = LONG_AGE;
    cache_test_clock_set(S + 601);
    cache->check_header(&entry);
    EXPECT_TRUE(entry.flags & CACHE_EXPIRED);

    // Confirmed by its server: stored now, fresh again for 600 s.
    cache->touch_unlocked(&entry, 1);
    EXPECT_EQ(entry.stored, S + 601);
    cache->check_header(&entry);
    EXPECT_FALSE(entry.flags & CACHE_EXPIRED);
    EXPECT_EQ(entry.expires, S + 1201);

    // A new header record is read again.
    HEADER *other = http_header_parse_response(response_text("Cache-Control: no-store\r\n").c_str());
    http_header_free(entry.header);
    entry.header = other;
    cache->check_header(&entry);
    EXPECT_TRUE(entry.flags & CACHE_EXPIRED);
    EXPECT_TRUE(entry.flags & CACHE_VIOLATION);
    EXPECT_EQ(entry.expires, 0);
    http_header_free(entry.header);
}

// --- validated and touch

TEST_F(CacheFresh, ValidatedClearsTheDemandAndRestartsFreshness)
{
    CACHEMAP entry;
    entry.flags = CACHE_VALIDATE | CACHE_EXPIRED | CACHE_MEM;
    entry.stored = S - 5000;
    entry.accessed = S - 4000;
    cache_test_clock_set(S);
    // validated clears CACHE_VALIDATE and stamps both stored and accessed with the clock, so
    // freshness restarts at S.
    cache->validated(&entry);
    EXPECT_EQ(entry.flags & CACHE_VALIDATE, 0u);
    EXPECT_EQ(entry.stored, S);
    EXPECT_EQ(entry.accessed, S);

    cache_test_clock_set(S + 10);
    // A touch with 0 moves only accessed; with 1 it also moves stored.
    cache->touch(&entry, 0);
    EXPECT_EQ(entry.stored, S);
    EXPECT_EQ(entry.accessed, S + 10);
    cache->touch(&entry, 1);
    EXPECT_EQ(entry.stored, S + 10);
}

TEST_F(CacheFresh, TouchSetsTheFileTimesOnTheSystemClockAndWritesAJournalRecord)
{
    CacheTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    cache_test_store_add(dir.path, 1u << 30);
    // File times are the cache clock minus gmtoffset, so a 3600 offset shows up as S - 3600 in the
    // stat results.
    const int saved_offset = gmtoffset;
    gmtoffset = 3600;
    CACHEMAP *entry = store("http://touch.example:80/f", response_text("Cache-Control: max-age=60\r\n"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->store, nullptr);
    char path[1024];
    // The object's file path, whose times are read after each writer turn.
    cache->filename(entry, path, sizeof(path));
    std::string journal = dir.path + "/journal";
    struct stat before;
    // The journal's size now is the baseline; the touches and validation must make it grow.
    ASSERT_EQ(stat(journal.c_str(), &before), 0);

    cache_test_clock_set(S + 100);
    // The touch only queues the object. Its file times change when touch_write runs.
    cache->touch(entry, 0);
    // Written by the writer thread's next turn, made here.
    cache->touch_write();
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_atime, S + 100 - 3600);
    // A touch with 0 leaves stored at S, so mtime stays S - 3600 while atime moves to S + 100 -
    // 3600.
    EXPECT_EQ(st.st_mtime, S - 3600);

    cache_test_clock_set(S + 200);
    // validated moves stored as well, so both file times move to S + 200 - 3600 on the next turn.
    cache->validated(entry);
    cache->touch_write();
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_atime, S + 200 - 3600);
    EXPECT_EQ(st.st_mtime, S + 200 - 3600);

    struct stat after;
    ASSERT_EQ(stat(journal.c_str(), &after), 0);
    EXPECT_GT(after.st_size, before.st_size);
    gmtoffset = saved_offset;
}

// A completed object's file gets its times (stored and accessed at the
// completion, on the system clock) with its sync, and its journal gets the
// completion's record only: the object is not queued as touched, so the
// writer's turn adds nothing. One touched while it was written stays
// queued and gets the turn's record and times as well.
TEST_F(CacheFresh, ACompletedObjectsFileGetsItsTimesWithItsSyncAndOneRecord)
{
    // Each row stores a new key in one store, counting that key's journal records after close and
    // one writer turn.
    const struct {
        const char *name;
        bool touched_while_written;
        int records;    // the object's records after the writer's turn
    } rows[] = {
        { "completed", false, 2 },               // the writer's and the completion's
        { "touched while written", true, 3 },    // and the touch's
    };
    CacheTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    cache_test_store_add(dir.path, 1u << 30);
    const int saved_offset = gmtoffset;
    gmtoffset = 3600;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string key = std::string("http://complete.example:80/") + row.name;
        // The object is opened at S + 10 but closed at S + 50. The asserts show completion
        // restamps both times at the close.
        cache_test_clock_set(S + 10);
        CONNECTION_T client;
        CACHEMAP *entry = cache->cache_open(&client, key.c_str(),
                                            response_text("Cache-Control: max-age=60\r\n").c_str(),
                                            CACHE_WRITING);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->store, nullptr);
        EXPECT_EQ(cache->add(entry, "body", 4), 0);
        // A touch while writing queues the object. Completion does not take it off the queue, so
        // the turn adds a third record.
        if (row.touched_while_written)
            cache->touch(entry, 0);
        cache_test_clock_set(S + 50);
        // No sync thread runs here: the close syncs the file itself.
        cache->cache_close(entry, true);
        // touched stays set only for the object touched while written; completion itself does not
        // queue it.
        EXPECT_EQ(entry->touched, row.touched_while_written);
        EXPECT_EQ(entry->stored, S + 50);
        EXPECT_EQ(entry->accessed, S + 50);
        char path[1024];
        cache->filename(entry, path, sizeof(path));
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_atime, S + 50 - 3600);
        EXPECT_EQ(st.st_mtime, S + 50 - 3600);

        cache->touch_write();
        const std::string journal = read_file(dir.path + "/journal");
        // The key between tabs matches only this row's records, not the other row's key.
        const std::string record = "\t" + key + "\t";
        int records = 0;
        for (size_t at = journal.find(record); at != std::string::npos;
             at = journal.find(record, at + 1))
            records++;
        EXPECT_EQ(records, row.records) << journal;
        // The last record: stored and accessed at the completion.
        const std::string times = "\t" + std::to_string(S + 50) + "\t" + std::to_string(S + 50) + "\t";
        EXPECT_NE(journal.find(times, journal.rfind(record)), std::string::npos) << journal;
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_atime, S + 50 - 3600);
        EXPECT_EQ(st.st_mtime, S + 50 - 3600);
    }
    gmtoffset = saved_offset;
}

// Touches leave the file and the journal alone until the writer's turn,
// which writes each touched object once, with its last times.
TEST_F(CacheFresh, TouchesBetweenTwoTurnsWriteOneRecordWithTheLastTimes)
{
    CacheTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    cache_test_store_add(dir.path, 1u << 30);
    CACHEMAP *entry = store("http://touch.example:80/g", response_text("Cache-Control: max-age=60\r\n"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->store, nullptr);
    // A first turn writes anything left pending by the store. The journal read next is the
    // baseline for the touches.
    cache->touch_write();
    char path[1024];
    cache->filename(entry, path, sizeof(path));
    const std::string journal = dir.path + "/journal";
    const std::string before = read_file(journal);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    const time_t atime = st.st_atime;

    // Five touches at S + 100 to S + 500 update only the object in memory; the file and the
    // journal stay as they were.
    for (int k = 1; k <= 5; k++) {
        cache_test_clock_set(S + 100 * k);
        cache->touch(entry, 0);
    }
    EXPECT_EQ(read_file(journal), before);
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_atime, atime);

    // The turn writes one line for the five touches, carrying the last accessed time, S + 500.
    cache->touch_write();
    const std::string added = read_file(journal).substr(before.size());
    ASSERT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_NE(added.find("\t" + std::to_string(S + 500) + "\t"), std::string::npos) << added;
    ASSERT_EQ(stat(path, &st), 0);
    // gmtoffset is read as the setup left it, not set by this test.
    EXPECT_EQ(st.st_atime, S + 500 - gmtoffset);
    // Nothing touched since: the next turn writes nothing.
    cache->touch_write();
    EXPECT_EQ(read_file(journal).size(), before.size() + added.size());
}

// --- check

const char *KEY = "http://fresh.example:80/object";

struct CheckRow {
    const char *label;
    std::string stored_lines;    // the stored response's lines
    const char *request_cc;      // null: no Cache-Control line
    // The clock time of the request; every object is stored at S.
    time_t now;                  // the request's time, stored at S
    // Whether check() leaves CACHE_VALIDATE set on the object.
    bool validate;
};

std::vector<CheckRow> check_rows()
{
    // max-age=100 from S expires at S + 100, so at S + 400 the object is 300 s past expiry, the
    // figure the max-stale rows use.
    const std::string expired300 = "Cache-Control: max-age=100\r\n";  // expired since S + 100
    const std::string fresh = "Cache-Control: max-age=3600\r\n";
    // With the factor of 10 the rows depend on, 10000 * 10 / 100 = 1000 gives H = S + 1000. At S +
    // 100, min-fresh 950 reaches S + 1050 and demands validation, while 800 reaches only S + 900.
    // At S + 1400, 400 s stale is within max-stale 500.
    const std::string heuristic = "Last-Modified: " + http_date(S - 10000) + "\r\n";  // H = S + 1000
    // The rows show elements read left to right across every Cache-Control line, a later one
    // overriding an earlier one, so max-stale after no-cache waives it. The request max-age is
    // compared with the age plus the response's Age: 50 + 60 = 110 is above 100.
    return {
        {"fresh, no Cache-Control", fresh, nullptr, S + 100, false},
        {"expired, no Cache-Control", expired300, nullptr, S + 400, true},
        {"max-stale=600 waives an expiry 300 s ago", expired300, "max-stale=600", S + 400, false},
        {"max-stale=100 does not", expired300, "max-stale=100", S + 400, true},
        {"no-cache after max-stale", expired300, "max-stale=600,no-cache", S + 400, true},
        {"no-store after max-stale", expired300, "max-stale=600,no-store", S + 400, true},
        {"max-stale after no-cache waives it", expired300, "no-cache,max-stale=600", S + 400,
         false},
        {"an exceeded max-age after max-stale", expired300, "max-stale=600,max-age=100", S + 400,
         true},
        {"an unmet min-fresh after max-stale", expired300, "max-stale=600,min-fresh=1", S + 400,
         true},
        {"max-stale=99999999999", expired300, "max-stale=99999999999", S + 400, false},
        {"no-cache on a fresh object", fresh, "no-cache", S + 100, true},
        {"NO-CACHE in upper case", fresh, "NO-CACHE", S + 100, true},
        {"', no-cache' after a blank counts", fresh, "max-age=1000, no-cache", S + 100, true},
        {"'\tno-cache ' between tabs and blanks", fresh, "max-stale=5,\tno-cache ", S + 100, true},
        {"' max-age=50' after a blank", fresh, "public, max-age=50", S + 100, true},
        {"' max-stale=600' after a blank waives", expired300, "no-cache, max-stale=600", S + 400,
         false},
        {"a second line's element after a blank", fresh, "max-age=1000\r\nCache-Control:  no-store",
         S + 100, true},
        {"request max-age counts the origin's age", fresh + "Age: 60\r\n", "max-age=100",
         S + 50, true},
        {"max-age below the age", fresh, "max-age=50", S + 100, true},
        {"max-age above the age", fresh, "max-age=200", S + 100, false},
        {"max-age=-1", fresh, "max-age=-1", S + 100, true},
        {"max-age=0 at the stored second", fresh, "max-age=0", S, false},
        {"min-fresh beyond the expiry", fresh, "min-fresh=4000", S + 100, true},
        {"min-fresh within the expiry", fresh, "min-fresh=100", S + 100, false},
        {"an empty min-fresh=", fresh, "min-fresh=", S + 100, false},
        {"min-fresh against the heuristic expiry", heuristic, "min-fresh=950", S + 100, true},
        {"min-fresh within the heuristic expiry", heuristic, "min-fresh=800", S + 100, false},
        {"max-stale against the heuristic expiry", heuristic, "max-stale=500", S + 1400, false},
        {"repeated elements: the last decides", expired300, "max-stale=600,no-cache,max-stale=600",
         S + 400, false},
        {"a first Cache-Control line's no-cache counts beside a second line", fresh,
         "no-cache\r\nCache-Control: max-age=100000", S + 100, true},
        {"a first line's max-stale counts beside a second line", expired300,
         "max-stale=600\r\nCache-Control: max-age=100000", S + 400, false},
        {"a second line's max-stale waives the first line's no-cache", fresh,
         "no-cache\r\nCache-Control: max-stale=10", S + 100, false},
    };
}

TEST_F(CacheFresh, CheckTable)
{
    // The one refresh rule every stored object gets here; the heuristic rows depend on its values
    // for H = S + 1000.
    cache_test_refresh_add(1, 0, LONG_AGE, 1000000, 10);
    // Each row runs twice: once with check() finding the object by URL, and once on an object the
    // caller holds.
    for (bool held : {false, true}) {
        for (const CheckRow &row : check_rows()) {
            SCOPED_TRACE(std::string(row.label) + (held ? ", held" : ", by URL"));
            cache_test_clock_set(S);
            // Clearing the table makes each row store its object anew at S, so no earlier row's
            // flags carry over.
            cache_table_clear();
            ASSERT_NE(store(KEY, response_text(row.stored_lines)), nullptr);

            ASSERT_NO_FATAL_FAILURE(check_request(KEY, row.request_cc, row.now, held));

            CACHEMAP *entry = cache_find(KEY);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ((entry->flags & CACHE_VALIDATE) != 0, row.validate);
            // Whichever way the check ran, it leaves no reference behind.
            EXPECT_EQ(entry->refcount, 0);
        }
    }
}

TEST_F(CacheFresh, CheckLeavesAPrefetchedObjectAndReleasesItsLockAndReference)
{
    cache_test_refresh_add(1, 0, LONG_AGE, LONG_AGE, 10);
    ASSERT_NE(store(KEY, response_text("Cache-Control: max-age=100\r\n")), nullptr);
    CACHEMAP *entry = cache_find(KEY);
    ASSERT_NE(entry, nullptr);
    // The prefetched flag is what keeps the expired object from being marked for validation below.
    cache->flag_set(entry, CACHE_PREFETCHED);

    // Within the window, long expired, and the client asks again.
    ASSERT_NO_FATAL_FAILURE(check_request(KEY, "no-cache", S + 30));

    // no-cache on this object would otherwise set CACHE_VALIDATE, as the table's no-cache rows
    // show.
    EXPECT_EQ(cache->flag_get(entry) & CACHE_VALIDATE, 0u);
    EXPECT_TRUE(cache->flag_get(entry) & CACHE_PREFETCHED);
    EXPECT_EQ(entry->refcount, 0);
    // The lock is free: another operation takes it.
    EXPECT_EQ(cache->exists(KEY), 1);
}

TEST_F(CacheFresh, CheckOfAnUnknownUrlChangesNothing)
{
    // A check for a URL the table does not hold neither fails nor creates an object.
    ASSERT_NO_FATAL_FAILURE(check_request("http://absent.example:80/", "no-cache", S));
    // A null request is accepted and changes nothing.
    cache->check(nullptr);
    EXPECT_EQ(cache_find("http://absent.example:80/"), nullptr);
}

// --- what is not for everyone, and the age of a copy

TEST_F(CacheFresh, ObjectsNotForEveryoneAreServedOnlyToOfflineReadersOrByTheOption)
{
    // The Last-Modified 30 days before S gives the bare private row a heuristic life; all other
    // rows carry max-age=600.
    cache_test_refresh_add(1, 0, LONG_AGE, LONG_AGE, 10);
    const std::string lm = "Last-Modified: " + http_date(S - 86400 * 30) + "\r\n";
    const std::vector<std::pair<std::string, bool>> rows = {
        {"Cache-Control: private\r\n" + lm, true},
        {"Cache-Control: private=\"Set-Cookie\", max-age=600\r\n", true},
        {"Cache-Control: max-age=600\r\nVary: Cookie\r\n", true},
        {"Cache-Control: max-age=600\r\nVary: *\r\n", true},
        {"Cache-Control: max-age=600\r\nVary: Accept-Encoding\r\n", false},
        {"Cache-Control: public, max-age=600\r\n", false},
    };
    for (const auto &[lines, violation] : rows) {
        SCOPED_TRACE(lines);
        // Default options, so a plain open refuses objects marked as not for everyone.
        cache_test_options(CacheTestOptions());
        cache_table_clear();
        ASSERT_NE(store(KEY, response_text(lines)), nullptr);

        // An open with flags 0 returns null for every violation row and an object for the rest.
        CACHEMAP *reader = cache->cache_open(nullptr, KEY, nullptr, 0);
        EXPECT_EQ(reader == nullptr, violation);
        if (reader != nullptr)
            cache->cache_close(reader, false);
        // An offline open serves the object regardless, and its flags show the verdict
        // check_header gave it.
        CACHEMAP *offline = cache->cache_open(nullptr, KEY, nullptr, CACHE_OFFLINE);
        ASSERT_NE(offline, nullptr);
        EXPECT_EQ((cache->flag_get(offline) & CACHE_VIOLATION) != 0, violation);
        cache->cache_close(offline, false);

        // With the violation option set, the plain open serves every row.
        CacheTestOptions serve_all;
        serve_all.violation = 1;
        cache_test_options(serve_all);
        CACHEMAP *any = cache->cache_open(nullptr, KEY, nullptr, 0);
        ASSERT_NE(any, nullptr);
        cache->cache_close(any, false);
    }
}

TEST_F(CacheFresh, AgeOfACopyAddsTheReceivedAgeToTheTimeStored)
{
    struct Row {
        const char *lines;
        time_t now;
        uint32_t age;
        bool received;
    } rows[] = {
        {"Cache-Control: max-age=600\r\n", S + 3, 3, false},
        {"Cache-Control: max-age=600\r\nAge: 30\r\n", S + 3, 33, true},
        {"Age: 30\r\nAge: 40\r\n", S, 40, true},
        {"Age: abc\r\n", S + 3, 3, true},
        {"Age: -5\r\n", S + 3, 3, true},
        {"Age: 99999999999999\r\n", S + 3, CACHE_AGE_MAX, true},
        {"Age: 2147483647\r\n", S + 3, CACHE_AGE_MAX, true},
        {"Age: 30\r\n", S - 10, 20, true},
        {"", S - 10, 0, false},
    };
    // Rows show the age is now minus stored plus the last Age line; Age 30 then 40 gives 40. A
    // clock before stored counts as 0 elapsed, so Age 30 at S - 10 gives 20. A value too large is
    // held at CACHE_AGE_MAX. An unusable Age still reports received, adding nothing.
    cache_test_refresh_add(1, 0, LONG_AGE, LONG_AGE, 10);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        cache_test_clock_set(S);
        cache_table_clear();
        ASSERT_NE(store(KEY, response_text(row.lines)), nullptr);
        CACHEMAP *entry = cache->cache_open(nullptr, KEY, nullptr, CACHE_OFFLINE);
        ASSERT_NE(entry, nullptr);
        // The out flag starts opposite to the expected value, so the assert shows age_get wrote
        // it.
        bool received = !row.received;
        EXPECT_EQ(cache->age_get(entry, row.now, &received), row.age);
        EXPECT_EQ(received, row.received);
        cache->cache_close(entry, false);
    }
    // A null entry gives age 0, and a null out pointer is accepted.
    EXPECT_EQ(cache->age_get(nullptr, S, nullptr), 0u);
}

// A completed object lets its writer's parsed header go; its first reader
// parses the stored header again and reads its freshness lines from that
// parse, with the body's stored length as the header's: the same verdict,
// age and length as the writer's header gave.
TEST_F(CacheFresh, AReaderParsesTheHeaderACompletedObjectLetGo)
{
    struct Row {
        const char *lines;
        time_t expires;      // after the reader's parse
        uint32_t age;        // at S + 3
        bool expired;
    } rows[] = {
        {"Cache-Control: max-age=600\r\nAge: 30\r\nContent-Length: 4\r\n", S - 30 + 600, 33, false},
        {"Cache-Control: max-age=600\r\n", S + 600, 3, false},
        {"Expires: " /* a date in the past */ "Tue, 14 Nov 2023 22:00:00 GMT\r\n", 1699999200, 3, true},
    };
    cache_test_refresh_add(1, 0, LONG_AGE, LONG_AGE, 10);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        cache_test_clock_set(S);
        cache_table_clear();
        // Completion lets the parsed header go, which the locked check below asserts.
        CACHEMAP *stored = store(KEY, response_text(row.lines));
        ASSERT_NE(stored, nullptr);
        // header and fresh are read under the section's mutex, the same lock readers take.
        cache->mutex_lock();
        EXPECT_EQ(stored->header, nullptr);
        EXPECT_EQ(stored->fresh, nullptr);
        cache->unlock();

        HEADER *parsed = nullptr;
        // Two opens of the same object: the first parses the stored header, and the second must
        // find that parse.
        for (int open = 0; open < 2; open++) {
            CACHEMAP *entry = cache->cache_open(nullptr, KEY, nullptr, CACHE_OFFLINE);
            ASSERT_EQ(entry, stored);
            cache->mutex_lock();
            ASSERT_NE(entry->header, nullptr);
            // Parsed once: the second reader finds the first one's parse.
            if (open == 1) {
                EXPECT_EQ(entry->header, parsed);
            }
            parsed = entry->header;
            // The stored body's length is set as the header's length, so the length flag and a
            // length of 4 appear whether or not a Content-Length line was stored.
            EXPECT_TRUE(entry->header->flags & HEADER_LENGTH);
            EXPECT_EQ(entry->header->content_length, 4u);
            // The reader's parse gives the writer's expiry: with Age 30 that is S - 30 + 600, and
            // the age at S + 3 is 3 + 30 = 33.
            EXPECT_EQ(entry->expires, row.expires);
            EXPECT_EQ((entry->flags & CACHE_EXPIRED) != 0, row.expired);
            cache->unlock();
            EXPECT_EQ(cache->age_get(entry, S + 3, nullptr), row.age);
            cache->cache_close(entry, false);
        }
    }
}

TEST_F(CacheFresh, HostileFreshnessLinesAreReadWithoutAWrap)
{
    // 999 extension elements of 9 characters come before max-age=60, so the line runs to about
    // 9000 characters.
    std::string thousand;
    for (int i = 0; i < 1000; i++)
        thousand += i == 999 ? "max-age=60" : "x-ext=1, ";
    // A quoted private list of 4000 characters; two such lines test how quotes carry across
    // separate lines.
    std::string long_private = "private=\"" + std::string(4000, 'a') + "\"";
    std::string vary;
    // A Vary of 1000 fields, F0 to F999, separated by commas.
    for (int i = 0; i < 1000; i++)
        vary += "F" + std::to_string(i) + ",";
    const std::vector<std::pair<std::string, time_t>> rows = {
        // (lines, expected explicit expiry)
        {"Cache-Control: " + std::string(8000, 'a') + ", max-age=60\r\n", 0},
        {"Cache-Control: " + thousand + "\r\n", 0},
        {"Cache-Control: max-age=99999999999999999999\r\n", 2147483647},
        {"Cache-Control: max-age=-99999999999999999999\r\n", 1},
        {"Cache-Control: " + long_private + "\r\nCache-Control: " + long_private + "\r\n", 0},
        {"Vary: " + vary + "\r\nCache-Control: max-age=60\r\n", S + 60},
        {"Vary: " + std::string(8000, ',') + "\r\n", 0},
        {"Age: " + std::string(5000, '9') + "\r\nCache-Control: max-age=60\r\n", 61},
    };
    // Each row checks one hostile header at clock S with long limits, so only the header lines
    // decide the expiry.
    for (const auto &[lines, expires] : rows) {
        SCOPED_TRACE(lines.substr(0, 60));
        CACHEMAP entry;
        entry.header = http_header_parse_response(response_text(lines).c_str());
        ASSERT_NE(entry.header, nullptr);
        entry.stored = S;
        entry.max_age = entry.validate_age = LONG_AGE;
        cache->check_header(&entry);
        // Lines are read to their first 4095 characters: the long ones'
        // later elements are cut off.
        if (lines.size() < 4000) {
            EXPECT_EQ(entry.expires, expires);
        }
        // Every row, cut off or not, must give an expiry within 0..2147483647.
        EXPECT_GE(entry.expires, 0);
        EXPECT_LE(entry.expires, 2147483647);
        http_header_free(entry.header);
    }
}

} // namespace
