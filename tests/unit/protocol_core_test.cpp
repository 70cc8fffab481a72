// The protocol core: the keep-alive tables, the encoded-content test, the
// rules deciding whether a response body is held whole (with a test
// processor answering stage 4), the buffer wait, the download limit, and
// against an origin in the test process: the reconnect of a dead pooled
// socket for a GET and a buffered POST, the streamed POST that is not
// retried, and a new connection that brings no answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "htmlstream.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "processors.h"
#include "proto_http.h"
#include "protocol.h"
#include "serverpool.h"
#include "socket.h"
#include "test_cache.h"
#include "test_origin.h"
#include "test_util.h"
#include "urlcommand.h"
#include "xml.h"

using namespace origin;

namespace {

// Parses a request head and runs header_complete only when parsing succeeded, so text that fails
// to parse gives nullptr, which the keep-alive table asserts against.
HEADER *request_of(const std::string &text)
{
    HEADER *h = http_header_parse_request(text.c_str());
    if (h != nullptr)
        header_complete(h);
    return h;
}

// Unlike request_of, the response head gets no header_complete step.
HEADER *response_of(const std::string &text)
{
    return http_header_parse_response(text.c_str());
}

// A bare connection record holding a request and a response.
struct Record {
    Record(const std::string &request, const std::string &response = "")
    {
        c = connection_new();
        c->ip = xstrdup("127.0.0.1");
        c->request = request_of(request);
        if (!response.empty())
            c->response = response_of(response);
    }
    // Frees what the tests hang on the record (both heads, the URL commands, an HTML stream, a
    // client socket) before connection_free, since each of them is reached only through c.
    ~Record()
    {
        http_header_free(c->request);
        http_header_free(c->response);
        url_command_free(c->url_commands);
        delete c->htmlstream;
        delete c->client;
        connection_free(c);
    }
    // Copying is deleted because the destructor frees everything c points at, so a copy would free
    // it all a second time.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    // Builds a one-entry URL command array ending in nullptr: the named command with no options,
    // in the shape url_command_free takes. The cases use it for "process", "raw" and "htmltree".
    void command(const char *name)
    {
        c->url_commands = static_cast<url_command_t **>(xmalloc(2 * sizeof(url_command_t *)));
        c->url_commands[0] = static_cast<url_command_t *>(xmalloc(sizeof(url_command_t)));
        c->url_commands[0]->name = xstrdup(name);
        c->url_commands[0]->options = nullptr;
        c->url_commands[1] = nullptr;
    }

    // Owned by the record and freed in the destructor.
    CONNECTION_T *c;
};

// The answer the test processor gives; each case sets it just before calling buffer_check.
int stage4_answer = 0;
// Counts calls to the test processor and is reset in SetUp.
int stage4_calls = 0;

// Registered as a PROCESSOR_BUFFCHECK processor. It ignores the connection and body and returns
// stage4_answer, so a case decides whether stage 4 asks for the body to be held.
int stage4_test(CONNECTION_T *, Filebuf *)
{
    stage4_calls++;
    return stage4_answer;
}

// Registers the stage 4 processor after the base setup. Teardown removes it again, then cleans the
// server pool so sockets one test pooled are not taken by the next.
class ProtocolCore : public ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        stage4_answer = 0;
        stage4_calls = 0;
        // Added for every test, so buffer_check always reaches a stage 4 processor whose answer
        // the case controls.
        processors.Add(stage4_test, PROCESSOR_BUFFCHECK);
    }

    void TearDown() override
    {
        // Removed before the base teardown, so no later test sees a processor that reads this
        // file's counters.
        processors.Remove(stage4_test);
        serverpool_get()->Clean(1);
        ExchangeTest::TearDown();
    }
};

// Heads without the closing blank line, so a case can add header lines and then end the head with
// "\r\n".
const char *GET11 = "GET http://h:80/ HTTP/1.1\r\nHost: h\r\n";
const char *GET10 = "GET http://h:80/ HTTP/1.0\r\nHost: h\r\n";

/* ---------------------------------------------------------- keep-alive --- */

