// The redirect rules: one table over target, apply-to, conversion bits,
// pattern, replacement, port, send 302 and URL commands, checking the
// result and the request or Location after; control bytes in a new URL;
// the new-URL split and conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redirect.h"
#include "urlcommand.h"

#include "test_filters.h"

namespace {

// One rule as the tests write it; the defaults give a plain "match" rule for both directions with
// no 302 and no conversion, and port -1 goes into the XML as is, which the rows that keep it show
// leaves the request's own port.
struct RedirectRule {
    RedirectRule(std::string pattern, std::string replacement, int port = -1, bool send302 = false,
                 std::string conversion = "", std::string applyto = "both", const char *kind = "match")
        : pattern(pattern), replacement(replacement), port(port), send302(send302),
          conversion(conversion), applyto(applyto), kind(kind)
    {
    }
    std::string pattern;
    std::string replacement;
    int port;
    bool send302;
    std::string conversion;      // "encode-path,decode-url,decode-path"
    std::string applyto;
    // Passed to filter_rule_head_xml as the rule's head; the rows use "match", "off" and "!group",
    // and the last two leave the request as it was.
    const char *kind;
};

// Each test gets a new RedirectSection, installed as the global redirect_section that
// redirect_apply reads, so rules never carry over between tests.
class RedirectRules : public FilterTest {
protected:
    RedirectSection *section = nullptr;

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new RedirectSection();
        redirect_section = section;
    }

    void TearDown() override
    {
        // The global is cleared before the section is deleted, so it never points at freed memory
        // while the base fixture tears down.
        redirect_section = nullptr;
        delete section;
        FilterTest::TearDown();
    }

    // Builds the section's XML: the enabled switch, then one <rule> per entry in the order given.
    // Pattern and replacement go inside CDATA, so characters such as "<" or "&" in them need no
    // XML escaping; conversion and applyto are written bare. A failed load is a fatal failure
    // inside this helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the
    // test too.
    void configure(int enabled, const std::vector<RedirectRule> &rules)
    {
        std::string xml = std::string("<enabled>") + (enabled ? "true" : "false") + "</enabled>";
        for (const RedirectRule &rule : rules)
            xml += "<rule>" + filter_rule_head_xml(rule.kind, "") + "<pattern><![CDATA[" + rule.pattern +
                   "]]></pattern><replacement><![CDATA[" + rule.replacement +
                   "]]></replacement><port>" + std::to_string(rule.port) + "</port><send302>" +
                   (rule.send302 ? "true" : "false") + "</send302><conversion>" + rule.conversion +
                   "</conversion><applyto>" + rule.applyto + "</applyto></rule>";
        ASSERT_NO_FATAL_FAILURE(load(section, xml));
    }

    // Frees the old Location and stores a fresh copy; null leaves the response with no Location.
    void location(const char *value)
    {
        free(c->response->location);
        c->response->location = value != nullptr ? xstrdup(value) : nullptr;
    }

    // The request as "type scheme://host:port/path".
    std::string target()
    {
        HEADER *r = c->request;
        // A missing scheme prints as nothing and a missing host as "(none)"; the path follows the
        // port with no separator, so port 80 and path "/x" give ":80/x".
        return std::to_string(r->type) + " " + (r->scheme ? r->scheme : "") + "://" +
               (r->host ? r->host : "(none)") + ":" + std::to_string(r->port) + (r->path ? r->path : "");
    }
};

