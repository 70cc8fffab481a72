// The parsed cookie value: its pairs and flags in order, the four known
// attributes, the two expiry formats, the text written back, and Expired().
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cookies.h"
#include "log.h"

#include "test_util.h"

namespace {

// The pairs as "name=value" joined by "|"; a flag is its name alone.
std::string pairs_text(const CookieHeader &cookie)
{
    // Builds the text one pair at a time in stored order, so each expected string in the table
    // also checks the order in which the parser kept pairs and flags.
    std::string text;
    for (const CookiePair &pair : cookie.pairs) {
        // The separator goes only between entries, so a cookie with no pairs gives the empty
        // string that rows such as "empty text" and "version alone" expect.
        if (!text.empty())
            text += "|";
        // A pair with an empty value still shows its "=" ("a=" in the "a=; b" row), while a flag
        // shows its bare name, so the expected text keeps the two cases apart.
        text += pair.flag ? pair.name : pair.name + "=" + pair.value;
    }
    return text;
}

// One table case: the input text, the expected pairs in pairs_text form, the expected domain,
// path, version and expiry flag, and the exact text Build() must return.
struct CookieRow {
    const char *name;
    std::string value;
    std::string pairs;
    std::string domain;
    std::string path;
    uint32_t version;
    bool expires;
    std::string built;
    const char *warning;     // a log line, or null for none
};

class CookieHeaderTest : public testing::Test {
protected:
    LogCapture log_capture;
    // Capture starts before each test body, so warnings logged while a cookie is parsed can be
    // counted by the checks in the table loop.
    void SetUp() override { log_capture.start(0xFFFFFFFFu); }
};

TEST_F(CookieHeaderTest, ParseAndBuildTable)
{
    // The first expiry format. Rows reuse this string because Build() writes every parsed expiry
    // in this form; the "Wed, 09 Jun 2021" input, for example, comes back as this text.
    const std::string date = "Wed, 09-Jun-2021 10:18:14 GMT";
    // The rows fix these rules. Attribute names match in any case, and blanks and $ before a name
    // are dropped. Known attributes leave the pair list, and Build() writes them after the pairs.
    // A later attribute replaces an earlier one, and with no pairs Build() writes nothing at all.
    // An expiry that fails to parse, or is empty, stays an ordinary pair. The version text is
    // written back as given, while its number saturates at UINT_MAX and is 0 when negative or
    // without digits.
    const CookieRow rows[] = {
        { "two pairs", "a=b; c=d", "a=b|c=d", "", "", 0, false, "a=b; c=d", nullptr },
        { "$-attributes and blanks", "$Version=1; a=b; $Path=/x", "a=b", "", "/x", 1, false,
          "a=b; path=/x; version=1", nullptr },
        { "expiry with a capital E, a flag kept", "a=b; Expires=" + date + "; Secure", "a=b|Secure",
          "", "", 0, true, "a=b; Secure; expires=" + date, nullptr },
        { "flags and unknown attributes in place", "sid=1; Path=/; HttpOnly; SameSite=Lax; Partitioned",
          "sid=1|HttpOnly|SameSite=Lax|Partitioned", "", "/", 0, false,
          "sid=1; HttpOnly; SameSite=Lax; Partitioned; path=/", nullptr },
        { "empty value and flag unchanged", "a=; b", "a=|b", "", "", 0, false, "a=; b", nullptr },
        { "second date format built in the first", "x=1; expires=Wed, 09 Jun 2021 10:18:14 GMT",
          "x=1", "", "", 0, true, "x=1; expires=" + date, nullptr },
        { "two-digit year kept", "x=1; expires=Wed, 09-Jun-21 10:18:14 GMT", "x=1", "", "", 0,
          true, "x=1; expires=Wed, 09-Jun-21 10:18:14 GMT", nullptr },
        { "unparsable expiry stays a pair", "x=1; Expires=tomorrow", "x=1|Expires=tomorrow", "", "",
          0, false, "x=1; Expires=tomorrow", "failed to parse cookie expiry time: tomorrow" },
        { "attributes only build nothing",
          "Path=/; Domain=.a.test; Expires=" + date + "; version=1", "", ".a.test", "/", 1, true, "",
          nullptr },
        { "further = stays in the value", "a=b=c", "a=b=c", "", "", 0, false, "a=b=c", nullptr },
        { "version text kept", "a=1; version=1.2.3", "a=1", "", "", 1, false,
          "a=1; version=1.2.3", nullptr },
        { "version alone: no pairs", "version=1.2.3", "", "", "", 1, false, "", nullptr },
        { "version saturates", "a=1; version=99999999999", "a=1", "", "", UINT_MAX, false,
          "a=1; version=99999999999", nullptr },
        { "negative version", "a=1; version=-1", "a=1", "", "", 0, false, "a=1; version=-1", nullptr },
        { "version without digits", "a=1; Version=abc", "a=1", "", "", 0, false,
          "a=1; version=abc", nullptr },
        { "empty text", "", "", "", "", 0, false, "", nullptr },
        { "separators only", ";;;", "", "", "", 0, false, "", nullptr },
        { "blanks and $ in any mix", " $ $ $a=b;;  c=d", "a=b|c=d", "", "", 0, false, "a=b; c=d",
          nullptr },
        { "empty name", "=x", "=x", "", "", 0, false, "=x", nullptr },
        { "empty expiry stays a pair", "a=1; Expires=", "a=1|Expires=", "", "", 0, false,
          "a=1; Expires=", nullptr },
        { "text after the date ignored", "a=1; expires=" + date + "junk", "a=1", "", "", 0, true,
          "a=1; expires=" + date, nullptr },
        { "later attribute replaces", "a=1; domain=x.test; Domain=y.test; path=/a; PATH=/b", "a=1",
          "y.test", "/b", 0, false, "a=1; domain=y.test; path=/b", nullptr },
        { "a request cookie named path", "path=/p; a=1", "a=1", "", "/p", 0, false, "a=1; path=/p",
          nullptr },
        { "blanks around name and value kept", "a = b ; c", "a = b |c", "", "", 0, false,
          "a = b ; c", nullptr },
        { "bytes above 0x7f", "n\xc3\xa9=v\xff", "n\xc3\xa9=v\xff", "", "", 0, false,
          "n\xc3\xa9=v\xff", nullptr },
    };
    for (const CookieRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The ring is emptied for each row, so the single expected warning belongs to this row.
        // Otherwise the warning from the "tomorrow" row would remain and fail the zero check of
        // every later row.
        logbuffer_clear(log_ring());
        CookieHeader cookie(row.value);
        EXPECT_EQ(pairs_text(cookie), row.pairs);
        EXPECT_EQ(cookie.domain, row.domain);
        EXPECT_EQ(cookie.path, row.path);
        EXPECT_EQ(cookie.version, row.version);
        EXPECT_EQ(cookie.expires_set != 0, row.expires);
        EXPECT_EQ(cookie.Build(), row.built);
        // A row that names a warning must log exactly one line holding that text after "warning:
        // "; every other row must log no expiry-parse failure at all.
        if (row.warning != nullptr)
            EXPECT_EQ(ring_lines_with(std::string("warning: ") + row.warning), 1) << row.warning;
        else
            EXPECT_EQ(ring_lines_with("failed to parse cookie expiry"), 0);
        // What Build() writes reads back to the same text.
        EXPECT_EQ(CookieHeader(cookie.Build()).Build(), cookie.Build());
    }
}

TEST_F(CookieHeaderTest, ExpiryFieldsAsWritten)
{
    // The broken-down time keeps the struct tm conventions: tm_year counts from 1900, so 2020
    // gives 120; tm_mon starts at 0, so February gives 1; tm_wday counts from Sunday, so Saturday
    // gives 6.
    CookieHeader cookie("a=1; expires=Sat, 01-Feb-2020 23:05:09 GMT");
    ASSERT_TRUE(cookie.expires_set);
    EXPECT_EQ(cookie.expires.tm_year, 120);
    EXPECT_EQ(cookie.expires.tm_mon, 1);
    EXPECT_EQ(cookie.expires.tm_mday, 1);
    EXPECT_EQ(cookie.expires.tm_wday, 6);
    EXPECT_EQ(cookie.expires.tm_hour, 23);
    EXPECT_EQ(cookie.expires.tm_min, 5);
    EXPECT_EQ(cookie.expires.tm_sec, 9);

    CookieHeader two_digits("a=1; expires=Wed, 09-Jun-21 10:18:14 GMT");
    // A two-digit year is taken as a full year with no century added, so "21" gives 21 - 1900, a
    // negative tm_year, and Build() still writes "21".
    EXPECT_EQ(two_digits.expires.tm_year, 21 - 1900);
}

TEST_F(CookieHeaderTest, ExpiredAnswersOneWhileValid)
{
    // A cookie without an expiry counts as still valid and answers 1; an expiry already past
    // answers 0, and one far ahead answers 1.
    EXPECT_EQ(CookieHeader("a=1").Expired(), 1);
    EXPECT_EQ(CookieHeader("a=1; expires=Mon, 01-Jan-2001 00:00:00 GMT").Expired(), 0);
    EXPECT_EQ(CookieHeader("a=1; expires=Thu, 01-Jan-2099 00:00:00 GMT").Expired(), 1);
}

TEST_F(CookieHeaderTest, FieldsSetByTheUserAreBuilt)
{
    // A default-built cookie has no pairs and builds to "". Fields pushed by hand are written with
    // the same rules as parsed ones: pairs and flags in order, then path, then version.
    CookieHeader cookie;
    EXPECT_EQ(cookie.Build(), "");
    cookie.pairs.push_back({ "token", "abc", false });
    cookie.pairs.push_back({ "HttpOnly", "", true });
    cookie.path = "/xml";
    cookie.version = 2;
    EXPECT_EQ(cookie.Build(), "token=abc; HttpOnly; path=/xml; version=2");
}

TEST_F(CookieHeaderTest, LargeValuesKeepEveryPair)
{
    // 5000 pairs each followed by "; ", then one pair with an 8192-byte name and value and no
    // trailing separator. The text therefore has exactly the form Build() writes, with 5001 pairs
    // in all.
    std::string text;
    for (int k = 0; k < 5000; k++)
        text += "n" + std::to_string(k) + "=v" + std::to_string(k) + "; ";
    const std::string big(8192, 'x');
    text += big + "=" + big;

    CookieHeader cookie(text);
    ASSERT_EQ(cookie.pairs.size(), 5001u);
    EXPECT_EQ(cookie.pairs[4999].name, "n4999");
    EXPECT_EQ(cookie.pairs[5000].name, big);
    EXPECT_EQ(cookie.pairs[5000].value, big);
    // Build() must return the input byte for byte, which shows that neither the number of pairs
    // nor the length of a name or value is cut short.
    EXPECT_EQ(cookie.Build(), text);
}

} // namespace