TEST_F(ProtocolCore, ClientKeepAliveTable)
{
    // Each case starts keepalive_client at 7, so a result of 0 or 1 shows the check wrote the
    // value rather than keeping it. Traced: CONNECT gives 0 even with keep-alive. A close in
    // either Connection or Proxy-Connection wins. HTTP/1.0 needs an explicit keep-alive. An
    // HTTP/1.1 request gives 1 only once a response saying keep-alive is present.
    struct {
        std::string request;
        std::string response;
        int keep;
    } cases[] = {
        {"CONNECT h:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n", "", 0},
        {std::string(GET11) + "Connection: close\r\nProxy-Connection: keep-alive\r\n\r\n", "", 0},
        {std::string(GET11) + "Proxy-Connection: close\r\nConnection: keep-alive\r\n\r\n", "", 0},
        {std::string(GET10) + "Proxy-Connection: keep-alive\r\n\r\n", "", 1},
        {std::string(GET10) + "Connection: Keep-Alive\r\n\r\n", "", 1},
        {std::string(GET11) + "\r\n", "", 0},
        {std::string(GET11) + "\r\n", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 1},
        {std::string(GET10) + "\r\n", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 0},
        {std::string(GET11) + "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 0},
    };
    for (const auto &t : cases) {
        Record r(t.request, t.response);
        ASSERT_NE(r.c->request, nullptr) << t.request;
        r.c->keepalive_client = 7;
        keepalive_check_client(r.c);
        EXPECT_EQ(r.c->keepalive_client, t.keep) << t.request << t.response;
    }
}

TEST_F(ProtocolCore, ServerKeepAliveTable)
{
    // Starting from keepalive_client 1, the server check can clear the client side too. A 200 with
    // neither a length nor chunking gives 0/0, and so does a 304 with no framing. A Connection or
    // Proxy-Connection close with a length clears only the server side. An HTTP/1.0 answer needs
    // an explicit keep-alive to stay open.
    struct {
        std::string response;
        int server;
        int client;  // keepalive_client after, from 1
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", 0, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, 0},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", 0, 0},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n", 1, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nProxy-Connection: keep-alive\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nProxy-Connection: close\r\n\r\n", 0, 1},
    };
    for (const auto &t : cases) {
        Record r(std::string(GET11) + "\r\n", t.response);
        r.c->keepalive_client = 1;
        keepalive_check_server(r.c);
        EXPECT_EQ(r.c->keepalive_server, t.server) << t.response;
        EXPECT_EQ(r.c->keepalive_client, t.client) << t.response;
    }
    // At least one of the cases writes the debug line for keepalive_server being set to 1.
    EXPECT_GE(native_count("debug: protocol: [IP:127.0.0.1] keepalive_server = 1"), 1);
}

TEST_F(ProtocolCore, AcceptsEncodedContentTable)
{
    // Tokens match regardless of letter case, and "x-gzip" with a q parameter counts. "br" alone
    // does not count. CONN_ENCODE_ASKED gives 0 even for a client that takes gzip, and a request
    // without the line writes the debug line checked below.
    struct {
        const char *line;
        uint32_t flags;
        int result;
    } cases[] = {
        {"Accept-Encoding: gzip\r\n", 0, 1},
        {"Accept-Encoding: br, DEFLATE\r\n", 0, 1},
        {"Accept-Encoding: x-GZIP;q=1\r\n", 0, 1},
        {"Accept-Encoding: br\r\n", 0, 0},
        {"", 0, 0},
        {"Accept-Encoding: gzip, deflate\r\n", CONN_ENCODE_ASKED, 0},
    };
    for (const auto &t : cases) {
        Record r(std::string(GET11) + t.line + "\r\n");
        r.c->flags = t.flags;
        EXPECT_EQ(accepts_encoded_content(r.c), t.result) << t.line;
    }
    EXPECT_GE(native_count("debug: request: [IP:127.0.0.1] client doesn't support encoded content"), 1);
}

/* ---------------------------------------------------------- buffering --- */

