// Listeners: opening them (table, buffer sizes, backlog), accepting clients
// into connection records, the network section's listen and interface
// items, close-on-exec, the accept loop's behaviour on failures, and the
// socket-option functions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "conn.h"
#include "connection.h"
#include "globals.h"
#include "listen.h"
#include "log.h"
#include "socket.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_threads.h"
#include "test_util.h"
#include "xml.h"

namespace {

int ring_count_prefix(const std::string &prefix)
{
    int n = 0;
    for (const std::string &line : ring_texts())
        if (line.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

// Returns the port the kernel gave fd, in host byte order; tests pass port 0 to net_listen and
// read the real port back here, because net_listen keeps the requested value (0) in socklist.
int local_port(int fd)
{
    struct sockaddr_in sin;
    socklen_t length = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
    return ntohs(sin.sin_port);
}

std::string local_address(int fd)
{
    struct sockaddr_in sin;
    socklen_t length = sizeof(sin);
    char text[INET_ADDRSTRLEN] = "";
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
    return text;
}

// Whether /proc/self/fdinfo shows the descriptor close-on-exec.
bool fdinfo_cloexec(int fd)
{
    // fdinfo prints the open flags in octal, hence %lo; the last "flags:" line read decides, and
    // an unopenable file or a missing flags line gives false.
    char path[64], line[256];
    bool found = false;

    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return false;
    while (fgets(line, sizeof(line), file) != nullptr) {
        unsigned long flags;
        if (sscanf(line, "flags: %lo", &flags) == 1)
            found = (flags & O_CLOEXEC) != 0;
    }
    fclose(file);
    return found;
}

// The fixture saves every global that net_listen reads or rewrites (BLOCKSIZE is overwritten by
// each successful open) and restores them in TearDown, so no case leaks sizes, keep-alive values
// or hooks into later tests.
class listeners : public testing::Test {
protected:
    LogCapture log_capture;

    int saved_blocksize, saved_maxthreads;
    uint32_t saved_snd, saved_rcv;
    int saved_idle, saved_intvl, saved_cnt;

    void SetUp() override
    {
        saved_blocksize = BLOCKSIZE;
        saved_maxthreads = MAXTHREADS;
        saved_snd = SND_BUF;
        saved_rcv = RCV_BUF;
        saved_idle = TCP_KEEPIDLE_TIME;
        saved_intvl = TCP_KEEPINTVL_TIME;
        saved_cnt = TCP_KEEPCNT_COUNTS;
        net_init();
        // Capture starts after net_init, so the lines the tests count come from the test body.
        log_capture.start();
    }

    void TearDown() override
    {
        // Listeners are closed before anything else is restored, so each test starts with every
        // socklist slot free and net_listen returning index 0 first.
        net_listen_closeall();
        BLOCKSIZE = saved_blocksize;
        MAXTHREADS = saved_maxthreads;
        SND_BUF = saved_snd;
        RCV_BUF = saved_rcv;
        TCP_KEEPIDLE_TIME = saved_idle;
        TCP_KEEPINTVL_TIME = saved_intvl;
        TCP_KEEPCNT_COUNTS = saved_cnt;
        // The test hooks go back to their defaults too: the somaxconn path, the address formatter,
        // the accept call in compat_calls and the 100 ms out-of-descriptors pause that
        // OutOfDescriptorsFreesAndPauses measures.
        listen_somaxconn_path = "/proc/sys/net/core/somaxconn";
        listen_ntop = ntop_default;
        compat_calls = compat_calls_default;
        listen_emfile_pause_ms = 100;
    }

    // Holds listen_ntop as it was at static initialisation, so TearDown can undo a test that swaps
    // the formatter.
    static const char *(*ntop_default)(int, const void *, char *, socklen_t);
};

const char *(*listeners::ntop_default)(int, const void *, char *, socklen_t) = listen_ntop;

TEST_F(listeners, TwentyFirstListenerIsRefused)
{
    // Slots are handed out in order, so the i-th open on a free table returns index i.
    for (int i = 0; i < LISTEN_MAX; i++) {
        ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
        EXPECT_EQ(socklist[i].listening, 1);
        EXPECT_STREQ(socklist[i].address, "127.0.0.1");
    }
    logbuffer_clear(log_ring());

    // A full table still logs the generic bind line, then the table-full reason on its own line,
    // and returns -1.
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_EQ(ring_count("network: error: failed to bind to 127.0.0.1:0"), 1);
    EXPECT_EQ(ring_count("error: network: the listener table is full, in net_listen, no listener "
                         "on 127.0.0.1:0"), 1);

    // Closing all clears both the listening flag and the stored address text in every slot.
    net_listen_closeall();
    for (int i = 0; i < LISTEN_MAX; i++) {
        EXPECT_EQ(socklist[i].listening, 0);
        EXPECT_EQ(socklist[i].address, nullptr);
    }
}

TEST_F(listeners, BindFailureLeavesTheEntryFree)
{
    int index = net_listen(0, "127.0.0.1");
    ASSERT_EQ(index, 0);
    int port = local_port(socklist[0].fd);

    // Binding the port that slot 0 already holds fails; slot 1 stays unused, so the next
    // successful open returns 1, and a null address is accepted.
    EXPECT_EQ(net_listen(port, "127.0.0.1"), -1);
    EXPECT_EQ(ring_count("network: error: failed to bind to 127.0.0.1:" + std::to_string(port)), 1);
    EXPECT_EQ(socklist[1].listening, 0);
    EXPECT_EQ(net_listen(0, nullptr), 1);
}

// Each refused listener: the specified line, then on its own line why, in
// the system's words when a call failed.
TEST_F(listeners, RefusedListenerLogsItsReasonUnderTheBindLine)
{
    int taken_port;
    // The helper keeps a loopback listener open on taken_port, so the first row's bind fails with
    // the address in use.
    int taken = loopback_listener(&taken_port);
    struct row {
        const char *label;
        int port;
        std::string reason;
    } rows[] = {
        {"port in use", taken_port, "error: network: [system: bind:98:Address already in use], "
                                    "in net_listen, no listener on 127.0.0.1:" +
                                        std::to_string(taken_port)},
        {"port above 65535", 70000, "error: network: port out of range (0-65535), in net_listen, "
                                    "no listener on 127.0.0.1:70000"},
        {"negative port", -2, "error: network: port out of range (0-65535), in net_listen, "
                              "no listener on 127.0.0.1:-2"},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        logbuffer_clear(log_ring());

        EXPECT_EQ(net_listen(r.port, "127.0.0.1"), -1);
        // Newest first, so lines[1] is the bind line logged before the reason in lines[0].
        std::vector<std::string> lines = ring_texts();  // newest first
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "network: error: failed to bind to 127.0.0.1:" + std::to_string(r.port));
        EXPECT_EQ(lines[0], r.reason);
        EXPECT_EQ(socklist[0].listening, 0);
    }
    close(taken);
}

TEST_F(listeners, UnparsableAddressBindsEveryAddressButKeepsItsText)
{
    // "abc" does not parse as an address, so the socket is bound to every address while the slot
    // keeps the text and the log line uses it.
    int index = net_listen(0, "abc");
    ASSERT_GE(index, 0);
    int port = local_port(socklist[index].fd);

    EXPECT_STREQ(socklist[index].address, "abc");
    EXPECT_EQ(local_address(socklist[index].fd), "0.0.0.0");
    EXPECT_EQ(ring_count("network: listening on abc:0"), 1);
    // The slot holds the requested port, 0, not the one the kernel chose.
    EXPECT_EQ(socklist[index].port, 0);

    int client = loopback_connect(port);
    EXPECT_GE(client, 0);
    close(client);
}

TEST_F(listeners, NoAddressLogsEveryAddress)
{
    int index = net_listen(0, nullptr);
    ASSERT_GE(index, 0);
    EXPECT_EQ(socklist[index].address, nullptr);
    EXPECT_EQ(ring_count("network: listening on 0.0.0.0:0"), 1);
}

// BLOCKSIZE after opening: the send buffer size the kernel reports replaces
// it, every other size only raises it. The test reads the sizes back
// itself on a socket of its own.
TEST_F(listeners, BlockSizeFollowsTheReportedBufferSizes)
{
    // snd and rcv are the requested sizes; before is BLOCKSIZE going into net_listen.
    struct Case {
        uint32_t snd, rcv;
        int before;
    } cases[] = {
        { 8192, 8192, 8192 },
        { 0, 0, 8192 },
        { 8191, 4097, 8192 },
        { 1048576, 4096, 8192 },
        { 8192, 8192, 64 * 1024 * 1024 },   // replaced even when smaller
    };

    for (const Case &k : cases) {
        SCOPED_TRACE("snd " + std::to_string(k.snd) + " rcv " + std::to_string(k.rcv));
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        int snd = 0, rcv = 0, set = 0;
        socklen_t length = sizeof(int);
        getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &snd, &length);
        getsockopt(probe, SOL_SOCKET, SO_RCVBUF, &rcv, &length);
        // The expectation is derived the way net_listen is expected to: the kernel's default send
        // size replaces BLOCKSIZE (before is kept only if it reads 0), a larger default receive
        // size raises it, and the size allowed after a send request raises it again; with before
        // 64 MiB and a smaller default send size, BLOCKSIZE shrinks.
        int expected = snd != 0 ? snd : k.before;
        if (rcv > expected)
            expected = rcv;
        if (k.snd > 0) {
            // Half the configured size is requested and read back; the log's Requested value is
            // half doubled, so 8191 gives half 4095 and Requested[8190].
            int half = static_cast<int>(k.snd / 2);
            setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &half, sizeof(half));
            getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &set, &length);
            if (set > expected)
                expected = set;
        }
        close(probe);

