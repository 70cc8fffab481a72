// Socket: reading and line taking, writing with pending and frozen output,
// buffer steps, callbacks, byte counters, the input bound of GetLine, and
// TLS against openssl s_server and scripted python3 TLS peers
// (tests/peers/tls_server.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "network.h"
#include "perflog.h"
#include "socket.h"
#include "ssl.h"
#include "test_net.h"
#include "test_threads.h"
#include "test_util.h"

// The declaration is weak, so the address is null when the leak sanitizer is not linked in; the
// death tests check it before calling.
extern "C" void __lsan_disable() __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since the given point, truncated by duration_cast; every time-out check in
// this file compares against it.
int elapsed_ms(Clock::time_point since)
{
    return (int) std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
        .count();
}

// A connected AF_UNIX stream pair; both ends closed unless released.
struct Pair {
    // A value of -1 marks an end that was handed away or already closed, so the destructor skips
    // it.
    int fds[2] = {-1, -1};

    // SOCK_CLOEXEC closes both ends on exec, so the processes that Peer starts with execv do not
    // keep them open.
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd != -1)
                close(fd);
    }
    // Hands the first end to a Socket, which closes it.
    int take()
    {
        int fd = fds[0];
        // Setting -1 here is what stops the destructor from closing a descriptor the Socket also
        // closes, and whose number may already belong to something else.
        fds[0] = -1;
        return fd;
    }
    // The peer end stays owned by the Pair; rows that close it early set fds[1] to -1 themselves,
    // so it is not closed twice.
    int peer() const { return fds[1]; }
};

// Collects the events a socket's callback sees.
struct Recorder {
    // One entry per call, as tag:length with :bytes appended when there are bytes, for example
    // "r:10:abcdEFGHIJ" or "w:-1".
    std::vector<std::string> seen;
    std::string tag;
    // Returned to the socket from every call; the callback test sets it to -1 to make a read fail.
    int result = 0;

    // Matches the callback signature, with data as the Recorder given to CallBackAdd. A null
    // pointer or a length of 0 or less adds no byte part.
    static int call(void *data, int length, const char *bytes)
    {
        Recorder *r = (Recorder *) data;
        std::string text = r->tag + ":" + std::to_string(length);
        if (bytes != nullptr && length > 0)
            text += ":" + std::string(bytes, length);
        r->seen.push_back(text);
        return r->result;
    }
};

class SocketTest : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        // With SIGPIPE ignored, a write to a closed or reset peer fails with an error such as
        // EPIPE and does not end the test process.
        signal(SIGPIPE, SIG_IGN);
        log_capture.start(134217727);
    }
};

// ---------------------------------------------------------------------------
// The edge cases of reading, line taking and writing, one row each.

struct EdgeCase {
    // Passed to SCOPED_TRACE, so a failure names its row.
    const char *name;
    // Each row builds its own Pair and Socket, so no row depends on what an earlier row left
    // behind.
    std::function<void()> run;
};

