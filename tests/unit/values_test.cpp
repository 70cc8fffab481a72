// Typed values: the converters, address and port ranges, StringList and
// Couple, type descriptions, and a field taking its value from a document
// element and writing it back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "field.h"
#include "log.h"
#include "ranges.h"
#include "stringlist.h"

#include "test_address.h"

// Declared weak, so the symbol is null unless LeakSanitizer is linked in. The death test checks it
// before calling.
extern "C" void __lsan_disable() __attribute__((weak));

namespace {

// The newest line of the log ring ("" when empty).
std::string last_line()
{
    // The newest line is copied while the ring's read lock is held, so the string stays valid
    // after the unlock.
    LOGBUFFER *ring = log_ring();
    std::string line;
    pthread_rwlock_rdlock(&ring->lock);
    if (ring->newest != nullptr)
        line = ring->newest->text;
    pthread_rwlock_unlock(&ring->lock);
    return line;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size check comes first so the compare offset cannot underflow.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> entries(const StringList &list)
{
    // The entries are copied into a vector so EXPECT_EQ can compare them with a Strings literal
    // and print the difference.
    return std::vector<std::string>(list.begin(), list.end());
}

typedef std::vector<std::string> Strings;

// ---------------------------------------------------------------------------
// Converters

TEST(values, StringToInt)
{
    // Empty text gives 0, and leading blanks and a sign are accepted. Values outside the 32-bit
    // range clamp to INT32_MAX or INT32_MIN rather than failing.
    struct { std::string text; int32_t value; } good[] = {
        { "", 0 }, { " 42", 42 }, { "+7", 7 }, { "-7", -7 }, { "\t12", 12 },
        { "2147483647", 2147483647 }, { "2147483648", 2147483647 },
        { "99999999999", 2147483647 }, { "99999999999999999999999", 2147483647 },
        { "-2147483648", INT32_MIN }, { "-2147483649", INT32_MIN },
        { "-99999999999", INT32_MIN },
    };
    for (const auto &c : good)
        EXPECT_EQ(string_to_int(c.text), c.value) << "[" << c.text << "]";

    // The embedded NUL in "4\0" is part of the two-character string and is refused. The converter
    // therefore reads the whole length, not just up to the NUL.
    const std::string bad[] = { "42 ", "4x", "0x10", " ", "-", "+", "1.5", "abc",
                                std::string("4\0", 2) };
    for (const std::string &text : bad)
        EXPECT_THROW(string_to_int(text), ConfigError) << "[" << text << "]";
}

TEST(values, StringToUintIs32Bit)
{
    // Negative text wraps modulo 2^32: "-1" gives 4294967295, and "-4294967295" gives 2^32 -
    // 4294967295 = 1. A magnitude beyond 32 bits, such as "-4294967296", clamps to 4294967295
    // instead.
    struct { std::string text; uint32_t value; } good[] = {
        { "", 0 }, { "12", 12 }, { " +3", 3 }, { "-1", 4294967295u },
        { "4294967295", 4294967295u }, { "4294967296", 4294967295u },
        { "5000000000", 4294967295u }, { "-5000000000", 4294967295u },
        { "-4294967295", 1 }, { "-4294967296", 4294967295u },
        { "99999999999999999999999", 4294967295u },
    };
    for (const auto &c : good)
        EXPECT_EQ(string_to_uint(c.text), c.value) << "[" << c.text << "]";

    const char *bad[] = { "0x10", "1 ", "abc", " ", "-", "12k" };
    for (const char *text : bad)
        EXPECT_THROW(string_to_uint(text), ConfigError) << "[" << text << "]";
}

TEST(values, StringToDouble)
{
    // Empty text gives 0, as for the integer converters. Any trailing character, even a blank, is
    // refused.
    EXPECT_EQ(string_to_double(""), 0.0);
    EXPECT_EQ(string_to_double("1.5"), 1.5);
    EXPECT_EQ(string_to_double(" -2.25"), -2.25);
    EXPECT_EQ(string_to_double("3"), 3.0);
    EXPECT_THROW(string_to_double("1.5s"), ConfigError);
    EXPECT_THROW(string_to_double("1.5 "), ConfigError);
    EXPECT_THROW(string_to_double("x"), ConfigError);
}

TEST(values, StringToFilesize)
{
    // Unit words K, M and G, optionally followed by "b" or "bit", match in any case and multiply
    // by powers of 1024. Text after a blank is ignored. Wrap examples: "4g" is 4 × 2^30 = 2^32,
    // which wraps to 0. "5g" is 5368709120 - 2^32 = 1073741824. "5000000000k" clamps to
    // 4294967295, then × 1024 wraps to 4294966272.
    struct { const char *text; uint32_t value; } good[] = {
        { "120", 120 }, { "10K", 10240 }, { "1M", 1048576 }, { "2 GB", 2147483648u },
        { "1kbit", 1024 }, { "3mbit", 3145728 }, { "1Kb", 1024 }, { "1MBIT", 1048576 },
        { "1gBiT", 1073741824 }, { "5 kb extra", 5120 }, { "5 kb\textra", 5120 },
        { " 7", 7 }, { "+2k", 2048 }, { "0", 0 },
        // 32-bit results: the number saturates, the product wraps.
        { "4g", 0 }, { "5g", 1073741824 }, { "-1k", 4294966272u },
        { "-1", 4294967295u }, { "5000000000", 4294967295u },
        { "5000000000k", 4294966272u }, { "4194304k", 0 },
    };
    for (const auto &c : good)
        EXPECT_EQ(string_to_filesize(c.text), c.value) << "[" << c.text << "]";

    // Unlike the integer converters, empty text is refused. So are a unit with no number, a
    // fraction, "tb", "kib", and anything stuck to the unit word.
    const char *bad[] = {
        "", " ", "K", "10.5M", "7 tb", "1 tb", "abc", "-", "5 kib", "5k.",
        "5 kbitkbitkbit",   // the word is cut at 10 characters: "kbitkbitkb"
        "5 abcdefghij", "5 kbx",
    };
    for (const char *text : bad)
        EXPECT_THROW(string_to_filesize(text), ConfigError) << "[" << text << "]";
}

TEST(values, StringToLongFilesize)
{
    // The 64-bit form does not wrap where the 32-bit one does: "4g" is 2^32 exactly. "-1k" is 2^64
    // - 1024, and a number above 2^64 - 1 clamps to UINT64_MAX.
    struct { const char *text; uint64_t value; } good[] = {
        { "5g", 5368709120ull }, { "4g", 4294967296ull }, { "10K", 10240 },
        { "5000000000", 5000000000ull }, { "-1k", UINT64_MAX - 1023 },
        { "18446744073709551616", UINT64_MAX }, { "1 mb x", 1048576 },
    };
    for (const auto &c : good)
        EXPECT_EQ(string_to_longfilesize(c.text), c.value) << "[" << c.text << "]";
    EXPECT_THROW(string_to_longfilesize("10.5M"), ConfigError);
    EXPECT_THROW(string_to_longfilesize(""), ConfigError);
}

// ---------------------------------------------------------------------------
// Type descriptions, possible values, zero

Field choice(uint32_t type, const Strings &values)
{
    // Each option uses the same text for its value and its label and starts unselected.
    StringSelectVector options;
    for (const std::string &v : values)
        options.emplace_back(v, v, "", false);
    // The field is named "f", and its option list replaces the default text that make() passes.
    return Field(true, "f", "F", "", options, type, false);
}

TEST(values, Nature)
{
    // Each type gives a fixed nature text, and UNIQUE_ID gives an empty one.
    struct { uint32_t type; const char *nature; } fixed[] = {
        { Field::INT, "an integer" },
        { Field::UINT, "a positive integer" },
        { Field::BOOL, "true or false" },
        { Field::STRING, "a string" },
        { Field::STRING_LIST, "a string list" },
        { Field::IP_RANGE_LIST, "an IP range list (see manual)" },
        { Field::PORT_RANGE_LIST, "a port range list (see manual)" },
        { Field::UNIQUE_ID, "" },
        { Field::FILE_SIZE, "a file size (for example 120, 10K, 1M)" },
        { Field::MULTILINE_STRING, "a multi-line string" },
        { Field::LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)" },
        { Field::DOUBLE, "a floating point number" },
    };
    for (const auto &c : fixed) {
        Field f(true, "f", "F", "", "1", c.type, false);
        EXPECT_EQ(f.nature(), c.nature) << c.type;
    }

    // For INT_RANGE, the bounds in the nature text come from the "1,10" given when the field is
    // built.
    Field range(true, "f", "F", "", "1,10", Field::INT_RANGE, false);
    EXPECT_EQ(range.nature(), "a couple of integers between 1 and 10 inclusive");

    EXPECT_EQ(choice(Field::STRING_SELECT_ONE, { "a", "b", "c" }).nature(),
              "a string among these values : a,b,c");
    EXPECT_EQ(choice(Field::STRING_SELECT_ONE, { "x" }).nature(),
              "a string among these values : x");
    // An empty option list still gives the prefix, with nothing after the colon.
    EXPECT_EQ(choice(Field::STRING_SELECT_ONE, {}).nature(), "a string among these values : ");
    EXPECT_EQ(choice(Field::STRING_SELECT_MANY, { "a", "b" }).nature(),
              "a list of strings among these values : a,b");

    // STRING_RANGE names the first options list only.
    Field pair = choice(Field::STRING_RANGE, { "gzip", "deflate" });
    // The second option list is filled only to show that nature() and possible_values() ignore it.
    pair.options2.emplace_back("other", "other", "", false);
    EXPECT_EQ(pair.nature(), "a couple of strings among these values : gzip,deflate");
    EXPECT_EQ(pair.possible_values(), "gzip,deflate");
}

TEST(values, Zero)
{
    // Every kind of state is set on the field first, so the test can show which parts zero()
    // resets.
    Field many = choice(Field::STRING_SELECT_MANY, { "a", "b", "c" });
    many.text = "a,c";
    many.ivalue = 5;
    many.active = true;
    many.options[0].selected = many.options[2].selected = true;
    many.strlist.parse("a,c", ',');
    many.zero();
    EXPECT_EQ(many.ivalue, 0);
    EXPECT_EQ(many.text, "");
    EXPECT_TRUE(many.strlist.empty());
    EXPECT_FALSE(many.active);
    for (const StringSelect &o : many.options)
        EXPECT_FALSE(o.selected);

    // The test expects zero() to leave the value and text built from "42" but to clear active and
    // both range lists.
    Field number(true, "n", "N", "", "42", Field::INT, true);
    number.active = true;
    number.iprange.parse("10.0.0.1");
    number.portrange.parse("80");
    number.zero();
    EXPECT_FALSE(number.active);
    EXPECT_EQ(number.ivalue, 42);
    EXPECT_EQ(number.text, "42");
    EXPECT_TRUE(number.iprange.empty());
    EXPECT_EQ(number.iprange.text_get(), "");
    EXPECT_TRUE(number.portrange.empty());
}

TEST(values, CaseIndexof)
{
    // Matching ignores case and takes the first equal option: "GZIP" gives 0, not the later exact
    // spelling at 2. A prefix such as "gzi" does not match, and an empty vector throws.
    Field f = choice(Field::STRING_RANGE, { "gzip", "deflate", "GZIP" });
    EXPECT_EQ(f.options.case_indexof("GZIP"), 0);
    EXPECT_EQ(f.options.case_indexof("Deflate"), 1);
    EXPECT_THROW(f.options.case_indexof("br"), ConfigError);
    EXPECT_THROW(f.options.case_indexof("gzi"), ConfigError);
    EXPECT_THROW(StringSelectVector().case_indexof(""), ConfigError);
}

TEST(values, InterfaceErrorIsCut)
{
    // The constructor formats printf-style. The 9000-character message is cut to 8095 characters.
    InterfaceError short_one("%s %d", "id", 7);
    EXPECT_STREQ(short_one.what(), "id 7");
    std::string big(9000, 'x');
    InterfaceError long_one("%s", big.c_str());
    EXPECT_EQ(strlen(long_one.what()), 8095u);
}

// ---------------------------------------------------------------------------
// Addresses and ranges

const char *address_texts[] = {
    "10.1.2.3", "255.255.255.255", "0.0.0.0", "   10.1.2.3", "10.1.2.3 ", "1.2.3",
    "1.2.3.4.5", "1.2.3.256", "host.example.com", "a.b.c.d", "1..2.3", "1.2.3.4.",
    "1.2.3.4..", ".1.2.3", "1.2.3.4294967297", "1.2.3.-1", "1.2.3.-0", "1.2.3.+4",
    "1. 2.3.4", "1.2 .3.4", "\t1.2.3.4", "", ".", "...", "....", "1.2.3.0004",
    "1.2.3.0x4", "1.2.3.+", "1.2.3. ", "1.2.3.99999999999999999999",
};

TEST(values, AddressToInt)
{
    struct { const char *text; uint32_t value; } good[] = {
        { "10.1.2.3", 167838211u }, { "255.255.255.255", 4294967295u },
        { "  10.1.2.3", 167838211u }, { "1..2.3", 16777731u },
        { "1.2.3.4.", 16909060u }, { "0.0.0.0", 0 }, { "....", 0 },
    };
    for (const auto &c : good) {
        // Starting at 1 shows that a 0 result was written by the call.
        uint32_t value = 1;
        EXPECT_NO_THROW(value = address_to_int(c.text)) << "[" << c.text << "]";
        EXPECT_EQ(value, c.value) << "[" << c.text << "]";
    }

    // A trailing blank, the wrong number of parts, a part above 255, names, "..." and two trailing
    // dots are refused.
    const char *bad[] = { "...", "10.1.2.3 ", "1.2.3", "1.2.3.4.5", "1.2.3.256", "host.example.com",
                          "a.b.c.d", "1.2.3.4294967297", "\t1.2.3.4 x", "", "1.2.3.4.." };
    for (const char *text : bad)
        EXPECT_THROW(address_to_int(text), ConfigError) << "[" << text << "]";
    EXPECT_THROW(address_to_int(std::string("1.2.3.4\0", 8)), ConfigError);
    // A null pointer throws ConfigError.
    EXPECT_THROW(address_to_int((const char *)nullptr), ConfigError);
}

TEST(values, AddressToIntAgreesWithLiteralRule)
{
    // For each text, either both functions throw or both return the same value, and that value
    // stays 0 when both throw.
    for (const char *text : address_texts) {
        bool literal_threw = false, threw = false;
        uint32_t literal = 0, value = 0;
        try { literal = literal_address(text); } catch (const ConfigError &) { literal_threw = true; }
        try { value = address_to_int(text); } catch (const ConfigError &) { threw = true; }
        EXPECT_EQ(threw, literal_threw) << "[" << text << "]";
        EXPECT_EQ(value, literal) << "[" << text << "]";
    }
}

TEST(values, IpRange)
{
    // A missing low end is 0 and a missing high end is 4294967295, so "" and "-" cover every
    // address. A reversed range keeps its ends as given. A blank is allowed after the dash but not
    // before it.
    struct { const char *text; uint32_t low, high; } good[] = {
        { "10.0.0.0-10.0.0.255", 167772160u, 167772415u },
        { "-10.0.0.5", 0, 167772165u },
        { "192.168.0.0-", 3232235520u, 4294967295u },
        { "", 0, 4294967295u },
        { "-", 0, 4294967295u },
        { "10.0.0.9-10.0.0.1", 167772169u, 167772161u },
        { "10.0.0.1- 10.0.0.2", 167772161u, 167772162u },
        { "10.0.0.7", 167772167u, 167772167u },
    };
    for (const auto &c : good) {
        IpRange range(c.text);
        EXPECT_EQ(range.low, c.low) << c.text;
        EXPECT_EQ(range.high, c.high) << c.text;
    }
    // The text forms are filled in even when the range came from empty text.
    IpRange empty("");
    EXPECT_EQ(empty.low_text, "0.0.0.0");
    EXPECT_EQ(empty.high_text, "255.255.255.255");
    IpRange one("10.0.0.7");
    EXPECT_EQ(one.low_text, "10.0.0.7");
    EXPECT_EQ(one.high_text, "10.0.0.7");

    EXPECT_TRUE(IpRange("10.0.0.0-10.0.0.255").has("10.0.0.255"));
    EXPECT_FALSE(IpRange("10.0.0.0-10.0.0.255").has("10.0.1.0"));
    // In a reversed range such as 9 to 1, has() finds no address.
    EXPECT_FALSE(IpRange("10.0.0.9-10.0.0.1").has("10.0.0.5"));
    EXPECT_TRUE(IpRange("").has("255.255.255.255"));
    // has() still converts its argument, so a host name throws even though the range covers
    // everything.
    EXPECT_THROW(IpRange("").has("localhost"), ConfigError);

    const char *bad[] = { "10.0.0.1 -10.0.0.2", "10.0.0.1-10.0.0.2-", "1.2.3.256",
                          "1.2.3", "a.b.c.d", "10.0.0.1--10.0.0.2" };
    for (const char *text : bad)
        EXPECT_THROW(IpRange range(text), ConfigError) << text;
}

TEST(values, IpRangeList)
{
    // An empty list holds every address without converting the argument, so non-addresses and even
    // nullptr answer 1.
    IpRangeList none("");
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.has("1.2.3.4"), 1);
    EXPECT_EQ(none.has("not an address"), 1);    // never looked at
    EXPECT_EQ(none.has((const char *)nullptr), 1);

    IpRangeList one("10.0.0.1");
    EXPECT_EQ(one.has("10.0.0.1"), 1);
    EXPECT_EQ(one.has("10.0.0.2"), 0);
    EXPECT_THROW(one.has("proxy.example.com"), ConfigError);

    // An empty item between commas becomes a whole-space range, so the list holds three ranges and
    // any address.
    IpRangeList gap("10.0.0.1,,10.0.0.2");
    EXPECT_EQ(gap.size(), 3u);
    EXPECT_EQ(gap.has("192.168.1.1"), 1);

    // A single trailing comma adds no range, but "," alone makes one full range and keeps its
    // text.
    EXPECT_EQ(IpRangeList("10.0.0.1,").size(), 1u);
    IpRangeList comma(",");
    ASSERT_EQ(comma.size(), 1u);
    EXPECT_EQ(comma.ranges[0].low, 0u);
    EXPECT_EQ(comma.ranges[0].high, 4294967295u);
    EXPECT_EQ(comma.text_get(), ",");

    // parse keeps its text and appends the parts before the refused one.
    IpRangeList partial;
    EXPECT_THROW(partial.parse("10.0.0.1,1.2.3.256,10.0.0.3"), ConfigError);
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.text_get(), "10.0.0.1,1.2.3.256,10.0.0.3");

