// The HTTP exchange in process: protocol_http against an origin in the
// test process over loopback, with the in-memory cache behind
// CacheSection. Framing (lengths, chunks, close-delimited bodies, the
// chunk-size lines), keep-alive, logging, copies from the cache and their
// revalidation, the download allowance, held and streamed bodies and their
// bounds, decoding while streaming.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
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
#include "processors.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "test_cache.h"
#include "test_origin.h"
#include "test_util.h"
#include "timewin.h"
#include "urlcommand.h"
#include "xml.h"

using namespace origin;

namespace {

// Builds a deterministic body of n lowercase letters, so a byte that is lost, repeated or moved
// shows up in a comparison. Letter i is 'a' + (i * 7 + i / 251) % 26: byte 0 is 'a', byte 1 is
// 'h', and byte 251 is 'q' because 1757 + 1 = 1758 and 1758 % 26 = 16. The i / 251 term moves the
// 26-byte cycle along once every 251 bytes.
std::string pattern(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Compresses through the proxy's own Filebuf. The decoder tests feed the result of mode 1 to
// CODING_GZIP and the result of mode 0 to CODING_DEFLATE, so this yields the gzip form.
std::string gzip_of(const std::string &plain)
{
    Filebuf b;
    b.Add(plain.data(), plain.size());
    b.Compress(1);
    return std::string(b.data, static_cast<size_t>(b.size));
}

// A 200 reply framed by Content-Length, where the length is computed from the body. Any extra text
// is inserted before the blank line, so it must be whole header lines that each end in CRLF.
std::string reply_with_length(const std::string &body, const std::string &extra = "")
{
    // The blank line always follows extra. An empty extra therefore still gives a well-formed
    // header.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A chunked reply: each piece is one chunk with its size line as given.
std::string chunked_reply(const std::vector<std::pair<std::string, std::string>> &chunks,
                          const std::string &end = "0\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n")
{
    // Each pair's first element is the whole size line without its CRLF, so a test can put in
    // extensions, or a size that does not match the data. The default end is the last chunk
    // followed by two trailer lines and the closing blank line.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto &chunk : chunks)
        out += chunk.first + "\r\n" + chunk.second + "\r\n";
    return out + end;
}

// A buffer-check stage that always returns 1. Once it is registered with PROCESSOR_BUFFCHECK, the
// tests below see the body held (CONN_BUFFERING set) instead of streamed.
int buffer_always(CONNECTION_T *, Filebuf *)
{
    return 1;
}

// A response header stage that changes the line "X-Stage: aaaa" to
// "X-Stage: bbbb".
int header_stage_mark(CONNECTION_T *, Filebuf *buffer)
{
    // The replacement keeps the same length, so the header text is changed in place without moving
    // any byte. The offset 9 skips "X-Stage: " to reach the value.
    char *line = buffer->data != nullptr ? strstr(buffer->data, "X-Stage: aaaa") : nullptr;
    if (line != nullptr)
        memcpy(line + 9, "bbbb", 4);
    return 0;
}

// Fixture for the exchange tests. It adds the two stages above to the teardown, so that a test
// which registers them cannot leave them active for the next test.
class Exchange : public ExchangeTest {
protected:
    void TearDown() override
    {
        // Each Remove appears here even when the test never added that stage, so every test ends
        // with neither stage active.
        processors.Remove(buffer_always);
        processors.Remove(header_stage_mark);
        ExchangeTest::TearDown();
    }

    // Runs one exchange for request_text against the origin on port.
    int exchange(ProxiedExchange &x)
    {
        // A copy served from the cache without revalidation needs no origin. A revalidation does
        // need one, even though it holds an entry.
        bool cached = x.c->cache_entry != nullptr && !(x.c->flags & CONN_REVALIDATE);
        // Only starts the protocol (the connection to the origin) when no server connection exists
        // yet, so a test that set one up itself keeps it.
        if (x.c->server == nullptr && !cached) {
            EXPECT_GE(protocol_start(x.c), 0);
        }
        return x.run();
    }
};

/* --------------------------------------------------------- chunk lines --- */

TEST(http_chunksize, SizeLines)
{
    // Each size line is paired with the value the parser must give, or -1 when it refuses the
    // line. Accepted: hex of either case, leading zeros, an extension after ';' (also after a
    // space), and a bare LF. Refused: a sign, a "0x" prefix, a leading space, an empty line,
    // non-hex characters, and values above 0x7fffffff.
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
    // The line is passed with its line ending, as it would be read from the socket.
    for (const auto &c : cases)
        EXPECT_EQ(http_chunksize_parse(c.line.c_str()), c.size) << c.line;
}

/* ------------------------------------------------------ stream decoder --- */

// Decodes text fed in pieces of step bytes; ok false when a feed or the
// end failed.
std::string stream_decode(int coding, const std::string &text, size_t step, bool *ok,
                          size_t limit = MAX_DECODED_SIZE)
{
    // Feed returns 1 on success. The loop stops at the first failure, and Finish is called only
    // when every feed succeeded, so ok reports the first step that failed.
    CodingStream decoder(coding, limit);
    Filebuf out;
    *ok = true;
    for (size_t at = 0; at < text.size() && *ok; at += step)
        *ok = decoder.Feed(text.data() + at, std::min(step, text.size() - at), &out) == 1;
    if (*ok)
        *ok = decoder.Finish() == 1;
    // out.data can be null when nothing was decoded. The empty string literal keeps the
    // std::string constructor from reading through a null pointer.
    return std::string(out.data != nullptr ? out.data : "", static_cast<size_t>(out.size));
}

TEST(coding_stream, DecodesWhateverTheFeedSizes)
{
    // 300000 bytes spread over many inflate windows, so some pieces end in the middle of a window.
    std::string plain = pattern(300000);
    std::string gz = gzip_of(plain);
    // A gzip header with a name field, as other writers make it.
    std::string named = gz.substr(0, 3) + std::string(1, '\x08') + gz.substr(4, 6) + "file.txt" +
                        std::string(1, '\0') + gz.substr(10);
    Filebuf raw;
    raw.Add(plain.data(), plain.size());
    // Mode 0 is the form the table below labels raw deflate.
    raw.Compress(0);
    std::string deflate(raw.data, static_cast<size_t>(raw.size));
    // compressBound gives the largest size compress2 may need. zlen comes back holding the real
    // size, which is used to trim the buffer.
    uLongf zlen = compressBound(static_cast<uLong>(plain.size()));
    std::string wrapped(zlen, '\0');
    // compress2 writes the zlib-wrapped form. CODING_DEFLATE must accept this as well as raw
    // deflate.
    compress2(reinterpret_cast<Bytef *>(&wrapped[0]), &zlen,
              reinterpret_cast<const Bytef *>(plain.data()), static_cast<uLong>(plain.size()), 6);
    wrapped.resize(zlen);

    // The cases hold references to the strings above, which stay alive for the whole test.
    struct {
        const char *name;
        int coding;
        const std::string &text;
    } cases[] = {
        {"gzip", CODING_GZIP, gz},
        {"gzip with a name", CODING_GZIP, named},
        {"raw deflate", CODING_DEFLATE, deflate},
        {"zlib deflate", CODING_DEFLATE, wrapped},
    };
    for (const auto &t : cases) {
        // A step of 1 byte splits every header field and every code across feeds. A step of 7 cuts
        // at odd places. A step of 65536 hands over large pieces at once.
        for (size_t step : {static_cast<size_t>(1), static_cast<size_t>(7), static_cast<size_t>(65536)}) {
            bool ok;
            EXPECT_TRUE(stream_decode(t.coding, t.text, step, &ok) == plain) << t.name << " " << step;
            EXPECT_TRUE(ok) << t.name << " " << step;
        }
    }
}

TEST(coding_stream, BrokenCutOrOversizedStreamsFail)
{
    // 100000 bytes, decoded under bounds of either 50000 or exactly 100000.
    std::string plain = pattern(100000);
    std::string gz = gzip_of(plain);
    bool ok;
    // Half of the stream: every feed can succeed, so the failure must come from Finish, which sees
    // the stream end early.
    stream_decode(CODING_GZIP, gz.substr(0, gz.size() / 2), 4096, &ok);
    EXPECT_FALSE(ok) << "cut";
    std::string corrupt = gz;
    // XOR with 0x5a damages forty bytes of the compressed data after the 10-byte gzip header, so
    // inflating it or its checksum check fails.
    for (size_t i = 20; i < 60; i++)
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    stream_decode(CODING_GZIP, corrupt, 4096, &ok);
    EXPECT_FALSE(ok) << "corrupt";
    // A bound of 50000 bytes lies below the 100000 plain bytes, so the decode fails.
    stream_decode(CODING_GZIP, gz, 4096, &ok, 50000);
    EXPECT_FALSE(ok) << "past the bound";
    // A bound equal to the decoded size passes, so reaching the bound is allowed and only going
    // past it fails.
    stream_decode(CODING_GZIP, gz, 4096, &ok, 100000);
    EXPECT_TRUE(ok) << "at the bound";
}

// Counts what a decoder hands over, and the largest single piece.
class CountingSink : public CodingSink {
public:
    // Accepts every piece (returns 1) and records only sizes. The test can then check how the
    // decoder slices its output without keeping 1 MiB of data.
    int Put(const char *, size_t length) override
    {
        total += length;
        largest = std::max(largest, length);
        return 1;
    }
    size_t total = 0;
    size_t largest = 0;
};

TEST(coding_stream, BombIsHandedOverOneWindowAtATimeUpToTheBound)
{
    // 8 MiB of zeros compresses to less than 64 KiB, so the input is small and the output is
    // large.
    std::string bomb = gzip_of(std::string(8 << 20, '\0'));
    ASSERT_LT(bomb.size(), 65536u);
    // The decoding bound is 1 MiB, an eighth of what the bomb inflates to.
    CodingStream decoder(CODING_GZIP, 1 << 20);
    CountingSink sink;
    int fed = 1;
    // Stops at the first feed that does not return 1, the one that would pass the bound.
    for (size_t at = 0; at < bomb.size() && fed == 1; at += 4096)
        fed = decoder.Feed(bomb.data() + at, std::min<size_t>(4096, bomb.size() - at), &sink);
    // Feed returns 0 once the bound is reached, without any error in the data.
    EXPECT_EQ(fed, 0);
    EXPECT_LE(sink.total, static_cast<size_t>(1 << 20));
    // The sink got everything up to less than one window before the bound. Output is handed over
    // one window at a time, and the window that would cross the bound is withheld.
    EXPECT_GT(sink.total, static_cast<size_t>(1 << 20) - CODING_STREAM_WINDOW);
    EXPECT_LE(sink.largest, static_cast<size_t>(CODING_STREAM_WINDOW));
    // Finish on a stream stopped at the bound also reports failure.
    EXPECT_EQ(decoder.Finish(), 0);
}

/* ------------------------------------------------------------ framing --- */

TEST_F(Exchange, LengthBodyStreamsAndIsLoggedOnce)
{
    // 1 MiB, so the body crosses many socket reads and is streamed rather than arriving in one
    // read.
    std::string body = pattern(1 << 20);
    TestOrigin *self = nullptr;
    // serve_always receives the address of self, which is only filled in on the next line, once
    // the server exists.
    TestOrigin server(serve_always(&self, reply_with_length(body)));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/big"));
    x.c->logentry.set_cachecode(2);

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), body);
    // 1048576 is 1 << 20, the body length, passed on unchanged.
    EXPECT_NE(x.received.find("Content-Length: 1048576\r\n"), std::string::npos);
    EXPECT_NE(x.received.find("X-Cache: MISS from Tallowfen"), std::string::npos);
    // Both keep-alive flags below stay 1, because the length-framed body ends without closing
    // either side.
    EXPECT_NE(x.received.find("Proxy-Connection: keep-alive"), std::string::npos);
    EXPECT_EQ(x.c->keepalive_server, 1);
    EXPECT_EQ(x.c->keepalive_client, 1);
    // The response header is released once the exchange ends.
    EXPECT_EQ(x.c->response, nullptr);
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 only matches at the start, so this checks the request line the origin
    // received.
    EXPECT_EQ(server.requests()[0].rfind("GET /big HTTP/1.1\r\n", 0), 0u);

    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    // The access record holds the status, the body bytes, the method, the URL, the route and the
    // content type, in that order.
    EXPECT_NE(access[0].find("TCP_MISS/200 1048576 GET http://127.0.0.1:" +
                             std::to_string(server.port) + "/big - DIRECT/127.0.0.1 text/plain"),
              std::string::npos) << access[0];
    // The extended log also gets exactly one record for the one exchange.
    EXPECT_EQ(records("extended.log").size(), 1u);
}

TEST_F(Exchange, ChunkedReplyIsReframedWithoutExtensionsOrTrailers)
{
    // Sizes 1, 100 and 8192 are 1, 64 and 2000 in hex, matching the size lines given, one of them
    // with an extension.
    std::string a = pattern(1), b = pattern(100), c = pattern(8192);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, chunked_reply({{"1;ext=1", a}, {"64", b}, {"2000;x", c}})));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/chunks"));

    EXPECT_EQ(exchange(x), 1);
    // The client gets plain hex size lines without the extensions, and a final chunk without the
    // origin's two trailer lines.
    EXPECT_EQ(x.reply_body(), "1\r\n" + a + "\r\n64\r\n" + b + "\r\n2000\r\n" + c + "\r\n0\r\n\r\n");
    EXPECT_EQ(x.c->keepalive_server, 1);
    EXPECT_FALSE(x.c->flags & CONN_FAILED);
    // 8293 = 1 + 100 + 8192. server_bytes counts body data only, not the chunk framing.
    EXPECT_EQ(x.c->server_bytes, 8293u);
}

