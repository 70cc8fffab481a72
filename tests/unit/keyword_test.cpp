// The keyword filter: holding (check_match), scoring (check), the refusal
// at the threshold, the "score" hook and page, and hostile bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filebuf.h"
#include "keyword.h"
#include "logentry.h"
#include "urlcommand.h"

#include "test_filters.h"

namespace {

// Tests drive KeywordSection through the FilterTest fixture. configure builds a settings XML from
// KeywordRule rows and loads it into the one section, and set_body refills the shared Filebuf.
// Each case then calls check, keyword_buffcheck, keyword_respcheck or keyword_prerespmod against
// the fixture's connection c. SetUp publishes the section as the global keyword_section and gives
// the response a text/html type. TearDown clears that global before deleting the section, so no
// hook is left pointing at freed memory.
struct KeywordRule {
    const char *kind;        // filter_rule_head_xml kinds
    const char *mime;
    const char *keyword;
    int score;
};

class KeywordFilter : public FilterTest {
protected:
    // Owned by the fixture and deleted in TearDown; the hooks reach it only through
    // keyword_section.
    KeywordSection *section = nullptr;
    Filebuf body;

    void SetUp() override
    {
        FilterTest::SetUp();
        section = new KeywordSection();
        keyword_section = section;
        // The base fixture's string is freed before it is replaced, so it does not leak.
        free(c->response->content_type);
        c->response->content_type = xstrdup("text/html");
    }

    void TearDown() override
    {
        // Cleared before the delete so keyword_section never points at a dead section, even
        // briefly.
        keyword_section = nullptr;
        delete section;
        FilterTest::TearDown();
    }

    void configure(int enabled, int threshold, const std::string &page,
                   const std::vector<KeywordRule> &rules)
    {
        // For example, configure(1, 10, "", rules) starts with
        // "<enabled>true</enabled><threshold>10</threshold><page></page>" and then appends one
        // <rule> element per entry.
        std::string xml = std::string("<enabled>") + (enabled ? "true" : "false") +
                          "</enabled><threshold>" + std::to_string(threshold) +
                          "</threshold><page>" + page + "</page>";
        for (const KeywordRule &rule : rules)
            xml += "<rule>" + filter_rule_head_xml(rule.kind, "") + "<mimetype>" + rule.mime +
                   "</mimetype><keyword>" + rule.keyword + "</keyword><score>" +
                   std::to_string(rule.score) + "</score></rule>";
        // A failed ASSERT inside a helper only leaves the helper, so every caller wraps configure
        // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NO_FATAL_FAILURE(load(section, xml));
    }

