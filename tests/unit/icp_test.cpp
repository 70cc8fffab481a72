// ICP: the client half of peer selection against scripted UDP peers
// (tests/peers/icp_peer.py), with a clock of its own for the down times and
// a stand-in for the reply loop's clock and wait, and the server thread
// answering datagrams sent from here, with a fake cache look-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "forward.h"
#include "globals.h"
#include "header.h"
#include "icp.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "threads.h"
#include "xml.h"

#include "../peers/scripted_peer.h"
#include "test_daemon.h"
#include "test_net.h"
#include "test_forward.h"
#include "test_sections.h"
#include "test_util.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The longest wait for a datagram or a line a peer surely sends: a failure
// detector only, far above a slow peer on a busy machine.
const int PEER_DATAGRAM_WAIT_MS = 30000;

Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// The head bytes, then the text's.
Bytes bytes_join(const uint8_t *head, size_t length, const std::string &text)
{
    Bytes b(length + text.size());
    memcpy(b.data(), head, length);
    if (!text.empty())
        memcpy(b.data() + length, text.data(), text.size());
    return b;
}

uint16_t be16(const Bytes &b, size_t at)
{
    return (uint16_t)(b[at] << 8 | b[at + 1]);
}

uint32_t be32(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// Ring lines written after a mark, oldest first. mark() writes the mark.
std::string mark()
{
    static int count;
    putlog(LOG_WARNING, "icp test mark %d", ++count);
    return "warning: icp test mark " + std::to_string(count);
}

std::vector<std::string> since(const std::string &marker)
{
    std::vector<std::string> out;
    for (const std::string &text : ring_texts()) {
        if (text == marker)
            break;
        out.insert(out.begin(), text);
    }
    return out;
}

int count_in(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines)
        if (line == text)
            n++;
    return n;
}

// One scripted peer: its port and the queries it saw.
class IcpPeer {
public:
    explicit IcpPeer(const std::vector<std::string> &actions)
    {
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(TALLOWFEN_SOURCE_DIR) + "/tests/peers/icp_peer.py"};
        argv.insert(argv.end(), actions.begin(), actions.end());
        if (process.start(argv))
            port = atoi(process.line().c_str());
    }

    // The next query it received, or nothing within the wait (a failure
    // detector where a query is expected).
    Bytes query(int timeout_ms = PEER_DATAGRAM_WAIT_MS)
    {
        std::string line = process.line(timeout_ms);
        if (line.compare(0, 2, "Q ") != 0)
            return Bytes();
        return from_hex(line.substr(2));
    }

    peers::Process process;
    int port = 0;
};

time_t fake_now = 1000000;
time_t fake_clock(void)
{
    return fake_now;
}

// The reply loop's clock and wait, stood in for: time moves only while the
// loop waits. The next of `arrivals` datagrams comes gap_ms after each wait
// begins: a wait at least that long takes it (after a real wait for the
// peer's datagram, bounded as a failure detector only), a shorter one ends
// with nothing at its time-out.
struct FakeWait {
    int arrivals;
    int gap_ms;
    int64_t now_ms;
    int waits;          // waits begun
};
FakeWait fake_wait;

int64_t fake_wait_clock(void)
{
    return fake_wait.now_ms;
}

int fake_wait_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    fake_wait.waits++;
    if (fake_wait.arrivals == 0 || fake_wait.gap_ms > timeout_ms) {
        fake_wait.now_ms += timeout_ms;
        return 0;
    }
    fake_wait.arrivals--;
    fake_wait.now_ms += fake_wait.gap_ms;
    return poll(fds, count, PEER_DATAGRAM_WAIT_MS);
}

