// The DNS blacklist: the query name of a host, when a query is made at
// all, and what a listed, unlisted or unanswered domain leaves behind (the
// page, the template variables, the log entry, the native log). The
// resolver is a seam that counts the names asked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "dnsbl.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "network.h"
#include "templates.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"
#include "xml.h"

namespace {

// The names asked of the resolver seam, and its answers (none: no answer).
std::vector<std::string> asked;
// Maps a query name to a dotted IPv4 answer. A name missing from the map gets no answer.
std::map<std::string, std::string> answers;

// Records every name it is asked. It returns null when the name has no answer; otherwise it
// returns a zeroed HOSTENT whose 4-byte address is parsed from the dotted text with inet_pton.
HOSTENT *seam_resolve(const char *name)
{
    asked.push_back(name);
    auto found = answers.find(name);
    if (found == answers.end())
        return nullptr;
    HOSTENT *h = static_cast<HOSTENT *>(calloc(1, sizeof(HOSTENT)));
    h->addr = static_cast<char *>(malloc(4));
    h->len = 4;
    inet_pton(AF_INET, found->second.c_str(), h->addr);
    return h;
}

// Options that differ from the tests' usual ones (on, no page, zone
// "bl.test", two answer ranges).
typedef std::map<std::string, std::string> Options;

class Dnsbl : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        global_create();
        // Ignoring SIGPIPE means a write to a closed socket pair gives an error instead of ending
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        // The section configuration is loaded once per process and kept for the tests that follow.
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        section_lock_check = true;
        // Only DNSBL and error lines are captured, so ring_count sees the blacklist line and the
        // DNS failure.
        log_capture.start(LOG_DNSBL | LOG_ERROR);
        templates = new TemplateSection();
        template_section = templates;
        section = new DnsblSection();
        dnsbl_section = section;
        network_calls.resolve_call = seam_resolve;
        asked.clear();
        answers.clear();
        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        // keepalive starts at 1, so the tests can see whether a refusal clears it.
        c->keepalive_client = 1;
        c->client = socket_pair_new(&browser);
        ASSERT_NE(c->client, nullptr);
        c->logentry.Reset();
    }

    void TearDown() override
    {
        // The real resolver comes back, and each global is set to null before the object it points
        // to is deleted.
        network_calls = network_calls_default;
        dnsbl_section = nullptr;
        delete section;
        template_section = nullptr;
        delete templates;
        connection_test_free(c);
        close(browser);
    }

    // Starts from the defaults and lets each change override one key. For example {"zone",""}
    // yields an empty <zone> element. The values go into the XML as they are, and the result is
    // loaded into the section.
    void configure(const Options &changes)
    {
        Options o = { { "enabled", "1" }, { "page", "" }, { "zone", "bl.test" },
                      { "answers", "127.0.0.2-127.0.0.5,10.9.9.9" } };
        for (const auto &change : changes)
            o[change.first] = change.second;
        std::string xml = "<tallowfen><dnsbl><enabled>" + o["enabled"] + "</enabled><page>" +
                          o["page"] + "</page><zone>" + o["zone"] + "</zone><answers>" +
                          o["answers"] + "</answers></dnsbl></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        section->load(&doc, 1);
    }

    // A page template "listed" of a parsed file showing the variables.
    void listed_page(const TempDir &dir)
    {
        write_file(dir.file("listed.html"), "[@FILTER@|@DNSBL_IP@]");
        std::string xml = "<tallowfen><templates><directory>" + dir.path + "</directory>"
                          "<page><enabled>true</enabled><comment></comment><groups></groups>"
                          "<profiles></profiles><name>listed</name><file>listed.html</file>"
                          "<mimetype>text/html</mimetype><status>200</status><type>file</type>"
                          "<parse>true</parse></page></templates></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        templates->load(&doc, 1);
    }

    // Creates the header on first use. It then replaces the host (null is allowed) and sets the
    // path to "/".
    void request(const char *host)
    {
        if (c->request == nullptr)
            c->request = header_new();
        free(c->request->host);
        free(c->request->path);
        c->request->host = host != nullptr ? xstrdup(host) : nullptr;
        c->request->path = xstrdup("/");
    }

    TemplateSection *templates = nullptr;
    DnsblSection *section = nullptr;
    CONNECTION_T *c = nullptr;
    int browser = -1;
};

