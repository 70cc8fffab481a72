// The relay to the outside authentication service: ntlm_communicate with a
// socket pair in the connection's server slot (which the relay keeps), a
// thread playing the service on the other end, and the client on a second
// pair whose end the test writes the next requests to and reads the
// challenges from. After every case the slot is empty.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "httpauth.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "processors.h"
#include "protocol.h"
#include "socket.h"
#include "test_net.h"
#include "test_sections.h"
#include "test_util.h"
#include "ldap_profile.h"
#include "xml.h"

namespace {

// The service's host name from the build setting; the expected round trips and the expected log
// lines both build on it, so they follow whatever the build names.
const std::string HOST = HTTPAUTH_HOST;

// The round trip as the service must receive it.
std::string round_trip(const std::string &forwarded, const std::string &authorization)
{
    return "GET http://" + HOST + "/authenticate HTTP/1.1\r\nHost: " + HOST +
           "\r\nX-Forwarded-For: " + forwarded + "\r\nProxy-Authorization: " + authorization +
           "\r\n\r\n";
}

// The status line, each given header line with its CRLF, the empty line, then the body as it
// stands. For example, reply("407 X", {"Content-Length: 5"}, "12345") yields "HTTP/1.1 407
// X\r\nContent-Length: 5\r\n\r\n12345". Nothing checks the body against a Content-Length line, so
// callers keep the two in step.
std::string reply(const std::string &status, const std::vector<std::string> &lines = {},
                  const std::string &body = "")
{
    std::string text = "HTTP/1.1 " + status + "\r\n";
    for (const std::string &line : lines)
        text += line + "\r\n";
    return text + "\r\n" + body;
}

// An empty authorization leaves the credential line out, which makes a request without
// credentials. Lines in more must carry their own CRLF, because they go in before the closing
// empty line.
std::string proxy_request(const std::string &authorization, const std::string &more = "")
{
    std::string text = "GET http://origin.example/page HTTP/1.1\r\nHost: origin.example\r\n";
    if (!authorization.empty())
        text += "Proxy-Authorization: " + authorization + "\r\n";
    return text + more + "\r\n";
}

// One header block from fd ("" when the other end closed or stayed quiet
// for 10 s); bytes after it stay in *pending.
std::string read_block(int fd, std::string *pending)
{
    // A header longer than one read arrives over several reads and is appended to *pending until
    // the terminator shows up.
    char buffer[65536];
    for (;;) {
        // The terminator is searched before any read, so a block left in *pending by an earlier
        // call comes back without waiting. Two blocks that arrive in one read are therefore handed
        // out by two calls.
        size_t end = pending->find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string block = pending->substr(0, end + 4);
            pending->erase(0, end + 4);
            return block;
        }
        struct pollfd p = { fd, POLLIN, 0 };
        // A time-out (0) and a poll error (-1) both give "", the same as a closed end, so callers
        // cannot tell them apart.
        if (poll(&p, 1, 10000) != 1)
            return "";
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // End of file (0) or a read error ends the call with "" as well; any partial header stays
        // in *pending and is never returned.
        if (n <= 0)
            return "";
        pending->append(buffer, static_cast<size_t>(n));
    }
}

// The service: for each scripted reply, reads one round trip and answers
// it; then closes its end when asked to, else waits for the relay to close.
class Service {
public:
    // The thread starts inside the constructor body, after every member it reads has been
    // initialised. It serves fd at once, so fd must already be the connected end.
    Service(int fd, std::vector<std::string> replies, bool close_after = false)
        : fd(fd), replies(std::move(replies)), close_after(close_after)
    {
        thread = std::thread([this] { run(); });
    }
    // Joining here means a failed ASSERT that leaves the scope early still stops the thread; a
    // joinable std::thread that is destroyed would call std::terminate.
    ~Service() { finish(); }

