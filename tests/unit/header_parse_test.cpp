// The header record and its parsers: request lines, header lines, status
// lines, the framing of a body, the length of a header block and the
// record's copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "header.h"
#include "log.h"

#include "test_util.h"

namespace {

// Suffix of the log line written when a request is refused. RequestLines also checks its "error: "
// prefix; the other tests match the bare text, so any prefix counts there.
const char *const REFUSED = "security: malformatted request header";

// Owns a record returned by the code under test.
struct Header {
    // The record under test, or null when a parser refused its input. Tests read it straight
    // through this pointer.
    HEADER *h;
    explicit Header(HEADER *p) : h(p) {}
    // Frees even a null record, which NewRecord shows http_header_free accepts, so refused rows
    // need no special case.
    ~Header() { http_header_free(h); }
    // Copying is deleted so each record has exactly one owner; a copy would free the same record
    // twice.
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
};

// The log ring on, empty, for every test; debug lines too.
class HeaderParse : public testing::Test {
protected:
    // Holds the captured log ring for the fixture; ring_texts and log_ring read it in the tests
    // below.
    LogCapture log_capture;

    void SetUp() override
    {
        // The mask goes in unchanged with LOG_DEBUG or-ed in. Tests that parse many rows still
        // clear the ring per row with logbuffer_clear.
        log_capture.start(134217727 | LOG_DEBUG);
    }

