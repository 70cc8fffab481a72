// Template-variable expansion and command-line splitting.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "filebuf.h"
#include "misc.h"
#include "variables.h"

namespace {

// Guards the null data pointer so a buffer that was never filled reads as an empty string. The
// size-aware string constructor keeps embedded zero bytes, which the zero_byte case depends on.
std::string contents(const Filebuf &buf)
{
    return buf.data ? std::string(buf.data, buf.size) : std::string();
}

// Expands text with a copy of vars; returns the result, leaves the map as
// variables_parse() left it in vars.
std::string expand(VARIABLES &vars, const std::string &text)
{
    // A fresh buffer per call, filled by Add with the explicit size so zero bytes inside the text
    // survive. variables_parse then rewrites it in place.
    Filebuf buf;
    buf.Add(text.data(), text.size());
    variables_parse(vars, &buf);
    return contents(buf);
}

// Returns a new map on every call so each case starts from the same state. FMT holds printf-style
// directives to show values are copied verbatim. NESTED holds references to show values are not
// scanned again. EMPTY separates an empty value from an unknown name.
VARIABLES base_vars()
{
    return VARIABLES{
        {"HTTP_HOST", "example.com"},
        {"USER", "bob"},
        {"FMT", "%n%s%s"},
        {"NESTED", "@USER@ and @@"},
        {"EMPTY", ""},
    };
}

struct expand_case {
    const char *name;
    std::string input;
    std::string expected;
    // Lists only the names variables_parse is expected to insert; the test checks that the map is
    // otherwise unchanged.
    std::vector<std::string> added;  // names the map gains, with empty values
};

class VariablesParse : public testing::TestWithParam<expand_case> {};

TEST_P(VariablesParse, Expands)
{
    const expand_case &c = GetParam();
    // Each case gets its own copy of the map, because variables_parse may insert names into it.
    VARIABLES vars = base_vars();
    EXPECT_EQ(expand(vars, c.input), c.expected);

    // The expected map is the starting map plus each added name with an empty value. Any other
    // change made by variables_parse, such as a changed or dropped entry, makes the comparison
    // fail.
    VARIABLES want = base_vars();
    for (const std::string &n : c.added)
        want[n] = "";
    EXPECT_EQ(vars, want);
}

// Two name lengths on either side of the limit. A 62-character name between two at signs is
// expanded, and added to the map as unknown. A 63-character name is left in the text as written.
const std::string name62(62, 'N');
const std::string name63(63, 'N');

// Rules the table pins down: "@@" becomes one "@", and in "@@@" only the first pair collapses. Any
// text between two single at signs is taken as a name, so "a@b@c" gives "ac" and adds "b". An at
// sign with no closing one, as in an address, stays. Names are case sensitive. The lambda turns
// each case's name into the test name, so names use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, VariablesParse,
    testing::Values(
        expand_case{"empty", "", "", {}},
        expand_case{"plain", "no references here", "no references here", {}},
        expand_case{"double_at", "@@", "@", {}},
        expand_case{"double_at_inside", "a@@b", "a@b", {}},
        expand_case{"triple_at", "@@@", "@@", {}},
        expand_case{"double_at_at_end", "x @@", "x @", {}},
        expand_case{"escaped_name", "@@HTTP_HOST@@", "@HTTP_HOST@", {}},
        expand_case{"known", "host=@HTTP_HOST@;", "host=example.com;", {}},
        expand_case{"two", "@USER@@HTTP_HOST@", "bobexample.com", {}},
        expand_case{"format_value_verbatim", "[@FMT@]", "[%n%s%s]", {}},
        expand_case{"value_not_rescanned", "@NESTED@", "@USER@ and @@", {}},
        expand_case{"empty_value", "<@EMPTY@>", "<>", {}},
        expand_case{"unknown_added", "a@NOPE@b", "ab", {"NOPE"}},
        expand_case{"case_sensitive", "@user@", "", {"user"}},
        expand_case{"between_two_ats", "a@b@c", "ac", {"b"}},
        expand_case{"email_kept", "write to a@b.example", "write to a@b.example", {}},
        expand_case{"lone_at_only", "@", "@", {}},
        expand_case{"lone_at_at_end", "mail me@", "mail me@", {}},
        expand_case{"name_62", "<@" + name62 + "@>", "<>", {name62}},
        expand_case{"name_63_kept", "<@" + name63 + "@>", "<@" + name63 + "@>", {}},
        expand_case{"zero_byte", std::string("a\0@USER@\0b", 10),
                    std::string("a\0bob\0b", 7), {}}),
    [](const testing::TestParamInfo<expand_case> &info) { return info.param.name; });

