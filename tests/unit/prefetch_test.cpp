// The prefetcher: links found by a real HTML stream fed through
// setup_callbacks (resolution, patterns, depth, size limit, local hosts),
// the queue's limits and order, which responses are read for links, the
// lock-order check, and one prefetch exchange run in this process against
// tests/origin/origin.py.
//
// The section runs with no threads, so the queue stays as the test left
// it. The cache's look-up is the fake behind prefetch_cache_exists.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "header.h"
#include "htmlstream.h"
#include "httpfetch.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "prefetch.h"
#include "section.h"
#include "serverpool.h"
#include "threads.h"
#include "xml.h"

#include "test_cache.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

// The keys the fake cache holds.
std::set<std::string> cached_keys;
// Counts every call of fake_exists. SetUp sets it back to zero, so the count always covers one
// test or one loop case.
int lookups = 0;

int fake_exists(const char *key)
{
    lookups++;
    return cached_keys.count(key) ? 1 : 0;
}

// One rule as the administrator enters it.
struct Rule {
    // With these defaults, Rule() is an enabled img/src rule with no pattern, size 0, depth 0 and
    // no profiles, which is what most tests need.
    const char *tag = "img";
    const char *attribute = "src";
    const char *pattern = "";
    // A size of 0 reaches the queue as 0xFFFFFFFF, as SizeLimitIsTheRulesOrAllOnes checks.
    uint32_t size = 0;
    // In the depth test, depth 0 takes links at every page depth tried, and -1 takes none.
    int depth = 0;
    int enabled = 1;
    const char *profiles = "";
};

// One queued entry as the test reads it.
struct Queued {
    std::string url;
    int depth;
    uint32_t size_limit;
    // Only whether the entry carried header lines, since nothing of the entry itself is kept after
    // the walk.
    bool has_lines;
};

// queue_walk callback. Each entry's URL is printed with url_create, and the fields the tests check
// are copied into the vector passed as data, in walk order.
void collect(const PREFETCH_QUEUE *entry, void *data)
{
    Text text(url_create(entry->url));
    static_cast<std::vector<Queued> *>(data)->push_back(
        { text.str(), entry->depth, entry->size_limit, entry->lines != nullptr });
}

// The section built from conf/section.xml with no threads, a page
// connection for http://127.0.0.1:8081/dir/page.html answered as HTML, and
// the fake cache. Everything is made and freed per test.
class prefetch : public ::testing::Test {
protected:
    // The same connection serves every loop case that calls TearDown and SetUp by hand, so
    // TearDown resets each field a test may set.
    CONNECTION_T connection;
    HEADER *request = nullptr;
    HEADER *response = nullptr;
    LogCapture log;

