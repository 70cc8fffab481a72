// The internal HTTP fetch against a small python3 HTTP server started by
// the test (tests/peers/fetch_server.py): statuses and bodies, the request
// bytes, Basic credentials, reuse of a kept-alive socket through the
// server pool, bodies that break off or are too long, replies that are no
// HTTP, a silent server and a refused port.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../peers/scripted_peer.h"
#include "base64.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "forward.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "httpfetch.h"
#include "misc.h"
#include "serverpool.h"
#include "socket.h"
#include "test_fetch_server.h"
#include "test_sections.h"
#include "test_util.h"
#include "xml.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the pool's mutex only around reading the list size, so the count is never read while
// another thread changes the list. Tests use it to see whether a fetch left its socket pooled.
size_t pool_entries()
{
    ServerPool *pool = serverpool_get();
    pthread_mutex_lock(&pool->mutex);
    size_t n = pool->list.size();
    pthread_mutex_unlock(&pool->mutex);
    return n;
}

// Counts overlapping hits too, since each search restarts one character past the last one; for
// example "aaa" searched for "aa" gives 2.
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class http_fetch_test : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a socket the server has already closed returns an error
    // instead of ending the whole test process, which the broken-reply cases depend on.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // A port of zero or less means the server never started; ASSERT stops this test before any
        // fetch is tried.
        ASSERT_GT(server.port, 0);
        // Cleaning the pool before and after each test is what lets counts such as the single
        // entry expected after a first fetch hold, whatever earlier tests left behind.
        serverpool_get()->Clean(1);
    }
    void TearDown() override { serverpool_get()->Clean(1); }

    // Fetches path with a wait of one second; the response or null.
    HTTPRESPONSE *fetch(const std::string &path, HTTP_HEADER_LIST *lines = nullptr)
    {
        // The URL is freed here once the fetch returns; the response belongs to the caller, who
        // passes it to httpresponse_free.
        URL *url = url_parse(server.url(path).c_str());
        EXPECT_NE(url, nullptr);
        // EXPECT is used because ASSERT cannot return a pointer; returning null lets the caller's
        // own null checks report the failure.
        if (url == nullptr)
            return nullptr;
        HTTPRESPONSE *response = http_fetch_wait(url, lines, 1);
        url_free(url);
        return response;
    }

    // Each path gives no response and leaves no socket in the pool.
    void expect_nothing_unpooled(const std::vector<const char *> &paths)
    {
        for (const char *path : paths) {
            SCOPED_TRACE(path);
            HTTPRESPONSE *response = fetch(path);
            EXPECT_EQ(response, nullptr);
            // The pool is checked after every path, not just at the end, so one failing path
            // cannot hide behind another.
            httpresponse_free(response);
            EXPECT_EQ(pool_entries(), 0u);
        }
    }

    FetchServer server;
};

std::string body_of(const HTTPRESPONSE *response)
{
    // An empty body may carry null data, so "" is used instead; with size 0 the /empty case then
    // yields an empty string.
    return std::string(response->body->data != nullptr ? response->body->data : "",
                       (size_t)response->body->size);
}

} // namespace