    const char *bad[] = { "1.2.3.256", "1.2.3", "1..2", "a.b.c.d", "10.0.0.1 -10.0.0.2" };
    for (const char *text : bad)
        EXPECT_THROW(IpRangeList list(text), ConfigError) << text;
    // "1..2.3" is an address (1.0.2.3), so a list of it is accepted.
    EXPECT_EQ(IpRangeList("1..2.3").has("1.0.2.3"), 1);
}

// The list converts the address once per call; the literal rule converts
// it once per range tested. Both give the same answer, or both throw.
TEST(values, IpRangeListHasMatchesLiteralForm)
{
    // The list texts include an empty list, reversed ranges, a lone comma, an empty item and
    // open-ended ranges.
    const char *lists[] = {
        "", "10.0.0.1", "10.0.0.0-10.0.0.255,192.168.0.0-192.168.255.255",
        "10.0.0.9-10.0.0.1", ",", "1.2.3.4,,5.6.7.8", "-10.0.0.5,200.0.0.0-",
    };
    for (const char *list_text : lists) {
        IpRangeList list(list_text);
        for (const char *address : address_texts) {
            // -1 stands for a throw in both answers, so a throw on one side must be matched by a
            // throw on the other.
            int literal = -1, fast = -1;
            try {
                literal = 0;
                // An empty list answers 1 without reading the address, as the list itself does for
                // non-addresses.
                if (list.ranges.empty()) {
                    literal = 1;
                } else {
                    for (const IpRange &range : list.ranges) {
                        if (range.has(address)) {
                            literal = 1;
                            break;
                        }
                    }
                }
            } catch (const ConfigError &) {
                literal = -1;
            }
            try {
                fast = list.has(address);
            } catch (const ConfigError &) {
                fast = -1;
            }
            EXPECT_EQ(fast, literal) << "[" << list_text << "] [" << address << "]";
        }
    }
}