    // Builds a fresh section from the loaded config with no worker threads. The queue therefore
    // changes only through the test's own calls.
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE ends SetUp at once if the section config could not be loaded.
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        prefetch_section = new PrefetchSection();
        prefetch_section->enabled = 1;
        // With no threads, nothing takes entries off the queue, so queued() sees exactly what was
        // added.
        prefetch_section->threads = 0;
        prefetch_section->queuesize = 100;
        // A host limit of 0 lets any number of entries for one host in:
        // QueueKeepsArrivalOrderAndLogsEachAddition queues two for host a under it.
        prefetch_section->hostlimit = 0;
        cached_keys.clear();
        lookups = 0;
        // Put back every time, because prefetch_cache points the hook at the real cache.
        prefetch_cache_exists = fake_exists;
        page("http", "127.0.0.1", 8081, "/dir/page.html");
        response = header_new();
        response->type = HEADER_RESPONSE;
        // text/html is the content type that makes setup_callbacks read the body.
        // OnlyHtmlResponsesOfPlainConnectionsAreReadForLinks varies it.
        response->content_type = xstrdup("text/html");
        connection.response = response;
        // Debug and prefetch logging must be on for the "debug: prefetch:" lines the tests count
        // to appear.
        log.start(loglevel | LOG_DEBUG | LOG_PREFETCH);
    }

    void TearDown() override
    {
        // The stream is freed and cleared so the next feed builds a new one. A later check of
        // connection.htmlstream against nullptr then reflects only that case.
        htmlstream_free(connection.htmlstream);
        connection.htmlstream = nullptr;
        http_header_free(request);
        http_header_free(response);
        request = nullptr;
        response = nullptr;
        connection.request = nullptr;
        connection.flags = 0;
        connection.prefetch_depth = 0;
        connection.response = nullptr;
        delete prefetch_section;
        prefetch_section = nullptr;
        // Set back to the fake even after a test swapped it, so no later case reaches the real
        // cache through it.
        prefetch_cache_exists = fake_exists;
        sectionxml.reset();
    }

    // Replaces the page request and frees the old one first, so loop cases can call it again.
    // header_complete runs only after scheme, host, port and path are set. Links on the page
    // resolve against this request.
    void page(const char *scheme, const char *host, int port, const char *path)
    {
        http_header_free(request);
        request = header_new();
        request->type = HEADER_PROXY_REQUEST;
        request->scheme = xstrdup(scheme);
        request->host = xstrdup(host);
        request->port = port;
        request->path = xstrdup(path);
        header_complete(request);
        connection.request = request;
    }

    // Writes each Rule into a fresh item by field index: 0 enabled, 2 profiles, 3 tag, 4
    // attribute, 5 pattern, 6 size, 7 depth. Field 1 keeps what Item gave it. update then rebuilds
    // prefetch_section->rules from these items, which is where a bad pattern gets logged.
    void rules(const std::vector<Rule> &list)
    {
        Subsection &subsection = prefetch_section->subsections[0];
        subsection.items.clear();
        for (const Rule &rule : list) {
            Item item(subsection);
            item.fields[0].ivalue = rule.enabled;
            item.fields[2].strlist = StringList(rule.profiles, ',');
            item.fields[3].text = rule.tag;
            item.fields[4].text = rule.attribute;
            item.fields[5].text = rule.pattern;
            item.fields[6].uvalue = rule.size;
            item.fields[7].ivalue = rule.depth;
            subsection.items.push_back(item);
        }
        // The rebuild happens under the section's write lock.
        prefetch_section->write_lock();
        prefetch_section->update();
        prefetch_section->unlock();
    }

    // The page's body through setup_callbacks and the stream, as the
    // engine feeds it.
    void feed(const std::string &html)
    {
        // setup_callbacks leaves no stream when the response is not to be read or no rule
        // registers anything, and the function returns with nothing queued.
        prefetch_section->setup_callbacks(&connection);
        if (connection.htmlstream == nullptr)
            return;
        connection.htmlstream->Add(html.data(), html.size());
        // An empty Add follows the body as its end, as the engine gives it at the close of a
        // response.
        connection.htmlstream->Add(nullptr, 0);
    }

    std::vector<Queued> queued()
    {
        std::vector<Queued> out;
        // Entries come back in queue order, so tests can compare whole lists.
        prefetch_section->queue_walk(collect, &out);
        return out;
    }

    std::vector<std::string> queued_urls()
    {
        std::vector<std::string> out;
        for (const Queued &q : queued())
            out.push_back(q.url);
        return out;
    }

    void add(const char *text, int depth = 1)
    {
        // ASSERT_NE in a void helper only returns from add. A URL that fails to parse therefore
        // queues nothing but does not stop the caller.
        URL *url = url_parse(text);
        ASSERT_NE(url, nullptr) << text;
        // Queued with no header lines and no size limit, at the depth given, which defaults to 1.
        prefetch_section->queue_add(url, HTTP_HEADER_LIST(), PREFETCH_UNLIMITED, depth);
    }
};

// Restarting the search one past each hit counts overlapping matches: "aa" in "aaa" gives 2. An
// empty part matches at every position, so "abc" gives 4.
size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The lines the statement logs, debug lines included, as the foreground
// daemon prints them.
template <typename F> std::string printed(F statement)
{
    // With daemonize at 0, log lines go to stdout, where CaptureStdout can see them. The old value
    // is put back afterwards.
    int saved = daemonize;
    daemonize = 0;
    testing::internal::CaptureStdout();
    statement();
    // Flushed before the capture ends, so lines still in stdio's buffer are included.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    daemonize = saved;
    return out;
}

std::string page_path_fixed(const char *path)
{
    // The expected text for "parent" comes from url_path_fix itself. The case checks that
    // resolution goes through that path fix, not what it makes of "..".
    Text fixed(url_path_fix(path));
    return std::string("http://127.0.0.1:8081") + fixed.str();
}

TEST_F(prefetch, LinksResolveAgainstThePageAndOneLinkIsQueuedPerElement)
{
    struct Case {
        const char *label;
        std::vector<Rule> rules;
        std::string html;
        std::vector<std::string> expected;
    };
    const Rule img;
    // The pattern is anchored at the end; the "pattern any case" row shows it matches "A.PNG" too.
    const Rule png{ "img", "src", "\\.png$" };
    const Rule alt{ "img", "alt" };
    // The rows show how links are found and resolved. A relative value resolves against /dir/. A
    // "//host" value stays a path on the page's host. A value holding a colon yields nothing, and
    // the element's later src is not tried. An element whose value misses the pattern goes on to
    // its next matching attribute, and then to the next rule. The first rule that yields a link
    // wins. Credentials are dropped, and the port defaults to 80.
    const Case cases[] = {
        { "relative", { img }, "<img src=\"img/a.gif\">", { "http://127.0.0.1:8081/dir/img/a.gif" } },
        { "absolute path", { img }, "<img src=\"/x/y.gif\">", { "http://127.0.0.1:8081/x/y.gif" } },
        { "absolute URL", { img }, "<img src=\"http://Other.Host:8080/z\">",
          { "http://other.host:8080/z" } },
        { "parent", { img }, "<img src=\"../up.gif\">", { page_path_fixed("/dir/../up.gif") } },
        { "protocol-relative", { img }, "<img src=\"//cdn.example/x.gif\">",
          { "http://127.0.0.1:8081//cdn.example/x.gif" } },
        { "colon ends the walk", { img }, "<img src=\"a.php?t=1:2\" src=\"b.gif\">", {} },
        { "pattern miss tries the next", { png }, "<img src=\"a.gif\" src=\"b.png\">",
          { "http://127.0.0.1:8081/dir/b.png" } },
        { "pattern any case", { png }, "<img src=\"A.PNG\">", { "http://127.0.0.1:8081/dir/A.PNG" } },
        { "second rule when the first yields none", { png, alt },
          "<img src=\"a.gif\" alt=\"b.gif\">", { "http://127.0.0.1:8081/dir/b.gif" } },
        { "first rule wins", { png, alt }, "<img src=\"a.png\" alt=\"b.gif\">",
          { "http://127.0.0.1:8081/dir/a.png" } },
        { "capitals", { img }, "<IMG SRC=\"a.gif\">", { "http://127.0.0.1:8081/dir/a.gif" } },
        { "no such attribute", { img }, "<img alt=\"a.gif\">", {} },
        { "port out of range", { img }, "<img src=\"http://h:99999/\">", {} },
        { "credentials", { img }, "<img src=\"http://u:p@h/\">", { "http://h:80/" } },
        { "empty value", { img }, "<img src=\"\">", { "http://127.0.0.1:8081/dir/" } },
        { "two elements", { img, { "a", "href" } }, "<a href=\"x.html\">x</a><img src=\"y.gif\">",
          { "http://127.0.0.1:8081/dir/x.html", "http://127.0.0.1:8081/dir/y.gif" } },
    };
    // Each case runs on a fresh section and queue by calling TearDown and SetUp by hand. The
    // fixture's own pair still runs once around the whole loop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        rules(c.rules);
        feed(c.html);
        EXPECT_EQ(queued_urls(), c.expected);
    }
}

