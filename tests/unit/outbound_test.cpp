// Outgoing connections: net_connect's results, counters, time-out, local
// address and descriptor state; the SOCKS 4 and SOCKS 5 exchanges against a
// scripted peer (the bytes it received checked exactly); and danted and
// microsocks carrying a connection to a loopback origin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../peers/scripted_peer.h"
#include "connection.h"
#include "global.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "perflog.h"
#include "socket.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

HOSTENT *resolve_nothing(const char *)
{
    return nullptr;
}

// Lowercase hex, two digits per byte, so expected wire bytes can be written as text and compared
// with peer.received().
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A listening socket on address:0; its port in port.
int listener(const char *address, int backlog, int *port)
{
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reports. On a
    // bind or listen failure the socket is closed and -1 is returned, leaving port untouched.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// An origin on 127.0.0.1 that answers every connection with "hello".
class HelloOrigin {
public:
    HelloOrigin()
    {
        fd = listener("127.0.0.1", 16, &port);
        // The 100 ms poll timeout makes the thread check stopping at least that often, so the
        // destructor's join returns promptly. A failed write ends the loop.
        thread = std::thread([this] {
            while (!stopping) {
                struct pollfd p = { fd, POLLIN, 0 };
                if (poll(&p, 1, 100) != 1)
                    continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                if (write(c, "hello", 5) != 5)
                    break;
                close(c);
            }
        });
    }
    // stopping is set before join so the loop can end, and fd is closed only after join, so the
    // thread never polls a closed descriptor.
    ~HelloOrigin()
    {
        stopping = true;
        thread.join();
        close(fd);
    }

    int fd = -1;
    int port = 0;
    std::atomic<bool> stopping{ false };
    std::thread thread;
};

class Outbound : public testing::Test {
protected:
    LogCapture log_capture;

    // SIGPIPE is ignored so that writing to a peer that has closed returns an error instead of
    // killing the test process. username is cleared so SOCKS 4 requests carry an empty user id,
    // the lone 00 at the end of the expected requests, and its old value is saved for TearDown.
    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        saved_snd = SND_BUF;
        memcpy(saved_user, username, sizeof(saved_user));
        username[0] = '\0';
        network_calls.socks_timeout_ms = 3000;
        log_capture.start();
    }

    // Restores the globals changed by SetUp and by the tests, including resolve_call and
    // socks_timeout_ms through network_calls_default, then frees every record made by
    // socks_connection.
    void TearDown() override
    {
        SND_BUF = saved_snd;
        memcpy(username, saved_user, sizeof(saved_user));
        network_calls = network_calls_default;
        for (CONNECTION_T *c : connections)
            drop(c);
    }

    // A record whose request is for host:port and whose server socket is
    // a new connection to the peer on peer_port.
    CONNECTION_T *socks_connection(const std::string &host, int port, int peer_port)
    {
        CONNECTION_T *c = new CONNECTION_T;
        c->request = new HEADER;
        c->request->host = xstrdup(host.c_str());
        c->request->port = port;
        // The peer accepts this connection itself, and proxy_socks4 or proxy_socks5 then talks
        // over c->server.
        int fd = net_connect("127.0.0.1", peer_port, 5);
        EXPECT_GE(fd, 0);
        c->server = new Socket(fd);
        connections.push_back(c);
        return c;
    }

    // Closes the server socket (so a holding peer ends).
    static void close_server(CONNECTION_T *c)
    {
        delete c->server;
        c->server = nullptr;
    }

    static void drop(CONNECTION_T *c)
    {
        delete c->server;
        free(c->request->host);
        delete c->request;
        free(c->proxy_user);
        free(c->proxy_password);
        delete c;
    }

    // Reads a performance counter. Tests take a reading before a call and compare after, so counts
    // from earlier tests do not matter.
    static uint64_t count(int counter) { return performance_log->get(counter); }

    uint32_t saved_snd = 0;
    char saved_user[sizeof(username)];
    std::vector<CONNECTION_T *> connections;
};