TEST(values, PortRanges)
{
    // Ports run from 1 to 65535, and a single port gives a range with equal first and last.
    PortRange one("80");
    EXPECT_EQ(one.first, 80);
    EXPECT_EQ(one.last, 80);
    EXPECT_TRUE(one.has(80));
    EXPECT_FALSE(one.has(81));
    PortRange span("8000-8080");
    EXPECT_TRUE(span.has(8000));
    EXPECT_TRUE(span.has(8080));
    EXPECT_FALSE(span.has(8081));
    // A reversed range is accepted, and no port from 1 to 100 falls in it.
    PortRange reversed("90-80");
    for (int port = 1; port <= 100; port++)
        EXPECT_FALSE(reversed.has(port));
    EXPECT_EQ(PortRange(" 1- 65535").last, 65535);

    // 4294967376 is 2^32 + 80, and it is refused rather than wrapping to port 80.
    const char *bad[] = { "0", "65536", "80-", "-80", "", "-", "8a", "80 ",
                          "4294967376", "80-90-100", "80 -90" };
    for (const char *text : bad)
        EXPECT_THROW(PortRange range(text), ConfigError) << "[" << text << "]";

    PortRangeList list("80,443");
    EXPECT_EQ(list.has(443), 1);
    EXPECT_EQ(list.has(8080), 0);
    // An empty port list holds every port.
    PortRangeList all("");
    EXPECT_EQ(all.has(1), 1);
    EXPECT_EQ(all.has(65535), 1);
    EXPECT_EQ(PortRangeList("80,").size(), 1u);

    // Unlike address lists, an empty item and a lone comma are refused, while a single trailing
    // comma is still dropped.
    const char *bad_lists[] = { "80,,443", "0", "65536", "80-", "-80", ",", "80,x" };
    for (const char *text : bad_lists)
        EXPECT_THROW(PortRangeList list(text), ConfigError) << "[" << text << "]";

    // Port 80 is kept from the part before the empty item that throws.
    PortRangeList partial;
    EXPECT_THROW(partial.parse("80,,443"), ConfigError);
    EXPECT_EQ(partial.size(), 1u);
}

