// The HTTP exchange in process: protocol_http against an origin in the
// test process over loopback, with the in-memory cache behind
// CacheSection. Framing (lengths, chunks, close-delimited bodies, the
// chunk-size lines), keep-alive, logging, copies from the cache and their
// revalidation, the download allowance, held and streamed bodies and their
// bounds, decoding while streaming.
#include <gtest/gtest.h>

#include <signal.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "coding.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "headerio.h"
#include "htmlstream.h"
#include "log.h"
#include "logentry.h"
#include "memory_cache.h"
#include "processors.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "test_origin.h"
#include "test_util.h"
#include "timewin.h"
#include "xml.h"

using namespace origin;

namespace {

std::string pattern(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

[[maybe_unused]] std::string gzip_of(const std::string &plain)
{
    Filebuf b;
    b.Add(plain.data(), plain.size());
    b.Compress(1);
    return std::string(b.data, static_cast<size_t>(b.size));
}

std::string reply_with_length(const std::string &body, const std::string &extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A chunked reply: each piece is one chunk with its size line as given.
std::string chunked_reply(const std::vector<std::pair<std::string, std::string>> &chunks,
                          const std::string &end = "0\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n")
{
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto &chunk : chunks)
        out += chunk.first + "\r\n" + chunk.second + "\r\n";
    return out + end;
}

int buffer_always(CONNECTION_T *, Filebuf *)
{
    return 1;
}

class Exchange : public ExchangeTest {
protected:
    void TearDown() override
    {
        processors.Remove(buffer_always);
        ExchangeTest::TearDown();
    }

    // Runs one exchange for request_text against the origin on port.
    int exchange(ProxiedExchange &x)
    {
        bool cached = x.c->cache_entry != nullptr && !(x.c->flags & CONN_REVALIDATE);
        if (x.c->server == nullptr && !cached) {
            EXPECT_GE(protocol_start(x.c), 0);
        }
        return x.run();
    }
};

/* --------------------------------------------------------- chunk lines --- */

TEST(http_chunksize, SizeLines)
{
    struct {
        std::string line;
        int size;
    } cases[] = {
        {"1a\r\n", 26},
        {"0\r\n", 0},
        {"A;name=value\r\n", 10},
        {"10 ;x\r\n", 16},
        {"7fffffff\r\n", 0x7fffffff},
        {"00000000000000ff\r\n", 255},
        {"ff\n", 255},
        {"-1\r\n", -1},
        {"+a\r\n", -1},
        {"0x10\r\n", -1},
        {"ffffffffffff\r\n", -1},
        {"80000000\r\n", -1},
        {" a\r\n", -1},
        {"\r\n", -1},
        {"", -1},
        {"zz\r\n", -1},
        {"a b\r\n", -1},
        {"10;" + std::string(200, 'e') + "\r\n", 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_chunksize_parse(c.line.c_str()), c.size) << c.line;
}

/* ------------------------------------------------------------ framing --- */

TEST_F(Exchange, LengthBodyStreamsAndIsLoggedOnce)
{
    std::string body = pattern(1 << 20);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, reply_with_length(body)));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/big"));
    x.c->logentry.set_cachecode(2);

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), body);
    EXPECT_NE(x.received.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_NE(x.received.find("X-Cache: MISS from Tallowfen"), std::string::npos);
    EXPECT_NE(x.received.find("Proxy-Connection: keep-alive"), std::string::npos);
    EXPECT_EQ(x.c->keepalive_server, 1);
    EXPECT_EQ(x.c->keepalive_client, 1);
    EXPECT_EQ(x.c->response, nullptr);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /big HTTP/1.1\r\n", 0), 0u);

    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_NE(access[0].find("TCP_MISS/200 1048576 GET http://127.0.0.1:" +
                             std::to_string(server.port) + "/big - DIRECT/127.0.0.1 text/plain"),
              std::string::npos) << access[0];
    EXPECT_EQ(records("extended.log").size(), 1u);
}

TEST_F(Exchange, ChunkedReplyIsReframedWithoutExtensionsOrTrailers)
{
    std::string a = pattern(1), b = pattern(100), c = pattern(8192);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, chunked_reply({{"1;ext=1", a}, {"64", b}, {"2000;x", c}})));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/chunks"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), "1\r\n" + a + "\r\n64\r\n" + b + "\r\n2000\r\n" + c + "\r\n0\r\n\r\n");
    EXPECT_EQ(x.c->keepalive_server, 1);
    EXPECT_FALSE(x.c->flags & CONN_FAILED);
    EXPECT_EQ(x.c->server_bytes, 8293u);
}

TEST_F(Exchange, ChunkedReplyToHttp10ClientIsHeldWithLength)
{
    std::string a = pattern(300), b = pattern(5000);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, chunked_reply({{"12c", a}, {"1388", b}})));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/chunks", "", "GET", "HTTP/1.0"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), a + b);
    EXPECT_NE(x.received.find("Content-Length: 5300\r\n"), std::string::npos);
    EXPECT_EQ(x.received.find("chunked"), std::string::npos);
}

TEST_F(Exchange, CloseDelimitedBodyEndsBothKeepAlives)
{
    std::string body = pattern(300000);
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
    });
    ProxiedExchange x(request_for(server.port, "/close"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), body);
    EXPECT_EQ(x.c->keepalive_server, 0);
    EXPECT_EQ(x.c->keepalive_client, 0);
    EXPECT_NE(x.received.find("Proxy-Connection: close"), std::string::npos);
}