TEST_F(ProtocolCore, BufferCheckRules)
{
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    const std::string gz = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One byte over the hold size of no general rule.
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(GENERAL_MAXDBUFFER_DEFAULT + 1) + "\r\n\r\n";
    const std::string gzip_client = std::string(GET11) + "Accept-Encoding: gzip\r\n\r\n";
    // processing_after is whether CONN_PROCESSING is still set once buffer_check returns. stage4
    // is the test processor's answer, which some cases never reach.
    struct {
        const char *rule;
        std::string request;
        std::string response;
        uint32_t flags;
        const char *command;
        bool stream;   // an HTML stream is attached
        int stage4;
        int result;
        bool processing_after;
    } cases[] = {
        // A length above the hold size (no rule: the default) streams,
        // stage 4 is not asked; "process" skips that test.
        {"length above the buffer size", gzip_client, sized, CONN_PROCESSING, nullptr, false, 1, 0, true},
        {"length with process", gzip_client, sized, CONN_PROCESSING, "process", false, 1, 1, true},
        // The prefetcher holds only coded bodies it parses.
        {"prefetch coded parsed", gzip_client, gz, CONN_PREFETCH, nullptr, true, 0, 1, false},
        {"prefetch coded unparsed", gzip_client, gz, CONN_PREFETCH, nullptr, false, 1, 0, false},
        {"prefetch plain", gzip_client, plain, CONN_PREFETCH, nullptr, true, 1, 0, false},
        // Coded content for a client that takes none.
        {"coded, client takes none", std::string(GET11) + "\r\n", gz, CONN_PROCESSING, nullptr, false, 0, 1, true},
        {"coded, asked for the client", gzip_client, gz, CONN_PROCESSING | CONN_ENCODE_ASKED, nullptr, false, 0, 1, true},
        // Chunks to an HTTP/1.0 client.
        {"chunks to HTTP/1.0", std::string(GET10) + "\r\n", chunked, CONN_PROCESSING, nullptr, false, 0, 1, true},
        {"chunks to HTTP/1.1", gzip_client, chunked, CONN_PROCESSING, nullptr, false, 0, 0, false},
        // Stage 4 decides; a no clears CONN_PROCESSING.
        {"stage 4 yes", gzip_client, plain, CONN_PROCESSING, nullptr, false, 1, 1, true},
        {"stage 4 no", gzip_client, plain, CONN_PROCESSING, nullptr, false, 0, 0, false},
        // "raw" and "htmltree".
        {"raw", gzip_client, plain, CONN_PROCESSING, "raw", false, 0, 1, false},
        {"htmltree", gzip_client, plain, CONN_PROCESSING, "htmltree", false, 0, 1, false},
        // Coded content the HTML stream must parse.
        {"coded, parsed", gzip_client, gz, CONN_PROCESSING, nullptr, true, 0, 1, false},
        // Without compressout (no general rule) nothing is held.
        {"no compressout", gzip_client, plain, CONN_PROCESSING, nullptr, false, 0, 0, false},
    };
    // flags is assigned, not or-ed, so each case starts from exactly its own flag set.
    for (const auto &t : cases) {
        Record r(t.request, t.response);
        r.c->flags = t.flags;
        if (t.command != nullptr)
            r.command(t.command);
        // The stream is freed by the Record destructor.
        if (t.stream)
            r.c->htmlstream = new HTMLStream();
        stage4_answer = t.stage4;
        EXPECT_EQ(buffer_check(r.c), t.result) << t.rule;
        // A hold does not imply that processing stays on: "raw" and "htmltree" return 1 yet leave
        // CONN_PROCESSING clear, while "stage 4 no" returns 0 and clears it.
        EXPECT_EQ((r.c->flags & CONN_PROCESSING) != 0, t.processing_after) << t.rule;
    }
    // Written by the case whose Content-Length is one byte over the default hold size.
    EXPECT_GE(native_count("debug: request: warn: [IP:127.0.0.1] response exceeds maximum download buffer size"), 1);
}