/* ------------------------------------------------------- net_connect --- */

TEST_F(Outbound, ConnectFailuresGiveTheirResultAndCount)
{
    // A port with no listener, so connecting to it is refused and the row expects -2.
    int closed_port = peers::free_port();
    network_calls.resolve_call = resolve_nothing;
    struct Row {
        const char *host;
        int port;
        int result;
        int dns_fail;
    } rows[] = {
        { nullptr, 80, -1, 0 },
        { "127.0.0.1", 0, -1, 0 },
        { "127.0.0.1", -5, -1, 0 },
        { "nowhere.invalid", 80, -3, 1 },
        { "127.0.0.1", closed_port, -2, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.result);
        uint64_t fail = count(PERF_CONNECTION_FAIL), made = count(PERF_NEW_CONNECTION),
                 dns = count(PERF_DNS_FAIL);
        EXPECT_EQ(net_connect(row.host, row.port, 0, 10), row.result);
        EXPECT_EQ(count(PERF_CONNECTION_FAIL), fail + 1);
        EXPECT_EQ(count(PERF_NEW_CONNECTION), made);
        EXPECT_EQ(count(PERF_DNS_FAIL), dns + row.dns_fail);
    }
}

TEST_F(Outbound, SilentListenerTimesOut)
{
    int port;
    int fd = listener("127.0.0.1", 0, &port);
    ASSERT_GE(fd, 0);
    // One completed connection fills the queue of backlog 0: the next SYN
    // gets no answer.
    int filler = net_connect("127.0.0.1", port, 2);
    ASSERT_GE(filler, 0);

    uint64_t fail = count(PERF_CONNECTION_FAIL);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(net_connect("127.0.0.1", port, 0, 2), -2);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A 0.5-second margin allows for scheduling delays around the 2-second bound.
    EXPECT_NEAR(seconds, 2.0, 0.5);
    EXPECT_EQ(count(PERF_CONNECTION_FAIL), fail + 1);
    EXPECT_EQ(ring_lines_with("error: network: outbound connection: poll[0]"), 1);
    close(filler);
    close(fd);
}

TEST_F(Outbound, ConnectedDescriptorIsBlockingCloseOnExecAndBound)
{
    int port;
    int fd = listener("127.0.0.1", 4, &port);
    ASSERT_GE(fd, 0);

    uint64_t made = count(PERF_NEW_CONNECTION);
    // With SND_BUF 8192 the receive buffer is expected to read back as 2 * (8192 / 2) = 8192,
    // since Linux reports twice the size given to setsockopt, which here is 4096.
    SND_BUF = 8192;
    int c = net_connect("127.0.0.1", port, inet_addr("127.0.0.2"), 5);
    ASSERT_GE(c, 0);
    EXPECT_EQ(count(PERF_NEW_CONNECTION), made + 1);
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
    int value = 0;
    socklen_t len = sizeof(value);
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &value, &len);
    EXPECT_EQ(value, static_cast<int>(2 * (SND_BUF / 2)));

    // The origin sees the chosen local address.
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    int a = accept(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen);
    ASSERT_GE(a, 0);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "127.0.0.2");
    close(a);
    close(c);

    // -b 0:0 leaves the receive buffer as the system makes it.
    SND_BUF = 0;
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int system_value = 0;
    len = sizeof(system_value);
    getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &system_value, &len);
    close(fresh);
    c = net_connect("127.0.0.1", port, 0, 5);
    ASSERT_GE(c, 0);
    len = sizeof(value);
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &value, &len);
    EXPECT_EQ(value, system_value);
    close(c);
    close(fd);
}

TEST_F(Outbound, ForeignBindAddressIsLoggedAndTheConnectionStillMade)
{
    int port;
    int fd = listener("127.0.0.1", 4, &port);
    ASSERT_GE(fd, 0);
    int c = net_connect("127.0.0.1", port, inet_addr("192.0.2.77"), 5);
    EXPECT_GE(c, 0);
    EXPECT_EQ(
        ring_lines_with("network: error: failed to bind on 192.0.2.77 for outgoing connection"),
        1);
    close(c);
    close(fd);
}

