// The request road: handle_request run in this process over a socketpair,
// with a stage-7 stand-in that sets the connection's permissions. Covers
// the permission refusals, the upload refusal, the first-request warnings,
// the stage-5 round trip, how a request body is taken, unusable Host lines,
// requests that end with nothing written, and bypass_check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "processors.h"
#include "protocol.h"
#include "request.h"
#include "socket.h"
#include "templates.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"
#include "timewin.h"
#include "urlcommand.h"
#include "xml.h"

namespace {

// Permissions the stage-7 stand-in grants to the next request.
uint32_t granted = 0;

int test_auth(CONNECTION_T *connection, Filebuf *)
{
    connection->permissions = granted;
    return 0;
}

const uint32_t kAll = PERMIT_PROXY | PERMIT_TRANSPARENT | PERMIT_HOSTHEADER | PERMIT_CONNECT |
                      PERMIT_BYPASS | PERMIT_URLCOMMANDS;

// The listening port the test connections came in on.
const int kListenPort = 8080;

void sections_once()
{
    static bool done = false;
    if (done)
        return;
    ASSERT_NO_FATAL_FAILURE(sections_conf_load());
    global_create();
    general_section = new GeneralSection();
    template_section = new TemplateSection();
    cache_section = new CacheSection();
    processors.Add(test_auth, PROCESSOR_AUTH);
    done = true;
}

// One client connection whose client socket is one end of a socketpair;
// the test writes the request to and reads the answer from the other end.
struct Client {
    int fd = -1;
    CONNECTION_T *connection = nullptr;

    explicit Client(int requests = 0)
    {
        Socket *client = socket_pair_new(&fd);
        if (client == nullptr)
            return;
        connection = connection_new();
        connection->client = client;
        connection->ip = strdup("127.0.0.1");
        connection->interface = strdup("127.0.0.1");
        connection->port = kListenPort;
        connection->clientid = 7;
        connection->requests = requests;
    }

    ~Client()
    {
        if (connection != nullptr)
            finish();
        if (connection != nullptr)
            net_close(connection);
        if (fd != -1)
            close(fd);
    }

    // Sends text and serves one request with the permissions given.
    void serve(const std::string &text, uint32_t permissions, bool close_after = false)
    {
        if (!text.empty()) {
            ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
        }
        if (close_after)
            shutdown(fd, SHUT_WR);
        granted = permissions;
        connection->permissions = permissions;
        handle_request(connection);
    }

    // What the client got so far, without waiting.
    std::string answer()
    {
        std::string got;
        char block[4096];
        connection->client->Flush();
        for (;;) {
            ssize_t n = recv(fd, block, sizeof(block), MSG_DONTWAIT);
            if (n <= 0)
                return got;
            got.append(block, (size_t) n);
        }
    }

    std::string variable(const char *name)
    {
        auto it = connection->variables.find(name);
        return it == connection->variables.end() ? "(unset)" : it->second;
    }

    // The end of the request as the worker does it for this connection:
    // everything of the request released, the connection closed unless
    // it is kept.
    void finish()
    {
        url_command_free(connection->url_commands);
        connection->url_commands = nullptr;
        delete connection->body;
        connection->body = nullptr;
        delete connection->server;
        connection->server = nullptr;
        http_header_free(connection->request);
        connection->request = nullptr;
        connection->response = nullptr;
        if (connection->keepalive_client == 0) {
            net_close(connection);
            connection = nullptr;
        }
    }

    // 0 when the far end sees the close, within a second.
    int peer_closed()
    {
        char byte;
        struct pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 1000) <= 0)
            return -1;
        while (recv(fd, &byte, 1, MSG_DONTWAIT) > 0) {
        }
        return static_cast<int>(recv(fd, &byte, 1, MSG_DONTWAIT));
    }
};

// Whether the answer is a page with this status whose text holds body.
testing::AssertionResult is_page(const std::string &answer, int status, const char *body)
{
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    if (answer.compare(0, line.size(), line) != 0)
        return testing::AssertionFailure() << "status is not " << status << ": " << answer.substr(0, 40);
    if (answer.find(body) == std::string::npos)
        return testing::AssertionFailure() << "no \"" << body << "\" in " << answer;
    return testing::AssertionSuccess();
}

// Records of the access or extended log file, the "#" legend skipped.
std::vector<std::string> log_records(const std::string &path)
{
    std::vector<std::string> records;
    for (const std::string &line : text_lines(read_file(path)))
        if (!line.empty() && line[0] != '#')
            records.push_back(line);
    return records;
}

