// The status pages on hand-built data: the transferring threads and the
// client pool, the DNS cache on a fixed clock, the request's two header
// lists, the server pool on a fixed clock, the statistics, the log ring
// (clear, resize, filter), the prefetch queue and the URL blacklist search.
// Every hostile text must come back escaped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "globals.h"
#include "hash.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "prefetch.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "statuspages.h"
#include "threads.h"
#include "urlbl.h"

#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Every status page tested here has this shape: it writes into the Filebuf, reads its arguments
// from the CGIMap, and gets the connection, which is null for the pages that do not look at the
// request.
typedef void (*page_function_t)(Filebuf *, CGIMap &, CONNECTION_T *);

// Parses the argument string (null when a test passes none) into a CGIMap, runs the page into a
// fresh Filebuf and copies page.size bytes out, so the text is exactly what the page wrote; a null
// buffer is read from an empty literal instead.
std::string run_page(page_function_t function, const char *arguments,
                     CONNECTION_T *connection = nullptr)
{
    CGIMap map(arguments);
    Filebuf page;

    function(&page, map, connection);
    return std::string(page.data != nullptr ? page.data : "", page.size);
}

// How often what occurs in text.
int occurrences(const std::string &text, const std::string &what)
{
    // The search restarts one byte after each hit, so overlapping hits count: "aa" occurs twice in
    // "aaa".
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The data rows of a page, in order, as their markup.
std::vector<std::string> data_rows(const std::string &page)
{
    // Each row runs from its "<tr class=\"list" up to, but not including, its "</tr>", so expected
    // rows in the tests end in "</td>". Heading rows have a class containing "listhead" and are
    // skipped. If a row has no "</tr>", it takes the rest of the page and the next search starts
    // at npos, which ends the loop.
    std::vector<std::string> rows;
    size_t at = 0;

    while ((at = page.find("<tr class=\"list", at)) != std::string::npos) {
        size_t end = page.find("</tr>", at);
        std::string row = page.substr(at, end - at);
        if (row.find("listhead") == std::string::npos)
            rows.push_back(row);
        at = end;
    }
    return rows;
}

// No "<" of a hostile probe may survive unescaped.
void expect_no_probe(const std::string &page)
{
    // The page's own markup must contain none of these either, so this check suits only pages
    // without bold or italic headings. The connections page, which prints "<b>Client pool</b>", is
    // not checked with it. The "\"<" probe catches a quote that closes an attribute value followed
    // by new markup.
    for (const char *probe : {"<b>", "<i>", "<script>", "\"<"})
        EXPECT_EQ(page.find(probe), std::string::npos) << probe << " in " << page;
}

// Each test starts from freshly created global state, with the log captured at these three levels.
// The prefetch test below counts a captured line, and the log page tests read the captured ring.
class StatusPages : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        global_create();
        log_capture.start(LOG_ALWAYS | LOG_PREFETCH | LOG_ERROR);
    }
};

// -- "/connections" ------------------------------------------------------

// Fills slots of the thread table for a test and frees them afterwards.
class ThreadRows {
public:
    // Frees the copied strings of every slot this object set and marks those slots THREAD_FREE
    // again, under the same lock the page reads with. This keeps later tests from seeing the rows.
    ~ThreadRows()
    {
        pthread_mutex_lock(&threadlistlock);
        for (int index : used) {
            thread_slot_t &slot = threads[index];
            free(slot.ip);
            free(slot.url);
            free(slot.method);
            slot.ip = slot.url = slot.method = nullptr;
            slot.state = THREAD_FREE;
            slot.clientid = 0;
            slot.requests = 0;
        }
        pthread_mutex_unlock(&threadlistlock);
    }