        SND_BUF = k.snd;
        RCV_BUF = k.rcv;
        BLOCKSIZE = k.before;
        logbuffer_clear(log_ring());
        ASSERT_GE(net_listen(0, "127.0.0.1"), 0);
        EXPECT_EQ(BLOCKSIZE, expected);

        EXPECT_EQ(ring_count("advice: network: Memory allocation: per socket R/W: " +
                             std::to_string(expected) + " bytes"), 1);
        // The receive default reported is the probe's own rcv, with a trailing space in the
        // message.
        EXPECT_EQ(ring_count("network: System Default TCP Buffer size for "
                             "client<-tallowfen<-website " + std::to_string(rcv) + " bytes "), 1);
        // A zero size requests nothing, so no Requested/Allowed line appears for that direction.
        if (k.snd > 0)
            EXPECT_EQ(ring_count("network: TCP Buffer size for client->tallowfen->website in "
                                 "bytes Requested[" + std::to_string(k.snd / 2 * 2) +
                                 "], Allowed[" + std::to_string(set) + "]"), 1);
        else
            EXPECT_EQ(ring_count_prefix("network: TCP Buffer size for client->"), 0);
        if (k.rcv > 0)
            EXPECT_EQ(ring_count_prefix("network: TCP Buffer size for client<-tallowfen<-website "
                                        "in bytes Requested[" +
                                        std::to_string(k.rcv / 2 * 2) + "], Allowed["), 1);
        else
            EXPECT_EQ(ring_count_prefix("network: TCP Buffer size for client<-"), 0);
        net_listen_closeall();
    }
}