TEST_F(Exchange, ChunkedReplyToHttp10ClientIsHeldWithLength)
{
    // 300 and 5000 are 12c and 1388 in hex.
    std::string a = pattern(300), b = pattern(5000);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, chunked_reply({{"12c", a}, {"1388", b}})));
    self = &server;
    // An HTTP/1.0 client cannot take chunked framing, so the proxy holds the body, takes off the
    // chunks and sends it with its total length of 5300.
    ProxiedExchange x(request_for(server.port, "/chunks", "", "GET", "HTTP/1.0"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), a + b);
    EXPECT_NE(x.received.find("Content-Length: 5300\r\n"), std::string::npos);
    EXPECT_EQ(x.received.find("chunked"), std::string::npos);
}

TEST_F(Exchange, CloseDelimitedBodyEndsBothKeepAlives)
{
    // 300000 bytes with neither Content-Length nor chunked framing, so only the origin's close
    // marks the end.
    std::string body = pattern(300000);
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        // The handler returns after sending. The test server presumably closes the socket then,
        // which ends the body.
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
    });
    ProxiedExchange x(request_for(server.port, "/close"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), body);
    // The server socket ended with the body, and the client gets close framing too, because its
    // length was never known.
    EXPECT_EQ(x.c->keepalive_server, 0);
    EXPECT_EQ(x.c->keepalive_client, 0);
    EXPECT_NE(x.received.find("Proxy-Connection: close"), std::string::npos);
}

// Every break of a chunked body: the transfer fails, neither connection is
// kept, and no final chunk reaches the client.
TEST_F(Exchange, BrokenChunkedBodiesFail)
{
    // A 100-byte chunk, written "64" in hex, begins every broken body below.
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
    // Each break gets a fresh origin and a fresh exchange, and the log ring is cleared first, so
    // earlier lines cannot be counted again.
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
        // The final chunk "0\r\n\r\n" would tell the client the body was complete, so it must
        // never be sent for a failed transfer.
        EXPECT_EQ(x.reply_body().find("0\r\n\r\n"), std::string::npos) << i;
    }
}

TEST_F(Exchange, TrailersAreReadSoTheSocketCanBeReused)
{
    // One 3-byte chunk followed by the default two trailer lines.
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, chunked_reply({{"3", "abc"}})));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/t"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.c->keepalive_server, 1);
    // in_count 0 means the trailers and the blank line were read off the server socket. No stray
    // bytes are left to corrupt the next reply on the reused connection.
    EXPECT_EQ(x.c->server->in_count, 0u);
    // The trailers are read but not passed on.
    EXPECT_EQ(x.reply_body(), "3\r\nabc\r\n0\r\n\r\n");
}

TEST_F(Exchange, TenThousandOneByteChunks)
{
    // 10000 chunks of one byte each. The letters cycle through the alphabet so that any lost or
    // doubled chunk changes the result.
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
    // An HTTP/1.0 client, so all 10000 chunks are joined into one held body.
    ProxiedExchange x(request_for(server.port, "/many", "", "GET", "HTTP/1.0"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), expect);
}

TEST_F(Exchange, DiscardAndFilebufFollowTheSameChunkRules)
{
    // The origin sends body bytes with no status line or header, because the test below fakes the
    // parsed response itself. Reply 0 is well framed and has a trailer. Reply 1 has a size line
    // with a '+' sign, which the size parser refuses.
    TestOrigin server([&](Peer &peer, int index) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, index == 0 ? "5\r\nhello\r\n0\r\nT: 1\r\n\r\n" : "5\r\nhello\r\n+3\r\n");
    });
    for (int i = 0; i < 2; i++) {
        ProxiedExchange x(request_for(server.port, "/d"));
        // The exchange is driven by hand: connect, send the request, then hand the transfer
        // functions a chunked 200 header, so that they read the body directly.
        ASSERT_GE(protocol_start(x.c), 0);
        header_send(x.c->request, x.c, SIDE_SERVER, SEND_ORIGIN_REQUEST);
        x.c->response = header_new();
        x.c->response->type = HEADER_RESPONSE;
        x.c->response->status = 200;
        x.c->response->chunked = 1;
        if (i == 0) {
            // Discarding a well-framed body, with its trailer, succeeds and leaves the connection
            // unmarked.
            EXPECT_EQ(http_transfer_discard(x.c, SIDE_SERVER), 1);
            EXPECT_FALSE(x.c->flags & CONN_FAILED);
        } else {
            // Reading into a Filebuf keeps the 5 bytes that came before the bad size line, yet
            // still marks the connection failed. The caller owns the returned buffer.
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
    // A 100, a 102 and a 103 with a header line come before the real reply, all on one connection.
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                          "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                                              reply_with_length("done")));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/i"));

    EXPECT_EQ(exchange(x), 1);
    // The client's reply starts with the final 200. None of the 1xx replies are passed on.
    EXPECT_EQ(x.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << x.received;
    EXPECT_EQ(x.reply_body(), "done");
    // No status line beginning " 10" reached the client.
    EXPECT_EQ(x.received.find(" 10"), std::string::npos);
    EXPECT_EQ(x.c->keepalive_client, 1);
}

TEST_F(Exchange, HeadAnswerIsHeaderOnlyLoggedAndNotPooled)
{
    // The reply announces 1234 bytes but sends none, as is right for HEAD. The proxy must not wait
    // for a body.
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n");
    });
    ProxiedExchange x(request_for(server.port, "/h", "", "HEAD"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_NE(x.received.find("Content-Length: 1234\r\n"), std::string::npos);
    EXPECT_EQ(x.reply_body(), "");
    // The server connection is not kept after a HEAD answer.
    EXPECT_EQ(x.c->keepalive_server, 0);
    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    // The record shows 0 body bytes, not the announced 1234.
    EXPECT_NE(access[0].find("/200 0 HEAD"), std::string::npos) << access[0];
    EXPECT_EQ(records("extended.log").size(), 1u);
}

TEST_F(Exchange, HttpNineReplyIsBodyUntilClose)
{
    // A reply without a status line. Everything the origin sends, up to its close, is the body.
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "just bytes\nand more\n");
    });
    ProxiedExchange x(request_for(server.port, "/09"));

    EXPECT_EQ(exchange(x), 1);
    // The proxy adds its own 200 status line and header in front of the bare bytes.
    EXPECT_EQ(x.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(x.reply_body(), "just bytes\nand more\n");
}

TEST_F(Exchange, UnparsableStatusLineIsABadResponse)
{
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        // Status 000 is not a usable code, so the reply is treated as broken.
        send_all(peer.fd, "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n");
    });
    ProxiedExchange x(request_for(server.port, "/bad"));

    // The exchange returns -1. The client still gets an error page, and the exchange is logged
    // once in each log.
    EXPECT_EQ(exchange(x), -1);
    EXPECT_EQ(ring_count("error: [IP:127.0.0.1] Bad response from server"), 1);
    EXPECT_EQ(x.received.rfind("HTTP/1.1 400 ", 0), 0u) << x.received;
    EXPECT_NE(x.received.find("Bad Response"), std::string::npos);
    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_NE(access[0].find("TCP_MISS/400 "), std::string::npos) << access[0];
    EXPECT_EQ(records("extended.log").size(), 1u);
    EXPECT_EQ(x.c->keepalive_server, 0);
    // The broken response is not kept on the connection, and the server connection is not reused.
    EXPECT_EQ(x.c->response, nullptr);
}

/* ------------------------------------------------------ from the cache --- */