    void finish()
    {
        // run returns only when the relay closes its end, the 10 s wait runs out, or the replies
        // end with close_after set. After the join, requests is complete and no longer written,
        // which is why tests read it only after finish.
        if (thread.joinable())
            thread.join();
        // run sets fd to -1 when it closes the end itself (close_after), so the end is not closed
        // a second time here.
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // Every header block the service received, in order. Only the thread writes it while running.
    std::vector<std::string> requests;

private:
    void run()
    {
        std::string pending;
        // One block is read per scripted reply, and the reply goes out only after its round trip
        // arrived, so the relay gets its answers in lockstep. If the relay closes first, the
        // remaining replies are never sent.
        for (const std::string &answer : replies) {
            std::string block = read_block(fd, &pending);
            if (block.empty())
                return;
            requests.push_back(block);
            send_all(fd, answer);
        }
        // With close_after set, the end closes right after the last reply, so any further read by
        // the relay sees end of file.
        if (close_after) {
            close(fd);
            fd = -1;
            return;
        }
        // Whatever more comes is recorded until the relay closes.
        for (;;) {
            std::string block = read_block(fd, &pending);
            if (block.empty())
                return;
            requests.push_back(block);
        }
    }

    int fd;
    std::vector<std::string> replies;
    bool close_after;
    std::thread thread;
};

class HttpauthRelay : public testing::Test {
protected:
    void SetUp() override
    {
        // The dn cache is created only when absent, so it lives on across cases; the directory
        // rows therefore use distinct user names.
        global_create();
        if (global->dn_cache == nullptr)
            global->dn_cache = dn_cache_create(8111);
        if (sectionxml == nullptr)
            sections_conf_load();
        // maxubuffer 4096 is below the 5000-byte body of the "body over the buffer" row and the
        // 12000-character token of LongTokensTravelWhole.
        ASSERT_NO_FATAL_FAILURE(general_section_of(
            { { "timeout", "1" }, { "keeptimeout", "2" }, { "maxubuffer", "4096" } }, &general));
        // The global points at this case's object; TearDown clears it before deleting the object.
        general_section = general;

        connection = connection_new();
        // This address appears in X-Forwarded-For when the client sends none, and in the [IP:...]
        // tag of every expected log line.
        connection->ip = xstrdup("10.1.2.3");
        connection->auth_scheme = AUTH_SCHEME_NTLM;
        // The connection's client socket is one end of a pair; the test keeps the other end in
        // browser, writes the client's next requests there and reads the relay's challenges from
        // it.
        connection->client = socket_pair_new(&browser);
        // The connection's body buffer; BodyOfTheClosingRequestReplacesTheBuffer checks that this
        // same object is still in place afterwards.
        connection->body = new Filebuf();
        log.start(0xFFFFFFFFu);
    }

    void TearDown() override
    {
        // The relay keeps the service socket it is given and must leave the slot empty on every
        // path; no case frees connection->server itself.
        EXPECT_EQ(connection->server, nullptr) << "the slot is empty after every case";
        connection_test_free(connection);
        // ClientNextRequestTable swaps in a new pair for each row, so whichever browser end is
        // current is the one closed here.
        if (browser >= 0)
            close(browser);
        general_section = nullptr;
        delete general;
        network_calls = network_calls_default;
    }

    // Puts the service's socket in the slot; the service's end is returned.
    int slot()
    {
        int end = -1;
        // One end goes into the connection's server slot, which the relay takes over; the other
        // end is handed to the scripted service.
        connection->server = socket_pair_new(&end);
        return end;
    }

    void request(const std::string &text)
    {
        // The previous request is freed before the new one is parsed, so rows reusing the fixture
        // do not pile up headers. A failed ASSERT here returns only from this helper, not from the
        // case.
        http_header_free(connection->request);
        connection->request = http_header_parse_request(text.c_str());
        ASSERT_NE(connection->request, nullptr);
    }

    // What the relay wrote to the client so far.
    std::string to_client() { return pending_bytes(browser); }

