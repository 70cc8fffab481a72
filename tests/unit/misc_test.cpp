// String, array and path utilities: bounded copies, splitting and joining,
// arrays, HTML escaping, sizes, file modes, MD5 texts, reason phrases and
// path resolution.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns.h"
#include "filebuf.h"
#include "general.h"
#include "misc.h"

#include "test_util.h"

namespace {

// Entries are collected up to the terminating null; a null array gives an empty vector.
std::vector<std::string> entries(char **array)
{
    std::vector<std::string> v;
    for (char **p = array; p && *p; p++)
        v.push_back(*p);
    return v;
}

char **make_array(const std::vector<std::string> &v)
{
    // array_add may return a new block, so the result is reassigned every time.
    char **a = nullptr;
    for (const std::string &s : v)
        a = array_add(a, s.c_str());
    return a;
}

void quiet_death()
{
    // LeakSanitizer is switched off only when its entry point is present, so leaks in a child that
    // exits on purpose cannot change its exit code.
    if (__lsan_disable)
        __lsan_disable();
}

} // namespace

TEST(BoundedText, Copies)
{
    char buf[16];

    // The size counts the terminator: with 4, at most 3 characters are copied. A size of 0 still
    // empties the buffer that held xyz.
    EXPECT_STREQ(s_strncpy(buf, "abcdef", 4), "abc");
    EXPECT_STREQ(s_strncpy(buf, "abcdef", 1), "");
    strcpy(buf, "xyz");
    EXPECT_STREQ(s_strncpy(buf, "abcdef", 0), "");
    EXPECT_STREQ(s_strncpy(buf, "ab", 16), "ab");

    strcpy(buf, "abc");
    // The bound covers the whole buffer, not the added text. abc plus ab in 5 gives abca, and
    // existing text longer than the bound is itself cut, so abcdefgh becomes abcd.
    EXPECT_STREQ(s_strncat(buf, "ab", 5), "abca");
    strcpy(buf, "abcdefgh");
    EXPECT_STREQ(s_strncat(buf, "zz", 5), "abcd");
    strcpy(buf, "abc");
    EXPECT_STREQ(s_strncat(buf, "zz", 1), "");
    strcpy(buf, "abc");
    EXPECT_STREQ(s_strncat(buf, "de", 16), "abcde");

    EXPECT_EQ(s_strnlen("abcdef", 4), 4u);
    EXPECT_EQ(s_strnlen("ab", 4), 2u);
}

TEST(BoundedText, StripCaseAndSearch)
{
    char s1[] = "a,b,c";
    // Every occurrence is replaced. Replacing with the null character ends the string at the first
    // one.
    s_strip_char(s1, ',', ';');
    EXPECT_STREQ(s1, "a;b;c");
    char s2[] = "key=value=x";
    s_strip_char(s2, '=', '\0');
    EXPECT_STREQ(s2, "key");

    const char *text = "Hello World";
    EXPECT_EQ(s_strcasestr(text, "WORLD"), text + 6);
    // An empty needle matches at the start of a non-empty text, but in an empty text even an empty
    // needle gives null.
    EXPECT_EQ(s_strcasestr(text, ""), text);
    EXPECT_EQ(s_strcasestr("", ""), nullptr);
    EXPECT_EQ(s_strcasestr("", "a"), nullptr);
    EXPECT_EQ(s_strcasestr(text, "xyz"), nullptr);

    // The high byte \xc9 is left unchanged by both case conversions, which return 0.
    char s3[] = "MiXeD 1\xc9";
    EXPECT_EQ(string_tolower(s3), 0);
    EXPECT_STREQ(s3, "mixed 1\xc9");
    EXPECT_EQ(string_toupper(s3), 0);
    EXPECT_STREQ(s3, "MIXED 1\xc9");
}

TEST(BoundedText, AppendAndBytes)
{
    // A null start allocates a new string, and appending an empty text keeps it as it is; the
    // caller frees the result.
    char *s = string_append(nullptr, "ab");
    s = string_append(s, "");
    s = string_append(s, "cd");
    EXPECT_STREQ(s, "abcd");
    free(s);
    s = string_append(nullptr, "");
    EXPECT_STREQ(s, "");
    free(s);

    unsigned char out[8] = {};
    // The bytes are copied, the output is terminated, and the length is returned; both an empty
    // string and null give 0.
    EXPECT_EQ(signed_to_unsigned_char("a\xe9", out), 2);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xe9);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(signed_to_unsigned_char("", out), 0);
    EXPECT_EQ(signed_to_unsigned_char(nullptr, out), 0);
}

