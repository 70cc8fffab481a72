// Regular expressions and substitution.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "log.h"
#include "regexp.h"
#include "test_threads.h"

// Weak, so it is null unless the LeakSanitizer runtime is linked in; the death test switches leak
// checking off in its child only when it exists, so leak reports cannot change the child's exit
// code.
extern "C" void __lsan_disable() __attribute__((weak));

namespace {

// Uses size, not a terminating zero, so bytes after an embedded NUL are kept; a buffer with no
// block gives an empty string.
std::string contents(const Filebuf &buf)
{
    return buf.data ? std::string(buf.data, buf.size) : std::string();
}

// Resize(0) empties the buffer first, so afterwards it holds exactly text, zero bytes included.
void fill(Filebuf *buf, const std::string &text)
{
    buf->Resize(0);
    buf->Add(text.data(), text.size());
}

// Text of the newest line in the log ring.
std::string newest_log_line()
{
    // Reads the ring under its read lock; an empty ring gives an empty string.
    LOGBUFFER *ring = log_ring();
    pthread_rwlock_rdlock(&ring->lock);
    std::string text = ring->newest ? ring->newest->text : "";
    pthread_rwlock_unlock(&ring->lock);
    return text;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- plain matching ----

struct exec_case {
    const char *pattern;
    int flags;
    const char *text;
    bool matches;
    int max_ms = 0; // when set, the best of three matches takes less
};

// Fastest of three reg_exec calls, in milliseconds (the best run is the
// one least disturbed by other work on the machine).
// The thread's own processor time, so that a busy machine does not count.
double thread_cpu_ms(void)
{
    // CLOCK_THREAD_CPUTIME_ID counts only this thread's processor time; seconds and nanoseconds
    // are folded into milliseconds.
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double best_exec_ms(regexp_t *re, const char *text)
{
    // Starts far above any run, so the first timing always replaces it.
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        double start = thread_cpu_ms();
        reg_exec(re, text);
        best = std::min(best, thread_cpu_ms() - start);
    }
    return best;
}

// reg_exec answers 0 on a match and 1 otherwise, so each row's expected value comes from its
// matches field; rows with max_ms also time the call.
TEST(RegExec, Table)
{
    const exec_case rows[] = {
        {"b", 0, "abc", true},            // anywhere in the text
        {"^b", 0, "abc", false},          // unless anchored
        {"^abc$", 0, "abc", true},
        {"ABC", 0, "xabcx", false},       // case matters without flag 1
        {"ABC", REGEXP_ICASE, "xabcx", true},
        {"^www\\.Example\\.COM$", REGEXP_ICASE, "WWW.example.com", true},
        {"\\d+\\s\\w", 0, "id 12 x", true},  // Perl syntax
        {"(?i)perl", 0, "PERL", true},
        {"x", 0, "", false},
        {"", 0, "", true},
        // Backtracks without end: gives up at the match bound as no match
        // (without a bound the library's own limit takes some 20 ms with
        // JIT code and far longer without).
        {"^(a|aa)+$", 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false, 10},
    };
    for (const exec_case &r : rows) {
        regexp_t *re = reg_compile(r.pattern, r.flags);
        ASSERT_NE(re, nullptr) << r.pattern;
        EXPECT_EQ(reg_exec(re, r.text), r.matches ? 0 : 1)
            << "pattern " << r.pattern << " flags " << r.flags << " text " << r.text;
        if (r.max_ms > 0) {
            EXPECT_LT(best_exec_ms(re, r.text), r.max_ms) << r.pattern;
        }
        reg_free(re);
    }
}

// Each bad pattern gives null from both reg_compile and reg_sub_compile, and the newest log line
// is checked after each call so that both functions are shown to log the pattern.
TEST(RegCompile, BadPatternGivesNullAndLogs)
{
    const char *bad[] = {"(unclosed", "a[b", "*lead", "x{2,1}"};
    for (const char *pattern : bad) {
        EXPECT_EQ(reg_compile(pattern, REGEXP_ICASE), nullptr) << pattern;
        EXPECT_TRUE(ends_with(newest_log_line(),
                              std::string("error: failed to compile regular expression: ") + pattern))
            << newest_log_line();

        // 15 sets the caseless, multi-line, dot-all and extended bits (1, 2, 4 and 8, as
        // OptionBits shows); none makes these patterns valid.
        EXPECT_EQ(reg_sub_compile(pattern, 15), nullptr) << pattern;
        EXPECT_TRUE(ends_with(newest_log_line(),
                              std::string("error: failed to compile regular expression: ") + pattern))
            << newest_log_line();
    }
}

// A match too deep for the JIT stack still gives the interpreter's answer.
TEST(RegExec, DeepMatchOnLongText)
{
    std::string text(100000, 'a');
    regexp_t *re = reg_compile("^(a|b)*$", 0);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(reg_exec(re, text.c_str()), 0);
    reg_free(re);
}

// The threadsafe style re-runs the test binary for the child; reg_free on null must end the
// process with exit code 1, whatever it prints.
TEST(RegFreeDeathTest, NullIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (__lsan_disable)
                __lsan_disable();
            reg_free(nullptr);
        },
        testing::ExitedWithCode(1), "");
}