TEST_F(Outbound, LocalhostResolvesThroughTheCache)
{
    int port;
    int fd = listener("127.0.0.1", 4, &port);
    ASSERT_GE(fd, 0);
    // resolve_call is back at its default here, because TearDown resets network_calls after the
    // earlier tests.
    int c = net_connect("localhost", port);
    EXPECT_GE(c, 0);
    close(c);
    close(fd);
}

/* ------------------------------------------------------------- SOCKS --- */

struct SocksRow {
    const char *name;
    // Each step is an instruction to the peer, such as recv:n, send:hex, sleep:ms, hold or close.
    std::vector<std::string> steps;   // the peer's script
    int result;
    std::string sent;                 // hex of what the peer must receive
    const char *user = nullptr;       // proxy_user / proxy_password
    const char *password = nullptr;
    std::string host = "127.0.0.1";
    // When set, the byte must still be readable from c->server after the call, showing that the
    // proxy function read no further than the reply.
    int glued = -1;                   // a byte expected after the reply
};

// A row whose peer reads and then holds never answers its last request: it
// ends by the SOCKS bound, short here. Every other row ends on the peer's
// bytes, and its bound is a failure detector only, so a slow peer on a
// busy machine is waited for.
const int SOCKS_SILENT_BOUND_MS = 300;
const int SOCKS_ANSWER_BOUND_MS = 30000;
// A row that takes this long waited a whole bound it should not have.
const std::chrono::milliseconds SOCKS_HANG(15000);

// True when the script ends by reading and then holding, which means the last request is never
// answered. For example, recv:9 then hold is silent, but recv:9, send:..., hold is not.
bool socks_silent(const SocksRow &row)
{
    size_t n = row.steps.size();
    return n >= 2 && row.steps[n - 1] == "hold" && row.steps[n - 2].compare(0, 5, "recv:") == 0;
}

void socks_bound_set(const SocksRow &row)
{
    // Silent rows get a short bound so they fail quickly. The others get 30 seconds, which only a
    // hung exchange would reach.
    network_calls.socks_timeout_ms = socks_silent(row) ? SOCKS_SILENT_BOUND_MS
                                                       : SOCKS_ANSWER_BOUND_MS;
}

TEST_F(Outbound, Socks4Exchanges)
{
    const std::string request = "04010050" "7f000001" "00";
    std::vector<SocksRow> rows = {
        { "granted", { "recv:9", "send:005a000000000000", "hold" }, 1, request },
        { "rejected", { "recv:9", "send:005b000000000000", "hold" }, -2, request },
        { "no identd", { "recv:9", "send:005c000000000000", "hold" }, -4, request },
        { "identd mismatch", { "recv:9", "send:005d000000000000", "hold" }, -4, request },
        { "unknown code", { "recv:9", "send:0000000000000000", "hold" }, -1, request },
        { "seven bytes and close", { "recv:9", "send:005a0000000000", "close" }, -2, request },
        { "split 3 + 5", { "recv:9", "send:005a00", "sleep:100", "send:0000000000", "hold" }, 1,
          request },
        { "glued byte", { "recv:9", "send:005a00000000000041", "hold" }, 1, request },
        { "silent", { "recv:9", "hold" }, -2, request },
    };
    // Row 7 is "glued byte": its 9-byte reply ends in 0x41, which proxy_socks4 must leave unread.
    rows[7].glued = 'A';

    for (const SocksRow &row : rows) {
        SCOPED_TRACE(row.name);
        peers::ScriptedPeer peer(row.steps);
        ASSERT_GT(peer.port, 0);
        CONNECTION_T *c = socks_connection(row.host, 80, peer.port);
        socks_bound_set(row);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(proxy_socks4(c), row.result);
        // Answered rows must not run into the SOCKS bound. A row taking 15 seconds waited for a
        // bound it should never have reached.
        EXPECT_LT(Clock::now() - start, SOCKS_HANG);
        if (row.glued != -1) {
            char byte = 0;
            EXPECT_EQ(c->server->Read(&byte, 1, 2), 1);
            EXPECT_EQ(byte, row.glued);
        }
        // Closing the server socket ends a holding peer, so received() then holds everything the
        // peer got.
        close_server(c);
        EXPECT_EQ(peer.received(), row.sent);
    }
}