TEST_F(prefetch, HostileLinkValuesQueueAtMostOneUrlAndTheStreamGoesOn)
{
    // Scheme links, deep parent paths, an 8192-byte value, control bytes and quoted text. Each is
    // followed by a plain link, so the test can check that the stream keeps going after it.
    const std::string values[] = {
        "javascript:void(0)", "mailto:a@b", "data:image/png;base64,AAAA", "https://h/x",
        "../../../../x", std::string(8192, 'a'), std::string("a\x01\x7f" "b", 4), "'q.gif'",
    };
    rules({ Rule() });
    for (const std::string &value : values) {
        // Only the first 40 characters go into the trace, so the long value does not flood a
        // failure message.
        SCOPED_TRACE(value.substr(0, 40));
        TearDown();
        SetUp();
        rules({ Rule() });
        feed("<img src=\"" + value + "\"><img src=\"last.gif\">");
        std::vector<std::string> urls = queued_urls();
        // At most the odd value itself and last.gif may be queued, and last.gif must come last.
        ASSERT_GE(urls.size(), 1u);
        EXPECT_LE(urls.size(), 2u);
        EXPECT_EQ(urls.back(), "http://127.0.0.1:8081/dir/last.gif");
    }
}

TEST_F(prefetch, LinksToTheProxyHostsOwnServicesAreFollowedOnlyFromSuchAPage)
{
    struct Case {
        const char *page_host;
        const char *link;
        bool queued;
    };
    const Case cases[] = {
        { "www.example.com", "http://127.0.0.1:9/x", false },
        { "www.example.com", "http://LOCALHOST/x", false },
        { "www.example.com", "http://localhost./x", false },
        { "www.example.com", "http://169.254.169.254/", false },
        { "www.example.com", "http://0.0.0.0/", false },
        { "www.example.com", "http://127.example.com/x", true },
        { "www.example.com", "http://10.0.0.1/x", true },
        { "127.0.0.1", "http://127.0.0.5/x", true },
        { "localhost", "http://169.254.1.1/x", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.page_host) + " -> " + c.link);
        TearDown();
        SetUp();
        page("http", c.page_host, 80, "/index.html");
        rules({ Rule() });
        // The output is captured, so each dropped link can be matched to its one debug line.
        std::string out = printed([&] { feed(std::string("<img src=\"") + c.link + "\">"); });
        EXPECT_EQ(queued().size(), c.queued ? 1u : 0u);
        EXPECT_EQ(occurrences(out, "debug: prefetch: link to local host"), c.queued ? 0u : 1u)
            << out;
    }
}

TEST_F(prefetch, LinksAreTakenOnlyBelowTheRulesDepthAndQueuedOneLevelDeeper)
{
    struct Case {
        int max_depth;
        int page_depth;
        bool queued;
    };
    // The rows bear out the rule: depth 0 means no limit, and otherwise a link is taken only when
    // page depth is below the rule's depth. For example, max 2 with page 1 gives 1 < 2, so the
    // link is queued at depth 2. Max 1 with page 1 queues nothing.
    const Case cases[] = {
        { 0, 0, true }, { 0, 1, true }, { 1, 0, true }, { 1, 1, false },
        { 2, 0, true }, { 2, 1, true }, { -1, 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max_depth << " page " << c.page_depth);
        TearDown();
        SetUp();
        rules({ { "img", "src", "", 0, c.max_depth } });
        connection.prefetch_depth = c.page_depth;
        feed("<img src=\"a.gif\">");
        std::vector<Queued> q = queued();
        ASSERT_EQ(q.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            // The queued link always sits one level below the page it came from.
            EXPECT_EQ(q[0].depth, c.page_depth + 1);
        }
    }
}