// Decodes a chunked body; "" with ok false when it is not well framed.
std::string dechunk(const std::string &text, bool *ok)
{
    // The size is read with strtoul in base 16, which stops at the first non-hex character, so
    // extensions are skipped. A size line that is not hex reads as 0 and ends the body.
    std::string out;
    size_t at = 0;
    *ok = false;
    for (;;) {
        size_t lf = text.find("\r\n", at);
        // No complete size line left: the body was cut, and ok stays false.
        if (lf == std::string::npos)
            return out;
        size_t size = strtoul(text.c_str() + at, nullptr, 16);
        at = lf + 2;
        // The last chunk is accepted only when exactly one CRLF follows it, so any trailer or
        // extra bytes leave ok false. "3\r\nabc\r\n0\r\n\r\n" gives "abc" with ok true.
        if (size == 0) {
            *ok = text.compare(at, std::string::npos, "\r\n") == 0;
            return out;
        }
        // The data and its closing CRLF must both be present. The two bytes after the data are
        // skipped without being checked.
        if (at + size + 2 > text.size())
            return out;
        out += text.substr(at, size);
        at += size + 2;
    }
}

// The one Last-Modified date used by the stored copies and by the 304 replies that confirm them.
const char *LAST_MODIFIED = "Sat, 12 Dec 2026 10:00:00 GMT";

// A stored 200 header with the shared date. extra adds lines before the blank line.
std::string stored_header(const std::string &extra = "")
{
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nLast-Modified: ") +
           LAST_MODIFIED + "\r\n" + extra + "\r\n";
}

// Takes a reference to the stored entry of the request's URL, as the
// request road does for a hit.
void hold_entry(ProxiedExchange &x)
{
    // Opening with no header and no flags is a reader's open of an existing entry. The test fails
    // at once if the entry is missing.
    x.c->cache_entry = cache_section->cache_open(x.c, x.c->request->url, nullptr, 0);
    ASSERT_NE(x.c->cache_entry, nullptr);
}

// Gives back what the exchange left of the entry, as the end of a request
// does.
void release_entry(ProxiedExchange &x)
{
    if (x.c->cache_entry == nullptr)
        return;
    // A failed exchange invalidates the entry. Otherwise the close says whether the exchange
    // fetched a new copy from the origin.
    if (x.c->flags & CONN_FAILED)
        cache_section->invalidate(x.c->cache_entry);
    else
        cache_section->cache_close(x.c->cache_entry, (x.c->flags & CONN_FETCHED) != 0);
    // Both fields are cleared, so the fixture's teardown and a second call find nothing to
    // release.
    x.c->cache_entry = nullptr;
    x.c->cache_hit = CacheHit();
}

// Takes the entry of the request's URL as the request road's look-up does:
// the open's flags mark a copy being written as read along, then hit_read
// checks it and keeps what the exchange reads of a complete copy.
void hold_hit(ProxiedExchange &x)
{
    // Offline, the open is flagged CACHE_OFFLINE, and hit_read gets no request, so the request's
    // own cache directives do not apply.
    bool offline = (x.c->flags & CONN_OFFLINE) != 0;
    uint32_t flags = 0;
    x.c->cache_entry = cache_section->cache_open(x.c, x.c->request->url, nullptr,
                                                 offline ? CACHE_OFFLINE : 0, &flags);
    ASSERT_NE(x.c->cache_entry, nullptr);
    // CACHE_WRITING returned by the open means another thread is still storing the copy. The
    // exchange must then read it along its writer.
    if (flags & CACHE_WRITING)
        x.c->flags |= CONN_READ_ALONG;
    flags = cache_section->hit_read(x.c->cache_entry, offline ? nullptr : x.c->request,
                                    &x.c->cache_hit);
    // A copy hit_read wants validated gets a conditional request, except offline, where there is
    // no origin to ask.
    if (!offline && (flags & CACHE_VALIDATE)) {
        x.c->flags |= CONN_REVALIDATE;
        conditional_header(x.c->request, x.c->cache_entry);
    }
}

TEST_F(Exchange, FreshCopyIsServedWithoutARequest)
{
    // The sample's rule: cacheable, ages 0/86400/3600, factor 20.
    cache_test_refresh_add(1, 0, 86400, 3600, 20);
    // The same stored body under a lifetime that is either still running or already over.
    for (bool expired : {false, true}) {
        // Closing the logs and deleting the files gives each turn records of its own exchange
        // only.
        close_logs();
        unlink((dir + "/access.log").c_str());
        unlink((dir + "/native.log").c_str());
        ProxiedExchange x(request_for(1, "/cached"));
        // Stored 30 s ago: past a max-age of 10, within one of 3600.
        std::string lifetime = expired ? "Cache-Control: max-age=10\r\n" : "Cache-Control: max-age=3600\r\n";
        // The copy is stored as if 30 s ago. With max-age=10 it is stale, and with max-age=3600 it
        // is fresh.
        memory_cache_put(x.c->request->url, stored_header("Content-Length: 5\r\n" + lifetime), "hello", 0,
                         utc_time(nullptr) - 30);
        hold_entry(x);

        // run is called directly, without exchange(), since a copy from the cache needs no origin.
        EXPECT_EQ(x.run(), 1);
        EXPECT_EQ(x.reply_body(), "hello");
        EXPECT_NE(x.received.find("Content-Length: 5\r\n"), std::string::npos);
        EXPECT_NE(x.received.find("X-Cache: HIT from Tallowfen"), std::string::npos);
        size_t age = x.received.find("\r\nAge: ");
        ASSERT_NE(age, std::string::npos);
        // The offset 7 skips "\r\nAge: ". The age must be the 30 s since the store, with up to 2 s
        // of slack for the test's own running time.
        int seconds = atoi(x.received.c_str() + age + 7);
        EXPECT_GE(seconds, 30);
        EXPECT_LE(seconds, 32);
        // The stale warning appears only in the expired turn. A stale copy is still served here
        // rather than refetched.
        EXPECT_EQ(x.received.find("Warning: 110 stale cache\r\n") != std::string::npos, expired);
        std::vector<std::string> access = records("access.log");
        ASSERT_EQ(access.size(), 1u);
        // a copy from the cache records the body bytes it sent, as a miss does
        EXPECT_NE(access[0].find("/200 5 GET"), std::string::npos) << access[0];
        release_entry(x);
    }
}

TEST_F(Exchange, NotModifiedWithTheSameDateValidatesTheCopy)
{
    TestOrigin *self = nullptr;
    // The origin confirms the copy with a 304 carrying the same Last-Modified date as the stored
    // header.
    TestOrigin server(serve_always(&self, std::string("HTTP/1.1 304 Not Modified\r\nLast-Modified: ") +
                                              LAST_MODIFIED + "\r\n\r\n"));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/v"));
    // The copy is stored already marked as needing validation and as expired.
    memory_cache_put(x.c->request->url, stored_header("Content-Length: 4\r\n"), "copy",
                     CACHE_VALIDATE | CACHE_EXPIRED);
    hold_entry(x);
    // The flag and the conditional header are set up as the request road does for a copy that must
    // be validated.
    x.c->flags |= CONN_REVALIDATE;
    conditional_header(x.c->request, x.c->cache_entry);

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), "copy");
    // The client never sees the 304. It gets the stored copy as a 200, with an Age and no stale
    // warning.
    EXPECT_EQ(x.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(x.received.find("Warning:"), std::string::npos);
    EXPECT_NE(x.received.find("\r\nAge: "), std::string::npos);
    EXPECT_TRUE(x.c->flags & CONN_VALIDATED);
    // The confirmation clears the entry's validate flag, so later hits serve the copy without
    // asking.
    EXPECT_FALSE(cache_section->flag_get(x.c->cache_entry) & CACHE_VALIDATE);
    EXPECT_EQ(native_count("validated: " + std::string(x.c->request->url)), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    // The origin got a conditional request built from the stored date.
    EXPECT_NE(server.requests()[0].find("If-Modified-Since: "), std::string::npos);
    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    // The 4 bytes of the copy were served as a refresh hit.
    EXPECT_NE(access[0].find("TCP_REFRESH_HIT/200 4 GET"), std::string::npos) << access[0];
    release_entry(x);
}

// A 304 that does not confirm the copy answers the proxy's own question:
// the client's request goes out again as it was sent.
TEST_F(Exchange, NotModifiedToOurOwnQuestionIsAskedAgain)
{
    // The origin's reply depends on whether the request is conditional: a bare 304 or this 200.
    // The expectations below rely on that.
    const std::string plain = reply_with_length("fresh body");
    for (bool client_ims : {false, true}) {
        close_logs();
        unlink((dir + "/access.log").c_str());
        unlink((dir + "/native.log").c_str());
        TestOrigin *self = nullptr;
        // The 304 has no Last-Modified, so it cannot confirm the stored copy.
        TestOrigin server(serve_conditional(&self, "HTTP/1.1 304 Not Modified\r\n\r\n", plain));
        self = &server;
        const char *own = "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n";
        // The second turn has the client send an If-Modified-Since of its own. The 304 then
        // answers the client's question and is passed on.
        ProxiedExchange x(request_for(server.port, "/r", client_ims ? own : ""));
        memory_cache_put(x.c->request->url, stored_header("Content-Length: 3\r\n"), "old",
                         CACHE_VALIDATE);
        hold_entry(x);
        x.c->flags |= CONN_REVALIDATE;
        conditional_header(x.c->request, x.c->cache_entry);

        EXPECT_EQ(exchange(x), 1);
        std::string url = x.c->request->url;
        // A failed validation is written to the native log once, whichever turn it is.
        EXPECT_EQ(native_count("failed validation: " + url), 1);
        // The old copy is gone; the fresh reply is stored anew.
        release_entry(x);
        // Without the client's condition, the 200 from the repeated request replaces the old copy.
        // With it, only the 304 came, so no body is stored.
        EXPECT_EQ(memory_cache_body(url), client_ims ? "" : "fresh body");
        // Two requests reach the origin in both turns: the proxy's conditional one and the repeat.
        ASSERT_EQ(server.requests().size(), 2u);
        std::vector<std::string> access = records("access.log");
        ASSERT_EQ(access.size(), 1u);
        if (!client_ims) {
            EXPECT_EQ(x.reply_body(), "fresh body");
            // The repeat drops the conditional header the proxy added.
            EXPECT_EQ(server.requests()[1].find("If-Modified-Since"), std::string::npos);
            EXPECT_NE(access[0].find("TCP_REFRESH_MISS/200"), std::string::npos) << access[0];
        } else {
            EXPECT_EQ(x.received.rfind("HTTP/1.1 304 ", 0), 0u) << x.received;
            // The repeat still carries the client's own header.
            EXPECT_NE(server.requests()[1].find(own), std::string::npos);
            EXPECT_NE(access[0].find("/304 "), std::string::npos) << access[0];
        }
    }
}

// A 304 confirms the copy only when both Last-Modified dates parse and
// are equal; a date that does not parse never matches, not even another
// one that does not parse, nor a copy stored without one.
TEST_F(Exchange, NotModifiedWithoutAUsableDateIsAFailedValidation)
{
    // In every row the dates fail to match as parsed dates: one side is missing, unparsable, or
    // has trailing text. Each row must end as a failed validation.
    struct Row {
        const char *stored;   // the copy's Last-Modified line, or ""
        const char *replied;  // the 304's Last-Modified value
    } rows[] = {
        { "", "Sat, 12 Dec 2026 10:00:00 GMT" },
        { "Last-Modified: 0\r\n", "0" },
        { "Last-Modified: garbage\r\n", "garbage" },
        { "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n", "Sat, 12 Dec 2026 10:00:00 GMT junk" },
    };
    const std::string plain = reply_with_length("fresh body");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.replied);
        TestOrigin *self = nullptr;
        // The 304 carries the row's date. Because it does not confirm the copy, the exchange asks
        // again and gets this fresh 200.
        TestOrigin server(serve_conditional(
            &self, std::string("HTTP/1.1 304 Not Modified\r\nLast-Modified: ") + row.replied + "\r\n\r\n",
            plain));
        self = &server;
        ProxiedExchange x(request_for(server.port, "/d"));
        // The copy is stored with the row's date line, or without one, and marked for validation.
        memory_cache_put(x.c->request->url,
                         std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n") + row.stored + "\r\n", "old",
                         CACHE_VALIDATE);
        hold_entry(x);
        x.c->flags |= CONN_REVALIDATE;
        conditional_header(x.c->request, x.c->cache_entry);

        EXPECT_EQ(exchange(x), 1);
        EXPECT_EQ(x.reply_body(), "fresh body");
        // CONN_VALIDATED stays clear, unlike the matching case above.
        EXPECT_FALSE(x.c->flags & CONN_VALIDATED);
        EXPECT_EQ(native_count("failed validation: " + std::string(x.c->request->url)), 1);
        release_entry(x);
        // The native log is deleted after each row, so each row's count of 1 is its own.
        close_logs();
        unlink((dir + "/native.log").c_str());
    }
}