    std::string cached(const std::string &user, std::string *groups)
    {
        char dn[DN_CACHE_TEXT_SIZE] = "", group_text[DN_CACHE_TEXT_SIZE] = "";
        if (check_dn_cache(user.c_str(), dn, group_text) != 0)
            return "<none>";
        *groups = group_text;
        return dn;
    }

    LogCapture log;
    GeneralSection *general = nullptr;
    CONNECTION_T *connection = nullptr;
    int browser = -1;
};

TEST_F(HttpauthRelay, RoundTripBytesCarryForwardedForOrTheClientAddress)
{
    struct Row {
        const char *label;
        std::string more;
        std::string forwarded;
    } rows[] = {
        { "X-Forwarded-For", "X-Forwarded-For: 192.0.2.7, 198.51.100.1\r\n",
          "192.0.2.7, 198.51.100.1" },
        { "no X-Forwarded-For", "", "10.1.2.3" },
    };
    // Each row resets the state because the previous row's acceptance set it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        connection->authservice_state = 0;
        request(proxy_request("NTLM TlRMTVNTUAABAAAA", row.more));
        // A 200 that names a user is accepted at once, so no client request is queued.
        Service service(slot(), { reply("200 OK", { "Proxy-Authenticate: bob" }) });
        EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
        service.finish();
        ASSERT_EQ(service.requests.size(), 1u);
        // The first row's header value travels whole, list and all; the second row falls back to
        // the connection's own address.
        EXPECT_EQ(service.requests[0], round_trip(row.forwarded, "NTLM TlRMTVNTUAABAAAA"));
        EXPECT_EQ(to_client(), "") << "an acceptance at once sends the client nothing";
    }
}

// One round trip per row; a 407 that keeps the connection is followed by a
// client request without credentials, which ends the exchange.
TEST_F(HttpauthRelay, ReplyTable)
{
    struct Row {
        const char *label;
        std::string answer;
        int result, state;
        const char *user;        // null: none
        const char *challenge;   // null: none
        std::string line;        // a log line of the row, "" none
    } rows[] = {
        { "200 names the user", reply("200 OK", { "Proxy-Authenticate: bob" }), 200, 2, "bob",
          "old", "" },
        { "200 without a user", reply("200 OK"), 407, 0, nullptr, nullptr,
          "error: trace: code:200 challenge: " },
        { "200 with an empty user", reply("200 OK", { "Proxy-Authenticate: " }), 407, 0,
          nullptr, nullptr, "error: trace: code:200 challenge: " },
        { "407 kept", reply("407 X", { "Proxy-Authenticate: NTLM abc" }), 407, 0, nullptr,
          "NTLM abc", "security: warn: [IP:10.1.2.3] [request:0] NULL Proxy-Authorization Headers recieved" },
        { "407 kept, keep-alive", reply("407 X", { "Proxy-Authenticate: NTLM abc",
          "Proxy-Connection: keep-alive" }), 407, 0, nullptr, "NTLM abc", "" },
        { "407 without a challenge", reply("407 X"), 407, 0, nullptr, nullptr, "" },
        { "407 closing", reply("407 X", { "Proxy-Authenticate: NTLM abc",
          "Proxy-Connection: CLOSE" }), 407, 0, nullptr, nullptr, "" },
        { "407 closing, a prefix", reply("407 X", { "Proxy-Connection: closed-now" }), 407, 0,
          nullptr, nullptr, "" },
        { "403", reply("403 No", { "Proxy-Authenticate: NTLM zz" }), 407, 0, nullptr, nullptr,
          "error: trace: code:403 challenge: NTLM zz" },
        { "garbage", "hello there\r\n\r\n", 407, 0, nullptr, "old",
          "error: [IP:10.1.2.3] [NTLM:0] " + std::string() + HTTPAUTH_HOST + ":response corrupted" },
        { "407 with a body too large", reply("407 X", { "Content-Length: 70000" }), 407, 0,
          nullptr, nullptr, "" },
        { "407 chunked", reply("407 X", { "Transfer-Encoding: chunked" }), 407, 0, nullptr,
          nullptr, "" },
    };
    // Rows expect that a challenge is kept only from a 407 that does not close: "CLOSE" in
    // capitals and the prefix "closed-now" both leave none.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        connection->authservice_state = 0;
        free(connection->authservice_user);
        connection->authservice_user = nullptr;
        free(connection->authservice_challenge);
        // Presetting "old" shows which rows leave the challenge alone: the accepted user and the
        // garbage reply keep it, while the others clear or replace it.
        connection->authservice_challenge = xstrdup("old");
        // The ring is cleared so ring_count sees only this row's lines.
        logbuffer_clear(log_ring());
        request(proxy_request("NTLM AAAA"));
        // A client request without credentials is queued; after a kept 407 the relay reads it, and
        // that ends the exchange with the warning of the "407 kept" row.
        send_all(browser, proxy_request(""));
        Service service(slot(), { row.answer });
        EXPECT_EQ(ntlm_communicate(connection, nullptr), row.result);
        service.finish();
        // Called only to read what the relay wrote to the client; the content is not checked in
        // this table.
        to_client();
        EXPECT_EQ(connection->authservice_state, row.state);
        EXPECT_STREQ(connection->authservice_user, row.user);
        EXPECT_STREQ(connection->authservice_challenge, row.challenge);
        if (!row.line.empty()) {
            EXPECT_EQ(ring_count(row.line), 1) << row.line;
        }
    }
    // No row, not even the garbage or the closing replies, counts as a failed read.
    EXPECT_EQ(ring_count("error: [IP:10.1.2.3] [NTLM:0] " + HOST + ":socket read failed"), 0);
}