    // How many ring lines end with text.
    static int logged(const std::string &text)
    {
        // Counts matching lines rather than testing for one, so a refusal logged twice shows as 2
        // where the tests expect 1.
        int n = 0;
        for (const std::string &line : ring_texts()) {
            std::string l = line;
            // Trailing CR and LF are dropped first, so "error: security: ...\r\n" still ends with
            // REFUSED. The match is a suffix, so the same line counts both for REFUSED and for
            // "error: " + REFUSED.
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
                n++;
        }
        return n;
    }
};

// Compares two optional C strings. A null want demands a null result, and a null result for a
// non-null want is reported by name instead of reaching EXPECT_STREQ.
void expect_text(const char *got, const char *want, const char *what)
{
    if (want == nullptr)
        EXPECT_EQ(got, nullptr) << what;
    else if (got == nullptr)
        ADD_FAILURE() << what << ": absent, want \"" << want << "\"";
    else
        EXPECT_STREQ(got, want) << what;
}

// ---- request lines ----

struct RequestRow {
    std::string label;
    std::string text;     // request line; "\r\n\r\n" is added
    // When false, only label and text matter: the parse must return null and log one refusal, and
    // the other fields are never compared.
    bool ok;
    int type;
    // Rows expect 2 for "HTTP/1.1" in any letter case, and 1 for "HTTP/1.0", for a missing
    // version, for a longer token and for a line with a fourth token.
    int version;
    const char *method;
    const char *scheme;
    // Null for origin-form targets, which carry no host. For absolute and CONNECT targets it is
    // lower-cased and percent-decoded.
    const char *host;
    // When the target names no port, the value comes from the scheme: 80 for http, 21 for ftp, 443
    // for CONNECT and 0 for unknown schemes. An empty or non-numeric written port also gives 0.
    int port;
    const char *path;
    const char *url;
    // Expected state of HEADER_DEFAULT_PORT: set when the port came from the scheme, clear when
    // the target wrote one, even ":" or ":0".
    bool default_port;
    // An empty string here is a marker, not a value. RequestLines then checks for 128 characters
    // by length instead of by text; the same holds for password.
    const char *user;
    const char *password;
};

// Shorthand for a row that must be refused. Its zero and null fields are skipped by RequestLines
// because ok is false.
RequestRow refused(const std::string &label, const std::string &line)
{
    return {label, line, false, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, false,
            nullptr, nullptr};
}

// Short names for the three request types, so each table row fits on a line.
const int D = HEADER_DIRECT_REQUEST, P = HEADER_PROXY_REQUEST, C = HEADER_CONNECT;

std::vector<RequestRow> request_rows()
{
    // Credential parts at the 128-character bound; rows add one more character to test 129. A
    // 129-character user drops both parts, while a 129-character password is kept at 128.
    std::string u128(128, 'u'), p128(128, 'p');
    // Rows show that a line needs at least a method and a target, and that tokens split on runs of
    // spaces only, so tabs refuse the line. Credentials are taken only when both user and password
    // are non-empty, and the first '@' ends them, so "a@b@c" keeps "b@c" as host.
    std::vector<RequestRow> rows = {
        // Origin form: no host, no URL text, port 80, no default-port flag.
        {"origin form", "GET /a?b HTTP/1.1", true, D, 2, "GET", "http", nullptr, 80, "/a?b",
         nullptr, false, nullptr, nullptr},
        {"HTTP/1.0", "GET /a HTTP/1.0", true, D, 1, "GET", "http", nullptr, 80, "/a", nullptr,
         false, nullptr, nullptr},
        {"two tokens", "GET /a", true, D, 1, "GET", "http", nullptr, 80, "/a", nullptr, false,
         nullptr, nullptr},
        {"four tokens", "GET /a HTTP/1.1 x", true, D, 1, "GET", "http", nullptr, 80, "/a",
         nullptr, false, nullptr, nullptr},
        {"version in lower case, runs of spaces", "  get   /a   http/1.1  ", true, D, 2, "get",
         "http", nullptr, 80, "/a", nullptr, false, nullptr, nullptr},
        {"version token longer than 9", "GET /a HTTP/1.1111", true, D, 1, "GET", "http",
         nullptr, 80, "/a", nullptr, false, nullptr, nullptr},
        // Absolute form.
        {"proxy request", "GET HTTP://Example.COM/p?q HTTP/1.1", true, P, 2, "GET", "http",
         "example.com", 80, "/p?q", "http://example.com:80/p?q", true, nullptr, nullptr},
        {"proxy request with port, no path", "POST http://h:8080 HTTP/1.1", true, P, 2, "POST",
         "http", "h", 8080, "/", "http://h:8080/", false, nullptr, nullptr},
        {"ftp default port", "GET ftp://h/x HTTP/1.0", true, P, 1, "GET", "ftp", "h", 21, "/x",
         "ftp://h:21/x", true, nullptr, nullptr},
        {"unknown scheme port 0", "GET foo://h/x HTTP/1.0", true, P, 1, "GET", "foo", "h", 0,
         "/x", "foo://h:0/x", true, nullptr, nullptr},
        {"decoded host", "GET http://%41b.c/ HTTP/1.1", true, P, 2, "GET", "http", "ab.c", 80,
         "/", "http://ab.c:80/", true, nullptr, nullptr},
        // CONNECT.
        {"CONNECT with port", "CONNECT h:443 HTTP/1.1", true, C, 2, "CONNECT", "connect", "h",
         443, "/", "connect://h:443/", false, nullptr, nullptr},
        {"CONNECT without port", "CONNECT h HTTP/1.1", true, C, 2, "CONNECT", "connect", "h",
         443, "/", "connect://h:443/", true, nullptr, nullptr},
        {"CONNECT in lower case with a path", "connect H:8443/x HTTP/1.0", true, C, 1,
         "connect", "connect", "h", 8443, "/x", "connect://h:8443/x", false, nullptr, nullptr},
        // Credentials.
        {"user and password", "GET http://us%65r:p%40ss@h/ HTTP/1.1", true, P, 2, "GET", "http",
         "h", 80, "/", "http://h:80/", true, "user", "p@ss"},
        {"user without password", "GET http://u@h/ HTTP/1.1", true, P, 2, "GET", "http", "h", 80,
         "/", "http://h:80/", true, nullptr, nullptr},
        {"empty user and password", "GET http://:@h/ HTTP/1.1", true, P, 2, "GET", "http", "h",
         80, "/", "http://h:80/", true, nullptr, nullptr},
        {"empty credentials", "GET http://@h/ HTTP/1.1", true, P, 2, "GET", "http", "h", 80, "/",
         "http://h:80/", true, nullptr, nullptr},
        {"empty password", "GET http://u:@h/ HTTP/1.1", true, P, 2, "GET", "http", "h", 80, "/",
         "http://h:80/", true, nullptr, nullptr},
        {"two at signs", "GET http://a@b@c/ HTTP/1.1", true, P, 2, "GET", "http", "b@c", 80, "/",
         "http://b@c:80/", true, nullptr, nullptr},
        {"colon after the at sign is the port", "GET http://u@h:81/ HTTP/1.1", true, P, 2, "GET",
         "http", "h", 81, "/", "http://h:81/", false, nullptr, nullptr},
        {"user of 128", "GET http://" + u128 + ":p@h/ HTTP/1.1", true, P, 2, "GET", "http", "h",
         80, "/", "http://h:80/", true, "", "p"},
        {"user of 129 takes none", "GET http://" + u128 + "u:p@h/ HTTP/1.1", true, P, 2, "GET",
         "http", "h", 80, "/", "http://h:80/", true, nullptr, nullptr},
        {"password of 128", "GET http://u:" + p128 + "@h/ HTTP/1.1", true, P, 2, "GET", "http",
         "h", 80, "/", "http://h:80/", true, "u", ""},
        {"password of 129 keeps 128", "GET http://u:" + p128 + "p@h/ HTTP/1.1", true, P, 2,
         "GET", "http", "h", 80, "/", "http://h:80/", true, "u", ""},
        // The target parser stays inside the target.
        {"x:ab", "GET x:ab HTTP/1.0", true, P, 1, "GET", "x", "", 0, "/", "x://:0/", true,
         nullptr, nullptr},
        {"x:abc", "GET x:abc HTTP/1.0", true, P, 1, "GET", "x", "c", 0, "/", "x://c:0/", true,
         nullptr, nullptr},
        {"http:///p", "GET http:///p HTTP/1.0", true, P, 1, "GET", "http", "", 80, "/p",
         "http://:80/p", true, nullptr, nullptr},
        // Ports.
        {"h: gives 0", "GET http://h:/ HTTP/1.1", true, P, 2, "GET", "http", "h", 0, "/",
         "http://h:0/", false, nullptr, nullptr},
        {"h:abc gives 0", "GET http://h:abc/ HTTP/1.1", true, P, 2, "GET", "http", "h", 0, "/",
         "http://h:0/", false, nullptr, nullptr},
        {"h:0", "GET http://h:0/ HTTP/1.1", true, P, 2, "GET", "http", "h", 0, "/",
         "http://h:0/", false, nullptr, nullptr},
        {"h:65535", "GET http://h:65535/ HTTP/1.1", true, P, 2, "GET", "http", "h", 65535, "/",
         "http://h:65535/", false, nullptr, nullptr},
        {"IPv6 literal splits at its first colon", "GET http://[::1]:80/ HTTP/1.1", true, P, 2,
         "GET", "http", "[", 0, "/", "http://[:0/", false, nullptr, nullptr},
        refused("h:65536", "GET http://h:65536/ HTTP/1.1"),
        refused("h:-1", "GET http://h:-1/ HTTP/1.1"),
        refused("h:99999999999", "GET http://h:99999999999/ HTTP/1.1"),
        refused("CONNECT h:70000", "CONNECT h:70000 HTTP/1.1"),
        // Malformed lines.
        refused("empty text", ""),
        refused("no spaces", "GET"),
        refused("tabs do not split", "GET\t/a\tHTTP/1.1"),
        refused("method of 24", std::string(24, 'M') + " /a HTTP/1.1"),
        refused("method of 30", std::string(30, 'M') + " /a HTTP/1.1"),
        refused("target without colon", "GET x HTTP/1.1"),
        refused("x:", "GET x: HTTP/1.1"),
        refused("x:a", "GET x:a HTTP/1.1"),
        refused("http:/", "GET http:/ HTTP/1.1"),
        // Decoded control bytes.
        refused("CR LF in the host", "GET http://a%0d%0aX-Evil:1/ HTTP/1.1"),
        refused("NUL in the host", "GET http://a%00.evil/ HTTP/1.1"),
        refused("blank in the host", "GET http://a%20b/ HTTP/1.1"),
        refused("plus is a blank", "GET http://a+b/ HTTP/1.1"),
        refused("DEL in the host", "GET http://a%7fb/ HTTP/1.1"),
        refused("tab in a CONNECT host", "CONNECT a%09b:443 HTTP/1.1"),
        refused("LF in the user", "GET http://u%0aUSER%20x:p@h/ HTTP/1.1"),
        refused("CR in the password", "GET http://u:p%0d@h/ HTTP/1.1"),
        refused("NUL in the password", "GET http://u:p%00x@h/ HTTP/1.1"),
    };
    // Static so the pointer from c_str stays valid after request_rows returns, since RequestRow
    // keeps method as a bare const char*. A 23-character method is accepted; the table refuses 24
    // and 30.
    static const std::string m23(23, 'M');
    rows.push_back({"method of 23", m23 + " /a HTTP/1.1", true, D, 2, m23.c_str(), "http",
                    nullptr, 80, "/a", nullptr, false, nullptr, nullptr});
    return rows;
}

TEST_F(HeaderParse, RequestLines)
{
    // Each row is a separate parse with its own trace label, so a failing row names itself and the
    // loop goes on.
    for (const RequestRow &row : request_rows()) {
        SCOPED_TRACE(row.label);
        // Clears the ring per row so the refusal count belongs to this row alone.
        logbuffer_clear(log_ring());
        std::string text = row.text + "\r\n\r\n";
        // The empty row stays empty rather than becoming "\r\n\r\n", so it tests input with no
        // request line at all.
        if (row.text.empty())
            text = "";
        Header r(http_header_parse_request(text.c_str()));
        if (!row.ok) {
            EXPECT_EQ(r.h, nullptr);
            // Exactly one refusal line, carrying the "error: " level prefix.
            EXPECT_EQ(logged(std::string("error: ") + REFUSED), 1);
            continue;
        }
        ASSERT_NE(r.h, nullptr);
        // Accepted rows must log no refusal at all.
        EXPECT_EQ(logged(REFUSED), 0);
        EXPECT_EQ(r.h->type, row.type);
        EXPECT_EQ(r.h->version, row.version);
        EXPECT_EQ(r.h->port, row.port);
        // Requests carry no status; -1 is the same unset value header_new starts with.
        EXPECT_EQ(r.h->status, -1);
        EXPECT_EQ((r.h->flags & HEADER_DEFAULT_PORT) != 0, row.default_port);
        expect_text(r.h->method, row.method, "method");
        expect_text(r.h->scheme, row.scheme, "scheme");
        expect_text(r.h->host, row.host, "host");
        expect_text(r.h->path, row.path, "path");
        expect_text(r.h->url, row.url, "url");
        // The raw text is the whole input, including the closing blank line.
        expect_text(r.h->header, text.c_str(), "raw text");
        // Credentials of 128 characters are checked by their length.
        if (row.user != nullptr && row.user[0] == '\0') {
            // Handles the "" marker in user: the user must be 128 characters long, and the
            // password is compared as text.
            ASSERT_NE(r.h->url_user, nullptr);
            EXPECT_EQ(strlen(r.h->url_user), 128u);
            expect_text(r.h->url_password, row.password, "password");
        } else if (row.password != nullptr && row.password[0] == '\0') {
            // Handles the "" marker in password: the stored password must be exactly 128 'p'
            // characters, both for a 128-character password and for a 129-character one cut to
            // 128.
            expect_text(r.h->url_user, row.user, "user");
            ASSERT_NE(r.h->url_password, nullptr);
            EXPECT_EQ(std::string(r.h->url_password), std::string(128, 'p'));
        } else {
            expect_text(r.h->url_user, row.user, "user");
            expect_text(r.h->url_password, row.password, "password");
        }
    }
}

TEST_F(HeaderParse, NullRequestIsRefused)
{
    // Null input is refused like malformed text, with one refusal logged.
    EXPECT_EQ(http_header_parse_request(nullptr), nullptr);
    EXPECT_EQ(logged(REFUSED), 1);
}

// Targets up to the longest path are kept whole, in the path and the URL
// text; a longer one is refused, never cut.
TEST_F(HeaderParse, LongTargets)
{
    for (size_t n : {2047, 2048, 8191, 8192, 16000}) {
        for (bool proxy : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (proxy ? " proxy" : " origin"));
            logbuffer_clear(log_ring());
            std::string prefix = proxy ? "http://h" : "";
            std::string path = "/" + std::string(n - prefix.size() - 1, 'a');
            std::string target = prefix + path;
            ASSERT_EQ(target.size(), n);
            Header r(http_header_parse_request(("GET " + target + " HTTP/1.1\r\n\r\n").c_str()));
            // 8191 is the last accepted size; 8192 and 16000 must be refused and logged, not cut
            // short.
            if (n > 8191) {
                EXPECT_EQ(r.h, nullptr);
                EXPECT_EQ(logged(REFUSED), 1);
                continue;
            }
            ASSERT_NE(r.h, nullptr);
            EXPECT_EQ(std::string(r.h->path), path);
            if (proxy) {
                // The URL adds ":80", so it can be longer than the 8191-character target, and it
                // is still kept whole.
                EXPECT_EQ(std::string(r.h->url), "http://h:80" + path);
            }
        }
    }
}

