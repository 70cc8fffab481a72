// Logging in to an upstream proxy: the Basic login against a peer played
// by the test over a socket pair, and the NTLM handshake against the
// python3 NTLM peer (tests/peers/ntlm_peer.py), which checks the messages
// with libntlm itself. The client side is a socket pair whose other end
// the test reads, to see what pages reached the browser.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "conn.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "protocol.h"
#include "proxyauth.h"
#include "socket.h"
#include "templates.h"
#include "xml.h"

#include "../peers/scripted_peer.h"
#include "test_net.h"
#include "test_util.h"

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const char *const GET_REQUEST = "GET http://origin.example/page HTTP/1.1\r\n"
                                "Host: origin.example\r\n\r\n";
const char *const POST_REQUEST = "POST http://origin.example/form HTTP/1.1\r\n"
                                 "Host: origin.example\r\n"
                                 "Content-Length: 5\r\n\r\n";

class proxyauth : public ::testing::Test {
protected:
    CONNECTION_T *connection = nullptr;
    int browser = -1;   // the client's end
    int peer = -1;      // the server's end, when the test plays the peer

    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        connection = connection_new();
        connection->ip = xstrdup("10.9.8.7");
        connection->client = new Socket(pair[0]);
        browser = pair[1];
        connection->keepalive_client = 1;
        connection->forward_type = FORWARD_HTTP_PROXY;
        credentials("user", "secret", "DOMAIN");
    }

    void TearDown() override
    {
        http_header_free(connection->request);
        connection->request = nullptr;
        http_header_free(connection->response);
        connection->response = nullptr;
        delete connection->server;
        connection->server = nullptr;
        delete connection->client;
        connection->client = nullptr;
        connection_free(connection);
        close(browser);
        if (peer >= 0)
            close(peer);
    }

    void credentials(const char *user, const char *password, const char *domain)
    {
        free(connection->proxy_user);
        free(connection->proxy_password);
        free(connection->proxy_domain);
        connection->proxy_user = user != nullptr ? xstrdup(user) : nullptr;
        connection->proxy_password = password != nullptr ? xstrdup(password) : nullptr;
        connection->proxy_domain = domain != nullptr ? xstrdup(domain) : nullptr;
    }

    void request_set(const char *text)
    {
        connection->request = http_header_parse_request(text);
        ASSERT_NE(connection->request, nullptr);
    }

    // The test plays the peer over a socket pair; its 407 is the
    // connection's response, with the server keep-alive decided from it as
    // the HTTP exchange does before it asks for a login.
    void played_peer(const char *response)
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        connection->server = new Socket(pair[0]);
        peer = pair[1];
        connection->response = http_header_parse_response(response);
        ASSERT_NE(connection->response, nullptr);
        keepalive_check_server(connection);
    }

    // Connects to the NTLM peer on port, sends the request (and body) and
    // takes the peer's answer as the response, as the HTTP exchange does
    // before it asks for a login.
    void first_exchange(int port, const char *body = nullptr)
    {
        free(connection->forward_host);
        connection->forward_host = xstrdup("127.0.0.1");
        connection->forward_port = port;
        int fd = net_connect("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        connection->server = new Socket(fd);
        header_send(connection->request, connection, SIDE_SERVER, SEND_PROXY_REQUEST);
        if (body != nullptr) {
            connection->server->PutSock(body);
            connection->server->Flush();
        }
        char *text = header_get(connection, SIDE_SERVER, 5);
        ASSERT_NE(text, nullptr);
        connection->response = http_header_parse_response(text);
        free(text);
        ASSERT_NE(connection->response, nullptr);
        ASSERT_EQ(connection->response->status, 407);
    }

    // The next response header from the peer, parsed (caller frees).
    HEADER *next_response()
    {
        char *text = header_get(connection, SIDE_SERVER, 5);
        if (text == nullptr)
            return nullptr;
        HEADER *response = http_header_parse_response(text);
        free(text);
        return response;
    }
};

// The NTLM peer as a child process, with its log file.
class NtlmPeer {
public:
    explicit NtlmPeer(const std::string &mode)
    {
        char name[] = "/tmp/ntlm_peer_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        logfile = name;
        process.start({"/usr/bin/python3",
                       std::string(TALLOWFEN_SOURCE_DIR) + "/tests/peers/ntlm_peer.py", logfile,
                       mode, "user", "PEERDOM", "secret"});
        port = atoi(process.line().c_str());
    }
    ~NtlmPeer() { unlink(logfile.c_str()); }