class icp : public ForwardTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(forward_setup("self"));
        // One cache section for the process: a server thread started by an
        // earlier test reads its options.
        if (cache_section == nullptr)
            cache_section = new CacheSection();
        // Peers that answer end the wait at once: a failure detector.
        timeout(PEER_DATAGRAM_WAIT_MS);
        fake_now = 1000000;
        forward_clock = fake_clock;
        connection->interface = xstrdup("127.0.0.1");
        request("http", "host", 80, "/path");
    }

    void TearDown() override
    {
        forward_clock = forward_clock_default;
        icp_calls.clock_ms_call = icp_calls_default.clock_ms_call;
        icp_calls.poll_call = icp_calls_default.poll_call;
        candidates_free();
        forward_teardown();
    }

    static void timeout(int ms)
    {
        cache_section->options[8].ivalue = ms;
    }

    // The reply loop on the stand-in clock and wait, from now on.
    static void fake_waits(int arrivals, int gap_ms)
    {
        fake_wait = {arrivals, gap_ms, 5000000, 0};
        icp_calls.clock_ms_call = fake_wait_clock;
        icp_calls.poll_call = fake_wait_poll;
    }

    static int waited_ms(void)
    {
        return (int)(fake_wait.now_ms - 5000000);
    }

    void request(const char *scheme, const char *host, int port, const char *path)
    {
        HEADER *header = header_new();
        header->type = HEADER_PROXY_REQUEST;
        header->method = xstrdup("GET");
        header->scheme = xstrdup(scheme);
        header->host = xstrdup(host);
        header->port = port;
        header->path = xstrdup(path);
        header_complete(header);
        http_header_free(connection->request);
        connection->request = header;
    }

    // ICP rules, in order: host, ICP port, ICP mode; the peer port is 9000
    // plus the position, so the choice shows which rule won.
    struct Peer {
        std::string host;
        int icpport;
        int icpmode = FORWARD_ICP_PARENT;
    };
    void rules(const std::vector<Peer> &list)
    {
        Subsection &subsection = section->subsections[0];
        subsection.items.clear();
        int position = 0;
        for (const Peer &peer : list) {
            Item item(subsection);
            item.fields[0].ivalue = 1;
            item.fields[4].text = peer.host;
            item.fields[8].ivalue = 9000 + position++;
            item.fields[9].ivalue = peer.icpmode;
            item.fields[10].ivalue = peer.icpport;
            item.fields[11].ivalue = FORWARD_HTTP_PROXY;
            item.fields[12].ivalue = FORWARD_PROTOCOL_HTTP;
            subsection.items.push_back(item);
        }
        section->write_lock();
        section->update();
        section->unlock();
    }

    // peer_select_icp over every rule as a candidate: the scores, in order.
    // The candidates are kept for a look at their numbers and replies.
    std::vector<uint32_t> scores()
    {
        candidates_free();
        for (Forward &rule : section->rules)
            candidates.push_back(new proxy_candidate(&rule));
        section->read_lock();
        section->peer_select_icp(connection, candidates);
        section->unlock();
        std::vector<uint32_t> out;
        for (proxy_candidate *candidate : candidates)
            out.push_back(candidate->score);
        return out;
    }

    void candidates_free()
    {
        for (proxy_candidate *candidate : candidates)
            delete candidate;
        candidates.clear();
    }

    // forward_do on the request: the chosen peer port, or 0 for direct.
    int choose()
    {
        connection->forward_type = FORWARD_DIRECT;
        connection->logentry.Reset();
        section->forward_do(connection);
        return connection->forward_type == FORWARD_DIRECT ? 0 : connection->forward_port;
    }

    CandidateList candidates;
};