// ---------------------------------------------------------------------------
// StringList and Couple

TEST(values, SplitRule)
{
    // A single trailing separator is dropped, so ",," gives two empty entries and "" gives none.
    // Blanks are kept as part of the entries.
    struct { const char *text; Strings parts; } cases[] = {
        { "a,b", { "a", "b" } }, { "a,,b", { "a", "", "b" } }, { ",a", { "", "a" } },
        { "a,", { "a" } }, { "a,,", { "a", "" } }, { ",", { "" } }, { "", {} },
        { ",,", { "", "" } }, { " a , b ", { " a ", " b " } },
    };
    for (const auto &c : cases)
        EXPECT_EQ(entries(StringList(c.text, ',')), c.parts) << "[" << c.text << "]";

    // parse appends to the existing entries rather than replacing them. parse("") adds nothing,
    // while parse(",") adds one empty entry.
    StringList list;
    list.append("x");
    list.parse("a,b", ',');
    EXPECT_EQ(entries(list), (Strings{ "x", "a", "b" }));
    list.parse("", ',');
    EXPECT_EQ(list.size(), 3u);
    list.parse(",", ',');
    EXPECT_EQ(entries(list), (Strings{ "x", "a", "b", "" }));
    EXPECT_EQ(entries(StringList("a.b", '.')), (Strings{ "a", "b" }));
}