/* ------------------------------------------------------- the allowance --- */

TEST_F(Exchange, AllowanceReachingZeroFailsTheTransfer)
{
    // 1000 bytes against allowances of 1000 and 1001.
    std::string body = pattern(1000);
    for (uint32_t allowance : {1000u, 1001u}) {
        TestOrigin *self = nullptr;
        TestOrigin server(serve_always(&self, reply_with_length(body)));
        self = &server;
        ProxiedExchange x(request_for(server.port, "/limit"));
        x.c->download_allowance = allowance;
        EXPECT_EQ(exchange(x), 1);
        // Only the allowance that the body brings to exactly zero fails the transfer. 1001 leaves
        // one byte.
        EXPECT_EQ((x.c->flags & CONN_FAILED) != 0, allowance == 1000u) << allowance;
        // Both allowances are counted down by the 1000 body bytes, to 0 and 1.
        EXPECT_EQ(x.c->download_allowance, allowance - 1000u);
    }
}

TEST_F(Exchange, UnlimitedAllowanceIsNeverCountedDown)
{
    // No origin is used: the read callback is fed 1 MiB directly, with a parsed response standing
    // in for the reply.
    ProxiedExchange x(request_for(1, "/"));
    std::string block(1 << 20, 'b');
    x.c->response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    // The callback returns 0 after taking the block, as the expectation requires.
    EXPECT_EQ(protocol_http_read_callback(x.c, static_cast<int>(block.size()), block.data()), 0);
    // The unlimited value is never decremented, even though 1 MiB went through.
    EXPECT_EQ(x.c->download_allowance, CONNECTION_UNLIMITED);
    // server_bytes still counts the block, so only the allowance is skipped.
    EXPECT_EQ(x.c->server_bytes, 1u << 20);
    EXPECT_FALSE(x.c->flags & CONN_FAILED);
}

/* ------------------------------------------------------------ held bodies --- */