TEST_F(icp, opcode_names)
{
    const struct {
        int opcode;
        const char *name;
    } cases[] = {
        {0, "ICP_OP_INVALID"}, {1, "ICP_OP_QUERY"}, {2, "ICP_OP_HIT"},
        {3, "ICP_OP_MISS"}, {4, "ICP_OP_ERR"}, {10, "ICP_OP_SECHO"},
        {11, "ICP_OP_DECHO"}, {21, "ICP_OP_MISS_NOFETCH"}, {22, "ICP_OP_DENIED"},
        {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"}, {255, "ICP_OP_UNKNOWN"},
        {-1, "ICP_OP_UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(icp_opcode_name(c.opcode), c.name) << c.opcode;
}

// Two parents answer MISS and HIT: each reply goes to its own peer, they
// score 10 and 100, and the HIT parent is chosen (PARENT_HIT).
TEST_F(icp, parents_hit_and_miss)
{
    IcpPeer miss({"miss"});
    IcpPeer hit({"hit"});
    ASSERT_GT(miss.port, 0);
    ASSERT_GT(hit.port, 0);
    rules({{"127.0.0.1", miss.port}, {"127.0.0.1", hit.port}});

    std::string m = mark();
    EXPECT_EQ(scores(), (std::vector<uint32_t>{10, 100}));
    Bytes q1 = miss.query(), q2 = hit.query();
    ASSERT_FALSE(q1.empty());
    ASSERT_FALSE(q2.empty());
    EXPECT_EQ(be32(q1, 4), (uint32_t)candidates[0]->number);
    EXPECT_EQ(be32(q2, 4), (uint32_t)candidates[1]->number);
    EXPECT_EQ(candidates[1]->opcode(), ICP_OP_HIT);
    std::vector<std::string> lines = since(m);
    EXPECT_EQ(count_in(lines, "ICP: [IP:10.1.2.3] response opcode from 127.0.0.1:" +
                                  std::to_string(hit.port) + ": ICP_OP_HIT"), 1);
    EXPECT_EQ(count_in(lines, "ICP: [IP:10.1.2.3] response opcode from 127.0.0.1:" +
                                  std::to_string(miss.port) + ": ICP_OP_MISS"), 1);

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(choose(), 9001);
        EXPECT_EQ(connection->logentry.peer_code, 9);
    }
}

// Siblings score 1000 for a HIT and nothing else (SIBLING_HIT); a parent
// chosen on a MISS is a FIRST_PARENT_MISS.
TEST_F(icp, sibling_and_parent_codes)
{
    IcpPeer sibling_hit({"hit"});
    IcpPeer sibling_miss({"miss"});
    IcpPeer parent_invalid({"invalid"});
    rules({{"127.0.0.1", sibling_hit.port, FORWARD_ICP_SIBLING},
           {"127.0.0.1", sibling_miss.port, FORWARD_ICP_SIBLING},
           {"127.0.0.1", parent_invalid.port, FORWARD_ICP_PARENT}});
    EXPECT_EQ(scores(), (std::vector<uint32_t>{1000, 0, 0}));
    // An INVALID reply is a reply: the peer stays up.
    EXPECT_EQ(section->get_status(&section->rules.back()), 0);
    EXPECT_EQ(choose(), 9000);
    EXPECT_EQ(connection->logentry.peer_code, 6);

    IcpPeer parent_miss({"miss"});
    rules({{"127.0.0.1", parent_miss.port}});
    EXPECT_EQ(choose(), 9000);
    EXPECT_EQ(connection->logentry.peer_code, 3);
}

// The query's bytes: opcode 1, version 3, length 20 + 4 + URL + 1, options
// 0, the interface as sender, the client as requester; the URL rebuilt for
// the default port, as it came otherwise.
TEST_F(icp, query_bytes)
{
    IcpPeer peer({"miss"});
    rules({{"127.0.0.1", peer.port}});
    const struct {
        const char *scheme;
        int port;
        const char *interface;
        const char *url;
        uint32_t sender;
    } cases[] = {
        {"http", 80, "127.0.0.1", "http://host/path", 0x7F000001},
        {"http", 8080, "127.0.0.1", "http://host:8080/path", 0x7F000001},
        {"ftp", 21, "192.168.7.9", "ftp://host/path", 0xC0A80709},
        {"ftp", 80, "::1", "ftp://host:80/path", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        request(c.scheme, "host", c.port, "/path");
        free(connection->interface);
        connection->interface = xstrdup(c.interface);
        scores();
        Bytes q = peer.query();
        std::string url = c.url;
        ASSERT_EQ(q.size(), 20 + 4 + url.size() + 1);
        EXPECT_EQ(q[0], 1);
        EXPECT_EQ(q[1], 3);
        EXPECT_EQ(be16(q, 2), q.size());
        EXPECT_EQ(be32(q, 4), (uint32_t)candidates[0]->number);
        EXPECT_EQ(be32(q, 8), 0u);
        EXPECT_EQ(be32(q, 12), 0u);
        EXPECT_EQ(be32(q, 16), c.sender);
        EXPECT_EQ(be32(q, 20), 0x0A010203u);
        EXPECT_EQ(std::string(q.begin() + 24, q.end() - 1), url);
        EXPECT_EQ(q.back(), 0);
    }
}

// A URL longer than one datagram can carry is cut so the message fits.
TEST_F(icp, long_url_is_cut)
{
    IcpPeer peer({"miss"});
    rules({{"127.0.0.1", peer.port}});
    std::string path = "/" + std::string(70000, 'a');
    request("http", "host", 8080, path.c_str());
    EXPECT_EQ(scores(), (std::vector<uint32_t>{10}));
    Bytes q = peer.query();
    ASSERT_EQ(q.size(), 65507u);
    EXPECT_EQ(be16(q, 2), 65507);
    EXPECT_EQ(q.back(), 0);
    EXPECT_EQ(std::string(q.begin() + 24, q.begin() + 45), "http://host:8080/aaaa");
}

// A silent peer is marked down: not asked 29 s later, asked again at 30 s.
TEST_F(icp, silent_peer_down_time)
{
    IcpPeer peer({});
    timeout(100);
    fake_waits(0, 0);
    rules({{"127.0.0.1", peer.port}});
    ForwardSection *s = section;
    Forward *rule = &s->rules.front();

    std::string m = mark();
    EXPECT_EQ(scores(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(waited_ms(), 100);
    EXPECT_FALSE(peer.query().empty());
    EXPECT_EQ(section->get_status(rule), (int)fake_now);
    EXPECT_EQ(count_in(since(m), "forwarding: error: [IP:10.1.2.3] no ICP response received "
                                 "from 127.0.0.1"), 1);

    int down = (int)fake_now;
    fake_now += 29;
    m = mark();
    scores();
    EXPECT_TRUE(peer.query(300).empty());
    EXPECT_EQ(section->get_status(rule), down);
    EXPECT_TRUE(since(m).empty());

    fake_now += 1;
    scores();
    EXPECT_FALSE(peer.query().empty());
    EXPECT_EQ(section->get_status(rule), (int)fake_now);
}

// With time-out 0 nothing is awaited: the peers are asked, count as silent
// and are marked down; the request goes direct.
TEST_F(icp, timeout_zero)
{
    IcpPeer a({"hit"}), b({"hit"});
    timeout(0);
    fake_waits(2, 0);
    rules({{"127.0.0.1", a.port}, {"127.0.0.1", b.port}});
    EXPECT_EQ(choose(), 0);
    EXPECT_EQ(fake_wait.waits, 0);
    EXPECT_FALSE(a.query().empty());
    EXPECT_FALSE(b.query().empty());
    for (Forward &rule : section->rules)
        EXPECT_EQ(section->get_status(&rule), (int)fake_now);
}

// However much arrives, the whole wait ends at its time-out: a reply
// 249 ms into a 250 ms wait counts, one at 251 ms does not, and of a flood
// or a trickle of bad datagrams only those before the end are read.
TEST_F(icp, wait_bounded)
{
    const std::vector<std::string> trickle = {"short:3", "short:3", "short:3", "short:3",
                                              "short:3", "hit"};
    const struct {
        const char *name;
        std::vector<std::string> script;
        int arrivals, gap_ms;
        uint32_t score;
        int bad, waited_ms;
    } rows[] = {
        {"flood every 5 ms", {"flood:1500"}, 300, 5, 0, 50, 250},
        {"reply at 249 ms", {"hit"}, 1, 249, 100, 0, 249},
        {"reply at 251 ms", {"hit"}, 1, 251, 0, 0, 250},
        {"bad datagrams every 80 ms", trickle, 6, 80, 0, 3, 250},
    };
    timeout(250);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        IcpPeer peer(row.script);
        rules({{"127.0.0.1", peer.port}});
        fake_waits(row.arrivals, row.gap_ms);
        std::string m = mark();
        EXPECT_EQ(scores(), (std::vector<uint32_t>{row.score}));
        EXPECT_EQ(waited_ms(), row.waited_ms);
        EXPECT_EQ(count_in(since(m), "ICP: error: [IP:10.1.2.3] failed to receive ICP packet"),
                  row.bad);
    }
}

// Short, garbage, oversized and over-declaring datagrams are dropped one
// by one, each with its line; the reply behind them still counts.
TEST_F(icp, bad_datagrams_then_reply)
{
    IcpPeer peer({"short:3", "short:19", "garbage", "oversize", "longer", "short:0", "hit"});
    rules({{"127.0.0.1", peer.port}});
    std::string m = mark();
    EXPECT_EQ(scores(), (std::vector<uint32_t>{100}));
    std::vector<std::string> lines = since(m);
    EXPECT_EQ(count_in(lines, "ICP: error: ICP packet too short"), 6);
    EXPECT_EQ(count_in(lines, "ICP: error: [IP:10.1.2.3] failed to receive ICP packet"), 6);
    EXPECT_EQ(candidates[0]->opcode(), ICP_OP_HIT);
}

// A reply counts only with the peer's number, from the peer's address and
// ICP port.
TEST_F(icp, foreign_replies_not_counted)
{
    const std::vector<std::vector<std::string>> scripts = {
        {"number:12345", "hit"},
        {"otherport", "hit"},
    };
    timeout(300);
    for (const auto &script : scripts) {
        SCOPED_TRACE(script[0]);
        IcpPeer peer(script);
        rules({{"127.0.0.1", peer.port}});
        fake_waits(1, 1);
        std::string m = mark();
        EXPECT_EQ(scores(), (std::vector<uint32_t>{0}));
        EXPECT_EQ(waited_ms(), 300);
        std::vector<std::string> lines = since(m);
        EXPECT_EQ(count_in(lines, "ICP: error: [IP:10.1.2.3] received unknown ICP response number"),
                  1);
        EXPECT_EQ(count_in(lines, "forwarding: error: [IP:10.1.2.3] no ICP response received "
                                  "from 127.0.0.1"), 1);
    }
}

// A peer named otherwise than by a usable dotted IPv4 address, or with no
// usable ICP port, is not asked and scores 0.
TEST_F(icp, unusable_peer_address)
{
    IcpPeer peer({"hit"});
    timeout(200);
    fake_waits(0, 0);
    rules({{"localhost", peer.port},
           {"0.0.0.0", peer.port},
           {"255.255.255.255", peer.port},
           {"127.0.0.1", 0},
           {"127.0.0.1", -1},
           {"127.0.0.1", 70000}});
    EXPECT_EQ(scores(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fake_wait.waits, 0);
    EXPECT_TRUE(peer.query(300).empty());
}

/* -------------------------------------------------------------- server --- */

// A UDP port on 127.0.0.1 that is free right now.
int icp_server_free_udp_port()
{
    return loopback_free_port(SOCK_DGRAM);
}

int fake_exists(const char *key)
{
    return strcmp(key, "http://cached.example.com:80/object") == 0;
}

// A UDP socket of the test's own, and the server thread started once per
// process on a free port.
class icp_server : public icp {
protected:
    int sock = -1;
    static int server_port;

    void SetUp() override
    {
        icp::SetUp();
        icp_calls.exists_call = fake_exists;
        if (server_port == 0) {
            int port = icp_server_free_udp_port();
            cache_section->options[7].ivalue = port;
            std::string m = mark();
            ASSERT_GE(thread_create_internal(icp_thread, nullptr), 0);
            for (int i = 0; i < 2000 && count_in(since(m), "ICP: network: listening on port *:" +
                                                                 std::to_string(port)) == 0; i++)
                usleep(5000);
            ASSERT_EQ(count_in(since(m), "ICP: network: listening on port *:" +
                                             std::to_string(port)), 1);
            server_port = port;
        }
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
    }

    void TearDown() override
    {
        close(sock);
        icp_calls.exists_call = icp_calls_default.exists_call;
        icp::TearDown();
    }

    void send(const Bytes &datagram)
    {
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)server_port);
        sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
               sizeof(a));
    }

    // The next reply, or nothing within the wait (a failure detector where
    // a reply is expected).
    Bytes receive(int timeout_ms = PEER_DATAGRAM_WAIT_MS)
    {
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return Bytes();
        Bytes reply(70000);
        ssize_t n = recv(sock, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? (size_t)n : 0);
        return reply;
    }

    // A message: opcode, version, declared length (0: the real one),
    // number, options, option data, sender, then the payload.
    static Bytes message(int opcode, const std::string &payload, uint16_t declared = 0,
                         int version = 2)
    {
        const uint8_t head[ICP_HEADER_SIZE] = {(uint8_t)opcode, (uint8_t)version, 0, 0,
                                               0x12, 0x34, 0x56, 0x78,  // number
                                               0xA1, 0xA2, 0xA3, 0xA4,  // options
                                               0xB1, 0xB2, 0xB3, 0xB4,  // option data
                                               10, 9, 8, 7};            // sender
        Bytes b = bytes_join(head, sizeof(head), payload);
        uint16_t length = declared ? declared : (uint16_t)b.size();
        b[2] = (uint8_t)(length >> 8);
        b[3] = (uint8_t)length;
        return b;
    }

    static std::string query_payload(const std::string &url)
    {
        return std::string("\x0A\x01\x02\x03", 4) + url + std::string(1, '\0');
    }
};

int icp_server::server_port = 0;

// HIT and MISS echo everything but the opcode and the length, and carry
// the URL as sent, without the requester address.
TEST_F(icp_server, hit_and_miss)
{
    const std::string long_url = "http://long.example.com/" + std::string(2000, 'x');
    const struct {
        const char *url;
        int opcode;
        const char *line;
    } cases[] = {
        {"http://cached.example.com/object", ICP_OP_HIT,
         "ICP: hit: http://cached.example.com:80/object"},
        {"http://CACHED.example.com:80/object", ICP_OP_HIT,
         "ICP: hit: http://cached.example.com:80/object"},
        {"http://other.example.com/", ICP_OP_MISS, "ICP: miss: http://other.example.com:80/"},
        {long_url.c_str(), ICP_OP_MISS, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string m = mark();
        Bytes query = message(ICP_OP_QUERY, query_payload(c.url));
        send(query);
        Bytes reply = receive();
        ASSERT_EQ(reply.size(), query.size() - 4);
        EXPECT_EQ(reply[0], c.opcode);
        EXPECT_EQ(reply[1], 2);
        EXPECT_EQ(be16(reply, 2), reply.size());
        EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 20),
                  Bytes(query.begin() + 4, query.begin() + 20));
        EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), Bytes(query.begin() + 24, query.end()));
        if (c.line) {
            EXPECT_EQ(count_in(since(m), c.line), 1);
        }
    }
}