TEST(values, Has)
{
    // Matching is exact and case-sensitive, with no prefix matching. has("") answers 0 even when
    // the list holds an empty entry.
    StringList list("a,,abc", ',');
    EXPECT_EQ(list.has(""), 0);        // even with an empty entry
    EXPECT_EQ(StringList().has(""), 0);
    EXPECT_EQ(list.has("a"), 1);
    EXPECT_EQ(list.has("A"), 0);
    EXPECT_EQ(list.has("ab"), 0);
    EXPECT_EQ(list.has("abc"), 1);
    EXPECT_EQ(list.has("abcd"), 0);
}

TEST(values, RemoveTakesEveryEqualEntry)
{
    // The return value is the number of equal entries removed. "A" stays because the comparison is
    // case-sensitive.
    StringList list("a,b,a,c,a,A", ',');
    EXPECT_EQ(list.remove("a"), 3);
    EXPECT_EQ(entries(list), (Strings{ "b", "c", "A" }));
    EXPECT_EQ(list.remove("a"), 0);
    EXPECT_EQ(list.remove("z"), 0);
    list.append("b");
    EXPECT_EQ(list.remove("b"), 2);
    EXPECT_EQ(entries(list), (Strings{ "c", "A" }));

    // The trailing comma is dropped, so the list holds three entries and remove("") takes only the
    // middle one.
    StringList empties("x,,y,", ',');   // x, "", y
    EXPECT_EQ(empties.remove(""), 1);
    EXPECT_EQ(entries(empties), (Strings{ "x", "y" }));
}

TEST(values, Couple)
{
    // The text is split as in SplitRule, and it must give exactly two parts. "1,10," gives two
    // parts and passes. "3," gives one part and ",,," gives three, so both are refused.
    struct { const char *text; const char *first, *second; } good[] = {
        { "1,10", "1", "10" }, { "1,10,", "1", "10" }, { ",5", "", "5" },
        { "a, b", "a", " b" }, { ",,", "", "" },
    };
    for (const auto &c : good) {
        Couple couple(c.text);
        EXPECT_EQ(couple.first(), c.first) << c.text;
        EXPECT_EQ(couple.second(), c.second) << c.text;
    }
    const char *bad[] = { "1", "1,2,3", "1,,2", "3,", "", ",", "1,2,,", ",,," };
    for (const char *text : bad)
        EXPECT_THROW(Couple couple(text), ConfigError) << "[" << text << "]";
}

TEST(values, ShowPLogsWithoutReadingTheList)
{
    StringList list("z", ',');
    // show_p returns 1 and writes one log line. The list's entries are left unchanged.
    EXPECT_EQ(list.show_p("access", "x"), 1);
    EXPECT_TRUE(ends_with(last_line(), "profiles: access Profile: x")) << last_line();
    EXPECT_EQ(entries(list), (Strings{ "z" }));
}

TEST(values, GetStrlistIsBounded)
{
    // The buffer is pre-filled with '#' so any write past the allowed size would show.
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    // At most size - 1 characters are copied, then a terminator: with size 4 that is "abc" plus
    // NUL at index 3, and index 4 stays '#'.
    StringList::get_strlist("abcdefghijkl", buffer, 4);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');

    StringList::get_strlist("abc", buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "abc");

    memset(buffer, '#', sizeof(buffer));
    // A size of 0 writes nothing. A size of 1 writes only the terminator.
    StringList::get_strlist("abc", buffer, 0);
    EXPECT_EQ(buffer[0], '#');
    StringList::get_strlist("abc", buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
}

// ---------------------------------------------------------------------------
// A field's value in the configuration document

class values_field : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style runs EXPECT_EXIT in a fresh process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved = config_startup;
        // With config_startup false, a flawed value is reported by exception rather than ending
        // the process. The saved flag is restored in TearDown.
        config_startup = false;
    }
    void TearDown() override { config_startup = saved; }

    // The element <opts>...</opts> of a parsed text.
    const tinyxml2::XMLElement *element(const char *inner)
    {
        std::string xml = std::string("<opts>") + inner + "</opts>";
        // Clear drops the previous tree, so an element returned earlier is no longer valid after
        // the next call.
        doc.Clear();
        EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        return doc.RootElement();
    }

    // Loads f from inner: 0 taken, 1 refused value (ConfigValueError),
    // 2 other ConfigError.
    int load(Field &f, const char *inner, const char *item = "")
    {
        // The handlers are tried in order, so a ConfigValueError gives 1 before the general
        // ConfigError handler can take it.
        try {
            f.load(element(inner), "sec", item);
        } catch (const ConfigValueError &) {
            return 1;
        } catch (const ConfigError &) {
            return 2;
        }
        return 0;
    }

    tinyxml2::XMLDocument doc;
    bool saved = true;
};

Field make(uint32_t type, const char *default_text = "0", bool optional = false)
{
    // The field is named "v", so the tests read the element <v>. The last argument makes it
    // optional.
    return Field(true, "v", "Value", "", default_text, type, optional);
}

Field choice_named(uint32_t type, const Strings &values)
{
    // Renaming to "v" lets choice fields be loaded from <v> elements.
    Field f = choice(type, values);
    f.name = "v";
    return f;
}