TEST_F(http_fetch_test, StatusAndBodyOfAnyStatus)
{
    struct Case {
        const char *path;
        int status;
        const char *body;
    } cases[] = {
        {"/ok", 200, "hello"},
        {"/missing", 404, "nope"},
        {"/empty", 200, ""},
        {"/chunked", 200, "hello world"},
        {"/close", 200, "until close"},
        // A chunk size line of 200 characters (leading zeros).
        {"/longsize", 200, "hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        HTTPRESPONSE *response = fetch(c.path);
        ASSERT_NE(response, nullptr);
        // The header is checked before its status is read, so a response without a header fails
        // cleanly instead of crashing.
        ASSERT_NE(response->header, nullptr);
        EXPECT_EQ(response->header->status, c.status);
        EXPECT_EQ(body_of(response), c.body);
        httpresponse_free(response);
    }
    HTTPRESPONSE *response = fetch("/ok");
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(response->header->last_modified, "Sat, 12 Dec 2026 10:00:00 GMT");
    httpresponse_free(response);
    // Freeing null must do nothing; later helpers free responses that may be null.
    httpresponse_free(nullptr);
}

TEST_F(http_fetch_test, RequestBytesInOriginForm)
{
    HTTPRESPONSE *response = fetch("/ok?x=1");
    httpresponse_free(response);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string &head = requests[0].second;
    // rfind at position 0 tests only the start of the head. The request line must come first and
    // keep the query in origin form, with no scheme or host.
    EXPECT_EQ(head.rfind("GET /ok?x=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(count_of(head, "User-Agent:"), 1) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: " HTTPFETCH_USER_AGENT "\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"),
              std::string::npos) << head;
    // The URL carries no user or password, so no Authorization line may be sent.
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;

    // Given lines replace the User-Agent line.
    HTTP_HEADER_LIST lines;
    // This one given line is enough to drop the default User-Agent line, as checked below.
    lines.push_back(HTTP_HEADER{1, "X-Test", "given"});
    httpresponse_free(fetch("/ok", &lines));
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].second.find("\r\nX-Test: given\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].second.find("User-Agent"), std::string::npos);
}

TEST_F(http_fetch_test, BasicCredentialsFromTheUrl)
{
    struct Case {
        const char *user;
        const char *password;
        const char *plain;
    } cases[] = {
        {"user", nullptr, "user:"},
        {"user", "secret", "user:secret"},
        {"a:b", "c", "a:b:c"},
        {nullptr, "only", ":only"},
    };
    // Counts the requests the server should have seen so far; each case adds exactly one.
    size_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain);
        URL *url = url_parse(server.url("/ok").c_str());
        ASSERT_NE(url, nullptr);
        // The plain column shows the expected joining: a missing password leaves nothing after the
        // colon, a missing user leaves nothing before it, and a colon inside the user is sent as
        // is.
        url->user = c.user ? strdup(c.user) : nullptr;
        url->password = c.password ? strdup(c.password) : nullptr;
        HTTPRESPONSE *response = http_fetch_wait(url, nullptr, 1);
        url_free(url);
        ASSERT_NE(response, nullptr);
        httpresponse_free(response);

        // 64 bytes is ample. The longest plain, "user:secret", is 11 bytes, which becomes 4 groups
        // of 4, so 16 characters plus the terminator.
        char encoded[64];
        to64frombits(encoded, c.plain, (int)strlen(c.plain));
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), ++index);
        EXPECT_NE(requests.back().second.find(std::string("\r\nAuthorization: Basic ") + encoded +
                                              "\r\n"),
                  std::string::npos) << requests.back().second;
    }
}

TEST_F(http_fetch_test, KeptAliveSocketIsPooledAndReused)
{
    HTTPRESPONSE *first = fetch("/ok");
    ASSERT_NE(first, nullptr);
    httpresponse_free(first);
    EXPECT_EQ(pool_entries(), 1u);

    HTTPRESPONSE *second = fetch("/missing");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->header->status, 404);
    httpresponse_free(second);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal first members for both requests are what this test takes to show that the second fetch
    // went over the pooled socket.
    EXPECT_EQ(requests[0].first, requests[1].first);
    // Still one entry, not two, because the reused socket is returned to the pool instead of a new
    // one being added.
    EXPECT_EQ(pool_entries(), 1u);
}

TEST_F(http_fetch_test, BrokenOrOverlongBodiesGiveNothingAndAreNotPooled)
{
    // Each reply breaks off or passes a bound. A failed reply must also leave the pool empty, so a
    // later fetch cannot pick up a socket left partway through a reply.
    expect_nothing_unpooled({"/short", "/badchunk", "/negchunk", "/hugechunk", "/big"});
}

TEST_F(http_fetch_test, RepliesThatAreNoHttpGiveNothing)
{
    // A 20 KB header is over the header reader's bound.
    expect_nothing_unpooled({"/garbage", "/status0", "/longstatus", "/bigheader"});
}