TEST_F(prefetch, SizeLimitIsTheRulesOrAllOnes)
{
    // The first rule has size 0 and the second 5000. They show the all-ones default beside a size
    // kept as given.
    rules({ { "img", "src", "", 0 }, { "a", "href", "", 5000 } });
    feed("<img src=\"a.gif\"><a href=\"b.html\">b</a>");
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].size_limit, 0xFFFFFFFFu);
    EXPECT_EQ(q[1].size_limit, 5000u);
    // Links found in a page carry no header lines of their own.
    EXPECT_FALSE(q[0].has_lines);
}

// Mirrors the advice text logged when the queue is full; %d takes the queue size.
const char *const QUESIZE_LINE = "prefetch: max quesize: %d cannot add this request into "
                                 "prefetch queue, consider increasing the queuesize";
const char *const HOSTLIMIT_LINE = "prefetch: max hostlimit: %d cannot add this request into "
                                   "prefetch queue, consider increasing the hostlimit";

// Prefixes the formatted line the way the log prints advice. For example, advice(QUESIZE_LINE, 2)
// gives "advice: prefetch: max quesize: 2 cannot add ...". Both formats fit in 256 bytes.
std::string advice(const char *format, int value)
{
    char line[256];
    snprintf(line, sizeof(line), format, value);
    return std::string("advice: ") + line;
}

TEST_F(prefetch, QueueRefusesWhenFullCachedDuplicateOrAtTheHostLimit)
{
    struct Case {
        const char *label;
        int queuesize;
        int hostlimit;
        std::vector<const char *> before;  // queued with the limits off
        const char *cached;
        const char *added;
        std::string line;                  // expected line, "" for none
        bool accepted;
    };
    // Order matters: a queue size of 0 or below refuses everything. A host compared in any case
    // counts both as a duplicate and toward the host limit. With h/3 already queued and a host
    // limit of 2, the add is refused with the host-limit advice rather than silently as a
    // duplicate. A negative host limit lets any number in.
    const Case cases[] = {
        { "full queue", 2, 0, { "http://h/1", "http://h/2" }, nullptr, "http://h/3",
          advice(QUESIZE_LINE, 2), false },
        { "queue size 0", 0, 0, {}, nullptr, "http://h/1", advice(QUESIZE_LINE, 0), false },
        { "negative queue size", -1, 0, {}, nullptr, "http://h/1", advice(QUESIZE_LINE, -1), false },
        { "cached", 100, 0, {}, "http://h:80/1", "http://h/1",
          "debug: prefetch: url already cached", false },
        { "duplicate, host in another case", 100, 0, { "http://h/1" }, nullptr, "http://H/1", "",
          false },
        { "host limit reached before a later duplicate", 100, 2,
          { "http://h/1", "http://h/2", "http://h/3" }, nullptr, "http://h/3",
          advice(HOSTLIMIT_LINE, 2), false },
        { "host limit counts hosts in any case", 100, 1, { "http://H/1" }, nullptr, "http://h/2",
          advice(HOSTLIMIT_LINE, 1), false },
        { "other hosts do not count", 100, 1, { "http://a/1", "http://b/1" }, nullptr,
          "http://c/1", "prefetch: url added to queue", true },
        { "negative host limit is no limit", 100, -1, { "http://h/1", "http://h/2" }, nullptr,
          "http://h/3", "prefetch: url added to queue", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        // The entries queued first are added under a roomy queue and no host limit. Only the
        // limits set below act on the tested add.
        prefetch_section->queuesize = 100;
        for (const char *text : c.before)
            add(text);
        if (c.cached != nullptr)
            cached_keys.insert(c.cached);
        prefetch_section->queuesize = c.queuesize;
        prefetch_section->hostlimit = c.hostlimit;
        log.start(loglevel | LOG_DEBUG | LOG_PREFETCH);

        std::string out = printed([&] { add(c.added); });
        EXPECT_EQ(prefetch_section->queue_count(), (int) c.before.size() + (c.accepted ? 1 : 0));
        if (c.line.empty()) {
            EXPECT_EQ(out, "");
        } else {
            // A refused or accepted add prints exactly one line. A duplicate prints none, which
            // the empty-line rows check as "".
            EXPECT_EQ(occurrences(out, "\n"), 1u) << out;
            EXPECT_EQ(occurrences(out, c.line), 1u) << out;
        }
    }
}

TEST_F(prefetch, QueueKeepsArrivalOrderAndLogsEachAddition)
{
    // ftp gets its own default port, 21, when printed back.
    const char *const urls[] = { "http://a/1", "http://b/2", "http://a/3", "ftp://c/4" };
    for (const char *text : urls)
        add(text, 3);
    std::vector<Queued> q = queued();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].url, "http://a:80/1");
    EXPECT_EQ(q[1].url, "http://b:80/2");
    EXPECT_EQ(q[2].url, "http://a:80/3");
    EXPECT_EQ(q[3].url, "ftp://c:21/4");
    EXPECT_EQ(q[3].depth, 3);
    // Each accepted add writes one "url added to queue" line to the log ring.
    EXPECT_EQ(ring_lines_with("url added to queue"), 4);

    // queue_take returns the oldest entry and removes it. The caller then owns the entry and frees
    // it with prefetch_queue_free.
    PREFETCH_QUEUE *first = prefetch_section->queue_take();
    ASSERT_NE(first, nullptr);
    Text text(url_create(first->url));
    EXPECT_EQ(text.str(), "http://a:80/1");
    prefetch_queue_free(first);
    EXPECT_EQ(prefetch_section->queue_count(), 3);
}