TEST_F(Exchange, HeldBodyThatCameShortIsNotSent)
{
    // The chunk announces 3e8 = 1000 bytes, but only 600 arrive before the close.
    TestOrigin server([&](Peer &peer, int) {
        std::string head, req;
        peer.request(&head, &req);
        send_all(peer.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3e8\r\n" + pattern(600));
    });
    // An HTTP/1.0 client makes the body held, so the cut can be found before anything is sent.
    ProxiedExchange x(request_for(server.port, "/short", "", "GET", "HTTP/1.0"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_TRUE(x.c->flags & CONN_FAILED);
    EXPECT_EQ(x.c->keepalive_client, 0);
    // None of the 600 bytes reached the client. It gets a 502 page with close framing instead.
    EXPECT_EQ(x.received.find(pattern(600)), std::string::npos);
    EXPECT_EQ(x.received.rfind("HTTP/1.1 502 ", 0), 0u) << x.received;
    EXPECT_NE(x.received.find("Bad Response"), std::string::npos);
    EXPECT_NE(x.received.find("Proxy-Connection: close"), std::string::npos);
    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    // The record keeps the 502 status and the 600 bytes received from the origin.
    EXPECT_NE(access[0].find("/502 600 GET"), std::string::npos) << access[0];
    EXPECT_EQ(records("extended.log").size(), 1u);
}

TEST_F(Exchange, HeldBodyIsDecodedForAClientWithoutCoding)
{
    std::string plain = pattern(200000);
    TestOrigin *self = nullptr;
    // A gzip body in a single chunk. The client sent no Accept-Encoding, so the held body must be
    // decoded before it goes out.
    TestOrigin server(serve_always(&self, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n" +
                                              [&] {
                                                  std::string z = gzip_of(plain);
                                                  char size[16];
                                                  // %zx writes the compressed size in lowercase hex
                                                  // for the chunk's size line.
                                                  snprintf(size, sizeof(size), "%zx", z.size());
                                                  return std::string(size) + "\r\n" + z + "\r\n0\r\n\r\n";
                                              }()));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/gz"));

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.reply_body(), plain);
    // The client gets the 200000 decoded bytes, framed by their length, with the coding line
    // removed.
    EXPECT_NE(x.received.find("Content-Length: 200000\r\n"), std::string::npos);
    EXPECT_EQ(x.received.find("Content-Encoding"), std::string::npos);
}

// A held body without a length stops being held at the bound: what came
// goes out first, the rest streams, framed for the client.
TEST_F(Exchange, HeldBodyWithoutLengthStreamsPastTheBound)
{
    // 3 MiB is above the 1 MiB hold bound of two cases and below the 4 MiB bound of the third.
    const size_t size = 3 << 20;
    std::string body = pattern(size);
    std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 100000-byte chunks. The last one holds the remaining 3145728 - 3100000 = 45728 bytes.
    for (size_t at = 0; at < size; at += 100000) {
        size_t n = std::min<size_t>(100000, size - at);
        char line[16];
        snprintf(line, sizeof(line), "%zx\r\n", n);
        chunked += line + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    // The same body with no framing at all, ended only by the origin's close.
    std::string unsized = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
    // Each case pairs a hold bound and a client version with the reply and the framing the client
    // must get.
    struct {
        const char *maxdbuffer;
        const char *version;
        const std::string &reply;
        const char *framing;   // "close", "chunked" or "length"
    } cases[] = {
        {"1048576", "HTTP/1.0", chunked, "close"},
        {"4194304", "HTTP/1.0", chunked, "length"},
        {"1048576", "HTTP/1.1", unsized, "chunked"},
    };
    // The stage asks for every body to be held, so only the maxdbuffer bound decides whether it
    // stays held.
    processors.Add(buffer_always, PROCESSOR_BUFFCHECK);
    for (const auto &t : cases) {
        // The hold bound is set per case through the general rule.
        general_rule({{"maxdbuffer", t.maxdbuffer}});
        TestOrigin server([&](Peer &peer, int) {
            std::string head, req;
            peer.request(&head, &req);
            send_all(peer.fd, t.reply);
        });
        ProxiedExchange x(request_for(server.port, "/huge", "", "GET", t.version));
        EXPECT_EQ(exchange(x), 1);
        std::string framing = t.framing;
        EXPECT_FALSE(x.c->flags & CONN_FAILED);
        // The full 3 MiB came from the origin in every case, including the ones streamed after the
        // bound.
        EXPECT_EQ(x.c->server_bytes, size);
        EXPECT_EQ(x.received.find("Content-Length") != std::string::npos, framing == "length") << framing;
        // Only a body that stayed under the bound is still held at the end and sent with its
        // length.
        EXPECT_EQ((x.c->flags & CONN_BUFFERING) != 0, framing == "length") << framing;
        // An HTTP/1.1 client gets the rest of an unsized body as chunks, which dechunk must decode
        // back to the body.
        if (framing == "chunked") {
            bool ok;
            EXPECT_TRUE(dechunk(x.reply_body(), &ok) == body);
            EXPECT_TRUE(ok);
        } else {
            EXPECT_TRUE(x.reply_body() == body) << framing;
        }
        if (framing == "close") {
            // An HTTP/1.0 client given a body without a length can only be told its end by a
            // close.
            EXPECT_EQ(x.c->keepalive_client, 0);
        }
    }
    // Exactly the two cases that passed the bound each logged the warning once.
    EXPECT_EQ(native_count("request: warn: [IP:127.0.0.1] response exceeds maximum download buffer size"), 2);
}

/* ----------------------------------------- streamed decoding (asked) --- */

TEST_F(Exchange, CodedReplyAskedForTheClientIsDecodedAsItStreams)
{
    // Streamed: a hold size of one byte (without one, a body up to
    // GENERAL_MAXDBUFFER_DEFAULT would be held and decoded whole).
    general_rule({{"maxdbuffer", "1"}});
    // 3 MiB of plain text, compressed into the z sent by the origin.
    std::string plain = pattern(3 << 20);
    std::string z = gzip_of(plain);
    for (const char *version : {"HTTP/1.1", "HTTP/1.0"}) {
        TestOrigin *self = nullptr;
        TestOrigin server(serve_always(&self, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                              "Content-Encoding: gzip\r\nContent-Length: " +
                                                  std::to_string(z.size()) + "\r\n\r\n" + z));
        self = &server;
        // The client's Accept-Encoding is sent, and CONN_ENCODE_ASKED is set as well. The
        // expectations show that a body coded for this client is still decoded on its way out.
        ProxiedExchange x(request_for(server.port, "/coded", "Accept-Encoding: gzip, deflate\r\n", "GET", version));
        x.c->flags |= CONN_ENCODE_ASKED;

        EXPECT_EQ(exchange(x), 1);
        EXPECT_FALSE(x.c->flags & CONN_FAILED);
        // Decoding while streaming leaves neither the coding nor the compressed length valid, so
        // both lines are dropped.
        EXPECT_EQ(x.received.find("Content-Encoding"), std::string::npos);
        EXPECT_EQ(x.received.find("Content-Length"), std::string::npos);
        // An HTTP/1.1 client gets the decoded stream as chunks and stays alive. An HTTP/1.0 client
        // gets it until a close.
        if (strcmp(version, "HTTP/1.1") == 0) {
            bool ok;
            EXPECT_TRUE(dechunk(x.reply_body(), &ok) == plain);
            EXPECT_TRUE(ok);
            EXPECT_EQ(x.c->keepalive_client, 1);
        } else {
            EXPECT_TRUE(x.reply_body() == plain);
            EXPECT_EQ(x.c->keepalive_client, 0);
        }
        // The cache keeps the reply as it came.
        std::string url = x.c->request->url;
        release_entry(x);
        // The cache is filled from the undecoded reply, so its body is the gzip bytes exactly.
        EXPECT_TRUE(memory_cache_body(url) == z);
    }
}

TEST_F(Exchange, CodedCopyAskedForTheClientIsDecodedFromTheCache)
{
    // Streamed: a hold size of one byte (without one, a body up to
    // GENERAL_MAXDBUFFER_DEFAULT would be held and decoded whole).
    general_rule({{"maxdbuffer", "1"}});
    std::string plain = pattern(300000);
    std::string z = gzip_of(plain);
    // Port 1 has no origin. The reply must come from the stored coded copy alone.
    ProxiedExchange x(request_for(1, "/coded", "Accept-Encoding: gzip, deflate\r\n"));
    x.c->flags |= CONN_ENCODE_ASKED;
    // The stored copy is coded and has a length. The client must get it decoded and chunked,
    // without either line.
    memory_cache_put(x.c->request->url, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                            std::to_string(z.size()) + "\r\n\r\n", z);
    hold_entry(x);

    EXPECT_EQ(x.run(), 1);
    EXPECT_EQ(x.received.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(x.received.find("Content-Length"), std::string::npos);
    bool ok;
    EXPECT_TRUE(dechunk(x.reply_body(), &ok) == plain);
    EXPECT_TRUE(ok);
    release_entry(x);
}

TEST_F(Exchange, CorruptStreamAskedForTheClientFails)
{
    // Streamed: a hold size of one byte (without one, a body up to
    // GENERAL_MAXDBUFFER_DEFAULT would be held and decoded whole).
    general_rule({{"maxdbuffer", "1"}});
    // XOR with 0x55 damages 100 bytes inside the compressed data.
    std::string z = gzip_of(pattern(100000));
    for (size_t i = 200; i < 300; i++)
        z[i] = static_cast<char>(z[i] ^ 0x55);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                              std::to_string(z.size()) + "\r\n\r\n" + z));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/corrupt", "Accept-Encoding: gzip, deflate\r\n"));
    x.c->flags |= CONN_ENCODE_ASKED;

    EXPECT_EQ(exchange(x), 1);
    EXPECT_TRUE(x.c->flags & CONN_FAILED);
    EXPECT_EQ(x.c->keepalive_client, 0);
    bool ok;
    // The client's chunked body lacks a proper last chunk, so it can tell the body was cut.
    dechunk(x.reply_body(), &ok);
    EXPECT_FALSE(ok);
    release_entry(x);
}

// A reply inflating far past the decoding bound goes out in chunks of one
// inflate window, is cut at the bound and fails quickly.
TEST_F(Exchange, BombAskedForTheClientFailsAtTheBoundWindowByWindow)
{
    // Streamed: a hold size of one byte (without one, a body up to
    // GENERAL_MAXDBUFFER_DEFAULT would be held and decoded whole).
    general_rule({{"maxdbuffer", "1"}});
    // The bound lowered, so that it is reached with little data under
    // sanitizers.
    const size_t bound = 4u << 20;
    // coding_decoded_max is a global. It is set back to MAX_DECODED_SIZE at the end of the test,
    // so later tests decode under the usual bound.
    coding_decoded_max = bound;
    // 5 MiB of zeros: 1 MiB more than the lowered bound, compressing to little.
    std::string bomb = gzip_of(std::string(bound + (1 << 20), '\0'));
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                              std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/bomb", "Accept-Encoding: gzip, deflate\r\n"));
    x.c->flags |= CONN_ENCODE_ASKED;

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(x), 1);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The failure must come soon after the bound, not after inflating the whole bomb.
    EXPECT_LT(took.count(), 10.0);
    EXPECT_TRUE(x.c->flags & CONN_FAILED);
    EXPECT_EQ(x.c->keepalive_client, 0);

    std::string body = x.reply_body();
    // Walks the client's chunks and adds up their sizes. It stops at the last chunk or at a chunk
    // cut short, since the body ends without a proper last chunk.
    size_t at = 0, total = 0, largest = 0;
    for (;;) {
        size_t lf = body.find("\r\n", at);
        if (lf == std::string::npos)
            break;
        size_t size = strtoul(body.c_str() + at, nullptr, 16);
        if (size == 0 || lf + 2 + size + 2 > body.size())
            break;
        total += size;
        largest = std::max(largest, size);
        at = lf + 2 + size + 2;
    }
    // Each chunk is at most one inflate window, and the total stops within one window below the
    // bound, as in the decoder test above.
    EXPECT_LE(largest, static_cast<size_t>(CODING_STREAM_WINDOW));
    EXPECT_LE(total, bound);
    EXPECT_GT(total, bound - CODING_STREAM_WINDOW);
    release_entry(x);
    coding_decoded_max = MAX_DECODED_SIZE;
}

/* ------------------------------------------- copies still being stored --- */

// A writer storing the body of key in another thread: parts with pauses,
// then finished (or invalidated).
std::thread store_slowly(const std::string &key, const std::string &header,
                         const std::vector<std::string> &parts, bool fail)
{
    // The entry is opened for writing, and its first part added, before the thread starts. A
    // reader opening the key after this call therefore always finds a copy being written.
    CACHEMAP *entry = cache_section->cache_open(cache_test_connection(), key.c_str(), header.c_str(),
                                                CACHE_WRITING);
    EXPECT_NE(entry, nullptr);
    cache_section->add(entry, parts[0].data(), static_cast<int>(parts[0].size()));
    // The parts are captured by value, because the caller's vector may be gone before the thread
    // ends.
    return std::thread([entry, parts, fail] {
        ThreadSlot slot;
        for (size_t i = 1; i < parts.size(); i++) {
            // 30 ms pauses make the reader reach the end of the stored data and wait for more.
            usleep(30000);
            cache_section->add(entry, parts[i].data(), static_cast<int>(parts[i].size()));
        }
        usleep(30000);
        // The writer ends either by invalidating the entry (a failed store) or by closing it as
        // complete.
        if (fail)
            cache_section->invalidate(entry);
        else
            cache_section->cache_close(entry, true);
    });
}

TEST_F(Exchange, ChunkedCopyStillBeingStoredGoesOutCloseDelimited)
{
    // 1000, 70000 and 5 bytes, added with pauses in between.
    std::vector<std::string> parts = {pattern(1000), pattern(70000), pattern(5)};
    ProxiedExchange x(request_for(1, "/writing"));
    std::thread writer = store_slowly(x.c->request->url,
                                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", parts, false);
    hold_entry(x);

    EXPECT_EQ(x.run(), 1);
    writer.join();
    EXPECT_EQ(x.reply_body(), parts[0] + parts[1] + parts[2]);
    // The stored header says chunked, yet the client gets neither chunked framing nor a length.
    // The body is sent close-delimited, since its size is unknown while it is still being written.
    EXPECT_EQ(x.received.find("chunked"), std::string::npos);
    EXPECT_EQ(x.received.find("Content-Length"), std::string::npos);
    EXPECT_EQ(x.c->keepalive_client, 0);
    EXPECT_FALSE(x.c->flags & CONN_FAILED);
    // At least one wait on the writer happened, so the read really went along the writer.
    EXPECT_GE(memory_cache_waits(), 1);
    release_entry(x);
}

TEST_F(Exchange, CopyWhoseWriterFailedIsAFailedTransfer)
{
    std::vector<std::string> parts = {pattern(1000), pattern(2000)};
    // The same writer failure, first with the body streamed, then with it held by the buffer
    // stage.
    for (bool held : {false, true}) {
        close_logs();
        unlink((dir + "/access.log").c_str());
        unlink((dir + "/native.log").c_str());
        if (held)
            processors.Add(buffer_always, PROCESSOR_BUFFCHECK);
        ProxiedExchange x(request_for(1, held ? "/held" : "/streamed"));
        std::thread writer = store_slowly(x.c->request->url,
                                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", parts, true);
        hold_entry(x);

        EXPECT_EQ(x.run(), 1);
        writer.join();
        EXPECT_TRUE(x.c->flags & CONN_FAILED) << held;
        EXPECT_EQ(x.c->keepalive_client, 0);
        EXPECT_EQ(x.c->keepalive_server, 0);
        // A held body is never sent once its store failed: the client gets a 502, and the record
        // shows no body bytes.
        if (held) {
            EXPECT_EQ(x.received.find(parts[0]), std::string::npos);
            EXPECT_EQ(x.received.rfind("HTTP/1.1 502 ", 0), 0u) << x.received;
            std::vector<std::string> access = records("access.log");
            ASSERT_EQ(access.size(), 1u);
            EXPECT_NE(access[0].find("/502 0 GET"), std::string::npos) << access[0];
        } else {
            // A streamed body has already reached the client before the failure. Only the failed
            // flag and the dropped keep-alive mark it.
            EXPECT_EQ(x.reply_body(), parts[0] + parts[1]);
        }
        release_entry(x);
    }
}

// A complete copy that another client invalidates while this one holds it
// is still served whole, held or streamed.
TEST_F(Exchange, CompleteCopyInvalidatedByAnotherClientIsServedWhole)
{
    std::string body = pattern(3000);
    // A hold bound of 1000000 keeps the 3000-byte body under it in the held turn.
    general_rule({{"maxdbuffer", "1000000"}});
    for (bool held : {false, true}) {
        SCOPED_TRACE(held);
        if (held)
            processors.Add(buffer_always, PROCESSOR_BUFFCHECK);
        ProxiedExchange x(request_for(1, held ? "/held-gone" : "/streamed-gone"));
        memory_cache_put(x.c->request->url, stored_header("Content-Length: 3000\r\n"), body);
        hold_entry(x);
        // The entry is invalidated by key while this exchange holds a reference. invalidate_key
        // returns 1 here.
        EXPECT_EQ(cache_section->invalidate_key(x.c->request->url), 1);

        EXPECT_EQ(x.run(), 1);
        // The held turn really held the body, so the invalidation was met on the held path too.
        EXPECT_EQ((x.c->flags & CONN_BUFFERING) != 0, held);
        EXPECT_FALSE(x.c->flags & CONN_FAILED);
        EXPECT_EQ(x.received.rfind("HTTP/1.1 200 ", 0), 0u) << x.received.substr(0, 200);
        EXPECT_EQ(x.reply_body(), body);
        release_entry(x);
        // Once the last reference is released, the invalidated entry is gone.
        EXPECT_EQ(cache_section->exists(x.c->request->url), 0);
    }
}

// The reply with the value of its Age line replaced by "N".
std::string age_masked(const std::string &reply)
{
    // Only the first Age line is masked. Two replies that differ only in their age then compare
    // equal.
    size_t at = reply.find("\r\nAge: ");
    if (at == std::string::npos)
        return reply;
    size_t end = reply.find("\r\n", at + 2);
    return reply.substr(0, at) + "\r\nAge: N" + reply.substr(end);
}

// A hit's response is a copy of the stored header as parsed at the
// object's first hit: the first hit and the later ones send the same bytes,
// whatever the stored header holds; with a header stage registered the
// stage still gets the stored text and its change goes out.
TEST_F(Exchange, HitsSendTheStoredHeaderParsedOnce)
{
    // Each row stores one copy, then serves it three times. The third time is with the header
    // stage registered.
    cache_test_refresh_add(1, 0, 86400, 3600, 20);
    const std::string stage = "X-Stage: aaaa\r\n";
    const struct {
        const char *name;
        std::string extra;
    } rows[] = {
        {"with its length", "Content-Length: 5\r\n" + stage},
        {"close-delimited", stage},
        {"an Age and a named hop",
         "Age: 20\r\nConnection: X-Hop\r\nX-Hop: 1\r\nContent-Length: 5\r\n" + stage},
        {"a folded line", "X-Folded: one\r\n two\r\nContent-Length: 5\r\n" + stage},
    };
    int number = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A distinct path per row, so that each row's copy is parsed afresh on its own first hit.
        std::string path = "/parsed-once-" + std::to_string(number++);
        std::vector<std::string> sent;
        for (int turn = 0; turn < 3; turn++) {
            // The stage is added only for the last turn and removed after the row. The first two
            // turns show the bytes without the stage.
            if (turn == 2)
                processors.Add(header_stage_mark, PROCESSOR_RESPHEADER);
            ProxiedExchange x(request_for(1, path));
            // Only the first turn stores the copy. The later turns reuse it, stored as 30 s old.
            if (turn == 0)
                memory_cache_put(x.c->request->url, stored_header(row.extra), "hello", 0,
                                 utc_time(nullptr) - 30);
            hold_entry(x);
            EXPECT_EQ(x.run(), 1);
            EXPECT_EQ(x.reply_body(), "hello");
            sent.push_back(age_masked(x.received));
            // The entry's freshness data is read under the cache lock, since other code may change
            // it.
            cache_section->mutex_lock();
            const CacheFreshness *fresh = x.c->cache_entry->fresh.get();
            // Every hit must leave the parsed header kept on the entry.
            bool kept = fresh != nullptr && fresh->hit_header != nullptr;
            cache_section->unlock();
            EXPECT_TRUE(kept);
            release_entry(x);
        }
        processors.Remove(header_stage_mark);
        EXPECT_NE(sent[0].find("X-Stage: aaaa\r\n"), std::string::npos) << sent[0];
        EXPECT_NE(sent[0].find("Content-Length: 5\r\n"), std::string::npos) << sent[0];
        EXPECT_EQ(sent[1], sent[0]);
        std::string staged = sent[0];
        // 13 is the length of "X-Stage: aaaa". The third reply must be the first with only that
        // value changed.
        staged.replace(staged.find("X-Stage: aaaa"), 13, "X-Stage: bbbb");
        EXPECT_EQ(sent[2], staged);
    }
}

// The kept parse of a stored header is the object's: it goes when the
// object is freed, and a copy taken before stays whole.
TEST_F(Exchange, KeptHeaderGoesWithItsObject)
{
    // One stored copy with a marker line, so that the header copy can be told apart.
    ProxiedExchange x(request_for(1, "/kept-goes"));
    memory_cache_put(x.c->request->url, stored_header("Content-Length: 5\r\nX-Kept: 1\r\n"),
                     "hello");
    hold_entry(x);
    // The copy is taken before the entry is invalidated and freed.
    HEADER *copy = cache_section->hit_header_copy(x.c->cache_entry);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(cache_section->invalidate_key(x.c->request->url), 1);
    release_entry(x);
    // The release frees the object, and its kept header with it.
    EXPECT_EQ(memory_cache_find(x.c->request->url), nullptr);
    // The copy taken earlier is still whole after the object is gone: its status and its last line
    // survive. The caller frees it.
    EXPECT_EQ(copy->status, 200);
    ASSERT_FALSE(copy->lines.empty());
    EXPECT_EQ(copy->lines.back().name, "X-Kept");
    http_header_free(copy);
}

// A copy that was being written at the look-up and whose writer fails
// before the exchange reads it is a failed transfer, held or streamed:
// never a short body sent with its own length.
TEST_F(Exchange, CopyCutAfterTheLookUpIsAFailedTransfer)
{
    std::string part = pattern(1000);
    // A bound of 1000000 lets the held turn hold the full body the header announces.
    general_rule({{"maxdbuffer", "1000000"}});
    for (bool held : {false, true}) {
        SCOPED_TRACE(held);
        if (held)
            processors.Add(buffer_always, PROCESSOR_BUFFCHECK);
        ProxiedExchange x(request_for(1, held ? "/cut-held" : "/cut-streamed"));
        // The writer's header announces 3000 bytes, but only 1000 are ever added.
        CACHEMAP *writer = cache_section->cache_open(cache_test_connection(), x.c->request->url,
                                                     "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n",
                                                     CACHE_WRITING);
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(cache_section->add(writer, part.data(), 1000), 0);
        hold_entry(x);
        x.c->flags |= CONN_READ_ALONG;   // as the look-up marks a copy being written
        // The writer fails after the look-up but before the exchange reads anything.
        cache_section->invalidate(writer);

        EXPECT_EQ(x.run(), 1);
        EXPECT_TRUE(x.c->flags & CONN_FAILED);
        EXPECT_EQ(x.c->keepalive_client, 0);
        // The 1000 bytes that were stored must never go out as a complete body with their own
        // length.
        EXPECT_EQ(x.received.find("Content-Length: 1000\r\n"), std::string::npos) << x.received.substr(0, 300);
        if (held) {
            EXPECT_EQ(x.received.rfind("HTTP/1.1 502 ", 0), 0u) << x.received.substr(0, 300);
        }
        release_entry(x);
    }
}

/* ------------------------------------- a hit read once at the look-up --- */

// What the look-up reads once serves only what cannot have changed since:
// a complete copy's length, age and warning are those a read at each step
// gives; a copy read along its writer is still read again (no length,
// its writer's failure found after the body), so is one revalidated (its
// age counts from the confirmation), and a complete copy another client
// invalidates after the look-up is still served whole.
TEST_F(Exchange, AHitReadOnceAtTheLookUpServesWhatEachReadWouldHave)
{
    // The refresh rule and the hold bound are shared by all rows.
    cache_test_refresh_add(1, 0, 86400, 3600, 20);
    general_rule({{"maxdbuffer", "1000000"}});
    enum Kind { COMPLETE, OFFLINE, INVALIDATED, ALONG_ENDS, ALONG_FAILS, REVALIDATED };
    // The same 5-byte copy, either fresh for an hour or stale after 10 s. The stale row for the
    // client adds a request line accepting an hour of staleness.
    const std::string fresh = "Content-Length: 5\r\nCache-Control: max-age=3600\r\n";
    const std::string stale = "Content-Length: 5\r\nCache-Control: max-age=10\r\n";
    const std::string stale_ok = "Cache-Control: max-stale=3600\r\n";
    const struct {
        const char *name;
        Kind kind;
        // Each row names the kind of hit and what the client must get; the fields below are read
        // by the checks after the exchange.
        std::string extra;   // stored header lines of a complete copy
        std::string asked;   // request header lines
        bool held;           // a buffer stage holds the body
        bool snapshot;       // the look-up kept a snapshot
        int age;             // least Age sent (-1: not checked)
        bool warned;         // "110 stale cache" sent
    } rows[] = {
        {"fresh copy", COMPLETE, fresh, "", false, true, 30, false},
        {"fresh copy held", COMPLETE, fresh, "", true, true, 30, false},
        {"stale copy the client takes", COMPLETE, stale, stale_ok, false, true, 30, true},
        {"stale copy offline", OFFLINE, stale, "", false, true, 30, true},
        {"copy stored with an Age", COMPLETE, "Age: 20\r\n" + fresh, "", false, true, 50, false},
        {"invalidated after the look-up", INVALIDATED, fresh, "", false, true, 30, false},
        {"invalidated after the look-up, held", INVALIDATED, fresh, "", true, true, 30, false},
        {"read along, writer ends", ALONG_ENDS, "", "", false, false, -1, false},
        {"read along, writer fails", ALONG_FAILS, "", "", false, false, -1, false},
        {"read along, writer fails, held", ALONG_FAILS, "", "", true, false, -1, false},
        {"revalidated", REVALIDATED, stale, "", false, false, 0, false},
    };
    std::vector<std::string> parts = {pattern(1000), pattern(2000)};
    // One origin for all rows. It confirms any conditional request with the shared date, and only
    // the revalidated row should reach it.
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, std::string("HTTP/1.1 304 Not Modified\r\nLast-Modified: ") +
                                              LAST_MODIFIED + "\r\n\r\n"));
    self = &server;
    int number = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The buffer stage is removed before each row and added back only for held rows, so that a
        // held row does not change the next one.
        processors.Remove(buffer_always);
        if (row.held)
            processors.Add(buffer_always, PROCESSOR_BUFFCHECK);
        bool along = row.kind == ALONG_ENDS || row.kind == ALONG_FAILS;
        ProxiedExchange x(request_for(server.port, "/once-" + std::to_string(number++), row.asked));
        if (row.kind == OFFLINE)
            x.c->flags |= CONN_OFFLINE;
        // The origin's request count before this row, so that only this row's requests are
        // counted.
        size_t asked_before = server.requests().size();
        std::thread writer;
        // Read-along rows get a copy still being written, with pauses and a lifetime of an hour.
        // The other rows get a complete copy stored 30 s ago.
        if (along)
            writer = store_slowly(x.c->request->url,
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                  "Cache-Control: max-age=3600\r\n\r\n",
                                  parts, row.kind == ALONG_FAILS);
        else
            memory_cache_put(x.c->request->url, stored_header(row.extra), "hello",
                             0, utc_time(nullptr) - 30);
        hold_hit(x);
        // A snapshot is kept only for a complete copy that needs no validation. A copy read along
        // its writer, or one to be revalidated, is read again instead.
        EXPECT_EQ(x.c->cache_hit.entry != nullptr, row.snapshot);
        EXPECT_EQ((x.c->flags & CONN_READ_ALONG) != 0, along);
        // The invalidation comes after the look-up, so the snapshot must still serve the whole
        // copy.
        if (row.kind == INVALIDATED) {
            EXPECT_EQ(cache_section->invalidate_key(x.c->request->url), 1);
        }

        EXPECT_EQ(exchange(x), 1);
        // joinable is true only for the read-along rows, which started a writer.
        if (writer.joinable())
            writer.join();
        bool failed = row.kind == ALONG_FAILS;
        EXPECT_EQ((x.c->flags & CONN_FAILED) != 0, failed);
        if (along) {
            // Neither the cut body's length nor the whole one's.
            for (const char *length : {"Content-Length: 1000\r\n", "Content-Length: 3000\r\n"})
                EXPECT_EQ(x.received.find(length), std::string::npos) << x.received.substr(0, 300);
            // A body read along its writer has no known length, so the client connection cannot be
            // kept.
            EXPECT_EQ(x.c->keepalive_client, 0);
        } else {
            EXPECT_EQ(x.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << x.received.substr(0, 300);
            EXPECT_NE(x.received.find("Content-Length: 5\r\n"), std::string::npos) << x.received;
            EXPECT_EQ(x.reply_body(), "hello");
        }
        if (row.kind == ALONG_ENDS) {
            EXPECT_EQ(x.reply_body(), parts[0] + parts[1]);
        }
        // A held body whose writer failed becomes a 502 rather than a cut body.
        if (failed && row.held) {
            EXPECT_EQ(x.received.rfind("HTTP/1.1 502 ", 0), 0u) << x.received.substr(0, 300);
        }
        // The Age is at least the row's value. The copy stored with an Age of 20 s shows 50 after
        // 30 more. The revalidated copy counts from its confirmation, and so shows 0.
        if (row.age >= 0) {
            size_t at = x.received.find("\r\nAge: ");
            ASSERT_NE(at, std::string::npos) << x.received;
            int seconds = atoi(x.received.c_str() + at + 7);
            EXPECT_GE(seconds, row.age);
            EXPECT_LE(seconds, row.age + 2);
            // Only one Age line is sent, even when the stored header had one of its own.
            EXPECT_EQ(x.received.find("\r\nAge: ", at + 2), std::string::npos) << x.received;
        }
        if (!failed) {
            // The stale warning goes only with a stale copy the client accepts, or one served
            // offline. The revalidated copy was confirmed, so it has none.
            EXPECT_EQ(x.received.find("Warning: 110 stale cache\r\n") != std::string::npos, row.warned);
        }
        // Only the revalidated row asks the origin, once.
        EXPECT_EQ(server.requests().size() - asked_before, row.kind == REVALIDATED ? 1u : 0u);
        release_entry(x);
    }
    processors.Remove(buffer_always);
}