TEST_F(HttpauthRelay, ReadAndWriteFailuresSetTheFailedState)
{
    struct Row {
        const char *label;
        std::string answer;
        const char *line;
    } rows[] = {
        { "closed without a reply", "", "socket read failed" },
        { "closed mid-header", "HTTP/1.1 200 OK\r\nProxy-Auth", "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        connection->authservice_state = 0;
        logbuffer_clear(log_ring());
        request(proxy_request("NTLM AAAA"));
        int end = slot();
        // A one-off service: it reads one round trip, sends nothing or half a header, then closes.
        // It captures row and end by reference and is joined before the row ends.
        std::thread service([&] {
            std::string pending;
            read_block(end, &pending);
            send_all(end, row.answer);
            close(end);
        });
        EXPECT_EQ(ntlm_communicate(connection, nullptr), 407);
        service.join();
        // Only the row that closes without a reply must set the failed state and its log line; the
        // mid-header row is held only to not being accepted.
        if (row.line[0] != '\0') {
            EXPECT_EQ(connection->authservice_state, -1);
            EXPECT_EQ(ring_count("error: [IP:10.1.2.3] [NTLM:0] " + HOST + ":" + row.line), 1);
        }
        EXPECT_NE(connection->authservice_state, 2);
    }
}

TEST_F(HttpauthRelay, LocationGivesTheDirectoryData)
{
    // 5000 characters, more than the 2046 the cache hands out, so both parts come back cut.
    std::string long_segment(5000, 'x');
    struct Row {
        const char *user;
        std::string location;
        std::string dn, groups;   // dn "<none>": nothing stored
    } rows[] = {
        { "loc1", "CN=bob,DC=example;staff,admins", "CN=bob,DC=example", "staff,admins" },
        { "loc2", "", "<none>", "" },
        { "loc3", ";admins", "admins", "" },
        { "loc4", "a;b;c;d", "a", "b" },
        { "loc5", ";;a", "a", "" },
        { "loc6", ";", "<none>", "" },
        // The cache hands out at most 2046 characters of each.
        { "loc7", long_segment + ";" + long_segment, std::string(2046, 'x'),
          std::string(2046, 'x') },
        { "loc8", std::string(2047, 'x') + ";" + std::string(2047, 'y'), std::string(2046, 'x'),
          std::string(2046, 'y') },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.user);
        connection->authservice_state = 0;
        request(proxy_request("Negotiate AAAA"));
        // The user name is carried by Proxy-Authenticate in the 200; an empty location leaves the
        // Location line out, as in loc2, which stores nothing.
        std::vector<std::string> lines = { std::string("Proxy-Authenticate: ") + row.user };
        if (!row.location.empty())
            lines.push_back("Location: " + row.location);
        Service service(slot(), { reply("200 OK", lines) });
        EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
        service.finish();
        std::string groups;
        EXPECT_EQ(cached(row.user, &groups), row.dn);
        EXPECT_EQ(groups, row.groups);
    }
}