TEST_F(SocketTest, EdgeCases)
{
    const std::vector<EdgeCase> cases = {
        {"read 10 with 4 held and 20 arriving",
         [] {
             Pair p;
             Socket s(p.take());
             Recorder rec;
             rec.tag = "r";
             // Four held bytes go ahead of the socket's input. The read of 10 takes those 4 and
             // then 6 of the 20 that arrive. That leaves 4 + 20 - 10 = 14 bytes held.
             s.PushFront("abcd", 4);
             s.CallBackAdd(Recorder::call, &rec, SOCKET_EVENT_READ);
             send_all(p.peer(), "EFGHIJKLMNOPQRSTUVWX");
             char buf[16] = {};
             EXPECT_EQ(s.Read(buf, 10), 10);
             EXPECT_EQ(std::string(buf, 10), "abcdEFGHIJ");
             EXPECT_EQ(s.in_count, 14u);
             EXPECT_EQ(std::string(s.in_buffer, 14), "KLMNOPQRSTUVWX");
             // The read callback sees one call with only the 10 bytes handed out, not the 14 still
             // held.
             EXPECT_EQ(rec.seen, std::vector<std::string>{"r:10:abcdEFGHIJ"});
         }},
        {"a read from held bytes only hands out the rest later",
         [] {
             Pair p;
             Socket s(p.take());
             s.PushFront("0123456789", 10);
             char buf[8] = {};
             // The held bytes are served without the descriptor, which has nothing to read: 10
             // held, then 4 out and 6 out, leaving 0.
             EXPECT_EQ(s.Read(buf, 4), 4);
             EXPECT_EQ(std::string(buf, 4), "0123");
             EXPECT_EQ(s.Read(buf, 6), 6);
             EXPECT_EQ(std::string(buf, 6), "456789");
             EXPECT_EQ(s.in_count, 0u);
         }},
        {"silent socket with a time-out",
         [] {
             Pair p;
             Socket s(p.take());
             char buf[10];
             auto start = Clock::now();
             // The third argument is the time-out; 1 makes the read wait about a second and then
             // fail with -1.
             EXPECT_EQ(s.Read(buf, 10, 1), -1);
             EXPECT_GE(elapsed_ms(start), 950);
             EXPECT_LT(elapsed_ms(start), 5000);   // detects a wait without end
             // A time-out does not count as a hang-up.
             EXPECT_FALSE(s.hungup);
         }},
        {"time-out -1 does not poll: the descriptor's mode decides",
         [] {
             Pair p;
             Socket s(p.take());
             // Blocking returns 0 on success. With a time-out of -1 there is no poll, so the now
             // non-blocking descriptor answers EAGAIN at once.
             ASSERT_EQ(s.Blocking(false), 0);
             char buf[10];
             auto start = Clock::now();
             errno = 0;
             EXPECT_EQ(s.Read(buf, 10, -1), -1);
             EXPECT_EQ(errno, EAGAIN);
             EXPECT_LT(elapsed_ms(start), 500);
         }},
        {"time-out with 4 bytes held keeps them",
         [] {
             Pair p;
             Socket s(p.take());
             s.PushFront("wxyz", 4);
             char buf[10];
             auto start = Clock::now();
             // Ten bytes are asked and only 4 are held, so the read waits and times out. The 4
             // bytes are not lost; they stay held for the next read.
             EXPECT_EQ(s.Read(buf, 10, 1), -1);
             EXPECT_GE(elapsed_ms(start), 950);
             EXPECT_EQ(s.in_count, 4u);
             EXPECT_EQ(std::string(s.in_buffer, 4), "wxyz");
         }},
        {"time-out 0 on a non-blocking descriptor: nothing, then bytes, then the end",
         [] {
             Pair p;
             Socket s(p.take());
             ASSERT_EQ(s.Blocking(false), 0);
             // After these two calls the row treats the descriptor as non-blocking, so a time-out
             // of 0 polls without waiting.
             s.Blocking(true);
             auto start = Clock::now();
             errno = 0;
             // A null buffer with length -1 only fills the held input. With nothing there it fails
             // with ETIMEDOUT at once; after the 16-byte send it returns 16 and holds them all.
             EXPECT_EQ(s.Read(nullptr, -1, 0), -1);
             EXPECT_EQ(errno, ETIMEDOUT);
             EXPECT_LT(elapsed_ms(start), 500);
             EXPECT_FALSE(s.hungup);
             send_all(p.peer(), "GET / HTTP/1.1\r\n");
             EXPECT_EQ(s.Read(nullptr, -1, 0), 16);
             EXPECT_EQ(std::string(s.in_buffer, s.in_count), "GET / HTTP/1.1\r\n");
             char buf[4];
             // With input held, the poll answers as before.
             errno = 0;
             EXPECT_EQ(s.Read(buf, 4, 0), 4);
             // Handing out 4 bytes leaves 16 - 4 = 12 held. Nothing new has arrived, so the poll
             // with time-out 0 still reports ETIMEDOUT.
             EXPECT_EQ(s.Read(nullptr, -1, 0), -1);
             EXPECT_EQ(errno, ETIMEDOUT);
             EXPECT_EQ(s.in_count, 12u);
             close(p.fds[1]);
             p.fds[1] = -1;
             // Clearing the held input lets the last read meet the peer's close, which it reports
             // as 0, the end of the stream.
             s.Clear(SOCKET_SIDE_IN);
             EXPECT_EQ(s.Read(nullptr, -1, 0), 0);
         }},
        {"end of stream found by a read with a time-out",
         [] {
             Pair p;
             Socket s(p.take());
             close(p.fds[1]);
             // The Pair must not close this end a second time.
             p.fds[1] = -1;
             char buf[10];
             // End of stream is readable: the read itself reports it.
             EXPECT_EQ(s.Read(buf, 10, 1), 0);
         }},
        {"GetLine size 5 cuts a long line and drops its rest",
         [] {
             Pair p;
             Socket s(p.take());
             send_all(p.peer(), "abcdefgh\nabc\nabcd\n");
             char buf[8];
             memset(buf, 'Z', sizeof(buf));
             // The size counts the terminating NUL, so at most 4 bytes of a line fit. "abcdefgh\n"
             // comes back as "abcd" with return 5, and "efgh\n" is dropped.
             EXPECT_EQ(s.GetLine(buf, 5), 5);
             EXPECT_EQ(std::string(buf, 5), std::string("abcd\0", 5));
             memset(buf, 'Z', sizeof(buf));
             // "abc\n" plus its NUL needs exactly 5 bytes, so it fits whole and returns its
             // length, 4.
             EXPECT_EQ(s.GetLine(buf, 5), 4);
             EXPECT_EQ(std::string(buf, 5), std::string("abc\n\0", 5));
             memset(buf, 'Z', sizeof(buf));
             // "abcd\n" would need 6 bytes, so it is cut like the first line: "abcd", return 5,
             // line feed dropped.
             EXPECT_EQ(s.GetLine(buf, 5), 5);
             EXPECT_EQ(std::string(buf, 5), std::string("abcd\0", 5));
             // All 18 bytes sent were taken or dropped; nothing is held.
             EXPECT_EQ(s.in_count, 0u);
         }},
        {"GetLine copies a NUL inside a line and keeps a lone CR",
         [] {
             Pair p;
             Socket s(p.take());
             send_all(p.peer(), std::string("a\0b\rc\n", 6));
             char buf[16];
             // The count of 6 includes the NUL and the CR, so a caller must use the return value
             // rather than strlen for the line's length.
             EXPECT_EQ(s.GetLine(buf, sizeof(buf)), 6);
             EXPECT_EQ(std::string(buf, 7), std::string("a\0b\rc\n\0", 7));
         }},
        {"GetLine gathers a line sent in two sends",
         [] {
             Pair p;
             Socket s(p.take());
             std::thread writer([&] {
                 send_all(p.peer(), "GET / HT");
                 usleep(50000);
                 send_all(p.peer(), "TP/1.0\r\nHost");
             });
             char buf[64];
             // The 2-second time-out lets GetLine wait across the writer's 50 ms pause. The line
             // ends at the first line feed, 16 bytes, and "Host" after it stays held.
             EXPECT_EQ(s.GetLine(buf, sizeof(buf), 2), 16);
             EXPECT_STREQ(buf, "GET / HTTP/1.0\r\n");
             writer.join();
             EXPECT_EQ(std::string(s.in_buffer, s.in_count), "Host");
         }},
        {"GetLine with size -1 discards the line",
         [] {
             Pair p;
             Socket s(p.take());
             s.PushFront("skip me\nkeep\n", 13);
             // A null buffer with size -1 returns 0 and drops "skip me\n". That is 8 of the 13
             // held bytes; the next 5 form the kept line.
             EXPECT_EQ(s.GetLine(nullptr, -1), 0);
             char buf[16];
             EXPECT_EQ(s.GetLine(buf, sizeof(buf)), 5);
             EXPECT_STREQ(buf, "keep\n");
         }},
        {"GetLine at end of stream before a line feed",
         [] {
             Pair p;
             Socket s(p.take());
             send_all(p.peer(), "partial");
             shutdown(p.peer(), SHUT_WR);
             char buf[16];
             // A line cut off by the end of the stream returns 0; "partial" is not handed out as a
             // line.
             EXPECT_EQ(s.GetLine(buf, sizeof(buf)), 0);
         }},
        {"a frozen socket buffers, in order, until Flush",
         [] {
             Pair p;
             Socket s(p.take());
             Recorder rec;
             rec.tag = "w";
             s.CallBackAdd(Recorder::call, &rec, SOCKET_EVENT_WRITE);
             // While frozen, Write returns 0 and appends to out_buffer in call order. The write
             // callback still sees each piece as it is queued.
             s.Freeze(true);
             EXPECT_EQ(s.Write("one,", 4), 0);
             EXPECT_EQ(s.Write("two", 3), 0);
             EXPECT_EQ(pending_bytes(p.peer()), "");
             EXPECT_EQ(std::string(s.out_buffer, s.out_count), "one,two");
             EXPECT_EQ(rec.seen, (std::vector<std::string>{"w:4:one,", "w:3:two"}));
             // Flush sends the 7 queued bytes, clears the frozen state, and counts the bytes in
             // bytes_out.
             EXPECT_EQ(s.Flush(), 0);
             EXPECT_FALSE(s.frozen);
             EXPECT_EQ(pending_bytes(p.peer()), "one,two");
             EXPECT_EQ(s.out_count, 0u);
             EXPECT_EQ(s.bytes_out, 7u);
         }},
        {"Write(none, -1) with nothing pending",
         [] {
             Pair p;
             Socket s(p.take());
             Recorder rec;
             rec.tag = "w";
             s.CallBackAdd(Recorder::call, &rec, SOCKET_EVENT_WRITE);
             // With nothing pending this returns 0, yet the write callback is still called once,
             // with -1 and no bytes.
             EXPECT_EQ(s.Write(nullptr, -1), 0);
             EXPECT_EQ(rec.seen, std::vector<std::string>{"w:-1"});
         }},
        {"PutSock cuts a text of 9000 bytes to 8191",
         [] {
             Pair p;
             Socket s(p.take());
             std::string text(9000, 'x');
             text[8190] = 'y';
             // PutSock formats into at most 8191 bytes. The y at index 8190 is the last byte sent,
             // and 9000 - 8191 = 809 bytes are dropped.
             EXPECT_EQ(s.PutSock("%s", text.c_str()), 8191);
             std::string got = pending_bytes(p.peer());
             EXPECT_EQ(got.size(), 8191u);
             EXPECT_EQ(got.back(), 'y');
         }},
        {"Encrypt(0) never serves",
         [] {
             Pair p;
             Socket s(p.take());
             // Encrypt(0) fails and leaves no TLS state behind: no flag, no session and no
             // context.
             EXPECT_FALSE(s.Encrypt(0));
             EXPECT_EQ(s.tls, 0);
             EXPECT_EQ(s.ssl, nullptr);
             EXPECT_EQ(s.ssl_ctx, nullptr);
         }},
        {"a socket without a descriptor",
         [] {
             // A default socket has no descriptor and uses the CLIENT_POOL_TIMEOUT time-out. It
             // has allocated no input block, and callback identifiers start at 0.
             Socket s;
             EXPECT_EQ(s.fd, -1);
             EXPECT_EQ(s.timeout, CLIENT_POOL_TIMEOUT);
             EXPECT_EQ(s.in_capacity, 0u);
             EXPECT_EQ(s.next_callback, 0);
         }},
    };

    // The rows run one after another in this order, each under its name.
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// ---------------------------------------------------------------------------
// Writing to a full peer and to a peer that is gone.

TEST_F(SocketTest, FullPeerKeepsBytesUntilFlush)
{
    Pair p;
    Socket s(p.take());
    Recorder rec;
    rec.tag = "e";
    s.CallBackAdd(Recorder::call, &rec, SOCKET_EVENT_ERROR);
    // Non-blocking, so a full kernel buffer shows up as -1 with EAGAIN instead of a wait that
    // would never end, since nothing reads yet.
    ASSERT_EQ(s.Blocking(false), 0);

    // Numbered blocks until the kernel refuses more.
    std::string sent;
    int result = 0;
    // Up to 100000 blocks of 1000 bytes, lettered a to z in turn so order can be checked. The loop
    // stops at the first refused write.
    for (int i = 0; i < 100000 && result != -1; i++) {
        std::string block(1000, (char) ('a' + i % 26));
        errno = 0;
        result = s.Write(block.data(), (int) block.size());
        // The refused block is still counted as sent. The socket keeps the bytes the kernel did
        // not take, so out_count is above 0, and Flush delivers them later.
        sent += block;
    }
    ASSERT_EQ(result, -1);
    EXPECT_EQ(errno, EAGAIN);
    // The error callback fires once, at the first refusal, with -1.
    EXPECT_EQ(rec.seen, std::vector<std::string>{"e:-1"});
    EXPECT_GT(s.out_count, 0u);

    // More bytes behind the pending ones also wait.
    std::string tail = "THE END";
    // With bytes already pending, new bytes are queued behind them, and this write also reports
    // -1.
    EXPECT_EQ(s.Write(tail.data(), (int) tail.size()), -1);
    sent += tail;

    std::string got;
    // The peer must be drained while Flush runs, or Flush could never empty the queue. The reader
    // stops at the full count, at the end of the stream or at an error.
    std::thread reader([&] {
        char block[65536];
        while (got.size() < sent.size()) {
            ssize_t r = read(p.peer(), block, sizeof(block));
            if (r <= 0)
                break;
            got.append(block, r);
        }
    });
    EXPECT_EQ(s.Flush(), 0);
    reader.join();
    EXPECT_EQ(s.out_count, 0u);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both strings, which run to
    // megabytes.
    EXPECT_TRUE(got == sent);
    // bytes_out is 32 bits wide, so the sent size is compared at that width.
    EXPECT_EQ(s.bytes_out, (uint32_t) sent.size());
}

// A loopback TCP pair: client end and accepted end.
struct TcpPair {
    // A value of -1 marks an end handed to a Socket or already closed, which the destructor skips.
    int client = -1, server = -1;

    TcpPair()
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The address is zeroed, so the port is 0 and the kernel picks one; getsockname reads back
        // the port chosen.
        EXPECT_EQ(bind(l, (struct sockaddr *) &a, sizeof(a)), 0);
        EXPECT_EQ(listen(l, 1), 0);
        EXPECT_EQ(getsockname(l, (struct sockaddr *) &a, &len), 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake against the listen backlog, so connect returns before
        // accept runs on the same thread.
        EXPECT_EQ(connect(client, (struct sockaddr *) &a, sizeof(a)), 0);
        server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        // The listener is not needed after its one connection is accepted.
        close(l);
    }
    ~TcpPair()
    {
        if (client != -1)
            close(client);
        if (server != -1)
            close(server);
    }
};

// A send buffer fixed small (as -b fixes a client's): each send offers half
// of it, and a large block still arrives whole and in order, whether the
// socket waits or leaves what the kernel refused pending until Flush.
TEST_F(SocketTest, PinnedSendBufferSendsLargeBlocksInHalfBufferPieces)
{
    std::string block;
    // About 2 MiB of numbered lines, so any dropped, repeated or reordered piece changes the
    // bytes.
    for (int i = 0; block.size() < (2u << 20); i++)
        block += "piece " + std::to_string(i) + "\n";
    for (bool blocking : { true, false }) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        int a = -1, b = -1;
        tcp_pair(&a, &b);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        int size = 4096;
        ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
        socklen_t length = sizeof(size);
        // The kernel may adjust the requested size, so the value read back is what send_cap is
        // checked against.
        ASSERT_EQ(getsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
        Socket s(a);
        // send_cap stays 0 until PinSendCap sets it to half of the buffer size read back.
        EXPECT_EQ(s.send_cap, 0u);
        s.PinSendCap();
        EXPECT_EQ(s.send_cap, (uint32_t) size / 2);
        s.Blocking(blocking);

        std::string received;
        // The reader collects in the background; 2 MiB cannot fit the small buffers, so the write
        // needs the peer to keep reading.
        std::thread reader([&] { received = read_until_quiet(b, 2000); });
        int written = s.Write(block.data(), (int) block.size());
        EXPECT_GT(written, 0);
        // Only blocking mode must take the whole block in one Write. Non-blocking mode may return
        // fewer bytes and leave the rest pending until the Flush below.
        if (blocking) {
            EXPECT_EQ(written, (int) block.size());
        }
        s.Flush();
        // Half-closing the sending side gives the reader the end of the stream after the flushed
        // bytes.
        shutdown(a, SHUT_WR);
        reader.join();
        close(b);
        EXPECT_EQ(received.size(), block.size());
        EXPECT_TRUE(received == block);
    }
}

// A bounded write gives up a peer that takes nothing for the bound, from a
// descriptor blocking or not when the bound was set, and keeps nothing to
// send; a peer that keeps reading, however slowly against a send queue
// too large to turn writable within the bound, is waited for.
TEST_F(SocketTest, WriteTimeoutGivesUpOnlyAPeerThatTakesNothing)
{
    struct Row {
        const char *name;
        // When true, Blocking(false) and then Blocking(true) run before WriteTimeout sets the
        // bound.
        bool nonblocking;  // descriptor made non-blocking before the bound
        bool reads;        // the peer reads 32 KiB every 20 ms
        bool written;      // the whole block goes out
    };
    const Row rows[] = {
        { "silent peer, blocking descriptor", false, false, false },
        { "silent peer, non-blocking descriptor", true, false, false },
        { "slow peer behind a large send queue", false, true, true },
    };
    const int bound_ms = 300;
    // 4 MiB, far more than the 1 MiB send buffer and the 64 KiB receive buffer can hold, so the
    // write depends on the peer reading.
    const std::string block(4u << 20, 'w');
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int a = -1, b = -1;
        tcp_pair(&a, &b);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        int size = 1 << 20;
        ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
        size = 64 << 10;
        // A small receive buffer on the peer, so a peer that reads nothing fills up quickly.
        ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
        Socket s(a);
        if (row.nonblocking) {
            s.Blocking(false);
            s.Blocking(true);
        }
        s.WriteTimeout(bound_ms);
        // In both descriptor modes the test expects WriteTimeout to leave the descriptor
        // non-blocking, so the socket itself waits within the bound.
        EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);

        std::atomic<bool> stop{ false };
        size_t received = 0;
        std::thread reader([&] {
            char buffer[32 << 10];
            // Silent rows leave at once. The reading row takes 32 KiB every 20 ms, about 1.6 MiB a
            // second. The 4 MiB block then needs seconds, many times the 300 ms bound, yet still
            // goes out whole.
            while (row.reads && !stop && received < block.size()) {
                ssize_t n = recv(b, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0)
                    received += (size_t) n;
                usleep(20000);
            }
        });
        auto start = Clock::now();
        int written = s.Write(block.data(), (int) block.size());
        // errno is saved straight after Write, before the timing and the thread join can change
        // it.
        int error = errno;
        int took = elapsed_ms(start);
        stop = true;
        reader.join();
        if (row.written) {
            EXPECT_EQ(written, (int) block.size());
            EXPECT_FALSE(s.hungup);
        } else {
            // A peer that takes nothing gets -1 with ETIMEDOUT and is marked hung up. This happens
            // no sooner than the bound and within ten times it.
            EXPECT_EQ(written, -1);
            EXPECT_EQ(error, ETIMEDOUT);
            EXPECT_TRUE(s.hungup);
            EXPECT_GE(took, bound_ms);
            EXPECT_LT(took, 10 * bound_ms);
        }
        // In every row nothing is left pending: a write that was given up drops its bytes.
        EXPECT_EQ(s.out_count, 0u);
        close(b);
    }
}