    // The lines the peer logged, one per request.
    std::vector<std::string> requests()
    {
        std::vector<std::string> lines;
        std::ifstream in(logfile);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    peers::Process process;
    std::string logfile;
    int port = 0;
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// ---------------------------------------------------------------------------
// Basic

struct BasicCase {
    const char *name;
    const char *challenge;   // the Proxy-Authenticate line, or null
    const char *user;
    const char *password;
    int expect;
    const char *sent;        // the Proxy-Authorization line of the resent request
};

TEST_F(proxyauth, basic_and_other_schemes)
{
    const std::string long_user(4000, 'u');
    const BasicCase cases[] = {
        {"Basic", "Basic realm=\"peer\"", "user", "pass", 1,
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
        {"lower-case basic with realm", "basic realm=\"peer\"", "user", "pass", 1,
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
        {"no credentials", "Basic realm=\"peer\"", nullptr, nullptr, 1,
         "Proxy-Authorization: Basic Og==\r\n"},
        {"Digest", "Digest realm=\"peer\"", "user", "pass", 0, nullptr},
        {"no challenge", nullptr, "user", "pass", 0, nullptr},
        {"user of 4000 characters", "Basic realm=\"peer\"", long_user.c_str(), "pass", 0, nullptr},
    };
    for (const BasicCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        request_set(GET_REQUEST);
        credentials(c.user, c.password, nullptr);
        std::string response = "HTTP/1.1 407 Proxy Authentication Required\r\n";
        if (c.challenge != nullptr)
            response += std::string("Proxy-Authenticate: ") + c.challenge + "\r\n";
        response += "Content-Length: 4\r\n\r\n";
        played_peer(response.c_str());
        send_all(peer, "body");

        EXPECT_EQ(proxy_authenticate(connection), c.expect);
        std::string sent = read_until_quiet(peer, 50);
        EXPECT_EQ(connection->proxy_authorization, nullptr);
        if (c.sent == nullptr) {
            EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
            // The 407's body is left for the caller to pass on.
            char body[8] = {0};
            EXPECT_EQ(connection->server->Read(body, 4, 1), 4);
            EXPECT_STREQ(body, "body");
            continue;
        }
        EXPECT_TRUE(sent.starts_with("GET http://origin.example")) << sent;
        EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
        EXPECT_EQ(count_of(sent, "GET "), 1u);
    }
}

// A peer that closes its connection after the 407 gets the login on a new
// connection; nothing more goes into the old one.
TEST_F(proxyauth, basic_login_after_a_closing_407_goes_out_on_a_new_connection)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    socklen_t len = sizeof(addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &len);

    request_set(GET_REQUEST);
    credentials("user", "pass", nullptr);
    connection->forward_type = FORWARD_HTTP_PROXY;
    free(connection->forward_host);
    connection->forward_host = xstrdup("127.0.0.1");
    connection->forward_port = ntohs(addr.sin_port);
    played_peer("HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"peer\"\r\n"
                "Proxy-Connection: close\r\nContent-Length: 4\r\n\r\n");
    ASSERT_EQ(connection->keepalive_server, 0);

    EXPECT_EQ(proxy_authenticate(connection), 1);
    EXPECT_EQ(read_until_quiet(peer, 50), "") << "nothing into the closed connection";
    int fresh = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fresh, 0);
    std::string sent = read_until_quiet(fresh, 100);
    EXPECT_TRUE(sent.starts_with("GET http://origin.example")) << sent;
    EXPECT_NE(sent.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << sent;
    close(fresh);
    close(listener);
}

// ---------------------------------------------------------------------------
// NTLM

TEST_F(proxyauth, ntlm_get_succeeds)
{
    NtlmPeer ntlm("normal");
    ASSERT_GT(ntlm.port, 0);
    request_set(GET_REQUEST);
    first_exchange(ntlm.port);
    int before = ring_lines_with("[IP:10.9.8.7] got NTLM header");

    EXPECT_EQ(proxy_authenticate(connection), 1);
    EXPECT_EQ(ring_lines_with("[IP:10.9.8.7] got NTLM header"), before + 1);
    EXPECT_EQ(connection->proxy_authorization, nullptr);
    EXPECT_EQ(connection->keepalive_server, 0);
    HEADER *final = next_response();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->status, 200);
    http_header_free(final);
    // One TCP connection: the peer keeps its state per connection, and
    // answers 200 only after both messages on it.
    EXPECT_EQ(joined(ntlm.requests()),
              "GET cl=- auth=none\n"
              "GET cl=- auth=type1\n"
              "GET cl=- auth=type3 user=user domain=PEERDOM nt=ok\n");
}

// A POST goes as GET without length during the handshake, and last with
// its own method, length and body.
TEST_F(proxyauth, ntlm_post_keeps_its_body_for_the_last_request)
{
    NtlmPeer ntlm("normal");
    ASSERT_GT(ntlm.port, 0);
    request_set(POST_REQUEST);
    first_exchange(ntlm.port, "hello");

    ASSERT_EQ(proxy_authenticate(connection), 1);
    EXPECT_STREQ(connection->request->method, "POST");
    EXPECT_EQ(connection->request->content_length, 5u);
    EXPECT_TRUE(connection->request->flags & HEADER_LENGTH);
    // The caller sends the body again.
    connection->server->PutSock("hello");
    connection->server->Flush();
    HEADER *final = next_response();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->status, 200);
    http_header_free(final);
    EXPECT_EQ(joined(ntlm.requests()),
              "POST cl=5 auth=none\n"
              "GET cl=- auth=type1\n"
              "POST cl=5 auth=type3 user=user domain=PEERDOM nt=ok\n");
}

TEST_F(proxyauth, ntlm_after_basic_line_is_answered_in_ntlm)
{
    NtlmPeer ntlm("basicfirst");
    ASSERT_GT(ntlm.port, 0);
    request_set(GET_REQUEST);
    first_exchange(ntlm.port);

    EXPECT_EQ(proxy_authenticate(connection), 1);
    HEADER *final = next_response();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->status, 200);
    http_header_free(final);
    EXPECT_EQ(joined(ntlm.requests()),
              "GET cl=- auth=none\n"
              "GET cl=- auth=type1\n"
              "GET cl=- auth=type3 user=user domain=PEERDOM nt=ok\n");
}