    // The slot gets its own xstrdup copies, which the destructor frees. A null ip, method or url
    // stays null; the page prints a null method or url as NONE (client 44 below).
    void set(int index, int state, uint32_t clientid, const char *ip, int requests,
             const char *method, const char *url)
    {
        pthread_mutex_lock(&threadlistlock);
        thread_slot_t &slot = threads[index];
        slot.state = state;
        slot.clientid = clientid;
        slot.ip = ip != nullptr ? xstrdup(ip) : nullptr;
        slot.requests = requests;
        slot.method = method != nullptr ? xstrdup(method) : nullptr;
        slot.url = url != nullptr ? xstrdup(url) : nullptr;
        pthread_mutex_unlock(&threadlistlock);
        used.push_back(index);
    }

private:
    // The slot indices given to set, in call order, for the destructor to reset.
    std::vector<int> used;
};

// Only THREAD_BUSY and THREAD_PREFETCH slots are listed. The IDLE and SERVICE slots 9001 and 9002
// must not appear. Row classes alternate by listed position, not by slot index: 9000, 9003 and
// 9004 come out even, odd, even.
TEST_F(StatusPages, ConnectionsListOnlyBusyAndPrefetchingSlotsThenTheClientPool)
{
    ThreadRows slots;
    // High slots no other thread of this binary takes.
    slots.set(9000, THREAD_BUSY, 41, "127.0.0.2", 3, "GET", "http://o.test:80/a");
    slots.set(9001, THREAD_IDLE, 42, "127.0.0.3", 1, "GET", "http://idle.test:80/");
    slots.set(9002, THREAD_SERVICE, 43, "127.0.0.4", 1, "GET", "http://service.test:80/");
    slots.set(9003, THREAD_PREFETCH, 44, "127.0.0.5", 0, nullptr, nullptr);
    slots.set(9004, THREAD_BUSY, 45, "127.0.0.6", 7, "<i>M</i>", "http://o.test:80/<b>\"x");
    // The client pool is swapped for an empty one so its section has known content. It is put back
    // before any assertion, because a failing ASSERT returns at once and would leave the test's
    // pool installed.
    ClientPool *pool = new ClientPool();
    ClientPool *saved = global->clientpool;
    global->clientpool = pool;

    std::string page = run_page(interface_page_connections, nullptr);

    global->clientpool = saved;
    delete pool;
    EXPECT_NE(page.find("<td colspan=\"5\" align=\"center\">Transferring</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td>"
                        "<td>URL</td>"),
              std::string::npos);
    // Rows are cut off at "Client pool", so only the transferring table is counted.
    std::vector<std::string> rows = data_rows(page.substr(0, page.find("Client pool")));
    ASSERT_EQ(rows.size(), 3u) << page;
    EXPECT_EQ(rows[0], "<tr class=\"listeven\"><td>41</td><td>127.0.0.2</td><td>3</td>"
                       "<td>GET</td><td>http://o.test:80/a</td>");
    EXPECT_EQ(rows[1], "<tr class=\"listodd\"><td>44</td><td>127.0.0.5</td><td>0</td>"
                       "<td>NONE</td><td>NONE</td>");
    EXPECT_EQ(rows[2], "<tr class=\"listeven\"><td>45</td><td>127.0.0.6</td><td>7</td>"
                       "<td>&lt;i&gt;M&lt;/i&gt;</td>"
                       "<td>http://o.test:80/&lt;b&gt;&quot;x</td>");
    EXPECT_EQ(page.find("idle.test"), std::string::npos);
    EXPECT_EQ(page.find("service.test"), std::string::npos);
    EXPECT_NE(page.find("<b>Client pool</b>"), std::string::npos);
    EXPECT_LT(page.find("Transferring"), page.find("Client pool"));
}

// -- "/dnscache" ---------------------------------------------------------

time_t fixed_dns_now(time_t *now)
{
    // Has the shape of time(): it stores the fixed second through a non-null pointer and also
    // returns it.
    if (now != nullptr)
        *now = 1700000100;
    return 1700000100;
}