// A plain complete hit takes the cache lock three times: the look-up, the
// look-up's one read after it (hit_read) and the close; the send writes
// the body hit_read found, and no value the exchange reads takes it again.
TEST_F(Exchange, APlainHitTakesTheCacheLockThreeTimes)
{
    // Two turns on one key: the first stores and parses the header, and the second is a plain hit
    // on the kept parse.
    cache_test_refresh_add(1, 0, 86400, 3600, 20);
    std::vector<uint64_t> holds;
    for (int turn = 0; turn < 2; turn++) {
        ProxiedExchange x(request_for(1, "/four-holds"));
        if (turn == 0)
            memory_cache_put(x.c->request->url,
                             stored_header("Content-Length: 5\r\nCache-Control: max-age=3600\r\n"),
                             "hello");
        // cache_lock_releases counts every release of the cache lock. Its difference across a span
        // gives the number of times the lock was held.
        uint64_t before = cache_lock_releases;
        hold_hit(x);
        uint64_t exchanged = 0;
        // run takes a function to drive the exchange. Counting around protocol_http isolates the
        // lock holds taken by the exchange itself.
        EXPECT_EQ(x.run([&](CONNECTION_T *c) {
            uint64_t start = cache_lock_releases;
            int result = protocol_http(c);
            exchanged = cache_lock_releases - start;
            return result;
        }), 1);
        release_entry(x);
        EXPECT_EQ(x.reply_body(), "hello");
        // exchanged is added on top of a span that already includes it, so any hold taken inside
        // protocol_http counts twice. The second turn's total of three then leaves no room for
        // one.
        holds.push_back(cache_lock_releases - before + exchanged);
    }
    // The first hit parses the stored header and keeps it (three more).
    EXPECT_LE(holds[0], 6u);
    EXPECT_EQ(holds[1], 3u);
}

