// The argument parser of the web interface: how a query or form text
// splits into names and values, the debug line, and the raw splitter the
// FTP gateway's control-byte check shares with it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "interface.h"

namespace {

typedef std::map<std::string, std::string> Pairs;

struct Case {
    const char *label;
    std::string text;
    Pairs expected;
};

const Case cases[] = {
    {"later pair wins", "a=1&a=2", {{"a", "2"}}},
    {"last equals splits", "a=b=c", {{"a=b", "c"}}},
    {"segment without equals fronts the next name", "x&y=1", {{"x&y", "1"}}},
    {"lone name dropped", "y", {}},
    {"encoded equals and ampersand", "%3D=%26", {{"=", "&"}}},
    {"empty name", "=x", {{"", "x"}}},
    {"plus is a blank", "a=+b+", {{"a", " b "}}},
    {"NUL cuts the value", "a=b%00c", {{"a", "b"}}},
    {"NUL cuts the name", "n%00m=v", {{"n", "v"}}},
    {"empty value", "a=", {{"a", ""}}},
    {"empty text", "", {}},
    {"percent at the end", "a=b%", {{"a", "b%"}}},
    {"bad escape", "a=%zz", {{"a", ""}}},
    {"only ampersands", "&&&", {}},
    {"equals alone", "=", {{"", ""}}},
    {"front and pair", "a&b=c", {{"a&b", "c"}}},
    {"final segment without equals", "x=1&y", {{"x", "1"}}},
    {"empty segments keep their ampersands", "&a=1", {{"&a", "1"}}},
};

TEST(cgimap, TableOfTexts)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CGIMap map(c.text);
        EXPECT_EQ(Pairs(map.begin(), map.end()), c.expected);
    }
}

TEST(cgimap, AbsentNameReadsEmptyAndIsEntered)
{
    CGIMap map("a=1");
    EXPECT_EQ(map["b"], "");
    EXPECT_EQ(map.size(), 2u);
    CGIMap none(static_cast<const char *>(nullptr));
    EXPECT_TRUE(none.empty());
}

// The FTP gateway judges the raw pairs of cgimap_split: over the same
// table its names, decoded, are the map's names.
TEST(cgimap, SplitterGivesTheMapsNames)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CGIMap map;
        Pairs split;
        cgimap_split(c.text, [&split](std::string_view name, std::string_view value) {
            split[std::string(name)] = std::string(value);
        });
        for (auto &[name, value] : split)
            map[CGIMap(name + "=").begin()->first] = value;
        EXPECT_EQ(map.size(), c.expected.size());
        for (auto &[name, value] : c.expected)
            EXPECT_EQ(map.count(name), 1u) << name;
    }
}

TEST(cgimap, HundredThousandPairsParseInLinearTime)
{
    std::string text;
    for (int i = 0; i < 100000; i++)
        text += "n" + std::to_string(i) + "=v&";
    auto start = std::chrono::steady_clock::now();
    CGIMap map(text);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(map.size(), 100000u);
    EXPECT_EQ(map["n99999"], "v");
    EXPECT_LT(seconds, 10.0);
}

} // namespace