TEST_F(HttpauthRelay, TwoRoundTripsShareOneServiceConnection)
{
    request(proxy_request("NTLM first"));
    // The client's next request, queued in advance; its keep-alive line is what sets
    // keepalive_client.
    send_all(browser, proxy_request("NTLM second", "Proxy-Connection: keep-alive\r\n"));
    // The first reply carries a 5-byte body. The relay has to get past it on the same service
    // connection to read the second reply's status line.
    Service service(slot(), { reply("407 X", { "Proxy-Authenticate: NTLM challenge",
                                               "Content-Length: 5" }, "12345"),
                              reply("200 OK", { "Proxy-Authenticate: alice",
                                                "Location: CN=alice;web" }) });
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    service.finish();
    ASSERT_EQ(service.requests.size(), 2u);
    EXPECT_EQ(service.requests[0], round_trip("10.1.2.3", "NTLM first"));
    EXPECT_EQ(service.requests[1], round_trip("10.1.2.3", "NTLM second"));
    EXPECT_EQ(connection->authservice_state, 2);
    EXPECT_STREQ(connection->authservice_user, "alice");
    // The connection's request is now the client's second one, carrying the credential that got
    // the 200.
    EXPECT_STREQ(connection->request->proxy_authorization, "NTLM second");
    EXPECT_EQ(connection->keepalive_client, 1);

    std::string sent = to_client();
    // The challenge relayed to the client: a 407 with the service's challenge, the session-support
    // line, and a Content-Length of 0 rather than the service's 5, because the body is not passed
    // on.
    EXPECT_EQ(sent.rfind("HTTP/1.1 407 ", 0), 0u) << sent;
    EXPECT_NE(sent.find("\r\nProxy-Authenticate: NTLM challenge\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nProxy-support: Session-Based-Authentication\r\n"), std::string::npos);
    EXPECT_NE(sent.find("\r\nContent-Length: 0\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nProxy-Connection: keep-alive\r\n"), std::string::npos) << sent;
}