TEST_F(HeaderParse, RequestTextWithoutLineFeedOrAfterTheBlock)
{
    // With no line feed at all, the request line is still parsed; the raw text is the input, with
    // no field lines.
    Header a(http_header_parse_request("GET /a HTTP/1.1"));
    ASSERT_NE(a.h, nullptr);
    EXPECT_STREQ(a.h->header, "GET /a HTTP/1.1");
    EXPECT_TRUE(a.h->lines.empty());

    // The block ends at the first empty line, so "body: x" after it is in neither the raw text nor
    // the lines.
    Header b(http_header_parse_request("GET /a HTTP/1.1\nA: 1\n\nbody: x\n"));
    ASSERT_NE(b.h, nullptr);
    EXPECT_STREQ(b.h->header, "GET /a HTTP/1.1\nA: 1\n\n");
    ASSERT_EQ(b.h->lines.size(), 1u);
    EXPECT_EQ(b.h->lines.front().name, "A");
}

// ---- header lines ----

struct Line {
    // 1 when the line may be passed on. 0 for lines the parser takes into certain fields, length
    // and framing lines, and lines named by Connection, as the tables below show.
    int pass;
    std::string name;
    std::string value;
};

// Copies each list entry into a plain Line so expected and actual lists compare field by field.
std::vector<Line> lines_of(const HTTP_HEADER_LIST &list)
{
    std::vector<Line> out;
    for (const HTTP_HEADER &l : list)
        out.push_back({l.pass, l.name, l.value});
    return out;
}

void expect_lines(const HTTP_HEADER_LIST &list, const std::vector<Line> &want)
{
    std::vector<Line> got = lines_of(list);
    // A size mismatch stops only this helper, because ASSERT in a void function returns from that
    // function; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(got[i].pass, want[i].pass);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].value, want[i].value);
    }
}

// Parses the lines after a first line into a new record.
HEADER *lines_parse(const std::string &lines)
{
    // The caller owns the new record; every caller here wraps it in Header.
    HEADER *h = header_new();
    // A fixed status line goes first because the list parser does not read the first line as a
    // field line. Parsing then stops at the first empty line after it, as the "after the empty
    // line" row shows.
    http_header_list_parse(h, ("HTTP/1.1 200 OK\r\n" + lines).c_str());
    return h;
}