TEST_F(StatusPages, DnsCacheRowsHaveAgesFromTheCacheClockAndEscapedNames)
{
    // With the clock at 1700000100, the entry stamped 1700000000 is 100 s old and the one stamped
    // 1700000095 is 5 s old. The default calls are restored at 344, before any assertion.
    network_calls.time_call = fixed_dns_now;
    pthread_mutex_lock(&global->dnscache_lock);
    HASH_ENTRY *hostile = hash_insert(global->dnscache, "x<b>y.test", xstrdup("127.0.0.1"));
    hostile->time = 1700000000;
    HASH_ENTRY *plain = hash_insert(global->dnscache, "plain.test", xstrdup("192.0.2.7"));
    plain->time = 1700000095;
    pthread_mutex_unlock(&global->dnscache_lock);

    std::string page = run_page(interface_page_dnscache, nullptr);

    pthread_mutex_lock(&global->dnscache_lock);
    // Both keys are purged so later tests see the cache without these entries.
    hash_purge(global->dnscache, "x<b>y.test");
    hash_purge(global->dnscache, "plain.test");
    pthread_mutex_unlock(&global->dnscache_lock);
    network_calls = network_calls_default;

    EXPECT_NE(page.find("<td>Hostname</td><td>IP address</td><td>Age</td>"), std::string::npos);
    std::vector<std::string> rows = data_rows(page);
    ASSERT_EQ(rows.size(), 2u) << page;
    // Only the row classes are checked by position, since the cache decides which host comes
    // first. The contents are looked up anywhere in the page.
    EXPECT_EQ(rows[0].substr(0, 24), "<tr class=\"listeven\"><td");
    EXPECT_EQ(rows[1].substr(0, 23), "<tr class=\"listodd\"><td");
    EXPECT_NE(page.find("<td>x&lt;b&gt;y.test</td><td>127.0.0.1</td><td>100</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td>plain.test</td><td>192.0.2.7</td><td>5</td>"), std::string::npos);
    expect_no_probe(page);
}

// -- "/headers" ----------------------------------------------------------

TEST_F(StatusPages, HeadersShowTheLinesAsTheyCameAndAsTheFilterLeftThem)
{
    CONNECTION_T *connection = connection_new();
    connection->request = header_new();
    connection->request->lines = {HTTP_HEADER{1, "X-Evil", "<script>x</script>"},
                                  HTTP_HEADER{1, "X-Drop", "1"},
                                  HTTP_HEADER{1, "Host<b>", "h\"q"}};

    // The first run has no HEADER_FILTERED flag. The second sets it and gives the filtered list
    // only X-Evil, so X-Drop may appear only in the unfiltered half.
    std::string unfiltered_run = run_page(interface_page_headers, nullptr, connection);
    connection->request->flags |= HEADER_FILTERED;
    connection->request->filtered_lines = {HTTP_HEADER{1, "X-Evil", "<script>x</script>"}};
    std::string filtered_run = run_page(interface_page_headers, nullptr, connection);
    connection_test_free(connection);

    // Before any filter ran, both lists hold every line.
    EXPECT_EQ(occurrences(unfiltered_run, "<td>X-Drop</td>"), 2);
    // The brackets make the split land on the "Filtered" heading itself: ">Unfiltered<" contains
    // "Filtered<" but not ">Filtered<".
    size_t split = filtered_run.find(">Filtered<");
    ASSERT_NE(split, std::string::npos);
    std::string unfiltered = filtered_run.substr(0, split);
    std::string filtered = filtered_run.substr(split);
    EXPECT_NE(unfiltered.find(">Unfiltered<"), std::string::npos);
    EXPECT_NE(unfiltered.find("<td>Type</td><td>Value</td>"), std::string::npos);
    EXPECT_NE(filtered.find("<td>Type</td><td>Value</td>"), std::string::npos);
    EXPECT_NE(unfiltered.find("<tr class=\"listeven\"><td>X-Evil</td>"
                              "<td>&lt;script&gt;x&lt;/script&gt;</td></tr>"),
              std::string::npos);
    EXPECT_NE(unfiltered.find("<tr class=\"listodd\"><td>X-Drop</td><td>1</td></tr>"),
              std::string::npos);
    EXPECT_NE(unfiltered.find("<td>Host&lt;b&gt;</td><td>h&quot;q</td>"), std::string::npos);
    EXPECT_EQ(filtered.find("X-Drop"), std::string::npos);
    EXPECT_NE(filtered.find("<td>X-Evil</td>"), std::string::npos);
    expect_no_probe(filtered_run);
}