TEST_F(proxyauth, lower_case_ntlm_is_not_answered)
{
    NtlmPeer ntlm("lower");
    ASSERT_GT(ntlm.port, 0);
    request_set(GET_REQUEST);
    first_exchange(ntlm.port);

    EXPECT_EQ(proxy_authenticate(connection), 0);
    usleep(100000);
    EXPECT_EQ(joined(ntlm.requests()), "GET cl=- auth=none\n");
}

struct FailCase {
    const char *mode;
    size_t user_length;      // 0: the peer's own user
    const char *log;         // the peer's log after the login
};

// Every refused or failed handshake: "error in NTLM forwarding", result
// 0, the request as it was, nothing more sent than the log shows, and no
// page to the client.
TEST_F(proxyauth, ntlm_failures_leave_the_request_as_it_was)
{
    const FailCase cases[] = {
        {"nochallenge", 0, "POST cl=5 auth=none\nGET cl=- auth=type1\n"},
        {"big", 0, "POST cl=5 auth=none\nGET cl=- auth=type1\n"},
        {"bang", 0, "POST cl=5 auth=none\nGET cl=- auth=type1\n"},
        {"badoffset", 0, "POST cl=5 auth=none\nGET cl=- auth=type1\n"},
        {"normal", 4000, "POST cl=5 auth=none\n"},
        {"normal", 257, "POST cl=5 auth=none\n"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " user " + std::to_string(c.user_length));
        TearDown();
        SetUp();
        if (c.user_length > 0) {
            std::string user(c.user_length, 'u');
            credentials(user.c_str(), "secret", "DOMAIN");
        }
        NtlmPeer ntlm(c.mode);
        ASSERT_GT(ntlm.port, 0);
        request_set(POST_REQUEST);
        first_exchange(ntlm.port, "hello");
        connection->keepalive_server = 0;
        char *method = connection->request->method;
        int before = ring_lines_with("error in NTLM forwarding");

        EXPECT_EQ(proxy_authenticate(connection), 0);
        EXPECT_EQ(ring_lines_with("error in NTLM forwarding"), before + 1);
        EXPECT_EQ(connection->request->method, method);
        EXPECT_EQ(connection->request->content_length, 5u);
        EXPECT_TRUE(connection->request->flags & HEADER_LENGTH);
        EXPECT_EQ(connection->keepalive_server, 0);
        EXPECT_EQ(connection->flags & CONN_PROXYAUTH_TRIED, 0u);
        EXPECT_EQ(connection->proxy_authorization, nullptr);
        EXPECT_EQ(read_until_quiet(browser, 10), "");
        usleep(50000);
        EXPECT_EQ(joined(ntlm.requests()), c.log);
    }
}

// The peer closes after the negotiate message and stops listening: the
// reconnect fails, the client gets one page, and the login says so.
TEST_F(proxyauth, ntlm_peer_lost_answers_the_client_once)
{
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    ASSERT_NE(sectionxml, nullptr) << error;
    global_create();
    template_section = new TemplateSection();

    NtlmPeer ntlm("close1");
    ASSERT_GT(ntlm.port, 0);
    request_set(GET_REQUEST);
    first_exchange(ntlm.port);

    EXPECT_EQ(proxy_authenticate(connection), -1);
    connection->client->Flush();
    std::string page = read_until_quiet(browser, 100);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 ")) << page.substr(0, 80);
    EXPECT_EQ(count_of(page, "HTTP/1.1 "), 1u) << page;
    EXPECT_EQ(connection->proxy_authorization, nullptr);
    EXPECT_STREQ(connection->request->method, "GET");

    delete template_section;
    template_section = nullptr;
}

} // namespace