// Every name of the pass table, one line each, in mixed case.
TEST_F(HeaderParse, PassTable)
{
    // Each row names a line and, through a member pointer, the record field that line must fill,
    // so one loop checks every field.
    struct Row {
        const char *name;
        // Null when no field takes the line; then only the list entry is checked.
        char *HEADER::*field;
        int pass;
    } rows[] = {
        {"content-encoding", &HEADER::content_encoding, 0},
        {"Accept-Encoding", &HEADER::accept_encoding, 0},
        {"LOCATION", &HEADER::location, 0},
        {"Host", &HEADER::host_header, 0},
        {"Authorization", &HEADER::authorization, 0},
        {"Proxy-Authenticate", &HEADER::proxy_authenticate, 0},
        {"Proxy-Authorization", &HEADER::proxy_authorization, 0},
        {"Referer", &HEADER::referer, 0},
        {"User-Agent", &HEADER::user_agent, 0},
        {"Cache-Control", &HEADER::cache_control, 0},
        {"Expires", &HEADER::expires, 0},
        {"If-Modified-Since", &HEADER::if_modified_since, 0},
        {"Last-Modified", &HEADER::last_modified, 0},
        {"Range", &HEADER::range, 0},
        {"Via", &HEADER::via, 0},
        {"Encapsulated", &HEADER::encapsulated, 0},
        {"X-Forwarded-For", &HEADER::x_forwarded_for, 0},
        {"X-Cache", &HEADER::x_cache, 0},
        {"WWW-Authenticate", &HEADER::www_authenticate, 1},
        {"Content-Type", &HEADER::content_type, 0},
        // Taken by no field; Age and Warning stay for the system's own.
        {"TE", nullptr, 0},
        {"Trailers", nullptr, 0},
        {"upgrade", nullptr, 0},
        {"Keep-Alive", nullptr, 0},
        {"Age", nullptr, 1},
        {"Warning", nullptr, 1},
        {"X-Other", nullptr, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The value "v 1" holds a blank to show it is kept inside a value. Names come in mixed
        // case to show that matching ignores case.
        Header h(lines_parse(std::string(row.name) + ": v 1\r\n\r\n"));
        // Of the names that fill a field, only WWW-Authenticate keeps pass 1. Age, Warning and
        // unknown names also pass.
        expect_lines(h.h->lines, {{row.pass, row.name, "v 1"}});
        if (row.field != nullptr)
            expect_text(h.h->*row.field, "v 1", "field");
        // None of these single lines may set age, warning, flags, chunked or either keep-alive; -1
        // is the unset keep-alive value.
        EXPECT_EQ(h.h->age, nullptr);
        EXPECT_EQ(h.h->warning, nullptr);
        EXPECT_EQ(h.h->flags, 0u);
        EXPECT_EQ(h.h->chunked, 0);
        EXPECT_EQ(h.h->keepalive, -1);
        EXPECT_EQ(h.h->proxy_keepalive, -1);
    }
}

TEST_F(HeaderParse, LineEdges)
{
    // One blank after the colon is dropped and a tab kept, and the value starts after the first
    // colon. "A:" with nothing after is dropped, but "A: " is kept with an empty value. Lines
    // without a colon are skipped, while a lone CR or a missing final line feed ends parsing.
    // Folded continuations, non-token names and control bytes other than tab drop their line.
    struct Row {
        const char *label;
        std::string lines;
        std::vector<Line> want;
    } rows[] = {
        {"no blank after the colon", "A:v\r\n\r\n", {{1, "A", "v"}}},
        {"two blanks keep one", "A:  v\r\n\r\n", {{1, "A", " v"}}},
        {"tab is kept", "A:\tv\r\n\r\n", {{1, "A", "\tv"}}},
        {"value after the first colon", "A: b: c\r\n\r\n", {{1, "A", "b: c"}}},
        {"nothing after the colon", "A:\r\nB: 1\r\n\r\n", {{1, "B", "1"}}},
        {"a blank only", "A: \r\n\r\n", {{1, "A", ""}}},
        {"no colon", "junk\r\nB: 1\r\n\r\n", {{1, "B", "1"}}},
        {"lone line feeds", "A: 1\nB: 2\n\nC: 3\n", {{1, "A", "1"}, {1, "B", "2"}}},
        {"ends at a lone CR", "A: 1\r\n\rC: 3\r\n", {{1, "A", "1"}}},
        {"last line without line feed", "A: 1\r\nB: 2", {{1, "A", "1"}}},
        {"CR inside a line leaves it out", "A: 1\rjunk\r\nB: 2\r\n\r\n", {{1, "B", "2"}}},
        {"folded lines are left out", "A: 1\r\n continued\r\n x: y\r\n\r\n", {{1, "A", "1"}}},
        {"empty name", ": v\r\n\r\n", {}},
        {"blanks before the colon are removed", "A \t: v\r\n\r\n", {{1, "A", "v"}}},
        {"name that is no token", "A B: v\r\nC\x01: v\r\nD: 1\r\n\r\n", {{1, "D", "1"}}},
        {"control byte in the value", "A: \x1b[0m\r\nB: \x7f\r\nC: a\tb\r\n\r\n",
         {{1, "C", "a\tb"}}},
        {"after the empty line", "\r\nA: 1\r\n", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Each row parses into its own record through lines_parse, so rows share nothing.
        Header h(lines_parse(row.lines));
        expect_lines(h.h->lines, row.want);
    }
}

TEST_F(HeaderParse, LineFields)
{
    // With Host repeated, the field takes the last value and neither line passes.
    Header host(lines_parse("Host: a\r\nHOST: b\r\n\r\n"));
    EXPECT_STREQ(host.h->host_header, "b");
    expect_lines(host.h->lines, {{0, "Host", "a"}, {0, "HOST", "b"}});

    // With X-Cache repeated, the field keeps the first value and only that line is held back; the
    // second passes.
    Header xc(lines_parse("X-Cache: HIT from a\r\nX-Cache: MISS from b\r\n\r\n"));
    EXPECT_STREQ(xc.h->x_cache, "HIT from a");
    expect_lines(xc.h->lines, {{0, "X-Cache", "HIT from a"}, {1, "X-Cache", "MISS from b"}});

    // With WWW-Authenticate repeated, the field takes the last value while both lines pass.
    Header www(lines_parse("WWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic x\r\n\r\n"));
    EXPECT_STREQ(www.h->www_authenticate, "Basic x");
    expect_lines(www.h->lines, {{1, "WWW-Authenticate", "NTLM"},
                                {1, "WWW-Authenticate", "Basic x"}});

    // content_type_bare is the value cut at the first ';', without its parameters.
    Header ct(lines_parse("Content-Type: text/html; charset=x\r\n\r\n"));
    EXPECT_STREQ(ct.h->content_type, "text/html; charset=x");
    EXPECT_STREQ(ct.h->content_type_bare, "text/html");
    // A later Content-Type replaces both the full value and the bare part.
    Header ct2(lines_parse("Content-Type: text/plain\r\nContent-Type: a/b;c\r\n\r\n"));
    EXPECT_STREQ(ct2.h->content_type, "a/b;c");
    EXPECT_STREQ(ct2.h->content_type_bare, "a/b");
}

TEST_F(HeaderParse, ConnectionAndTransferEncoding)
{
    struct Row {
        const char *lines;
        int keepalive, proxy_keepalive, chunked, pass;
    } rows[] = {
        {"Connection: Keep-Alive, Upgrade", 1, -1, 0, 0},
        {"Connection: TE", -1, -1, 0, 0},
        {"Connection: close", 0, -1, 0, 0},
        {"Connection: CLOSE, TE", 0, -1, 0, 0},
        {"Proxy-Connection: keep-alive", -1, 1, 0, 0},
        {"proxy-connection: Close", -1, 0, 0, 0},
        {"Transfer-Encoding: chunked", -1, -1, 1, 0},
        {"Transfer-Encoding: CHUNKED", -1, -1, 1, 0},
        {"Transfer-Encoding: gzip, chunked", -1, -1, 0, 1},
        {"Transfer-Encoding:  chunked ", -1, -1, 1, 0},
    };
    // Tokens match case-insensitively. Keep-alive gives 1, close gives 0 even beside other tokens,
    // and tokens saying neither leave -1; Proxy-Connection sets only proxy_keepalive. Chunked is
    // taken only as the sole coding, blanks around it allowed. "gzip, chunked" leaves chunked 0,
    // and its line passes.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.lines);
        Header h(lines_parse(std::string(row.lines) + "\r\n\r\n"));
        EXPECT_EQ(h.h->keepalive, row.keepalive);
        EXPECT_EQ(h.h->proxy_keepalive, row.proxy_keepalive);
        EXPECT_EQ(h.h->chunked, row.chunked);
        // Each row has one line, so front() is that line.
        ASSERT_EQ(h.h->lines.size(), 1u);
        EXPECT_EQ(h.h->lines.front().pass, row.pass);
    }
    // The value of a later line that says neither leaves the earlier one.
    Header h(lines_parse("Connection: close\r\nConnection: Upgrade\r\n\r\n"));
    // Upgrade says neither keep-alive nor close, so the earlier close stays at 0.
    EXPECT_EQ(h.h->keepalive, 0);
}

TEST_F(HeaderParse, LongAndOddLines)
{
    // A line keeps its first 4095 characters.
    for (size_t n : {4095, 4096, 6000}) {
        // Cases at, just past and well past the 4095-character line limit.
        SCOPED_TRACE(n);
        // "X: " is 3 characters, so the line is n long and the kept value is 4095 minus 3, that is
        // 4092 'a'.
        Header h(lines_parse("X: " + std::string(n - 3, 'a') + "\r\nB: 1\r\n\r\n"));
        ASSERT_EQ(h.h->lines.size(), 2u);
        EXPECT_EQ(h.h->lines.front().value, std::string(4092, 'a'));
        // The rest of an over-long line is dropped, but the next line is still read as its own.
        EXPECT_EQ(h.h->lines.back().name, "B");
    }
    // A NUL ends the text, so the line it is in has no line feed.
    std::string nul("HTTP/1.1 200 OK\r\nA: 1\r\nB: x\0y\r\n\r\n", 31);
    // The explicit length 31 keeps the embedded NUL in the string, though c_str hands the parser
    // only the part before it.
    Header n(header_new());
    http_header_list_parse(n.h, nul.c_str());
    // "B: x" ends at the NUL without a line feed, so it is dropped like an unterminated last line.
    expect_lines(n.h->lines, {{1, "A", "1"}});

    std::string many;
    // Ten thousand lines without a colon are each skipped before the real field line is reached.
    for (int i = 0; i < 10000; i++)
        many += "x\n";
    Header m(lines_parse(many + "A: 1\n\n"));
    expect_lines(m.h->lines, {{1, "A", "1"}});

    for (const char *text : {"", "no line feed", "\n"}) {
        Header e(header_new());
        // An empty text, a text with no line feed and a text holding only the first line's line
        // feed all give no lines.
        http_header_list_parse(e.h, text);
        EXPECT_TRUE(e.h->lines.empty());
    }
    // A null text leaves the record's earlier lines as they were.
    http_header_list_parse(m.h, nullptr);
    EXPECT_EQ(m.h->lines.size(), 1u);
}

// ---- Content-Length ----

TEST_F(HeaderParse, ContentLength)
{
    // A length must be plain decimal from 0 to 4294967295, with blanks around allowed. A sign, a
    // hex prefix, trailing letters or a value past that range refuse the message. Repeated lines
    // are accepted only when their values are equal.
    struct Row {
        std::vector<const char *> values;
        bool ok;
        uint32_t length;
    } rows[] = {
        {{"100"}, true, 100},
        {{" 100"}, true, 100},
        {{"100 "}, true, 100},
        {{"0"}, true, 0},
        {{"4294967295"}, true, 4294967295u},
        {{"100", "100"}, true, 100},
        {{"+5"}, false, 0},
        {{"4294967296"}, false, 0},
        {{"4294967396"}, false, 0},
        {{"-1"}, false, 0},
        {{"99999999999999999999"}, false, 0},
        {{"5abc"}, false, 0},
        {{"abc"}, false, 0},
        {{"0x10"}, false, 0},
        {{"100", "200"}, false, 0},
        {{"abc", "100"}, false, 0},
    };
    for (const Row &row : rows) {
        std::string lines;
        for (const char *v : row.values)
            lines += std::string("Content-Length: ") + v + "\r\n";
        lines += "\r\n";
        SCOPED_TRACE(lines);

        logbuffer_clear(log_ring());
        // The same field lines go through both parsers, so one row checks request and response
        // framing.
        Header req(http_header_parse_request(("POST /a HTTP/1.1\r\n" + lines).c_str()));
        Header resp(http_header_parse_response(("HTTP/1.1 200 OK\r\n" + lines).c_str()));
        if (row.ok) {
            ASSERT_NE(resp.h, nullptr);
            ASSERT_NE(req.h, nullptr);
            for (HEADER *h : {req.h, resp.h}) {
                // HEADER_LENGTH marks a valid length; content_length then holds it.
                EXPECT_EQ(h->flags & HEADER_LENGTH, (uint32_t)HEADER_LENGTH);
                EXPECT_EQ(h->content_length, row.length);
                // Length lines are held back in both directions, whether one or two were sent.
                for (const HTTP_HEADER &l : h->lines)
                    EXPECT_EQ(l.pass, 0);
            }
            continue;
        }
        // A body without one reading: the request is refused, the
        // response is a bad response.
        EXPECT_EQ(req.h, nullptr);
        // Only the request side logs a refusal; the response side is checked just for a null
        // result.
        EXPECT_EQ(logged(REFUSED), 1);
        EXPECT_EQ(resp.h, nullptr);
    }
}

// Chunked wins over a length: no length, and no length line passes.
TEST_F(HeaderParse, ChunkedAndLength)
{
    // With chunked present, even an overflowing or non-numeric length, or a second, different
    // length, is not refused.
    for (const char *length : {"5", "4294967296", "abc"}) {
        std::string lines = std::string("Content-Length: ") + length +
                            "\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n";
        SCOPED_TRACE(lines);
        Header req(http_header_parse_request(("POST /a HTTP/1.1\r\n" + lines).c_str()));
        Header resp(http_header_parse_response(("HTTP/1.1 200 OK\r\n" + lines).c_str()));
        for (HEADER *h : {req.h, resp.h}) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->chunked, 1);
            // The chunked coding clears HEADER_LENGTH and sets HEADER_TWO_FRAMINGS, recording that
            // both framings were sent.
            EXPECT_EQ(h->flags & (HEADER_LENGTH | HEADER_TWO_FRAMINGS),
                      (uint32_t)HEADER_TWO_FRAMINGS);
            // The length stays 0 rather than keeping either written value.
            EXPECT_EQ(h->content_length, 0u);
            for (const HTTP_HEADER &l : h->lines)
                EXPECT_EQ(l.pass, 0) << l.name;
        }
    }
    // Codings the proxy does not undo before the chunks: no one reading.
    Header g(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n"));
    // A response with a coding before chunked and a length is refused.
    EXPECT_EQ(g.h, nullptr);
}