// -- "/pool" -------------------------------------------------------------

time_t fixed_pool_now(void)
{
    // Rows are added at this second and shown at 1700000042, so each row's age is 42.
    return 1700000000;
}

time_t later_pool_now(void)
{
    return 1700000042;
}

TEST_F(StatusPages, PoolRowsShowNoneForAConnectionWithoutUserAndAgesFromThePoolClock)
{
    // The pool clock is a replaceable function pointer. It is restored, and both peer ends closed,
    // before any assertion can return early.
    time_t (*saved_clock)(void) = serverpool_clock;
    ServerPool *pool = serverpool_get();
    int peer1 = -1, peer2 = -1;

    serverpool_clock = fixed_pool_now;
    // The first entry has no username and is shown as "(none)". The second carries a password,
    // which must never appear on the page (checked at 433).
    pool->Add(socket_pair_new(&peer1), "http", "x<b>y.test", 8080, nullptr, nullptr,
              SERVERPOOL_ANY_OWNER);
    pool->Add(socket_pair_new(&peer2), "ftp", "files.test", 21, "u<i>", "secret",
              SERVERPOOL_ANY_OWNER);
    serverpool_clock = later_pool_now;

    std::string page = run_page(interface_page_pool, nullptr);

    pool->Clean(1);
    serverpool_clock = saved_clock;
    close(peer1);
    close(peer2);
    EXPECT_NE(page.find("<td>Protocol</td><td>Host</td><td>Port</td><td>Username</td>"
                        "<td>Age</td>"),
              std::string::npos);
    std::vector<std::string> rows = data_rows(page);
    ASSERT_EQ(rows.size(), 2u) << page;
    EXPECT_EQ(rows[0], "<tr class=\"listeven\"><td>http</td><td>x&lt;b&gt;y.test</td>"
                       "<td>8080</td><td>(none)</td><td>42</td>");
    EXPECT_EQ(rows[1], "<tr class=\"listodd\"><td>ftp</td><td>files.test</td><td>21</td>"
                       "<td>u&lt;i&gt;</td><td>42</td>");
    EXPECT_EQ(page.find("secret"), std::string::npos);
}

// -- "/stats" ------------------------------------------------------------

TEST_F(StatusPages, StatsShowTheGlobalSetInAList)
{
    // A private set with one hosts counter at 3, whose name carries markup, stands in for the
    // global set during the page run.
    Stats *stats = new Stats();
    Stats *saved = global->stats;
    stats->AddGroup("hosts", 1);
    stats->AddCounter("hosts", "x<b>y.test", STAT_COUNT);
    stats->Increment("hosts", "x<b>y.test", 3);
    global->stats = stats;

    std::string page = run_page(interface_page_stats, nullptr);

    global->stats = saved;
    stats->count = 0;   // the one reference the set was made with
    delete stats;
    // rfind from position 0 can only match at the very start, so this checks that the page begins
    // with the list table.
    EXPECT_EQ(page.rfind("<table class=\"list\">\n", 0), 0u) << page;
    EXPECT_NE(page.find("hosts"), std::string::npos);
    EXPECT_NE(page.find("x&lt;b&gt;y.test"), std::string::npos);
    expect_no_probe(page);
}

// -- "/log" --------------------------------------------------------------

