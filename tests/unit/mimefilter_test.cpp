// The MIME filter: the shared allow/deny decision, the Content-Type test,
// the refusal (inverted result, variables, log entry, page choice, both log
// lines) and the "mime" page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logentry.h"
#include "mime.h"

#include "test_filters.h"

namespace {

// One rule's text for the section loader; head is put in front verbatim, and empty fields still
// produce empty elements such as <host></host>.
struct MimeRule {
    std::string head;
    std::string host, path, mime, page;
};

// Each test gets a fresh MimeSection installed as the global mime_section, so the filter functions
// under test read this fixture's configuration.
class MimeFilter : public FilterTest {
protected:
    MimeSection *section = nullptr;

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new MimeSection();
        mime_section = section;
    }

    void TearDown() override
    {
        // The global is cleared before the section is deleted, so no pointer to freed memory stays
        // reachable between tests.
        mime_section = nullptr;
        delete section;
        FilterTest::TearDown();
    }

    // For example, head H, mime ^text/ and empty host, path and page give
    // H<host></host><path></path><mimetype>^text/</mimetype><page></page>.
    static std::string rule_xml(const MimeRule &rule)
    {
        return rule.head + "<host>" + rule.host + "</host><path>" + rule.path + "</path><mimetype>" +
               rule.mime + "</mimetype><page>" + rule.page + "</page>";
    }

    // Any nonzero enabled gives true, and any nonzero policy gives allow-first, else deny-first;
    // allow rules are written before deny rules. Callers wrap this in ASSERT_NO_FATAL_FAILURE
    // because an assertion here only returns from configure.
    void configure(int enabled, int policy, const std::string &page,
                   const std::vector<MimeRule> &allow, const std::vector<MimeRule> &deny)
    {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") +
                           "</enabled><policy>" + (policy ? "allow-first" : "deny-first") +
                           "</policy><page>" + page + "</page>";
        for (const MimeRule &rule : allow)
            body += "<allow>" + rule_xml(rule) + "</allow>";
        for (const MimeRule &rule : deny)
            body += "<deny>" + rule_xml(rule) + "</deny>";
        ASSERT_NO_FATAL_FAILURE(load(section, body));
    }

    void content_type(const char *type)
    {
        // The old value is freed first so repeated calls in a loop do not leak; a null type means
        // the response has no Content-Type at all.
        free(c->response->content_type);
        c->response->content_type = type != nullptr ? xstrdup(type) : nullptr;
    }

    // The response made by the header parser from these header lines.
    void received(const std::string &lines)
    {
        // The status line and closing blank line are added so the parser sees a complete response
        // head.
        HEADER *parsed = http_header_parse_response(("HTTP/1.1 200 OK\r\n" + lines + "\r\n").c_str());
        ASSERT_NE(parsed, nullptr);
        // The old response is replaced only after the parse has succeeded.
        http_header_free(c->response);
        c->response = parsed;
    }

    // The result is pass when no rule applies, default when the match has no item, and otherwise
    // the rule's comment, such as deny0. The comment is copied while the read lock is held,
    // because the rule lives inside the section.
    std::string decide()
    {
        section->read_lock();
        const Mime *rule = section->check(c);
        std::string result = rule == nullptr ? "pass" : rule->item == nullptr ? "default"
                                                                              : rule->comment;
        section->unlock();
        return result;
    }
};

// Rules of kind miss get ^text/, which cannot match application/x-match; every other kind gets
// x-MATCH$, which differs from the type only in case.
TEST_F(MimeFilter, SharedDecisionTable)
{
    content_type("application/x-match");
    for (const filter_decision_row &row : filter_decision_rows()) {
        SCOPED_TRACE(row.name);
        std::vector<MimeRule> allow, deny;
        auto rule = [](const char *kind, const std::string &comment) {
            return MimeRule{ filter_rule_head_xml(kind, comment), "", "",
                             std::string(kind) == "miss" ? "^text/" : "x-MATCH$", "" };
        };
        for (size_t i = 0; i < row.allow.size(); i++)
            allow.push_back(rule(row.allow[i], "allow" + std::to_string(i)));
        for (size_t i = 0; i < row.deny.size(); i++)
            deny.push_back(rule(row.deny[i], "deny" + std::to_string(i)));
        ASSERT_NO_FATAL_FAILURE(configure(row.enabled, row.policy, "", allow, deny));
        // Only own_bypass can set this filter's bit; other_bypass is masked, so it can only set
        // other filters' bits, which must not change the result.
        c->bypass = (row.own_bypass ? BYPASS_MIMEFILTER : 0) | (row.other_bypass & ~BYPASS_MIMEFILTER);
        EXPECT_EQ(decide(), row.result);
    }
}