// ---- status lines ----

TEST_F(HeaderParse, StatusLines)
{
    // "HTTP/1.1 200 " is 13 characters and the final CR one more, so 240 'x' make a status line of
    // 254 characters up to the line feed.
    std::string line254 = "HTTP/1.1 200 " + std::string(254 - 14, 'x') + "\r";
    // Keeps the first 253 characters and adds one 'x' before the CR, so the line is 255 long. Rows
    // then add "\n\r\n" to close the block.
    std::string line255 = line254.substr(0, 253) + "x\r";
    ASSERT_EQ(line254.size(), 254u);
    ASSERT_EQ(line255.size(), 255u);
    // HTTP/1.1 in any case gives version 2; other versions give 1. Statuses such as 304 and
    // 2147483647 are accepted after runs of spaces. 000, negative or larger values, no space after
    // the version, a 255-character line and a missing line end are refused.
    struct Row {
        std::string text;
        bool ok;
        int version;
        int status;
    } rows[] = {
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, 1, 404},
        {"HTTP/1.1 200 OK\r\n\r\n", true, 2, 200},
        {"http/1.1 304\r\n\r\n", true, 2, 304},
        {"HTTP/2.0 200 OK\n\n", true, 1, 200},
        {"HTTP/1.1   201\r\n\r\n", true, 2, 201},
        {"HTTP/1.1 2147483647\r\n\r\n", true, 2, 2147483647},
        {line254 + "\n\r\n", true, 2, 200},
        {"HTTP/1.1 000\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 -5\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 2147483648\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 99999999999\r\n\r\n", false, 0, 0},
        {"HTTP/1.1200\r\n\r\n", false, 0, 0},
        {line255 + "\n\r\n", false, 0, 0},
        {line255 + "x\n\r\n", false, 0, 0},
        {"HTTP/1.1 200 OK", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40));
        logbuffer_clear(log_ring());
        Header h(http_header_parse_response(row.text.c_str()));
        if (!row.ok) {
            EXPECT_EQ(h.h, nullptr);
            // A refused response writes nothing to the ring, unlike a refused request.
            EXPECT_TRUE(ring_texts().empty());
            continue;
        }
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.h->type, HEADER_RESPONSE);
        EXPECT_EQ(h.h->version, row.version);
        EXPECT_EQ(h.h->status, row.status);
        // The raw text keeps the whole input, including the closing blank line.
        EXPECT_STREQ(h.h->header, row.text.c_str());
    }
    // Null input gives a null record.
    EXPECT_EQ(http_header_parse_response(nullptr), nullptr);
}

// A first line that is no status line is an HTTP/0.9 reply.
TEST_F(HeaderParse, Http09Replies)
{
    // None of these first lines is a status line: another protocol, plain text, a version without
    // status, a non-numeric status, and a longer prefix before "/1.1".
    for (const char *text : {"ICY 200 OK\r\n\r\n", "garbage\r\n\r\n", "HTTP/1.1\r\nA: 1\r\n\r\n",
                             "HTTP/1.1 OK\r\n\r\n", "abcdefghijk/1.1 200\r\n\r\n"}) {
        SCOPED_TRACE(text);
        // Debug lines skip the ring: they are read on standard output, in
        // the foreground.
        HEADER *parsed = nullptr;
        // daemonize is set to 0 so the debug line goes to standard output, and set back to 1 once
        // capture ends.
        daemonize = 0;
        // Flushing before capture keeps earlier buffered output out of the captured text; the
        // flush after the parse makes sure the debug line is in it.
        fflush(stdout);
        testing::internal::CaptureStdout();
        // The record is held in a bare pointer while stdout is captured, and wrapped in Header
        // only after capture ends, so no assertion runs while capture is open.
        parsed = http_header_parse_response(text);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        daemonize = 1;
        Header h(parsed);
        EXPECT_NE(out.find("debug: HTTP/0.9 header\n"), std::string::npos) << out;
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.h->type, HEADER_RESPONSE);
        EXPECT_EQ(h.h->status, 200);
        EXPECT_EQ(h.h->version, 0);
        // The record holds a made-up "HTTP/1.1 200 OK" status line and blank line in place of the
        // reply's text, with status 200, version 0 and no field lines, whatever came in.
        EXPECT_STREQ(h.h->header, "HTTP/1.1 200 OK\r\n\r\n");
        EXPECT_TRUE(h.h->lines.empty());
    }
}

TEST_F(HeaderParse, ResponseLinesAndRawText)
{
    // The body itself looks like field lines followed by a blank line.
    Header h(http_header_parse_response(
        "HTTP/1.1 301 Moved\r\nLocation: /b\r\nX-A: 1\r\n\r\nbody\r\n\r\n"));
    ASSERT_NE(h.h, nullptr);
    // The raw text stops at the first empty line, leaving out the body and its own blank line.
    EXPECT_STREQ(h.h->header, "HTTP/1.1 301 Moved\r\nLocation: /b\r\nX-A: 1\r\n\r\n");
    EXPECT_STREQ(h.h->location, "/b");
    // Location is taken into its field and held back; X-A passes.
    expect_lines(h.h->lines, {{0, "Location", "/b"}, {1, "X-A", "1"}});
}