TEST_F(values_field, ValuesByType)
{
    // Each case gives a type, the inner markup, the code load returns, and the expected integer
    // and unsigned values.
    struct Case {
        uint32_t type;
        const char *inner;
        int result;
        int32_t ivalue;
        uint32_t uvalue;
    };
    // A missing element on a non-optional field is converted as empty text. INT gives 0, while
    // BOOL and FILE_SIZE refuse it. BOOL takes only "TRUE", "true" and "FALSE". Comments inside or
    // before the element and other elements are skipped.
    const Case cases[] = {
        { Field::BOOL, "<v>TRUE</v>", 0, 1, 0 },
        { Field::BOOL, "<v>true</v>", 0, 1, 0 },
        { Field::BOOL, "<v>FALSE</v>", 0, 0, 0 },
        { Field::BOOL, "<v>True</v>", 1, 7, 0 },
        { Field::BOOL, "<v>1</v>", 1, 7, 0 },
        { Field::BOOL, "<v></v>", 1, 7, 0 },
        { Field::BOOL, "", 1, 7, 0 },
        { Field::INT, "", 0, 0, 0 },
        { Field::INT, "<v>-12</v>", 0, -12, 0 },
        { Field::INT, "<v>99999999999</v>", 0, 2147483647, 0 },
        { Field::INT, "<v>0x10</v>", 1, 7, 0 },
        { Field::INT, "<v>42 </v>", 1, 7, 0 },
        { Field::INT, "<v>4x</v>", 1, 7, 0 },
        { Field::INT, "<v><!--5-->6</v>", 0, 6, 0 },
        { Field::INT, "<!--v--><v>8</v>", 0, 8, 0 },
        { Field::INT, "<w>9</w><v>10</v>", 0, 10, 0 },
        { Field::UINT, "<v>-1</v>", 0, 7, 4294967295u },
        { Field::UINT, "<v>5000000000</v>", 0, 7, 4294967295u },
        { Field::FILE_SIZE, "<v>4g</v>", 0, 7, 0 },
        { Field::FILE_SIZE, "<v>-1k</v>", 0, 7, 4294966272u },
        { Field::FILE_SIZE, "<v>5 kb extra</v>", 0, 7, 5120 },
        { Field::FILE_SIZE, "<v>10.5M</v>", 1, 7, 99 },
        { Field::FILE_SIZE, "<v>1 tb</v>", 1, 7, 99 },
        { Field::FILE_SIZE, "", 1, 7, 99 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.inner);
        Field f = make(c.type);
        // The values are preset to 7 and 99 so that a refused case shows them unchanged.
        f.ivalue = 7;
        f.uvalue = 99;
        EXPECT_EQ(load(f, c.inner), c.result);
        EXPECT_EQ(f.ivalue, c.ivalue);
        // Only UINT and FILE_SIZE store into uvalue, so the other types leave it unchecked.
        if (c.type == Field::UINT || c.type == Field::FILE_SIZE) {
            EXPECT_EQ(f.uvalue, c.uvalue);
        }
    }

    Field big = make(Field::LONG_FILE_SIZE);
    EXPECT_EQ(load(big, "<v>5g</v>"), 0);
    EXPECT_EQ(big.lvalue, 5368709120ull);
    // A DOUBLE field can be built from the unconvertible default "x". A refused load keeps the
    // previous 2.5.
    Field real = make(Field::DOUBLE, "x");
    EXPECT_EQ(load(real, "<v>2.5</v>"), 0);
    EXPECT_EQ(real.dvalue, 2.5);
    EXPECT_EQ(load(real, "<v>2.5s</v>"), 1);
    EXPECT_EQ(real.dvalue, 2.5);
    Field text = make(Field::MULTILINE_STRING);
    // Entities and the numeric newline are decoded by the XML parser, and the UTF-8 bytes pass
    // through unchanged.
    EXPECT_EQ(load(text, "<v>a &lt;&amp; \"'&#xA;b \xc3\xa9</v>"), 0);
    EXPECT_EQ(text.text, "a <& \"'\nb \xc3\xa9");
}

TEST_F(values_field, Lists)
{
    Field list = make(Field::STRING_LIST);
    // The trailing comma is dropped and the empty middle entry is kept.
    EXPECT_EQ(load(list, "<v>a,,b,</v>"), 0);
    EXPECT_EQ(entries(list.strlist), (Strings{ "a", "", "b" }));
    EXPECT_EQ(load(list, "<v>c</v>"), 0);
    EXPECT_EQ(entries(list.strlist), (Strings{ "c" }));   // replaced, not appended

    Field ips = make(Field::IP_RANGE_LIST);
    EXPECT_EQ(load(ips, "<v>10.0.0.0-10.0.0.255</v>"), 0);
    EXPECT_EQ(ips.iprange.has("10.0.0.7"), 1);
    // A refused list keeps the ranges already loaded, but the field's text takes the refused
    // value.
    const char *bad_ips[] = { "1.2.3.256", "1.2.3", "1..2", "a.b.c.d", "10.0.0.1 -10.0.0.2" };
    for (const char *bad : bad_ips) {
        std::string inner = std::string("<v>") + bad + "</v>";
        EXPECT_EQ(load(ips, inner.c_str()), 1) << bad;
        EXPECT_EQ(ips.iprange.text_get(), "10.0.0.0-10.0.0.255") << bad;   // kept
        EXPECT_EQ(ips.text, bad);
    }

    Field ports = make(Field::PORT_RANGE_LIST);
    EXPECT_EQ(load(ports, "<v>80,443</v>"), 0);
    // A refused port list keeps the two ranges loaded from "80,443".
    const char *bad_ports[] = { "0", "65536", "80,,443", "80-", "-80" };
    for (const char *bad : bad_ports) {
        std::string inner = std::string("<v>") + bad + "</v>";
        EXPECT_EQ(load(ports, inner.c_str()), 1) << bad;
        EXPECT_EQ(ports.portrange.size(), 2u) << bad;
    }
}