class pipeline : public testing::Test {
protected:
    LogCapture log_capture;

    TempDir dir{ "pipeline" };

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(sections_once());
        log_capture.start();
        test_records_close();
        snprintf(slogfile, sizeof(slogfile), "%s", dir.file("access").c_str());
        snprintf(elogfile, sizeof(elogfile), "%s", dir.file("extended").c_str());
    }

    void TearDown() override
    {
        test_records_close();
        slogfile[0] = '\0';
        elogfile[0] = '\0';
    }


    // Gives the general section one enabled rule with this upload buffer
    // and these CONNECT ports, or no rule with an empty maxubuffer.
    static void general_rule(const char *maxubuffer, const char *cportrange)
    {
        std::string rule;
        if (maxubuffer[0] != '\0')
            rule = std::string("<rule><enabled>true</enabled><comment></comment><groups></groups>"
                               "<profiles></profiles><ctimeout>60</ctimeout><timeout>60</timeout>"
                               "<keeptimeout>60</keeptimeout><maxdbuffer>0</maxdbuffer><maxubuffer>") +
                   maxubuffer + "</maxubuffer><bufferwait>0</bufferwait><cportrange>" + cportrange +
                   "</cportrange><encodemime></encodemime><compressout>false</compressout>"
                   "<compressin>false</compressin><xforwardedfor>false</xforwardedfor>"
                   "<via>false</via></rule>";
        std::string text = "<tallowfen><general><hostname>localhost</hostname><tempdir>/tmp</tempdir>"
                           "<linelength>80</linelength><poolsize>20</poolsize>"
                           "<pooltimeout>60</pooltimeout>" + rule + "</general></tallowfen>";
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        general_section->load(&doc, 1);
    }

    size_t access_records() { return log_records(dir.file("access")).size(); }
    size_t extended_records() { return log_records(dir.file("extended")).size(); }
};

// The refusals of the permission checks: each answers a page, drops
// keep-alive, sets FILTER and REASON, and leaves one record in each log
// that shows the refusal.
TEST_F(pipeline, PermissionRefusals)
{
    struct Case {
        const char *label;
        const char *request;
        uint32_t permissions;
        const char *reason;
        const char *security;
        int status;
        const char *page;
    } cases[] = {
        { "(a) CONNECT not permitted", "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n",
          kAll & ~PERMIT_CONNECT, "CONNECT Method",
          "security: Blocked Security Breach: 127.0.0.1 attempted a CONNECT request", 200,
          "Access denied" },
        { "(c) proxy request not permitted", "GET http://origin.test/x HTTP/1.1\r\n\r\n",
          kAll & ~PERMIT_PROXY, "Proxy",
          "security: Blocked: Security Breach: 127.0.0.1 attempted an unacceptable protocol", 200,
          "Access denied" },
        { "(c) origin form not permitted", "GET /x HTTP/1.1\r\nHost: origin.test\r\n\r\n",
          kAll & ~PERMIT_TRANSPARENT, "Transparent",
          "security: Blocked: Security Breach: 127.0.0.1 attempted an unacceptable protocol", 200,
          "Access denied" },
        { "(d) no Host line", "GET /x HTTP/1.1\r\n\r\n", kAll, "malformatted request",
          "security: [IP:127.0.0.1] Breach: malformatted request header", 404, "/x not found" },
        { "(d) Host line not permitted", "GET /x HTTP/1.1\r\nHost: origin.test\r\n\r\n",
          kAll & ~PERMIT_HOSTHEADER, "malformatted request",
          "security: [IP:127.0.0.1] Breach: malformatted request header", 404, "/x not found" },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        logbuffer_clear(log_ring());
        size_t access_before = access_records(), extended_before = extended_records();
        Client client;
        client.connection->keepalive_client = 1;
        client.serve(k.request, k.permissions);

        CONNECTION_T *c = client.connection;
        EXPECT_TRUE(is_page(client.answer(), k.status, k.page));
        EXPECT_EQ(c->keepalive_client, 0);
        EXPECT_EQ(client.variable("FILTER"), "Security");
        EXPECT_EQ(client.variable("REASON"), k.reason);
        EXPECT_EQ(c->logentry.status, 403);
        EXPECT_EQ(c->logentry.cache_code, 9);
        EXPECT_EQ(c->logentry.peer_code, 1);
        EXPECT_STREQ(c->logentry.peer, "tallowfen");
        EXPECT_STREQ(c->logentry.filter, "security");
        EXPECT_STREQ(c->logentry.reason, k.reason);
        EXPECT_EQ(ring_count(k.security), 1);
        EXPECT_EQ(access_records(), access_before + 1);
        EXPECT_EQ(extended_records(), extended_before + 1);
        client.finish();
        EXPECT_EQ(client.peer_closed(), 0);
    }

    std::vector<std::string> records = log_records(dir.file("access"));
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("TCP_DENIED/403"), std::string::npos) << records.back();
    EXPECT_NE(records.back().find("DIRECT/tallowfen"), std::string::npos) << records.back();
}