// The client's answer to a challenge that ends the exchange.
TEST_F(HttpauthRelay, ClientNextRequestTable)
{
    struct Row {
        const char *label;
        std::string next;        // written by the client; "" nothing (time-out)
        const char *kept;        // the request's credential value afterwards
        int keepalive;
    } rows[] = {
        { "without credentials", proxy_request("", "Proxy-Connection: keep-alive\r\n"), nullptr,
          1 },
        { "unparsable", "GET\x01 / HTTP/1.1\r\n\r\n", "NTLM AAAA", 0 },
        { "timed out", "", "NTLM AAAA", 0 },
        { "chunked body", proxy_request("NTLM BBBB", "Transfer-Encoding: chunked\r\n"),
          "NTLM BBBB", 0 },
        { "body over the buffer", proxy_request("NTLM BBBB", "Content-Length: 5000\r\n"),
          "NTLM BBBB", 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        connection->authservice_state = 0;
        logbuffer_clear(log_ring());
        // The opening request asks for keep-alive, so a row's keepalive of 0 shows that the
        // exchange ended by closing.
        request(proxy_request("NTLM AAAA", "Proxy-Connection: keep-alive\r\n"));
        if (!row.next.empty())
            send_all(browser, row.next);
        // Only one reply is scripted, and the size check below shows that no row led to a second
        // round trip.
        Service service(slot(), { reply("407 X", { "Proxy-Authenticate: NTLM c" }) });
        EXPECT_EQ(ntlm_communicate(connection, nullptr), 407);
        service.finish();
        EXPECT_EQ(service.requests.size(), 1u);
        EXPECT_EQ(connection->authservice_state, 0);
        // The credential is null after a request without one, stays "NTLM AAAA" when the next
        // request is unparsable or never comes, and is "NTLM BBBB" when it was read but its body
        // ended the exchange.
        EXPECT_STREQ(connection->request->proxy_authorization, row.kept);
        EXPECT_EQ(connection->keepalive_client, row.keepalive);
        EXPECT_EQ(ring_count("security: warn: [IP:10.1.2.3] [request:0] NULL Proxy-Authorization "
                             "Headers recieved"), row.kept == nullptr ? 1 : 0);
        to_client();
        // What a row left unread would be read as the next header.
        close(browser);
        delete connection->client;
        connection->client = socket_pair_new(&browser);
    }
}

TEST_F(HttpauthRelay, BodyOfTheClosingRequestReplacesTheBuffer)
{
    struct Row {
        const char *label;
        std::string authorization;  // of the client's next request
        int result;
    } rows[] = {
        { "the login's last message", "NTLM BBBB", 200 },
        { "a request without a login line", "", 407 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        connection->authservice_state = 0;
        Filebuf *held = connection->body;
        // The held buffer gets "old body" first, so the check below shows that the 5-byte body of
        // the client's next request replaced it rather than being appended.
        held->Swap(nullptr);
        held->Add("old body", 8);
        request(proxy_request("NTLM AAAA"));
        send_all(browser, proxy_request(row.authorization, "Content-Length: 5\r\n") + "hello");
        // In the second row the exchange ends after the 407, so the 200 is never sent; the service
        // then waits for the relay to close.
        Service service(slot(), { reply("407 X", { "Proxy-Authenticate: NTLM c" }),
                                  reply("200 OK", { "Proxy-Authenticate: carol" }) });
        EXPECT_EQ(ntlm_communicate(connection, nullptr), row.result);
        service.finish();
        ASSERT_EQ(connection->body, held) << "the stage's caller holds the buffer";
        EXPECT_EQ(std::string(held->data, static_cast<size_t>(held->size)), "hello");
        EXPECT_EQ(connection->body_size, 5u);
        // The body is not echoed in anything the relay wrote back to the client.
        EXPECT_EQ(pending_bytes(browser).find("hello"), std::string::npos);
    }
}

// A login stage that runs the relay, as the access section's does.
int relay_stage(CONNECTION_T *connection, Filebuf *)
{
    // The relay's result is dropped and 0 always returned, so only the connection's state carries
    // what the login did.
    ntlm_communicate(connection, nullptr);
    return 0;
}

// Each round trip with the client frees the request that started the
// login: the request stages go on with the one the handshake left, and
// with the connection's body. Under the sanitizers a use of the freed
// request is a report.
TEST_F(HttpauthRelay, RequestStagesGoOnWithTheRequestTheHandshakeLeft)
{
    struct Row {
        const char *label;
        std::string first, next;  // the login lines of the two requests
        std::vector<std::string> replies;
    } rows[] = {
        { "NTLM", "NTLM AAAA", "NTLM BBBB",
          { reply("407 X", { "Proxy-Authenticate: NTLM c" }),
            reply("200 OK", { "Proxy-Authenticate: carol" }) } },
        { "Negotiate", "Negotiate AAAA", "Negotiate BBBB",
          { reply("407 X", { "Proxy-Authenticate: Negotiate c" }),
            reply("200 OK", { "Proxy-Authenticate: carol" }) } },
        { "type 1, then a plain request", "NTLM AAAA", "",
          { reply("407 X", { "Proxy-Authenticate: NTLM c" }) } },
    };
    // Registered as an auth stage for all rows, so process_request runs the relay the way a
    // configured login would.
    processors.Add(relay_stage, PROCESSOR_AUTH);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        connection->authservice_state = 0;
        connection->body->Swap(nullptr);
        // The first request is chunked and the next has Content-Length 5. The checks on chunked,
        // HEADER_LENGTH and content_length therefore show which of the two the stages ended with.
        request(proxy_request(row.first, "Transfer-Encoding: chunked\r\n"));
        send_all(browser, proxy_request(row.next, "Content-Length: 5\r\n") + "hello");
        Service service(slot(), row.replies);
        EXPECT_EQ(process_request(connection, connection->body), 1);
        service.finish();
        // Read only after the stages ran, because the request present before the call was freed
        // during the handshake.
        const HEADER *now = connection->request;
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now->proxy_authorization, row.next.empty() ? nullptr : row.next.c_str());
        EXPECT_EQ(now->chunked, 0);
        EXPECT_TRUE(now->flags & HEADER_LENGTH);
        EXPECT_EQ(now->content_length, 5u);
        EXPECT_EQ(connection->body->size, 5);
        to_client();
    }
    processors.Remove(relay_stage);
}