TEST(BoundedText, IsemptyAndIsip)
{
    // Only the first n characters count: for "  x" with n 2, the x is never seen. Control
    // characters, high bytes, n 0 and null all count as empty.
    struct {
        const char *s;
        size_t n;
        int empty;
    } empties[] = {
        {"", 10, 1},       {" \t\r\n", 10, 1}, {"  x", 10, 0}, {"  x", 2, 1},
        {"\x01\x7f", 5, 1}, {"\xe9", 5, 1},    {"a", 0, 1},    {nullptr, 3, 1},
    };
    for (const auto &c : empties)
        EXPECT_EQ(isempty(c.s, c.n), c.empty) << (c.s ? c.s : "(null)") << " " << c.n;

    struct {
        const char *s;
        int ip;
    } ips[] = {
        {"10.0.0.1", 1},  {"10.0.0", 0},  {"999.1.2.3", 1}, {"...", 1},
        {"1.2.3.4.5", 0}, {"1.2.3.a", 0}, {"", 0},          {" 1.2.3.4", 0},
    };
    for (const auto &c : ips)
        EXPECT_EQ(isip(c.s), c.ip) << c.s;
    EXPECT_EQ(isip(nullptr), 0);
}

TEST(Arrays, BreakAndMerge)
{
    // Empty fields are dropped, but a text with no field at all, such as "" or ///, still gives
    // one empty string.
    struct {
        const char *text;
        char sep;
        std::vector<std::string> fields;
    } cases[] = {
        {"/a//b/", '/', {"a", "b"}},
        {"", '/', {""}},
        {"///", '/', {""}},
        {"abc", '/', {"abc"}},
        {"a,b,,c", ',', {"a", "b", "c"}},
        {",x", ',', {"x"}},
    };
    for (const auto &c : cases) {
        char **a = string_break(c.text, c.sep);
        EXPECT_EQ(entries(a), c.fields) << c.text;
        EXPECT_EQ(array_length(a), (int)c.fields.size());
        array_free(a);
    }
    EXPECT_EQ(string_break(nullptr, '/'), nullptr);

    char **a = string_break("/a//b/", '/');
    Text merged(array_merge(a, ','));
    EXPECT_EQ(merged.str(), "a,b");
    array_free(a);

    // A null array and an array holding only its terminator both merge to an empty string.
    Text none(array_merge(nullptr, ','));
    EXPECT_EQ(none.str(), "");
    char *empty[] = {nullptr};
    Text empty_merged(array_merge(empty, ','));
    EXPECT_EQ(empty_merged.str(), "");
}

TEST(Arrays, AddFindDeleteDup)
{
    char **a = array_add(nullptr, "x");
    EXPECT_EQ(entries(a), std::vector<std::string>({"x"}));
    array_free(a);

    a = make_array({"x", "y", "x"});
    EXPECT_EQ(array_find(a, "y"), 1);
    // The lookup is case-sensitive, so Y is not found, and a null array finds nothing.
    EXPECT_EQ(array_find(a, "Y"), 0);
    EXPECT_EQ(array_find(nullptr, "y"), 0);

    char **copy = array_dup(a);
    ASSERT_NE(copy, a);
    // The copy has its own strings, so deleting from the original below leaves it whole.
    EXPECT_NE(copy[0], a[0]);

    // Both x entries go in one call. Deleting the last entry leaves a non-null array that holds
    // only its terminator.
    a = array_delete(a, "x");
    EXPECT_EQ(entries(a), std::vector<std::string>({"y"}));
    a = array_delete(a, "y");
    EXPECT_EQ(entries(a), std::vector<std::string>());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], nullptr);
    array_free(a);

    EXPECT_EQ(entries(copy), std::vector<std::string>({"x", "y", "x"}));
    array_free(copy);

    EXPECT_EQ(array_delete(nullptr, "x"), nullptr);
    EXPECT_EQ(array_dup(nullptr), nullptr);
    EXPECT_EQ(array_length(nullptr), 0);
    array_free(nullptr);
}

