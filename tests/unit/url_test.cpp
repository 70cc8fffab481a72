// URL record and URL texts: parsing, creation, comparison, percent coding,
// path cleaning, directory links and the FTP address form.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc.h"

#include "test_util.h"

namespace {

// Owns one url_parse result and frees it on scope exit. Copying is deleted because two copies
// would both pass the same pointer to url_free.
struct Url {
    URL *u;
    explicit Url(const char *text) : u(url_parse(text)) {}
    explicit Url(const std::string &text) : u(url_parse(text.c_str())) {}
    ~Url() { url_free(u); }
    Url(const Url &) = delete;
    Url &operator=(const Url &) = delete;
};

// What every record url_parse returns must hold.
void expect_url_invariants(const URL *u, const std::string &label)
{
    SCOPED_TRACE(label);
    ASSERT_NE(u->scheme, nullptr);
    ASSERT_NE(u->host, nullptr);
    ASSERT_NE(u->path, nullptr);
    EXPECT_GE(u->port, 0);
    EXPECT_LE(u->port, 65535);
    for (const unsigned char *p = (const unsigned char *)u->host; *p; p++) {
        EXPECT_GT(*p, 0x20);
        EXPECT_LT(*p, 0x80);
        // Upper case is checked here because the host is lower-cased, as "Mixed.Host" becoming
        // "mixed.host" in the table shows.
        EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
    }
    EXPECT_EQ(u->path[0], '/');
    EXPECT_EQ(strchr(u->path, '#'), nullptr);
    EXPECT_LE(strlen(u->path), (size_t)URL_PATH_MAX);
    // User and password come as a pair: the tables refuse "user@host" and any empty part.
    EXPECT_EQ(u->user == nullptr, u->password == nullptr);
}

// The defaults let a refused case give only its text and false, since the other fields are read
// only when ok is set.
struct ParseCase {
    std::string text;
    bool ok = false;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *scheme = nullptr;
    std::string host = "";
    int port = 0;
    std::string path = "";
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

const char *opt(const char *s) { return s ? s : "(null)"; }

} // namespace

TEST(UrlParse, Table)
{
    const std::string u128 = repeat('u', 128), p128 = repeat('p', 128);
    const std::string path3000 = "/" + repeat('p', 2999);
    const std::string path8191 = "/" + repeat('q', 8190);
    // Without a port, http gives 80, ftp 21, and other schemes such as https and gopher 0. A
    // 128-character user is kept and one of 129 is refused, while a 129-character password is cut
    // to 128. The path limit admits "/" plus 8190 characters and refuses one more.
    const std::vector<ParseCase> cases = {
        // The worked example: credentials, case, port and fragment.
        {"HTTP://User:Pw@Mixed.Host:8080/a/b#top", true, "User", "Pw", "http", "mixed.host", 8080, "/a/b"},
        {"ftp://host", true, nullptr, nullptr, "ftp", "host", 21, "/"},
        {"https://host/", true, nullptr, nullptr, "https", "host", 0, "/"},
        {"FTP://Host/pub/", true, nullptr, nullptr, "ftp", "host", 21, "/pub/"},
        {"gopher://host/x", true, nullptr, nullptr, "gopher", "host", 0, "/x"},
        // A ":" after the first "/" belongs to the path.
        {"http://host/a?b=c:d", true, nullptr, nullptr, "http", "host", 80, "/a?b=c:d"},
        // "host:" with nothing after it: port 0.
        {"http://host:", true, nullptr, nullptr, "http", "host", 0, "/"},
        {"http://host:/x", true, nullptr, nullptr, "http", "host", 0, "/x"},
        // Blanks, control bytes and bytes >= 0x80 leave host and path.
        {"http://Ho st\x80\xff\x01X/p a\x01th\x90", true, nullptr, nullptr, "http", "hostx", 80, "/path"},
        // An "@" after the first "/" is no credential.
        {"http://host/a@b", true, nullptr, nullptr, "http", "host", 80, "/a@b"},
        {"http://u:p:q@host/", true, "u", "p:q", "http", "host", 80, "/"},
        {"http://u:p@host:81", true, "u", "p", "http", "host", 81, "/"},
        {"http:///p", true, nullptr, nullptr, "http", "", 80, "/p"},
        {"http://", true, nullptr, nullptr, "http", "", 80, "/"},
        // Credentials: both parts, user at most 128, password cut to 128.
        {"http://" + u128 + ":" + p128 + "@h/", true, u128.c_str(), p128.c_str(), "http", "h", 80, "/"},
        {"http://" + u128 + "u:p@h/", false},
        {"http://u:" + p128 + "p@h/", true, "u", p128.c_str(), "http", "h", 80, "/"},
        {"http://user@host/", false},
        {"http://user:@host/", false},
        {"http://:pw@host/", false},
        {"http://user@host:80/", false},
        // Ports: 0..65535, followed by "/" or the end.
        {"http://host:0/", true, nullptr, nullptr, "http", "host", 0, "/"},
        {"http://host:65535/x", true, nullptr, nullptr, "http", "host", 65535, "/x"},
        {"http://host:65536/", false},
        {"http://host:65561/", false},
        {"http://host:-1/", false},
        {"http://host:99999999999/", false},
        {"http://host:99999999999999999999999999/", false},
        {"http://host:80x", false},
        {"http://host:80?x", false},
        {"http://host:-", false},
        // Too short, no scheme separator.
        {"hostonly", false},
        {"", false},
        {"http:", false},
        {"http:/", false},
        // Long paths: whole up to the limit, refused beyond it.
        {"http://h" + path3000, true, nullptr, nullptr, "http", "h", 80, path3000},
        {"http://h" + path8191, true, nullptr, nullptr, "http", "h", 80, path8191},
        {"http://h" + path8191 + "q", false},
        {"http://h:8/" + repeat('z', 100000), false},
    };

    for (const ParseCase &c : cases) {
        std::string label = c.text.substr(0, 80);
        SCOPED_TRACE(label);
        // An exactly sized heap copy, so a read past the end shows under ASan.
        char *copy = strdup(c.text.c_str());
        URL *u = url_parse(copy);
        // Freeing the input before any field is read means a record that still pointed into it
        // would show as a use after free under ASan.
        free(copy);
        if (!c.ok) {
            EXPECT_EQ(u, nullptr);
            url_free(u);
            continue;
        }
        ASSERT_NE(u, nullptr);
        expect_url_invariants(u, label);
        EXPECT_STREQ(opt(u->user), opt(c.user));
        EXPECT_STREQ(opt(u->password), opt(c.password));
        EXPECT_STREQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        url_free(u);
    }
}

TEST(UrlParse, NullTextAndHugeHost)
{
    EXPECT_EQ(url_parse(nullptr), nullptr);

    // 100 KB without a "/": one long host, still within the invariants.
    std::string text = "http://" + repeat('A', 100000);
    Url u(text);
    ASSERT_NE(u.u, nullptr);
    expect_url_invariants(u.u, "huge host");
    // Unlike a long path, the host is not cut: all 100,000 characters come back, lower-cased.
    EXPECT_EQ(strlen(u.u->host), 100000u);
}

TEST(UrlCreate, Table)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"ftp://host", "ftp://host:21/"},
        {"HTTP://User:Pw@Mixed.Host:8080/a/b#top", "http://mixed.host:8080/a/b"},
        {"https://h/x?y", "https://h:0/x?y"},
        {"http://h:", "http://h:0/"},
    };
    // The output always has the scheme, the host, an explicit port (even when it is 0) and the
    // path. Credentials and the fragment are left out.
    for (const auto &c : cases) {
        Url u(c.in);
        ASSERT_NE(u.u, nullptr) << c.in;
        Text t(url_create(u.u));
        EXPECT_EQ(t.str(), c.out);
    }
}