// Lines that a Connection line names stay on their hop: they are marked
// not to pass, in requests and responses, and left out of a stored copy.
TEST_F(HeaderParse, LinesNamedByConnection)
{
    // Named lines match by whole name, ignoring case and the blanks or tabs around each name. A
    // Connection line may come before or after the lines it names. Names the parser already
    // handles keep their own rules and do not set HEADER_HOP_NAMED, and Proxy-Connection names
    // nothing.
    struct Row {
        const char *label;
        std::string lines;
        std::vector<Line> want;
        bool named;
    } rows[] = {
        {"two names, a third line passes",
         "Connection: x-a, X-B\r\nX-A: 1\r\nx-b: 2\r\nX-C: 3\r\n",
         {{0, "Connection", "x-a, X-B"}, {0, "X-A", "1"}, {0, "x-b", "2"}, {1, "X-C", "3"}}, true},
        {"a later Connection line names an earlier line",
         "X-A: 1\r\nConnection: keep-alive\r\nConnection:\tX-A ,close\r\n",
         {{0, "X-A", "1"}, {0, "Connection", "keep-alive"}, {0, "Connection", "\tX-A ,close"}},
         true},
        {"cookies named", "Set-Cookie: a=1\r\nConnection: Set-Cookie\r\n",
         {{0, "Set-Cookie", "a=1"}, {0, "Connection", "Set-Cookie"}}, true},
        {"names the parser handles keep their rules",
         "Connection: Content-Length, Cache-Control, Keep-Alive, TE, close\r\n"
         "Content-Length: 5\r\nCache-Control: max-age=5\r\nX-A: 1\r\n",
         {{0, "Connection", "Content-Length, Cache-Control, Keep-Alive, TE, close"},
          {0, "Content-Length", "5"}, {0, "Cache-Control", "max-age=5"}, {1, "X-A", "1"}},
         false},
        {"Proxy-Connection names nothing", "Proxy-Connection: X-A\r\nX-A: 1\r\n",
         {{0, "Proxy-Connection", "X-A"}, {1, "X-A", "1"}}, false},
        {"a name that only begins like a line", "Connection: X-A\r\nX-AB: 1\r\n",
         {{0, "Connection", "X-A"}, {1, "X-AB", "1"}}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Header h(lines_parse(row.lines + "\r\n"));
        expect_lines(h.h->lines, row.want);
        // The flag follows the names in Connection, not the matches: the last row names X-A, which
        // no line has, and still sets it.
        EXPECT_EQ((h.h->flags & HEADER_HOP_NAMED) != 0, row.named);
    }
    // A close token sets no flag, even with a line of that name present.
    Header close(lines_parse("Connection: close\r\nclose: 1\r\n\r\n"));
    EXPECT_EQ(close.h->flags & HEADER_HOP_NAMED, 0u);

    // A request's named lines too.
    Header request(http_header_parse_request(
        "GET http://a.example/ HTTP/1.1\r\nConnection: X-Hop\r\nX-Hop: 1\r\nX-End: 2\r\n\r\n"));
    ASSERT_NE(request.h, nullptr);
    // The request parser marks named lines the same way: Connection and X-Hop are held back, and
    // X-End passes.
    expect_lines(request.h->lines,
                 {{0, "Connection", "X-Hop"}, {0, "X-Hop", "1"}, {1, "X-End", "2"}});
}

TEST_F(HeaderParse, StrippedTextLeavesOutTheNamedLines)
{
    struct Row {
        const char *label;
        const char *text;
        const char *want;
    } rows[] = {
        {"named lines go, the rest and the body stay",
         "HTTP/1.1 200 OK\r\nConnection: x-a, x-b\r\nX-A: 1\r\nX-C: 3\r\nX-B : 2\r\n"
         "Content-Length: 2\r\n\r\nX-A: body\r\n",
         "HTTP/1.1 200 OK\r\nConnection: x-a, x-b\r\nX-C: 3\r\nContent-Length: 2\r\n\r\n"
         "X-A: body\r\n"},
        {"a folded named line goes whole, bare line feeds kept",
         "HTTP/1.1 200 OK\nX-A: 1\n 2\nX-C: 3\n\t4\nConnection: X-A\n\n",
         "HTTP/1.1 200 OK\nX-C: 3\n\t4\nConnection: X-A\n\n"},
        {"names the parser handles stay",
         "HTTP/1.1 200 OK\r\nConnection: Cache-Control\r\nCache-Control: max-age=1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: Cache-Control\r\nCache-Control: max-age=1\r\n\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Header h(http_header_parse_response(row.text));
        ASSERT_NE(h.h, nullptr);
        // Returns a new text without the named lines, including one with a blank before its colon
        // ("X-B : 2") and a named line's folded continuation. The body after the block is kept.
        // Line endings stay as written.
        char *stripped = header_hop_named_strip(h.h, row.text);
        ASSERT_NE(stripped, nullptr);
        EXPECT_STREQ(stripped, row.want);
        // The stripped text belongs to the caller, who frees it with free.
        free(stripped);
    }
    // A null record gives null rather than text.
    EXPECT_EQ(header_hop_named_strip(nullptr, "HTTP/1.1 200 OK\r\n\r\n"), nullptr);
}

// ---- header_length and header_type ----

TEST_F(HeaderParse, Length)
{
    // header_length counts bytes up to and including the line feed of the first empty line, or the
    // whole text when none comes, capped at limit; "a\r\n\r\nb" gives 5. A line of CRs alone
    // counts as empty, so "a\r\r\n\r\r\nb" gives 7. A line holding a blank is not empty, so "a\n
    // \nb\r\n" gives all 7.
    struct Row {
        const char *text;
        size_t limit;
        size_t want;
    } rows[] = {
        {"a\r\n\r\nb", HEADER_NO_LIMIT, 5},
        {"a\nb", HEADER_NO_LIMIT, 3},
        {"\n\r\n", HEADER_NO_LIMIT, 3},
        {"\n\n", HEADER_NO_LIMIT, 2},
        {"a\r\r\n\r\r\nb", HEADER_NO_LIMIT, 7},
        {"a\nb\nc\n\nd", HEADER_NO_LIMIT, 7},
        {"a\n \nb\r\n", HEADER_NO_LIMIT, 7},
        {"a\n\r\n", 3, 3},
        {"\r\n\r\r\r\nx\n\n", HEADER_NO_LIMIT, 6},
        {"a\r\n\r\nb", 0, 0},
        {"", HEADER_NO_LIMIT, 0},
        {"a\r\n\r\nb", 5, 5},
        {"a\r\n\r\nb", 4, 4},
        {"a\r\n\r\nb", 6, 5},
        {nullptr, HEADER_NO_LIMIT, 0},
    };
    // The limit caps the answer: on "a\r\n\r\nb", 4 gives 4 before the block ends, 6 gives 5 and 0
    // gives 0. Empty and null text give 0.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(null)");
        EXPECT_EQ(header_length(row.text, row.limit), row.want) << "limit " << row.limit;
    }
}

TEST_F(HeaderParse, Type)
{
    // "HTTP" alone, 4 characters, is a response, but "HTTPS" is a direct request, so the character
    // after the four letters decides. Letter case is ignored, and null counts as a direct request.
    struct Row {
        const char *text;
        size_t length;
        int want;
    } rows[] = {
        {"HTTP/1.1 200 OK", 15, HEADER_RESPONSE},
        {"http/1.0 200", 12, HEADER_RESPONSE},
        {"HTTP", 4, HEADER_RESPONSE},
        {"HTTPS", 5, HEADER_DIRECT_REQUEST},
        {"GET / HTTP/1.1", 14, HEADER_DIRECT_REQUEST},
        {nullptr, 0, HEADER_DIRECT_REQUEST},
    };
    // The length is passed apart from the text, so the check reads only that many characters.
    for (const Row &row : rows)
        EXPECT_EQ(header_type(row.text, row.length), row.want) << (row.text ? row.text : "null");
}

// ---- records ----

TEST_F(HeaderParse, NewRecord)
{
    // status, keepalive and proxy_keepalive start at -1 as unset; every other number, flag, list
    // and text starts at zero or empty.
    Header h(header_new());
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(h.h->status, -1);
    EXPECT_EQ(h.h->keepalive, -1);
    EXPECT_EQ(h.h->proxy_keepalive, -1);
    EXPECT_EQ(h.h->type, 0);
    EXPECT_EQ(h.h->version, 0);
    EXPECT_EQ(h.h->port, 0);
    EXPECT_EQ(h.h->content_length, 0u);
    EXPECT_EQ(h.h->chunked, 0);
    EXPECT_EQ(h.h->flags, 0u);
    EXPECT_TRUE(h.h->lines.empty());
    EXPECT_TRUE(h.h->filtered_lines.empty());
    EXPECT_EQ(h.h->header, nullptr);
    EXPECT_EQ(h.h->url, nullptr);
    EXPECT_EQ(h.h->host, nullptr);
    EXPECT_EQ(h.h->encapsulated, nullptr);
    // Freeing null is accepted, which Header's destructor relies on for refused parses.
    http_header_free(nullptr);
}

// The copy owns every text and line: the original is freed before the copy
// is read, so a shared pointer shows under ASan.
TEST_F(HeaderParse, DupIsDeep)
{
    // Credentials, a port, and lines that fill fields, set a length and set keep-alive, plus
    // passing lines, give the copy many owned texts to check.
    HEADER *h = http_header_parse_request(
        "GET http://u:p@h:81/x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
        "Connection: close\r\nX-A: 1\r\nWarning: w\r\n\r\n");
    ASSERT_NE(h, nullptr);
    // age and warning are set by hand because the parser leaves them empty even for Age and
    // Warning lines, as PassTable shows.
    h->age = strdup("5");
    h->warning = strdup("110 x");
    // The filtered list and HEADER_FILTERED are added by hand so the copy's second list and that
    // flag are checked too.
    h->filtered_lines.push_back(HTTP_HEADER{1, "X-B", "2"});
    h->flags |= HEADER_FILTERED;

    Header copy(http_header_dup(h));
    // The original is freed before any read of the copy, so any text the copy shared would be read
    // after it was freed.
    http_header_free(h);
    ASSERT_NE(copy.h, nullptr);
    HEADER *c = copy.h;
    EXPECT_EQ(c->type, HEADER_PROXY_REQUEST);
    EXPECT_EQ(c->version, 2);
    EXPECT_EQ(c->port, 81);
    EXPECT_EQ(c->status, -1);
    EXPECT_EQ(c->content_length, 3u);
    EXPECT_EQ(c->keepalive, 0);
    EXPECT_EQ(c->proxy_keepalive, -1);
    // The copy's flags are exactly the length flag set by parsing plus the filtered flag set
    // above.
    EXPECT_EQ(c->flags, (uint32_t)(HEADER_LENGTH | HEADER_FILTERED));
    EXPECT_STREQ(c->url, "http://h:81/x");
    EXPECT_STREQ(c->url_user, "u");
    EXPECT_STREQ(c->url_password, "p");
    EXPECT_STREQ(c->method, "GET");
    EXPECT_STREQ(c->host_header, "h");
    EXPECT_STREQ(c->age, "5");
    EXPECT_STREQ(c->warning, "110 x");
    // Only the start of the raw text is compared. It keeps the credentials as written, though url
    // leaves them out.
    EXPECT_EQ(std::string(c->header).substr(0, 16), "GET http://u:p@h");
    expect_lines(c->lines, {{0, "Host", "h"}, {0, "Content-Length", "3"}, {0, "Connection", "close"},
                            {1, "X-A", "1"}, {1, "Warning", "w"}});
    expect_lines(c->filtered_lines, {{1, "X-B", "2"}});
    EXPECT_EQ(http_header_dup(nullptr), nullptr);
}

TEST_F(HeaderParse, Complete)
{
    Header h(http_header_parse_request("GET /a HTTP/1.1\r\nHost: Example\r\n\r\n"));
    ASSERT_NE(h.h, nullptr);
    // Set by hand because the origin-form request leaves host null and port 80, as RequestLines
    // shows.
    h.h->host = strdup("example");
    h.h->port = 8080;
    header_complete(h.h);
    EXPECT_STREQ(h.h->url, "http://example:8080/a");
    // A second call gives the same url, so completing twice leaves the result unchanged.
    header_complete(h.h);
    EXPECT_STREQ(h.h->url, "http://example:8080/a");
}

// ---- one reading of every message ----

const char *const POST = "POST http://h/p HTTP/1.1\r\nHost: h\r\n";

// A request's body framing: only one plain chunked coding, whatever its
// letter case and blanks, is taken; it drops any length.
TEST_F(HeaderParse, RequestTransferEncoding)
{
    // A request accepts exactly one Transfer-Encoding line whose value is "chunked", in any case
    // and with blanks around it. Lists, other codings, a trailing comma, a repeated line and empty
    // values refuse the request.
    struct Row {
        const char *lines;
        bool ok;
    } rows[] = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: Chunked\r\n", true},
        {"Transfer-Encoding:   chunked  \r\n", true},
        {"Transfer-Encoding: chunked, identity\r\n", false},
        {"Transfer-Encoding: identity, chunked\r\n", false},
        {"Transfer-Encoding: xchunked\r\n", false},
        {"Transfer-Encoding: chunked,\r\n", false},
        {"Transfer-Encoding: identity\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
        {"Transfer-Encoding:\r\n", false},
        {"Transfer-Encoding:   \r\n", false},
    };
    for (const Row &row : rows) {
        // Each row runs without a length and with a Content-Length of 5, to show the length is
        // dropped, not refused, beside chunked.
        for (const char *length : {"", "Content-Length: 5\r\n"}) {
            std::string text = std::string(POST) + length + row.lines + "\r\n";
            SCOPED_TRACE(text);
            logbuffer_clear(log_ring());
            Header h(http_header_parse_request(text.c_str()));
            if (!row.ok) {
                EXPECT_EQ(h.h, nullptr);
                EXPECT_EQ(logged(REFUSED), 1);
                continue;
            }
            ASSERT_NE(h.h, nullptr);
            EXPECT_EQ(h.h->chunked, 1);
            EXPECT_EQ(h.h->flags & HEADER_LENGTH, 0u);
            // HEADER_TWO_FRAMINGS is set exactly when a length line came with the chunked one.
            EXPECT_EQ((h.h->flags & HEADER_TWO_FRAMINGS) != 0, length[0] != '\0');
            for (const HTTP_HEADER &l : h.h->lines)
                EXPECT_EQ(l.pass, 0) << l.name;
        }
    }
}

// Field lines of a request that are no plain "name: value", and control
// bytes anywhere in a request, are refused; nothing is cut or dropped.
TEST_F(HeaderParse, RequestSyntaxAndControlBytes)
{
    // The label names what is wrong with each line; every row must be refused.
    struct Row {
        const char *label;
        // A row holding "HTTP/" replaces the request line; any other row is added as a field line
        // after POST.
        std::string line;   // the request line, or a field line when it has no "HTTP/"
    } rows[] = {
        {"blank before the colon", "Transfer-Encoding : chunked"},
        {"blank before the colon", "X-A : 1"},
        {"tab before the colon", "X-A\t: 1"},
        {"blank in the name", "Transfer Encoding: chunked"},
        {"blank in the name", "X A: 1"},
        {"empty name", ": 1"},
        {"0x01 in the name", "Transfer-Encoding\x01: chunked"},
        {"0x01 in the name", "X\x01A: 1"},
        {"ESC in the name", "X\x1b" "A: 1"},
        {"DEL in the name", "X\x7f" "A: 1"},
        {"bare CR in the name", "X\rA: 1"},
        {"0x01 in the value", "X-A: a\x01z"},
        {"ESC in the value", "X-A: a\x1bz"},
        {"DEL in the value", "X-A: a\x7fz"},
        {"bare CR in the value", "X-A: a\rz"},
        {"bare CR in the chunked value", "Transfer-Encoding: chunked\rx"},
        {"line that begins with CR", "\rTransfer-Encoding: chunked"},
        {"first line folded", " Transfer-Encoding: chunked"},
        {"first line folded", "\tX-A: 1"},
        {"obs-fold", "X-A: 1\r\n more"},
        {"obs-fold", "Transfer-Encoding: identity\r\n\tchunked"},
        {"0x01 in the target", "GET http://h/a\x01z HTTP/1.1"},
        {"ESC in the target", "GET http://h/a\x1bz HTTP/1.1"},
        {"DEL in the target", "GET http://h/a\x7fz HTTP/1.1"},
        {"bare CR in the target", "GET http://h/a\rz HTTP/1.1"},
        {"tab in the target", "GET http://h/a\tz HTTP/1.1"},
        {"decoded 0x01 in the host", "GET http://a%01b/ HTTP/1.1"},
        {"decoded ESC in the host", "GET http://a%1bb/ HTTP/1.1"},
        {"decoded 0x01 in the user", "GET http://u%01:p@h/ HTTP/1.1"},
        {"DEL in the method", "G\x7fT http://h/ HTTP/1.1"},
        {"method that is no token", "G(T http://h/ HTTP/1.1"},
        {"0x01 in the version", "GET http://h/ HTTP/1.1\x01"},
    };
    for (const Row &row : rows) {
        bool first = row.line.find("HTTP/") != std::string::npos;
        // A replaced request line gets a Host line to make a full block; a field line follows the
        // POST line and its Host line.
        std::string text = first ? row.line + "\r\nHost: h\r\n\r\n"
                                 : std::string(POST) + row.line + "\r\n\r\n";
        SCOPED_TRACE(row.label);
        logbuffer_clear(log_ring());
        Header h(http_header_parse_request(text.c_str()));
        EXPECT_EQ(h.h, nullptr);
        // Each refusal logs exactly once.
        EXPECT_EQ(logged(REFUSED), 1);
    }
    // Right after the request line too.
    EXPECT_EQ(Header(http_header_parse_request(
                  "GET http://h/ HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: h\r\n\r\n")).h,
              nullptr);
    // Controls: a tab inside a value and a percent-coded path byte pass.
    Header tab(http_header_parse_request("GET http://h/%01 HTTP/1.1\r\nX-A: a\tb\r\n\r\n"));
    ASSERT_NE(tab.h, nullptr);
    // The coded byte stays coded in path; only control bytes written raw are refused.
    EXPECT_STREQ(tab.h->path, "/%01");
    // A tab inside a value is allowed and kept as it is.
    expect_lines(tab.h->lines, {{1, "X-A", "a\tb"}});
}

// A response's framing: the coding frames the body and the length is not
// passed on; codings that do not end in chunked are read until the server
// closes; lengths without one reading make a bad response; faulty lines
// are not passed on as they came.
TEST_F(HeaderParse, ResponseFraming)
{
    // Unlike a request, a response with faulty lines is still accepted. Blanks before a colon are
    // trimmed, folded lines are joined, and bad names or control bytes drop only their line. Only
    // conflicting or unreadable framing makes the result null.
    struct Row {
        const char *label;
        const char *lines;
        bool ok;
        // 1 only when chunked is the last of the codings.
        int chunked;
        bool length;
        // HEADER_TWO_FRAMINGS is expected when a Transfer-Encoding line and a length both came,
        // whatever the coding.
        bool two;
        std::vector<Line> want;
    } rows[] = {
        {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true, 1,
         false, true, {{0, "Transfer-Encoding", "chunked"}, {0, "Content-Length", "5"}}},
        {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: CHUNKED \r\n", true, 1,
         false, true, {{0, "Content-Length", "5"}, {0, "Transfer-Encoding", "CHUNKED "}}},
        {"gzip is read until the close", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
         true, 0, false, true, {{1, "Transfer-Encoding", "gzip"}, {0, "Content-Length", "5"}}},
        {"chunked, gzip is read until the close", "Transfer-Encoding: chunked, gzip\r\n", true,
         0, false, false, {{1, "Transfer-Encoding", "chunked, gzip"}}},
        {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", false, 0, false, false, {}},
        {"two codings in two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         false, 0, false, false, {}},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false,
         0, false, false, {}},
        {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", false, 0, false, false, {}},
        {"a length that does not parse", "Content-Length: 5, 5\r\n", false, 0, false, false, {}},
        {"blanks before the colon are removed", "Content-Length : 5\r\nX-A\t: 1\r\n", true, 0,
         true, false, {{0, "Content-Length", "5"}, {1, "X-A", "1"}}},
        {"folded lines are unfolded", "X-A: 1\r\n 2\r\n\tthree\r\nX-B: 4\r\n", true, 0, false,
         false, {{1, "X-A", "1   2  \tthree"}, {1, "X-B", "4"}}},
        {"a folded first line is not read", " Transfer-Encoding: chunked\r\nX-B: 4\r\n", true, 0,
         false, false, {{1, "X-B", "4"}}},
        {"bad names and control bytes are left out",
         "X A: 1\r\nX\x01: 2\r\nX-C: a\x7f\r\nX-D: a\rb\r\nX-E: 5\r\n", true, 0, false, false,
         {{1, "X-E", "5"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // "body" after the block lets the raw-text check show where the block ends.
        std::string text = std::string("HTTP/1.1 200 OK\r\n") + row.lines + "\r\nbody";
        // The body is 4 bytes, so the expected raw text is text minus its last 4 bytes, with folds
        // and bad bytes still as they came.
        Header h(http_header_parse_response(text.c_str()));
        if (!row.ok) {
            EXPECT_EQ(h.h, nullptr);
            continue;
        }
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.h->chunked, row.chunked);
        EXPECT_EQ((h.h->flags & HEADER_LENGTH) != 0, row.length);
        EXPECT_EQ((h.h->flags & HEADER_TWO_FRAMINGS) != 0, row.two);
        // Lines hold the cleaned form. In the folded row, "1", " 2" and "\tthree" become "1   2
        // \tthree": each line break turns into two blanks and the fold's own blank or tab stays.
        expect_lines(h.h->lines, row.want);
        // The raw text is the block as it came.
        EXPECT_EQ(std::string(h.h->header), text.substr(0, text.size() - 4));
    }
}

}  // namespace

// The path the rules read besides the written one: every spelling of
// "/secret/a" comes out as it; a coded control byte stays coded; the query
// is kept as written.
TEST(HeaderPathNormal, SpellingsOfOnePathComeOutAlike)
{
    struct Row {
        const char *path;
        const char *normal;
    };
    // Coded unreserved bytes and coded '/' are decoded before dot segments are resolved, so
    // "/x/..%2fsecret/a" gives "/secret/a". Repeated slashes collapse, ".." never climbs above the
    // root, and ';' parameters are cut from each segment. Coded blanks, coded ';' and coded
    // control bytes stay coded. The query and malformed '%' sequences are kept as written, and
    // decoded letters keep their case.
    static const Row rows[] = {
        {"/secret/a", "/secret/a"},
        {"/%73ecret/a", "/secret/a"},
        {"/%53ECRET/a", "/SECRET/a"},
        {"/secret%2Fa", "/secret/a"},
        {"/secret%2fa", "/secret/a"},
        {"//secret/a", "/secret/a"},
        {"/secret//a", "/secret/a"},
        {"/./secret/a", "/secret/a"},
        {"/x/../secret/a", "/secret/a"},
        {"/x/y/../../secret/a", "/secret/a"},
        {"/../../secret/a", "/secret/a"},
        {"/%2e/secret/a", "/secret/a"},
        {"/%2E%2E/secret/a", "/secret/a"},
        {"/x/%2e%2e/secret/a", "/secret/a"},
        {"/x/..%2fsecret/a", "/secret/a"},
        {"/secret;x/a", "/secret/a"},
        {"/secret;x=1;y/a;z", "/secret/a"},
        {"/;x/secret/a", "/secret/a"},
        {"/secret/a/", "/secret/a/"},
        {"/secret/a/.", "/secret/a/"},
        {"/secret/a/..", "/secret/"},
        {"/", "/"},
        {"/..", "/"},
        {"/secret/a?x=/../%2e", "/secret/a?x=/../%2e"},
        {"/%2e%2e?q", "/?q"},
        {"/a%20b/%7e%5F", "/a%20b/~_"},
        {"/a%3bb/c", "/a%3bb/c"},
        {"/a%00b/%0d%0a", "/a%00b/%0d%0a"},
        {"/a%2", "/a%2"},
        {"/a%zz", "/a%zz"},
        {"/%", "/%"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        // The buffer leaves room for a result one byte longer than the path, plus the terminator;
        // the last check allows that length.
        std::vector<char> out(strlen(row.path) + 2);
        // Returns the number of characters written, which must equal strlen of the result.
        size_t n = header_path_normalise(row.path, out.data());
        EXPECT_STREQ(out.data(), row.normal);
        EXPECT_EQ(n, strlen(row.normal));
        EXPECT_LE(n, strlen(row.path) + 1);
    }
}

// The host of an absolute URL and of a Host line, in every spelling, is
// one canonical host; the written spelling less its trailing dot is kept
// for the origin; the parsed request carries its normal path, a copy too.
TEST_F(HeaderParse, HostCanonicalAndPathNormalAreMadeOnceWhenRead)
{
    struct Row {
        const char *target;
        const char *host;
        const char *sent;
        const char *url;
    };
    // The host is lower-cased and loses a trailing dot, and the url uses that host with the
    // written path. The sent spelling keeps the written case and decoded letters, but drops the
    // trailing dot. A written port stays after the dot is dropped.
    static const Row rows[] = {
        {"http://blocked.test/%73ecret/a", "blocked.test", "blocked.test",
         "http://blocked.test:80/%73ecret/a"},
        {"http://BLOCKED.TEST/%73ecret/a", "blocked.test", "BLOCKED.TEST",
         "http://blocked.test:80/%73ecret/a"},
        {"http://Blocked.Test./%73ecret/a", "blocked.test", "Blocked.Test",
         "http://blocked.test:80/%73ecret/a"},
        {"http://blocked.test.:8080/%73ecret/a", "blocked.test", "blocked.test",
         "http://blocked.test:8080/%73ecret/a"},
        {"http://%42locked.test/%73ecret/a", "blocked.test", "Blocked.test",
         "http://blocked.test:80/%73ecret/a"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.target);
        std::string text = std::string("GET ") + row.target + " HTTP/1.1\r\n\r\n";
        Header r(http_header_parse_request(text.c_str()));
        ASSERT_NE(r.h, nullptr);
        expect_text(r.h->host, row.host, "host");
        // header_host_sent gives the written spelling, not the lower-cased host.
        expect_text(header_host_sent(r.h), row.sent, "sent");
        expect_text(r.h->url, row.url, "url");
        expect_text(r.h->path, "/%73ecret/a", "path");
        // path stays as written; header_path_normal gives the normalised form made when the
        // request was read.
        expect_text(header_path_normal(r.h), "/secret/a", "normal path");
        Header copy(http_header_dup(r.h));
        expect_text(header_path_normal(copy.h), "/secret/a", "copy's normal path");
        // Different pointers show the copy owns its normal path rather than sharing the
        // original's.
        EXPECT_NE(header_path_normal(copy.h), header_path_normal(r.h));
    }

    // A Host line's spellings, as the transparent road sets them.
    for (const char *line : {"BLOCKED.TEST", "Blocked.Test", "blocked.test.", "Blocked.Test."}) {
        SCOPED_TRACE(line);
        Header r(header_new());
        // header_host_set takes an explicit length along with the text.
        header_host_set(r.h, line, strlen(line));
        expect_text(r.h->host, "blocked.test", "host");
        // The expected sent spelling is the line without its trailing dot, in its own case.
        std::string sent(line);
        if (sent.back() == '.')
            sent.pop_back();
        expect_text(header_host_sent(r.h), sent.c_str(), "sent");
    }

    // A host set since the written one is never sent in the old spelling.
    Header r(http_header_parse_request("GET http://Blocked.Test/./x HTTP/1.1\r\n\r\n"));
    ASSERT_NE(r.h, nullptr);
    // Changing host through header_field_set changes what header_host_sent gives, so the old
    // written spelling is dropped.
    header_field_set(&r.h->host, "other.test");
    expect_text(header_host_sent(r.h), "other.test", "sent after the host changed");
    header_field_set(&r.h->path, "/./y");
    // The normal path is remade here from the new path, so "/./y" becomes "/y".
    header_path_normal_update(r.h);
    expect_text(header_path_normal(r.h), "/y", "normal path made again");
}