TEST(Records, StackAndHostentFree)
{
    // Three lines freed from the middle entry; ASan reports what is left.
    STACK_T *first = nullptr, *prev = nullptr, *middle = nullptr;
    for (int i = 0; i < 3; i++) {
        // The nodes are linked in both directions, and only the middle one is handed to
        // stack_free.
        STACK_T *node = static_cast<STACK_T *>(calloc(1, sizeof(STACK_T)));
        node->line = strdup("line");
        node->prev = prev;
        if (prev)
            prev->next = node;
        else
            first = node;
        if (i == 1)
            middle = node;
        prev = node;
    }
    ASSERT_NE(first, nullptr);
    stack_free(middle);
    stack_free(nullptr);

    HOSTENT *h = static_cast<HOSTENT *>(calloc(1, sizeof(HOSTENT)));
    h->addr = static_cast<char *>(calloc(1, 4));
    h->len = 4;
    hostent_free(h);
    hostent_free(nullptr);
}

TEST(RecordsDeathTest, EntriesWithoutTheirTextStop)
{
    // The threadsafe style runs the death test in a freshly started process. Each block below must
    // exit with code 1: a stack node without its line, a host record without its address, and
    // adding a null string.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quiet_death();
            STACK_T *node = static_cast<STACK_T *>(calloc(1, sizeof(STACK_T)));
            stack_free(node);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            quiet_death();
            HOSTENT *h = static_cast<HOSTENT *>(calloc(1, sizeof(HOSTENT)));
            hostent_free(h);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            quiet_death();
            array_add(nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "");
}

// Sets the general section's line length for one test.
class StringToHtml : public ::testing::Test {
protected:
    // string_to_html reads its wrapping length from this section through the global
    // general_section.
    GeneralSection general;

    void SetUp() override { general_section = &general; }
    void TearDown() override { general_section = nullptr; }
    void linelength(int n) { general.linelength_set(n); }
};

TEST_F(StringToHtml, FlagsTable)
{
    struct {
        const char *text;
        int flags;
        int linelength;
        const char *html;
    } cases[] = {
        {"a<b & \"c\"", 0, 0, "a&lt;b &amp; &quot;c&quot;"},
        {"a>b\nc d", 0, 5, "a&gt;b\nc d"},
        {"", 0, 5, ""},
        // 1: line feeds; exactly 1 also wraps, a blank restarts the count
        // (and is counted), a line feed does not.
        {"abcdefghij", 1, 5, "abcde<br>fghij<br>"},
        {"ab cdefgh\nij", 1, 5, "ab cdef<br>gh<br>ij<br>"},
        {"abcd efghij", 1, 5, "abcd efgh<br>ij"},
        {"abcdefghij\nk", 1, 0, "abcdefghij<br>k"},
        {"abcdefghij\nk", 1, -3, "abcdefghij<br>k"},
        {"a&b", 1, 2, "a&amp;<br>b"},
        // 2: blanks.
        {"a b\nc", 2, 5, "a&nbsp;b\nc"},
        // 3: both, and no wrapping since the flags are not exactly 1.
        {"abcdefghij k\n", 3, 5, "abcdefghij&nbsp;k<br>"},
        // 4: the regular-expression characters, tested first.
        {"a.b", 4, 5, "a\\.b"},
        {"';.?/\\[]{}()+*|$", 4, 0, "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
        {"\"<x>&\n ^", 4, 0, "&quot;&lt;x&gt;&amp;\n ^"},
        // 5: regular-expression characters and line feeds, no wrapping.
        {"a.b\nabcdefg", 5, 5, "a\\.b<br>abcdefg"},
    };
    for (const auto &c : cases) {
        // The length is set again for every row, because the fixture's section keeps the previous
        // value.
        linelength(c.linelength);
        Text t(string_to_html(c.text, c.flags));
        EXPECT_EQ(t.str(), c.html) << c.text << " flags " << c.flags << " length "
                                   << c.linelength;
    }
    // Null input gives null, not an empty string.
    EXPECT_EQ(string_to_html(nullptr, 0), nullptr);
}

TEST_F(StringToHtml, NoSectionMeansNoWrapping)
{
    // Without a general section, even flags exactly 1 do no wrapping.
    general_section = nullptr;
    Text t(string_to_html("abcdefghij", 1));
    EXPECT_EQ(t.str(), "abcdefghij");
}

TEST_F(StringToHtml, TenMegabytesOfQuotes)
{
    // Each quote becomes the six characters &quot;, so 10 MiB of input must come back as exactly
    // 60 MiB with nothing cut.
    const size_t n = 10 * 1024 * 1024;
    std::string text(n, '"');
    Text t(string_to_html(text.c_str(), 0));
    ASSERT_NE(t.s, nullptr);
    size_t len = strlen(t.s);
    ASSERT_EQ(len, 6 * n);
    EXPECT_EQ(memcmp(t.s, "&quot;&quot;", 12), 0);
    EXPECT_EQ(memcmp(t.s + len - 6, "&quot;", 6), 0);
}

TEST(Formatting, Filesize)
{
    // The unit changes exactly at 1024. 1048575 bytes is 1023.999 KB, which rounds to 1024.0 KB
    // rather than becoming 1.0 MB.
    struct {
        uint64_t n;
        const char *text;
    } cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {5368709120ull, "5.0 GB"},
    };
    for (const auto &c : cases) {
        Text t(filesize(c.n));
        EXPECT_EQ(t.str(), c.text) << c.n;
    }
}