TEST(UrlCreate, LongPathsComeBackWholeAndDistinct)
{
    std::string path = "/" + repeat('a', 1999);
    Url u("http://host" + path);
    ASSERT_NE(u.u, nullptr);
    Text t(url_create(u.u));
    // A 2000-character path comes back whole after the added ":80".
    EXPECT_EQ(t.str(), "http://host:80" + path);

    // Differ only after character 1100.
    std::string base = "http://host/" + repeat('b', 1200);
    std::string a = base + "1", b = base + "2";
    Url ua(a), ub(b);
    ASSERT_NE(ua.u, nullptr);
    ASSERT_NE(ub.u, nullptr);
    Text ta(url_create(ua.u)), tb(url_create(ub.u));
    // Two URLs that differ only in their last character still give different texts, each 3
    // characters longer than its input because of ":80".
    EXPECT_NE(ta.str(), tb.str());
    EXPECT_EQ(ta.str().size(), a.size() + 3);
}

TEST(Urlcmp, Table)
{
    struct {
        const char *a;
        const char *b;
        int same;
    } cases[] = {
        {"http://host/x", "http://host/x", 1},
        {"http://host/x", "http://host:80/x", 1},
        // Credentials count only when both sides have them.
        {"http://u:p@host/x", "http://host/x", 1},
        {"http://u:p@host/x", "http://u:p@host/x", 1},
        {"http://u:p@host/x", "http://v:p@host/x", 0},
        {"http://u:p@host/x", "http://u:q@host/x", 0},
        {"http://host/x", "http://host/X", 0},
        {"http://host/x", "http://host:81/x", 0},
        {"http://host/x", "ftp://host:80/x", 0},
        {"http://host/x", "http://other/x", 0},
    };
    // urlcmp returns 1 for the same resource and 0 otherwise. Each pair is tried in both orders,
    // so a one-sided comparison shows up. An absent port equals the default 80, credentials matter
    // only when both sides carry them, path case matters, and a different scheme differs even with
    // the same port.
    for (const auto &c : cases) {
        Url a(c.a), b(c.b);
        ASSERT_NE(a.u, nullptr);
        ASSERT_NE(b.u, nullptr);
        EXPECT_EQ(urlcmp(a.u, b.u), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(urlcmp(b.u, a.u), c.same) << c.b << " vs " << c.a;
    }
}

TEST(Urlcmp, SchemeAndHostIgnoreCase)
{
    // These records are built by hand, bypassing the lower-casing of url_parse, so urlcmp itself
    // must compare scheme and host without regard to case.
    char s1[] = "HTTP", h1[] = "Host", p1[] = "/x";
    char s2[] = "http", h2[] = "hOST", p2[] = "/x";
    URL a = {nullptr, nullptr, s1, h1, p1, 80};
    URL b = {nullptr, nullptr, s2, h2, p2, 80};
    EXPECT_EQ(urlcmp(&a, &b), 1);
}

TEST(ProtocolPort, Table)
{
    // Scheme names match in any case. Only http and ftp have a port here; every other name, the
    // empty one included, gives 0.
    EXPECT_EQ(protocol_port("http"), 80);
    EXPECT_EQ(protocol_port("HtTp"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("FTP"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(""), 0);
}

TEST(UrlStrip, RemovesBlanksControlsAndHighBytes)
{
    char s[] = " a\x01\tb\x7f\x80\xff" "c ";
    // Blanks, control bytes and bytes from 0x80 up are removed in place, while DEL (0x7f) stays;
    // the call returns 0 here.
    EXPECT_EQ(url_strip(s), 0);
    EXPECT_STREQ(s, "ab\x7f" "c");
}

TEST(UrlEncode, Table)
{
    struct {
        std::string in;
        size_t length;
        std::string out;
    } cases[] = {
        {"a b_c", 100, "a+b%5fc"},
        {"\xc3\xa9t\xc3\xa9", 100, "\xc3\xa9t\xc3\xa9"},
        {"abc", 0, ""},
        {"abcdef", 3, "abc"},
        {"+,-./09azAZ", 100, "+,-./09azAZ"},
        {"~*_%?&=#\"<", 100, "%7e%2a%5f%25%3f%26%3d%23%22%3c"},
        {"\x01\x7f", 100, "%01%7f"},
        {"", 5, ""},
    };
    for (const auto &c : cases) {
        // A space becomes "+"; letters, digits and "+,-./" stay; other ASCII becomes lower-case
        // "%xx"; and bytes from 0x80 up pass through raw, as "\xc3\xa9" does. length caps how much
        // input is read, so 3 of "abcdef" gives "abc".
        Text t(url_encode(c.in.c_str(), c.length));
        EXPECT_EQ(t.str(), c.out) << c.in;
    }
}

TEST(UrlDecode, Table)
{
    struct {
        std::string in;
        size_t length;
        std::string out;
    } cases[] = {
        // "%zz" decodes to a zero byte, which ends the string.
        {"a+b%41%zz", 100, "a bA"},
        {"100%", 100, "100%"},
        {"%", 100, "%"},
        {"%4", 100, "%4"},
        {"x%4", 100, "x%4"},
        {"%00abc", 100, ""},
        {"%41bc", 0, ""},
        {"%41bc", 2, "%4"},
        {"%41bc", 3, "A"},
        {"abcdef", 3, "abc"},
        {"%4g", 100, "\x04"},
        {"%4gx", 100, "\x04x"},
        {"%+1", 100, ""},
        {"% 1", 100, ""},
        {"%7e%7E%c3%a9", 100, "~~\xc3\xa9"},
        {"", 100, ""},
    };
    for (const auto &c : cases) {
        // Exactly sized heap copy: nothing may be read past its end.
        char *copy = strdup(c.in.c_str());
        // "+" becomes a space and "%xx" becomes a byte. A "%" without two characters inside length
        // stays literal, so "%41bc" read with length 2 gives "%4" while length 3 gives "A". A zero
        // byte, however it arises, ends the result.
        Text t(url_decode(copy, c.length));
        free(copy);
        EXPECT_EQ(t.str(), c.out) << c.in << " length " << c.length;
    }
}

TEST(UrlCoding, EveryByteRoundTripsButPlus)
{
    std::string all, expected;
    for (int c = 1; c < 256; c++) {
        all += static_cast<char>(c);
        expected += c == '+' ? ' ' : static_cast<char>(c);
    }
    // Encoding keeps "+" literal, as the strchr check confirms, so decoding turns it into a space.
    // Every other byte from 1 to 255 comes back as it was.
    Text encoded(url_encode(all.c_str(), all.size()));
    ASSERT_NE(encoded.s, nullptr);
    EXPECT_NE(strchr(encoded.s, '+'), nullptr);
    Text decoded(url_decode(encoded.s, strlen(encoded.s)));
    EXPECT_EQ(decoded.str(), expected);
}

TEST(UrlPathFix, Table)
{
    const std::string p8191 = "/" + repeat('a', 8190);
    const std::string p8192 = p8191 + "a";
    struct {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"/a/b", true, "/a/b"},
        {"/a#b#c", true, "/a"},
        {"/a b\x01\x80\xff" "c", true, "/abc"},
        {"\x01\x02\x1f ", true, ""},
        {"", true, ""},
        {p8191, true, p8191},
        {p8192, false, ""},
        // The limit holds for the text as given, fragment included.
        {"/" + repeat('a', 8000) + "#" + repeat('f', 1000), false, ""},
        // Bytes stripped after the length check: still refused.
        {"/" + repeat('\x01', 9000), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40) + " size " + std::to_string(c.in.size()));
        char *copy = strdup(c.in.c_str());
        // The result is a new string, or null when refused. The length limit applies to the text
        // as given (8191 characters pass and 8192 fail), and only then are the fragment from the
        // first "#" and any blank, control or high byte removed.
        Text t(url_path_fix(copy));
        free(copy);
        if (!c.ok) {
            EXPECT_EQ(t.s, nullptr);
            continue;
        }
        EXPECT_EQ(t.str(), c.out);
    }
}

TEST(PathToUrl, Links)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/var/log", "<a href=\"/\">/</a><a href=\"/var/\">var/</a><a href=\"/var/log/\">log/</a>"},
        {"/var//log/", "<a href=\"/\">/</a><a href=\"/var/\">var/</a><a href=\"/var/log/\">log/</a>"},
        {"/", "<a href=\"/\">/</a>"},
        {"", "<a href=\"/\">/</a>"},
        {"a&b", "<a href=\"/\">/</a><a href=\"/a&amp;b/\">a&amp;b/</a>"},
    };
    for (const auto &c : cases) {
        // There is one link per directory level, and each href ends in "/". Repeated slashes make
        // no empty part, "" gives the root link alone, and "&" is written as "&amp;" in both href
        // and text.
        Text t(path_to_url(c.in));
        EXPECT_EQ(t.str(), c.out) << c.in;
    }
    EXPECT_EQ(path_to_url(nullptr), nullptr);
}