TEST(StatusLogSize, SizeArgumentTable)
{
    // Per this table, the argument is read as a leading integer. Empty and negative text mean
    // STATUS_LOG_SIZE_KEEP, non-numeric text gives 0, trailing text is ignored, a leading space is
    // accepted, and overflow gives INT_MAX (or KEEP when negative).
    struct {
        const char *text;
        int size;
    } cases[] = {
        {"", STATUS_LOG_SIZE_KEEP}, {"5", 5},   {"0", 0},
        {"-5", STATUS_LOG_SIZE_KEEP}, {"abc", 0}, {"12abc", 12},
        {" 7", 7}, {"99999999999", INT_MAX}, {"-99999999999", STATUS_LOG_SIZE_KEEP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(status_log_size(c.text), c.size);
    }
}

// Cases shrink the ring to 5 or 0 lines, so TearDown restores the full capacity for the tests and
// log captures that follow.
class StatusLog : public StatusPages {
protected:
    void TearDown() override { logbuffer_resize(log_ring(), LOGBUFFER_CAPACITY); }

    // Each line is logged at LOG_ALWAYS, which the fixture captures, so it lands in the ring.
    static void lines(int n)
    {
        for (int i = 0; i < n; i++)
            putlog(LOG_ALWAYS, "status line %d", i);
    }

    // Read under the ring's read lock, the same lock resizing takes.
    static int capacity()
    {
        LOGBUFFER *ring = log_ring();
        pthread_rwlock_rdlock(&ring->lock);
        int value = ring->capacity;
        pthread_rwlock_unlock(&ring->lock);
        return value;
    }
};

// Each case starts from 8 lines in a full-size ring. "size=5" keeps 5 of them and "size=abc" reads
// as 0, emptying the ring. "size=-5" means keep. "clear=ON" is not "on", so it clears nothing.
// With "clear=on&size=5" the ring ends empty with capacity 5. The form always echoes the capacity
// in force after the page.
TEST_F(StatusLog, ClearThenResizeAndSizesThatChangeNothing)
{
    struct {
        const char *arguments;
        int count;      // ring lines after the page
        int capacity;   // ring capacity after the page
    } cases[] = {
        {"clear=on&size=5", 0, 5},
        {"size=5", 5, 5},
        {"size=0", 0, 0},
        {"size=-5", 8, LOGBUFFER_CAPACITY},
        {"size=abc", 0, 0},
        {"clear=ON", 8, LOGBUFFER_CAPACITY},
        {"clear=on", 0, LOGBUFFER_CAPACITY},
        {"", 8, LOGBUFFER_CAPACITY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        // The reset runs before each page, so each case's counts depend only on its own arguments.
        logbuffer_resize(log_ring(), LOGBUFFER_CAPACITY);
        logbuffer_clear(log_ring());
        lines(8);

        std::string page = run_page(interface_page_log, c.arguments);

        EXPECT_EQ(static_cast<int>(ring_texts().size()), c.count);
        EXPECT_EQ(capacity(), c.capacity);
        EXPECT_NE(page.find("name=\"size\" size=\"10\" value=\"" + std::to_string(c.capacity) +
                            "\""),
                  std::string::npos)
            << page;
        // With no pattern, every line in the ring appears on the page exactly once.
        EXPECT_EQ(occurrences(page, "status line "), c.count);
    }
}

TEST_F(StatusLog, FormAndLinesNewestFirstFilteredByAPattern)
{
    lines(4);
    putlog(LOG_ALWAYS, "referer <script>x</script>");

    std::string all = run_page(interface_page_log, nullptr);
    std::string some = run_page(interface_page_log, "pattern=STATUS%20LINE%20[13]");

    EXPECT_NE(all.find("<form action=\"log\" method=\"POST\"><table class=\"bigdialog\">"),
              std::string::npos);
    EXPECT_NE(all.find("<tr class=\"dialoghead\"><td colspan=\"2\">Regular expression match"),
              std::string::npos);
    EXPECT_NE(all.find("Log buffer size:"), std::string::npos);
    EXPECT_NE(all.find("Clear:</td><td><input type=\"checkbox\" name=\"clear\">"),
              std::string::npos);
    EXPECT_NE(all.find("name=\"pattern\" size=\"80\" value=\"\""), std::string::npos);
    EXPECT_NE(all.find("<input type=\"submit\" value=\"Submit\">"), std::string::npos);
    EXPECT_LT(all.find("status line 3"), all.find("status line 0"));
    EXPECT_LT(all.find("referer &lt;script&gt;"), all.find("status line 3"));
    EXPECT_EQ(occurrences(some, "status line "), 2);
    EXPECT_NE(some.find("status line 3"), std::string::npos);
    EXPECT_NE(some.find("status line 1"), std::string::npos);
    EXPECT_NE(some.find("value=\"STATUS LINE [13]\""), std::string::npos);
    std::vector<std::string> rows = data_rows(all);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 21), "<tr class=\"listeven\">");
    EXPECT_EQ(rows[1].substr(0, 20), "<tr class=\"listodd\">");
    expect_no_probe(all);
}