TEST_F(prefetch, QueuedHeaderLinesAreCopied)
{
    HTTP_HEADER_LIST lines = { { 1, "X-Probe", "1" } };
    prefetch_section->queue_add(url_parse("http://h/1"), lines, 4096, 1);
    // The caller's list is emptied after the add, yet the entry still has its line, so queue_add
    // keeps a copy of its own.
    lines.clear();
    PREFETCH_QUEUE *entry = prefetch_section->queue_take();
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->lines, nullptr);
    ASSERT_EQ(entry->lines->size(), 1u);
    EXPECT_EQ(entry->lines->front().name, "X-Probe");
    EXPECT_EQ(entry->size_limit, 4096u);
    prefetch_queue_free(entry);
}

TEST_F(prefetch, OnlyHtmlResponsesOfPlainConnectionsAreReadForLinks)
{
    struct Type {
        const char *value;
        bool html;
    };
    // The type check ignores case and parameters but needs the whole type: "text/htm" is refused.
    // No content type is refused as well.
    const Type types[] = {
        { "text/html", true }, { "TEXT/HTML; charset=utf-8", true }, { "text/htm", false },
        { "text/plain", false }, { nullptr, false },
    };
    const uint32_t flag_sets[] = { 0, CONN_SSL, CONN_OFFLINE };
    // That makes 2 × 5 × 3 = 30 combinations. An offline connection is still read, while an SSL
    // one never is.
    for (int on = 0; on <= 1; on++) {
        for (const Type &type : types) {
            for (uint32_t flags : flag_sets) {
                SCOPED_TRACE(testing::Message() << "on " << on << " type "
                                                << (type.value ? type.value : "none")
                                                << " flags " << flags);
                TearDown();
                SetUp();
                prefetch_section->enabled = on;
                // The type SetUp duplicated is freed before it is replaced.
                free(response->content_type);
                response->content_type = type.value ? xstrdup(type.value) : nullptr;
                connection.flags = flags;
                rules({ Rule() });
                feed("<img src=\"a.gif\">");
                bool read = on && type.html && !(flags & CONN_SSL);
                EXPECT_EQ(connection.htmlstream != nullptr, read);
                EXPECT_EQ(queued().size(), read ? 1u : 0u);
            }
        }
    }
}

TEST_F(prefetch, RulesWithoutTagOrAttributeRegisterNothingAndDisabledRulesRegister)
{
    // A rule with no tag or no attribute gives the connection no stream at all.
    rules({ { "", "src" }, { "img", "" } });
    feed("<img src=\"a.gif\">");
    EXPECT_EQ(connection.htmlstream, nullptr);

    TearDown();
    SetUp();
    Rule disabled;
    disabled.enabled = 0;
    // A disabled rule still leads setup_callbacks to build a stream, yet feeding it queues
    // nothing.
    rules({ disabled });
    feed("<img src=\"a.gif\">");
    ASSERT_NE(connection.htmlstream, nullptr);
    EXPECT_EQ(connection.htmlstream->Callback("img", prefetch_callback, nullptr), 0);
    EXPECT_TRUE(queued().empty());
}

TEST_F(prefetch, RulesFollowTheConnectionsProfiles)
{
    Rule staff;
    staff.profiles = "staff";
    // A rule limited to a profile gives a connection without that profile no stream.
    rules({ staff });
    feed("<img src=\"a.gif\">");
    EXPECT_EQ(connection.htmlstream, nullptr);

    TearDown();
    SetUp();
    rules({ staff });
    connection.profiles = StringList("staff", ',');
    feed("<img src=\"a.gif\">");
    EXPECT_EQ(queued().size(), 1u);
    // TearDown does not reset profiles, so they are cleared here.
    connection.profiles.clear();
}

TEST_F(prefetch, PatternThatDoesNotCompileIsLoggedAndPassesEveryLink)
{
    // "(unclosed" does not compile. The failure is logged once, the rule is kept with a null
    // regex, and that rule then passes every link.
    rules({ { "img", "src", "(unclosed" } });
    EXPECT_EQ(ring_lines_with("failed to compile regular expression"), 1);
    ASSERT_EQ(prefetch_section->rules.size(), 1u);
    EXPECT_EQ(prefetch_section->rules.front().regex, nullptr);
    feed("<img src=\"a.gif\">");
    EXPECT_EQ(queued().size(), 1u);

    // A copy compiles its own pattern.
    rules({ { "img", "src", "gif$" } });
    // Copying a rule compiles the pattern again, so the copy's regex differs from the original's
    // and the two never share one.
    Prefetch copy(prefetch_section->rules.front());
    EXPECT_NE(copy.regex, nullptr);
    EXPECT_NE(copy.regex, prefetch_section->rules.front().regex);
}