TEST_F(Outbound, Socks4SendsTheUserCutTo54Bytes)
{
    std::string long_user(100, 'u');
    snprintf(username, sizeof(username), "%s", long_user.c_str());
    // 63 bytes are the 8 fixed bytes, 54 bytes of user id and the terminating 00. The
    // 100-character username is cut to 54 bytes, and port 0x1f90 is 8080.
    peers::ScriptedPeer peer({ "recv:63", "send:005a000000000000", "hold" });
    CONNECTION_T *c = socks_connection("127.0.0.1", 0x1f90, peer.port);
    EXPECT_EQ(proxy_socks4(c), 1);
    close_server(c);
    EXPECT_EQ(peer.received(), "04011f90" "7f000001" + hex(std::string(54, 'u')) + "00");
}

TEST_F(Outbound, Socks4UnresolvableHost)
{
    network_calls.resolve_call = resolve_nothing;
    peers::ScriptedPeer peer({ "hold" });
    CONNECTION_T *c = socks_connection("nowhere.invalid", 80, peer.port);
    // The name is resolved before anything is written, so the call fails with -3 and the peer
    // receives nothing.
    EXPECT_EQ(proxy_socks4(c), -3);
    close_server(c);
    EXPECT_EQ(peer.received(), "");
}

TEST_F(Outbound, Socks5Exchanges)
{
    // Version 5 offering 2 methods, 00 (none) and 02 (user and password), even when no user is
    // set.
    const std::string greeting = "05020002";
    const std::string connect = "0501000309" + hex("127.0.0.1") + "0050";
    // Sub-negotiation version 01, then a length byte and the name, then a length byte and the
    // password: 1 + 1 + 4 + 1 + 4 = 11 bytes, matching recv:11.
    const std::string login = "0104" + hex("user") + "04" + hex("pass");
    std::string name10 = hex("abcdefghij");
    std::string name255 = hex(std::string(255, 'n'));
    std::vector<SocksRow> rows = {
        { "method refused", { "recv:4", "send:05ff", "hold" }, -2, greeting },
        { "method 1", { "recv:4", "send:0501", "hold" }, -2, greeting },
        { "login without user", { "recv:4", "send:0502", "hold" }, -2, greeting },
        { "login refused", { "recv:4", "send:0502", "recv:11", "send:0101", "hold" }, -2,
          greeting + login, "user", "pass" },
        { "login accepted", { "recv:4", "send:0502", "recv:11", "send:0100", "recv:16",
                              "send:050000010a0000010050", "hold" },
          1, greeting + login + connect, "user", "pass" },
        { "reply code 5", { "recv:4", "send:0500", "recv:16", "send:0505000100000000" "0000",
                            "hold" },
          -2, greeting + connect },
        { "type 1", { "recv:4", "send:0500", "recv:16", "send:05000001" "7f000001" "1f90" "41",
                      "hold" },
          1, greeting + connect },
        { "type 3 of 10", { "recv:4", "send:0500", "recv:16",
                            "send:050000030a" + name10 + "1f90" "41", "hold" },
          1, greeting + connect },
        { "type 3 of 0", { "recv:4", "send:0500", "recv:16", "send:0500000300" "1f90" "41", "hold" },
          1, greeting + connect },
        { "type 3 of 255", { "recv:4", "send:0500", "recv:16",
                             "send:05000003ff" + name255 + "1f90" "41", "hold" },
          1, greeting + connect },
        { "type 4", { "recv:4", "send:0500", "recv:16",
                      "send:05000004" + std::string(32, '0') + "1f90" "41", "hold" },
          1, greeting + connect },
        { "type 9", { "recv:4", "send:0500", "recv:16", "send:05000009" "1f90" "41", "hold" },
          1, greeting + connect },
        { "wrong version byte", { "recv:4", "send:0400", "recv:16", "send:04000009" "1f90", "hold" },
          1, greeting + connect },
        { "split reply", { "recv:4", "send:05", "sleep:50", "send:00", "recv:16", "send:0500",
                           "sleep:50", "send:00010000", "sleep:50", "send:00000000", "hold" },
          1, greeting + connect },
        { "short bound address", { "recv:4", "send:0500", "recv:16", "send:05000001" "7f00",
                                   "close" },
          -2, greeting + connect },
        { "silent after greeting", { "recv:4", "hold" }, -2, greeting },
        { "silent after connect", { "recv:4", "send:0500", "recv:16", "hold" }, -2,
          greeting + connect },
    };
    // Rows 6 to 11 end their replies in 0x41. For types 1, 3 and 4 the bound address is skipped by
    // its own length: 4 bytes, 1 plus the length byte's value, or 16 bytes. For type 9 only the
    // two port bytes are consumed, so in every case the A is left unread.
    for (int i = 6; i <= 11; i++)
        rows[i].glued = 'A';

    for (const SocksRow &row : rows) {
        SCOPED_TRACE(row.name);
        peers::ScriptedPeer peer(row.steps);
        ASSERT_GT(peer.port, 0);
        CONNECTION_T *c = socks_connection(row.host, 80, peer.port);
        // Credentials are set only for rows that give a user. Without them a server choosing
        // method 02 makes the call fail, as the "login without user" row shows.
        if (row.user != nullptr) {
            c->proxy_user = xstrdup(row.user);
            c->proxy_password = xstrdup(row.password);
        }
        socks_bound_set(row);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(proxy_socks5(c), row.result);
        EXPECT_LT(Clock::now() - start, SOCKS_HANG);
        if (row.glued != -1) {
            char byte = 0;
            EXPECT_EQ(c->server->Read(&byte, 1, 2), 1);
            EXPECT_EQ(byte, row.glued);
        }
        close_server(c);
        EXPECT_EQ(peer.received(), row.sent);
    }
}

