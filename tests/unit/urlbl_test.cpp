// The URL blacklist: the list reader, the category map that load() builds
// from a tree generated in a temporary directory, the host-suffix and path
// prefix match, the two-pass decision with its side effects, and the
// refusal's page and log entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "templates.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"
#include "urlbl.h"
#include "xml.h"

namespace {

namespace fs = std::filesystem;

// The lines a reader gives for bytes fed in pieces of the given size.
std::vector<std::string> lines_of(const std::string &bytes, size_t piece)
{
    std::vector<std::string> lines;
    URLBLLines reader;
    URLBLLines::Sink sink = [&lines](std::string_view line) { lines.emplace_back(line); };
    // Each call hands over at most piece bytes, so with piece 7 the text "a.example\n" arrives as
    // "a.examp" then "le\n". The reader must carry a partial line from one feed call into the
    // next.
    for (size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at), sink);
    // finish hands the sink any line still pending, which is how the "no final line feed" row gets
    // its last line.
    reader.finish(sink);
    return lines;
}

TEST(URLBLLines, LineFeedEndsALineAndLongLinesAreCut)
{
    // The rows show lines being cut at 1023 characters: 2000 characters split into 1023 and 977. A
    // line feed that comes right after a full 1023 characters still ends a second, empty line.
    const std::string a1023(1023, 'a'), b977(977, 'b');
    struct Row {
        const char *name;
        std::string bytes;
        std::vector<std::string> lines;
    } rows[] = {
        { "two lines", "a.example\nb.example\n", { "a.example", "b.example" } },
        { "no final line feed", "a.example\nb.example", { "a.example", "b.example" } },
        { "CR and blanks stay", "a.example\r\n b \n", { "a.example\r", " b " } },
        { "empty lines are lines", "\n\nx\n", { "", "", "x" } },
        { "2000 characters: two lines", a1023 + b977 + "\n", { a1023, b977 } },
        { "exactly 1023, then its line feed", a1023 + "\nx", { a1023, "", "x" } },
        { "nothing", "", {} },
    };
    // Each row is checked with the whole text in one piece, one byte at a time, and in 7-byte
    // pieces. The lines must not depend on where the feed calls split the text.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lines_of(row.bytes, row.bytes.size() + 1), row.lines);
        EXPECT_EQ(lines_of(row.bytes, 1), row.lines);
        EXPECT_EQ(lines_of(row.bytes, 7), row.lines);
    }
}

TEST(URLBLCategory, DomainsWholeAndUrlsWithPrefixes)
{
    URLBLHosts hosts;
    const std::string long_host(600, 'h');
    // The first text is the domains list and the second the urls list. A domain entry gives a host
    // with no prefixes, and the rows show that this wins over any urls entry for the same host, as
    // both.example does.
    urlbl_category_build(hosts,
                         "whole.example\nboth.example\n",
                         "both.example/x\n"
                         "pages.example/ads\n"
                         "pages.example/news/\n"
                         "bare.example\n"
                         "slash.example/\n"
                         "/\n" +
                         long_host + "/p\n");
    EXPECT_EQ(hosts["whole.example"], URLBLPrefixes{});
    EXPECT_EQ(hosts["both.example"], URLBLPrefixes{});
    EXPECT_EQ(hosts["pages.example"], (URLBLPrefixes{ "/ads", "/news/" }));
    // A urls entry without a slash keeps an empty prefix, while "/" alone gives the empty host
    // with the prefix "/".
    EXPECT_EQ(hosts["bare.example"], URLBLPrefixes{ "" });
    EXPECT_EQ(hosts["slash.example"], URLBLPrefixes{ "/" });
    EXPECT_EQ(hosts[""], URLBLPrefixes{ "/" });
    // A 600-character host is stored cut to URLBL_HOST_MAX characters with its path kept.
    EXPECT_EQ(hosts[long_host.substr(0, URLBL_HOST_MAX)], URLBLPrefixes{ "/p" });
    // Seven hosts: whole, both, pages, bare and slash, the empty host, and the cut long host.
    EXPECT_EQ(hosts.size(), 7u);
}