TEST(Formatting, ModeCreateAndParse)
{
    struct {
        unsigned int mode;
        const char *text;
    } cases[] = {
        {0755, "-rwxr-xr-x"}, {04755, "-rwsr-xr-x"}, {02755, "-rwxr-Sr-x"},
        {01777, "-rwxrwxrwt"}, {0, "----------"},   {04000, "---s------"},
        {0644, "-rw-r--r--"},
    };
    for (const auto &c : cases) {
        Text t(mode_create(c.mode));
        EXPECT_EQ(t.str(), c.text) << std::oct << c.mode;
    }

    // A leading type character is required: without it, rwxr-xr-x parses to 0. Text after the
    // tenth character is ignored. In -rwsr-Sr-t, each of s, S and t sets its special bit and its x
    // bit, giving 07755.
    struct {
        const char *text;
        unsigned int mode;
    } parses[] = {
        {"drwxr-xr-x", 0755},
        {"rwxr-xr-x", 0},
        {"", 0},
        {"-rwsr-Sr-t", 07755},
        // Letters out of place or unknown add nothing.
        {"-rwSrwsrwT", 0666},
        {"-abcdefghi", 0},
        {"-rwxrwxrwxEXTRA", 0777},
    };
    for (const auto &c : parses)
        EXPECT_EQ(mode_parse(c.text), c.mode) << c.text;
    EXPECT_EQ(mode_parse(nullptr), 0u);
}

TEST(Formatting, ModeRoundTrip)
{
    int checked = 0;
    for (unsigned int m = 0; m <= 07777; m++) {
        // A special bit without its x bit does not survive the trip: 04000 prints as ---s------,
        // which parses back as 04100. Such modes are skipped.
        if ((m & 04000) && !(m & 0100))
            continue;
        if ((m & 02000) && !(m & 010))
            continue;
        if ((m & 01000) && !(m & 01))
            continue;
        Text t(mode_create(m));
        ASSERT_EQ(mode_parse(t.s), m) << std::oct << m << " " << t.str();
        checked++;
    }
    // Each special bit allows 3 of the 4 pairs with its x bit: 64 * 27.
    EXPECT_EQ(checked, 1728);
}

TEST(Formatting, Md5Rfc1321)
{
    struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        char out[33];
        // The buffer is filled with X first, so a missing terminator or a short digest would show
        // in the comparison. The return value must be the buffer itself.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(md5_string(c.text.c_str(), out), out);
        EXPECT_STREQ(out, c.digest) << c.text;
    }
}

TEST(Formatting, ReasonPhrasesAndTemplates)
{
    struct {
        int code;
        const char *phrase;
    } cases[] = {
        {200, "OK"},
        {301, "Document Moved"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {407, "Proxy Authentication Required"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        {206, "Unknown"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    // Codes not in the list, such as 206, 0 and negative values, all give Unknown.
    for (const auto &c : cases)
        EXPECT_STREQ(code_to_error(c.code), c.phrase) << c.code;

    // Only -2, -3 and -4 name their own templates; -1 and 0 fall back to unknown.
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(error_to_template(0), "unknown");
}

TEST(Paths, ResolvePath)
{
    // The result always starts with a slash, and .. at the root is dropped. A trailing slash is
    // kept only when the input ends with one, so a trailing /. gives none. Names like ..b and ...
    // are kept as ordinary names.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b/", "/a/b/"},
        {"/../x", "/x"},
        {"/", "/"},
        {"/a/../", "/"},
        {"abc", "/abc"},
        {"..", "/"},
        {"//", "/"},
        {"", "/"},
        {"/../../x", "/x"},
        {"/a/b/", "/a/b/"},
        {"/a//b", "/a/b"},
        {"/a/b/c/../../d/.", "/a/d"},
        {"/a/..b/...", "/a/..b/..."},
    };
    for (const auto &c : cases) {
        Text t(resolve_path(c.in));
        EXPECT_EQ(t.str(), c.out) << c.in;
    }
    EXPECT_EQ(resolve_path(nullptr), nullptr);
}