// A CONNECT to a port outside the general rule's ranges: refusal (b).
TEST_F(pipeline, ConnectPortOutsideRanges)
{
    ASSERT_NO_FATAL_FAILURE(general_rule("0", "443"));

    Client client;
    client.connection->keepalive_client = 1;
    client.serve("CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n\r\n", kAll);
    CONNECTION_T *c = client.connection;
    EXPECT_TRUE(is_page(client.answer(), 404, "Access denied"));
    EXPECT_EQ(ring_count("security: [IP:127.0.0.1] Breach: general section: denied: method: CONNECT:8443"), 1);
    EXPECT_EQ(client.variable("FILTER"), "Security");
    EXPECT_EQ(client.variable("REASON"), "CONNECT:8443");
    EXPECT_STREQ(c->logentry.reason, "CONNECT:8443");
    EXPECT_STREQ(c->logentry.filter, "security");
    EXPECT_EQ(c->logentry.status, 403);
    EXPECT_EQ(c->logentry.cache_code, 9);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(access_records(), 1u);
    EXPECT_EQ(extended_records(), 1u);
    general_rule("", "");
}

// A Host line that cannot name a server is refusal (d); the URL-filter
// line shows an empty host.
TEST_F(pipeline, UnusableHostLines)
{
    const char *hosts[] = { "h:99999", "h:-1", "[::1]:8080", "", "h:", ":80", "h:80x" };

    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        logbuffer_clear(log_ring());
        size_t access_before = access_records(), extended_before = extended_records();
        Client client;
        client.serve(std::string("GET /p HTTP/1.1\r\nHost: ") + host + "\r\n\r\n", kAll);
        EXPECT_TRUE(is_page(client.answer(), 404, "/p not found"));
        EXPECT_EQ(client.variable("REASON"), "malformatted request");
        EXPECT_EQ(client.connection->logentry.status, 403);
        EXPECT_EQ(ring_lines_with("[IP:127.0.0.1] blocked: /p"), 1);
        EXPECT_EQ(client.connection->keepalive_client, 0);
        EXPECT_EQ(access_records(), access_before + 1);
        EXPECT_EQ(extended_records(), extended_before + 1);
    }
}

// A control byte in the Host line never reaches the completion: the
// parser refuses the request, which is closed without a page.
TEST_F(pipeline, ControlByteInTheHostLineIsRefusedBeforeIt)
{
    logbuffer_clear(log_ring());
    Client client;
    client.serve("GET /p HTTP/1.1\r\nHost: h\x7f\r\n\r\n", kAll);
    EXPECT_EQ(client.answer(), "");
    EXPECT_EQ(ring_lines_with("request: invalid header recieved from 127.0.0.1"), 1);
    EXPECT_EQ(client.connection->keepalive_client, 0);
}

TEST(pipeline_host, HostLineParse)
{
    struct Case {
        const char *value;
        bool usable;
        const char *host;
        int port;
    } cases[] = {
        { "origin.test", true, "origin.test", 80 },
        { "origin.test:8081", true, "origin.test", 8081 },
        { "origin.test:0", true, "origin.test", 0 },
        { "origin.test:65535", true, "origin.test", 65535 },
        { "h:65536", false, "", 80 },
        { "h:99999", false, "", 80 },
        { "h:-1", false, "", 80 },
        { "h:+1", false, "", 80 },
        { "h:", false, "", 80 },
        { "[::1]:8080", false, "", 80 },
        { "", false, "", 80 },
        { "a b", false, "", 80 },
        { "a\tb", false, "", 80 },
        { "a\x7f" "b", false, "", 80 },
        { "a\x01", false, "", 80 },
        { ":80", false, "", 80 },
        { "h:0000000000080", true, "h", 80 },
    };

    for (const Case &k : cases) {
        std::string host;
        int port = 80;
        EXPECT_EQ(request_host_parse(k.value, &host, &port), k.usable) << k.value;
        if (!k.usable)
            continue;
        EXPECT_EQ(host, k.host) << k.value;
        EXPECT_EQ(port, k.port) << k.value;
    }
}