// A client that stops reading a hit (its window closed) is given up once
// it took nothing for the request's time-out: the exchange ends, the send's
// reference goes back, and the record is a departed client's (status 0, no
// body bytes, no keep-alive).
TEST_F(Exchange, AHitToAClientThatStopsReadingEndsAtTheRequestsTimeOut)
{
    cache_test_refresh_add(1, 0, 86400, 3600, 20);
    // 16 MiB is more than the socket buffers take, so sending blocks once the browser side stops
    // reading.
    const std::string body(16u << 20, 'h');
    ProxiedExchange x(request_for(1, "/stalled"));
    memory_cache_put(x.c->request->url,
                     stored_header("Content-Length: " + std::to_string(body.size()) +
                                   "\r\nCache-Control: max-age=3600\r\n"),
                     body);
    hold_hit(x);
    // A time-out of 1 s, so a stalled send is given up after about one second.
    x.c->timeout = 1;

    auto start = std::chrono::steady_clock::now();
    int result = 0;
    std::atomic<bool> done{ false };
    // The exchange runs in its own thread. The main thread can then see whether it ends by itself.
    std::thread exchange([&] {
        ThreadSlot slot;
        result = protocol_http(x.c);
        done = true;
    });
    // Without a bound the write would wait for ever: the browser leaves
    // after 10 s, and the time taken fails the test.
    for (int i = 0; i < 1000 && !done; i++)
        usleep(10000);
    if (!done) {
        close(x.browser);
        x.browser = -1;
    }
    exchange.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, 1);
    // Between 1 s (the time-out) and 8 s, so the end came from the time-out and not from the
    // close.
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 8000);
    EXPECT_EQ(x.c->logentry.status, 0);
    EXPECT_EQ(x.c->logentry.size, 0);
    EXPECT_EQ(x.c->keepalive_client, 0);
    // The client is marked as hung up. Logging and keep-alive then treat it as departed.
    EXPECT_TRUE(x.c->client->hungup);
    // Only the look-up's reference remains: the send gave its own back when it ended.
    EXPECT_EQ(x.c->cache_entry->refcount, 1);
    release_entry(x);
}

// The HTML stream is fed a stored page outside the cache lock: a tag
// callback using the cache does not deadlock.
bool tag_ran = false;

// Sets tag_ran, showing that the callback ran, then takes the cache lock through exists while the
// exchange is still sending the page.
int tag_uses_cache(HTMLStream *, htmlstream_node *, void *)
{
    tag_ran = true;
    cache_section->exists("http://127.0.0.1:1/other");
    return 0;
}

TEST_F(Exchange, StoredPageReachesTheHtmlStreamOutsideTheCacheLock)
{
    std::string page = "<html><body><a href=\"/x\">x</a></body></html>";
    // A stored HTML page with one link tag for the callback to fire on.
    ProxiedExchange x(request_for(1, "/page"));
    memory_cache_put(x.c->request->url,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\n\r\n", page);
    hold_entry(x);
    // The stream is owned by the test and freed after the exchange, with the connection's pointer
    // cleared so nothing frees it twice.
    x.c->htmlstream = new HTMLStream();
    // The return value is 1 when the registration took effect, and only then must the callback
    // have run.
    int registered = x.c->htmlstream->Callback("a", tag_uses_cache, nullptr);
    tag_ran = false;

    std::atomic<bool> done{false};
    // Aborts the whole process after 5 s (500 polls of 10 ms). A deadlock then ends the run with a
    // message instead of hanging it.
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; i++)
            usleep(10000);
        if (!done) {
            fprintf(stderr, "deadlock: the exchange did not finish in 5 s\n");
            abort();
        }
    });
    EXPECT_EQ(x.run(), 1);
    done = true;
    watchdog.join();
    EXPECT_EQ(x.reply_body(), page);
    if (registered) {
        EXPECT_TRUE(tag_ran);
    }
    htmlstream_free(x.c->htmlstream);
    x.c->htmlstream = nullptr;
    release_entry(x);
}

/* ---------------------------------------------------- request bodies --- */

TEST_F(Exchange, ChunkedRequestBodyIsStreamedReframed)
{
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, reply_with_length("ok")));
    self = &server;
    std::string big = pattern(5 << 20);
    // A small body with extensions followed by a pipelined request, then a 5 MiB body in
    // 100000-byte chunks with an extension and a trailer.
    for (bool large : {false, true}) {
        ProxiedExchange x(request_for(server.port, "/up", "Transfer-Encoding: chunked\r\n", "POST"));
        // The body is read from the client while it is sent to the origin, not gathered first.
        x.c->flags |= CONN_STREAMED_BODY;
        Filebuf empty;
        // The request stage runs first with no body bytes at all, so the whole body must come from
        // the client's socket.
        ASSERT_EQ(process_request(x.c, &empty), 1);
        std::string sent = large ? big : "helloabc";
        std::thread client([&] {
            if (large) {
                for (size_t at = 0; at < big.size(); at += 100000) {
                    size_t n = std::min<size_t>(100000, big.size() - at);
                    char line[32];
                    // Uppercase hex with an extension, so the proxy must parse, not copy, the
                    // client's size lines.
                    snprintf(line, sizeof(line), "%zX;ext=1\r\n", n);
                    send_all(x.browser, line + big.substr(at, n) + "\r\n");
                }
                send_all(x.browser, "0\r\nT: 1\r\n\r\n");
            } else {
                // "GET /next" follows the last chunk in the same write, and must stay unread as
                // the start of the next request.
                send_all(x.browser, "5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\n\r\nGET /next");
            }
        });
        EXPECT_EQ(exchange(x), 1);
        client.join();
        EXPECT_EQ(x.reply_body(), "ok");
        ASSERT_FALSE(server.request_bodies().empty());
        // The origin's decoded request body equals exactly what the client sent, so no framing
        // bytes leaked in.
        EXPECT_TRUE(server.request_bodies().back() == sent);
        // The body still goes to the origin chunked, which the test's comment calls reframed.
        EXPECT_NE(server.requests().back().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        EXPECT_FALSE(x.c->flags & CONN_FAILED);
        if (!large) {
            // The bytes after the client's last chunk were left in the client buffer.
            EXPECT_EQ(std::string(x.c->client->in_buffer, x.c->client->in_count), "GET /next");
        }
    }
}