TEST(VariablesParseValues, LongValuesCutAtAddfLimit)
{
    // Each row gives a value length and how many of its bytes must appear. Up to 16383 bytes are
    // kept whole; 20000 is cut to 16383.
    struct {
        size_t length;
        size_t kept;
    } rows[] = {{1000, 1000}, {16383, 16383}, {20000, 16383}};
    for (const auto &row : rows) {
        VARIABLES vars{{"V", std::string(row.length, 'v')}};
        EXPECT_EQ(expand(vars, "[@V@]"), "[" + std::string(row.kept, 'v') + "]")
            << "value of " << row.length;
    }
}

// A buffer of exactly 65536 bytes has a block of exactly that size and no
// terminating zero, so under ASan any read past the contents is caught.
TEST(VariablesParseBounds, LoneAtNearEndOfUnterminatedBuffer)
{
    const int size = 65536;
    // Puts a lone at sign in each of the last ten bytes in turn, so the search for a closing at
    // sign runs right up to the end of the block.
    for (int back = 1; back <= 10; back++) {
        Filebuf buf;
        buf.Resize(size);
        // Checks that Resize allocated exactly the requested size. With spare capacity, a read
        // past the contents would stay inside the block and go undetected.
        ASSERT_EQ(buf.capacity, size);
        memset(buf.data, 'x', size);
        // One at sign with no partner. The buffer must come back byte for byte unchanged, and
        // nothing may be added to the map.
        buf.data[size - back] = '@';
        std::string before = contents(buf);

        VARIABLES vars;
        variables_parse(vars, &buf);
        EXPECT_EQ(contents(buf), before) << "@ at " << size - back;
        EXPECT_TRUE(vars.empty());
    }
}

// An "@@" in the last two bytes of an unterminated 65536-byte buffer. It collapses to one "@", so
// the size drops to 65535. The "@" sits at index 65534, and the 'y' before it is untouched.
TEST(VariablesParseBounds, DoubleAtAtEndOfUnterminatedBuffer)
{
    const int size = 65536;
    Filebuf buf;
    buf.Resize(size);
    memset(buf.data, 'y', size);
    buf.data[size - 2] = '@';
    buf.data[size - 1] = '@';

    VARIABLES vars;
    variables_parse(vars, &buf);
    ASSERT_EQ(buf.size, size - 1);
    EXPECT_EQ(buf.data[size - 2], '@');
    EXPECT_EQ(buf.data[size - 3], 'y');
}

// A default Filebuf with no contents; parsing must leave its size at zero.
TEST(VariablesParseBounds, EmptyBufferStaysEmpty)
{
    Filebuf buf;
    VARIABLES vars;
    variables_parse(vars, &buf);
    EXPECT_EQ(buf.size, 0);
}

// Turns the null-terminated array from cmdline_parse into a vector. The loop also tests p itself,
// so a null result only fails the EXPECT and does not crash. The array is released with array_free
// after its strings are copied.
std::vector<std::string> split(const char *text)
{
    char **args = cmdline_parse(text);
    EXPECT_NE(args, nullptr);
    std::vector<std::string> out;
    for (char **p = args; p && *p; p++)
        out.push_back(*p);
    array_free(args);
    return out;
}