TEST_F(MimeFilter, ContentTypeAsReceived)
{
    // A line cut by the header parser: it keeps HEADER_LINE_MAX characters
    // of the line, name and ": " included.
    const std::string long_type = "application/x-evil" + std::string(8192, 'y') + "-tail";
    const std::string twice = "Content-Type: application/x-evil\r\nContent-Type: text/html\r\n";
    // Each row is one deny-first deny rule with comment deny0. The rows show that the pattern sees
    // the whole value, parameters included, that an empty pattern denies even when there is no
    // type, and that ^$ does not.
    struct Row {
        const char *pattern;
        const char *type;       // null: no Content-Type line
        const char *host_pattern;
        const char *result;
        std::string lines;      // else: the header lines the parser reads
    } rows[] = {
        { "^application/x-evil$", "application/x-evil", "", "deny0", "" },
        { "^application/x-evil$", "application/x-evil; charset=x", "", "pass", "" },
        { "x-evil", "text/plain; name=application/x-evil", "", "deny0", "" },
        { "^application/x-evil$", nullptr, "", "pass", "" },
        { "^$", nullptr, "", "pass", "" },
        { "", nullptr, "", "deny0", "" },
        { "", "", "", "deny0", "" },
        { "evil", "application/x-evil", "^other\\.test$", "pass", "" },
        // Sent twice: the parser keeps the last value.
        { "^text/html$", nullptr, "", "deny0", twice },
        { "x-evil", nullptr, "", "pass", twice },
        // 8 KB long: the start is tested, the cut end is not there.
        { "-tail$", nullptr, "", "pass", "Content-Type: " + long_type + "\r\n" },
        { "^application/x-evily+$", nullptr, "", "deny0", "Content-Type: " + long_type + "\r\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " on " +
                     (!row.lines.empty() ? row.lines.substr(0, 80) : row.type ? row.type : "(none)"));
        ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                          { { filter_rule_head_xml("match", "deny0"), row.host_pattern,
                                              "", row.pattern, "" } }));
        // Rows without header lines set the type directly; the others go through the real parser,
        // so duplicates and cutting behave as they do in a live response.
        if (row.lines.empty())
            content_type(row.type);
        else
            ASSERT_NO_FATAL_FAILURE(received(row.lines));
        EXPECT_EQ(decide(), row.result);
    }
    ASSERT_NO_FATAL_FAILURE(received("Content-Type: " + long_type + "\r\n"));
    // The kept value is the line budget less the 14 characters of Content-Type: and its space.
    EXPECT_EQ(strlen(c->response->content_type), (size_t) HEADER_LINE_MAX - strlen("Content-Type: "));
}

// The page comes from the rule if it names one, otherwise from the option, otherwise the default.
// With no type, MIME shows (UNKNOWN) while REASON and the log show (none).
TEST_F(MimeFilter, RefusalSideEffects)
{
    struct Row {
        const char *name;
        const char *type;
        const char *option_page, *rule_page, *title;
        const char *mime, *reason;
    } rows[] = {
        { "typed, rule's page", "application/x-evil", "badprotocol", "noaccess", "Access denied",
          "application/x-evil", "application/x-evil" },
        { "typed, option's page", "application/x-evil", "badprotocol", "", "Protocol not implemented",
          "application/x-evil", "application/x-evil" },
        { "no type, default page", nullptr, "", "", "Page Blocked", "(UNKNOWN)", "(none)" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(1, 0, row.option_page, {},
                                          { { filter_rule_head_xml("match", "deny0"), "", "", "",
                                              row.rule_page } }));
        content_type(row.type);
        // The log entry and the ring are cleared so that the counts of exactly 1 below refer to
        // this row only.
        c->logentry.Reset();
        logbuffer_clear(log_ring());
        // False means the response was refused and a page was sent in its place.
        EXPECT_FALSE(mime_check_and_block(c));
        std::string page = sent();
        // The page itself goes out with HTTP status 200, while the log entry records 403.
        EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos);
        EXPECT_NE(page.find(row.title), std::string::npos);
        EXPECT_EQ(variable("FILTER"), "MiMe Filter");
        EXPECT_EQ(variable("MIME"), row.mime);
        EXPECT_EQ(variable("REASON"), row.reason);
        EXPECT_STREQ(c->logentry.filter, "mime-filter");
        EXPECT_STREQ(c->logentry.reason, row.reason);
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, "tallowfen");
        EXPECT_EQ(c->logentry.status, 403);
        std::string shown = row.type != nullptr ? row.type : "(none)";
        EXPECT_EQ(ring_lines_with("blocked: mime-type " + shown + " from match.test/index.html"), 1);
        EXPECT_EQ(ring_lines_with("blocked: [IP: 10.0.0.1] " + shown), 1);
    }
    // text/plain does not contain evil, so the check returns true and nothing is sent.
    content_type("text/plain");
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                      { { filter_rule_head_xml("match", "deny0"), "", "", "evil", "" } }));
    EXPECT_TRUE(mime_check_and_block(c));
    EXPECT_EQ(sent(), "");
}

TEST_F(MimeFilter, PageAndAbsentSection)
{
    content_type("application/x-evil");
    ASSERT_NO_FATAL_FAILURE(configure(1, 0, "", {},
                                      { { filter_rule_head_xml("match", "evil-rule"), "", "", "evil", "" } }));
    // The path holds <b> so that the page can be checked for escaping to &lt;b&gt;.
    request("http", "match.test", "/<b>");
    mime_show(c);
    std::string page = sent();
    EXPECT_NE(page.find("evil-rule"), std::string::npos);
    EXPECT_NE(page.find("MIME filter match for match.test/&lt;b&gt;"), std::string::npos);
    EXPECT_NE(page.find("</table></td></tr> </table></body></html>"), std::string::npos);
    // No rule matches text/html, so the page reports None.
    content_type("text/html");
    mime_show(c);
    EXPECT_NE(sent().find(">None<"), std::string::npos);

    // With no section, the check lets everything through and the page is empty. The section is put
    // back so TearDown can clear and delete it.
    mime_section = nullptr;
    EXPECT_TRUE(mime_check_and_block(c));
    mime_show(c);
    EXPECT_EQ(sent(), "");
    mime_section = section;
}

} // namespace
