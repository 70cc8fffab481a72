// CONNECT tunnels in process: the client and server sockets of a
// connection are socket pairs whose other ends the test plays (browser,
// peer proxy, origin). proxy_connect against scripted peer replies;
// protocol_connect direct and through an HTTP peer, relaying both ways.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "socket.h"
#include "templates.h"
#include "tunnel.h"
#include "xml.h"

#include "test_net.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

// Reads until the text holds an empty line (a whole header) or the wait
// ends.
std::string read_header(int fd, int timeout_ms = 2000)
{
    std::string text;
    char c;
    struct pollfd p = {fd, POLLIN, 0};
    while (text.find("\r\n\r\n") == std::string::npos && poll(&p, 1, timeout_ms) == 1 &&
           read(fd, &c, 1) == 1)
        text += c;
    return text;
}

// Reads until count bytes came, the other end closed or 5 s passed.
std::string read_count(int fd, size_t count)
{
    std::string text;
    char buffer[65536];
    struct pollfd p = {fd, POLLIN, 0};
    while (text.size() < count && poll(&p, 1, 5000) == 1) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, (size_t)n);
    }
    return text;
}

class tunnel : public ::testing::Test {
protected:
    CONNECTION_T *connection = nullptr;
    int browser = -1;   // the client's end
    int peer = -1;      // the server's end: peer proxy or origin

    void SetUp() override
    {
        connection = connection_new();
        connection->ip = xstrdup("10.1.2.3");
        connection->client = socket_pair_new(&browser);
        connection->server = socket_pair_new(&peer);
        ASSERT_NE(connection->client, nullptr);
        ASSERT_NE(connection->server, nullptr);
        connection->keepalive_client = 1;
        connection->request = http_header_parse_request(
            "CONNECT secure.example.com:8443 HTTP/1.1\r\n"
            "Host: secure.example.com:8443\r\n"
            "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n\r\n");
        ASSERT_NE(connection->request, nullptr);
    }

    void TearDown() override
    {
        connection_test_free(connection);
        if (browser >= 0)
            close(browser);
        if (peer >= 0)
            close(peer);
    }

    // Runs protocol_connect in a thread of its own while the test plays
    // both ends; join() waits for it.
    void start()
    {
        worker = std::thread([this]() {
            ThreadSlot slot;
            protocol_connect(connection);
        });
    }
    void join()
    {
        if (worker.joinable())
            worker.join();
    }

    std::thread worker;
};

struct ReplyCase {
    const char *name;
    const char *reply;   // written by the peer before proxy_connect reads
    bool close_after;    // the peer closes behind it
    int expect;
};

// proxy_connect: only a 200 with a status line opens the tunnel; every
// other reply, none, or one that does not parse fails it. The client's
// request and the response held before are back every time.
TEST_F(tunnel, proxy_connect_replies)
{
    const ReplyCase cases[] = {
        {"200", "HTTP/1.1 200 Connection established\r\n\r\n", false, 1},
        {"200 HTTP/1.0", "HTTP/1.0 200 OK\r\nX-Peer: yes\r\n\r\n", false, 1},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, -1},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, -1},
        {"407 without challenge", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, -1},
        {"garbage", "hello there\r\n\r\n", false, -1},
        {"no reply", "", true, -1},
        {"close after header", "HTTP/1.1 502 Bad Gateway\r\n\r\n", true, -1},
    };
    HEADER *request = connection->request;
    HEADER *held = header_new();
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        delete connection->server;
        connection->server = new Socket(pair[0]);
        close(peer);
        peer = pair[1];
        send_all(peer, c.reply);
        if (c.close_after)
            shutdown(peer, SHUT_WR);
        connection->response = held;
        connection->flags = 0;

        EXPECT_EQ(proxy_connect(connection), c.expect);
        EXPECT_EQ(connection->request, request);
        EXPECT_EQ(connection->response, held);
        std::string sent = read_until_quiet(peer, 50);
        EXPECT_TRUE(sent.starts_with("CONNECT secure.example.com:8443 HTTP/1.1\r\n")) << sent;
        EXPECT_NE(sent.find("\r\n\r\n"), std::string::npos);
        // The temporary request holds the target only: not the client's
        // own login to this proxy.
        EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos);
    }
    connection->response = nullptr;
    http_header_free(held);
}

// Bytes behind the peer's 200 stay in the server socket for the tunnel.
TEST_F(tunnel, proxy_connect_keeps_tunnel_bytes)
{
    send_all(peer, "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01 first bytes");
    ASSERT_EQ(proxy_connect(connection), 1);
    Socket *server = connection->server;
    ASSERT_TRUE(server->Pending());
    EXPECT_EQ(std::string(server->in_buffer, server->in_count), "\x16\x03\x01 first bytes");
}