// Each row's rule runs through redirect_do with target 0 (the request) or 1 (the response's
// Location); the result, the rewritten request or Location, and what was sent are checked. Rows
// that send a 302 answer 1 and leave the request as it was.
TEST_F(RedirectRules, Table)
{
    const int PROXY = HEADER_PROXY_REQUEST;
    struct Row {
        const char *name;
        int target;
        RedirectRule rule;
        const char *host;         // null: origin form
        const char *path;
        int port;
        const char *commands;     // labels of the request, or ""
        const char *old_location;
        int result;
        std::string after;        // target() for requests, the Location for responses
        std::string reply;        // a text the 302 must hold ("" = nothing sent)
    };
    const std::string long_path = "/" + std::string(5000, 'p');
    // 8192 bytes, which the Location subject cuts to 1023, so "^(p+)$" returns 1023 p's.
    const std::string long_location(8192, 'p');
    // In "15 groups match" the subject's first "a" is the host's, so groups 2 to 15 take
    // ".test/abcdefgh"; group 9 is the path's "b" and "/$1$9" gives "/ab". In "replacement
    // escapes", "$$" gives "$", a doubled backslash gives one, "\q" gives "q", the absent $9 gives
    // nothing and the trailing "$" stays, so "ab" becomes "ba$\q$".
    Row rows[] = {
        { "rewrite host and path", 0, { "^http://a\\.test/(.*)$", "http://b.test/new/$1" },
          "a.test", "/x?y", 80, "", nullptr, 0, std::to_string(PROXY) + " http://b.test:80/new/x?y", "" },
        { "a new URL with / keeps the host", 0, { "/old", "/fresh" }, "a.test", "/old", 8080, "",
          nullptr, 0, std::to_string(PROXY) + " http://a.test:8080/fresh", "" },
        { "a bare host gives path /", 0, { "a\\.test", "https://c.test" }, "a.test", "/deep/x", 80, "",
          nullptr, 0, std::to_string(PROXY) + " https://c.test:80/", "" },
        { "a bare host without scheme", 0, { "a\\.test", "d.test" }, "a.test", "/x", 80, "", nullptr, 0,
          std::to_string(PROXY) + " http://d.test:80/", "" },
        { "the rule's port", 0, { "a\\.test", "http://127.0.0.1/y", 8081 }, "a.test", "/x", 80, "",
          nullptr, 0, std::to_string(PROXY) + " http://127.0.0.1:8081/y", "" },
        { "a port in the replacement lands in the host", 0, { "a\\.test", "http://h:8081/x" }, "a.test",
          "/", 80, "", nullptr, 0, std::to_string(PROXY) + " http://h:8081:80/x", "" },
        { "the subject has no port", 0, { "a\\.test:81", "http://never/" }, "a.test", "/", 81, "",
          nullptr, 0, std::to_string(PROXY) + " http://a.test:81/", "" },
        { "blanks in a pattern are ignored", 0, { "a \\. test / x", "/matched" }, "a.test", "/x", 80, "",
          nullptr, 0, std::to_string(PROXY) + " http://a.test:80/matched", "" },
        { "caseless", 0, { "A\\.TEST/X", "/matched" }, "a.test", "/x", 80, "", nullptr, 0,
          std::to_string(PROXY) + " http://a.test:80/matched", "" },
        { "apply-to responses never touches requests", 0, { "a\\.test", "/no", -1, false, "", "responses" },
          "a.test", "/x", 80, "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/x", "" },
        { "disabled rule", 0, { "a\\.test", "/no", -1, false, "", "both", "off" }, "a.test", "/x", 80, "",
          nullptr, 0, std::to_string(PROXY) + " http://a.test:80/x", "" },
        { "negated group", 0, { "a\\.test", "/no", -1, false, "", "both", "!group" }, "a.test", "/x", 80,
          "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/x", "" },
        { "more than 15 groups is no match", 0,
          { "(a)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)", "/no" }, "a.test", "/abcdefghijklmnopq", 80, "",
          nullptr, 0, std::to_string(PROXY) + " http://a.test:80/abcdefghijklmnopq", "" },
        { "15 groups match", 0, { "(a)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)", "/$1$9" }, "a.test",
          "/abcdefghijklmnopq", 80, "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/ab", "" },
        { "bit 1 encodes the path", 0, { "a\\.test/(.*)", "/$1", -1, false, "encode-path" }, "a.test",
          "/A b+,-./~\xC3\xA9", 80, "", nullptr, 0,
          std::to_string(PROXY) + " http://a.test:80/A+b+,-./%7e\xC3\xA9", "" },
        { "bit 4 decodes the path", 0, { "a\\.test/(.*)", "/$1", -1, false, "decode-path" }, "a.test",
          "/%41%2fB", 80, "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/A/B", "" },
        { "bits 1 and 4 only encode", 0, { "a\\.test/(.*)", "/$1", -1, false, "encode-path,decode-path" },
          "a.test", "/%41", 80, "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/%2541", "" },
        { "bit 2 matches the decoded subject", 0, { "/A\\ B$", "/decoded", -1, false, "decode-url" },
          "a.test", "/A%20B", 80, "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/decoded", "" },
        { "without bit 2 the subject stays encoded", 0, { "/A\\ B$", "/decoded" }, "a.test", "/A%20B", 80,
          "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/A%20B", "" },
        { "%00 under bit 2 ends the subject", 0, { "/x$", "/cut", -1, false, "decode-url" }, "a.test",
          "/x%00tail", 80, "", nullptr, 0, std::to_string(PROXY) + " http://a.test:80/cut", "" },
        { "origin form: the bare path", 0, { "^/x$", "/y" }, nullptr, "/x", 80, "", nullptr, 0,
          std::to_string(HEADER_DIRECT_REQUEST) + " http://(none):80/y", "" },
        { "origin form to a host", 0, { "^/x$", "http://o.test/y" }, nullptr, "/x", 80, "", nullptr, 0,
          std::to_string(PROXY) + " http://o.test:80/y", "" },
        { "send 302", 0, { "a\\.test/(.*)", "http://b.test/$1", -1, true }, "a.test", "/q", 80, "", nullptr,
          1, std::to_string(PROXY) + " http://a.test:80/q", "Location: http://b.test/q\r\n" },
        { "send 302 keeps the commands in the host", 0, { "a\\.test/(.*)", "http://b.test/$1", -1, true },
          "a.test", "/q", 80, "xx--nocache.", nullptr, 1, std::to_string(PROXY) + " http://a.test:80/q",
          "Location: http://xx--nocache.b.test/q\r\n" },
        { "send 302 without a scheme: labels in front", 0, { "a\\.test/(.*)", "b.test/$1", -1, true },
          "a.test", "/q", 80, "xx--nocache.", nullptr, 1, std::to_string(PROXY) + " http://a.test:80/q",
          "Location: xx--nocache.b.test/q\r\n" },
        { "send 302 to a path: no labels", 0, { "a\\.test/(.*)", "/$1", -1, true }, "a.test", "/q", 80,
          "xx--nocache.", nullptr, 1, std::to_string(PROXY) + " http://a.test:80/q", "Location: /q\r\n" },
        { "a long subject is cut at 1022", 0, { "/(p+)$", "/$1" }, "a.test", long_path.c_str(), 80, "",
          nullptr, 0, std::to_string(PROXY) + " http://a.test:80/" + std::string(1008, 'p'), "" },
        { "Location rewrite", 1, { "^http://a\\.test/(.*)", "http://b.test/$1", -1, false, "", "responses" },
          "a.test", "/", 80, "", "http://a.test/moved", 0, "http://b.test/moved", "" },
        { "apply-to requests never touches Location", 1, { "a\\.test", "http://no/", -1, false, "",
          "requests" }, "a.test", "/", 80, "", "http://a.test/moved", 0, "http://a.test/moved", "" },
        { "a long Location is cut at 1023", 1, { "^(p+)$", "$1" }, "a.test", "/", 80, "",
          long_location.c_str(), 0, std::string(1023, 'p'), "" },
        { "replacement escapes", 1, { "^(a)(b)$", "$2$1$$\\\\\\q$9$" }, "a.test", "/", 80, "", "ab", 0,
          "ba$\\q$", "" },
        { "@VAR@ expands before the groups", 1, { "^(a)$", "@HTTP_HOST@-$1" }, "a.test", "/", 80,
          "", "a", 0, "a-a", "" },
        // Control bytes in the new URL: nothing is applied.
        { "302 with CR LF from bit 2", 0, { "go\\?(.*)", "http://b.test/?$1", -1, true, "decode-url" },
          "a.test", "/go?%0d%0aSet-Cookie:%20x=1", 80, "", nullptr, 0,
          std::to_string(PROXY) + " http://a.test:80/go?%0d%0aSet-Cookie:%20x=1", "" },
        { "rewrite with LF from bit 4", 0, { "go/(.*)", "http://b.test/$1", -1, false, "decode-path" },
          "a.test", "/go/x%0aHost:%20evil", 80, "", nullptr, 0,
          std::to_string(PROXY) + " http://a.test:80/go/x%0aHost:%20evil", "" },
        { "Location with CR from bit 2", 1, { "^(.*)$", "$1", -1, false, "decode-url" }, "a.test", "/", 80,
          "", "http://a.test/%0dX", 0, "http://a.test/%0dX", "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The second rule's pattern is in no row's subject, so each row's outcome comes from its
        // own rule while the section holds two rules.
        ASSERT_NO_FATAL_FAILURE(configure(1, { row.rule, { "never-in-a-subject", "http://second.test/" } }));
        request("http", row.host, row.path, row.port);
        // Any URL commands already on the connection are dropped before the row's own labels, if
        // any, are parsed in.
        url_command_free(c->url_commands);
        c->url_commands = nullptr;
        // url_command_parse takes a writable buffer, so the labels plus a final "x" are copied
        // into a NUL-terminated vector; a null parse fails the row.
        if (row.commands[0] != '\0') {
            std::string text = std::string(row.commands) + "x";
            std::vector<char> buffer(text.begin(), text.end());
            buffer.push_back('\0');
            c->url_commands = url_command_parse(buffer.data());
            ASSERT_NE(c->url_commands, nullptr);
        }
        // HTTP_HOST holds "$1" so the "@VAR@" row shows variables expand first: "@HTTP_HOST@-$1"
        // becomes "$1-$1", then both take group 1, giving "a-a".
        c->variables["HTTP_HOST"] = "$1";
        // A null old_location clears any Location a previous row left.
        location(row.old_location);
        EXPECT_EQ(section->redirect_do(c, row.target), row.result);
        if (row.target == 0)
            EXPECT_EQ(target(), row.after);
        else
            EXPECT_EQ(std::string(c->response->location), row.after);
        // Rows with an empty reply must send nothing; a 302 must carry the status line, the row's
        // Location header and a zero Content-Length.
        std::string reply = sent();
        if (row.reply.empty()) {
            EXPECT_EQ(reply, "");
        } else {
            EXPECT_NE(reply.find("HTTP/1.1 302"), std::string::npos) << reply;
            EXPECT_NE(reply.find(row.reply), std::string::npos) << reply;
            EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << reply;
        }
    }
}

// "^.*$" to "$0" matches and rebuilds the same URL; the walk still stops there, so the second
// rule, which matches any non-empty subject, is never tried.
TEST_F(RedirectRules, FirstMatchingRuleEndsTheWalkEvenWithoutChange)
{
    ASSERT_NO_FATAL_FAILURE(configure(1, { { "^.*$", "$0" }, { ".", "http://second.test/" } }));
    request("http", "a.test", "/x");
    EXPECT_EQ(redirect_apply(c, 0), 0);
    EXPECT_EQ(target(), std::to_string(HEADER_PROXY_REQUEST) + " http://a.test:80/x");
}

// redirect_apply answers 0 and changes nothing while the section is off, the bypass flag is set or
// no section is installed; only with all three cleared is the rule applied and one line logged. A
// decoded CR LF in the new URL then skips the rule and logs why.
TEST_F(RedirectRules, SwitchBypassAbsentAndTheWarning)
{
    // Switched off, the rule is not applied to the fixture's request, whose path stays
    // "/index.html".
    ASSERT_NO_FATAL_FAILURE(configure(0, { { "a\\.test", "/new" } }));
    EXPECT_EQ(redirect_apply(c, 0), 0);
    EXPECT_STREQ(c->request->path, "/index.html");
    request("http", "a.test", "/x");
    ASSERT_NO_FATAL_FAILURE(configure(1, { { "a\\.test", "/new" } }));
    // BYPASS_REDIRECT in c->bypass skips the step although the section is on and the rule matches.
    c->bypass = BYPASS_REDIRECT;
    EXPECT_EQ(redirect_apply(c, 0), 0);
    EXPECT_STREQ(c->request->path, "/x");
    c->bypass = 0;
    // With no section installed redirect_apply answers 0; the section is put back straight after.
    redirect_section = nullptr;
    EXPECT_EQ(redirect_apply(c, 0), 0);
    redirect_section = section;
    EXPECT_EQ(redirect_apply(c, 0), 0);
    EXPECT_STREQ(c->request->path, "/new");
    EXPECT_EQ(ring_count("redirect: [IP:10.0.0.1] request for http://a.test/x to http://a.test/new"), 1);

    // Under decode-url the subject holds a real CR LF, so "$1" copies control bytes into the new
    // URL.
    ASSERT_NO_FATAL_FAILURE(configure(1, { { "(.*)", "$1", -1, true, "decode-url" } }));
    request("http", "a.test", "/go?%0d%0a");
    EXPECT_EQ(redirect_apply(c, 0), 0);
    EXPECT_EQ(ring_lines_with("[IP:10.0.0.1] redirect for http://a.test/go?%0d%0a not applied: "
                              "control character in new URL"), 1);
}

TEST(RedirectUrl, SplitAndConvert)
{
    struct Row {
        const char *url;
        int conversion;
        size_t host_start, path;
        const char *converted;
    } rows[] = {
        { "http://h/p q", 1, 7, 8, "http://h/p+q" },
        { "h/%41", 4, 0, 1, "h/A" },
        { "http://h", 1, 7, std::string::npos, "http://h" },
        { "/a/b", 1, 0, 0, "/a/b" },
        { "://", 4, 3, std::string::npos, "://" },
        { "", 4, 0, std::string::npos, "" },
        { "x://y://z/%41", 4, 4, 6, "x://y://z/A" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        redirect_url_t parts = redirect_url_split(row.url);
        EXPECT_EQ(parts.host_start, row.host_start);
        EXPECT_EQ(parts.path, row.path);
        EXPECT_EQ(redirect_url_convert(row.url, row.conversion), row.converted);
    }
    // A space and the byte 0x7f count as control characters; bytes at or above 0x80 do not.
    EXPECT_EQ(redirect_has_control("http://h/a b"), 1);
    EXPECT_EQ(redirect_has_control("http://h/a\x7f"), 1);
    EXPECT_EQ(redirect_has_control("http://h/\xC3\xA9"), 0);
}

} // namespace