// Malformed messages get a 20-byte INVALID (the received header, opcode 0,
// length 20) and their line.
TEST_F(icp_server, invalid_replies)
{
    const struct {
        const char *name;
        Bytes datagram;
        const char *line;
    } cases[] = {
        {"opcode 3", message(ICP_OP_MISS, "http://x/"), "ICP: error: unhandled ICP opcode: ICP_OP_MISS"},
        {"opcode 255", message(255, ""), "ICP: error: unhandled ICP opcode: ICP_OP_UNKNOWN"},
        {"query of 24 bytes", message(ICP_OP_QUERY, std::string(4, '\1')),
         "ICP: error: received ICP QUERY with no payload"},
        {"query of 20 bytes", message(ICP_OP_QUERY, ""),
         "ICP: error: received ICP QUERY with no payload"},
        {"no zero byte", message(ICP_OP_QUERY, std::string(4, '\1') + "http://x/"),
         "ICP: error: received ICP QUERY with no payload"},
        {"zero byte beyond the length", message(ICP_OP_QUERY, query_payload("http://x/"), 33),
         "ICP: error: received ICP QUERY with no payload"},
        {"unparsable URL", message(ICP_OP_QUERY, query_payload("not a url")),
         "ICP: error: received invalid URL in query"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string m = mark();
        send(c.datagram);
        Bytes reply = receive();
        ASSERT_EQ(reply.size(), 20u);
        EXPECT_EQ(reply[0], 0);
        EXPECT_EQ(be16(reply, 2), 20);
        EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()),
                  Bytes(c.datagram.begin() + 4, c.datagram.begin() + 20));
        EXPECT_EQ(reply[1], c.datagram[1]);
        EXPECT_EQ(count_in(since(m), c.line), 1);
    }
}