struct split_case {
    const char *text;
    std::vector<std::string> args;
};

class CmdlineParse : public testing::TestWithParam<split_case> {};

TEST_P(CmdlineParse, Splits)
{
    EXPECT_EQ(split(GetParam().text), GetParam().args) << "text: " << GetParam().text;
}

// Single quotes keep everything literal. Inside double quotes a backslash is kept as written and
// cannot hide a quote, so "a\"b" closes at the escaped quote and reopens. Outside quotes a
// backslash escapes the next character, and a trailing one is dropped. Quoted parts next to other
// text join into one argument. An empty quoted pair gives no argument. An unterminated quote runs
// to the end of the text. Spaces and tabs separate arguments.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdlineParse,
    testing::Values(
        split_case{"prog -a  \"x y\" 'p q'", {"prog", "-a", "x y", "p q"}},
        split_case{"a\\ b", {"a b"}},
        split_case{"\"a\\b\"", {"a\\b"}},
        split_case{"'a\\b'", {"a\\b"}},
        split_case{"'it''s'", {"its"}},
        split_case{"'a b' c", {"a b", "c"}},
        split_case{"", {}},
        split_case{"   ", {}},
        split_case{"''", {}},
        split_case{"a '' b", {"a", "b"}},
        split_case{"abc\"d e\"f", {"abcd ef"}},
        split_case{"\"a\\\"b\"", {"a\\b"}},
        split_case{"a\\\"b", {"a\"b"}},
        split_case{"a\\\\b", {"a\\b"}},
        split_case{"\"it's\"", {"it's"}},
        split_case{"'say \"hi\"'", {"say \"hi\""}},
        split_case{"\"unterminated quote", {"unterminated quote"}},
        split_case{"'open", {"open"}},
        split_case{"trailing\\", {"trailing"}},
        split_case{"\\ ", {" "}},
        split_case{"  a   b  ", {"a", "b"}},
        split_case{"a\tb", {"a", "b"}}));

// One step of a script run against a VariableMap and, made at once,
// against a plain map.
struct variable_step {
    char op;            // 'd' defer, 'f' defer_field (max 4), 's' set, 'e' erase, 'c' clear,
                        // 'r' read (count and value)
    std::string name;   // for 'f': the field, prefix "P"
    std::string value;
};

struct variable_script {
    const char *label;
    std::vector<variable_step> steps;
};

// Applies one step to both maps so that, after every script, the VariableMap can be compared with
// a plain map written at once.
static void variable_step_run(VariableMap &lazy, VARIABLES &eager, const variable_step &step)
{
    switch (step.op) {
    case 'd':
        lazy.defer(step.name, step.value);
        eager[step.name] = step.value;
        break;
    case 'f': {
        // The plain map gets the name defer_field is expected to build: the prefix, then the
        // field's first four characters in lower case in brackets. "User-Agent" becomes "P[user]",
        // and "" becomes "P[]".
        lazy.defer_field("P", step.name, 4, step.value);
        std::string field = step.name.substr(0, 4);
        for (char &c : field)
            c = (char) tolower((unsigned char) c);
        eager["P[" + field + "]"] = step.value;
        break;
    }
    case 's':
        lazy[step.name] = step.value;
        eager[step.name] = step.value;
        break;
    case 'e':
        // erase must report the same count from both maps, that is, whether a deferred or direct
        // entry existed.
        EXPECT_EQ(lazy.erase(step.name), eager.erase(step.name));
        break;
    case 'c':
        lazy.clear();
        eager.clear();
        // After clear the VariableMap must report empty, even though it may keep slots for reuse.
        EXPECT_TRUE(lazy.empty());
        break;
    case 'r':
        EXPECT_EQ(lazy.count(step.name), eager.count(step.name));
        // Compares only whether find hits the end, since the two maps' iterators cannot be
        // compared with each other.
        EXPECT_EQ(lazy.find(step.name) == lazy.end(), eager.find(step.name) == eager.end());
        break;
    }
}