// A generated blacklist tree under a temporary directory.
class Tree {
public:
    Tree()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; root
        // keeps a copy of the result.
        char name[] = "/tmp/urlbl.XXXXXX";
        root = mkdtemp(name);
    }
    // remove_all deletes symbolic links themselves, not their targets, so the links made by the
    // load test do not reach into another tree.
    ~Tree() { fs::remove_all(root); }

    void file(const std::string &relative, const std::string &text)
    {
        // The parent directories are created first so that nested names such as "ads/domains" can
        // be written.
        fs::create_directories(fs::path(root + "/" + relative).parent_path());
        write_file(root + "/" + relative, text);
    }

    std::string root;
};

// The match of the rules' categories against a map.
TEST(URLBLFind, SuffixesFromTheLastLabelAndPrefixesWithoutCase)
{
    URLBLMap map;
    // "test" is a single label, so every host under that top-level name falls in "ads". The \r\n
    // entries in "crlf" keep their \r and so never equal a host or path.
    urlbl_category_build(map["ads"], "evil.example\ntest\n", "ads.example/ads\n");
    urlbl_category_build(map["crlf"], "crlf.example\r\n", "crlfurl.example/x\r\n");
    urlbl_category_build(map["news"], "", "ads.example/news\nevil.example/\n");
    const std::vector<std::string> all = { "ads", "crlf", "news" };
    struct Row {
        const char *name;
        const char *host;
        const char *path;
        const char *category;   // null: no match
    } rows[] = {
        { "the listed domain", "evil.example", "/", "ads" },
        { "a host below it", "www.evil.example", "/", "ads" },
        { "a trailing dot", "evil.example.", "/", "ads" },
        { "runs of dots", "a..b.evil.example", "/", "ads" },
        { "a single label lists its top-level name", "anything.test", "/x", "ads" },
        { "a name ending in the text is not below it", "notevil.example", "/", nullptr },
        { "the parent is not listed", "example", "/", nullptr },
        { "a listed prefix", "ads.example", "/ads/x", "ads" },
        { "a prefix without case", "ads.example", "/ADS", "ads" },
        { "a host below a urls entry", "sub.ads.example", "/ads", "ads" },
        { "a prefix of the next category", "ads.example", "/news/1", "news" },
        { "no prefix fits", "ads.example", "/other", nullptr },
        { "a path shorter than the prefix", "ads.example", "/ad", nullptr },
        { "CRLF entries never match", "crlf.example", "/", nullptr },
        { "CRLF paths never match", "crlfurl.example", "/x", nullptr },
        { "empty host", "", "/", nullptr },
        { "a dot", ".", "/", nullptr },
        { "two dots", "..", "/", nullptr },
        { "hosts compare with their case", "EVIL.EXAMPLE", "/", nullptr },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // urlb_find yields the name of the first matching category among those given, or null.
        const std::string *found = urlbl_find(map, all, row.host, row.path);
        EXPECT_EQ(found != nullptr ? found->c_str() : std::string("(none)"),
                  row.category != nullptr ? row.category : std::string("(none)"));
    }
    // Only the rule's categories count, in ascending order.
    EXPECT_EQ(urlbl_find(map, { "news" }, "evil.example", "/")->c_str(), std::string("news"));
    // A category name absent from the map is passed over without a match. The /news prefix of
    // "news" does not fit "/ads", so the result is null.
    EXPECT_EQ(urlbl_find(map, { "missing", "news" }, "ads.example", "/ads"), nullptr);
    // An empty category list never matches.
    EXPECT_EQ(urlbl_find(map, {}, "evil.example", "/"), nullptr);
}

// One rule as the configuration writes it.
struct Rule {
    std::string categories;
    std::string groups;
    std::string profiles;
    std::string page;
    // A disabled rule stays in the XML but is expected never to match.
    bool enabled;
};

Rule rule(const char *categories, const char *groups = "", const char *profiles = "",
          const char *page = "", bool enabled = true)
{
    return Rule{ categories, groups, profiles, page, enabled };
}

// The section's options and rules.
struct Config {
    bool enabled;
    bool allow_first;
    std::string page;
    std::vector<Rule> allow;
    std::vector<Rule> deny;
};