TEST_F(listeners, KeepAliveSettingsAreAppliedOnlyWhenPositive)
{
    // 600 and 4 are positive and set; interval 0 leaves the kernel value untouched and only its
    // default is logged.
    TCP_KEEPIDLE_TIME = 600;
    TCP_KEEPINTVL_TIME = 0;
    TCP_KEEPCNT_COUNTS = 4;
    int index = net_listen(0, "127.0.0.1");
    ASSERT_GE(index, 0);

    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(socklist[index].fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length);
    EXPECT_EQ(value, 600);
    getsockopt(socklist[index].fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &length);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(ring_count("network: Changed TCP_KEEPIDLE to 600 seconds"), 1);
    EXPECT_EQ(ring_count_prefix("network: Changed TCP_KEEPINTVL"), 0);
    EXPECT_EQ(ring_count("network: Changed TCP_KEEPCNT to 4 probes"), 1);
    EXPECT_EQ(ring_count_prefix("network: System Default TCP_KEEPINTVL "), 1);
}

// The backlog: the system's bound (25 when it cannot be read), or
// MAXTHREADS when smaller.
TEST_F(listeners, BacklogComesFromSomaxconn)
{
    // One file holds a number and one holds text that is not a number; mkstemp replaces the XXXXXX
    // so parallel runs do not collide.
    char good[] = "/tmp/somaxconn-good-XXXXXX";
    char bad[] = "/tmp/somaxconn-bad-XXXXXX";
    int fd = mkstemp(good);
    ASSERT_EQ(write(fd, "4096\n", 5), 5);
    close(fd);
    fd = mkstemp(bad);
    ASSERT_EQ(write(fd, "none\n", 5), 5);
    close(fd);

    struct Case {
        const char *path;
        int maxthreads;
        const char *somaxconn_line;   // null: none
        int queue;
    } cases[] = {
        { good, 16384, "network: default system somaxconn: 4096", 4096 },
        { good, 100, "network: default system somaxconn: 4096", 100 },
        { bad, 16384, "error: default system somaxconn: 25", 25 },
        { "/nonexistent/somaxconn", 16384, nullptr, 25 },
        { "/nonexistent/somaxconn", 10, nullptr, 10 },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.maxthreads));
        listen_somaxconn_path = k.path;
        MAXTHREADS = k.maxthreads;
        logbuffer_clear(log_ring());
        ASSERT_GE(net_listen(0, "127.0.0.1"), 0);
        if (k.somaxconn_line != nullptr)
            EXPECT_EQ(ring_count(k.somaxconn_line), 1);
        else
            EXPECT_EQ(ring_count_prefix("network: default system somaxconn"), 0);
        EXPECT_EQ(ring_count_prefix("error: default system somaxconn"),
                  k.path == bad ? 1 : 0);
        EXPECT_EQ(ring_count("network: listen queue: " + std::to_string(k.queue)), 1);
        net_listen_closeall();
    }
    unlink(good);
    unlink(bad);
}

