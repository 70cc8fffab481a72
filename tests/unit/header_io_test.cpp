// Reading and writing headers: header_get over socket pairs wrapped in
// Socket (blank lines, time-outs, the other socket, the size cap, signals),
// golden bytes of header_send_filebuf per form and connection state, the
// cookie branches through a test double of the cookie filter, header_send,
// and the Via, X-Cache, If-Modified-Since and template-variable editors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "cmdline.h"
#include "conn.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "headerio.h"
#include "log.h"
#include "mem.h"
#include "socket.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_util.h"
#include "timewin.h"
#include "xml.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the time since start in seconds, as a double, on the steady clock. A change of the wall
// clock during a test therefore cannot stretch or shrink the measured wait that the time-out
// checks compare against.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Scans every captured log line for text as a substring and stops at the first hit. An empty ring
// gives false, so the check only passes after the code under test has logged something.
bool ring_has(const std::string &text)
{
    for (const std::string &line : ring_texts()) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// A request block of exactly total characters, closed by "\r\n" (or by
// "\n" when lf_close): the request line, filler lines, the empty line.
std::string block_of(size_t total, bool lf_close = false)
{
    // The request line alone is 16 characters. For total 16381 with the "\r\n" close, room starts
    // at 16381 - 2 - 16 = 16363. The loop then adds four 4000-character lines and one
    // 363-character line: 16 + 16000 + 363 + 2 = 16381.
    std::string block = "GET / HTTP/1.1\r\n";
    // The closing empty line takes one character for a lone line feed and two for "\r\n". It is
    // counted up front so that room only covers the filler lines.
    size_t close = lf_close ? 1 : 2;
    for (;;) {
        // The characters still to fill before the closing empty line. The arithmetic is unsigned,
        // so total has to leave room that is either 0 or at least 5 after the request line and the
        // close.
        size_t room = total - close - block.size();
        // Zero room means the filler has reached exactly total minus the close, and only the empty
        // line is left to append.
        if (room == 0)
            break;
        // Whatever room is left becomes the last filler line. Its "X: " prefix and "\r\n" take 5
        // of those characters.
        size_t line = room;
        // A 4000-character line would leave a remainder of 1 to 4, too short for a "X: " + "\r\n"
        // line of at least 5. Taking 3990 instead leaves 10 more. For example, room 4003 becomes a
        // 3990 line plus a 13 line.
        if (line > 4000)
            line = room - 4000 < 5 ? 3990 : 4000;
        // "X: " + filler + "\r\n" makes line characters.
        block += "X: " + std::string(line - 5, 'a') + "\r\n";
    }
    // Appends the empty line that ends the block, in the form lf_close asks for.
    block += lf_close ? "\n" : "\r\n";
    // The returned block has exactly total characters; the test asserts this before using it.
    return block;
}

// Loads the sections configuration and creates the cache and cookie sections only when each is
// still missing. Every SetUp can call it, and the globals are built once and then reused by later
// tests.
void load_sections()
{
    if (sectionxml == nullptr) {
        // An ASSERT in a void helper only returns from this helper. SetUp therefore wraps the call
        // in ASSERT_NO_FATAL_FAILURE so that a failed load also stops the test.
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
    }
    if (cache_section == nullptr)
        cache_section = new CacheSection;
    if (cookie_section == nullptr)
        cookie_section = new CookieSection;
}

// A connection with a client and a server socket, each the end of a
// socket pair whose other end the test holds.
class HeaderIo : public testing::Test {
protected:
    // Catches log output into the ring that ring_has reads. It is started in SetUp after the
    // sections are loaded, and the ring is cleared in TearDown.
    LogCapture log_capture;

    void SetUp() override
    {
        // Sets up the program's global state before any connection or socket is made.
        global_create();
        // Several tests close or shut one end of a pair. With SIGPIPE ignored, a write to a closed
        // peer fails with an error instead of ending the whole test process.
        signal(SIGPIPE, SIG_IGN);
        // The only fatal check of the helper; without this wrapper a failed configuration load
        // would let the test run on without sections.
        ASSERT_NO_FATAL_FAILURE(load_sections());
        // Capturing starts only after the sections are loaded, so the ring holds just what the
        // test itself causes.
        log_capture.start();

        // Each test gets a fresh connection, which TearDown hands to connection_test_free.
        c = connection_new();
        c->ip = xstrdup("10.0.0.1");
        // Both keep-alive flags start at 1, so the cap tests can see a refused block clear them to
        // 0.
        c->keepalive_client = 1;
        c->keepalive_server = 1;
        // Returns the Socket for the connection's end and stores the descriptor of the other end
        // in browser, which the test writes to and reads from.
        c->client = socket_pair_new(&browser);
        // The same for the server side: the test plays the origin through origin.
        c->server = socket_pair_new(&origin);
        // A failed pair ends SetUp here, before any test touches a null socket.
        ASSERT_NE(c->client, nullptr);
        ASSERT_NE(c->server, nullptr);
    }

    void TearDown() override
    {
        // Frees the connection together with its two sockets before the test ends are closed.
        connection_test_free(c);
        // Tests that close an end themselves set it to -1, so TearDown does not close that
        // descriptor a second time.
        if (browser >= 0)
            close(browser);
        if (origin >= 0)
            close(origin);
        // Clears the ring so that the next test, or the next row after a manual TearDown and
        // SetUp, does not find earlier log lines.
        logbuffer_clear(log_ring());
    }

    // header_get's result as a string, "(null)" for none.
    std::string get(int side, int timeout)
    {
        // Text takes the buffer header_get returns and turns it into a std::string for the
        // comparisons.
        Text text(header_get(c, side, timeout));
        return text.str();
    }

    // Built in SetUp and freed in TearDown. Tests change its fields and buffers directly.
    CONNECTION_T *c = nullptr;
    int browser = -1;   // the client's end
    int origin = -1;    // the server's end
};

// ---------------------------------------------------------------------------
// header_get

struct GetRow {
    // Shown by SCOPED_TRACE, so a failing row names itself.
    const char *name;
    // The bytes written into the test's end of the socket pair.
    std::string input;
    std::string expected;   // "(null)" for none
};

// Every row goes through the same connection in turn. Each get has to take exactly one block, or
// the leftover bytes would run into the next row's input.
TEST_F(HeaderIo, GetBlocksAsTheyArrive)
{
    // The rows show the expected shape of a block. Empty lines before the first line are dropped,
    // and lone line feeds inside the block stay as they were. When lone line feeds end a block,
    // the closing empty line comes back as "\r\n". A carriage return followed by other text does
    // not count as an empty line.
    const GetRow rows[] = {
        { "plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n" },
        { "blank lines first", "\r\n\n\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
          "GET / HTTP/1.1\r\nHost: a\r\n\r\n" },
        { "lone line feeds", "GET / HTTP/1.0\nHost: a\n\n", "GET / HTTP/1.0\nHost: a\n\r\n" },
        { "first line alone", "HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n" },
        { "lone carriage return is no empty line", "GET / HTTP/1.1\r\n\rX\r\n\r\n",
          "GET / HTTP/1.1\r\n\rX\r\n\r\n" },
    };
    // Rows run in order on the open sockets, so each block has to be taken out whole by its own
    // get.
    for (const GetRow &row : rows) {
        SCOPED_TRACE(row.name);
        // send_all delivers the row's bytes to the client end before the read starts.
        send_all(browser, row.input);
        // The 2 s time-out is only an upper bound here; each row ends as soon as its empty line
        // arrives.
        EXPECT_EQ(get(SIDE_CLIENT, 2), row.expected);
    }
}

// Both requests arrive in one write. The first get reads them both into the client buffer but
// returns only the first block.
TEST_F(HeaderIo, PipelinedBlockComesFromTheBufferAtOnce)
{
    send_all(browser, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX: 1\r\n\r\n");
    EXPECT_EQ(get(SIDE_CLIENT, 2), "GET /a HTTP/1.1\r\n\r\n");
    // The second get has to be served from what is already buffered. The timing shows it does not
    // wait on the socket for new bytes.
    auto start = Clock::now();
    EXPECT_EQ(get(SIDE_CLIENT, 2), "GET /b HTTP/1.1\r\nX: 1\r\n\r\n");
    EXPECT_LT(seconds_since(start), 1.5);  // well short of the 2 s time-out
}

// A header block is cut out of the buffered input exactly at its empty line. What follows it,
// whether body bytes, a partial next line or nothing, stays in the socket's input buffer.
TEST_F(HeaderIo, BytesAfterTheBlockStayBufferedWhole)
{
    // expected: the bytes left in the server socket's input buffer.
    const GetRow rows[] = {
        { "body", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\nmore", "body\r\n\r\nmore" },
        { "partial line", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 2", "HTTP/1.1 2" },
        { "nothing", "HTTP/1.1 200 OK\r\n\r\n", "" },
    };
    for (const GetRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one server socket, so its input buffer is emptied before each row.
        c->server->Clear(SOCKET_SIDE_IN);
        // The row's input is sent from the test's origin end, so it arrives on the connection's
        // server socket.
        send_all(origin, row.input);
        // The expected block runs up to and including the first "\r\n\r\n". For the "body" row
        // that is "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", leaving "body\r\n\r\nmore".
        std::string header = row.input.substr(0, row.input.find("\r\n\r\n") + 4);
        EXPECT_EQ(get(SIDE_SERVER, 2), header);
        // The input buffer can be null when nothing is left, hence the "" fallback. Exactly
        // in_count bytes are taken, since the buffer is not read as a C string.
        std::string left(c->server->in_buffer != nullptr ? c->server->in_buffer : "",
                         c->server->in_count);
        // Nothing may be lost or eaten from what follows the block.
        EXPECT_EQ(left, row.expected);
    }
}

// With no bytes at all, header_get gives null once the one-second time-out has passed, within half
// a second either way.
TEST_F(HeaderIo, SilenceGivesNullAtTheTimeOut)
{
    auto start = Clock::now();
    EXPECT_EQ(get(SIDE_CLIENT, 1), "(null)");
    EXPECT_NEAR(seconds_since(start), 1.0, 0.5);
}

// Complete lines that never reach an empty line are still returned when the time-out hits, rather
// than thrown away.
TEST_F(HeaderIo, LinesWithoutEmptyLineComeBackAtTheTimeOut)
{
    send_all(browser, "GET / HTTP/1.1\r\nHost: a\r\n");
    auto start = Clock::now();
    EXPECT_EQ(get(SIDE_CLIENT, 1), "GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_NEAR(seconds_since(start), 1.0, 0.5);
}

// Bytes arriving during the wait do not restart the time-out. At the time-out only the complete
// request line comes back; the unfinished "X: " line is left out.
TEST_F(HeaderIo, TricklingLineStillEndsAtTheTimeOut)
{
    send_all(browser, "GET / HTTP/1.1\r\nX: ");
    // The descriptor is copied so the thread does not reach into the fixture from another thread.
    int fd = browser;
    // The thread sends one byte every 250 ms for 1.5 s, which outlasts the 1 s time-out.
    std::thread trickle([fd] {
        for (int i = 0; i < 6; i++) {
            usleep(250000);
            // Stops if a send fails, so the thread cannot hang on a closed end.
            if (send(fd, "a", 1, MSG_NOSIGNAL) != 1)
                return;
        }
    });
    auto start = Clock::now();
    EXPECT_EQ(get(SIDE_CLIENT, 1), "GET / HTTP/1.1\r\n");
    EXPECT_NEAR(seconds_since(start), 1.0, 0.5);
    // Joined after the timing check. The thread still has about half a second of sends to finish.
    trickle.join();
}

// The origin end is closed before the wait begins, and the request arrives 200 ms later. The
// client read goes on to its block, and the dead server socket is released.
TEST_F(HeaderIo, ServerClosingWhileTheClientIsReadIsReleased)
{
    close(origin);
    origin = -1;
    int fd = browser;
    std::thread later([fd] {
        // The delay makes header_get see the server's close while it is still waiting for the
        // client.
        usleep(200000);
        send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    });
    EXPECT_EQ(get(SIDE_CLIENT, 2), "GET / HTTP/1.1\r\n\r\n");
    later.join();
    // A null server socket shows the connection dropped it after noticing the close.
    EXPECT_EQ(c->server, nullptr);
}

// When the client goes away during a read of the server, header_get gives up at once with null.
// The server socket is kept.
TEST_F(HeaderIo, ClientClosingWhileTheServerIsReadGivesNull)
{
    close(browser);
    browser = -1;
    auto start = Clock::now();
    EXPECT_EQ(get(SIDE_SERVER, 2), "(null)");
    EXPECT_LT(seconds_since(start), 1.5);  // well short of the 2 s time-out
    // The server socket stays, unlike the reverse case, where the server's close released it.
    EXPECT_NE(c->server, nullptr);
}

// The optional fourth argument reports why the wait ended.
TEST_F(HeaderIo, WhoEndedTheWait)
{
    // The server's silence is the reading side's end.
    int ended = -1;
    // HEADER_ENDED_READ means the side being read stayed quiet until the time-out.
    Text quiet(header_get(c, SIDE_SERVER, 1, &ended));
    EXPECT_EQ(quiet.str(), "(null)");
    EXPECT_EQ(ended, HEADER_ENDED_READ);

    // The client is fully closed before the second read of the server.
    close(browser);
    browser = -1;
    Text gone(header_get(c, SIDE_SERVER, 2, &ended));
    EXPECT_EQ(gone.str(), "(null)");
    // HEADER_ENDED_CLIENT names the client's close as the reason for the null result.
    EXPECT_EQ(ended, HEADER_ENDED_CLIENT);
    // A full close does not set the half-close flag; that flag is only checked in the shutdown
    // test below.
    EXPECT_EQ(c->flags & CONN_CLIENT_SHUT, 0u);
}

// A client that shut its sending side after its request waits for the
// answer: the read goes on, the client is no longer watched.
TEST_F(HeaderIo, ClientThatShutsItsSideStillGetsTheServerRead)
{
    // SHUT_WR only ends the client's sending direction. The client end still sees an end of file,
    // yet it can take the answer.
    ASSERT_EQ(shutdown(browser, SHUT_WR), 0);
    int fd = origin;
    std::thread later([fd] {
        usleep(300000);
        // The answer comes 300 ms later, well inside the 2 s wait.
        send_all(fd, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n");
    });
    int ended = -1;
    Text text(header_get(c, SIDE_SERVER, 2, &ended));
    later.join();
    EXPECT_EQ(text.str(), "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n");
    EXPECT_EQ(ended, HEADER_ENDED_READ);
    // The half-close is recorded on the connection.
    EXPECT_NE(c->flags & CONN_CLIENT_SHUT, 0u);
    // A client that shut its sending side cannot send another request, so keep-alive to it is
    // turned off.
    EXPECT_EQ(c->keepalive_client, 0);
}

// A NUL never cuts a block: it comes as DEL, which the request parser
// refuses wherever it stands.
TEST_F(HeaderIo, NulComesAsDelAndIsRefused)
{
    // A one-character string holding '\0'. A literal "\0" in the concatenations below would stop
    // at the NUL and lose the rest.
    const std::string nul(1, '\0');
    // The NUL sits in the target, in a header name and in a header value.
    const std::string rows[] = {
        "GET http://h/a" + nul + "b HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET http://h/ HTTP/1.1\r\nX" + nul + "A: 1\r\nHost: h\r\n\r\n",
        "GET http://h/ HTTP/1.1\r\nX-A: " + nul + "\r\nHost: h\r\n\r\n",
    };
    for (const std::string &row : rows) {
        SCOPED_TRACE(row);
        send_all(browser, row);
        std::string block = get(SIDE_CLIENT, 2);
        std::string want = row;
        // Builds the expected block: each NUL becomes DEL (0x7f), and everything else stays the
        // same.
        std::replace(want.begin(), want.end(), '\0', '\x7f');
        EXPECT_EQ(block, want);
        // A null result means the parser refused the request.
        EXPECT_EQ(http_header_parse_request(block.c_str()), nullptr);
    }
}

// A server that closes after partial lines ends the read at once. Its complete lines come back
// without waiting for the 2 s time-out.
TEST_F(HeaderIo, ServerClosingWhileItIsReadEndsTheRead)
{
    send_all(origin, "HTTP/1.1 200 OK\r\nX: 1\r\n");
    close(origin);
    origin = -1;
    auto start = Clock::now();
    EXPECT_EQ(get(SIDE_SERVER, 2), "HTTP/1.1 200 OK\r\nX: 1\r\n");
    EXPECT_LT(seconds_since(start), 1.5);  // well short of the 2 s time-out
}

// Bytes from the server that arrive while the client is being read are pulled into the server
// socket's input buffer. They are kept whole and in order for its later read.
TEST_F(HeaderIo, BytesOnTheOtherSocketStayInItsBuffer)
{
    // The origin writes first; the client request follows 200 ms later.
    const std::string early = "early bytes from the server";
    send_all(origin, early);
    int fd = browser;
    std::thread later([fd] {
        usleep(200000);
        send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    });
    EXPECT_EQ(get(SIDE_CLIENT, 2), "GET / HTTP/1.1\r\n\r\n");
    later.join();
    ASSERT_NE(c->server, nullptr);
    // Exactly the early bytes are buffered; nothing was dropped or consumed.
    ASSERT_EQ(c->server->in_count, early.size());
    EXPECT_EQ(std::string(c->server->in_buffer, c->server->in_count), early);
}

// The origin floods 300000 bytes while the client is waited for. The server buffer takes at least
// HEADER_OTHER_MAX and no more than one 64 KiB read past it, so reading of the other socket stops
// near its bound.
TEST_F(HeaderIo, FloodOnTheOtherSocketIsHeldWithinItsBound)
{
    int server_end = origin;
    // Runs in a thread because send_all blocks once the socket buffers are full and the proxy
    // stops reading.
    std::thread flood([server_end] { send_all(server_end, std::string(300000, 's')); });
    int fd = browser;
    std::thread later([fd] {
        usleep(300000);
        send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    });
    EXPECT_EQ(get(SIDE_CLIENT, 2), "GET / HTTP/1.1\r\n\r\n");
    later.join();
    ASSERT_NE(c->server, nullptr);
    EXPECT_GE(c->server->in_count, static_cast<uint32_t>(HEADER_OTHER_MAX));
    EXPECT_LE(c->server->in_count, static_cast<uint32_t>(HEADER_OTHER_MAX + 65536));
    // Shutting the connection's server descriptor makes the blocked flood send fail, so the thread
    // can end and be joined.
    shutdown(c->server->fd, SHUT_RDWR);
    flood.join();
}

// 50000 lone line feeds and 50000 "\r\n" make 150000 characters, far beyond the 16381 cap. The
// skipped empty lines must not count toward the cap, and none of them may remain in the buffer
// once the request is read.
TEST_F(HeaderIo, ManyEmptyLinesBeforeARequestAreSkippedWithoutGrowth)
{
    std::string input;
    for (int i = 0; i < 100000; i++)
        input += i % 2 ? "\r\n" : "\n";
    input += "GET / HTTP/1.1\r\n\r\n";
    int fd = browser;
    // A writer thread is needed because the input is larger than the socket buffer can hold at
    // once.
    std::thread writer([fd, input] { send_all(fd, input); });
    // The 10 s time-out leaves room to push 150 KB through the socket pair.
    EXPECT_EQ(get(SIDE_CLIENT, 10), "GET / HTTP/1.1\r\n\r\n");
    writer.join();
    // Nothing is left buffered, neither the skipped lines nor the bytes after the block.
    EXPECT_EQ(c->client->in_count, 0u);
}

// One row of the cap table.
struct CapRow {
    // Label for SCOPED_TRACE.
    const char *name;
    // The exact bytes the writer thread sends for this row.
    std::string input;
    bool whole;     // comes back as it was sent; else null and the log line
};

// The cap is 16381 characters of returned text. A block closed by a lone line feed comes back with
// "\r\n" and one character longer. A 16380-character input therefore returns 16381 and passes,
// while 16381 returns 16382 and is refused.
TEST_F(HeaderIo, BlockOverTheCapIsRefused)
{
    // Checks block_of itself first, so a wrong builder does not show up as a wrong cap.
    ASSERT_EQ(block_of(16381).size(), 16381u);
    ASSERT_EQ(block_of(16380, true).size(), 16380u);
    ASSERT_EQ(block_of(16381, true).size(), 16381u);
    const CapRow rows[] = {
        { "exactly the cap", block_of(16381), true },
        { "one more character", block_of(16382), false },
        { "lone line feed closing, returned text at the cap", block_of(16380, true), true },
        { "lone line feed closing, returned text over the cap", block_of(16381, true), false },
        { "single 20000-character line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
          false },
        { "no empty line, past the cap", block_of(16382).substr(0, 16380) + "aaaa\r\n", false },
    };
    for (const CapRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh sockets per row: a refused block leaves its rest unread.
        TearDown();
        SetUp();
        int fd = browser;
        std::string input = row.input;
        // The inputs are bigger than a socket buffer, and a refused block is not read to its end,
        // so the writer runs on its own thread.
        std::thread writer([fd, input] { send_all(fd, input); });
        std::string got = get(SIDE_CLIENT, 2);
        if (row.whole) {
            std::string expected = input;
            // Turns a final lone line feed into "\r\n", the form header_get returns for that
            // closing empty line.
            if (expected.size() >= 1 && expected.back() == '\n' &&
                expected.compare(expected.size() - 2, 2, "\r\n") != 0)
                expected = expected.substr(0, expected.size() - 1) + "\r\n";
            // Sizes are compared first, and the strings only through EXPECT_TRUE, so a failure
            // does not print 16 KB texts.
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
            // An accepted block leaves keep-alive untouched.
            EXPECT_EQ(c->keepalive_client, 1);
            EXPECT_FALSE(ring_has("header too long"));
        } else {
            // Only the returned length is printed on failure, for the same reason.
            EXPECT_TRUE(got == "(null)") << got.size() << " characters came back";
            // A refused block turns off keep-alive on both sides.
            EXPECT_EQ(c->keepalive_client, 0);
            EXPECT_EQ(c->keepalive_server, 0);
            EXPECT_TRUE(ring_has("error: security: header too long from 10.0.0.1"));
        }
        // Ends the client descriptor so the writer's blocked send fails and the join returns.
        shutdown(c->client->fd, SHUT_RDWR);
        writer.join();
    }
}

// For an overflow on the server side, the log line names the request's host instead of the client
// address.
TEST_F(HeaderIo, ServerBlockOverTheCapNamesTheRequestHost)
{
    // The request supplies the host that the log line names.
    c->request = header_new();
    c->request->host = xstrdup("origin.example");
    // A single 20000-character header line is already past the cap on its own.
    std::string input = "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'b') + "\r\n\r\n";
    int fd = origin;
    std::thread writer([fd, input] { send_all(fd, input); });
    // The oversized answer gives null, like an oversized request.
    EXPECT_EQ(get(SIDE_SERVER, 2), "(null)");
    EXPECT_TRUE(ring_has("error: security: header too long from origin.example"));
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->keepalive_server, 0);
    // Ends the server descriptor so the writer's blocked send fails and the join returns.
    shutdown(c->server->fd, SHUT_RDWR);
    writer.join();
}

// 1 MiB of 'z' with no line feed anywhere. The read must end with null and the log line while the
// client buffer stays within HEADER_BLOCK_ROOM plus two 64 KiB reads.
TEST_F(HeaderIo, EndlessLineWithoutLineFeedFailsCleanly)
{
    int fd = browser;
    std::thread writer([fd] {
        std::string block(65536, 'z');
        for (int i = 0; i < 16; i++) {
            // Stops once the shutdown makes sends fail.
            if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0)
                return;
        }
    });
    EXPECT_EQ(get(SIDE_CLIENT, 2), "(null)");
    // Buffering stops near the room for one block; it does not keep growing with the input.
    EXPECT_LE(c->client->in_count, static_cast<uint32_t>(HEADER_BLOCK_ROOM + 2 * 65536));
    EXPECT_TRUE(ring_has("error: security: header too long from 10.0.0.1"));
    shutdown(c->client->fd, SHUT_RDWR);
    writer.join();
}

// Does nothing. It only exists so that SIGUSR1 interrupts the wait instead of ending the process
// with the default action.
void on_usr1(int)
{
}

TEST_F(HeaderIo, SignalDuringTheWaitIsNoFailure)
{
    // The old action is kept so it can be put back after the test.
    struct sigaction action, saved;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_usr1;   // no SA_RESTART: the poll sees EINTR
    sigaction(SIGUSR1, &action, &saved);

    // The signal is aimed at the test thread, the one that blocks inside header_get.
    pthread_t self = pthread_self();
    int fd = browser;
    std::thread other([self, fd] {
        // The signal comes 200 ms into the wait, and the request 200 ms after that.
        usleep(200000);
        pthread_kill(self, SIGUSR1);
        usleep(200000);
        send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    });
    // The interrupted wait goes on and still returns the request.
    EXPECT_EQ(get(SIDE_CLIENT, 2), "GET / HTTP/1.1\r\n\r\n");
    other.join();
    // Restores the previous SIGUSR1 action for the tests that follow.
    sigaction(SIGUSR1, &saved, nullptr);
    // The interruption is not logged as a failed poll.
    EXPECT_FALSE(ring_has("poll failed"));
}

// ---------------------------------------------------------------------------
// header_send_filebuf: golden bytes

HEADER *request_of(int type, const char *method, const char *scheme, const char *host, int port,
                   const char *path)
{
    // Builds a request from its parts, with every string copied by xstrdup so http_header_free can
    // free it. header_complete runs only after all fields are set. The caller owns the result.
    HEADER *h = header_new();
    h->type = type;
    h->method = xstrdup(method);
    h->scheme = xstrdup(scheme);
    h->host = xstrdup(host);
    h->port = port;
    h->path = xstrdup(path);
    header_complete(h);
    return h;
}

HEADER *response_of(int status)
{
    // A bare HTTP/1.1 response with just a status. The caller owns it and frees it with
    // http_header_free.
    HEADER *h = header_new();
    h->type = HEADER_RESPONSE;
    h->status = status;
    h->version = HEADER_HTTP11;
    return h;
}

// One golden case: make builds a fresh header, and state prepares the connection before
// header_send_filebuf writes it.
struct SendRow {
    // Label for SCOPED_TRACE.
    const char *name;
    std::function<HEADER *()> make;
    std::function<void(CONNECTION_T *)> state;   // the connection's state
    // The form value passed to header_send_filebuf.
    int form;
    std::string expected;
};

// Writes into a buffer that already holds "old". This checks that header_send_filebuf appends, and
// the prefix is then cut off so only the new bytes are compared.
std::string written(HEADER *header, CONNECTION_T *connection, int form)
{
    Filebuf out;
    out.Add("old", 3);
    header_send_filebuf(&out, header, connection, form);
    // out.size is cast to size_t because data and size are read directly from the Filebuf.
    std::string text(out.data, static_cast<size_t>(out.size));
    EXPECT_EQ(text.substr(0, 3), "old");   // appended, not replaced
    return text.substr(3);
}

// Leaves the connection as SetUp made it.
void no_state(CONNECTION_T *)
{
}

// Each row writes one header in one form and compares every byte. The connection is reset after
// each row.
TEST_F(HeaderIo, WrittenFormsGoldenBytes)
{
    const SendRow rows[] = {
        { "origin form, port 80: Host without port",
          [] {
              // The lines with 0 as their first field, here Host and Keep-Alive, are left out of
              // the output. Host is written from the header's fields instead, without a port
              // because the port is 80.
              HEADER *h = request_of(HEADER_PROXY_REQUEST, "GET", "http", "example.com", 80, "/a?b");
              h->lines.push_back({ 1, "Accept", "*/*" });
              h->lines.push_back({ 0, "Host", "example.com" });
              h->lines.push_back({ 0, "Keep-Alive", "300" });
              // User-Agent and Referer come from fields and are written after the kept lines:
              // Referer first, then User-Agent, then Host and Connection.
              h->user_agent = xstrdup("UA/1");
              h->referer = xstrdup("http://r/");
              return h;
          },
          no_state, SEND_ORIGIN_REQUEST,
          "GET /a?b HTTP/1.1\r\nAccept: */*\r\nReferer: http://r/\r\nUser-Agent: UA/1\r\n"
          "Host: example.com\r\nConnection: keep-alive\r\n\r\n" },
        { "origin form, port 8080: Host with port",
          [] { return request_of(HEADER_PROXY_REQUEST, "GET", "http", "example.com", 8080, "/"); },
          no_state, SEND_ORIGIN_REQUEST,
          "GET / HTTP/1.1\r\nHost: example.com:8080\r\nConnection: keep-alive\r\n\r\n" },
        { "https always names its port",
          [] { return request_of(HEADER_PROXY_REQUEST, "GET", "https", "s.example", 443, "/"); },
          no_state, SEND_ORIGIN_REQUEST,
          "GET / HTTP/1.1\r\nHost: s.example:443\r\nConnection: keep-alive\r\n\r\n" },
        { "origin form carries no URL credentials",
          [] {
              HEADER *h = request_of(HEADER_PROXY_REQUEST, "GET", "http", "h", 80, "/x");
              // In origin form the URL credentials, Proxy-Authorization and Cache-Control are all
              // left out. The next row shows the same fields in proxy form.
              h->url_user = xstrdup("us er");
              h->url_password = xstrdup("p@ss");
              h->proxy_authorization = xstrdup("Basic own");
              h->cache_control = xstrdup("no-cache");
              return h;
          },
          no_state, SEND_ORIGIN_REQUEST,
          "GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n" },
        { "proxy form with URL credentials, the request's Proxy-Authorization",
          [] {
              HEADER *h = request_of(HEADER_PROXY_REQUEST, "GET", "http", "h", 80, "/x");
              // In proxy form the credentials go into the URL escaped: the space becomes "+" and
              // "@" becomes "%40".
              h->url_user = xstrdup("us er");
              h->url_password = xstrdup("p@ss");
              h->proxy_authorization = xstrdup("Basic own");
              h->cache_control = xstrdup("no-cache");
              h->via = xstrdup("1.1 v");
              h->x_forwarded_for = xstrdup("10.0.0.1");
              return h;
          },
          [](CONNECTION_T *c) {
              c->request = header_new();
              c->request->proxy_authorization = xstrdup("Basic client");
          },
          SEND_PROXY_REQUEST,
          "GET http://us+er:p%40ss@h:80/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
          "Proxy-Authorization: Basic client\r\nCache-Control: no-cache\r\nHost: h\r\n"
          "Connection: keep-alive\r\nX-Forwarded-For: 10.0.0.1\r\nVia: 1.1 v\r\n\r\n" },
        { "proxy form: the connection's Proxy-Authorization wins, URL text without credentials",
          [] {
              HEADER *h = request_of(HEADER_PROXY_REQUEST, "POST", "ftp", "f", 21, "/d/");
              // A user without a password gives a URL with no credentials and the port written
              // out.
              h->url_user = xstrdup("u");   // no password: the URL text
              return h;
          },
          [](CONNECTION_T *c) {
              // When the connection has its own Proxy-Authorization, it wins over the client
              // request's.
              c->proxy_authorization = xstrdup("Basic peer");
              c->request = header_new();
              c->request->proxy_authorization = xstrdup("Basic client");
          },
          SEND_PROXY_REQUEST,
          "POST ftp://f:21/d/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
          "Proxy-Authorization: Basic peer\r\nHost: f\r\nConnection: keep-alive\r\n\r\n" },
        { "CONNECT, form 0",
          [] { return request_of(HEADER_CONNECT, "CONNECT", "connect", "h", 443, "/"); },
          no_state, SEND_ORIGIN_REQUEST,
          "CONNECT / HTTP/1.1\r\nHost: h:443\r\nConnection: keep-alive\r\n\r\n" },
        { "CONNECT, form 1",
          [] { return request_of(HEADER_CONNECT, "CONNECT", "connect", "h", 443, "/"); },
          no_state, SEND_PROXY_REQUEST,
          "CONNECT h:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: h:443\r\n"
          "Connection: keep-alive\r\n\r\n" },
        { "CONNECT to port 80 still names it",
          [] { return request_of(HEADER_CONNECT, "CONNECT", "http", "h", 80, "/"); },
          no_state, SEND_ORIGIN_REQUEST,
          "CONNECT / HTTP/1.1\r\nHost: h:80\r\nConnection: keep-alive\r\n\r\n" },
        { "request without host writes no Host line",
          [] {
              // No host is set, so no Host line is written.
              HEADER *h = header_new();
              h->type = HEADER_DIRECT_REQUEST;
              h->method = xstrdup("GET");
              h->scheme = xstrdup("http");
              h->port = 80;
              h->path = xstrdup("/");
              return h;
          },
          no_state, SEND_ORIGIN_REQUEST, "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" },
        { "response for an origin-form request: Connection",
          [] {
              // The pass-0 Connection line is dropped. For a direct request with keep-alive off,
              // the writer adds "Connection: close" after the entity lines and before X-Cache, Age
              // and Warning.
              HEADER *h = response_of(200);
              h->lines.push_back({ 1, "Server", "s" });
              h->lines.push_back({ 0, "Connection", "keep-alive" });
              h->cache_control = xstrdup("private");
              h->expires = xstrdup("0");
              h->last_modified = xstrdup("lm");
              h->location = xstrdup("/l");
              h->proxy_authenticate = xstrdup("Basic");
              h->content_encoding = xstrdup("gzip");
              h->x_cache = xstrdup("MISS");
              h->age = xstrdup("5");
              h->warning = xstrdup("110");
              return h;
          },
          [](CONNECTION_T *c) {
              c->request = header_new();
              c->request->type = HEADER_DIRECT_REQUEST;
              // Keep-alive off on the client gives "close".
              c->keepalive_client = 0;
          },
          SEND_CLIENT_RESPONSE,
          "HTTP/1.1 200 OK\r\nServer: s\r\nCache-Control: private\r\nExpires: 0\r\n"
          "Last-Modified: lm\r\nLocation: /l\r\nProxy-Authenticate: Basic\r\n"
          "Content-Encoding: gzip\r\nConnection: close\r\nX-Cache: MISS\r\nAge: 5\r\n"
          "Warning: 110\r\n\r\n" },
        { "response for a proxy request: Proxy-Connection",
          [] { return response_of(404); },
          [](CONNECTION_T *c) {
              // A proxy request as the client's request gives a Proxy-Connection line instead of
              // Connection.
              c->request = header_new();
              c->request->type = HEADER_PROXY_REQUEST;
              c->keepalive_client = 1;
          },
          SEND_CLIENT_RESPONSE,
          "HTTP/1.1 404 Not Found\r\nProxy-Connection: keep-alive\r\n\r\n" },
        { "response before any request: Proxy-Connection",
          [] { return response_of(302); },
          [](CONNECTION_T *c) { c->keepalive_client = 0; },
          SEND_CLIENT_RESPONSE, "HTTP/1.1 302 Found\r\nProxy-Connection: close\r\n\r\n" },
        { "the largest length and a negative status, as printf writes them",
          [] {
              // An unknown or negative status gets the reason "Unknown". The length is written as
              // an unsigned number, as printf writes it.
              HEADER *h = response_of(-17);
              h->flags |= HEADER_LENGTH;
              h->content_length = 4294967295u;
              return h;
          },
          [](CONNECTION_T *c) { c->keepalive_client = 0; },
          SEND_CLIENT_RESPONSE,
          "HTTP/1.1 -17 Unknown\r\nContent-Length: 4294967295\r\nProxy-Connection: close\r\n\r\n" },
        { "form 5 is written as a client response",
          [] { return response_of(299); },
          [](CONNECTION_T *c) { c->keepalive_client = 0; },
          5, "HTTP/1.1 299 Unknown\r\nProxy-Connection: close\r\n\r\n" },
        { "WWW-Authenticate received twice",
          [] {
              // The two received lines and the www_authenticate field are each written, which
              // gives three WWW-Authenticate lines. The expected text also carries a Proxy-support
              // line.
              HEADER *h = response_of(401);
              h->lines.push_back({ 1, "WWW-Authenticate", "Basic realm=\"a\"" });
              h->lines.push_back({ 1, "WWW-Authenticate", "NTLM" });
              h->www_authenticate = xstrdup("NTLM");
              return h;
          },
          [](CONNECTION_T *c) { c->keepalive_client = 1; },
          SEND_CLIENT_RESPONSE,
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
          "WWW-Authenticate: NTLM\r\nWWW-Authenticate: NTLM\r\nProxy-Connection: keep-alive\r\n"
          "Proxy-support: Session-Based-Authentication\r\n\r\n" },
        { "HEADER_FILTERED writes the filtered list",
          [] {
              // With HEADER_FILTERED set, the filtered list is written in place of lines, and its
              // pass-0 entry is skipped.
              HEADER *h = response_of(200);
              h->lines.push_back({ 1, "X-Original", "1" });
              h->filtered_lines.push_back({ 1, "X-Kept", "2" });
              h->filtered_lines.push_back({ 0, "X-Dropped", "3" });
              h->filtered_lines.push_back({ 1, "X-Added", "4" });
              h->flags |= HEADER_FILTERED;
              return h;
          },
          [](CONNECTION_T *c) { c->keepalive_client = 0; },
          SEND_CLIENT_RESPONSE,
          "HTTP/1.1 200 OK\r\nX-Kept: 2\r\nX-Added: 4\r\nProxy-Connection: close\r\n\r\n" },
        { "HEADER_FILTERED with an empty filtered list",
          [] {
              // An empty filtered list means no header lines at all, even though lines is not
              // empty.
              HEADER *h = response_of(200);
              h->lines.push_back({ 1, "X-Original", "1" });
              h->flags |= HEADER_FILTERED;
              return h;
          },
          [](CONNECTION_T *c) { c->keepalive_client = 0; },
          SEND_CLIENT_RESPONSE, "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n" },
        { "entity lines in their order, between the lines and the form; chunks, no length",
          [] {
              // Chunked transfer and a flagged length are both set. Only Transfer-Encoding is
              // written, between Content-Type and Content-Encoding.
              HEADER *h = response_of(200);
              h->lines.push_back({ 1, "X-A", "a" });
              h->content_type = xstrdup("text/html; charset=utf-8");
              h->content_length = 4294967295u;
              h->flags |= HEADER_LENGTH;
              h->chunked = 1;
              h->content_encoding = xstrdup("gzip");
              return h;
          },
          [](CONNECTION_T *c) { c->keepalive_client = 1; },
          SEND_CLIENT_RESPONSE,
          "HTTP/1.1 200 OK\r\nX-A: a\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Transfer-Encoding: chunked\r\n"
          "Content-Encoding: gzip\r\nProxy-Connection: keep-alive\r\n\r\n" },
        { "empty Content-Type and a length without its flag write nothing",
          [] {
              // An empty Content-Type is not written, and neither is a length without
              // HEADER_LENGTH.
              HEADER *h = response_of(200);
              h->content_type = xstrdup("");
              h->content_length = 10;
              return h;
          },
          [](CONNECTION_T *c) { c->keepalive_client = 1; },
          SEND_CLIENT_RESPONSE, "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\n\r\n" },
        { "form 7 on a response: first line, lines, entity lines, empty line",
          [] {
              // Form 7 leaves out the pass-0 Via line and the via, cache_control and
              // www_authenticate fields. It also adds no Connection or Proxy-Connection line.
              HEADER *h = response_of(200);
              h->lines.push_back({ 1, "X-A", "a" });
              h->lines.push_back({ 0, "Via", "v" });
              h->via = xstrdup("v");
              h->cache_control = xstrdup("private");
              h->www_authenticate = xstrdup("Basic");
              h->content_length = 0;
              h->flags |= HEADER_LENGTH;
              return h;
          },
          no_state, 7, "HTTP/1.1 200 OK\r\nX-A: a\r\nContent-Length: 0\r\n\r\n" },
        { "form 7 on a proxy request",
          [] {
              // Form 7 on a proxy request writes only the absolute-URL request line and the empty
              // line.
              HEADER *h = request_of(HEADER_PROXY_REQUEST, "GET", "http", "h", 80, "/p");
              h->user_agent = xstrdup("UA");
              return h;
          },
          no_state, 7, "GET http://h:80/p HTTP/1.1\r\n\r\n" },
        { "ICAP request (type 4)",
          [] {
              // ICAP requests take their request line from url and end it with ICAP/1.0.
              HEADER *h = header_new();
              h->type = HEADER_ICAP_REQUEST;
              h->method = xstrdup("REQMOD");
              h->url = xstrdup("icap://icap.example/req");
              h->lines.push_back({ 1, "Host", "icap.example" });
              h->lines.push_back({ 1, "Cookie", "a=1" });
              return h;
          },
          no_state, 7,
          "REQMOD icap://icap.example/req ICAP/1.0\r\nHost: icap.example\r\nCookie: a=1\r\n\r\n" },
        { "ICAP response (type 5)",
          [] {
              HEADER *h = response_of(200);
              h->type = HEADER_ICAP_RESPONSE;
              h->lines.push_back({ 1, "ISTag", "\"x\"" });
              return h;
          },
          no_state, 7, "ICAP/1.0 200 OK\r\nISTag: \"x\"\r\n\r\n" },
        { "ICAP response (type 6), unknown status",
          [] {
              // 204 has no known reason for this ICAP type, so it gets "Unknown".
              HEADER *h = response_of(204);
              h->type = HEADER_ICAP_RESPONSE2;
              return h;
          },
          no_state, 7, "ICAP/1.0 204 Unknown\r\n\r\n" },
    };
    // Rows share one connection, so the state each row sets is undone after it.
    for (const SendRow &row : rows) {
        SCOPED_TRACE(row.name);
        HEADER *header = row.make();
        // State is applied after make, so a row can give its header and the connection's request
        // different values.
        row.state(c);
        EXPECT_EQ(written(header, c, row.form), row.expected);
        http_header_free(header);
        // Frees the request a state function may have made, and nulls it so the next row starts
        // without one.
        http_header_free(c->request);
        c->request = nullptr;
        // Frees and nulls the connection's Proxy-Authorization, which only one row sets.
        free(c->proxy_authorization);
        c->proxy_authorization = nullptr;
    }
}

// A null connection is written as if no request was known and keep-alive were off.
TEST_F(HeaderIo, NullConnectionWritesAResponse)
{
    HEADER *h = response_of(200);
    EXPECT_EQ(written(h, nullptr, SEND_CLIENT_RESPONSE),
              "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n");
    http_header_free(h);
}

// The parsed request goes out in origin form and in proxy form. The TE and Connection lines it
// came with are not passed on.
TEST_F(HeaderIo, ParsedRequestRoundTripsToAnOriginServer)
{
    HEADER *h = http_header_parse_request("GET http://Example.COM:8080/p?q HTTP/1.1\r\n"
                                          "Host: example.com:8080\r\nUser-Agent: UA\r\n"
                                          "Accept: */*\r\nConnection: keep-alive\r\nTE: x\r\n\r\n");
    ASSERT_NE(h, nullptr);
    // The rules read the host in lower case; the origin and a peer proxy
    // get it as the target wrote it.
    EXPECT_STREQ(h->host, "example.com");
    EXPECT_EQ(written(h, c, SEND_ORIGIN_REQUEST),
              "GET /p?q HTTP/1.1\r\nAccept: */*\r\nUser-Agent: UA\r\nHost: Example.COM:8080\r\n"
              "Connection: keep-alive\r\n\r\n");
    // The first 42 characters are exactly the proxy-form request line with its "\r\n".
    EXPECT_EQ(written(h, c, SEND_PROXY_REQUEST).substr(0, 42),
              "GET http://Example.COM:8080/p?q HTTP/1.1\r\n");
    http_header_free(h);
}

// A message framed both by a length and as chunked is written chunked only:
// no Content-Length reaches the next hop, in either direction.
TEST_F(HeaderIo, ChunkedWithALengthIsWrittenChunkedOnly)
{
    // The request carries both a length and chunked framing.
    HEADER *request = http_header_parse_request("POST http://h/p HTTP/1.1\r\nHost: h\r\n"
                                                "Content-Length: 5\r\n"
                                                "Transfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(request, nullptr);
    std::string out = written(request, c, SEND_ORIGIN_REQUEST);
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    http_header_free(request);

    // A response with the same two framings, in the other order.
    HEADER *response = http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                                  "Transfer-Encoding: chunked\r\n"
                                                  "Content-Length: 5\r\n\r\n");
    ASSERT_NE(response, nullptr);
    out = written(response, c, SEND_CLIENT_RESPONSE);
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    http_header_free(response);
}

// Whatever framing a message came with, the writer gives it one at most.
TEST_F(HeaderIo, WrittenMessagesCarryOneFramingAtMost)
{
    // Read until the close, then held and sent with its length.
    HEADER *response = http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                                  "Transfer-Encoding: gzip\r\n"
                                                  "Content-Length: 5\r\n\r\n");
    // A Transfer-Encoding other than chunked without a flagged length: it is kept, and no length
    // is written.
    ASSERT_NE(response, nullptr);
    std::string out = written(response, c, SEND_CLIENT_RESPONSE);
    EXPECT_NE(out.find("Transfer-Encoding: gzip\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    // Once a length is flagged, Content-Length replaces the gzip Transfer-Encoding.
    response->content_length = 7;
    response->flags |= HEADER_LENGTH;
    out = written(response, c, SEND_CLIENT_RESPONSE);
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Length: 7\r\n"), std::string::npos) << out;
    // Both flags: the chunks frame it.
    response->chunked = 1;
    out = written(response, c, SEND_CLIENT_RESPONSE);
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    EXPECT_EQ(out.find("gzip"), std::string::npos) << out;
    // A framing line added by the header rules does not pass either.
    response->filtered_lines.push_back(HTTP_HEADER{1, "content-length", "9"});
    response->flags |= HEADER_FILTERED;
    // The filtered list is written here, yet the added content-length line is still held back.
    out = written(response, c, SEND_CLIENT_RESPONSE);
    EXPECT_EQ(out.find("content-length"), std::string::npos) << out;
    http_header_free(response);
}

// ---------------------------------------------------------------------------
// The cookie filter

struct CookieDouble {
    // What the check double answers for every cookie line.
    bool allow = true;
    // What the pairs double answers.
    bool pairs = true;
    // The direction argument of every check call in order. An empty list means the filter was
    // never consulted.
    std::vector<int> directions;    // of every check
};
// Global because the free functions in the call table cannot capture state. Each SetUp and each
// row resets it.
CookieDouble cookie_double;

// Records the direction and returns the configured verdict; the connection and cookie are ignored.
bool double_check(int direction, CONNECTION_T *, CookieHeader *)
{
    cookie_double.directions.push_back(direction);
    return cookie_double.allow;
}

bool double_pairs(CookieHeader *, const char *)
{
    return cookie_double.pairs;
}

// Wraps the real Build result, so the expected text shows whether a line was rebuilt or passed as
// it came.
std::string double_build(CookieHeader *cookie)
{
    return "rebuilt(" + cookie->Build() + ")";
}

struct CookieRow {
    const char *name;
    int type;
    int form;
    // The cookie line placed between X-Before and X-After.
    HTTP_HEADER line;
    // What the check double answers for this row.
    bool allow;
    // What the pairs double answers for this row.
    bool pairs;
    std::string expected_line;   // "" when the line is left out
    // The check directions expected in order. Empty means the line never reached the filter.
    std::vector<int> directions;
    const char *log;             // nullptr: no cookie line logged
};

// Swaps the cookie call table for the doubles. Each test starts from a fresh CookieDouble, so the
// default is allow with pairs.
class HeaderIoCookies : public HeaderIo {
protected:
    void SetUp() override
    {
        HeaderIo::SetUp();
        cookie_double = CookieDouble();
        // The doubles are installed after the base SetUp, which builds the connection and
        // sections.
        header_cookie_calls.check = double_check;
        header_cookie_calls.pairs = double_pairs;
        header_cookie_calls.build = double_build;
    }
    void TearDown() override
    {
        // The real calls are put back before the base TearDown, so later tests use the real
        // filter.
        header_cookie_calls = header_cookie_calls_default;
        HeaderIo::TearDown();
    }
};

TEST_F(HeaderIoCookies, Branches)
{
    // The direction is 0 for responses and 1 for requests, CONNECT included, whatever the line's
    // name. Cookie, Set-Cookie and Set-Cookie2 count in any case of letters. A refused line is
    // left out and logged with the host.
    const CookieRow rows[] = {
        { "response, refused", HEADER_RESPONSE, SEND_CLIENT_RESPONSE, { 1, "Set-Cookie", "a=1" },
          false, true, "", { 0 }, "cookie filter: blocked: incoming from example.com" },
        { "request, refused", HEADER_PROXY_REQUEST, SEND_PROXY_REQUEST, { 1, "Cookie", "a=1" },
          false, true, "", { 1 }, "cookie filter: blocked: outgoing to example.com" },
        { "allowed with pairs", HEADER_RESPONSE, SEND_CLIENT_RESPONSE,
          { 1, "Set-Cookie", "a=1; path=/" }, true, true,
          "Set-Cookie: rebuilt(a=1; path=/)\r\n", { 0 }, nullptr },
        { "allowed without pairs", HEADER_RESPONSE, SEND_CLIENT_RESPONSE,
          { 1, "Set-Cookie", "garbage" }, true, false, "Set-Cookie: garbage\r\n", { 0 }, nullptr },
        { "Set-Cookie2 counts", HEADER_RESPONSE, SEND_CLIENT_RESPONSE, { 1, "Set-Cookie2", "b=2" },
          false, true, "", { 0 }, "blocked: incoming from example.com" },
        { "lower-case cookie counts", HEADER_DIRECT_REQUEST, SEND_ORIGIN_REQUEST,
          { 1, "cookie", "c=3" }, true, true, "cookie: rebuilt(c=3)\r\n", { 1 }, nullptr },
        { "direction follows the type, not the name", HEADER_RESPONSE, SEND_CLIENT_RESPONSE,
          { 1, "Cookie", "d=4" }, false, true, "", { 0 }, "blocked: incoming from example.com" },
        { "CONNECT request: direction 1", HEADER_CONNECT, SEND_PROXY_REQUEST,
          { 1, "SET-COOKIE", "e=5" }, false, true, "", { 1 }, "blocked: outgoing to example.com" },
        { "a line merely naming cookies is no cookie line", HEADER_RESPONSE, SEND_CLIENT_RESPONSE,
          { 1, "X-Cookie", "f=6" }, false, true, "X-Cookie: f=6\r\n", {}, nullptr },
        { "ICAP request skips the filter", HEADER_ICAP_REQUEST, 7, { 1, "Cookie", "g=7" }, false,
          true, "Cookie: g=7\r\n", {}, nullptr },
        { "ICAP response skips the filter", HEADER_ICAP_RESPONSE, 7, { 1, "Set-Cookie", "h=8" },
          false, true, "Set-Cookie: h=8\r\n", {}, nullptr },
    };
    for (const CookieRow &row : rows) {
        SCOPED_TRACE(row.name);
        logbuffer_clear(log_ring());
        // Each row starts with an empty direction list and its own verdicts.
        cookie_double = CookieDouble();
        cookie_double.allow = row.allow;
        cookie_double.pairs = row.pairs;

        HEADER *h = header_new();
        h->type = row.type;
        h->status = 200;
        h->method = xstrdup("GET");
        // The url serves the ICAP rows; scheme, host, port and path serve the HTTP forms. One
        // header can therefore be written in every form.
        h->url = xstrdup("icap://example.com/");
        h->scheme = xstrdup("http");
        h->host = xstrdup("example.com");
        h->port = 80;
        h->path = xstrdup("/");
        h->lines.push_back({ 1, "X-Before", "1" });
        h->lines.push_back(row.line);
        h->lines.push_back({ 1, "X-After", "2" });

        std::string text = written(h, c, row.form);
        // An empty expected_line makes the two neighbours adjacent, which proves the cookie line
        // was left out.
        std::string middle = "X-Before: 1\r\n" + row.expected_line + "X-After: 2\r\n";
        EXPECT_NE(text.find(middle), std::string::npos) << text;
        EXPECT_EQ(cookie_double.directions, row.directions);
        if (row.log != nullptr)
            EXPECT_TRUE(ring_has(row.log));
        else
            EXPECT_FALSE(ring_has("blocked:"));
        http_header_free(h);
    }
}

// Both lines have pass 0. With the filter allowing and pairs found, both are rebuilt and written.
// When pairs are not found, both are dropped.
TEST_F(HeaderIoCookies, AllowedCookieWithPairsIsWrittenEvenWithPassZero)
{
    HEADER *h = response_of(200);
    h->lines.push_back({ 0, "Set-Cookie", "a=1" });
    h->lines.push_back({ 0, "Set-Cookie", "nopairs" });
    cookie_double.pairs = true;
    // Form 7 writes a response with no Connection lines, so only the cookie lines differ between
    // the two runs.
    std::string with = written(h, c, 7);
    cookie_double.pairs = false;
    std::string without = written(h, c, 7);
    EXPECT_EQ(with, "HTTP/1.1 200 OK\r\nSet-Cookie: rebuilt(a=1)\r\nSet-Cookie: rebuilt(nopairs)\r\n\r\n");
    EXPECT_EQ(without, "HTTP/1.1 200 OK\r\n\r\n");
    http_header_free(h);
}

// Cookie lines that a Connection line named stay on their hop, whatever the
// cookie filter would make of them; the other lines of the message pass.
TEST_F(HeaderIoCookies, CookiesNamedByConnectionAreNotWritten)
{
    // The Connection line names Set-Cookie and X-A. Both are left out, as is the Connection line
    // itself, and the check double is never reached.
    cookie_double.pairs = true;
    HEADER *response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nConnection: Set-Cookie, X-A\r\nX-A: 1\r\n"
        "X-C: 3\r\n\r\n");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(written(response, c, 7), "HTTP/1.1 200 OK\r\nX-C: 3\r\n\r\n");
    http_header_free(response);

    HEADER *request = http_header_parse_request(
        "GET http://example.com/ HTTP/1.1\r\nCookie: s=1\r\nConnection: cookie, X-Hop\r\n"
        "X-Hop: 1\r\nX-End: 2\r\n\r\n");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(written(request, c, SEND_ORIGIN_REQUEST),
              "GET / HTTP/1.1\r\nX-End: 2\r\nHost: example.com\r\nConnection: keep-alive\r\n\r\n");
    // Hop-by-hop cookie lines are dropped before the filter is consulted.
    EXPECT_TRUE(cookie_double.directions.empty());
    http_header_free(request);
}

// With the filter switched off every cookie passes; one with pairs (flags
// count) is rebuilt with its attributes at the end, one without is written
// as it came.
TEST_F(HeaderIo, PassingCookiesAreRebuiltKeepingTheirFlags)
{
    // This test runs with the real cookie calls and the loaded cookie section, whose filter is
    // switched off.
    ASSERT_NE(cookie_section, nullptr);
    HEADER *h = response_of(200);
    h->lines.push_back({ 1, "Set-Cookie", "id=1; Path=/; HttpOnly; Secure" });
    h->lines.push_back({ 1, "Set-Cookie", "flag" });
    h->lines.push_back({ 1, "Set-Cookie", "Path=/; Domain=.a.test" });
    // The pairs cookie keeps HttpOnly and Secure, and its path moves to the end in lower case.
    // "flag" and the attribute-only line pass as they came.
    EXPECT_EQ(written(h, c, 7),
              "HTTP/1.1 200 OK\r\nSet-Cookie: id=1; HttpOnly; Secure; path=/\r\n"
              "Set-Cookie: flag\r\nSet-Cookie: Path=/; Domain=.a.test\r\n\r\n");
    http_header_free(h);
}

// ---------------------------------------------------------------------------
// header_send

TEST_F(HeaderIo, SendWritesTheFormToTheSide)
{
    // SIDE_SERVER sends the origin form to the server socket; pending_bytes reads it at the test's
    // origin end.
    HEADER *h = request_of(HEADER_PROXY_REQUEST, "GET", "http", "h", 80, "/");
    header_send(h, c, SIDE_SERVER, SEND_ORIGIN_REQUEST);
    EXPECT_EQ(pending_bytes(origin), "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    // The client end receives nothing.
    EXPECT_EQ(pending_bytes(browser), "");
    http_header_free(h);

    h = response_of(200);
    c->keepalive_client = 0;
    header_send(h, c, 9, SEND_CLIENT_RESPONSE);   // any side but 1 is the client
    EXPECT_EQ(pending_bytes(browser), "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\n");
    EXPECT_EQ(pending_bytes(origin), "");
    http_header_free(h);
}

TEST_F(HeaderIo, SendWritesNothingToAnAbsentClient)
{
    HEADER *h = response_of(200);
    // With CONN_NOCLIENT set, nothing is queued for the client, not even in its output buffer. The
    // server side is still written.
    c->flags |= CONN_NOCLIENT;
    header_send(h, c, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    EXPECT_EQ(pending_bytes(browser), "");
    EXPECT_EQ(c->client->out_count, 0u);
    header_send(h, c, SIDE_SERVER, 7);
    EXPECT_EQ(pending_bytes(origin), "HTTP/1.1 200 OK\r\n\r\n");
    http_header_free(h);
}

// ---------------------------------------------------------------------------
// Field editors

const std::string version = TALLOWFEN_VERSION;

TEST_F(HeaderIo, ViaIsSetOrExtended)
{
    // The interface and port set here appear in every Via entry.
    c->interface = xstrdup("192.168.1.1");
    c->port = 8080;
    via_header_update(c);   // no request: nothing
    c->request = header_new();
    // With a request present, Via is set to "interface:port (Tallowfen version)".
    via_header_update(c);
    EXPECT_STREQ(c->request->via, ("192.168.1.1:8080 (Tallowfen " + version + ")").c_str());
    // A second call appends another entry after ", ".
    via_header_update(c);
    EXPECT_STREQ(c->request->via, ("192.168.1.1:8080 (Tallowfen " + version +
                                   "), 192.168.1.1:8080 (Tallowfen " + version + ")")
                                      .c_str());

    free(c->request->via);
    // A 2000-character Via comes back at 1022 characters after the update.
    c->request->via = xstrdup(std::string(2000, 'v').c_str());
    via_header_update(c);
    EXPECT_EQ(strlen(c->request->via), 1022u);
}

TEST_F(HeaderIo, XCacheIsSetOrExtended)
{
    // The second argument picks the word: 0 gives HIT and 1 gives MISS.
    xcache_header_update(c, 1);   // no response: nothing
    c->response = response_of(200);
    xcache_header_update(c, 0);
    EXPECT_STREQ(c->response->x_cache, ("HIT from Tallowfen " + version).c_str());

    free(c->response->x_cache);
    // An existing X-Cache is extended after ", ".
    c->response->x_cache = xstrdup("HIT from other.cache");
    xcache_header_update(c, 1);
    EXPECT_STREQ(c->response->x_cache,
                 ("HIT from other.cache, MISS from Tallowfen " + version).c_str());

    free(c->response->x_cache);
    // An over-long X-Cache comes back at 1022 characters, whatever the second argument is.
    c->response->x_cache = xstrdup(std::string(3000, 'x').c_str());
    xcache_header_update(c, 7);
    EXPECT_EQ(strlen(c->response->x_cache), 1022u);
}

// The offset system construction works out: GMT read back as local
// standard time.
int gmtoffset_now()
{
    // Takes the current time broken down as UTC with isdst 0 and hands it to mktime as if it were
    // local standard time. The difference is minus the zone's offset: UTC+9 gives -32400.
    time_t now = time(nullptr);
    struct tm gmt;
    gmtime_r(&now, &gmt);
    // Forces standard time, so daylight saving never enters the offset.
    gmt.tm_isdst = 0;
    return static_cast<int>(mktime(&gmt) - now);
}

TEST_F(HeaderIo, ConditionalHeaderIsInGmtWhateverTheZone)
{
    // The value is copied at once, because setenv can invalidate the pointer getenv returned.
    const char *saved_tz = getenv("TZ");
    std::string saved = saved_tz != nullptr ? saved_tz : "";
    int saved_offset = gmtoffset;
    // Tokyo keeps one offset all year, so -32400 holds whenever the test runs.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // The global offset is replaced for the test and restored at the end.
    gmtoffset = gmtoffset_now();
    EXPECT_EQ(gmtoffset, -32400);

    CACHEMAP entry;
    // Cache times are UTC plus gmtoffset, so stored 0 + gmtoffset is the epoch. conditional_header
    // replaces the old value with that moment written in GMT.
    entry.stored = 0 + gmtoffset;   // the epoch on the cache's clock
    HEADER *h = header_new();
    h->if_modified_since = xstrdup("old value");
    conditional_header(h, &entry);
    EXPECT_STREQ(h->if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT");

    // 1700000000 seconds after the epoch, written as a GMT date no matter what TZ is set.
    entry.stored = 1700000000 + gmtoffset;
    conditional_header(h, &entry);
    EXPECT_STREQ(h->if_modified_since, "Tue, 14 Nov 2023 22:13:20 GMT");
    // A null entry leaves If-Modified-Since as it was.
    conditional_header(h, nullptr);
    EXPECT_STREQ(h->if_modified_since, "Tue, 14 Nov 2023 22:13:20 GMT");
    http_header_free(h);

    // Puts TZ back exactly, unset included, and the global offset with it.
    if (saved_tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    gmtoffset = saved_offset;
}

TEST_F(HeaderIo, LinesBecomeTemplateVariables)
{
    // The pass flag plays no part here. Names are lower-cased and cut to 1023 characters. A later
    // line with the same name overwrites an earlier one, as does an existing variable with the
    // same key.
    HTTP_HEADER_LIST lines;
    lines.push_back({ 0, "User-Agent", "first" });
    lines.push_back({ 1, "Accept", "*/*" });
    lines.push_back({ 1, "user-agent", "second" });
    lines.push_back({ 1, std::string(2000, 'N'), "long" });
    c->variables["CLIENT[accept]"] = "replaced";

    header_variables(c, "CLIENT", &lines);
    EXPECT_EQ(c->variables["CLIENT[user-agent]"], "second");
    EXPECT_EQ(c->variables["CLIENT[accept]"], "*/*");
    // The 2000-character name becomes 1023 lower-case characters.
    EXPECT_EQ(c->variables["CLIENT[" + std::string(1023, 'n') + "]"], "long");
    EXPECT_EQ(c->variables.count("CLIENT[User-Agent]"), 0u);
    // Exactly three keys exist: the two spellings of User-Agent share one key, and nothing else
    // was added.
    EXPECT_EQ(c->variables.size(), 3u);

    // A second prefix adds its own keys next to the CLIENT ones.
    header_variables(c, "SERVER", &lines);
    EXPECT_EQ(c->variables["SERVER[user-agent]"], "second");
}

} // namespace