TEST_F(Exchange, BrokenOrShortStreamedRequestBodyEndsWithoutWaiting)
{
    // A time-out of 1 s bounds any wait. The test below allows 2.5 s in all.
    general_rule({{"timeout", "1"}});
    for (bool chunked : {true, false}) {
        TestOrigin server([&](Peer &peer, int) {
            std::string head, body;
            peer.request(&head, &body);
            peer.fill(3000);
        });
        ProxiedExchange x(request_for(server.port, "/up", chunked ? "Transfer-Encoding: chunked\r\n"
                                                                  : "Content-Length: 100\r\n", "POST"));
        x.c->flags |= CONN_STREAMED_BODY;
        x.c->keepalive_client = 1;
        // The chunked turn has a "-3" size line, which the size parser refuses. The length turn
        // sends 40 bytes of the 100 announced.
        send_all(x.browser, chunked ? "5\r\nhello\r\n-3\r\nabc\r\n" : "only forty bytes of the hundred promised");
        auto start = std::chrono::steady_clock::now();
        // Both turns end with -1, long before a second time-out would pass.
        EXPECT_EQ(exchange(x), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_TRUE(x.c->flags & CONN_FAILED);
        // After a broken request body, neither the client nor the server connection can carry
        // another exchange.
        EXPECT_EQ(x.c->keepalive_client, 0);
        EXPECT_EQ(x.c->keepalive_server, 0);
    }
}

/* ------------------------------------------------------------- pages --- */

// A template named by the status replaces the reply, and the exchange is
// logged with what the page sent.
TEST_F(Exchange, StatusTemplateReplacesTheReplyAndIsLogged)
{
    // The template's @URL@ is filled from the connection's URL variable, which is set below.
    std::string page = dir + "/404.html";
    write_file(page, "<p>missing: @URL@</p>");
    // The template is tied to status 404 with its own content type.
    template_rule("404", page, "text/html", 404, true);
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                                          "Content-Length: 9\r\n\r\nnot here!"));
    self = &server;
    // The query holds '<' and '>'. Only the part of the page before it is checked.
    ProxiedExchange x(request_for(server.port, "/gone?a=<b>"));
    x.c->variables["URL"] = x.c->request->url;

    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.received.rfind("HTTP/1.1 404 ", 0), 0u) << x.received;
    EXPECT_NE(x.received.find("<p>missing: http://127.0.0.1:"), std::string::npos) << x.received;
    // The origin's own body is replaced by the template, not added to it.
    EXPECT_EQ(x.received.find("not here!"), std::string::npos);
    EXPECT_EQ(x.c->keepalive_server, 0);
    std::vector<std::string> access = records("access.log");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_NE(access[0].find("TCP_MISS/404 "), std::string::npos) << access[0];
    // The record gives the proxy itself as the source and the template's content type, not the
    // origin's.
    EXPECT_NE(access[0].find("DIRECT/tallowfen text/html"), std::string::npos) << access[0];
    EXPECT_EQ(records("extended.log").size(), 1u);
}

/* ------------------------------------------------- the request sent --- */

TEST_F(Exchange, ForwardedForAndViaUnderTheGeneralRule)
{
    general_rule({{"xforwardedfor", "true"}, {"via", "true"}});
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, reply_with_length("ok")));
    self = &server;
    // The client sends a forwarded-for value of its own, which must not reach the origin.
    ProxiedExchange x(request_for(server.port, "/f", "X-Forwarded-For: 10.9.9.9\r\n"));
    // The interface and port are what the forwarded-for and Via lines are built from.
    x.c->interface = xstrdup("127.0.0.1");
    x.c->port = 8080;

    EXPECT_EQ(exchange(x), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    std::string head = server.requests()[0];
    EXPECT_NE(head.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
    // The client's value is replaced, not appended to.
    EXPECT_EQ(head.find("10.9.9.9"), std::string::npos) << head;
    EXPECT_NE(head.find("Via: 127.0.0.1:8080 (Tallowfen "), std::string::npos) << head;
    EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
    // Toward the origin, the proxy-only line is dropped and plain Connection asks for keep-alive.
    EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
}

// A peer proxy's login demand: without credentials the challenge passes;
// with credentials that cannot be used it is removed; a streamed body is
// never sent twice, so its 407 passes unchanged.
TEST_F(Exchange, PeerProxyLoginDemand)
{
    struct {
        bool credentials;
        bool streamed;
        bool challenge_kept;
        // The number of requests the peer must see for each case.
        size_t requests;    // the login sends the request once more
    } cases[] = {
        {false, false, true, 1},
        // Logged in once; the peer's second 407 goes on as it came.
        {true, false, true, 2},
        {true, true, true, 1},
    };
    for (const auto &t : cases) {
        TestOrigin *self = nullptr;
        // The test server plays the peer proxy and answers every request with a 407 challenge.
        TestOrigin server(serve_always(&self, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                              "Proxy-Authenticate: Basic realm=\"peer\"\r\nContent-Length: 0\r\n\r\n"));
        self = &server;
        ProxiedExchange x(request_for(server.port, "/p", t.streamed ? "Content-Length: 2\r\n" : "",
                                      t.streamed ? "POST" : "GET"));
        // Requests are sent through the test server as an HTTP proxy, so request lines carry the
        // absolute URL.
        x.c->forward_type = FORWARD_HTTP_PROXY;
        x.c->forward_host = xstrdup("127.0.0.1");
        x.c->forward_port = server.port;
        if (t.credentials) {
            x.c->proxy_user = xstrdup("u");
            x.c->proxy_password = xstrdup("p");
        }
        if (t.streamed) {
            x.c->flags |= CONN_STREAMED_BODY;
            // The 2-byte body is already waiting on the client socket, since a streamed body is
            // read as it is sent.
            send_all(x.browser, "ab");
        }
        EXPECT_EQ(exchange(x), 1);
        EXPECT_EQ(x.received.rfind("HTTP/1.1 407 ", 0), 0u);
        EXPECT_EQ(x.received.find("Proxy-Authenticate: Basic") != std::string::npos, t.challenge_kept)
            << t.credentials << t.streamed;
        ASSERT_EQ(server.requests().size(), t.requests);
        // The absolute URL must follow the method directly: at offset 3 after "GET", or 4 after
        // "POST".
        EXPECT_EQ(server.requests()[0].find(" http://127.0.0.1:" + std::to_string(server.port) + "/p HTTP/1.1"),
                  t.streamed ? 4u : 3u) << server.requests()[0];
        if (t.requests == 2) {
            // The repeat carries Basic credentials built from the user and password set above.
            EXPECT_NE(server.requests()[1].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos)
                << server.requests()[1];
        }
    }
}

TEST_F(Exchange, UnauthorizedPinsTheServerSocketToTheClient)
{
    TestOrigin *self = nullptr;
    // A 401 challenge for a connection-bound login scheme.
    TestOrigin server(serve_always(&self, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n"
                                          "Content-Length: 0\r\n\r\n"));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/ntlm"));
    EXPECT_EQ(exchange(x), 1);
    EXPECT_EQ(x.c->server_owner, 7u);
    // The server connection is kept so that the login can continue on it.
    EXPECT_EQ(x.c->keepalive_server, 1);
}

TEST_F(Exchange, RedirectCarriesTheUrlCommands)
{
    TestOrigin *self = nullptr;
    TestOrigin server(serve_always(&self, "HTTP/1.1 302 Found\r\nLocation: http://other.test/next\r\n"
                                          "Content-Length: 0\r\n\r\n"));
    self = &server;
    ProxiedExchange x(request_for(server.port, "/moved"));
    // A null-terminated array with one command named "fresh" and no options, freed with
    // url_command_free after the test.
    x.c->url_commands = static_cast<url_command_t **>(xmalloc(2 * sizeof(url_command_t *)));
    x.c->url_commands[0] = static_cast<url_command_t *>(xmalloc(sizeof(url_command_t)));
    x.c->url_commands[0]->name = xstrdup("fresh");
    x.c->url_commands[0]->options = nullptr;
    x.c->url_commands[1] = nullptr;

    EXPECT_EQ(exchange(x), 1);
    // The Location host is rewritten to carry the command as a prefix, so a follow-up request
    // keeps it.
    EXPECT_NE(x.received.find("Location: http://xx--fresh.other.test/next\r\n"), std::string::npos)
        << x.received;
    url_command_free(x.c->url_commands);
    x.c->url_commands = nullptr;
}

/* ------------------------------------------------------- proxy test --- */

// The peer proxy is asked for the listener's address; a peer that
// connects back delivers the request it was given.
TEST_F(Exchange, ProxyTestReadsTheRequestThatCameBack)
{
    // The test server plays the peer proxy. It reads the absolute URL it is asked for and connects
    // back to that address.
    TestOrigin server([&](Peer &peer, int) {
        std::string head, body;
        if (!peer.request(&head, &body))
            return;
        // "GET http://A:P/ HTTP/1.1": connect back to A:P.
        size_t start = head.find("http://") + 7;
        size_t colon = head.find(':', start);
        int port = atoi(head.c_str() + colon + 1);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, head.substr(start, colon - start).c_str(), &a.sin_addr);
        // Connecting back delivers a request with a Via of "peer", which proxy_test must read.
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0)
            send_all(fd, "GET / HTTP/1.1\r\nHost: back.test\r\nVia: peer\r\n\r\n");
        close(fd);
    });
    ProxiedExchange x(request_for(server.port, "/"));
    x.c->forward_type = FORWARD_HTTP_PROXY;
    x.c->forward_host = xstrdup("127.0.0.1");
    x.c->forward_port = server.port;
    // The connection to the peer must exist before proxy_test sends through it.
    ASSERT_GE(protocol_start(x.c), 0);

    proxy_test(x.c);
    // What proxy_test read back is kept as the response on the connection.
    ASSERT_NE(x.c->response, nullptr);
    EXPECT_STREQ(x.c->response->via, "peer");
    EXPECT_STREQ(x.c->request->path, "/");
    EXPECT_STREQ(x.c->request->host, "127.0.0.1");
    // The connection used for the test is not kept alive.
    EXPECT_EQ(x.c->keepalive_server, 0);
    EXPECT_NE(x.c->server, nullptr);
}

} // namespace