// ---- matches with groups ----

TEST(RegSubExec, OffsetsAndGroups)
{
    regex_sub_t *sub = reg_sub_compile("(b+)(x)?", 0);
    ASSERT_NE(sub, nullptr);
    regmatch_sub_t *m = reg_sub_exec(sub, "abbc");
    ASSERT_NE(m, nullptr);
    // On "abbc" the match runs from 1 up to, not including, 3: end is one past the last matched
    // byte.
    EXPECT_EQ(m->start, 1);
    EXPECT_EQ(m->end, 3);
    // Group 2 did not take part, so only the whole match and group 1 count.
    EXPECT_EQ(m->groups, 2);
    EXPECT_STREQ(m->substrings[0], "bb");
    EXPECT_STREQ(m->substrings[1], "bb");
    EXPECT_EQ(m->substrings[2], nullptr);
    reg_sub_match_free(m);

    // Text with no "b" at all gives null, not an empty match record.
    EXPECT_EQ(reg_sub_exec(sub, "ac"), nullptr);
    reg_sub_free(sub);
}

TEST(RegSubExec, TooManyGroupsGivesNull)
{
    std::string fifteen, twenty, text;
    for (int i = 0; i < 20; i++) {
        if (i < 15)
            fifteen += "(.)";
        twenty += "(.)";
        text += static_cast<char>('a' + i);
    }
    // Twenty groups compile, but a match has room for only the whole match plus 15 groups, so
    // reg_sub_exec answers null though the text would match.
    regex_sub_t *sub = reg_sub_compile(twenty.c_str(), 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(reg_sub_exec(sub, text.c_str()), nullptr);
    reg_sub_free(sub);

    // 15 groups and the whole match fill the room exactly.
    sub = reg_sub_compile(fifteen.c_str(), 0);
    ASSERT_NE(sub, nullptr);
    regmatch_sub_t *m = reg_sub_exec(sub, text.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->groups, 16);
    reg_sub_match_free(m);
    reg_sub_free(sub);
}

// Bits 1, 2, 4 and 8 turn on caseless, multi-line, dot-matches-newline and extended mode; each
// pair of rows shows the same text failing without the bit and matching with it.
TEST(RegSubCompile, OptionBits)
{
    struct {
        const char *expression;
        int options;
        const char *text;
        bool matches;
    } rows[] = {
        {"ABC", 0, "abc", false},
        {"ABC", 0x1, "abc", true},               // caseless
        {"^b$", 0, "a\nb\nc", false},
        {"^b$", 0x2, "a\nb\nc", true},           // multi-line
        {"a.c", 0, "a\nc", false},
        {"a.c", 0x4, "a\nc", true},              // dot matches newline
        {"a b c", 0, "abc", false},
        {"a b c # note", 0x8, "abc", true},      // extended
    };
    for (const auto &r : rows) {
        regex_sub_t *sub = reg_sub_compile(r.expression, r.options);
        ASSERT_NE(sub, nullptr) << r.expression;
        regmatch_sub_t *m = reg_sub_exec(sub, r.text);
        EXPECT_EQ(m != nullptr, r.matches) << r.expression << " options " << r.options;
        reg_sub_match_free(m);
        reg_sub_free(sub);
    }

    // Ungreedy: "a+" takes as little as it can.
    regex_sub_t *sub = reg_sub_compile("a+", 0x200);
    ASSERT_NE(sub, nullptr);
    regmatch_sub_t *m = reg_sub_exec(sub, "aaa");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->end, 1);
    reg_sub_match_free(m);
    reg_sub_free(sub);
}