Config deny_first(std::vector<Rule> allow, std::vector<Rule> deny, const char *page = "")
{
    // The configuration is enabled, uses the deny-first policy and takes the given page option.
    // allow_first differs only in its policy.
    return Config{ true, false, page, allow, deny };
}

Config allow_first(std::vector<Rule> allow, std::vector<Rule> deny, const char *page = "")
{
    return Config{ true, true, page, allow, deny };
}

class URLBLSectionTest : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        global_create();
        // SIGPIPE is ignored so that writing to a socket whose peer has gone returns an error
        // instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        // The sections configuration is loaded only once, while sectionxml is still null, and is
        // then shared by later tests.
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        section_lock_check = true;
        // Only LOG_URLBL messages are captured, and the ring_count checks below read them.
        log_capture.start(LOG_URLBL);
        templates = new TemplateSection();
        // The new sections are installed as the globals, so code that reaches them through
        // urlbl_section and template_section sees these instances.
        template_section = templates;
        section = new URLBLSection();
        urlbl_section = section;
        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        c->keepalive_client = 1;
        // browser receives the other end of the client socket, so pending_bytes(browser) reads
        // what the section sends to the client.
        c->client = socket_pair_new(&browser);
        ASSERT_NE(c->client, nullptr);
        c->request = header_new();
        c->logentry.Reset();
    }

    void TearDown() override
    {
        // Each global is cleared before its object is deleted, so no global is left pointing at
        // freed memory.
        urlbl_section = nullptr;
        delete section;
        template_section = nullptr;
        delete templates;
        connection_test_free(c);
        close(browser);
    }

    static std::string rule_xml(const char *element, const Rule &r)
    {
        // Each rule becomes one element holding enabled, comment, groups, profiles, categories and
        // page, as the configuration writes them.
        return std::string("<") + element + "><enabled>" + (r.enabled ? "true" : "false") +
               "</enabled><comment></comment><groups>" + r.groups + "</groups><profiles>" +
               r.profiles + "</profiles><categories>" + r.categories + "</categories><page>" +
               r.page + "</page></" + element + ">";
    }

    void configure(const Config &config, const std::string &root = "")
    {
        // Allow rules are written before deny rules. The directory is left empty when no root is
        // given.
        std::string xml = std::string("<tallowfen><urlblacklist><enabled>") +
                          (config.enabled ? "true" : "false") + "</enabled><policy>" +
                          (config.allow_first ? "allow-first" : "deny-first") +
                          "</policy><directory>" + root + "</directory><page>" + config.page +
                          "</page>";
        for (const Rule &r : config.allow)
            xml += rule_xml("allow", r);
        for (const Rule &r : config.deny)
            xml += rule_xml("deny", r);
        xml += "</urlblacklist></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
        // This call loads only the options and rules. The category map comes from the
        // argument-less load(), and later tests check a new configuration against the map loaded
        // earlier.
        section->load(&doc, 1);
    }

    void request(const char *host, const char *path = "/")
    {
        // The old strings are freed before being replaced, so request can be called repeatedly on
        // one connection.
        free(c->request->host);
        free(c->request->path);
        c->request->host = xstrdup(host);
        c->request->path = xstrdup(path);
    }

    // Loads a small tree: "ads" lists evil.example, "news" lists
    // news.example and "safe" lists good.example.
    void load_tree(Tree &tree)
    {
        // "safe" has only a urls file, with no path, so good.example gets an empty prefix.
        tree.file("ads/domains", "evil.example\n");
        tree.file("news/domains", "news.example\n");
        tree.file("safe/urls", "good.example\n");
        ASSERT_NO_FATAL_FAILURE(configure(deny_first({}, {}), tree.root));
        section->load();
    }

    // The categories of the map and their hosts, as one text.
    std::string map_text()
    {
        std::string text;
        // Each category prints as "name:", then " host" with each prefix in brackets, then ";".
        // The empty host with prefix "/" therefore prints as " [/]".
        section->map_read([&text](const URLBLMap &map) {
            for (const auto &category : map) {
                text += category.first + ":";
                for (const auto &host : category.second) {
                    text += " " + host.first;
                    for (const std::string &prefix : host.second)
                        text += "[" + prefix + "]";
                }
                text += ";";
            }
        });
        return text;
    }

    TemplateSection *templates = nullptr;
    URLBLSection *section = nullptr;
    CONNECTION_T *c = nullptr;
    int browser = -1;
};