TEST_F(SocketTest, WriteAfterResetLogsAndDrops)
{
    TcpPair t;
    Socket s(t.client);
    // The Socket owns the client end now, so TcpPair must not close it.
    t.client = -1;

    // Linger on with a time of 0 makes close send a reset instead of an orderly close.
    struct linger l = {1, 0};
    setsockopt(t.server, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(t.server);
    t.server = -1;
    // This gives the reset time to reach the client end before the write.
    usleep(50000);

    Recorder rec;
    rec.tag = "e";
    s.CallBackAdd(Recorder::call, &rec, SOCKET_EVENT_ERROR);
    errno = 0;
    EXPECT_EQ(s.Write("hello", 5), -1);
    int error = errno;
    // Which error comes first, the reset or the broken pipe, depends on the kernel's timing, so
    // either is accepted.
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
    EXPECT_EQ(s.out_count, 0u);
    EXPECT_EQ(rec.seen, std::vector<std::string>{"e:-1"});

    char expected[128];
    // The expected line is built from the errno seen, in the form "[socket write.2:<errno>]
    // <strerror>".
    snprintf(expected, sizeof(expected), "error: [socket write.2:%d] %s", error, strerror(error));
    std::vector<std::string> lines = ring_texts();
    ASSERT_FALSE(lines.empty());
    // ring_texts lists the newest line first.
    EXPECT_EQ(lines[0], expected);
}

// ---------------------------------------------------------------------------
// Buffers

TEST_F(SocketTest, BuffersGrowAndShrinkInSteps)
{
    Socket s;
    // Capacities are multiples of 64 KiB and at least 64 KiB. For example, 65537 needs 131072 and
    // 200000 needs 262144. Shrinking follows the same rule: 196609 keeps 262144, while 196608
    // drops to exactly 196608.
    const struct {
        uint32_t count;
        uint32_t capacity;
    } steps[] = {
        {1, 65536},       {65536, 65536},  {65537, 131072}, {200000, 262144},
        {196609, 262144}, {196608, 196608}, {196607, 196608}, {131071, 131072},
        {10, 65536},      {0, 65536},
    };
    // Side 0 is the input buffer and side 1 the output buffer; both go through the same steps.
    for (int side = 0; side < 2; side++) {
        for (const auto &step : steps) {
            SCOPED_TRACE(std::to_string(side) + " " + std::to_string(step.count));
            s.Resize(step.count, side);
            EXPECT_EQ(side == 0 ? s.in_capacity : s.out_capacity, step.capacity);
            EXPECT_EQ(side == 0 ? s.in_count : s.out_count, step.count);
        }
    }
    // A count of 0 is Clear: a block above 64 KiB goes.
    s.Resize(100000, 1);
    // After 100000 the block is 131072 bytes, so a count of 0 frees it.
    s.Resize(0, 1);
    EXPECT_EQ(s.out_buffer, nullptr);
    EXPECT_EQ(s.out_capacity, 0u);

    // Clear keeps a block of at most 64 KiB for reuse.
    s.Resize(100, 0);
    char *kept = s.in_buffer;
    // At most 64 KiB, so Clear keeps the same block.
    s.Clear(0);
    EXPECT_EQ(s.in_buffer, kept);
    EXPECT_EQ(s.in_capacity, 65536u);
    EXPECT_EQ(s.in_count, 0u);
    s.Resize(70000, 0);
    // 70000 needs a 131072-byte block, above 64 KiB, so this Clear frees it.
    s.Clear(0);
    EXPECT_EQ(s.in_buffer, nullptr);
    EXPECT_EQ(s.in_capacity, 0u);
}

TEST_F(SocketTest, PushFrontAndXfertoFilebuf)
{
    Socket s;
    // The return value is the held count before the push: 0 here and 5 on the next call.
    EXPECT_EQ(s.PushFront("world", 5), 0);
    // PushFront inserts ahead of held input, so "hello " ends up before "world".
    EXPECT_EQ(s.PushFront("hello ", 6), 5);
    EXPECT_EQ(std::string(s.in_buffer, s.in_count), "hello world");

    Filebuf fb;
    // All 11 held bytes move to the Filebuf, and the socket is left with no input block.
    EXPECT_EQ(s.XfertoFilebuf(&fb, 0), 11);
    EXPECT_EQ(std::string(fb.data, fb.size), "hello world");
    EXPECT_EQ(s.in_buffer, nullptr);
    EXPECT_EQ(s.in_count, 0u);
}

// ---------------------------------------------------------------------------
// Callbacks

TEST_F(SocketTest, CallbacksFireInOrder)
{
    Pair p;
    Socket s(p.take());
    std::vector<std::string> seen;
    Recorder a, b, c;
    a.tag = "a";
    b.tag = "b";
    c.tag = "c";

    // Identifiers are handed out in order, 0, 1 and 2, and next_callback counts on to 3.
    EXPECT_EQ(s.CallBackAdd(Recorder::call, &a, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE), 0);
    EXPECT_EQ(s.CallBackAdd(Recorder::call, &b, SOCKET_EVENT_READ), 1);
    EXPECT_EQ(s.CallBackAdd(Recorder::call, &c, SOCKET_EVENT_WRITE), 2);
    EXPECT_EQ(s.next_callback, 3);

    send_all(p.peer(), "xy");
    char buf[4];
    // Each event calls the callbacks whose mask includes it, in the order they were added.
    EXPECT_EQ(s.Read(buf, 2), 2);
    EXPECT_EQ(s.Write("z", 1), 1);
    EXPECT_EQ(a.seen, (std::vector<std::string>{"a:2:xy", "a:1:z"}));
    EXPECT_EQ(b.seen, std::vector<std::string>{"b:2:xy"});
    EXPECT_EQ(c.seen, std::vector<std::string>{"c:1:z"});

    // Mask changes and removal.
    s.CallBackMaskSet(1, 0);
    EXPECT_EQ(s.CallBackMaskGet(1), 0);
    // Removing identifier 0 returns 1. The identifier is not reused: the next add gets 3.
    EXPECT_EQ(s.CallBackRemove(0), 1);
    EXPECT_EQ(s.CallBackAdd(Recorder::call, &a, SOCKET_EVENT_READ), 3);
    send_all(p.peer(), "q");
    EXPECT_EQ(s.Read(buf, 1), 1);
    EXPECT_EQ(a.seen.back(), "a:1:q");
    // With its mask set to 0, b saw nothing of the q.
    EXPECT_EQ(b.seen.size(), 1u);

    // A read callback refusing the bytes fails the read; the first -1 stops
    // the walk.
    b.result = -1;
    s.CallBackMaskSet(1, SOCKET_EVENT_READ);
    send_all(p.peer(), "r");
    // b refuses the byte, so the read fails. a comes after b as identifier 3, so it is never
    // called and still shows q.
    EXPECT_EQ(s.Read(buf, 1), -1);
    EXPECT_EQ(b.seen.back(), "b:1:r");
    EXPECT_EQ(a.seen.back(), "a:1:q");
}

TEST(SocketDeath, UnknownCallbackIdentifiers)
{
    // The threadsafe style runs the child by re-executing the test binary, so threads left by
    // earlier tests do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each row uses identifier 7, which was never added; only identifier 0 exists. The pattern
    // names the source location of the assertion that ends the child.
    const struct {
        const char *pattern;
        std::function<void(Socket &)> call;
    } rows[] = {
        {"ASSERTION: src/socket:218 in function CallBackRemove\n",
         [](Socket &s) { s.CallBackRemove(7); }},
        {"ASSERTION: src/socket:248 in function CallBackMaskGet\n",
         [](Socket &s) { s.CallBackMaskGet(7); }},
        {"ASSERTION: src/socket:266 in function CallBackMaskSet\n",
         [](Socket &s) { s.CallBackMaskSet(7, 1); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.pattern);
        // Inside the child, leak checking is switched off because the exit skips freeing. Standard
        // output is pointed at standard error, which EXPECT_EXIT matches against.
        EXPECT_EXIT(
            {
                if (__lsan_disable != nullptr)
                    __lsan_disable();
                daemonize = 0;
                dup2(STDERR_FILENO, STDOUT_FILENO);
                Socket s;
                s.CallBackAdd(Recorder::call, nullptr, 0);
                row.call(s);
            },
            ::testing::ExitedWithCode(1), row.pattern);
    }
}

// ---------------------------------------------------------------------------
// Byte counters

TEST_F(SocketTest, ByteCountsReachCountersOnDestruction)
{
    uint64_t in = performance_log->get(PERF_BYTES_IN);
    uint64_t out = performance_log->get(PERF_BYTES_OUT);
    {
        Pair p;
        // On the heap so the test decides when the destructor runs.
        Socket *s = new Socket(p.take());
        send_all(p.peer(), "twelve bytes");
        char buf[32];
        EXPECT_EQ(s->Read(buf, sizeof(buf), 1), 12);
        EXPECT_EQ(s->Write("seven b", 7), 7);
        // The counters do not change while the socket lives: its 12 bytes in and 7 bytes out reach
        // them only when it is deleted.
        EXPECT_EQ(performance_log->get(PERF_BYTES_IN), in);
        delete s;
    }
    EXPECT_EQ(performance_log->get(PERF_BYTES_IN), in + 12);
    EXPECT_EQ(performance_log->get(PERF_BYTES_OUT), out + 7);
}

// ---------------------------------------------------------------------------
// The input bound of GetLine

long max_rss_kb()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is the peak resident size in kilobytes on Linux. It never goes down, so the growth
    // it shows is an upper bound.
    return u.ru_maxrss;
}

TEST_F(SocketTest, GetLineBoundsALineWithoutLineFeed)
{
    const size_t total = 100u << 20;
    Pair p;
    Socket s(p.take());
    std::atomic<bool> stop(false);
    std::thread writer([&] {
        std::string block(1 << 16, 'x');
        size_t done = 0;
        while (done < total && !stop) {
            // MSG_NOSIGNAL keeps the writer from raising SIGPIPE if the reading end goes away.
            ssize_t r = send(p.peer(), block.data(), block.size(), MSG_NOSIGNAL);
            if (r <= 0)
                break;
            done += r;
        }
        // Half-closing gives the reader the end of the stream whether all 100 MiB went out or the
        // writer stopped early.
        shutdown(p.peer(), SHUT_WR);
    });

    long rss_before = max_rss_kb();
    char line[1024];
    // A line with no line feed makes GetLine give up with -1. It does not grow without end: the
    // held input stays below the line size plus two BLOCKSIZE blocks.
    EXPECT_EQ(s.GetLine(line, sizeof(line), 5), -1);
    EXPECT_LE((int64_t) s.in_count, (int64_t) sizeof(line) + 2 * BLOCKSIZE);

    // Discarding drops bytes without a line feed as they arrive: the rest
    // of the 100 MB passes through a bounded buffer up to the end.
    EXPECT_EQ(s.GetLine(nullptr, -1, 5), 0);
    EXPECT_LE(s.in_capacity, (uint32_t) BLOCKSIZE + SOCKET_BUFFER_STEP);
    stop = true;
    writer.join();
    // At least the total less one 64 KiB block was counted in. bytes_in is 32 bits wide, which
    // still holds 100 MiB.
    EXPECT_GE(s.bytes_in, (uint32_t) total - (1u << 16));
    // The peak resident size grew by less than 32 MiB, far below the 100 MiB that passed through.
    EXPECT_LT(max_rss_kb() - rss_before, 32 * 1024);
}

// Reads land in a heap block of BLOCKSIZE per thread, so a large BLOCKSIZE
// does not crash a thread with a small stack.
struct SmallStackRead {
    Socket *socket;
    std::string got;
};

void *small_stack_reader(void *argument)
{
    SmallStackRead *job = (SmallStackRead *) argument;
    char buf[256];
    int r;
    // Reads 256 bytes at a time, with a 5-second time-out, until the end of the stream (0) or a
    // failure (-1).
    while ((r = job->socket->Read(buf, sizeof(buf), 5)) > 0)
        job->got.append(buf, r);
    return nullptr;
}

TEST_F(SocketTest, LargeBlocksizeOnSmallStack)
{
    int saved = BLOCKSIZE;
    // 1 MiB, sixteen times the 64 KiB stack given to the reading thread below.
    BLOCKSIZE = 1 << 20;
    Pair p;
    Socket s(p.take());
    std::string sent(300000, 's');
    std::thread writer([&] {
        send_all(p.peer(), sent);
        shutdown(p.peer(), SHUT_WR);
    });

    SmallStackRead job = {&s, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, small_stack_reader, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    writer.join();
    // Put back for the tests that follow.
    BLOCKSIZE = saved;
    EXPECT_TRUE(job.got == sent);
}

// ---------------------------------------------------------------------------
// TLS

// A child process whose standard output is read line by line.
class Peer {
public:
    Peer(const std::vector<std::string> &argv, bool merge_stderr = false)
    {
        int out[2];
        // O_CLOEXEC closes the parent's read end in the child on exec. The child's standard output
        // is a duplicate, which dup2 leaves open.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (merge_stderr)
                dup2(out[1], STDERR_FILENO);
            else {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, STDERR_FILENO);
            }
            // Standard input comes from /dev/null, so the peer never reads the test's own input.
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back((char *) a.c_str());
            args.push_back(nullptr);
            // execv does no path search, so argv[0] must be a full path. Exit status 127 marks a
            // failed exec.
            execv(args[0], args.data());
            _exit(127);
        }
        // With its write end closed in the parent, the pipe reports end of file once the child
        // exits.
        close(out[1]);
        stream = fdopen(out[0], "r");
    }
    ~Peer()
    {
        Stop();
        if (stream != nullptr)
            fclose(stream);
    }
    // Sends SIGTERM and reaps the child. Setting pid to -1 makes a second Stop, from the
    // destructor, do nothing.
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // The next line of output without its line end; empty at the end.
    std::string Line(int timeout_ms = 10000)
    {
        if (stream == nullptr)
            return "";
        struct pollfd pfd = {fileno(stream), POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return "";
        // fgets reads at most 511 bytes, so a longer line comes back over several calls.
        char text[512];
        if (fgets(text, sizeof(text), stream) == nullptr)
            return "";
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }

    pid_t pid = -1;
    FILE *stream = nullptr;
};

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 lets the kernel pick a free port. The number is read back, and the socket is closed
    // so the server can bind it.
    bind(fd, (struct sockaddr *) &a, sizeof(a));
    getsockname(fd, (struct sockaddr *) &a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

const char *find_openssl()
{
    // Only these two fixed paths are tried; null makes SocketTls skip its tests.
    static const char *paths[] = {"/usr/bin/openssl", "/usr/local/bin/openssl"};
    for (const char *p : paths)
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// A self-signed certificate made for the test run, and the TLS peers.
class SocketTls : public SocketTest {
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        openssl = find_openssl();
        if (openssl == nullptr)
            GTEST_SKIP() << "openssl is not installed";
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/python3 is not installed";

        char pattern[] = "/tmp/socket_tls_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        cert = dir + "/c.pem";
        key = dir + "/k.pem";
        // A self-signed RSA certificate for localhost, valid for one day. The key is unencrypted
        // (-nodes), so the peers load it without a pass phrase.
        std::string command = std::string(openssl)
                              + " req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1"
                              + " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void TearDown() override
    {
        // dir is empty when SetUp skipped before mkdtemp, and then there is nothing to remove.
        if (!dir.empty()) {
            unlink(cert.c_str());
            unlink(key.c_str());
            rmdir(dir.c_str());
        }
        // Puts back the handshake bound that FailedHandshakes shortens.
        socket_calls.tls_timeout_ms = socket_calls_default.tls_timeout_ms;
        SocketTest::TearDown();
    }

    // Starts tests/peers/tls_server.py in mode; its port, or -1.
    int python_peer(Peer *&peer, const char *mode)
    {
        std::string script = std::string(TALLOWFEN_SOURCE_DIR) + "/tests/peers/tls_server.py";
        peer = new Peer({"/usr/bin/python3", script, mode, cert, key});
        std::string line = peer->Line();
        // The script's first line must read "PORT <number>". Otherwise the result is -1, and the
        // caller still owns the Peer.
        if (line.rfind("PORT ", 0) != 0)
            return -1;
        return atoi(line.c_str() + 5);
    }

    const char *openssl = nullptr;
    std::string dir, cert, key;
};

TEST_F(SocketTls, EncryptToOpensslServer)
{
    int port = free_port();
    Peer server({openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 cert, "-key", key, "-www"});
    int fd = -1;
    // Up to 100 tries 50 ms apart, about 5 seconds, while s_server starts listening.
    for (int i = 0; i < 100 && fd == -1; i++) {
        fd = loopback_connect(port);
        if (fd == -1)
            usleep(50000);
    }
    ASSERT_NE(fd, -1);

    Socket s(fd);
    ASSERT_TRUE(s.Encrypt(1));
    EXPECT_EQ(s.tls, 1);
    // PutSock returns the 18 bytes it sent through the TLS session.
    EXPECT_EQ(s.PutSock("GET / HTTP/1.0\r\n\r\n"), 18);

    std::string reply;
    char buf[4096];
    int r;
    // With -www, s_server answers with an HTML status page. The loop reads until its closing tag,
    // the end of the stream or a failure.
    while (reply.find("</HTML>") == std::string::npos && (r = s.Read(buf, sizeof(buf), 5)) > 0)
        reply.append(buf, r);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok", 0), 0u) << reply.substr(0, 100);
    EXPECT_NE(reply.find("</HTML>"), std::string::npos);
}

TEST_F(SocketTls, DestructionSendsCloseNotifyBeforeClosing)
{
    Peer *peer = nullptr;
    int port = python_peer(peer, "report");
    std::unique_ptr<Peer> owner(peer);
    ASSERT_GT(port, 0);

    int fd = loopback_connect(port);
    ASSERT_NE(fd, -1);
    Socket *s = new Socket(fd);
    ASSERT_TRUE(s->Encrypt(1));
    EXPECT_EQ(s->Write("bye", 3), 3);
    // Deleting the socket sends close_notify and then closes the descriptor.
    delete s;

    // The number just freed is handed out again at once: nothing of the
    // TLS shutdown may reach it.
    int reused[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reused), 0);
    // The new pair takes the lowest free number, which is the one the deleted socket just
    // released.
    EXPECT_EQ(reused[0], fd);
    // This gives any late TLS bytes time to land on the reused number before it is checked.
    usleep(100000);
    EXPECT_EQ(pending_bytes(reused[1]), "");
    close(reused[0]);
    close(reused[1]);

    // The report peer prints this line when the connection ended with a close_notify alert.
    EXPECT_EQ(peer->Line(), "LEFT close_notify");
}

TEST_F(SocketTls, FailedHandshakes)
{
    const struct {
        const char *mode;
        // The close and garbage peers fail the handshake quickly. The silent peer never answers,
        // so its row needs the 300 ms bound.
        int bound_ms;   // shortened handshake bound; 0 = the default
    } rows[] = {{"close", 0}, {"garbage", 0}, {"silent", 300}};

    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        Peer *peer = nullptr;
        int port = python_peer(peer, row.mode);
        std::unique_ptr<Peer> owner(peer);
        ASSERT_GT(port, 0);
        // 0 restores the default bound.
        socket_calls.tls_timeout_ms = row.bound_ms;

        int fd = loopback_connect(port);
        ASSERT_NE(fd, -1);
        Socket s(fd);
        auto start = Clock::now();
        EXPECT_FALSE(s.Encrypt(1));
        // The default bound is a minute: far above a slow peer's answer.
        EXPECT_LT(elapsed_ms(start), 10000);
        EXPECT_EQ(s.tls, 0);
        EXPECT_EQ(s.ssl, nullptr);
        EXPECT_EQ(s.ssl_ctx, nullptr);
        // The socket is back in blocking mode (its descriptor stays
        // non-blocking; reads and writes wait themselves).
        EXPECT_TRUE(s.blocking_wanted);
    }
}

TEST_F(SocketTls, DecryptedBytesCountAsHeldInput)
{
    Peer *peer = nullptr;
    int port = python_peer(peer, "record");
    std::unique_ptr<Peer> owner(peer);
    ASSERT_GT(port, 0);

    int fd = loopback_connect(port);
    ASSERT_NE(fd, -1);
    Socket s(fd);
    ASSERT_TRUE(s.Encrypt(1));

    // Reads are capped by the group (10000 per window), not by the block.
    int saved_blocksize = BLOCKSIZE;
    // 131072 is far above the 16384 bytes asked, so only the group can cap each read.
    BLOCKSIZE = 131072;
    LimitGroup *group = new LimitGroup(100000);
    s.SetRate(group, nullptr);
    pthread_mutex_lock(&atomlock);
    // The test gives up its own hold on the group under atomlock. The group is deleted here only
    // if Delete reports that nothing else holds it.
    if (group->Delete())
        delete group;
    pthread_mutex_unlock(&atomlock);

    std::string got;
    char buf[16384];
    auto start = Clock::now();
    // Two reads of at most 10000 bytes each are enough for the 16384 bytes the peer sends.
    for (int i = 0; i < 2; i++) {
        int r = s.Read(buf, sizeof(buf), 5);
        ASSERT_GT(r, 0);
        EXPECT_LE(r, 10000);
        got.append(buf, r);
    }
    EXPECT_LT(elapsed_ms(start), 4000);   // below one read's 5 s time-out
    BLOCKSIZE = saved_blocksize;
    ASSERT_EQ(got.size(), 16384u);
    // The record peer sends byte i as i mod 251, so a lost, repeated or shifted byte breaks the
    // pattern.
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ((unsigned char) got[i], i % 251) << i;
}

TEST_F(SocketTls, RecordReadTenBytesAtATime)
{
    Peer *peer = nullptr;
    int port = python_peer(peer, "record");
    std::unique_ptr<Peer> owner(peer);
    ASSERT_GT(port, 0);

    Socket s(loopback_connect(port));
    ASSERT_TRUE(s.Encrypt(1));
    std::string got;
    char buf[10];
    // 1638 reads of 10 bytes make 16380 of the 16384 bytes.
    while (got.size() < 16380) {
        int r = s.Read(buf, sizeof(buf), 2);
        ASSERT_EQ(r, 10) << got.size();
        got.append(buf, r);
    }
    // Four bytes are left: a read of 10 waits for more and keeps them; a
    // read of 4 hands them out.
    EXPECT_EQ(s.in_count, 4u);
    // With 4 bytes held and 10 asked, a time-out of 0 fails at once and keeps them.
    EXPECT_EQ(s.Read(buf, sizeof(buf), 0), -1);
    EXPECT_EQ(s.Read(buf, 4, 1), 4);
    got.append(buf, 4);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ((unsigned char) got[i], i % 251) << i;
}

TEST_F(SocketTls, CloseWithoutCloseNotifyIsEndOfStream)
{
    Peer *peer = nullptr;
    int port = python_peer(peer, "ragged");
    std::unique_ptr<Peer> owner(peer);
    ASSERT_GT(port, 0);

    Socket s(loopback_connect(port));
    ASSERT_TRUE(s.Encrypt(1));
    std::string got;
    char buf[4096];
    int r;
    // The ragged peer sends 100 bytes and closes TCP without the alert. The read loop ends with 0,
    // not an error.
    while ((r = s.Read(buf, sizeof(buf), 5)) > 0)
        got.append(buf, r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, std::string(100, 'r'));
}

// An origin that ends its reply with close_notify and leaves the TCP
// connection open: the alert alone ends a body running until the close at
// once, and fails a body with a length, as a TCP close does - streamed to
// the client or read into a buffer.
TEST_F(SocketTls, CloseNotifyEndsTheTransferAtOnce)
{
    // A count of -1 means a body that runs until the close; 1000 is a length. Only 100 bytes come,
    // so the length rows must fail.
    const struct {
        bool filebuf;   // net_filebuf_read rather than net_transfer
        int count;
        bool failed;
    } rows[] = {{false, -1, false}, {false, 1000, true}, {true, -1, false}, {true, 1000, true}};

    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.filebuf) + " " + std::to_string(row.count));
        Peer *peer = nullptr;
        int port = python_peer(peer, "notify");
        std::unique_ptr<Peer> owner(peer);
        ASSERT_GT(port, 0);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        CONNECTION_T *c = connection_new();
        c->client = new Socket(fds[0]);
        c->server = new Socket(loopback_connect(port));
        ASSERT_TRUE(c->server->Encrypt(1));
        // The reply and the alert are both on their way; part of the reply
        // is held already, as after the header lines were taken, so the
        // loop's first read meets the alert while bytes are still held.
        usleep(200000);
        char head[10];
        // Takes the first 10 of the 100 reply bytes, so 90 'n' bytes are left for the transfer.
        ASSERT_EQ(c->server->Read(head, sizeof(head), 5), 10);

        auto start = Clock::now();
        Filebuf fb;
        if (row.filebuf) {
            EXPECT_EQ(net_filebuf_read(&fb, c, SIDE_SERVER, row.count), 0);
            EXPECT_EQ(std::string(fb.data != nullptr ? fb.data : "", fb.size),
                      std::string(90, 'n'));
        } else {
            // All 90 remaining bytes are forwarded to the client end and show up on its peer.
            EXPECT_EQ(net_transfer(c, SIDE_SERVER, row.count), 90);
            EXPECT_EQ(pending_bytes(fds[1]), std::string(90, 'n'));
        }
        EXPECT_LT(elapsed_ms(start), 4000);   // not a read's whole time-out
        // CONN_FAILED is set only in the rows with a length, where 90 bytes fall short of the 1000
        // expected.
        EXPECT_EQ((c->flags & CONN_FAILED) != 0, row.failed);
        // Once the stream has ended no read waits.
        EXPECT_TRUE(c->server->Pending());
        start = Clock::now();
        EXPECT_EQ(c->server->Read(head, sizeof(head), 5), 0);
        EXPECT_EQ(c->server->GetLine(head, sizeof(head), 5), 0);
        EXPECT_LT(elapsed_ms(start), 4000);   // below one read's 5 s time-out

        delete c->client;
        delete c->server;
        c->client = c->server = nullptr;
        connection_free(c);
        close(fds[1]);
    }
}