TEST(PathToUrl, MarkupIsEscaped)
{
    // The double quote, "<" and ">" are escaped in the href and the link text alike, while "'"
    // stays raw.
    Text t(path_to_url("/a\"><script>/b'"));
    std::string s = t.str();
    EXPECT_EQ(s.find("<script"), std::string::npos);
    EXPECT_EQ(s,
              "<a href=\"/\">/</a>"
              "<a href=\"/a&quot;&gt;&lt;script&gt;/\">a&quot;&gt;&lt;script&gt;/</a>"
              "<a href=\"/a&quot;&gt;&lt;script&gt;/b'/\">b'/</a>");
    // Only the quotes of the three href attributes are raw.
    EXPECT_EQ(std::count(s.begin(), s.end(), '"'), 6);
}

TEST(PathToUrl, PartCutBeforeEscaping)
{
    // 600 characters: the link text keeps 511 of them.
    std::string part(600, 'x');
    // Because the cut comes before escaping, an escaped part can end up longer than 511
    // characters.
    Text t(path_to_url(("/" + part).c_str()));
    std::string s = t.str();
    std::string name = ">" + std::string(511, 'x') + "/</a>";
    EXPECT_NE(s.find(name), std::string::npos);
    EXPECT_EQ(s.find(">" + std::string(512, 'x')), std::string::npos);

    // The cut falls before the "&", never inside "&amp;".
    std::string amp = std::string(510, 'y') + "&&&";
    // 510 "y" and "&&&" are cut to 510 "y" plus one "&", which then becomes "&amp;".
    Text t2(path_to_url(("/" + amp).c_str()));
    std::string s2 = t2.str();
    EXPECT_NE(s2.find(">" + std::string(510, 'y') + "&amp;/</a>"), std::string::npos);
}