TEST_F(URLBLSectionTest, LoadReadsEveryCategoryDirectory)
{
    Tree tree, elsewhere;
    const std::string long_line(2000, 'x');
    // The \r stays part of the first host, and the 2000-character line becomes two hosts of 1023
    // and 977 characters.
    tree.file("ads/domains", "evil.example\r\nplain.example\n" + long_line + "\n");
    tree.file("ads/urls", "host.example/\n/\nplain.example/x\n");
    fs::create_directories(tree.root + "/empty");
    elsewhere.file("linked/domains", "linked.example\n");
    // The linked directory from the other tree is expected to load under the link's name, viaLink.
    fs::create_directory_symlink(elsewhere.root + "/linked", tree.root + "/viaLink");
    // A link pointing at itself cannot be resolved, and, like the plain file, it is not among the
    // four categories counted.
    fs::create_directory_symlink(tree.root + "/loop", tree.root + "/loop");
    tree.file("plainfile", "not.a.category\n");
    tree.file("unreadable/domains", "");
    // With its mode set to 0, the file is expected to leave "unreadable" in the map as an empty
    // category.
    chmod((tree.root + "/unreadable/domains").c_str(), 0);

    ASSERT_NO_FATAL_FAILURE(configure(deny_first({}, {}), tree.root));
    section->load();
    EXPECT_EQ(ring_count("URL blacklist: loaded 4 categories"), 1);
    // Hosts appear in ascending order: the empty host, then "evil.example\r", and so on. The
    // 977-character piece sorts before the 1023-character one because it is a prefix of it.
    // plain.example shows no prefix because its domain entry wins.
    EXPECT_EQ(map_text(),
              "ads: [/] evil.example\r host.example[/] plain.example " +
              long_line.substr(1023) + " " + long_line.substr(0, 1023) + ";"
              "empty:;unreadable:;viaLink: linked.example;");
}

TEST_F(URLBLSectionTest, RootMissingOrAFileLeavesTheMap)
{
    Tree tree;
    ASSERT_NO_FATAL_FAILURE(load_tree(tree));
    const std::string before = map_text();
    const std::string missing = tree.root + "/missing";
    const std::string file = tree.root + "/ads/domains";
    // A root that is missing and a root that is a file must each log one failure and leave the map
    // loaded from the tree unchanged.
    for (const std::string &root : { missing, file }) {
        SCOPED_TRACE(root);
        ASSERT_NO_FATAL_FAILURE(configure(deny_first({}, {}), root));
        section->load();
        EXPECT_EQ(ring_count("URL blacklist: failed to load URL blacklist from " + root), 1);
        EXPECT_EQ(map_text(), before);
    }
}