TEST_F(Outbound, Socks5RefusesLengthsOverOneByteBeforeSending)
{
    struct Row {
        std::string host;
        std::string user;
        std::string password;
    } rows[] = {
        { std::string(256, 'h'), "", "" },
        { "127.0.0.1", std::string(256, 'u'), "p" },
        { "127.0.0.1", "u", std::string(300, 'p') },
    };
    for (const Row &row : rows) {
        peers::ScriptedPeer peer({ "hold" });
        CONNECTION_T *c = socks_connection(row.host, 80, peer.port);
        if (!row.user.empty()) {
            c->proxy_user = xstrdup(row.user.c_str());
            c->proxy_password = xstrdup(row.password.c_str());
        }
        // Each row has a host, user or password longer than the 255 a one-byte length can hold.
        // The call returns -1 before sending the greeting, so the peer receives nothing.
        EXPECT_EQ(proxy_socks5(c), -1);
        close_server(c);
        EXPECT_EQ(peer.received(), "");
    }
}

/* -------------------------------------------------------- real peers --- */

// Fetches "hello" from the origin through a SOCKS peer on socks_port.
static std::string through(int socks_port, int origin_port, int version, const char *user,
                           const char *password, int *result)
{
    // The record and request live on the stack here and are cleaned up by hand below, instead of
    // through drop.
    CONNECTION_T c;
    HEADER request;
    request.host = xstrdup("127.0.0.1");
    request.port = origin_port;
    c.request = &request;
    c.proxy_user = user != nullptr ? xstrdup(user) : nullptr;
    c.proxy_password = password != nullptr ? xstrdup(password) : nullptr;
    int fd = net_connect("127.0.0.1", socks_port, SOCKS_ANSWER_BOUND_MS / 1000);
    std::string answer;
    if (fd >= 0) {
        c.server = new Socket(fd);
        *result = version == 4 ? proxy_socks4(&c) : proxy_socks5(&c);
        char buffer[16];
        int n;
        const int wait = SOCKS_ANSWER_BOUND_MS / 1000;
        // After a successful exchange, reads go on until the origin closes following its hello.
        // wait is the 30-second bound expressed in seconds.
        while (*result == 1 && (n = c.server->Read(buffer, sizeof(buffer), wait)) > 0)
            answer.append(buffer, n);
        delete c.server;
    }
    c.server = nullptr;
    c.request = nullptr;
    free(request.host);
    request.host = nullptr;
    free(c.proxy_user);
    free(c.proxy_password);
    c.proxy_user = c.proxy_password = nullptr;
    return answer;
}