TEST_F(StatusLog, APatternThatDoesNotCompileShowsEveryLineAndComesBackEscaped)
{
    lines(3);

    // The argument decodes to an unbalanced "(" followed by a quote and markup. The pattern cannot
    // compile, so no filter applies and all three lines show, while the echoed pattern comes back
    // escaped.
    std::string page = run_page(interface_page_log, "pattern=(%22%3E%3Ci%3E");

    EXPECT_EQ(occurrences(page, "status line "), 3);
    EXPECT_NE(page.find("value=\"(&quot;&gt;&lt;i&gt;\""), std::string::npos) << page;
    expect_no_probe(page);
}

// -- "/prefetch" ---------------------------------------------------------

std::vector<std::string> cached;

int nothing_cached(const char *key)
{
    for (const std::string &k : cached)
        if (k == key)
            return 1;
    return 0;
}

class StatusPrefetch : public StatusPages {
protected:
    // The sections configuration is loaded once for the process. Each test then gets the cache
    // check replaced and a new enabled section with threads 0, a queue of 100 and hostlimit 0,
    // published through prefetch_section.
    void SetUp() override
    {
        StatusPages::SetUp();
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        saved_exists = prefetch_cache_exists;
        prefetch_cache_exists = nothing_cached;
        cached = {"http://cached.test:80/"};
        section = new PrefetchSection();
        section->enabled = 1;
        section->threads = 0;
        section->queuesize = 100;
        section->hostlimit = 0;
        prefetch_section = section;
    }
    void TearDown() override
    {
        // The global pointer is cleared before the section is deleted, so it never points at freed
        // memory.
        prefetch_section = nullptr;
        delete section;
        prefetch_cache_exists = saved_exists;
    }

    PrefetchSection *section = nullptr;
    int (*saved_exists)(const char *) = nullptr;
};

// Only the first two URLs may enter the queue. The rest are a duplicate, a cached URL, non-URLs, a
// port above 65535, a URL with CR LF, and an empty value.
TEST_F(StatusPrefetch, AddedUrlsAreListedInQueueOrderAndBadOnesIgnored)
{
    const char *arguments[] = {
        "queue=http://127.0.0.1:8080/%3Cb%3Ex",
        "queue=http://two.test/p",
        "queue=http://127.0.0.1:8080/%3Cb%3Ex",   // already queued
        "queue=http://cached.test/",              // already cached
        "queue=not%20a%20url",
        "queue=http://",
        "queue=http://h:99999/",
        "queue=http://crlf.test/a%0D%0AX:%20y",
        "queue=",
        "",
    };
    std::string page;
    for (const char *a : arguments) {
        SCOPED_TRACE(a);
        // Each run overwrites page; only the last one, with no arguments, is checked, and it lists
        // the queue.
        page = run_page(interface_page_prefetch, a);
    }

    ASSERT_EQ(section->queue_count(), 2);
    std::vector<std::string> rows = data_rows(page);
    ASSERT_EQ(rows.size(), 2u) << page;
    // The queued URL was percent-decoded and is escaped on output. two.test gains its explicit
    // port 80, as the cache keys above do.
    EXPECT_EQ(rows[0], "<tr class=\"listeven\"><td>http://127.0.0.1:8080/&lt;b&gt;x</td>");
    EXPECT_EQ(rows[1], "<tr class=\"listodd\"><td>http://two.test:80/p</td>");
    EXPECT_NE(page.find("<form action=\"prefetch\" method=\"POST\">"), std::string::npos);
    EXPECT_NE(page.find("<td colspan=\"2\">Add URL to prefetch queue</td>"), std::string::npos);
    EXPECT_NE(page.find("name=\"queue\" size=\"80\" value=\"\""), std::string::npos);
    EXPECT_LT(page.find("Add URL to prefetch queue"), page.find("two.test"));
    expect_no_probe(page);
}