// The two-pass decision, with its switch, bypass, empty and disabled
// lists, and groups and profiles with negated entries. Rules name "ads"
// (evil.example matches) or "news" (never matches evil.example).
TEST_F(URLBLSectionTest, TwoPassDecision)
{
    Tree tree;
    ASSERT_NO_FATAL_FAILURE(load_tree(tree));
    const Rule ads = rule("ads"), news = rule("news");
    Config off = allow_first({}, { ads });
    // With the switch off, even a policy and deny rule that would refuse must let the request
    // pass.
    off.enabled = false;
    enum { PASS, DENY_RULE, DEFAULT_RULE };
    struct Row {
        const char *name;
        Config config;
        uint32_t bypass;
        int result;
    } rows[] = {
        { "allow first, no allow match: default rule", allow_first({ news }, { ads }), 0, DEFAULT_RULE },
        { "allow first, both match: deny rule", allow_first({ ads }, { ads }), 0, DENY_RULE },
        { "allow first, allow match only: passes", allow_first({ ads }, { news }), 0, PASS },
        { "deny first, no deny match: passes", deny_first({ news }, { news }), 0, PASS },
        { "deny first, both match: passes", deny_first({ ads }, { ads }), 0, PASS },
        { "deny first, deny match only: deny rule", deny_first({ news }, { ads }), 0, DENY_RULE },
        { "switch off", off, 0, PASS },
        { "bypass", allow_first({}, { ads }), BYPASS_URLBL, PASS },
        { "allow first, empty allow list: default rule", allow_first({}, { news }), 0, DEFAULT_RULE },
        { "deny first, empty deny list: passes", deny_first({ ads }, {}), 0, PASS },
        { "allow first, disabled allow rule: default rule",
          allow_first({ rule("ads", "", "", "", false) }, {}), 0, DEFAULT_RULE },
        { "a rule without categories never matches", deny_first({}, { rule("") }), 0, PASS },
        { "a group held", deny_first({}, { rule("ads", "staff") }), 0, DENY_RULE },
        { "a group not held", deny_first({}, { rule("ads", "guests") }), 0, PASS },
        { "a negated group held", deny_first({}, { rule("ads", "!staff") }), 0, PASS },
        { "a negated group not held", deny_first({}, { rule("ads", "!guests") }), 0, DENY_RULE },
        { "a profile active", deny_first({}, { rule("ads", "", "kids") }), 0, DENY_RULE },
        { "a profile not active", deny_first({}, { rule("ads", "", "adults") }), 0, PASS },
        { "a negated profile active", deny_first({}, { rule("ads", "", "!kids") }), 0, PASS },
    };
    // The connection holds group "staff" and profile "kids", which the group and profile rows name
    // either plainly or negated.
    c->dirlist.append("staff");
    c->profiles.append("kids");
    request("www.evil.example");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(row.config, tree.root));
        c->bypass = row.bypass;
        // check runs under the read lock, and the returned rule is inspected before unlock.
        section->read_lock();
        const URLBL *rule = section->check(c);
        // A returned rule with no categories stands for the policy's own refusal, as the
        // allow-first rows without an allow match show.
        int result = rule == nullptr ? PASS : rule->categories.empty() ? DEFAULT_RULE : DENY_RULE;
        section->unlock();
        EXPECT_EQ(result, row.result);
    }
}

// Every matching rule leaves its category, also when the request then
// passes; a refusal by the default rule leaves nothing.
TEST_F(URLBLSectionTest, MatchSideEffects)
{
    Tree tree;
    ASSERT_NO_FATAL_FAILURE(load_tree(tree));
    struct Row {
        const char *name;
        Config config;
        int result;
        const char *category;   // null: CATEGORY, FILTER and REASON untouched
    } rows[] = {
        { "deny match allowed again", deny_first({ rule("ads") }, { rule("ads") }), 0, "ads" },
        { "deny match refused", deny_first({}, { rule("ads,news") }), 1, "ads" },
        { "default rule", allow_first({ rule("news") }, {}), 1, nullptr },
    };
    request("www.evil.example", "/page");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(row.config, tree.root));
        // FILTER, REASON and the log filter are seeded with "earlier" so that the checks can tell
        // which of them a match overwrites.
        c->variables.clear();
        c->variables["FILTER"] = "earlier";
        c->variables["REASON"] = "earlier";
        c->logentry.Reset();
        logentry_set(&c->logentry.filter, "earlier");
        logbuffer_clear(log_ring());
        section->read_lock();
        // In the first row the deny match is allowed again and check returns null, yet the
        // category is still recorded.
        EXPECT_EQ(section->check(c) != nullptr, row.result == 1);
        section->unlock();
        if (row.category == nullptr) {
            EXPECT_EQ(c->variables["FILTER"], "earlier");
            EXPECT_EQ(c->variables["REASON"], "earlier");
            EXPECT_EQ(c->variables.count("CATEGORY"), 0u);
            EXPECT_STREQ(c->logentry.filter, "earlier");
            // Without a match, the reason stays at the "-" that Reset leaves.
            EXPECT_STREQ(c->logentry.reason, "-");
            EXPECT_EQ(ring_lines_with("match found"), 0);
        } else {
            EXPECT_EQ(c->variables["FILTER"], "URL BlackList");
            // A match removes REASON and sets FILTER and CATEGORY. With "ads,news", the category
            // recorded is "ads", the one evil.example matches.
            EXPECT_EQ(c->variables.count("REASON"), 0u);
            EXPECT_EQ(c->variables["CATEGORY"], row.category);
            EXPECT_STREQ(c->logentry.filter, "urlbl");
            EXPECT_STREQ(c->logentry.reason, row.category);
            EXPECT_GE(ring_count(std::string("URL blacklist: [IP:10.0.0.1] match found in ") +
                                 row.category + " category"), 1);
        }
    }
}