TEST_F(values_field, Choices)
{
    Field one = choice_named(Field::STRING_SELECT_ONE, { "gzip", "deflate" });
    one.ivalue = 1;
    one.options[1].selected = true;
    // 8 << 20 is 8388608 characters, an outsized value that must be refused like any other outside
    // choice.
    const std::string huge = "<v>" + std::string(8 << 20, 'g') + "</v>";
    const char *outside[] = { "Gzip", "br", "gzip,deflate", " gzip", huge.c_str() };
    for (const char *bad : outside) {
        SCOPED_TRACE(std::string(bad).substr(0, 16));
        // The prebuilt huge element is used as it is, and the other texts are wrapped in <v>.
        std::string inner = bad[0] == '<' ? bad : std::string("<v>") + bad + "</v>";
        EXPECT_EQ(load(one, inner.c_str()), 1);    // refused, choice kept
        EXPECT_EQ(one.ivalue, 1);
        EXPECT_FALSE(one.options[0].selected);
        EXPECT_TRUE(one.options[1].selected);
    }
    EXPECT_EQ(load(one, "<v></v>"), 0);            // the empty text chooses nothing
    EXPECT_EQ(one.ivalue, 1);
    EXPECT_EQ(load(one, "<v>gzip</v>"), 0);
    EXPECT_EQ(one.ivalue, 0);
    EXPECT_TRUE(one.options[0].selected);
    EXPECT_EQ(load(one, "<v>deflate</v>"), 0);
    EXPECT_EQ(one.ivalue, 1);
    EXPECT_FALSE(one.options[0].selected);

    Field twice = choice_named(Field::STRING_SELECT_ONE, { "x", "y", "x" });
    EXPECT_EQ(load(twice, "<v>x</v>"), 0);
    EXPECT_EQ(twice.ivalue, 2);                    // the last match wins

    // For SELECT_MANY, ivalue is a bit mask over option positions: "a,,c" sets bits 0 and 2,
    // giving 5, and "b" gives 2. Refused texts include an unknown entry, a case difference and a
    // blank before "c".
    Field many = choice_named(Field::STRING_SELECT_MANY, { "a", "b", "c" });
    const char *many_outside[] = { "a,c,z", "A", "a, c" };
    for (const char *bad : many_outside) {
        SCOPED_TRACE(bad);
        std::string inner = std::string("<v>") + bad + "</v>";
        EXPECT_EQ(load(many, inner.c_str()), 1);
        EXPECT_EQ(many.ivalue, 0);
    }
    EXPECT_EQ(load(many, "<v>a,,c</v>"), 0);       // empty entries are skipped
    EXPECT_EQ(many.ivalue, 5);
    // The empty entry is kept in strlist, although it selects nothing.
    EXPECT_EQ(entries(many.strlist), (Strings{ "a", "", "c" }));
    EXPECT_TRUE(many.options[0].selected);
    EXPECT_FALSE(many.options[1].selected);
    EXPECT_TRUE(many.options[2].selected);
    // A new load replaces the whole selection, so "b" clears a and c.
    EXPECT_EQ(load(many, "<v>b</v>"), 0);
    EXPECT_EQ(many.ivalue, 2);
    EXPECT_FALSE(many.options[0].selected);
    EXPECT_TRUE(many.options[1].selected);
    EXPECT_FALSE(many.options[2].selected);

    // STRING_RANGE takes exactly two options, matched without regard to case, into ivalue and
    // ivalue2. It does not touch the options' selected flags.
    Field pair = choice_named(Field::STRING_RANGE, { "gzip", "deflate" });
    pair.options[1].selected = true;
    EXPECT_EQ(load(pair, "<v>GZIP,deflate</v>"), 0);
    EXPECT_EQ(pair.ivalue, 0);
    EXPECT_EQ(pair.ivalue2, 1);
    EXPECT_TRUE(pair.options[1].selected);        // flags left as they were
    // A refused pair leaves both indices at the previous 0 and 1.
    const char *bad_pairs[] = { "gzip", "gzip,br", "br,gzip", "gzip,deflate,gzip", "" };
    for (const char *bad : bad_pairs) {
        std::string inner = std::string("<v>") + bad + "</v>";
        EXPECT_EQ(load(pair, inner.c_str()), 1) << bad;
        EXPECT_EQ(pair.ivalue, 0) << bad;
        EXPECT_EQ(pair.ivalue2, 1) << bad;
    }
}

TEST_F(values_field, IntRange)
{
    // Both numbers must lie within the field's "1,10" bounds, in either order. A blank after the
    // comma is accepted because the converter allows leading blanks. A blank before the comma is
    // refused. Refused cases leave both values at 9.
    struct { const char *value; int result; int32_t first, second; } cases[] = {
        { "3,5", 0, 3, 5 }, { "5,3", 0, 5, 3 }, { "1,10", 0, 1, 10 }, { "3, 5", 0, 3, 5 },
        { "0,5", 1, 9, 9 }, { "3,11", 1, 9, 9 }, { "3", 1, 9, 9 }, { "3 ,5", 1, 9, 9 },
        { "1", 1, 9, 9 }, { "1,2,3", 1, 9, 9 }, { "3,", 1, 9, 9 }, { ",5", 1, 9, 9 },
        { "", 1, 9, 9 },
    };
    for (const auto &c : cases) {
        Field f = make(Field::INT_RANGE, "1,10");
        f.ivalue = f.ivalue2 = 9;
        std::string inner = std::string("<v>") + c.value + "</v>";
        EXPECT_EQ(load(f, inner.c_str()), c.result) << c.value;
        EXPECT_EQ(f.ivalue, c.first) << c.value;
        EXPECT_EQ(f.ivalue2, c.second) << c.value;
    }
}