// An origin-form request naming the proxy's own port is refused with
// "nofile"; no FILTER or REASON is set, both records are written.
TEST_F(pipeline, TransparentRequestToOwnPort)
{
    Client client;
    client.serve("GET /x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", kAll);
    EXPECT_TRUE(is_page(client.answer(), 404, "/x not found"));
    EXPECT_EQ(ring_count("security: [IP:127.0.0.1] Breach: denied: transparent:8080"), 1);
    EXPECT_EQ(client.variable("FILTER"), "(unset)");
    EXPECT_EQ(client.variable("REASON"), "(unset)");
    EXPECT_EQ(client.connection->keepalive_client, 0);
    EXPECT_EQ(access_records(), 1u);
    EXPECT_EQ(extended_records(), 1u);
}

// A body above what the limits left is refused with the allowance as
// reason; one of exactly the allowance passes.
TEST_F(pipeline, UploadRefusal)
{
    {
        Client client(1);
        client.connection->upload_allowance = 100;
        client.connection->keepalive_client = 1;
        client.serve("POST http://origin.test/u HTTP/1.1\r\nContent-Length: 101\r\n\r\n", kAll);
        CONNECTION_T *c = client.connection;
        EXPECT_TRUE(is_page(client.answer(), 200, "You have exceeded your upload limit of 100 bytes"));
        EXPECT_EQ(client.variable("FILTER"), "Upload Limits");
        EXPECT_EQ(client.variable("REASON"), "100");
        EXPECT_EQ(client.variable("LIMIT_TYPE"), "Upload Limit");
        EXPECT_EQ(client.variable("UPLOADLIMIT"), "100");
        EXPECT_EQ(c->keepalive_client, 0);
        EXPECT_EQ(c->logentry.status, 403);
        EXPECT_EQ(c->logentry.cache_code, 9);
        EXPECT_EQ(c->logentry.peer_code, 1);
        EXPECT_STREQ(c->logentry.peer, "tallowfen");
        EXPECT_STREQ(c->logentry.filter, "limit_section");
        EXPECT_STREQ(c->logentry.reason, "100");
        EXPECT_EQ(access_records(), 1u);
        EXPECT_EQ(extended_records(), 1u);
    }
    {
        Client client(1);
        client.connection->upload_allowance = 100;
        client.serve("POST http://origin.test/u HTTP/1.1\r\nContent-Length: 100\r\n\r\n", kAll);
        EXPECT_EQ(client.variable("UPLOADLIMIT"), "(unset)");
        EXPECT_EQ(client.connection->body_size, 100u);
    }
}

TEST(pipeline_body, BodyPlanTable)
{
    const uint32_t hold = BODY_HOLD_MAX;
    struct Case {
        uint32_t length, maxubuffer;
        bool proxy_login;
        int plan;
    } cases[] = {
        { 0, 0, false, REQUEST_BODY_WHOLE },
        { 1, 0, false, REQUEST_BODY_STREAMED },
        { 1, 0, true, REQUEST_BODY_FORCED },
        { 4096, 4096, false, REQUEST_BODY_WHOLE },
        { 4097, 4096, false, REQUEST_BODY_STREAMED },
        { 4097, 4096, true, REQUEST_BODY_FORCED },
        { hold, 4096, true, REQUEST_BODY_FORCED },
        { hold + 1, 4096, true, REQUEST_BODY_STREAMED },
        { 0xFFFFFFFFu, 4096, true, REQUEST_BODY_STREAMED },
        // a "3g" upload buffer never holds more than the constant
        { hold, 3221225472u, false, REQUEST_BODY_WHOLE },
        { hold + 1, 3221225472u, false, REQUEST_BODY_STREAMED },
        { hold + 1, 3221225472u, true, REQUEST_BODY_STREAMED },
        { 0xFFFFFFFFu, 0xFFFFFFFFu, false, REQUEST_BODY_STREAMED },
    };

    for (const Case &k : cases)
        EXPECT_EQ(request_body_plan(k.length, k.maxubuffer, k.proxy_login), k.plan)
            << k.length << " " << k.maxubuffer << " " << k.proxy_login;
}