TEST_F(HttpauthRelay, AStreamedBodyEndsTheExchangeBeforeAChallenge)
{
    request(proxy_request("NTLM AAAA", "Transfer-Encoding: chunked\r\n"));
    // With a streamed body the relay sends no challenge, writes nothing to the client and drops
    // keep-alive.
    connection->flags |= CONN_STREAMED_BODY;
    Service service(slot(), { reply("407 X", { "Proxy-Authenticate: NTLM c" }) });
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 407);
    service.finish();
    EXPECT_EQ(to_client(), "");
    EXPECT_EQ(connection->keepalive_client, 0);
}

TEST_F(HttpauthRelay, AlreadyAuthenticatedTouchesNothing)
{
    // State 2 means already authenticated: the call returns 200 without starting a service. The
    // log line carries the scheme and the request count of 3.
    connection->authservice_state = 2;
    connection->requests = 3;
    connection->auth_scheme = AUTH_SCHEME_NEGOTIATE;
    request(proxy_request("Negotiate AAAA"));
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    EXPECT_EQ(ring_count("error: [IP:10.1.2.3] Negotiate:3 connection already authenticated"), 1);
    EXPECT_EQ(to_client(), "");
}

// The service's name does not resolve, whatever the machine's resolver
// says of it.
HOSTENT *resolve_nothing(const char *)
{
    // Plugged into network_calls.resolve_call, so resolving the service's name always fails.
    return nullptr;
}

TEST_F(HttpauthRelay, UnreachableServiceLeavesTheStateAndChallenges)
{
    network_calls.resolve_call = resolve_nothing;
    // Both the fresh state and the failed one stay as they were; a connection that cannot be made
    // does not set the failed state.
    for (int state : { 0, -1 }) {
        SCOPED_TRACE(state);
        connection->authservice_state = state;
        logbuffer_clear(log_ring());
        request(proxy_request("NTLM AAAA"));
        EXPECT_EQ(ntlm_communicate(connection, nullptr), 407);
        EXPECT_EQ(connection->authservice_state, state);
        EXPECT_EQ(ring_count("error: security: [IP:10.1.2.3] connection failed to " + HOST + ":8080"), 1);
    }
}