TEST_F(values_field, OptionalAndDisabled)
{
    // For an optional field, the element's active attribute decides whether the value is used.
    Field f = make(Field::INT, "5", true);
    EXPECT_EQ(load(f, "<v>6</v>"), 0);                       // no "active": on
    EXPECT_TRUE(f.active);
    EXPECT_EQ(f.ivalue, 6);
    // A switched-off value is stored as text but not converted, so "7x" is not refused and the
    // earlier 6 stays.
    EXPECT_EQ(load(f, "<v active=\"FALSE\">7x</v>"), 0);     // off: not converted
    EXPECT_FALSE(f.active);
    EXPECT_EQ(f.text, "7x");
    EXPECT_EQ(f.ivalue, 6);
    // The active attribute accepts "True", which the BOOL value check above refuses.
    EXPECT_EQ(load(f, "<v active=\"True\">8</v>"), 0);
    EXPECT_TRUE(f.active);
    EXPECT_EQ(f.ivalue, 8);

    // A bad word or a missing element is a plain ConfigError, the text kept.
    EXPECT_EQ(load(f, "<v active=\"no\">9</v>"), 2);
    // The text is updated to "9" even though the bad attribute leaves the value at 8.
    EXPECT_EQ(f.text, "9");
    EXPECT_EQ(f.ivalue, 8);
    EXPECT_EQ(load(f, "<v active=\"\">9</v>"), 2);
    // A missing element on an optional field is a plain error that empties the text, and a
    // commented-out element counts as missing.
    EXPECT_EQ(load(f, "<w>1</w>"), 2);
    EXPECT_EQ(f.text, "");
    EXPECT_EQ(load(f, "<!--<v>1</v>-->"), 2);

    Field off = make(Field::INT, "5");
    // A field with enabled cleared ignores the document and keeps its default text and value.
    off.enabled = false;
    EXPECT_EQ(load(off, "<v>abc</v>"), 0);
    EXPECT_EQ(off.text, "5");
    EXPECT_EQ(off.ivalue, 5);
}

TEST_F(values_field, FlawedValueLine)
{
    // The logged line names the section, the element item given to load (empty here), the field
    // name, its nature and the rejected text.
    Field f(true, "timeout", "Time-out", "", "5", Field::INT, false);
    EXPECT_EQ(load(f, "<timeout>4x</timeout>"), 1);
    EXPECT_TRUE(ends_with(last_line(),
        "error: flawed XML file, section sec, element : timeout must be an integer, "
        "but it is given value 4x")) << last_line();

    // A missing BOOL element is reported with an empty given value.
    Field b(true, "flag", "Flag", "", "true", Field::BOOL, false);
    EXPECT_EQ(load(b, "", "rule"), 1);
    EXPECT_TRUE(ends_with(last_line(),
        "flawed XML file, section sec, element rule: flag must be true or false, "
        "but it is given value ")) << last_line();

    // A single value for a STRING_RANGE field is refused, and the line quotes its nature.
    Field one = choice_named(Field::STRING_RANGE, { "gzip", "deflate" });
    EXPECT_EQ(load(one, "<v>gzip</v>"), 1);
    EXPECT_TRUE(ends_with(last_line(),
        "v must be a couple of strings among these values : gzip,deflate, "
        "but it is given value gzip")) << last_line();
}

TEST_F(values_field, CheckLeavesTheFieldAlone)
{
    // check runs the same validation as load but must not change the field's text, active flag or
    // ranges.
    Field f = make(Field::IP_RANGE_LIST, "", true);
    f.text = "old";
    // An outside value throws ConfigValueError, while a bad active word throws a general
    // ConfigError.
    EXPECT_THROW(f.check(element("<v>1.2.3.256</v>"), "sec", ""), ConfigValueError);
    EXPECT_THROW(f.check(element("<v active=\"no\">1.2.3.4</v>"), "sec", ""), ConfigError);
    EXPECT_NO_THROW(f.check(element("<v>1.2.3.4</v>"), "sec", ""));
    EXPECT_EQ(f.text, "old");
    EXPECT_FALSE(f.active);
    EXPECT_TRUE(f.iprange.empty());
}

TEST_F(values_field, FlawedValueAtStartUpIsFatal)
{
    // With config_startup set, a flawed value ends the process with code 1 after logging the error
    // and an assertion advice line.
    Field f(true, "timeout", "Time-out", "", "5", Field::INT, false);
    const tinyxml2::XMLElement *e = element("<timeout>4x</timeout>");
    // The child disables the leak checker, since it exits without cleanup. It flushes stdout
    // before pointing it at stderr, so earlier buffered output is not repeated. Anything written
    // to stdout then lands in the stderr text that EXPECT_EXIT matches. The pattern lets any text,
    // including newlines, lie between the error and the advice line.
    EXPECT_EXIT(
        {
            if (__lsan_disable)
                __lsan_disable();
            daemonize = 0;
            fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            config_startup = true;
            f.load(e, "general", "");
        },
        ::testing::ExitedWithCode(1),
        "error: flawed XML file, section general, element : timeout must be an integer, "
        "but it is given value 4x(.|\n)*advice: ASSERTION: src/section:[0-9]+ in function error_log");
}

TEST_F(values_field, Save)
{
    // The fields are saved under a fresh <general> root, then printed compactly and compared as
    // one string.
    tinyxml2::XMLDocument out;
    tinyxml2::XMLElement *root = out.NewElement("general");
    out.InsertEndChild(root);

    FieldVector fields;
    fields.emplace_back(true, "size", "Size", "", "1", Field::FILE_SIZE, false);
    fields.emplace_back(true, "port", "Port", "", "", Field::INT, true);
    fields.emplace_back(false, "hidden", "Hidden", "", "kept", Field::STRING, false);
    fields.emplace_back(true, "empty", "Empty", "", "", Field::STRING, false);
    fields.emplace_back(true, "on", "On", "", "x", Field::STRING, true);
    // The loaded text is saved rather than the converted number, so 10240 goes out as "10K".
    fields[0].text = "10K";                     // as loaded: saved as text
    fields[0].uvalue = 10240;
    fields[1].text = "8080";
    // Optional fields get an active attribute written as "false" or "true", and non-optional
    // fields get none.
    fields[1].active = false;
    fields[4].active = true;
    fields.save(root);

    tinyxml2::XMLPrinter printer(nullptr, true);
    out.Print(&printer);
    // The field built with false first is still written with its default, and an empty string
    // gives an open and close tag pair.
    EXPECT_STREQ(printer.CStr(),
                 "<general><size>10K</size><port active=\"false\">8080</port>"
                 "<hidden>kept</hidden><empty></empty><on active=\"true\">x</on></general>");

    // What is saved loads back to the same values.
    Field size = make(Field::FILE_SIZE, "1");
    size.name = "size";
    // Loading the saved element gives back the same text and the same converted value.
    size.load(root, "general", "");
    EXPECT_EQ(size.uvalue, 10240u);
    EXPECT_EQ(size.text, "10K");
}

} // namespace