TEST_F(prefetch, TenThousandLinksNeverOverfillTheQueue)
{
    // With a queue of 50 and 10000 links, exactly 50 entries get in. The earliest text in the log
    // ring is the queue-size advice.
    prefetch_section->queuesize = 50;
    rules({ Rule() });
    std::string html = "<html><body>";
    for (int i = 0; i < 10000; i++)
        html += "<img src=\"i" + std::to_string(i) + ".gif\">";
    feed(html + "</body></html>");
    EXPECT_EQ(prefetch_section->queue_count(), 50);
    std::vector<std::string> texts = ring_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), advice(QUESIZE_LINE, 50));
}

// The link callback on a thread that holds the cache lock is a broken
// lock order: it stops before it takes the prefetch lock.
TEST_F(prefetch, CallbackUnderTheCacheLockIsAFatalStop)
{
    // The threadsafe style runs the statement in a freshly started child. The locks taken there
    // belong to that child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rules({ Rule() });
    // Inside the child, the cache lock is held before the body reaches the stream. The 17 bytes
    // are exactly the img element. The child must exit with code 1 and print the lock-order
    // message.
    EXPECT_EXIT(
        {
            die_loudly();
            cache_section = new CacheSection();
            prefetch_section->setup_callbacks(&connection);
            cache_section->mutex_lock();
            connection.htmlstream->Add("<img src=\"a.gif\">", 17);
        },
        ::testing::ExitedWithCode(1), "link callback called under the cache lock");
}

// ------------------------------------------------------------------ fetch