// Datagrams too short for their header or their declared length get no
// reply and a line each; the server goes on answering.
TEST_F(icp_server, short_datagrams_dropped)
{
    Bytes oversize = message(ICP_OP_QUERY, query_payload("http://x/"), 0xFFFF);
    oversize.resize(65507);
    const std::vector<Bytes> datagrams = {
        Bytes(3, 1), Bytes(19, 1), Bytes(),
        message(ICP_OP_QUERY, query_payload("http://x/"), 200),
        message(ICP_OP_QUERY, query_payload("http://x/"), 19),
        oversize,
    };
    std::string m = mark();
    for (const Bytes &datagram : datagrams)
        send(datagram);
    EXPECT_TRUE(receive(200).empty());
    send(message(ICP_OP_QUERY, query_payload("http://other.example.com/")));
    Bytes reply = receive();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], ICP_OP_MISS);
    EXPECT_EQ(count_in(since(m), "ICP: error: ICP packet too short"), 6);
}

// Bytes beyond the declared length are ignored.
TEST_F(icp_server, trailing_bytes_ignored)
{
    Bytes query = message(ICP_OP_QUERY, query_payload("http://cached.example.com/object"));
    Bytes sent = query;
    sent.insert(sent.end(), 50, 0xEE);
    send(sent);
    Bytes reply = receive();
    ASSERT_EQ(reply.size(), query.size() - 4);
    EXPECT_EQ(reply[0], ICP_OP_HIT);
}