TEST_F(listeners, AcceptFillsTheRecordFromBothEnds)
{
    int index = net_listen(0, "127.0.0.2");
    ASSERT_GE(index, 0);
    int port = local_port(socklist[index].fd);
    // net_listen stores the requested port 0, so the real port is put in the slot by hand for
    // net_accept to copy into the record.
    socklist[index].port = port;

    int client = loopback_connect(port, "127.0.0.2", "127.0.0.3");
    ASSERT_GE(client, 0);

    // net_accept takes a time-out; 0 returns at once when nothing is pending and -1 waits with no
    // limit.
    CONNECTION_T *c = net_accept(5);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ip, "127.0.0.3");
    EXPECT_STREQ(c->interface, "127.0.0.2");
    EXPECT_EQ(c->port, port);
    EXPECT_STREQ(c->logentry.client, "127.0.0.3");
    ASSERT_NE(c->client, nullptr);
    EXPECT_GE(c->client->fd, 0);
    EXPECT_EQ(c->requests, 0);

    // Close-on-exec: the listener and the accepted descriptor.
    EXPECT_TRUE(fdinfo_cloexec(socklist[index].fd));
    EXPECT_TRUE(fdinfo_cloexec(c->client->fd));

    // net_close releases the accepted record before the client end is closed.
    net_close(c);
    close(client);
}

TEST_F(listeners, OneClientPerCallAndNothingWithoutClients)
{
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 1);
    // Each listener holds one pending client; each call returns a single connection, and a third
    // call with time-out 0 finds nothing.
    int a = loopback_connect(local_port(socklist[0].fd));
    int b = loopback_connect(local_port(socklist[1].fd));

    CONNECTION_T *first = net_accept(5);
    CONNECTION_T *second = net_accept(5);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(net_accept(0), nullptr);

    net_close(first);
    net_close(second);
    close(a);
    close(b);
}

// A descriptor whose peer cannot be named is closed.
TEST_F(listeners, UnidentifiedClientIsClosed)
{
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int port = local_port(socklist[0].fd);
    // Descriptors are counted before connecting, so equality at the end shows the accepted socket
    // was closed rather than kept.
    int before = open_descriptors();

    // The replaced formatter writes no address text, so net_accept cannot name the peer and must
    // drop it.
    listen_ntop = [](int, const void *, char *buffer, socklen_t) -> const char * {
        buffer[0] = '\0';
        return buffer;
    };
    int client = loopback_connect(port);
    ASSERT_GE(client, 0);

    EXPECT_EQ(net_accept(5), nullptr);
    EXPECT_EQ(ring_count("error: network: client ip identification failed"), 1);

    char byte;
    struct timeval tv = { 5, 0 };
    // A five-second receive time-out makes a server side that stayed open fail the read instead of
    // hanging; read returning 0 is end of stream.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(read(client, &byte, 1), 0) << "the client must see the end of the stream";
    close(client);
    EXPECT_EQ(open_descriptors(), before);
}

// Installed as compat_calls.accept4_call to make accept report descriptor exhaustion without
// opening files.
int accept_fails(int, struct sockaddr *, socklen_t *, int)
{
    errno = EMFILE;
    return -1;
}