// In the road: a body beyond the upload buffer is streamed, unless a peer
// login forces it whole - but never one above the hold limit. A chunked
// body is streamed and keeps its framing.
TEST_F(pipeline, RequestBodyWays)
{
    struct Case {
        const char *maxubuffer;  // "" = no general rule
        const char *framing;
        const char *proxy_user;
        bool streamed;
        bool forced_line;
    } cases[] = {
        { "", "Content-Length: 10", nullptr, true, false },
        { "", "Content-Length: 10", "peer", false, true },
        { "", "Content-Length: 4294967295", "peer", true, false },
        { "10", "Content-Length: 10", nullptr, false, false },
        { "9", "Content-Length: 10", nullptr, true, false },
        { "9", "Content-Length: 10", "peer", false, true },
        { "3g", "Content-Length: 67108865", nullptr, true, false },
        { "3g", "Content-Length: 67108865", "peer", true, false },
        { "", "Transfer-Encoding: chunked", nullptr, true, false },
        { "", "Transfer-Encoding: chunked\r\nContent-Length: 10", "peer", true, false },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.maxubuffer) + " " + k.framing);
        ASSERT_NO_FATAL_FAILURE(general_rule(k.maxubuffer, ""));
        logbuffer_clear(log_ring());
        Client client(1);
        if (k.proxy_user != nullptr)
            client.connection->proxy_user = strdup(k.proxy_user);
        client.serve(std::string("POST http://127.0.0.1:1/b HTTP/1.1\r\n") + k.framing +
                         "\r\n\r\n0123456789",
                     kAll);
        CONNECTION_T *c = client.connection;
        ASSERT_NE(c->request, nullptr);
        ASSERT_NE(c->body, nullptr);
        EXPECT_EQ((c->flags & CONN_STREAMED_BODY) != 0, k.streamed);
        EXPECT_EQ(c->body->size, k.streamed ? 0 : 10);
        EXPECT_EQ(ring_lines_with("forced buffering of POST request for proxy that requries "
                                  "authentication"),
                  k.forced_line ? 1 : 0);
        if (strstr(k.framing, "chunked") != nullptr) {
            EXPECT_EQ(c->request->chunked, 1);
        }
    }
    general_rule("", "");
}

// Header warnings are written on a connection's first request only, with
// the spellings of each step.
TEST_F(pipeline, WarningsOnFirstRequestOnly)
{
    struct Case {
        const char *text;
        bool close;
        const char *warning;
    } cases[] = {
        { "", true, "warning: request: timeout waiting for header from 127.0.0.1" },
        { "BOGUS\r\n\r\n", false, "warning: request: invalid header recieved from 127.0.0.1" },
    };

    for (const Case &k : cases) {
        for (int requests : { 0, 2 }) {
            SCOPED_TRACE(std::string(k.warning) + " after " + std::to_string(requests));
            logbuffer_clear(log_ring());
            Client client(requests);
            client.connection->keepalive_client = 1;
            client.serve(k.text, kAll, k.close);
            EXPECT_EQ(ring_count(k.warning), requests == 0 ? 1 : 0);
            EXPECT_EQ(client.connection->keepalive_client, 0);
            EXPECT_EQ(client.connection->request, nullptr);
            EXPECT_EQ(access_records(), 0u);
        }
    }
}

// The stage-5 callbacks of the tests: one replaces the header text by the
// bytes of stage5_text without a terminating zero, one empties it.
std::string stage5_text;
int stage5_seen_size = -1;
bool stage5_seen_zero = false;

int stage5_replace(CONNECTION_T *, Filebuf *buffer)
{
    stage5_seen_size = buffer->size;
    stage5_seen_zero = buffer->size > 0 && buffer->data[buffer->size - 1] == '\0';
    buffer->Resize(0);
    buffer->Add(stage5_text.data(), stage5_text.size());
    return 0;
}

// Keeps the client connection as a client asking for it would have it.
int stage5_keepalive(CONNECTION_T *connection, Filebuf *)
{
    connection->keepalive_client = 1;
    return 0;
}

struct Stage5 {
    explicit Stage5(processor_callback_t callback) : callback(callback)
    {
        processors.Add(callback, PROCESSOR_REQHEADER);
    }
    ~Stage5() { processors.Remove(callback); }
    processor_callback_t callback;
};