TEST(VariableMap, DeferredSetsReadAsIfMadeAtOnce)
{
    // The scripts mix deferred and direct writes in both orders. They also cover erasing,
    // clearing, and reusing slots with shorter and zero-byte values. The last write to a name must
    // always win.
    const variable_script scripts[] = {
        {"deferred only", {{'d', "IP", "127.0.0.1"}, {'d', "PORT", "8080"}}},
        {"the last of equal names wins", {{'d', "A", "1"}, {'d', "A", "2"}}},
        {"a set after a deferred one wins", {{'d', "A", "1"}, {'s', "A", "2"}}},
        {"a deferred set after a set wins", {{'s', "A", "1"}, {'d', "A", "2"}}},
        {"erase after a deferred set", {{'d', "A", "1"}, {'e', "A", ""}, {'r', "A", ""}}},
        {"deferred set after an erase", {{'s', "A", "1"}, {'e', "A", ""}, {'d', "A", "2"}}},
        {"read between deferred sets", {{'d', "A", "1"}, {'r', "A", ""}, {'d', "B", "2"},
                                        {'r', "B", ""}, {'d', "A", "3"}}},
        {"fields in lower case, cut", {{'f', "User-Agent", "x"}, {'f', "USER", "y"},
                                       {'f', "", "empty"}}},
        {"clear drops deferred sets", {{'d', "A", "1"}, {'c', "", ""}, {'d', "B", "2"}}},
        {"slots reused by a shorter request",
         {{'d', "A", std::string(100, 'a')}, {'d', "B", "b"}, {'d', "C", "c"}, {'c', "", ""},
          {'d', "X", "x"}, {'d', "Y", std::string(3, '\0') + "z"}}},
        {"empty values", {{'d', "A", ""}, {'s', "B", ""}}},
    };

    for (const variable_script &script : scripts) {
        SCOPED_TRACE(script.label);
        VariableMap lazy;
        VARIABLES eager;
        // A request before the script leaves slots behind.
        lazy.defer("OLD", "old value of an earlier request");
        lazy.clear();
        for (const variable_step &step : script.steps)
            variable_step_run(lazy, eager, step);
        // empty, size and the materialised map must all agree with the eagerly written map.
        EXPECT_EQ(lazy.empty(), eager.empty());
        EXPECT_EQ(lazy.size(), eager.size());
        EXPECT_EQ(lazy.map(), eager);
    }
}

// Deferred values must be visible through map() when an HTML page is expanded.
// variables_parse_html escapes the angle brackets of the URL. The field name "Host" is stored in
// lower case under CLIENT. The page is 20 bytes: 5 for "@URL@", one space, and 14 for
// "@CLIENT[host]@".
TEST(VariableMap, PageExpansionSeesDeferredValues)
{
    VariableMap variables;
    Filebuf page;

    variables.defer("URL", "http://h/<x>");
    variables.defer_field("CLIENT", "Host", 1023, "h");
    page.Add("@URL@ @CLIENT[host]@", 20);
    variables_parse_html(variables.map(), &page);
    EXPECT_EQ(contents(page), "http://h/&lt;x&gt; h");
}

// A null text still gives an array, holding only its terminating null, and it is released like any
// other.
TEST(CmdlineParseLimits, NullTextGivesEmptyArray)
{
    char **args = cmdline_parse(nullptr);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args[0], nullptr);
    array_free(args);
}

// A 300-character argument is cut to 255 characters, and the arguments after it are still split as
// usual.
TEST(CmdlineParseLimits, ArgumentCutAt255)
{
    std::string arg300(300, 'z');
    std::string text = "x " + arg300 + " y";
    std::vector<std::string> want = {"x", std::string(255, 'z'), "y"};
    EXPECT_EQ(split(text.c_str()), want);
}

} // namespace