    void set_body(const std::string &bytes)
    {
        // Emptying first keeps the previous row's bytes from staying in front of the new body.
        body.Resize(0);
        body.Add(bytes.data(), bytes.size());
    }
};

TEST_F(KeywordFilter, ScoresAndHolding)
{
    struct Row {
        const char *name;
        std::vector<KeywordRule> rules;
        const char *type;         // null: no Content-Type
        std::string bytes;
        // score is check's expected total and hold is keyword_buffcheck's expected result. In the
        // first row each rule counts once however often its word appears: "casino casino poker"
        // gives 4 + 3 = 7, not 11. The "(" row still scores 6 but holds nothing.
        int score, hold;
    } rows[] = {
        { "every applying rule counts once", { { "match", "", "casino", 4 }, { "match", "", "poker", 3 } },
          "text/html", "casino casino poker", 7, 1 },
        { "a rule without keyword counts but does not hold", { { "match", "^text/", "", 5 } },
          "text/html", "anything", 5, 0 },
        { "negative scores lower the total", { { "match", "", "a", 5 }, { "match", "", "b", -7 } },
          "text/html", "ab", -2, 1 },
        { "words after a NUL byte count", { { "match", "", "casino", 4 } }, "text/html",
          std::string("good\0casino", 11), 4, 1 },
        { "a NUL at byte 0 hides nothing", { { "match", "", "casino", 4 } }, "text/html",
          std::string("\0casino", 7), 4, 1 },
        { "every rule reads past NUL bytes", { { "match", "", "casino", 4 }, { "match", "", "poker", 3 } },
          "text/html", std::string("\0\0casino\0poker\0", 15), 7, 1 },
        { "MIME pattern on no Content-Type matches the empty text", { { "match", "^$", "x", 2 },
          { "match", "^text/", "x", 3 } }, nullptr, "x", 2, 1 },
        { "disabled and negated rules do not apply", { { "off", "", "x", 2 }, { "!group", "", "x", 3 },
          { "group", "", "x", 1 } }, "text/html", "x", 1, 1 },
        { "keyword patterns ignore case", { { "match", "TEXT/HTML", "CASINO", 9 } }, "text/html",
          "Casino", 9, 1 },
        { "a broken pattern is left out", { { "match", "", "(", 6 } }, "text/html", "x", 6, 0 },
        { "a 1-byte body", { { "match", "", "^x$", 1 } }, "text/html", "x", 1, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(1, 10, "", row.rules));
        free(c->response->content_type);
        // A null type is what lets the "^$" MIME pattern match while "^text/" does not.
        c->response->content_type = row.type != nullptr ? xstrdup(row.type) : nullptr;
        set_body(row.bytes);
        EXPECT_EQ(section->check(c, &body), row.score);
        EXPECT_EQ(keyword_buffcheck(c, nullptr), row.hold);
        // The size is compared first, so a body that was cut at a NUL fails here before the byte
        // comparison below.
        ASSERT_EQ(body.size, (int) row.bytes.size());
        EXPECT_EQ(std::string(body.data, body.size), row.bytes);
    }

    // With the section disabled, a matching rule gives a total of 0 and holds nothing.
    ASSERT_NO_FATAL_FAILURE(configure(0, 10, "", { { "match", "", "x", 2 } }));
    set_body("x");
    EXPECT_EQ(section->check(c, &body), 0);
    EXPECT_EQ(keyword_buffcheck(c, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(configure(1, 10, "", { { "match", "", "x", 2 } }));
    // The bypass flag alone turns off both scoring and holding.
    c->bypass = BYPASS_KEYWORD;
    EXPECT_EQ(section->check(c, &body), 0);
    EXPECT_EQ(keyword_buffcheck(c, nullptr), 0);
    c->bypass = 0;
    // Once bypass is cleared, scoring comes back, and a null body pointer is expected to give the
    // same 2.
    EXPECT_EQ(section->check(c, nullptr), 2);
}

TEST_F(KeywordFilter, ThresholdAndRefusal)
{
    struct Row {
        const char *name;
        int score, threshold;
        // Taken together, the rows show that a zero total never sets anything. Any other total
        // sets THRESHOLD and SCORE, and it refuses when total >= threshold: -3 at -5 refuses,
        // while -6 at -5 does not.
        bool refused, variables;
    } rows[] = {
        { "zero total sets nothing", 0, 10, false, false },
        { "zero total, threshold 0", 0, 0, false, false },
        { "zero total, negative threshold", 0, -5, false, false },
        { "below the threshold", 9, 10, false, true },
        { "equal refuses", 10, 10, true, true },
        { "above refuses", 11, 10, true, true },
        { "negative total at a negative threshold", -3, -5, true, true },
        { "negative total below it", -6, -5, false, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(1, row.threshold, "", { { "match", "", "word", row.score } }));
        // Variables, the log entry and the ring are reset for each row, so nothing from an earlier
        // refusal is counted again.
        c->variables.clear();
        c->logentry.Reset();
        logbuffer_clear(log_ring());
        set_body("a word here");
        EXPECT_EQ(keyword_respcheck(c, &body), row.refused ? 1 : 0);
        // The page is read once here and compared below.
        std::string page = sent();
        EXPECT_EQ(has_variable("THRESHOLD"), row.variables);
        EXPECT_EQ(has_variable("SCORE"), row.variables);
        if (row.variables) {
            EXPECT_EQ(variable("THRESHOLD"), std::to_string(row.threshold));
            EXPECT_EQ(variable("SCORE"), std::to_string(row.score));
        }
        if (!row.refused) {
            EXPECT_EQ(page, "");
            EXPECT_FALSE(has_variable("FILTER"));
            continue;
        }
        std::string total = std::to_string(row.score), threshold = std::to_string(row.threshold);
        EXPECT_NE(page.find("Page Blocked"), std::string::npos);
        EXPECT_EQ(variable("FILTER"), "KeyWord Filter");
        EXPECT_EQ(variable("REASON"), "score: " + total + " exceeded threshold: " + threshold);
        EXPECT_STREQ(c->logentry.filter, "keyword-filter");
        EXPECT_STREQ(c->logentry.reason, total.c_str());
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, "tallowfen");
        EXPECT_EQ(c->logentry.status, 403);
        // Exactly one ring line is expected for each refusal.
        EXPECT_EQ(ring_lines_with("blocked: [IP: 10.0.0.1] score:" + total + " threshold:" + threshold), 1);
    }
    // A rule with no keyword still scores 1, which reaches threshold 1. The page name "noaccess"
    // chooses a page containing "Access denied" in place of "Page Blocked".
    ASSERT_NO_FATAL_FAILURE(configure(1, 1, "noaccess", { { "match", "", "", 1 } }));
    EXPECT_EQ(keyword_respcheck(c, &body), 1);
    EXPECT_NE(sent().find("Access denied"), std::string::npos);
}

TEST_F(KeywordFilter, ScoreCommandAnswersWithThePage)
{
    ASSERT_NO_FATAL_FAILURE(configure(1, 1, "", { { "match", "", "word", 42 } }));
    set_body("word");
    // Without a score URL command, the pre-response hook sends nothing and returns 0.
    EXPECT_EQ(keyword_prerespmod(c, &body), 0);
    EXPECT_EQ(sent(), "");

    char commands[] = "xx--score.match.test";
    c->url_commands = url_command_parse(commands);
    ASSERT_NE(c->url_commands, nullptr);
    // The path holds markup characters, so the answer page is expected to escape them as &lt; &gt;
    // &amp;.
    request("http", "match.test", "/<i>&");
    EXPECT_EQ(keyword_prerespmod(c, &body), 1);
    std::string page = sent();
    EXPECT_NE(page.find("Keyword score for match.test/&lt;i&gt;&amp;"), std::string::npos) << page;
    EXPECT_NE(page.find(">42<"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    // Answering the score command is not a refusal, so FILTER stays unset.
    EXPECT_FALSE(has_variable("FILTER"));

    // With no section at all, the score command still answers, reporting 0, and the other two
    // hooks pass everything. The section is put back afterwards.
    keyword_section = nullptr;
    EXPECT_EQ(keyword_prerespmod(c, &body), 1);
    EXPECT_NE(sent().find(">0<"), std::string::npos);
    EXPECT_EQ(keyword_respcheck(c, &body), 0);
    EXPECT_EQ(keyword_buffcheck(c, nullptr), 0);
    keyword_section = section;
}

// A pattern that backtracks without end stops at the match limit and
// counts as no match.
TEST_F(KeywordFilter, CatastrophicPatternIsBounded)
{
    // On 1 << 20 = 1048576 bytes of 'a' followed by "b", the nested quantifier backtracks without
    // end. The expected total of 1 means only the "b" rule counted.
    ASSERT_NO_FATAL_FAILURE(configure(1, 10, "", { { "match", "", "(a+)+$", 5 },
                                                   { "match", "", "b", 1 } }));
    set_body(std::string(1 << 20, 'a') + "b");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(section->check(c, &body), 1);
    // The 20-second limit only catches a run that does not stop at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(body.size, (1 << 20) + 1);
}

} // namespace