// The refusal's page: the rule's, else option 3, else "blacklisted"; the
// log entry gets status 403 and keeps the page's codes for the request
// stage; no record is written here.
TEST_F(URLBLSectionTest, RefusalPageAndLogEntry)
{
    Tree tree;
    TempDir pages("urlblpages");
    ASSERT_NO_FATAL_FAILURE(load_tree(tree));
    // @CATEGORY@ in a parsed page is expected to be replaced by the matched category, for example
    // "[rule ads]".
    write_file(pages.file("rule.html"), "[rule @CATEGORY@]");
    write_file(pages.file("option.html"), "[option @CATEGORY@]");
    std::string xml = "<tallowfen><templates><directory>" + pages.path + "</directory>";
    for (const char *name : { "rule", "option" })
        xml += std::string("<page><enabled>true</enabled><comment></comment><groups></groups>"
                           "<profiles></profiles><name>") + name + "</name><file>" + name +
               ".html</file><mimetype>text/html</mimetype><status>200</status><type>file</type>"
               "<parse>true</parse></page>";
    xml += "</templates></tallowfen>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    templates->load(&doc, 1);
    // The access log is pointed at a file in the temporary directory so that the end of the test
    // can show that no record was written.
    snprintf(slogfile, sizeof(slogfile), "%s", pages.file("access").c_str());

    struct Row {
        const char *name;
        Config config;
        const char *text;
    } rows[] = {
        { "the rule's page", deny_first({}, { rule("ads", "", "", "rule") }, "option"), "[rule ads]" },
        { "the option's page", deny_first({}, { rule("ads") }, "option"), "[option ads]" },
        { "blacklisted", deny_first({}, { rule("ads") }), "is in the blacklisted ads category" },
        { "blacklisted by policy, without a category",
          allow_first({}, {}), "is in the blacklisted  category" },
    };
    request("www.evil.example", "/page");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(configure(row.config, tree.root));
        c->variables.clear();
        c->logentry.Reset();
        logbuffer_clear(log_ring());
        // check_and_block returns 1 after it has sent the page and logged the block.
        EXPECT_EQ(section->check_and_block(c), 1);
        EXPECT_EQ(ring_count("URL blacklist: blocked www.evil.example/page"), 1);
        std::string page = pending_bytes(browser);
        // The page goes out with status 200 in every row, while the log entry records 403.
        EXPECT_NE(page.find("HTTP/1.1 200 "), std::string::npos) << page;
        EXPECT_NE(page.find(row.text), std::string::npos) << page;
        EXPECT_EQ(c->logentry.status, 403);
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_MISS);
        EXPECT_EQ(c->logentry.peer_code, PEER_CODE_DIRECT);
        EXPECT_STREQ(c->logentry.peer, LOGENTRY_PEER_SELF);
        // keepalive_client stays 1, so a refusal does not close the client's keep-alive.
        EXPECT_EQ(c->keepalive_client, 1);
    }
    EXPECT_EQ(read_file(pages.file("access")), "");
    // slogfile is emptied again so that later tests do not write into the removed directory.
    slogfile[0] = '\0';
}

// A request without a host is never checked, even when the policy alone
// would refuse it; an absent section passes.
TEST_F(URLBLSectionTest, EmptyHostAndAbsentSectionPass)
{
    // No directory and no rules are given, so the allow-first policy alone refuses any request
    // that gets checked.
    ASSERT_NO_FATAL_FAILURE(configure(allow_first({}, {})));
    request("");
    EXPECT_EQ(section->check_and_block(c), 0);
    request("www.evil.example");
    EXPECT_EQ(section->check_and_block(c), 1);
    // The refusal page is read off the socket so that it does not stay pending.
    pending_bytes(browser);
    // urlbl_reqcheck is expected to return 0 while no section is installed, and urlbl_load is then
    // called in the same state.
    urlbl_section = nullptr;
    EXPECT_EQ(urlbl_reqcheck(c, nullptr), 0);
    urlbl_load();
}

} // namespace