// A flood of queries is answered one by one, and the server still answers
// afterwards.
TEST_F(icp_server, flood)
{
    Bytes query = message(ICP_OP_QUERY, query_payload("http://other.example.com/"));
    int got = 0;
    for (int i = 0; i < 10000; i++) {
        send(query);
        while (!receive(0).empty())
            got++;
    }
    while (!receive(200).empty())
        got++;
    EXPECT_GT(got, 0);
    send(query);
    Bytes reply = receive();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], ICP_OP_MISS);
}

// The reply of a query built by hand, without the network.
TEST_F(icp_server, reply_built_in_place)
{
    std::unique_ptr<icp_packet> packet(new icp_packet);
    Bytes query = message(ICP_OP_QUERY, query_payload("http://cached.example.com/object"));
    memcpy(packet.get(), query.data(), query.size());
    packet->length = (uint16_t)query.size();
    packet->number = 0x12345678;
    int length = icp_reply_build(packet.get(), (int)query.size());
    EXPECT_EQ(length, (int)query.size() - 4);
    EXPECT_EQ(packet->opcode, ICP_OP_HIT);
    EXPECT_EQ(ntohs(packet->length), query.size() - 4);
    EXPECT_EQ(ntohl(packet->number), 0x12345678u);
    EXPECT_STREQ(packet->payload, "http://cached.example.com/object");
}