TEST_F(SocketTls, ThreadsOfRoundTrips)
{
    Peer *peer = nullptr;
    int port = python_peer(peer, "echo");
    std::unique_ptr<Peer> owner(peer);
    ASSERT_GT(port, 0);

    std::atomic<int> good(0);
    std::vector<std::thread> threads;
    // Sixteen threads each make 20 echo round trips over their own TLS connection.
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&, t] {
            ThreadSlot slot;
            int fd = loopback_connect(port);
            if (fd == -1)
                return;
            Socket s(fd);
            if (!s.Encrypt(1))
                return;
            for (int i = 0; i < 20; i++) {
                // Lines grow by 37 bytes per trip from 100, filled with a letter for each thread.
                // The longest, at trip 19, has 803 filler bytes and fits the 2048-byte buffer.
                std::string line = "thread " + std::to_string(t) + " trip " + std::to_string(i)
                                   + " " + std::string(100 + 37 * i, 'a' + t) + "\n";
                if (s.Write(line.data(), (int) line.size()) != (int) line.size())
                    return;
                char buf[2048];
                // The line must come back whole: GetLine returns its full length, line feed
                // included.
                if (s.GetLine(buf, sizeof(buf), 10) != (int) line.size())
                    return;
                if (line != buf)
                    return;
            }
            // Only a thread that completed all 20 trips counts; any failure returns early.
            good++;
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 16);
}