// tests/origin/origin.py started for one test: its port and its record.
class OriginProcess {
public:
    // Starts the origin script with its stdout on a pipe and reads its first line as the port.
    // port stays 0 when the pipe, the exec or the read fails, which each test catches with
    // ASSERT_GT.
    OriginProcess()
    {
        record = dir.file("record");
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The child gets SIGTERM if the test process dies, so no origin outlives it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::string script = std::string(TALLOWFEN_SOURCE_DIR) + "/tests/origin/origin.py";
            execl("/usr/bin/python3", "python3", script.c_str(), record.c_str(), (char *) nullptr);
            // Reached only when execl fails; _exit ends the child without running the test's
            // handlers.
            _exit(127);
        }
        // The parent closes its copy of the write end. fgets then sees end of file if the child
        // exits without printing a port.
        close(out[1]);
        char line[32] = "";
        FILE *f = fdopen(out[0], "r");
        if (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
            port = atoi(line);
        if (f != nullptr)
            fclose(f);
    }
    // pid stays -1 when fork never ran, and nothing is killed. Otherwise the child is stopped and
    // reaped.
    ~OriginProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // Picks the record lines whose text holds "event": "<event>", in file order. The record is
    // read again on each call.
    std::vector<std::string> lines(const char *event)
    {
        std::vector<std::string> out;
        std::string want = std::string("\"event\": \"") + event + "\"";
        for (const std::string &line : text_lines(read_file(record)))
            if (line.find(want) != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::string url(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Declared before record, so the constructor body can already name a file inside it.
    TempDir dir{"prefetch_origin"};
    std::string record;
    pid_t pid = -1;
    int port = 0;
};

// Builds a heap entry at depth 1, to be freed with prefetch_queue_free. Header lines, when given,
// are copied, so the caller's list stays the caller's.
PREFETCH_QUEUE *entry_for(const std::string &text, HTTP_HEADER_LIST *lines = nullptr)
{
    PREFETCH_QUEUE *entry = new PREFETCH_QUEUE;
    entry->url = url_parse(text.c_str());
    entry->depth = 1;
    if (lines != nullptr)
        entry->lines = new HTTP_HEADER_LIST(*lines);
    return entry;
}

TEST_F(prefetch, FetchSendsTheFixedRequestOfTheLocalHost)
{
    OriginProcess origin;
    ASSERT_GT(origin.port, 0);
    PREFETCH_QUEUE *entry = entry_for(origin.url("/a.gif"));
    // protocol_prefetch returns 1 when it made the request.
    EXPECT_EQ(protocol_prefetch(entry), 1);
    prefetch_queue_free(entry);

    std::vector<std::string> requests = origin.lines("request");
    ASSERT_EQ(requests.size(), 1u);
    const std::string &r = requests[0];
    // The request uses origin form and names the URL itself as Referer. It sends gzip and deflate,
    // and exactly one User-Agent, the fetcher's own.
    EXPECT_NE(r.find("\"line\": \"GET /a.gif HTTP/1.1\""), std::string::npos) << r;
    EXPECT_NE(r.find("[\"Referer\", \"" + origin.url("/a.gif") + "\"]"), std::string::npos) << r;
    EXPECT_NE(r.find("[\"Accept-Encoding\", \"gzip, deflate\"]"), std::string::npos) << r;
    EXPECT_EQ(occurrences(r, "[\"User-Agent\", "), 1u) << r;
    EXPECT_NE(r.find(std::string("[\"User-Agent\", \"") + HTTPFETCH_USER_AGENT + "\"]"),
              std::string::npos) << r;
}

TEST_F(prefetch, FetchSendsTheEntrysOwnLinesInsteadOfTheUserAgent)
{
    OriginProcess origin;
    ASSERT_GT(origin.port, 0);
    HTTP_HEADER_LIST lines = { { 1, "X-Probe", "1" } };
    PREFETCH_QUEUE *entry = entry_for(origin.url("/d.gif"), &lines);
    EXPECT_EQ(protocol_prefetch(entry), 1);
    prefetch_queue_free(entry);

    std::vector<std::string> requests = origin.lines("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("[\"X-Probe\", \"1\"]"), std::string::npos) << requests[0];
    // When the entry has lines, they are sent and no User-Agent is added.
    EXPECT_EQ(occurrences(requests[0], "[\"User-Agent\", "), 0u) << requests[0];
}

TEST_F(prefetch, CachedKeyIsNotFetched)
{
    OriginProcess origin;
    ASSERT_GT(origin.port, 0);
    cached_keys.insert(origin.url("/a.gif"));
    PREFETCH_QUEUE *entry = entry_for(origin.url("/a.gif"));
    // A key already in the cache returns 0 before any connection is made.
    EXPECT_EQ(protocol_prefetch(entry), 0);
    prefetch_queue_free(entry);
    EXPECT_TRUE(origin.lines("connect").empty());

    // The calling thread's slot must show plain service again, with no URL or method left behind.
    int slot = thread_find();
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[slot].state, THREAD_SERVICE);
    EXPECT_EQ(threads[slot].url, nullptr);
    EXPECT_EQ(threads[slot].method, nullptr);
    pthread_mutex_unlock(&threadlistlock);
}

TEST_F(prefetch, SlotShowsThePrefetchWhileItRunsAndIsRestoredAfterwards)
{
    OriginProcess origin;
    ASSERT_GT(origin.port, 0);
    int fetch_slot = -1;
    // Runs the fetch on its own slot. The origin delays the answer by 1500 ms, so the main thread
    // can see the prefetch while it is in progress.
    std::thread fetcher([&] {
        ThreadSlot slot;
        fetch_slot = thread_find();
        PREFETCH_QUEUE *entry = entry_for(origin.url("/delay=1500/a.gif"));
        protocol_prefetch(entry);
        prefetch_queue_free(entry);
        pthread_mutex_lock(&threadlistlock);
        EXPECT_EQ(threads[fetch_slot].state, THREAD_SERVICE);
        EXPECT_EQ(threads[fetch_slot].url, nullptr);
        EXPECT_EQ(threads[fetch_slot].method, nullptr);
        EXPECT_EQ(threads[fetch_slot].connection, nullptr);
        pthread_mutex_unlock(&threadlistlock);
    });

    thread_repo_t repo{};
    // Polls every 20 ms, about 2 s at most, until thread_report counts one prefetch.
    for (int i = 0; i < 100 && repo.prefetch == 0; i++) {
        usleep(20000);
        thread_report(&repo);
    }
    EXPECT_EQ(repo.prefetch, 1);
    pthread_mutex_lock(&threadlistlock);
    std::string ip, method, url;
    // The last slot in THREAD_PREFETCH state is read under the list lock. Only the fetcher is
    // expected to be in that state.
    for (int i = 0; i < THREADS_MAX; i++) {
        if (threads[i].state != THREAD_PREFETCH)
            continue;
        ip = threads[i].ip ? threads[i].ip : "";
        method = threads[i].method ? threads[i].method : "";
        url = threads[i].url ? threads[i].url : "";
    }
    pthread_mutex_unlock(&threadlistlock);
    EXPECT_EQ(ip, "0.0.0.0");
    EXPECT_EQ(method, "PREFETCH");
    EXPECT_EQ(url, origin.url("/delay=1500/a.gif"));
    fetcher.join();
}

// The same fetches into the real cache: what a whole exchange stores and
// pools, and what a failed one leaves behind.
class prefetch_cache : public prefetch {
protected:
    // Built with the fixture, before SetUp, so the port is already known when SetUp checks it.
    OriginProcess origin;

    void SetUp() override
    {
        prefetch::SetUp();
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        prefetch_cache_exists = prefetch_cache_exists_real;
        // Emptying the pool first makes pooled() count only this test's sockets.
        serverpool_get()->Clean(1);
        ASSERT_GT(origin.port, 0);
    }

    void TearDown() override
    {
        serverpool_get()->Clean(1);
        cache_test_teardown();
        prefetch::TearDown();
    }

    int fetch(const std::string &path, uint32_t size_limit = PREFETCH_UNLIMITED)
    {
        PREFETCH_QUEUE *entry = entry_for(origin.url(path));
        entry->size_limit = size_limit;
        int result = protocol_prefetch(entry);
        prefetch_queue_free(entry);
        return result;
    }

    bool cached(const std::string &path) { return cache_section->exists(origin.url(path).c_str()) == 1; }

    // Reads the pool's size under its mutex, as other threads may touch the list.
    size_t pooled()
    {
        ServerPool *pool = serverpool_get();
        pthread_mutex_lock(&pool->mutex);
        size_t n = pool->list.size();
        pthread_mutex_unlock(&pool->mutex);
        return n;
    }

    // Points to exists_in_cache, which is defined after the class and swapped into the hook by
    // SetUp.
    static int (*const prefetch_cache_exists_real)(const char *key);
};

int exists_in_cache(const char *key)
{
    return cache_section->exists(key);
}

int (*const prefetch_cache::prefetch_cache_exists_real)(const char *key) = exists_in_cache;

// The origin path segment that adds a Cache-Control max-age of 600; %3D is an encoded '='.
const std::string MAXAGE = "/header=Cache-Control:max-age%3D600";

TEST_F(prefetch_cache, WholeFetchIsStoredAsPrefetchedAndItsSocketPooled)
{
    // A full 300-byte body is stored complete and marked prefetched, and its socket goes back to
    // the pool.
    EXPECT_EQ(fetch(MAXAGE + "/bytes=300/a.gif"), 1);
    ASSERT_TRUE(cached(MAXAGE + "/bytes=300/a.gif"));
    CACHEMAP *entry = cache_find(origin.url(MAXAGE + "/bytes=300/a.gif").c_str());
    EXPECT_TRUE(cache_section->flag_get(entry) & CACHE_PREFETCHED);
    EXPECT_FALSE(cache_section->flag_get(entry) & CACHE_WRITING);
    EXPECT_EQ(memory_cache_body(origin.url(MAXAGE + "/bytes=300/a.gif")).size(), 300u);
    EXPECT_EQ(pooled(), 1u);

    EXPECT_EQ(fetch(MAXAGE + "/bytes=10/b.gif"), 1);
    // The second fetch reuses the pooled socket, so there is still one connect. The third is
    // answered from the cache and never reaches the origin.
    EXPECT_EQ(origin.lines("connect").size(), 1u);
    EXPECT_EQ(fetch(MAXAGE + "/bytes=10/b.gif"), 0);
    EXPECT_EQ(origin.lines("request").size(), 2u);
}

// A body cut by the size limit or by the server is not kept as complete,
// and its socket, with bytes still unread, never goes back to the pool.
TEST_F(prefetch_cache, FailedFetchIsNotStoredAndItsSocketNotPooled)
{
    struct Case {
        const char *label;
        std::string path;
        uint32_t size_limit;
    };
    // Two bodies are cut at 4096 bytes, one chunked and one sized by length. The third server
    // sends 600 of 1000 promised bytes. Each fetch still returns 1.
    const Case cases[] = {
        { "size limit, chunked", MAXAGE + "/bytes=65536/frame=chunked/big.bin", 4096 },
        { "size limit, length", MAXAGE + "/bytes=65536/big2.bin", 4096 },
        { "server closes early", MAXAGE + "/cl=1000/bytes=600/cut.bin", PREFETCH_UNLIMITED },
    };
    // The cases share one cache and pool. Each must leave the pool as empty as it found it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fetch(c.path, c.size_limit), 1);
        EXPECT_FALSE(cached(c.path));
        EXPECT_EQ(pooled(), 0u);
    }
}

TEST_F(prefetch_cache, ReusedSocketWithABadReplyIsNotPooledAgain)
{
    EXPECT_EQ(fetch(MAXAGE + "/a.gif"), 1);
    EXPECT_EQ(pooled(), 1u);
    // The bad reply comes on the reused connection 1, and that socket is dropped. The next fetch
    // opens connection 2.
    EXPECT_EQ(fetch("/status=000/bad.gif"), 1);
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(fetch(MAXAGE + "/c.gif"), 1);

    std::vector<std::string> requests = origin.lines("request");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].find("\"conn\": 1"), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].find("\"conn\": 2"), std::string::npos) << requests[2];
}

TEST_F(prefetch_cache, KeyTheCacheHoldsInAnyStateIsNotQueued)
{
    // In each state tried, the entry is closed incomplete only for CACHE_WRITING. Any other flag
    // is set afterwards, and every state still refuses the add with one debug line.
    const uint32_t states[] = { 0, CACHE_INVALID, CACHE_WRITING, CACHE_EXPIRED };
    for (uint32_t flags : states) {
        SCOPED_TRACE(flags);
        cache_table_clear();
        CACHEMAP *entry = cache_section->cache_open(&connection, "http://h:80/x",
                                                    "HTTP/1.1 200 OK\r\n\r\n", CACHE_WRITING);
        ASSERT_NE(entry, nullptr);
        cache_section->add(entry, "body", 4);
        cache_section->cache_close(entry, !(flags & CACHE_WRITING));
        if (flags & ~CACHE_WRITING)
            cache_section->flag_set(cache_find("http://h:80/x"), flags & ~CACHE_WRITING);
        std::string out = printed([&] { add("http://h/x"); });
        EXPECT_EQ(prefetch_section->queue_count(), 0);
        EXPECT_EQ(occurrences(out, "debug: prefetch: url already cached"), 1u) << out;
    }
}

} // namespace