// Every break of a chunked body: the transfer fails, neither connection is
// kept, and no final chunk reaches the client.
TEST_F(Exchange, BrokenChunkedBodiesFail)
{
    std::string data = pattern(100);
    const std::vector<std::string> breaks = {
        "64\r\n" + data + "\r\nzz\r\n",                 // bad size line
        "64\r\n" + data + "\r\n-1\r\n",                 // signed size
        "64\r\n",                                       // close after a size line
        "64\r\n" + data.substr(0, 40),                  // close mid-data
        "64\r\n" + data + "XY\r\n0\r\n\r\n",            // data not followed by CRLF
        "64\r\n" + data + "\r\n",                       // close at a chunk boundary
        "64\r\n" + data + "\r\n0\r\n" + std::string(20000, 'T'),     // endless trailer
        "64\r\n" + data + "\r\n" + std::string(5000, 'a') + "\r\n",  // size line too long
    };
    for (size_t i = 0; i < breaks.size(); i++) {
        logbuffer_clear(log_ring());
        TestOrigin server([&](Peer &peer, int) {
            std::string head, req;
            peer.request(&head, &req);
            send_all(peer.fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + breaks[i]);
        });
        ProxiedExchange x(request_for(server.port, "/broken"));
        EXPECT_EQ(exchange(x), 1) << i;
        EXPECT_TRUE(x.c->flags & CONN_FAILED) << i;
        EXPECT_EQ(x.c->keepalive_client, 0) << i;
        EXPECT_EQ(x.c->keepalive_server, 0) << i;
        EXPECT_EQ(x.reply_body().find("0\r\n\r\n"), std::string::npos) << i;
    }
}

TEST_F(Exchange, TrailersAreReadSoTheSocketCanBeReused)
{
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, chunked_reply({{"3", "abc"}})));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/t"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.c->keepalive_server, 1);
    EXPECT_EQ(x.c->server->in_count, 0u);
    EXPECT_EQ(x.reply_body(), "3\r\nabc\r\n0\r\n\r\n");
}

TEST_F(Exchange, TenThousandOneByteChunks)
{
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string expect;
    for (int i = 0; i < 10000; i++) {
        char ch = static_cast<char>('a' + i % 26);
        reply += std::string("1\r\n") + ch + "\r\n";
        expect += ch;
    }
    reply += "0\r\n\r\n";
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, reply));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/many", "", "GET", "HTTP/1.0"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), expect);
}

TEST_F(Exchange, DiscardAndFilebufFollowTheSameChunkRules)
{
    TestOrigin server([&](Peer &peer, int index) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, index == 0 ? "5\r\nhello\r\n0\r\nT: 1\r\n\r\n" : "5\r\nhello\r\n+3\r\n");
    });
    for (int i = 0; i < 2; i++) {
        ProxiedExchange x(request_for(server.port, "/d"));
        ASSERT_GE(protocol_start(x.c), 0);
        header_send(x.c->request, x.c, SIDE_SERVER, SEND_ORIGIN_REQUEST);
        x.c->response = header_new();
        x.c->response->type = HEADER_RESPONSE;
        x.c->response->status = 200;
        x.c->response->chunked = 1;
        if (i == 0) {
            EXPECT_EQ(http_transfer_discard(x.c, SIDE_SERVER), 1);
            EXPECT_FALSE(x.c->flags & CONN_FAILED);
        } else {
            Filebuf *body = http_transfer_filebuf(x.c, SIDE_SERVER);
            EXPECT_EQ(std::string(body->data, 5), "hello");
            EXPECT_TRUE(x.c->flags & CONN_FAILED);
            delete body;
        }
    }
}

/* ------------------------------------------------- interim and HEAD --- */

TEST_F(Exchange, InterimRepliesAreSkipped)
{
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                          "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                                              reply_with_length("done")));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/i"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << x.received;
    EXPECT_EQ(x.reply_body(), "done");
    EXPECT_EQ(x.received.find(" 10"), std::string::npos);
    EXPECT_EQ(x.c->keepalive_client, 1);
}

TEST_F(Exchange, HeadAnswerIsHeaderOnlyLoggedAndNotPooled)
{
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n");
    });
    ProxiedExchange x(request_for(server.port, "/h", "", "HEAD"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_NE(x.received.find("Content-Length: 1234\r\n"), std::string::npos);
    EXPECT_EQ(x.reply_body(), "");
    EXPECT_EQ(x.c->keepalive_server, 0);
    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_NE(access[0].find("/200 0 HEAD"), std::string::npos) << access[0];
    EXPECT_EQ(records("extended.log").size(), 1u);
}

TEST_F(Exchange, HttpNineReplyIsBodyUntilClose)
{
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "just bytes\nand more\n");
    });
    ProxiedExchange x(request_for(server.port, "/09"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(x.reply_body(), "just bytes\nand more\n");
}

TEST_F(Exchange, UnparsableStatusLineIsABadResponse)
{
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n");
    });
    ProxiedExchange x(request_for(server.port, "/bad"));

    EXPECT_EQ(exchange(x), -1);
    EXPECT_EQ(ring_count("error: [IP:127.0.0.1] Bad response from server"), 1);
    EXPECT_EQ(records("access.log").size(), 1u);
    EXPECT_EQ(x.c->response, nullptr);
}

} // namespace