TEST(DnsblQueryName, LastTwoLabelsAndTheZone)
{
    // A host of 1100 'a' with no dot. The query name is cut to its first DNSBL_QUERY_MAX
    // characters, so the zone never shows.
    const std::string long_host(1100, 'a');
    struct Row {
        const char *name;
        std::string host;
        std::string expected;
    } rows[] = {
        { "no dot: whole", "localhost", "localhost.bl.test" },
        { "one dot: whole", "evil.example", "evil.example.bl.test" },
        { "two dots: last two labels", "www.evil.example", "evil.example.bl.test" },
        { "five dots: last two labels", "a.bb.ccc.d.www.evil.example", "evil.example.bl.test" },
        { "a dotted address: its last two numbers", "10.1.2.3", "2.3.bl.test" },
        { "a trailing dot names the same domain", "www.evil.example.", "evil.example.bl.test" },
        { "one label with a trailing dot", "example.", "example.bl.test" },
        { "a format text is only text", "%s%n.%x.example", "%x.example.bl.test" },
        { "cut at 1022 characters", long_host, long_host.substr(0, DNSBL_QUERY_MAX) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dnsbl_query_name(row.host.c_str(), "bl.test"), row.expected);
    }
}

// Nothing asks the resolver unless the switch is exactly 1, the zone and
// the answers are set, the connection does not bypass it and the request
// has a host.
TEST_F(Dnsbl, NoQueryUnlessEverythingIsSet)
{
    // The answer is inside a range, so only the row where every setting is in place asks the
    // resolver and refuses.
    answers["evil.example.bl.test"] = "127.0.0.2";
    struct Row {
        const char *name;
        Options options;
        uint32_t bypass;
        const char *host;
        size_t queries;
        int result;
    } rows[] = {
        { "switch 2 is off", { { "enabled", "2" } }, 0, "www.evil.example", 0, 0 },
        { "switch 0 is off", { { "enabled", "0" } }, 0, "www.evil.example", 0, 0 },
        { "empty zone", { { "zone", "" } }, 0, "www.evil.example", 0, 0 },
        { "empty answers", { { "answers", "" } }, 0, "www.evil.example", 0, 0 },
        { "bypass d", {}, BYPASS_DNSBL, "www.evil.example", 0, 0 },
        { "empty host", {}, 0, "", 0, 0 },
        { "no host", {}, 0, nullptr, 0, 0 },
        { "everything set", {}, 0, "www.evil.example", 1, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(row.options));
        // The query name is purged and asked is cleared on every row, so each row's count covers
        // only that row's request and is not answered by an earlier one.
        net_dns_purge("evil.example.bl.test");
        asked.clear();
        c->bypass = row.bypass;
        request(row.host);
        // 1 means the request was refused. Only a refusal writes a page to browser.
        EXPECT_EQ(dnsbl_reqcheck(c, nullptr), row.result);
        EXPECT_EQ(asked.size(), row.queries);
        std::string page = pending_bytes(browser);
        EXPECT_EQ(page.empty(), row.result == 0);
    }
}