TEST(PathToUrl, AccumulatedPathCutAt1023)
{
    std::string full = "/";
    std::string path;
    for (int i = 0; i < 5; i++) {
        // Five parts of 300 characters make an href path of 1 + 5 × 301 = 1506 characters, cut to
        // its first 1023 for the last link.
        std::string part(300, static_cast<char>('a' + i));
        path += "/" + part;
        full += part + "/";
    }
    Text t(path_to_url(path.c_str()));
    std::string s = t.str();
    std::string last = "<a href=\"" + full.substr(0, 1023) + "\">";
    EXPECT_NE(s.find(last), std::string::npos);
    // Each anchor holds two "<", one in "<a" and one in "</a>", so 12 of them mean the root link
    // plus one link for each of the five parts.
    EXPECT_EQ(std::count(s.begin(), s.end(), '<') / 2, 6);
}

TEST(FtpPort, Parse)
{
    struct {
        std::string in;
        const char *address;   // null: refused
        int port;
    } cases[] = {
        {"10,0,0,1,4,1", "10.0.0.1", 1025},
        {" 10,0,0,1,4,1", "10.0.0.1", 1025},
        {"+10, 0,0,1,4,1", "10.0.0.1", 1025},
        {"255,255,255,255,255,255", "255.255.255.255", 65535},
        {"0,0,0,0,0,0", "0.0.0.0", 0},
        {"-0,0,0,0,0,0", "0.0.0.0", 0},
        // Empty fields are dropped: six fields remain.
        {"1,,2,3,4,5,6", "1.2.3.4", 1286},
        // atoi reads the leading digits only (letters give 0).
        {"10,0,0,1,4,1x", "10.0.0.1", 1025},
        {"a,b,c,d,e,f", "0.0.0.0", 0},
        {"10,0,0,1,4", nullptr, 0},
        {"10,0,0,1,4,1,7", nullptr, 0},
        {"", nullptr, 0},
        {"10,0,0,256,4,1", nullptr, 0},
        {"10,0,0,257,4,1", nullptr, 0},
        {"10,0,0,1,4,256", nullptr, 0},
        {"-1,0,0,1,4,1", nullptr, 0},
        {"10,0,0,99999999999,4,1", nullptr, 0},
        {"10,0,0," + repeat('9', 50) + ",4,1", nullptr, 0},
        {"10,0,0,4294967297,4,1", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Six comma fields give the address from the first four and the port as fifth × 256 +
        // sixth: 4 × 256 + 1 = 1025, and 5 × 256 + 6 = 1286 for "1,,2,3,4,5,6" once the empty
        // field is dropped. Other field counts, fields above 255, negatives other than "-0" and
        // overlong numbers are refused.
        struct sockaddr_in *sa = ftpport_parse(c.in.c_str());
        if (c.address == nullptr) {
            EXPECT_EQ(sa, nullptr);
            free(sa);
            continue;
        }
        ASSERT_NE(sa, nullptr);
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf));
        EXPECT_EQ(sa->sin_family, AF_INET);
        EXPECT_STREQ(buf, c.address);
        EXPECT_EQ(ntohs(sa->sin_port), c.port);
        // sin_zero must come back zeroed so the record can be compared byte for byte, as
        // CreateRoundTrips does.
        for (unsigned char z : sa->sin_zero)
            EXPECT_EQ(z, 0);
        free(sa);
    }
    EXPECT_EQ(ftpport_parse(nullptr), nullptr);
}

TEST(FtpPort, CreateRoundTrips)
{
    // Zero-initialising the whole record first, sin_zero included, makes the byte comparison with
    // the parsed result meaningful.
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.1", &sa.sin_addr);
    sa.sin_port = htons(1025);
    Text t(ftpport_create(&sa));
    // The comma form reverses the parse: four address bytes, then the port's high and low byte.
    EXPECT_EQ(t.str(), "10,0,0,1,4,1");

    struct sockaddr_in *back = ftpport_parse(t.s);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back, &sa, sizeof(sa)), 0);
    free(back);
}