// pcre_options maps i, m, s, x and u, in either case, to 1, 2, 4, 8 and 0x200; other letters are
// ignored, a repeat sets its bit once, and null gives 0. "iX" gives 1 + 8 = 0x9, "imsxu" gives
// 0x20f.
TEST(PcreOptions, Table)
{
    struct {
        const char *letters;
        int bits;
    } rows[] = {
        {"iX", 0x9}, {"Uq", 0x200}, {"imsxu", 0x20f}, {"IMSXU", 0x20f},
        {"", 0}, {"ms", 0x6}, {"zzi", 0x1}, {"ii", 0x1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pcre_options(r.letters), r.bits) << r.letters;
    EXPECT_EQ(pcre_options(nullptr), 0);
}

// ---- substitution templates ----

class RegSubParse : public testing::Test {
protected:
    // Every test here parses against one match of two word groups on "alpha beta", so $1 is
    // "alpha" and $2 is "beta"; DOLLAR's value holds a "$1" of its own.
    void SetUp() override
    {
        sub = reg_sub_compile("(\\w+) (\\w+)", 0);
        ASSERT_NE(sub, nullptr);
        match = reg_sub_exec(sub, "alpha beta");
        ASSERT_NE(match, nullptr);
        vars = {{"HTTP_HOST", "www.example.com"}, {"DOLLAR", "<$1>"}};
    }
    void TearDown() override
    {
        reg_sub_match_free(match);
        reg_sub_free(sub);
    }
    std::string parse(const char *tmpl)
    {
        // The result is heap memory owned by the caller, so it is copied into a std::string and
        // freed.
        char *s = reg_sub_parse(match, tmpl, vars);
        std::string out = s;
        free(s);
        return out;
    }

    regex_sub_t *sub = nullptr;
    regmatch_sub_t *match = nullptr;
    VARIABLES vars;
};

// A "$" takes the next byte as a group number counted up from "0", so "$?" asks for group 15, past
// the two groups here, and gives nothing.
TEST_F(RegSubParse, Table)
{
    struct {
        const char *tmpl;
        std::string expected;
    } rows[] = {
        {"$2-$1", "beta-alpha"},
        {"$0", "alpha beta"},
        {"$$1", "$1"},
        {"$3", ""},                       // no such group
        {"$?", ""},                       // group 15 with two groups
        {"cost $", "cost $"},             // trailing dollar stays
        {"a$ b", "ab"},                   // "$ " is consumed, gives nothing
        {"x$\xc3\xa9y", "x\xa9y"},        // a byte >= 0x80 after "$" goes with it
        {"\\t", "\t"},
        {"\\q", "q"},
        {"\\\\", "\\"},
        {"\\a\\e\\f\\n\\r", "\a\x1b\f\n\r"},
        {"\\$1", "$1"},                   // escaped dollar is plain text
        {"end\\", "end"},                 // trailing backslash dropped
        {"@HTTP_HOST@$1", "www.example.comalpha"},
        {"@DOLLAR@", "<alpha>"},            // values take part in the "$" step
        {"a@@b$2", "a@bbeta"},
        {"", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(parse(r.tmpl), r.expected) << "template " << r.tmpl;
}

TEST_F(RegSubParse, NullTemplateGivesEmptyText)
{
    EXPECT_EQ(parse(nullptr), "");
}

// An unknown @NAME@ expands to nothing and leaves NAME in the map with an empty value.
TEST_F(RegSubParse, UnknownVariableAddedToMap)
{
    EXPECT_EQ(parse("[@MISSING@]$2"), "[]beta");
    ASSERT_EQ(vars.count("MISSING"), 1u);
    EXPECT_EQ(vars["MISSING"], "");
}

// A 100 KB value is cut by the template expansion; what survives still
// takes part in the "$" step, while its "@@" stays as two at signs.
TEST_F(RegSubParse, HugeVariableValue)
{
    // The value is "$1@@" and 100000 v's; the expansion keeps FILEBUF_ADDF_MAX bytes of it, "$1@@"
    // and FILEBUF_ADDF_MAX - 4 v's, then "$1" becomes "alpha".
    vars["BIG"] = "$1@@" + std::string(100000, 'v');
    std::string out = parse("@BIG@");
    EXPECT_EQ(out, "alpha@@" + std::string(FILEBUF_ADDF_MAX - 4, 'v'));
}

// Groups 10 to 15 are "$:" "$;" "$<" "$=" "$>" "$?".
TEST(RegSubParseGroups, CharactersAfterNine)
{
    regex_sub_t *sub = reg_sub_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)", 0);
    ASSERT_NE(sub, nullptr);
    regmatch_sub_t *m = reg_sub_exec(sub, "abcdefghijklmno");
    ASSERT_NE(m, nullptr);
    VARIABLES vars;
    // Each group byte is "0" plus the group number: ":" is 10 up to "?" at 15, so groups 9 to 15
    // give "ijklmno" and "$@" (16) gives nothing.
    char *s = reg_sub_parse(m, "$9$:$;$<$=$>$?$@", vars);
    EXPECT_STREQ(s, "ijklmno");
    free(s);
    reg_sub_match_free(m);
    reg_sub_free(sub);
}

// ---- replacement in a buffer ----

struct replace_case {
    const char *name;
    const char *expression;
    int options;
    const char *tmpl;          // null deletes
    std::string input;
    std::string expected;
    int count;
};

class RegReplace : public testing::TestWithParam<replace_case> {};

// Runs the row's replacement with TAG set to "T" and checks the count, the new contents and, when
// nothing matched, that the data pointer is unchanged.
TEST_P(RegReplace, Replaces)
{
    const replace_case &c = GetParam();
    regex_sub_t *sub = reg_sub_compile(c.expression, c.options);
    ASSERT_NE(sub, nullptr);
    Filebuf buf;
    fill(&buf, c.input);
    const char *before = buf.data;
    VARIABLES vars{{"TAG", "T"}};

    EXPECT_EQ(reg_replace(&buf, sub, c.tmpl, vars), c.count);
    EXPECT_EQ(contents(buf), c.expected);
    if (c.count == 0) {
        EXPECT_EQ(buf.data, before) << "an unmatched buffer keeps its block";
    }
    reg_sub_free(sub);
}

// "x*" on "abc" matches empty before each byte and at the end: four matches, "-a-b-c-". "^a" on
// "aab" matches twice because the anchor holds again where the next search starts, but in "aba"
// the "b" stops it after one. A zero byte ends the search, so "a2" after it stays and a leading
// zero gives no match. 15 adds caseless and multi-line, so "^b." takes "Bx" and "by".
INSTANTIATE_TEST_SUITE_P(
    Table, RegReplace,
    testing::Values(
        replace_case{"delete_all", "o", 0, nullptr, "foo boo", "f b", 4},
        replace_case{"no_match", "z", 0, "-", "foo boo", "foo boo", 0},
        replace_case{"groups", "(\\w+)=(\\w+)", 0, "$2:$1", "a=1 b=2", "1:a 2:b", 2},
        replace_case{"variables", "x", 0, "@TAG@$0", "axbx", "aTxbTx", 2},
        replace_case{"anchor_again", "^a", 0, "-", "aab", "--b", 2},
        replace_case{"anchor_once_then_not", "^a", 0, "-", "aba", "-ba", 1},
        replace_case{"empty_match", "x*", 0, "-", "abc", "-a-b-c-", 4},
        replace_case{"empty_and_full", "x*", 0, "-", "xxa", "--a-", 3},
        replace_case{"empty_match_empty_buffer", "x*", 0, "-", "", "-", 1},
        replace_case{"zero_in_middle", "a", 0, "-", std::string("a1a\0a2", 6),
                     std::string("-1-\0a2", 6), 2},
        replace_case{"zero_first", "a", 0, "-", std::string("\0a", 2), std::string("\0a", 2), 0},
        replace_case{"caseless_multiline", "^b.", 15, "[$0]", "a\nBx\nby", "a\n[Bx]\n[by]", 2}),
    [](const testing::TestParamInfo<replace_case> &info) { return info.param.name; });

TEST(RegReplaceMany, HundredThousandMatches)
{
    std::string input;
    for (int i = 0; i < 100000; i++)
        input += "ab";
    regex_sub_t *sub = reg_sub_compile("a", 0);
    ASSERT_NE(sub, nullptr);
    Filebuf buf;
    fill(&buf, input);
    VARIABLES vars;
    // A null template deletes every "a"; the count reaches all 100000 matches.
    EXPECT_EQ(reg_replace(&buf, sub, nullptr, vars), 100000);
    EXPECT_EQ(contents(buf), std::string(100000, 'b'));
    reg_sub_free(sub);
}

// A body of exactly one 64 KiB block with no zero byte: every search must
// stop at the size (ASan catches a read past the block).
TEST(RegReplaceBounds, UnterminatedFullBlock)
{
    const int size = 65536;
    Filebuf buf;
    // The block must have exactly this capacity, so there is no spare byte after the data for a
    // terminating zero.
    buf.Resize(size);
    ASSERT_EQ(buf.capacity, size);
    memset(buf.data, 'x', size);
    // The last byte differs so that "xy$" has exactly one match, at the very end.
    buf.data[size - 1] = 'y';
    VARIABLES vars;

    regex_sub_t *none = reg_sub_compile("z", 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(reg_replace(&buf, none, "-", vars), 0);
    EXPECT_EQ(buf.size, size);
    reg_sub_free(none);

    regex_sub_t *tail = reg_sub_compile("xy$", 0);
    ASSERT_NE(tail, nullptr);
    // Replacing the final "xy" with "Z" shortens the buffer by one, putting "Z" at 65534 with an
    // "x" before it.
    EXPECT_EQ(reg_replace(&buf, tail, "Z", vars), 1);
    ASSERT_EQ(buf.size, size - 1);
    EXPECT_EQ(buf.data[size - 2], 'Z');
    EXPECT_EQ(buf.data[size - 3], 'x');
    reg_sub_free(tail);
}

TEST(StringReplaceBounds, UnterminatedFullBlock)
{
    const int size = 65536;
    Filebuf buf;
    buf.Resize(size);
    ASSERT_EQ(buf.capacity, size);
    memset(buf.data, 'x', size);
    buf.data[size - 1] = 'y';

    // "yz" would end one byte past the data and must not match; string_replace answers 0 both here
    // and after the "xy" replacement.
    EXPECT_EQ(string_replace(&buf, "yz", "-"), 0);
    EXPECT_EQ(buf.size, size);
    EXPECT_EQ(string_replace(&buf, "xy", "Z"), 0);
    ASSERT_EQ(buf.size, size - 1);
    EXPECT_EQ(buf.data[size - 2], 'Z');
}

// Matches on many threads at once each see only their own results.
TEST(RegSubExecThreads, ConcurrentMatches)
{
    // Eight threads share one compiled pattern; numbers t * 100000 + i with i under 2000 never
    // repeat across threads, so a group taken from another thread's match would be caught.
    regex_sub_t *sub = reg_sub_compile("id=(\\d+)", 0);
    ASSERT_NE(sub, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([sub, t, &failures] {
            ThreadSlot slot;
            for (int i = 0; i < 2000; i++) {
                std::string want = std::to_string(t * 100000 + i);
                std::string text = "x id=" + want + " y";
                regmatch_sub_t *m = reg_sub_exec(sub, text.c_str());
                // A null match is counted before the groups are read; each thread writes only its
                // own failures slot.
                if (!m || m->groups != 2 || want != m->substrings[1])
                    failures[t]++;
                reg_sub_match_free(m);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    reg_sub_free(sub);
}

// ---- plain string replacement ----

struct string_case {
    std::string input;
    const char *find;
    const char *replacement;
    std::string expected;
};

TEST(StringReplace, Table)
{
    // string_replace answers 0 in every row. Inserted text is not searched again, so "aaa" with
    // "a" to "aa" gives six; a null or empty replacement deletes; an empty find changes nothing;
    // only bytes before a zero byte are touched.
    const string_case rows[] = {
        {"hello world", "o", "0", "hell0 w0rld"},
        {"hello world", "o", nullptr, "hell wrld"},
        {"hello world", "l", "", "heo word"},
        {"aaa", "a", "aa", "aaaaaa"},             // inserted text not searched again
        {"abab", "ab", "b", "bb"},
        {"no match", "xyz", "-", "no match"},
        {"abc", "", "-", "abc"},                  // empty find: unchanged
        {std::string("ab\0ab", 5), "b", "X", std::string("aX\0ab", 5)},
        {"", "a", "b", ""},
    };
    for (const string_case &r : rows) {
        Filebuf buf;
        fill(&buf, r.input);
        EXPECT_EQ(string_replace(&buf, r.find, r.replacement), 0);
        EXPECT_EQ(contents(buf), r.expected) << "find " << r.find;
    }
}

} // namespace