// A listed answer refuses; an answer outside the ranges and no answer
// pass. What the refusal leaves is what the request stage's records show.
TEST_F(Dnsbl, ListedUnlistedAndUnanswered)
{
    TempDir dir("dnsbl");
    // The access log points at an empty file in the temp directory. It is checked at the end and
    // then reset.
    snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access").c_str());
    answers["listed.example.bl.test"] = "127.0.0.2";
    answers["range.example.bl.test"] = "127.0.0.5";
    answers["other.example.bl.test"] = "10.9.9.9";
    answers["outside.example.bl.test"] = "127.0.0.9";
    struct Row {
        const char *name;
        const char *host;
        int result;
        const char *address;   // DNSBL_IP and the reason of a refusal
    } rows[] = {
        { "first address of a range", "www.listed.example", 1, "127.0.0.2" },
        { "last address of a range", "range.example", 1, "127.0.0.5" },
        { "a second range", "a.b.other.example", 1, "10.9.9.9" },
        { "a trailing dot", "www.listed.example.", 1, "127.0.0.2" },
        { "a format text in the host", "%s%n%s.listed.example", 1, "127.0.0.2" },
        { "an answer outside the ranges", "www.outside.example", 0, nullptr },
        { "no answer", "www.unlisted.example", 0, nullptr },
    };
    ASSERT_NO_FATAL_FAILURE(configure({}));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        request(row.host);
        c->variables.clear();
        // REASON is preset, so the test can check that a refusal removes it and a pass leaves it
        // alone.
        c->variables["REASON"] = "earlier";
        c->logentry.Reset();
        c->keepalive_client = 1;
        // The ring is cleared on each row, so ring_count sees only that row's lines.
        logbuffer_clear(log_ring());
        EXPECT_EQ(section->check_and_block(c), row.result);
        std::string page = pending_bytes(browser);
        std::string line = std::string("dnsbl: domain ") + row.host + " is blacklisted";
        if (row.result == 0) {
            EXPECT_EQ(page, "");
            EXPECT_EQ(c->variables.count("FILTER"), 0u);
            EXPECT_EQ(c->variables["REASON"], "earlier");
            EXPECT_STREQ(c->logentry.filter, "-");
            EXPECT_EQ(c->logentry.status, 0);
            EXPECT_EQ(ring_count(line), 0);
            continue;
        }
        // With the page option empty, the default blocked page is sent with status 200, while the
        // log entry still records 403.
        EXPECT_NE(page.find("HTTP/1.1 200 "), std::string::npos);
        EXPECT_NE(page.find("Page Blocked"), std::string::npos);
        EXPECT_EQ(c->variables["FILTER"], "DNS BlackList");
        EXPECT_EQ(c->variables["DNSBL_IP"], row.address);
        EXPECT_EQ(c->variables.count("REASON"), 0u);
        EXPECT_STREQ(c->logentry.filter, "DNSBL");
        EXPECT_STREQ(c->logentry.reason, row.address);
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_DENIED);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, LOGENTRY_PEER_SELF);
        EXPECT_EQ(c->logentry.status, 403);
        EXPECT_EQ(c->keepalive_client, 1);
        EXPECT_EQ(ring_count(line), 1);
    }
    // Only the unanswered row logs a DNS failure, and the line names its query name.
    EXPECT_EQ(ring_count("error: DNS: failed: unlisted.example.bl.test"), 1);
    // The request stage writes the records, never the filter.
    EXPECT_EQ(read_file(dir.file("access")), "");
    slogfile[0] = '\0';
}

// Option 1 names the page; a page that cannot be had still refuses, and
// the connection is not kept.
TEST_F(Dnsbl, PageOfTheOptionOrBlocked)
{
    TempDir dir("dnsbl");
    ASSERT_NO_FATAL_FAILURE(listed_page(dir));
    answers["paged.example.bl.test"] = "127.0.0.3";
    request("www.paged.example");

    ASSERT_NO_FATAL_FAILURE(configure({ { "page", "listed" } }));
    // The named page is rendered with the variables, and the connection is kept alive.
    EXPECT_EQ(section->check_and_block(c), 1);
    std::string page = pending_bytes(browser);
    EXPECT_NE(page.find("[DNS BlackList|127.0.0.3]"), std::string::npos) << page;
    EXPECT_EQ(c->keepalive_client, 1);

    ASSERT_NO_FATAL_FAILURE(configure({ { "page", "nosuchpage" } }));
    // A page name that does not exist still refuses, but nothing is sent, keepalive is cleared,
    // and the log entry records 403.
    EXPECT_EQ(section->check_and_block(c), 1);
    EXPECT_EQ(pending_bytes(browser), "");
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->logentry.status, 403);
    unlink(dir.file("listed.html").c_str());
}

// With no section installed, the check passes and the resolver is never asked.
TEST_F(Dnsbl, AbsentSectionPasses)
{
    request("www.listed.example");
    dnsbl_section = nullptr;
    EXPECT_EQ(dnsbl_reqcheck(c, nullptr), 0);
    EXPECT_TRUE(asked.empty());
}

} // namespace