// Waits for a real daemon's listener; the bound only detects one that never
// comes up.
static bool wait_for_port(int port)
{
    // 3000 tries 10 ms apart allow at most 30 seconds for the daemon to start listening.
    for (int i = 0; i < 3000; i++) {
        if (peers::port_open(port))
            return true;
        usleep(10000);
    }
    return false;
}

TEST_F(Outbound, DantedCarriesSocks4AndSocks5)
{
    if (access("/usr/sbin/danted", X_OK) != 0)
        GTEST_SKIP() << "danted is not installed";
    // A real server may take seconds to hand a connection to a child
    // process on a busy machine: the bound is a failure detector only.
    network_calls.socks_timeout_ms = SOCKS_ANSWER_BOUND_MS;
    HelloOrigin origin;
    int port = peers::free_port();
    char config[] = "/tmp/danted_conf_XXXXXX";
    int fd = mkstemp(config);
    ASSERT_GE(fd, 0);
    // danted listens on the free port with no authentication, and its rules let loopback clients
    // reach only loopback destinations, which is enough for the origin on 127.0.0.1.
    std::string text = "logoutput: stderr\n"
                       "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n"
                       "user.privileged: root\n"
                       "user.notprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string pidfile = std::string(config) + ".pid";

    peers::Process danted;
    ASSERT_TRUE(danted.start({ "/usr/sbin/danted", "-f", config, "-p", pidfile }));
    ASSERT_TRUE(wait_for_port(port));

    int result = 0;
    // The same daemon must carry both a SOCKS 4 and a SOCKS 5 connection through to the origin.
    EXPECT_EQ(through(port, origin.port, 4, nullptr, nullptr, &result), "hello");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(through(port, origin.port, 5, nullptr, nullptr, &result), "hello");
    EXPECT_EQ(result, 1);

    danted.stop();
    unlink(config);
    unlink(pidfile.c_str());
}

TEST_F(Outbound, MicrosocksWithPassword)
{
    if (access("/usr/bin/microsocks", X_OK) != 0)
        GTEST_SKIP() << "microsocks is not installed";
    // A real server may take seconds to hand a connection to a child
    // process on a busy machine: the bound is a failure detector only.
    network_calls.socks_timeout_ms = SOCKS_ANSWER_BOUND_MS;
    HelloOrigin origin;
    int port = peers::free_port();
    peers::Process microsocks;
    ASSERT_TRUE(microsocks.start({ "/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                   std::to_string(port), "-u", "u", "-P", "p" }));
    ASSERT_TRUE(wait_for_port(port));

    int result = 0;
    EXPECT_EQ(through(port, origin.port, 5, "u", "p", &result), "hello");
    EXPECT_EQ(result, 1);
    // A wrong password is refused at login, giving -2 and no data. Without credentials the
    // greeting still offers method 02, the server picks it, and the call fails with -2.
    EXPECT_EQ(through(port, origin.port, 5, "u", "wrong", &result), "");
    EXPECT_EQ(result, -2);
    EXPECT_EQ(through(port, origin.port, 5, nullptr, nullptr, &result), "");
    EXPECT_EQ(result, -2);
}

}  // namespace