TEST_F(HttpauthRelay, OriginFormUsesAuthorizationAnd401)
{
    // An origin-form request with Authorization; the service still receives it as
    // Proxy-Authorization, as round_trip builds.
    request("GET /page HTTP/1.1\r\nHost: proxy.test\r\nAuthorization: NTLM first\r\n\r\n");
    send_all(browser, "GET /page HTTP/1.1\r\nHost: proxy.test\r\nAuthorization: NTLM second\r\n"
                      "Connection: keep-alive\r\n\r\n");
    Service service(slot(), { reply("407 X", { "Proxy-Authenticate: NTLM c2" }),
                              reply("200 OK", { "Proxy-Authenticate: dave" }) });
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    service.finish();
    ASSERT_EQ(service.requests.size(), 2u);
    EXPECT_EQ(service.requests[0], round_trip("10.1.2.3", "NTLM first"));
    EXPECT_EQ(service.requests[1], round_trip("10.1.2.3", "NTLM second"));
    std::string sent = to_client();
    EXPECT_EQ(sent.rfind("HTTP/1.1 401 ", 0), 0u) << sent;
    EXPECT_NE(sent.find("\r\nWWW-Authenticate: NTLM c2\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Proxy-Authenticate"), std::string::npos) << sent;
    size_t lines = 0;
    // Counting starts each search one past the last hit; two lines are expected, one in each 401
    // sent to the client.
    for (size_t at = sent.find("Proxy-support:"); at != std::string::npos;
         at = sent.find("Proxy-support:", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << sent;
}

TEST_F(HttpauthRelay, LongTokensTravelWhole)
{
    // 12000 characters, far above the 4096 maxubuffer, yet it must reach the service whole.
    std::string first = "Negotiate " + std::string(12000, 'A');
    std::string forwarded(4000, '1');
    std::string second = "Negotiate " + std::string(6000, 'B');
    connection->auth_scheme = AUTH_SCHEME_NEGOTIATE;
    request(proxy_request(first));
    send_all(browser, proxy_request(second, "X-Forwarded-For: " + forwarded + "\r\n"));
    Service service(slot(), { reply("407 X", { "Proxy-Authenticate: Negotiate c" }),
                              reply("200 OK", { "Proxy-Authenticate: erin" }) });
    EXPECT_EQ(ntlm_communicate(connection, nullptr), 200);
    service.finish();
    ASSERT_EQ(service.requests.size(), 2u);
    EXPECT_EQ(service.requests[0], round_trip("10.1.2.3", first));
    // The second round trip takes X-Forwarded-For from the client's next request, while the first
    // fell back to the connection's address.
    EXPECT_EQ(service.requests[1], round_trip(forwarded, second));
}

TEST(HttpauthRawValue, LastLineWholeAnyCase)
{
    struct Row {
        const char *text;
        bool found;
        const char *value;
    } rows[] = {
        { "GET / HTTP/1.1\r\nProxy-Authorization: NTLM a\r\n\r\n", true, "NTLM a" },
        { "GET / HTTP/1.1\r\nproxy-authorization:NTLM b \r\n\r\n", true, "NTLM b" },
        { "GET / HTTP/1.1\r\nProxy-Authorization: x\r\nProxy-Authorization: y\r\n\r\n", true,
          "y" },
        { "GET / HTTP/1.1\r\nProxy-Authorization-X: x\r\n\r\n", false, "" },
        { "Proxy-Authorization: first line\r\n\r\n", false, "" },
        { "GET / HTTP/1.1\nProxy-Authorization: bare\n\n", true, "bare" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // found starts as the opposite of the expected value, so the check proves the call wrote
        // it in every row. Per the rows, the last occurrence wins, the name matches in any case,
        // trailing spaces go, a longer name or the first line does not match, and a bare LF ends a
        // line.
        bool found = !row.found;
        EXPECT_EQ(httpauth_raw_value(row.text, "Proxy-Authorization", &found), row.value);
        EXPECT_EQ(found, row.found);
    }
}

}  // namespace