TEST_F(pipeline, Stage5RoundTrip)
{
    const std::string original = "GET http://127.0.0.1:1/original HTTP/1.1\r\nHost: x\r\n\r\n";
    Stage5 stage(stage5_replace);

    stage5_text = "GET http://127.0.0.1:1/replaced HTTP/1.1\r\nUser-Agent: five\r\n\r\n";
    Client client;
    client.serve(original, kAll);
    EXPECT_EQ(stage5_seen_size, static_cast<int>(original.size() + 1));
    EXPECT_TRUE(stage5_seen_zero);
    ASSERT_NE(client.connection->request, nullptr);
    EXPECT_STREQ(client.connection->request->path, "/replaced");
    EXPECT_EQ(client.variable("CLIENT[user-agent]"), "five");
    EXPECT_EQ(client.variable("HTTP_FILE"), "/replaced");

    // Empty or unparsable results end the request, with a warning on a
    // first request only.
    struct Case {
        std::string text;
        const char *warning;
    } cases[] = {
        { "", "warning: [IP:127.0.0.1] request: processors: headers: invalid results" },
        { std::string("\0GET / HTTP/1.1\r\n\r\n", 20),
          "warning: [IP:127.0.0.1] request: processors: headers: invalid results" },
        { "BOGUS\r\n\r\n", "warning: request: invalid header received from 127.0.0.1" },
    };
    for (const Case &k : cases) {
        for (int requests : { 0, 3 }) {
            SCOPED_TRACE(std::string(k.warning) + " after " + std::to_string(requests));
            stage5_text = k.text;
            logbuffer_clear(log_ring());
            Client later(requests);
            later.serve(original, kAll);
            EXPECT_EQ(ring_count(k.warning), requests == 0 ? 1 : 0);
            EXPECT_EQ(later.connection->request, nullptr);
            if (requests == 0) {
                EXPECT_EQ(later.connection->keepalive_client, 0);
            }
        }
    }
}

// A scheme no engine serves is refused with "badprotocol" and both records.
// The server is connected first, so the URL names a listening port.
TEST_F(pipeline, BadScheme)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    socklen_t length = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int port = ntohs(address.sin_port);

    Client client;
    client.serve("GET gopher://127.0.0.1:" + std::to_string(port) + "/x HTTP/1.1\r\n\r\n", kAll);
    close(listener);
    CONNECTION_T *c = client.connection;
    EXPECT_TRUE(is_page(client.answer(), 200, "Protocol not implemented"));
    EXPECT_EQ(ring_count("security: [IP:127.0.0.1] Breach: protocol: gopher"), 1);
    EXPECT_EQ(ring_lines_with("[IP:127.0.0.1] blocked: 127.0.0.1/x"), 1);
    EXPECT_EQ(client.variable("REASON"), "URL Filtering Policy");
    EXPECT_STREQ(c->logentry.reason, "bad protocol");
    EXPECT_EQ(c->logentry.status, 403);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(access_records(), 1u);
    EXPECT_EQ(extended_records(), 1u);
}

// A failed connection without a cache entry answers with the page of the
// failure and status 503, logged with cache code 16.
TEST_F(pipeline, ConnectionFailure)
{
    Client client;
    client.serve("GET http://127.0.0.1:1/x HTTP/1.1\r\nUser-Agent: ua\r\n\r\n", kAll);
    CONNECTION_T *c = client.connection;
    EXPECT_TRUE(is_page(client.answer(), 503, "Connection to 127.0.0.1:1 failed"));
    EXPECT_EQ(ring_lines_with("[IP:127.0.0.1] network: connection failed host: 127.0.0.1"), 1);
    EXPECT_EQ(c->logentry.status, 503);
    EXPECT_EQ(c->logentry.cache_code, 16);
    EXPECT_STREQ(c->logentry.url, "http://127.0.0.1:1/x");
    EXPECT_STREQ(c->logentry.useragent, "ua");
    EXPECT_EQ(client.variable("URL"), "http://127.0.0.1:1/x");
    EXPECT_EQ(client.variable("HTTP_PORT"), "1");
    EXPECT_EQ(access_records(), 1u);
    EXPECT_EQ(extended_records(), 1u);
}

// "offline" for an object not in the cache answers "nocache" and never
// connects.
TEST_F(pipeline, OfflineWithoutEntry)
{
    Client client;
    client.serve("GET http://xx--offline.127.0.0.1:1/x HTTP/1.1\r\n\r\n", kAll);
    EXPECT_TRUE(is_page(client.answer(), 404, "http://127.0.0.1:1/x not found"));
    EXPECT_TRUE(client.connection->flags & CONN_OFFLINE);
    EXPECT_EQ(ring_lines_with("connection failed"), 0);
}