// ---------------------------------------------------------------------------
// TLS library thread safety

TEST(TlsLibrary, ThreadSetupAndLockingCallback)
{
    // Setup allocates the mutex array and the lock-count array.
    SSL_thread_setup();
    ASSERT_NE(lock_cs, nullptr);
    ASSERT_NE(lock_count, nullptr);
    pthread_mutex_t *first = lock_cs;

    // Set up once: a second call changes nothing.
    SSL_thread_setup();
    EXPECT_EQ(lock_cs, first);
    EXPECT_EQ(lock_count[0], 0);

    // The library of this build locks by itself and never calls back, even
    // while making TLS objects.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    EXPECT_EQ(lock_count[0], 0);

    // Calling the locking callback directly locks mutex 0, which trylock then finds busy. The
    // unlock leaves lock_count[0] at 1, so each lock is counted once.
    SSL_pthreads_locking_callback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    EXPECT_EQ(pthread_mutex_trylock(&lock_cs[0]), EBUSY);
    SSL_pthreads_locking_callback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
    EXPECT_EQ(lock_count[0], 1);
    ASSERT_EQ(pthread_mutex_trylock(&lock_cs[0]), 0);
    pthread_mutex_unlock(&lock_cs[0]);

    EXPECT_EQ(SSL_pthreads_thread_id(), (unsigned long) pthread_self());

    // Cleanup frees both arrays and clears the pointers.
    SSL_thread_cleanup();
    EXPECT_EQ(lock_cs, nullptr);
    EXPECT_EQ(lock_count, nullptr);
}