// Makes accept report that the listener is not a socket.
int accept_notsock(int, struct sockaddr *, socklen_t *, int)
{
    errno = ENOTSOCK;
    return -1;
}

// Out of descriptors, the loop frees what it can and
// pauses instead of polling the still readable listener at once.
TEST_F(listeners, OutOfDescriptorsFreesAndPauses)
{
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int client = loopback_connect(local_port(socklist[0].fd));
    compat_calls.accept4_call = accept_fails;

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_accept(5), nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start).count();

    // The lower bound sits under the 100 ms pause set in TearDown, with slack for timer
    // granularity; the upper bound catches repeated pauses.
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(ring_count_prefix("error: network: [system: accept:24:"), 1);
    EXPECT_EQ(ring_count("error: failure opening file descriptor, attempting to free resources"), 1);

    // ENOTSOCK takes another path: nullptr with nothing logged.
    compat_calls.accept4_call = accept_notsock;
    logbuffer_clear(log_ring());
    EXPECT_EQ(net_accept(5), nullptr);
    EXPECT_TRUE(ring_texts().empty()) << "ENOTSOCK is silent";
    close(client);
}

void no_op(int)
{
}

// With no listener a call without time-out blocks (it
// would otherwise spin in the accept loop); a signal ends the wait.
TEST_F(listeners, NoListenerBlocks)
{
    // The handler does nothing, so SIGURG only interrupts the waiting call; sa_flags is zero, so
    // SA_RESTART is not set.
    struct sigaction action, saved;
    memset(&action, 0, sizeof(action));
    action.sa_handler = no_op;
    sigaction(SIGURG, &action, &saved);

    std::atomic<bool> returned{ false };
    std::thread waiter([&] {
        ThreadSlot slot;
        EXPECT_EQ(net_accept(-1), nullptr);
        returned = true;
    });
    // After 300 ms the waiter must still be inside net_accept.
    usleep(300 * 1000);
    EXPECT_FALSE(returned.load());
    // The signal is resent every 10 ms because one sent before the thread enters its wait would be
    // lost.
    while (!returned.load()) {
        pthread_kill(waiter.native_handle(), SIGURG);
        usleep(10 * 1000);
    }
    waiter.join();
    sigaction(SIGURG, &saved, nullptr);

    auto start = std::chrono::steady_clock::now();
    // Time-out 0 with no listener must return well inside 500 ms.
    EXPECT_EQ(net_accept(0), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Adds a loaded NetworkSection; subsection 0 holds listen items (enabled, port, address in fields
// 0, 2, 3) and subsection 1 interface items (enabled, groups, profiles, address in fields 0, 2, 3,
// 4).
class listeners_section : public listeners {
protected:
    NetworkSection *section = nullptr;

    void SetUp() override
    {
        listeners::SetUp();
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        section = new NetworkSection();
    }

    void TearDown() override
    {
        // The section is deleted before the loaded configuration is reset and before the base
        // closes listeners.
        delete section;
        sectionxml.reset();
        listeners::TearDown();
    }

    void add_listen(int enabled, int port, const std::string &address)
    {
        Item item(section->subsections[0]);
        item.fields[0].ivalue = enabled;
        item.fields[2].ivalue = port;
        item.fields[3].text = address;
        section->subsections[0].items.push_back(item);
    }

    void add_interface(int enabled, const char *groups, const char *profiles,
                       const std::string &address)
    {
        Item item(section->subsections[1]);
        item.fields[0].ivalue = enabled;
        item.fields[2].strlist = StringList(groups, ',');
        item.fields[3].strlist = StringList(profiles, ',');
        item.fields[4].text = address;
        section->subsections[1].items.push_back(item);
    }

    void rebuild()
    {
        // update rebuilds the section's lists from the items, under the write lock.
        section->write_lock();
        section->update();
        section->unlock();
    }
};

// Only items with enabled exactly 1 and a port other than -1 are opened.
TEST_F(listeners_section, CheckOpensOnlyEnabledItemsWithAPort)
{
    // Binding port 0 on a probe yields a free port, released again so the section can bind it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_aton("127.0.0.1", &sin.sin_addr);
    bind(probe, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    int free_port = local_port(probe);
    close(probe);

    // Port -1, enabled 2 and enabled 0 are all skipped; only the last item opens, and no bind
    // failure shows the same port was not tried twice.
    add_listen(1, -1, "127.0.0.1");
    add_listen(2, free_port, "127.0.0.1");
    add_listen(0, free_port, "127.0.0.1");
    add_listen(1, free_port, "127.0.0.1");
    rebuild();
    // listen_list keeps every item; the filtering happens in check.
    ASSERT_EQ(section->listen_list.size(), 4u);

    section->check();

    int open = 0;
    for (int i = 0; i < LISTEN_MAX; i++)
        open += socklist[i].listening;
    EXPECT_EQ(open, 1);
    EXPECT_EQ(socklist[0].port, free_port);
    EXPECT_EQ(ring_count_prefix("network: error: failed to bind"), 0);
}

TEST_F(listeners_section, InterfaceSelectTakesTheFirstMatchingEnabledItem)
{
    // Items are tried in order and the first match wins; empty groups or profiles match any
    // connection, and enabled 2 counts as on here.
    add_interface(0, "", "", "10.0.0.1");              // disabled
    add_interface(1, "staff", "", "10.0.0.2");         // needs group staff
    add_interface(2, "", "web,!video", "10.0.0.3");    // enabled (not 0)
    add_interface(1, "", "", "10.0.0.4");              // catches the rest
    rebuild();

    CONNECTION_T *c = connection_new();

    c->profiles.append("web");
    // Profile web matches item three, whose "!video" does not exclude web; the chosen address is
    // logged.
    EXPECT_EQ(section->interface_select(c), inet_addr("10.0.0.3"));
    EXPECT_EQ(ring_count("network: binding outgoing connection to 10.0.0.3"), 1);

    c->dirlist.append("staff");
    // Adding group staff lets the earlier item two win.
    EXPECT_EQ(section->interface_select(c), inet_addr("10.0.0.2"));

    c->dirlist.clear();
    c->profiles.clear();
    c->profiles.append("video");
    // Profile video alone is excluded by "!video", so the catch-all answers.
    EXPECT_EQ(section->interface_select(c), inet_addr("10.0.0.4"));

    // Without the catch-all nothing matches: the result is 0 and nothing is logged.
    section->subsections[1].items.pop_back();
    rebuild();
    logbuffer_clear(log_ring());
    EXPECT_EQ(section->interface_select(c), 0u);
    EXPECT_TRUE(ring_texts().empty());

    connection_free(c);
}

TEST_F(listeners_section, InterfaceAddressThatDoesNotParseGivesAny)
{
    add_interface(1, "", "", "not-an-address");
    rebuild();
    CONNECTION_T *c = connection_new();
    // An unparsable address still counts as a match and is logged, but gives 0, the same as no
    // match.
    EXPECT_EQ(section->interface_select(c), 0u);
    EXPECT_EQ(ring_count("network: binding outgoing connection to not-an-address"), 1);
    connection_free(c);
}

TEST(listeners_options, SocketOptionFunctions)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int value = 0;
    socklen_t length = sizeof(value);

    EXPECT_EQ(set_nodelay(fd, 1), 0);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_NE(value, 0);
    EXPECT_EQ(set_nodelay(fd, 0), 0);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(SetACK(fd, 1), 0);

    // The second argument means blocking, so 0 sets O_NONBLOCK and 1 clears it.
    EXPECT_EQ(net_blocking(fd, 0), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(net_blocking(fd, 1), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // Linger is switched on with a zero time-out, not off.
    net_linger_off(fd);
    struct linger linger;
    length = sizeof(linger);
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, &length);
    EXPECT_EQ(linger.l_onoff, 1);
    EXPECT_EQ(linger.l_linger, 0);
    close(fd);

    logbuffer_clear(log_ring());
    // After close the calls fail with EBADF, each reporting it its own way: set_nodelay returns
    // -EBADF, SetACK -1, and net_blocking the positive errno.
    EXPECT_EQ(set_nodelay(fd, 1), -EBADF);
    EXPECT_EQ(ring_count("error: [socket read TCP_NODELAY retune :9] Bad file descriptor"), 1);
    EXPECT_EQ(SetACK(fd, 1), -1);
    EXPECT_EQ(net_blocking(fd, 1), EBADF);
    EXPECT_EQ(ring_count("error: net_blocking 9: Bad file descriptor"), 1);

    int pair[2];
    int count = -1;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "hello", 5), 5);
    // Five bytes written on the other end of the pair are reported as unread; descriptor 0 gives
    // -1.
    EXPECT_EQ(net_get_unread(pair[0], &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(net_get_unread(0, &count), -1);
    close(pair[0]);
    close(pair[1]);
}

} // namespace