// A hit is made conditional when check asks for it after the look-up: a
// client's "no-cache" on a fresh copy sets If-Modified-Since and asks the
// origin (unreachable here, so the copy goes out unvalidated with the
// warning); without it the fresh copy is served at once.
TEST_F(pipeline, HitRevalidatedWhenTheRequestAsks)
{
    ASSERT_NO_FATAL_FAILURE(cache_test_setup());
    cache_test_refresh_add(1, 0, 86400, 3600, 20);
    const std::string url = "http://127.0.0.1:1/cached";
    struct Row {
        const char *label;
        const char *lines;
        bool revalidated;
    } rows[] = {
        { "fresh copy", "", false },
        { "client no-cache", "Cache-Control: no-cache\r\n", true },
        { "client max-age=60", "Cache-Control: max-age=60\r\n", false },
        { "client max-age=60, stored 120 s ago", "Cache-Control: max-age=60\r\n", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        cache_test_reset();
        bool older = strstr(row.label, "ago") != nullptr;
        memory_cache_put(url, "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\n"
                              "Last-Modified: Tue, 15 Jul 2025 12:00:00 GMT\r\nContent-Length: 5\r\n\r\n",
                         "hello", 0, older ? utc_time(nullptr) - 120 : 0);
        logbuffer_clear(log_ring());
        Client client;
        client.serve("GET " + url + " HTTP/1.1\r\n" + row.lines + "\r\n", kAll);
        CONNECTION_T *c = client.connection;
        ASSERT_NE(c->cache_entry, nullptr);
        EXPECT_EQ(c->logentry.cache_code, CACHE_CODE_HIT);
        std::string answer = client.answer();
        EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
        EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos) << answer;
        EXPECT_EQ(ring_lines_with("cache: using unvalidated cache for failed connection"),
                  row.revalidated ? 1 : 0);
        EXPECT_EQ(ring_lines_with("network: connection failed"), 0);
        cache_section->cache_close(c->cache_entry, false);
        c->cache_entry = nullptr;
    }
    cache_test_teardown();
}

// Paths that end with nothing written leave no client waiting: the worker
// closes the connection.
TEST_F(pipeline, NothingWrittenClosesTheClient)
{
    const char *requests[] = {
        // "error" has no built-in page
        "GET http://xx--template[error].origin.test/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n",
        // a prefetch URL that does not parse
        "GET http://xx--prefetch.origin%20test/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n",
    };
    Stage5 stage(stage5_keepalive);
    for (const char *text : requests) {
        SCOPED_TRACE(text);
        logbuffer_clear(log_ring());
        Client client(1);
        client.serve(text, kAll);
        EXPECT_EQ(ring_lines_with("connection failed"), 0) << "ended before the server side";
        EXPECT_EQ(client.answer(), "");
        EXPECT_EQ(client.connection->keepalive_client, 0);
        client.finish();
        EXPECT_EQ(client.peer_closed(), 0);
    }

    // A page that was written keeps the connection the client asked for.
    Client client(1);
    client.serve("GET http://xx--template[nofile].origin.test/f HTTP/1.1\r\n\r\n", kAll);
    EXPECT_TRUE(is_page(client.answer(), 200, "/f not found"));
    EXPECT_EQ(client.connection->keepalive_client, 1);
}

// bypass_check reads the options left to right, "+" setting and "-"
// clearing the bits of the letters that follow.
TEST(pipeline_bypass, BypassTable)
{
    struct Case {
        uint32_t permissions;
        const char *name;
        const char *options;
        uint32_t before;
        uint32_t after;
    } cases[] = {
        { PERMIT_BYPASS, "bypass", "-fa+k", 0xFFFFFFFFu, 0xFFFFFFFFu & ~0x801u },
        { PERMIT_BYPASS, "bypass", "-fa+k", 0, BYPASS_KEYWORD },
        { PERMIT_BYPASS, "bypass", nullptr, 0, 0xFFFFFFFFu },
        { PERMIT_BYPASS, "BYPASS", nullptr, 0x4, 0xFFFFFFFFu },
        { PERMIT_BYPASS, "bypass", "", 0x5, 0x5 },
        { PERMIT_BYPASS, "bypass", "fhmrcwepkdai", 0, 0x1BFF },
        { PERMIT_BYPASS, "bypass", "x-y+z!", 0x5, 0x5 },
        { PERMIT_BYPASS, "bypass", "f-f", 0, 0 },
        { PERMIT_BYPASS, "bypass", "-", 0x400, 0x400 },  // no letter clears the limits bit
        { PERMIT_BYPASS, "bypass", "F", 0, 0 },          // letters are lower case
        { 0, "bypass", nullptr, 0, 0 },
        { 0, "bypass", "f", 0x2, 0x2 },
        { PERMIT_BYPASS, "fresh", nullptr, 0, 0 },
    };

    for (const Case &k : cases) {
        CONNECTION_T connection;
        url_command_t **commands = static_cast<url_command_t **>(calloc(2, sizeof(url_command_t *)));
        commands[0] = static_cast<url_command_t *>(calloc(1, sizeof(url_command_t)));
        commands[0]->name = strdup(k.name);
        commands[0]->options = k.options != nullptr ? strdup(k.options) : nullptr;
        connection.url_commands = commands;
        connection.permissions = k.permissions;
        connection.bypass = k.before;

        EXPECT_EQ(bypass_check(&connection), 0);
        EXPECT_EQ(connection.bypass, k.after)
            << k.name << " " << (k.options ? k.options : "(none)") << " " << k.permissions;
        // the same command again gives the same bits
        bypass_check(&connection);
        EXPECT_EQ(connection.bypass, k.after);
        url_command_free(commands);
    }

    CONNECTION_T none;
    none.permissions = PERMIT_BYPASS;
    EXPECT_EQ(bypass_check(&none), 0);
    EXPECT_EQ(none.bypass, 0u);
}