// An allocator that always returns null, so the allocation it replaces fails.
void *refuse_allocation(size_t size)
{
    (void) size;
    return nullptr;
}

TEST(TlsLibraryDeath, AllocationFailuresAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected messages give the sizes asked for: the lock count times the size of a mutex,
    // and the lock count times the size of a long.
    const size_t locks = (size_t) CRYPTO_num_locks();
    const std::string mutexes =
        "ASSERTION: src/ssl:17 in function SSL_thread_setup\n.*Failed to allocate "
        + std::to_string(locks * sizeof(pthread_mutex_t)) + " bytes of memory\n";
    const std::string counts =
        "ASSERTION: src/ssl:19 in function SSL_thread_setup\n.*Failed to allocate "
        + std::to_string(locks * sizeof(long)) + " bytes of memory\n";

    // Each child replaces just one allocator hook, so each assertion is reached on its own.
    EXPECT_EXIT(
        {
            if (__lsan_disable != nullptr)
                __lsan_disable();
            daemonize = 0;
            dup2(STDERR_FILENO, STDOUT_FILENO);
            ssl_mutex_alloc = refuse_allocation;
            SSL_thread_setup();
        },
        ::testing::ExitedWithCode(1), mutexes);
    EXPECT_EXIT(
        {
            if (__lsan_disable != nullptr)
                __lsan_disable();
            daemonize = 0;
            dup2(STDERR_FILENO, STDOUT_FILENO);
            ssl_count_alloc = refuse_allocation;
            SSL_thread_setup();
        },
        ::testing::ExitedWithCode(1), counts);
}

} // namespace