TEST_F(StatusPrefetch, AFullQueueKeepsItsEntriesAndThePageStillAnswers)
{
    // With room for one entry, the second add is refused. The queue still holds one.test, and the
    // refusal is logged once to the captured ring.
    section->queuesize = 1;

    run_page(interface_page_prefetch, "queue=http://one.test/");
    std::string page = run_page(interface_page_prefetch, "queue=http://two.test/");

    EXPECT_EQ(section->queue_count(), 1);
    EXPECT_EQ(data_rows(page).size(), 1u);
    EXPECT_EQ(ring_lines_with("cannot add this request into prefetch queue"), 1);
}

// -- "/urlbl" ------------------------------------------------------------

class StatusUrlbl : public StatusPages {
protected:
    void SetUp() override
    {
        StatusPages::SetUp();
        if (sectionxml == nullptr) {
            ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        }
        // mkdtemp rewrites the X's in this buffer in place; root keeps the resulting directory
        // name.
        char name[] = "/tmp/status-urlbl.XXXXXX";
        root = mkdtemp(name);
        // The tree holds eleven categories: ads (domains and URLs), "cat<b>" (a name with markup),
        // and c0 to c8.
        file("ads/domains", "evil\"<i>.test\nwhole.test\n");
        file("ads/urls", "host.test/<b>p\nhost.test/q\n");
        file("cat<b>/domains", "other.test\n");
        for (int i = 0; i < 9; i++)
            file("c" + std::to_string(i) + "/domains", "c.test\n");
        section = new URLBLSection();
        std::string xml = "<tallowfen><urlblacklist><enabled>true</enabled>"
                          "<policy>deny-first</policy><directory>" + root +
                          "</directory><page></page></urlblacklist></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        // The section is configured from the XML, with deny-first policy and the temporary
        // directory, and both load calls run before it is published.
        section->load(&doc, 1);
        section->load();
        urlbl_section = section;
    }
    void TearDown() override
    {
        urlbl_section = nullptr;
        delete section;
        fs::remove_all(root);
    }

    // Creates any missing parent directories, so category paths like "ads/domains" can be written
    // directly.
    void file(const std::string &relative, const std::string &text)
    {
        fs::create_directories(fs::path(root + "/" + relative).parent_path());
        write_file(root + "/" + relative, text);
    }

    std::string root;
    URLBLSection *section = nullptr;
};

// All eleven categories start checked. Eleven boxes at eight a row make two rows. Names sort by
// byte: "c8" precedes "cat<b>" because '8' sorts before 'a'. The domain text is still echoed, but
// no result table appears.
TEST_F(StatusUrlbl, FirstVisitChecksEveryCategoryAndListsNothing)
{
    // Arguments without show=true (a search posted elsewhere) change nothing.
    std::string page = run_page(interface_page_urlbl, "ads=on&domain=evil");

    EXPECT_NE(page.find("<form action=\"urlbl\" method=\"POST\">"), std::string::npos);
    EXPECT_NE(page.find("<td colspan=\"2\">Search URL blacklist</td>"), std::string::npos);
    EXPECT_NE(page.find("<table class=\"checklist\">"), std::string::npos);
    EXPECT_EQ(occurrences(page, "type=\"checkbox\""), 11);
    EXPECT_EQ(occurrences(page, "\" checked>"), 11);
    EXPECT_NE(page.find("<input type=\"checkbox\" name=\"cat&lt;b&gt;\" checked> cat&lt;b&gt;"),
              std::string::npos);
    // Eight to a row, in name order.
    size_t checklist = page.find("checklist");
    EXPECT_EQ(occurrences(page.substr(checklist, page.find("</table>", checklist) - checklist),
                          "<tr>"),
              2);
    EXPECT_LT(page.find("name=\"ads\""), page.find("name=\"c0\""));
    EXPECT_LT(page.find("name=\"c8\""), page.find("name=\"cat&lt;b&gt;\""));
    EXPECT_NE(page.find("<input type=\"hidden\" name=\"show\" value=\"true\">"),
              std::string::npos);
    EXPECT_NE(page.find("name=\"domain\" size=\"80\" value=\"evil\""), std::string::npos);
    EXPECT_EQ(page.find("<td>Category</td>"), std::string::npos);
    EXPECT_TRUE(data_rows(page).empty());
    expect_no_probe(page);
}