// Straight to the origin: the established line at once, then the bytes
// both ways, bytes the client sent behind its CONNECT first; the size is
// the sum of both directions and the client is not kept.
TEST_F(tunnel, direct_relay)
{
    connection->forward_type = FORWARD_DIRECT;
    send_all(browser, "early");
    start();
    std::string established = read_header(browser);
    EXPECT_EQ(established, "HTTP/1.1 200 Connection Established\r\n\r\n");

    std::string upstream(12345, 'u');
    std::string downstream(23456, 'd');
    std::thread origin([&]() {
        std::string got;
        char buffer[65536];
        while (got.size() < upstream.size() + 5) {
            ssize_t n = read(peer, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, (size_t)n);
        }
        EXPECT_EQ(got, "early" + upstream);
        send_all(peer, downstream);
        shutdown(peer, SHUT_WR);
    });
    send_all(browser, upstream);
    std::string back = read_count(browser, downstream.size());
    origin.join();
    // The origin ended: so does the tunnel.
    join();
    EXPECT_EQ(back, downstream);
    EXPECT_EQ(connection->logentry.size, 5 + 12345 + 23456);
    EXPECT_EQ(connection->keepalive_client, 0);
    EXPECT_EQ(ring_count("request: CONNECT [IP:10.1.2.3] secure.example.com:8443"), 1);
}

// Through an HTTP peer: the client's CONNECT goes to the peer with the
// client's own lines, the peer's 200 is not passed on, and bytes behind it
// reach the client after the proxy's established line.
TEST_F(tunnel, http_peer_relay)
{
    connection->forward_type = FORWARD_HTTP_PROXY;
    start();
    std::string asked = read_header(peer);
    EXPECT_TRUE(asked.starts_with("CONNECT secure.example.com:8443 HTTP/1.1\r\n")) << asked;
    EXPECT_NE(asked.find("Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n"), std::string::npos);
    send_all(peer, "HTTP/1.0 200 Connection established\r\nProxy-Agent: peer\r\n\r\nserver hello");
    shutdown(peer, SHUT_WR);
    const std::string expect = "HTTP/1.1 200 Connection Established\r\n\r\nserver hello";
    std::string seen = read_count(browser, expect.size());
    join();
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(read_until_quiet(browser, 50), "");
}

struct RefusalCase {
    const char *name;
    const char *reply;
    const char *line;
};

// A peer that refuses, gives no reply or demands a login that cannot be
// answered: no established line, cache code 16, status 503, and the
// failure line; nothing is relayed.
TEST_F(tunnel, http_peer_refusals)
{
    const RefusalCase cases[] = {
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n",
         "error: request: [IP:10.1.2.3] failed CONNECT to secure.example.com:8443"},
        {"500", "HTTP/1.1 500 Oops\r\n\r\n",
         "error: request: [IP:10.1.2.3] failed CONNECT to secure.example.com:8443"},
        {"407 without challenge", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "error: request: [IP:10.1.2.3] failed CONNECT to secure.example.com:8443"},
        {"garbage", "garbage\r\n\r\n",
         "error: request: [IP:10.1.2.3] failed CONNECT to secure.example.com:8443"},
        {"no reply", nullptr,
         "request: error: [IP:10.1.2.3] failed CONNECT to secure.example.com:8443"},
    };
    // The built-in pages, so the refusal page goes out.
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    ASSERT_NE(sectionxml, nullptr) << error;
    global_create();
    template_section = new TemplateSection();
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        connection->forward_type = FORWARD_HTTP_PROXY;
        connection->logentry.Reset();
        int before = ring_count(c.line);
        start();
        read_header(peer);
        if (c.reply != nullptr)
            send_all(peer, c.reply);
        shutdown(peer, SHUT_WR);
        join();
        // Never a 2xx: that would tell the client the tunnel stands.
        std::string page = read_until_quiet(browser, 50);
        EXPECT_TRUE(page.starts_with("HTTP/1.1 503 ")) << page.substr(0, 80);
        EXPECT_EQ(page.find("200 Connection Established"), std::string::npos);
        EXPECT_EQ(connection->logentry.cache_code, 16);
        EXPECT_EQ(connection->logentry.status, 503);
        EXPECT_EQ(connection->keepalive_client, 0);
        EXPECT_EQ(ring_count(c.line), before + 1);
    }
    delete template_section;
    template_section = nullptr;
}

} // namespace