// A 1 KB options text is read through without harm.
TEST(pipeline_bypass, LongOptions)
{
    CONNECTION_T connection;
    std::string options(1024, 'z');
    options[1000] = 'k';
    url_command_t **commands = static_cast<url_command_t **>(calloc(2, sizeof(url_command_t *)));
    commands[0] = static_cast<url_command_t *>(calloc(1, sizeof(url_command_t)));
    commands[0]->name = strdup("bypass");
    commands[0]->options = strdup(options.c_str());
    connection.url_commands = commands;
    connection.permissions = PERMIT_BYPASS;
    bypass_check(&connection);
    EXPECT_EQ(connection.bypass, uint32_t(BYPASS_KEYWORD));
    url_command_free(commands);
    connection.url_commands = nullptr;
}

// The access walk: an allow-first section whose rule for the client's
// address grants exactly its own bits; no rule for it refuses the request
// with the "noaccess" page and one record in each log.
TEST_F(pipeline, AccessRuleAddsPermissions)
{
    auto rule = [](const char *enabled, const char *sources, const char *permissions) {
        return std::string("<allow><enabled>") + enabled +
               "</enabled><comment></comment><log>false</log><groups></groups>"
               "<interfaces></interfaces><sources>" + sources + "</sources>"
               "<authtype>local</authtype><user></user><password></password><permissions>" +
               permissions + "</permissions><bypass></bypass><webuser></webuser>"
               "<webpassword></webpassword><profiles></profiles></allow>";
    };
    struct Case {
        const char *label;
        std::string rules;
        int refused;
        uint32_t permissions;
    } cases[] = {
        { "one rule", rule("true", "127.0.0.1", "urlcommands,bypass"), 0,
          PERMIT_URLCOMMANDS | PERMIT_BYPASS },
        { "disabled rule skipped",
          rule("false", "127.0.0.1", "urlcommands") + rule("true", "127.0.0.1", "interface"), 0,
          PERMIT_INTERFACE },
        { "rule for other clients", rule("true", "10.0.0.0-10.255.255.255", "proxy"), 1, 0 },
        { "no rule", "", 1, 0 },
    };

    AccessSection access;
    access_section = &access;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        tinyxml2::XMLDocument doc;
        std::string text = "<tallowfen><access><order>allow-first</order><ntlm>false</ntlm>" +
                           k.rules + "</access></tallowfen>";
        ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        access.load(&doc, 1);

        size_t access_before = access_records(), extended_before = extended_records();
        CONNECTION_T *connection = connection_new();
        connection->ip = xstrdup("127.0.0.1");
        connection->port = kListenPort;
        EXPECT_EQ(access_auth(connection, nullptr), k.refused);
        EXPECT_EQ(connection->permissions, k.permissions);
        EXPECT_EQ(access_records(), access_before + k.refused);
        EXPECT_EQ(extended_records(), extended_before + k.refused);
        if (k.refused) {
            ASSERT_NE(connection->response, nullptr);
            EXPECT_EQ(connection->response->status, 200);
        } else {
            EXPECT_EQ(connection->response, nullptr);
        }
        http_header_free(connection->response);
        connection->response = nullptr;
        delete connection->body;
        connection->body = nullptr;
        connection_free(connection);
    }
    access_section = nullptr;
    processors.Remove(access_auth);
}

} // namespace