TEST_F(ProtocolCore, BufferCheckUnderGeneralRules)
{
    const std::string html = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    const std::string image = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
    const std::string two_mb = "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n";
    const std::string gzip_client = std::string(GET11) + "Accept-Encoding: gzip\r\n\r\n";
    const std::string plain_client = std::string(GET11) + "\r\n";
    // Worked bound: a 2097152-byte body is held under maxdbuffer 2097152 but streamed under
    // 2097151, so the limit is inclusive. "process" holds it even under a 1 MiB limit.
    struct {
        const char *name;
        std::map<std::string, std::string> rule;
        std::string request;
        std::string response;
        const char *command;
        int stage4;
        int result;
    } cases[] = {
        {"length above", {{"maxdbuffer", "1048576"}}, gzip_client, two_mb, nullptr, 1, 0},
        {"length with process", {{"maxdbuffer", "1048576"}}, gzip_client, two_mb, "process", 1, 1},
        {"length within", {{"maxdbuffer", "4194304"}}, gzip_client, two_mb, nullptr, 1, 1},
        {"length exactly at the size", {{"maxdbuffer", "2097152"}}, gzip_client, two_mb, nullptr, 1, 1},
        {"length one above the size", {{"maxdbuffer", "2097151"}}, gzip_client, two_mb, nullptr, 1, 0},
        {"compress text", {{"compressout", "true"}, {"encodemime", "^text/"}}, gzip_client, html, nullptr, 0, 1},
        {"compress image", {{"compressout", "true"}, {"encodemime", "^text/"}}, gzip_client, image, nullptr, 0, 0},
        {"compress, client takes none", {{"compressout", "true"}, {"encodemime", "^text/"}}, plain_client, html, nullptr, 0, 0},
        {"compressout off", {{"encodemime", "^text/"}}, gzip_client, html, nullptr, 0, 0},
    };
    for (const auto &t : cases) {
        // The general rule is installed before the Record is built, so its options are in force
        // when buffer_check runs.
        general_rule(t.rule);
        Record r(t.request, t.response);
        r.c->flags = CONN_PROCESSING;
        if (t.command != nullptr)
            r.command(t.command);
        stage4_answer = t.stage4;
        EXPECT_EQ(buffer_check(r.c), t.result) << t.name;
    }
}