// With ICP port 0 the thread ends at once and nothing listens.
TEST_F(icp, port_zero_no_server)
{
    cache_section->options[7].ivalue = 0;
    EXPECT_EQ(icp_thread(nullptr), nullptr);
    // A port the thread cannot use ends it with its error line.
    cache_section->options[7].ivalue = 70000;
    std::string m = mark();
    EXPECT_EQ(icp_thread(nullptr), nullptr);
    EXPECT_EQ(count_in(since(m), "error: ICP: failed to start ICP thread"), 1);
}

/* -------------------------------------------------------------- daemon --- */

// The daemon with the sample configuration, its ICP port set to udp_port
// (0 keeps the sample's 0), listening on a free TCP port.
void daemon_start(DaemonRun &run, int udp_port, int *tcp_port)
{
    std::string conf = read_file(TALLOWFEN_SOURCE_DIR "/conf/tallowfen.xml");
    size_t at = conf.find("<icpport>0</icpport>");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, 20, "<icpport>" + std::to_string(udp_port) + "</icpport>");
    write_file(run.dir.file("tallowfen.xml"), conf);
    *tcp_port = daemon_free_port();
    ASSERT_TRUE(run.start({"-f", "-s", TALLOWFEN_SOURCE_DIR "/conf/section.xml", "-c",
                           run.dir.file("tallowfen.xml"), "-a", run.dir.file("access.log"),
                           "-l", run.log, "-r", run.dir.file("performance.log"),
                           "-m", run.dir.path + "/", "-L",
                           "127.0.0.1:" + std::to_string(*tcp_port)}));
}