TEST_F(StatusUrlbl, SearchListsTheSelectedCategoriesOnly)
{
    // Only ads is selected. A domains-file entry lists with path "/". A URL entry is split at its
    // first slash into host and path. The expected order is by domain, then path, not file order.
    std::string page = run_page(interface_page_urlbl, "show=true&ads=on");

    EXPECT_EQ(occurrences(page, "\" checked>"), 1);
    EXPECT_NE(page.find("name=\"ads\" checked>"), std::string::npos);
    EXPECT_NE(page.find("<td>Category</td><td>Domain</td><td>Path</td>"), std::string::npos);
    std::vector<std::string> rows = data_rows(page);
    ASSERT_EQ(rows.size(), 4u) << page;
    EXPECT_EQ(rows[0], "<tr class=\"listeven\"><td>ads</td><td>evil&quot;&lt;i&gt;.test</td>"
                       "<td>/</td>");
    EXPECT_EQ(rows[1], "<tr class=\"listodd\"><td>ads</td><td>host.test</td>"
                       "<td>/&lt;b&gt;p</td>");
    EXPECT_EQ(rows[2], "<tr class=\"listeven\"><td>ads</td><td>host.test</td><td>/q</td>");
    EXPECT_EQ(rows[3], "<tr class=\"listodd\"><td>ads</td><td>whole.test</td><td>/</td>");
    EXPECT_EQ(page.find("other.test"), std::string::npos);
    expect_no_probe(page);
}

// "HOST" matches host.test, so domain matching is expected to ignore case. "^/$" selects just the
// two whole-domain rows, whose path is "/". Patterns that do not compile, like "(", filter
// nothing. An unknown category or "show=TRUE" lists no rows.
TEST_F(StatusUrlbl, DomainAndFileExpressionsFilterAndTheWholeHostRowNeedsSlash)
{
    struct {
        const char *arguments;
        std::vector<std::string> paths;   // the listed hosts' paths, in order
    } cases[] = {
        {"show=true&ads=on&file=q", {"/q"}},
        {"show=true&ads=on&file=%5E/$", {"/", "/"}},
        {"show=true&ads=on&domain=HOST", {"/&lt;b&gt;p", "/q"}},
        {"show=true&ads=on&domain=whole&file=x", {}},
        {"show=true&ads=on&domain=(&file=(", {"/", "/&lt;b&gt;p", "/q", "/"}},
        {"show=true&cat%3Cb%3E=on", {"/"}},
        {"show=true&nosuch=on", {}},
        {"show=TRUE&ads=on", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string page = run_page(interface_page_urlbl, c.arguments);
        std::vector<std::string> rows = data_rows(page);
        ASSERT_EQ(rows.size(), c.paths.size()) << page;
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(rows[i].substr(rows[i].rfind("<td>") + 4), c.paths[i] + "</td>");
        expect_no_probe(page);
    }
}

TEST_F(StatusUrlbl, EchoedSearchTextsAreEscaped)
{
    // show=true without any category selects none, so no box is checked. Both search texts come
    // back escaped in their fields.
    std::string page = run_page(interface_page_urlbl,
                                "show=true&domain=%22%3E%3Cb%3E&file=%3Cscript%3E");

    EXPECT_NE(page.find("name=\"domain\" size=\"80\" value=\"&quot;&gt;&lt;b&gt;\""),
              std::string::npos);
    EXPECT_NE(page.find("name=\"file\" size=\"80\" value=\"&lt;script&gt;\""), std::string::npos);
    EXPECT_EQ(occurrences(page, "\" checked>"), 0);
    expect_no_probe(page);
}

}  // namespace