TEST(http_fetch_peers, SilentServerClosingServerAndRefusedPort)
{
    // This test is not part of the fixture, so it ignores SIGPIPE itself.
    signal(SIGPIPE, SIG_IGN);
    {
        // Each block scopes its server, so each server's lifetime ends before the next case
        // starts.
        FetchServer silent("silent");
        ASSERT_GT(silent.port, 0);
        URL *url = url_parse(silent.url("/ok").c_str());
        auto start = Clock::now();
        HTTPRESPONSE *response = http_fetch_wait(url, nullptr, 1);
        double took = seconds_since(start);
        EXPECT_EQ(response, nullptr);
        // With a one-second wait, the five-second bound shows that the wait, not the silent
        // server, ends the fetch.
        EXPECT_LT(took, 5.0);
        url_free(url);
    }
    {
        FetchServer closing("close");
        ASSERT_GT(closing.port, 0);
        URL *url = url_parse(closing.url("/ok").c_str());
        auto start = Clock::now();
        EXPECT_EQ(http_fetch_wait(url, nullptr, 1), nullptr);
        EXPECT_LT(seconds_since(start), 5.0);
        url_free(url);
    }
    {
        // Nothing should be listening on this port, so the connect is refused. Even without an
        // explicit wait, the failure must come within a second.
        int port = peers::free_port();
        URL *url = url_parse(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
        auto start = Clock::now();
        EXPECT_EQ(http_fetch(url, nullptr), nullptr);
        EXPECT_LT(seconds_since(start), 1.0);
        url_free(url);
    }
    {
        // "https" has no port of its own here: no connection is tried.
        URL *url = url_parse("https://127.0.0.1/");
        ASSERT_NE(url, nullptr);
        auto start = Clock::now();
        EXPECT_EQ(http_fetch(url, nullptr), nullptr);
        EXPECT_LT(seconds_since(start), 1.0);
        url_free(url);
    }
    // A null URL gives null without any attempt.
    EXPECT_EQ(http_fetch(nullptr, nullptr), nullptr);
}

TEST_F(http_fetch_test, ForwardRulesAreNotUsed)
{
    ASSERT_NO_FATAL_FAILURE(sections_conf_load());
    config_startup = false;
    general_section = new GeneralSection();
    forward_section = new ForwardSection();
    *forward_section->enabled = 1;

    // One rule sending every HTTP request to a peer proxy that is not there.
    int dead = peers::free_port();
    // The rule is filled in by field index on the first subsection. update runs under the write
    // lock, so readers never see a half-built rule list.
    Subsection &subsection = forward_section->subsections[0];
    Item item(subsection);
    item.fields[0].ivalue = 1;
    item.fields[4].text = "127.0.0.1";
    item.fields[8].ivalue = dead;
    item.fields[11].ivalue = FORWARD_HTTP_PROXY;
    item.fields[12].ivalue = FORWARD_PROTOCOL_HTTP;
    subsection.items.push_back(item);
    forward_section->write_lock();
    forward_section->update();
    forward_section->unlock();

    // The rule applies to a client's request...
    CONNECTION_T *connection = connection_new();
    connection->ip = strdup("127.0.0.1");
    URL *url = url_parse(server.url("/ok").c_str());
    ASSERT_NE(url, nullptr);
    connection->request = header_new();
    connection->request->type = HEADER_PROXY_REQUEST;
    connection->request->method = strdup("GET");
    connection->request->scheme = strdup("http");
    connection->request->host = strdup("127.0.0.1");
    connection->request->port = server.port;
    connection->request->path = strdup("/ok");
    header_complete(connection->request);
    forward_section->forward_do(connection);
    // Shows the rule really matches: the forward type and the dead port are copied onto the
    // connection.
    EXPECT_EQ(connection->forward_type, FORWARD_HTTP_PROXY);
    EXPECT_EQ(connection->forward_port, dead);
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);

    // ...but the fetch goes to the server itself.
    HTTPRESPONSE *response = http_fetch_wait(url, nullptr, 1);
    url_free(url);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->header->status, 200);
    httpresponse_free(response);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second.rfind("GET /ok HTTP/1.1\r\n", 0), 0u);

    // The globals are deleted and nulled so that later tests start without this forward
    // configuration.
    delete forward_section;
    forward_section = nullptr;
    delete general_section;
    general_section = nullptr;
    sectionxml.reset();
}