// Sends one datagram to 127.0.0.1:port from a new socket and returns the
// reply that comes within the wait (nothing when none does).
Bytes udp_exchange(int port, const Bytes &datagram, int timeout_ms = PEER_DATAGRAM_WAIT_MS)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
           sizeof(a));
    Bytes reply(70000);
    struct pollfd p = {sock, POLLIN, 0};
    ssize_t n = poll(&p, 1, timeout_ms) == 1 ? recv(sock, reply.data(), reply.size(), 0) : -1;
    reply.resize(n > 0 ? (size_t)n : 0);
    close(sock);
    return reply;
}

Bytes daemon_query(const std::string &url, int opcode = ICP_OP_QUERY)
{
    const uint8_t head[ICP_HEADER_SIZE + 4] = {(uint8_t)opcode, 2, 0, 0, 0xCA, 0xFE, 0x00, 0x01,
                                               1, 2, 3, 4, 5, 6, 7, 8,
                                               127, 0, 0, 1, 127, 0, 0, 1};
    Bytes b = bytes_join(head, sizeof(head), url + std::string(1, '\0'));
    b[2] = (uint8_t)(b.size() >> 8);
    b[3] = (uint8_t)b.size();
    return b;
}

// The daemon's ICP server answers from its cache (empty: MISS), refuses
// other opcodes with INVALID, drops short datagrams with their line and
// goes on answering.
TEST(icp_daemon, answers_queries)
{
    DaemonRun run("tallowfen-icp");
    int udp = icp_server_free_udp_port(), tcp = 0;
    ASSERT_NO_FATAL_FAILURE(daemon_start(run, udp, &tcp));
    ASSERT_TRUE(run.wait_log("ICP: network: listening on port *:" + std::to_string(udp)))
        << read_file(run.log);

    Bytes query = daemon_query("http://www.example.com/page");
    Bytes reply = udp_exchange(udp, query);
    ASSERT_EQ(reply.size(), query.size() - 4);
    EXPECT_EQ(reply[0], ICP_OP_MISS);
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 2), Bytes(query.begin() + 1, query.begin() + 2));
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 20), Bytes(query.begin() + 4, query.begin() + 20));
    EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), Bytes(query.begin() + 24, query.end()));
    EXPECT_TRUE(run.wait_log("ICP: miss: http://www.example.com:80/page"));

    reply = udp_exchange(udp, daemon_query("http://x/", ICP_OP_MISS));
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply[0], ICP_OP_INVALID);
    EXPECT_TRUE(run.wait_log("ICP: error: unhandled ICP opcode: ICP_OP_MISS"));

    EXPECT_TRUE(udp_exchange(udp, Bytes(3, 1), 300).empty());
    EXPECT_TRUE(udp_exchange(udp, Bytes(19, 1), 300).empty());
    EXPECT_TRUE(run.wait_log("ICP: error: ICP packet too short"));

    reply = udp_exchange(udp, query);
    ASSERT_EQ(reply.size(), query.size() - 4);
    EXPECT_EQ(reply[0], ICP_OP_MISS);
    EXPECT_TRUE(run.running());
}

// With ICP port 0 nothing listens.
TEST(icp_daemon, port_zero_nothing_listens)
{
    DaemonRun run("tallowfen-icp");
    int udp = icp_server_free_udp_port(), tcp = 0;
    ASSERT_NO_FATAL_FAILURE(daemon_start(run, 0, &tcp));
    ASSERT_TRUE(run.wait_log("network: listening on 127.0.0.1:" + std::to_string(tcp)))
        << read_file(run.log);
    EXPECT_TRUE(udp_exchange(udp, daemon_query("http://www.example.com/"), 300).empty());
    EXPECT_EQ(read_file(run.log).find("listening on port *:"), std::string::npos);
    EXPECT_TRUE(run.running());
}

} // namespace