// Without a download buffer size a body a filter wants is held up to the
// default; one over it passes unread, with one line and one count when
// (and only when) a filter would have read it.
TEST_F(ProtocolCore, DefaultHoldSizeAndTheUnreadBody)
{
    const uint32_t size = GENERAL_MAXDBUFFER_DEFAULT;
    // unread is how many times the body passes unread: the counter and the "antivirus: unread"
    // lines must both move by it.
    struct {
        const char *name;
        std::map<std::string, std::string> rule;   // empty: maxdbuffer 0
        uint32_t length;
        int stage4;
        int result;
        int unread;
    } cases[] = {
        {"at the default", {}, size, 1, 1, 0},
        {"over the default, a filter wants it", {}, size + 1, 1, 0, 1},
        {"over the default, no filter wants it", {}, size + 1, 0, 0, 0},
        {"a rule of 0 takes the default", {{"maxdbuffer", "0"}}, size, 1, 1, 0},
        {"a rule's own size", {{"maxdbuffer", "4194304"}}, size + 1, 1, 1, 0},
        {"over a rule's own size", {{"maxdbuffer", "1000"}}, 1001, 1, 0, 1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        general_rule(t.rule);
        Record r(std::string(GET11) + "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                   std::to_string(t.length) + "\r\n\r\n");
        r.c->flags = CONN_PROCESSING;
        stage4_answer = t.stage4;
        // Taken as deltas because the counter and the log persist across cases.
        uint64_t before = protocol_bodies_unread.load();
        int lines = native_count("antivirus: unread: [IP:127.0.0.1] ");
        EXPECT_EQ(buffer_check(r.c), t.result);
        EXPECT_EQ(protocol_bodies_unread.load() - before, (uint64_t) t.unread);
        EXPECT_EQ(native_count("antivirus: unread: [IP:127.0.0.1] ") - lines, t.unread);
    }
    // Only the 1001-byte body under a 1000-byte rule writes this text, and it does so once.
    EXPECT_EQ(native_count(" body of 1001 bytes passed unfiltered, over the hold size 1000"), 1);

    // With no rule the hold cap is the default. The "process" command lifts it to BODY_HOLD_MAX.
    general_rule({});
    Record r(std::string(GET11) + "\r\n");
    EXPECT_EQ(protocol_hold_cap(r.c), size);
    r.command("process");
    EXPECT_EQ(protocol_hold_cap(r.c), BODY_HOLD_MAX);
}

TEST_F(ProtocolCore, BufferWaitOfZeroSetsNoDeadline)
{
    Record r(std::string(GET11) + "\r\n", "HTTP/1.1 200 OK\r\n\r\n");
    // A nonzero deadline beforehand shows that buffertimeout_set writes 0 rather than leaving the
    // old value in place.
    r.c->buffer_deadline = 12345;
    buffertimeout_set(r.c);
    EXPECT_EQ(r.c->buffer_deadline, 0);
    EXPECT_EQ(native_count("debug: request: [IP:127.0.0.1] buffer timeout: 0"), 1);

    int a, b;
    // A connected socket pair: a becomes the client, and b is closed by the test at the end.
    tcp_pair(&a, &b);
    r.c->client = new Socket(a);
    r.c->flags = CONN_BUFFERING | CONN_FETCHED;
    // A cache entry still being written, found again by its key "k", which the check marks when it
    // lets the client go.
    memory_cache_put("k", "HTTP/1.1 200 OK\r\n\r\n", "", CACHE_WRITING);
    r.c->cache_entry = memory_cache_find("k");
    // With deadline 0 there is no deadline, so the client stays even while buffering.
    buffertimeout_check(r.c);
    EXPECT_NE(r.c->client, nullptr);
    EXPECT_FALSE(r.c->flags & CONN_NOCLIENT);

    // A deadline that has passed lets the client go; the transfer goes on
    // into the cache.
    r.c->buffer_deadline = time(nullptr) - 1;
    r.c->keepalive_client = 1;
    buffertimeout_check(r.c);
    EXPECT_EQ(r.c->client, nullptr);
    EXPECT_TRUE(r.c->flags & CONN_NOCLIENT);
    EXPECT_EQ(r.c->keepalive_client, 0);
    EXPECT_EQ(cache_section->flag_get(r.c->cache_entry) & (CACHE_BUFFERWAIT | CACHE_PREFETCHED),
              static_cast<uint32_t>(CACHE_BUFFERWAIT | CACHE_PREFETCHED));
    // The record lets go of the entry before it is destroyed; the entry stays in the memory cache.
    r.c->cache_entry = nullptr;
    close(b);
}

/* ------------------------------------------------------ download limit --- */

TEST_F(ProtocolCore, TransferLimitRefusesWhatExceedsTheAllowance)
{
    // Content-Length 101 against an allowance of 100, one byte over. The check returns 0, clears
    // keep-alive and fills the page variables, and REASON and DOWNLOADLIMIT both carry the
    // allowance 100.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n";
    {
        Record r(std::string(GET11) + "\r\n", reply);
        logentry_set(&r.c->logentry.url, "http://h:80/");
        r.c->download_allowance = 100;
        r.c->keepalive_client = 1;
        EXPECT_EQ(transfer_limit_check(r.c), 0);
        EXPECT_EQ(r.c->keepalive_client, 0);
        EXPECT_EQ(r.c->variables["FILTER"], "Download Limits");
        EXPECT_EQ(r.c->variables["REASON"], "100");
        EXPECT_EQ(r.c->variables["LIMIT_TYPE"], "Download Limit");
        EXPECT_EQ(r.c->variables["DOWNLOADLIMIT"], "100");
        EXPECT_EQ(ring_count("warning: limits: [IP:127.0.0.1] transfer would exceed transfer limit"), 1);
    }
    // Read after the record's scope has ended. The 403 line carries the refused length 101.
    EXPECT_NE(log_text("access.log").find("TCP_DENIED/403 101 "), std::string::npos)
        << log_text("access.log");
    EXPECT_NE(log_text("extended.log").find(" 403 101 "), std::string::npos)
        << log_text("extended.log");

    // The passing cases are: a length equal to the allowance; CONNECTION_UNLIMITED even at
    // 4294967295; no length at all with an allowance of 1; and a body that has a cache entry.
    struct {
        std::string response;
        uint32_t allowance;
        bool entry;
        uint32_t flags;
    } passing[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 100, false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", CONNECTION_UNLIMITED, false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 1, false, 0},
        {reply, 100, true, 0},
    };
    for (const auto &t : passing) {
        Record r(std::string(GET11) + "\r\n", t.response);
        r.c->download_allowance = t.allowance;
        CACHEMAP entry;
        if (t.entry)
            r.c->cache_entry = &entry;
        EXPECT_EQ(transfer_limit_check(r.c), 1) << t.response;
        // The stack entry is detached before the record is destroyed.
        r.c->cache_entry = nullptr;
    }
    Record cached(std::string(GET11) + "\r\n", reply);
    CACHEMAP entry;
    cached.c->cache_entry = &entry;
    // With CONN_LIMIT_CACHED the same cached reply is refused, unlike the fourth passing case.
    cached.c->flags = CONN_LIMIT_CACHED;
    cached.c->download_allowance = 100;
    EXPECT_EQ(transfer_limit_check(cached.c), 0);
    cached.c->cache_entry = nullptr;
}

/* --------------------------------------------------- request stages --- */

TEST_F(ProtocolCore, ProcessRequestSetsTheBodyLengthAndKeepsStreamedChunks)
{
    // A chunked POST whose 5-byte body is already buffered is sent with a length: chunked goes
    // off, HEADER_LENGTH goes on, and the length is 5.
    Record r("POST http://h:80/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    Filebuf body;
    body.Add("hello", 5);
    EXPECT_EQ(process_request(r.c, &body), 1);
    EXPECT_EQ(r.c->request->chunked, 0);
    EXPECT_TRUE(r.c->request->flags & HEADER_LENGTH);
    EXPECT_EQ(r.c->request->content_length, 5u);

    Record s("POST http://h:80/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A streamed body keeps chunked framing and gets no length, since its size is not known yet.
    s.c->flags = CONN_STREAMED_BODY;
    Filebuf empty;
    EXPECT_EQ(process_request(s.c, &empty), 1);
    EXPECT_EQ(s.c->request->chunked, 1);
    EXPECT_FALSE(s.c->request->flags & HEADER_LENGTH);

    Record u(std::string(GET11) + "\r\n");
    // The user name reaches both the USERNAME page variable and the log entry.
    u.c->user = xstrdup("anonymous@127.0.0.1");
    EXPECT_EQ(process_request(u.c, &empty), 1);
    EXPECT_EQ(u.c->variables["USERNAME"], "anonymous@127.0.0.1");
    EXPECT_STREQ(u.c->logentry.user, "anonymous@127.0.0.1");
}

/* ---------------------------------------------- against the origin --- */

// A pooled socket whose server has gone is closed when it is taken: the
// GET goes out on a new connection.
TEST_F(ProtocolCore, DeadPooledSocketIsReconnectedForGet)
{
    // The handler reaches the origin through self, set right after construction and before
    // protocol_start sends anything. Each answer's body is the connection index plus "!", so "1!"
    // proves the second connection served /b.
    TestOrigin *self = nullptr;
    TestOrigin server([&](Peer &peer, int index) {
        std::string head, body;
        if (!peer.request(&head, &body))
            return;
        self->record(head, body);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + std::to_string(index) + "!");
        // A later connection also reads a second request if one comes.
        if (index > 0 && peer.request(&head, &body))
            self->record(head, body);
    });
    self = &server;

    // The first connection is pooled after its answer, then closed by the
    // server.
    {
        ProxiedExchange x(request_for(server.port, "/a"));
        ASSERT_GE(protocol_start(x.c), 0);
        EXPECT_EQ(x.run(), 1);
        ASSERT_EQ(x.c->keepalive_server, 1);
        // The socket is handed to the pool, and x.c->server is cleared so the exchange does not
        // also free it.
        serverpool_get()->Add(x.c->server, "http", "127.0.0.1", server.port, nullptr, nullptr,
                              CONNECTION_UNLIMITED);
        x.c->server = nullptr;
    }
    // Waits up to one second for the first request to be recorded, then 50 ms so the origin's
    // close of that connection has arrived.
    for (int i = 0; i < 100 && server.requests().size() < 1; i++)
        usleep(10000);
    usleep(50000);

    ProxiedExchange x(request_for(server.port, "/b"));
    ASSERT_GE(protocol_start(x.c), 0);
    // The dead pooled socket was dropped when it was taken, so a new connection was made.
    EXPECT_FALSE(x.c->flags & CONN_POOLED_SERVER);
    EXPECT_EQ(x.run(), 1);
    EXPECT_EQ(x.reply_body(), "1!");
    EXPECT_EQ(server.accepted.load(), 2);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].rfind("GET /b HTTP/1.1", 0), 0u);
}

// Pooled sockets that look alive when taken but fail the exchange (the
// first closes on the request, the second answers without a status line,
// which on a reused connection is no HTTP/0.9 answer) are tried in turn,
// then a new connection.
TEST_F(ProtocolCore, ReconnectWalksThroughDeadPooledSockets)
{
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlive"));
    self = &server;
    std::vector<std::thread> far_ends;
    // Two pooled sockets whose far ends read the request. One closes without answering; the other
    // sends bytes with no status line. Both are pooled under the origin's port so the request's
    // look-up takes them first.
    for (const char *answer : { "", "56789ABCDEF\r\n\r\n" }) {
        int a, b;
        tcp_pair(&a, &b);
        far_ends.emplace_back([b, answer] {
            char block[4096];
            recv(b, block, sizeof(block), 0);
            send_all(b, answer);
            close(b);
        });
        serverpool_get()->Add(new Socket(a), "http", "127.0.0.1", server.port, nullptr, nullptr,
                              CONNECTION_UNLIMITED);
    }
    ProxiedExchange x(request_for(server.port, "/walk"));
    ASSERT_GE(protocol_start(x.c), 0);
    // They look alive when taken. The run must fail on both, then connect anew, which is the only
    // connection the origin accepts.
    EXPECT_TRUE(x.c->flags & CONN_POOLED_SERVER);

    EXPECT_EQ(x.run(), 1);
    EXPECT_EQ(x.reply_body(), "live");
    EXPECT_EQ(server.accepted.load(), 1);
    EXPECT_EQ(server.requests().size(), 1u);
    for (std::thread &t : far_ends)
        t.join();
}

// A client that leaves while the answer is awaited ends its request: the
// request went out once, nothing is sent again on the pooled sockets that
// are left, no page is written, and the record has status 0.
TEST_F(ProtocolCore, ClientThatLeavesIsNoServerThatFailed)
{
    TestOrigin *self = nullptr;
    // The origin holds its answer for 500 ms, longer than the 200 ms after which the client
    // leaves.
    TestOrigin server([&](Peer &peer, int) {
        std::string head, body;
        if (!peer.request(&head, &body))
            return;
        self->record(head, body);
        usleep(500000);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    self = &server;
    std::vector<int> far;
    // Three pooled sockets that a retry would try. Their far ends show whether anything was sent
    // on them.
    for (int i = 0; i < 3; i++) {
        int a, b;
        tcp_pair(&a, &b);
        far.push_back(b);
        serverpool_get()->Add(new Socket(a), "http", "127.0.0.1", server.port, nullptr, nullptr,
                              CONNECTION_UNLIMITED);
    }
    ProxiedExchange x(request_for(server.port, "/leave"));
    // The fresh connection, not a pooled one, carries the request.
    x.c->request->flags |= HEADER_LENGTH;
    ASSERT_GE(protocol_start(x.c), 0);
    x.c->request->flags &= ~(uint32_t) HEADER_LENGTH;
    // The browser end is taken from the exchange so only the thread closes it.
    int fd = x.browser;
    x.browser = -1;
    std::thread leave([fd] {
        usleep(200000);
        // A zero linger makes the close reset the connection instead of ending it with FIN.
        struct linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
    });
    // Called directly so the result of the interrupted exchange is seen as it is.
    int result = protocol_http(x.c);
    leave.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(x.c->flags & CONN_CLIENT_LEFT);
    EXPECT_EQ(x.c->keepalive_server, 0);
    EXPECT_EQ(x.c->logentry.status, 0);
    EXPECT_EQ(ring_lines_with("client left before its answer was written"), 1);
    // The pooled sockets were not used: nothing reached their far ends.
    for (int b : far) {
        char byte;
        // -1 here means nothing was waiting on the far end.
        EXPECT_EQ(recv(b, &byte, 1, MSG_DONTWAIT), -1);
        close(b);
    }
    serverpool_get()->Clean(1);
}

// A dead connection still held for a buffered POST: the request and its
// body go out again on a new connection.
TEST_F(ProtocolCore, BufferedPostIsSentAgainWithItsBody)
{
    TestOrigin *self = nullptr;
    TestOrigin server([&](Peer &peer, int index) {
        std::string head, body;
        // The first connection is closed without reading, so the first send fails.
        if (index == 0)
            return;   // closed at once
        if (!peer.request(&head, &body))
            return;
        self->record(head, body);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    self = &server;
    ProxiedExchange x(request_for(server.port, "/post", "Content-Length: 11\r\n", "POST"));
    x.c->body->Add("hello world", 11);
    ASSERT_GE(protocol_start(x.c), 0);
    // Marked as if pooled, so the failure counts as a reusable connection gone dead and the
    // buffered request and body are sent again.
    x.c->keepalive_server = 1;   // as if it had come from the pool
    usleep(50000);

    EXPECT_EQ(x.run(), 1);
    EXPECT_EQ(x.reply_body(), "ok");
    ASSERT_EQ(server.request_bodies().size(), 1u);
    EXPECT_EQ(server.request_bodies()[0], "hello world");
    EXPECT_NE(server.requests()[0].find("Content-Length: 11\r\n"), std::string::npos);
}

TEST_F(ProtocolCore, StreamedPostIsNotRetried)
{
    // The origin reads the head and body, then closes without answering.
    TestOrigin server([&](Peer &peer, int) {
        std::string head, body;
        peer.request(&head, &body);   // reads the body, then closes
    });
    ProxiedExchange x(request_for(server.port, "/up", "Content-Length: 11\r\n", "POST"));
    x.c->flags |= CONN_STREAMED_BODY;
    x.c->keepalive_client = 1;
    // The body goes through as it is read, so once sent it cannot be sent again. The run fails
    // with no retry: one accept, keep-alive cleared, nothing to the browser, no access line.
    send_all(x.browser, "hello world");
    ASSERT_GE(protocol_start(x.c), 0);
    x.c->keepalive_server = 1;

    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(ring_count("warning: request: [IP:127.0.0.1] server dropped connection during direct POST"), 1);
    EXPECT_EQ(x.c->keepalive_client, 0);
    EXPECT_EQ(server.accepted.load(), 1);
    EXPECT_EQ(x.received, "");
    EXPECT_EQ(log_text("access.log"), "");
}

TEST_F(ProtocolCore, NewConnectionWithoutAnswerGivesNoconnect)
{
    // The origin accepts and closes at once. The connection is new (keepalive_server 0), so there
    // is no retry.
    TestOrigin server([&](Peer &, int) {});
    ProxiedExchange x(request_for(server.port, "/none"));
    ASSERT_GE(protocol_start(x.c), 0);
    EXPECT_EQ(x.c->keepalive_server, 0);

    // These variables fill the host and port in the error page's "Connection to ... failed" text.
    x.c->variables["HTTP_HOST"] = "127.0.0.1";
    x.c->variables["HTTP_PORT"] = std::to_string(server.port);
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(server.accepted.load(), 1);
    EXPECT_EQ(x.received.rfind("HTTP/1.1 200 ", 0), 0u) << x.received;
    EXPECT_NE(x.received.find("Connection to 127.0.0.1:" + std::to_string(server.port) + " failed"),
              std::string::npos);
    EXPECT_EQ(x.c->logentry.status, 503);
    EXPECT_NE(log_text("access.log").find("UNSPECIFIED/503"), std::string::npos)
        << log_text("access.log");
    EXPECT_NE(log_text("extended.log"), "");
}

TEST_F(ProtocolCore, ClosedPortFailsToConnect)
{
    int port = 0;
    {
        // The origin is destroyed at once, so its port is closed by the time protocol_start
        // connects.
        TestOrigin gone([&](Peer &, int) {});
        port = gone.port;
    }
    ProxiedExchange x(request_for(port, "/"));
    // -2 is the connect failure; no server socket is kept, and the peer address is still logged.
    EXPECT_EQ(protocol_start(x.c), -2);
    EXPECT_EQ(x.c->server, nullptr);
    EXPECT_STREQ(x.c->logentry.peer, "127.0.0.1");
}

TEST_F(ProtocolCore, RequestWithBodyTakesNoPooledSocket)
{
    TestOrigin server([&](Peer &, int) {});
    int a, b;
    tcp_pair(&a, &b);
    const char *posts[] = {"Content-Length: 3\r\n", "Transfer-Encoding: chunked\r\n"};
    for (const char *line : posts) {
        // Each round pools a fresh dup of one socket. A POST with a length or with chunked framing
        // must not take it, and Clean(1) empties the pool before the next round.
        serverpool_get()->Add(new Socket(dup(a)), "http", "127.0.0.1", server.port, nullptr,
                              nullptr, CONNECTION_UNLIMITED);
        ProxiedExchange x(request_for(server.port, "/", line, "POST"));
        ASSERT_GE(protocol_start(x.c), 0);
        EXPECT_FALSE(x.c->flags & CONN_POOLED_SERVER) << line;
        serverpool_get()->Clean(1);
    }
    close(a);
    close(b);
}

} // namespace
