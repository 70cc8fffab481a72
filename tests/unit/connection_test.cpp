// Connection records: the initial values, the member layout the plug-in
// relies on, and the release done by connection_free and net_close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "perflog.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "test_util.h"

// The object being watched for its release: operator delete notes when it
// goes. Allocation stays with malloc/free so that the sanitizer builds see
// matching pairs.
static void *watched;
// Set by watched_free when the block at watched goes through either operator delete; SetUp clears
// it and watched, because these globals outlive each test.
static bool watched_freed;

// A request for zero bytes still gets a distinct block by asking malloc for one byte. A failed
// malloc throws std::bad_alloc, as the throwing form of operator new must.
void *operator new(size_t size)
{
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Only the address is compared. The null check keeps a delete of nullptr from counting as the
// release while nothing is watched, since watched is nullptr then too.
static void watched_free(void *p)
{
    if (p != nullptr && p == watched)
        watched_freed = true;
    free(p);
}

void operator delete(void *p) noexcept
{
    watched_free(p);
}

// Sized deletes go through the same helper, so a sized deallocation cannot skip the watch.
void operator delete(void *p, size_t) noexcept
{
    watched_free(p);
}

namespace {

// Starting the capture in SetUp means ring_texts sees only the lines logged during the current
// test.
class connection : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        log_capture.start();
        watched = nullptr;
        watched_freed = false;
    }
};

// Offset of a member within the record.
#define AT(member) (reinterpret_cast<const char *>(&c->member) - reinterpret_cast<const char *>(c))

TEST_F(connection, NewRecordHoldsTheInitialValues)
{
    CONNECTION_T *c = connection_new();

    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->authflags, 0u);
    EXPECT_EQ(c->client, nullptr);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(c->prefetch_depth, 0);
    EXPECT_EQ(c->authservice_state, 0);
    EXPECT_EQ(c->ip, nullptr);
    EXPECT_EQ(c->port, 0);
    EXPECT_EQ(c->requests, 0);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(c->keepalive_server, 0);
    EXPECT_EQ(c->server_bytes, 0u);
    // Both allowances start at the largest 32-bit unsigned value. The counters between them
    // (server_bytes, body_size) start at zero.
    EXPECT_EQ(c->download_allowance, 0xFFFFFFFFu);
    EXPECT_EQ(c->body_size, 0u);
    EXPECT_EQ(c->upload_allowance, 0xFFFFFFFFu);
    EXPECT_EQ(c->proxy_authorization, nullptr);
    EXPECT_EQ(c->forward_host, nullptr);
    EXPECT_EQ(c->forward_type, FORWARD_DIRECT);
    // Comparing with the literal as well pins the numeric value of FORWARD_DIRECT, not only its
    // name.
    EXPECT_EQ(c->forward_type, 4);
    EXPECT_EQ(c->user, nullptr);
    EXPECT_EQ(c->authservice_user, nullptr);
    EXPECT_EQ(c->authservice_challenge, nullptr);
    EXPECT_TRUE(c->dn.empty());
    EXPECT_TRUE(c->dirlist.empty());
    EXPECT_EQ(c->proxy_user, nullptr);
    EXPECT_EQ(c->proxy_password, nullptr);
    EXPECT_EQ(c->proxy_domain, nullptr);
    EXPECT_TRUE(c->interface_user.empty());
    EXPECT_TRUE(c->interface_password.empty());
    EXPECT_EQ(c->bypass, 0u);
    EXPECT_EQ(c->url_commands, nullptr);
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_EQ(c->cache_entry, nullptr);
    EXPECT_EQ(c->request, nullptr);
    EXPECT_EQ(c->response, nullptr);
    EXPECT_EQ(c->body, nullptr);
    EXPECT_EQ(c->htmlstream, nullptr);
    EXPECT_TRUE(c->variables.empty());
    EXPECT_EQ(c->userstats, nullptr);
    // Every one of the CATEGORY_SCORES entries must be -1. The streamed index names the entry that
    // fails.
    for (int i = 0; i < CATEGORY_SCORES; i++)
        EXPECT_EQ(c->category_scores[i], -1) << "score " << i;
    // A fresh record's owner is all ones too. FreeClosesPooledSocketsPinnedToItsOwner relies on
    // this value to close nothing.
    EXPECT_EQ(c->server_owner, 0xFFFFFFFFu);

    connection_free(c);
}

// The plug-in reaches the members by their place: they must come in the
// order of the record's table.
TEST_F(connection, MembersLieInTableOrder)
{
    CONNECTION_T *c = connection_new();
    const ptrdiff_t offsets[] = {
        AT(slot), AT(clientid), AT(flags), AT(authflags), AT(client), AT(server),
        AT(prefetch_depth), AT(authservice_state), AT(ip), AT(port), AT(interface),
        AT(requests), AT(keepalive_client), AT(keepalive_server), AT(buffer_deadline),
        AT(server_bytes), AT(download_allowance), AT(body_size), AT(upload_allowance),
        AT(proxy_authorization), AT(forward_host), AT(forward_port), AT(forward_type),
        AT(user), AT(authservice_user), AT(authservice_challenge), AT(dn), AT(dirlist),
        AT(proxy_user), AT(proxy_password), AT(proxy_domain), AT(interface_user),
        AT(interface_password), AT(permissions), AT(bypass), AT(url_commands),
        AT(profiles), AT(cache_entry), AT(request), AT(response), AT(body),
        AT(htmlstream), AT(variables), AT(logentry), AT(userstats), AT(auth_scheme),
        AT(category_scores), AT(server_owner), AT(timeout), AT(keeptimeout),
    };
    // Derived from the array, so adding or removing an AT entry changes the count that is checked
    // next.
    const int count = sizeof(offsets) / sizeof(offsets[0]);

    // ASSERT stops the test if the list no longer has exactly 50 entries, before the order loop
    // runs on a wrong table.
    ASSERT_EQ(count, 50);
    // slot must be the first member, at offset zero.
    EXPECT_EQ(offsets[0], 0);
    // Strictly rising offsets prove the declaration order matches the table. The message is
    // 1-based: i = 2 reports member 3, which is flags.
    for (int i = 1; i < count; i++)
        EXPECT_GT(offsets[i], offsets[i - 1]) << "member " << i + 1 << " of the table";
    // These three members must keep a fixed 4-byte width, whatever their declared types.
    EXPECT_EQ(sizeof(c->clientid), 4u);
    EXPECT_EQ(sizeof(c->server_owner), 4u);
    EXPECT_EQ(sizeof(c->download_allowance), 4u);

    connection_free(c);
}

TEST_F(connection, CloseOfNothingCountsAndLogsNothing)
{
    // The counter is shared by every test, so only the change across the call is checked.
    uint64_t before = performance_log->get(PERF_CONNECTIONS_CLOSED);

    // Even a null record adds one to the closed-connection count. Nothing is logged for it.
    net_close(nullptr);

    EXPECT_EQ(performance_log->get(PERF_CONNECTIONS_CLOSED), before + 1);
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(connection, CloseLogsTheDisconnectAndClosesTheClient)
{
    int pair[2];
    char byte;
    uint64_t before = performance_log->get(PERF_CONNECTIONS_CLOSED);

    // pair[0] becomes the client socket and is owned by the record. pair[1] is kept to watch for
    // the close.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CONNECTION_T *c = connection_new();
    c->client = new Socket(pair[0]);
    // ip is strdup'ed because releasing the record frees it.
    c->ip = strdup("10.1.2.3");
    c->requests = 3;

    net_close(c);

    EXPECT_EQ(performance_log->get(PERF_CONNECTIONS_CLOSED), before + 1);
    std::vector<std::string> lines = ring_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "network: 10.1.2.3 disconnected after making 3 requests");
    // read returns 0 only at end of stream, which needs the record's end of the pair to be closed.
    EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the client must see the end of the stream";
    close(pair[1]);
}

// The system's own fetches have no client: neither path logs a disconnect.
TEST_F(connection, RecordWithoutClientLogsNoDisconnect)
{
    // The first record carries CONN_NOCLIENT | CONN_INTERNAL and goes through connection_free. The
    // second has no flags and no client socket and goes through net_close. Neither may log.
    CONNECTION_T *c = connection_new();
    c->ip = strdup("127.0.0.1");
    c->flags = CONN_NOCLIENT | CONN_INTERNAL;
    connection_free(c);

    c = connection_new();
    c->ip = strdup("127.0.0.1");
    net_close(c);

    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(connection, SharedUserStatsGoWithTheLastRecord)
{
    Stats *stats = new Stats();
    CONNECTION_T *first = connection_new();
    CONNECTION_T *second = connection_new();

    // The test expects count to fall to 1 after the first free, and the object to go only with the
    // second. So New, called under atomlock, must add a reference to the same Stats.
    first->userstats = stats;             // the creator's reference
    pthread_mutex_lock(&atomlock);
    second->userstats = static_cast<Stats *>(stats->New());
    pthread_mutex_unlock(&atomlock);
    // Set after every allocation, so only the deletion of stats can set watched_freed.
    watched = stats;

    connection_free(first);
    EXPECT_FALSE(watched_freed);
    EXPECT_EQ(stats->count, 1);

    connection_free(second);
    EXPECT_TRUE(watched_freed);
}

// Every text and list member is released (the sanitizer build checks that
// nothing leaks).
TEST_F(connection, FreeReleasesTextsAndLists)
{
    // No expectation follows the free. Any text, list or map member left unreleased shows up as a
    // leak in the leak-checking build.
    CONNECTION_T *c = connection_new();

    c->ip = strdup("1.2.3.4");
    c->interface = strdup("5.6.7.8");
    c->user = strdup("u@1.2.3.4");
    c->authservice_user = strdup("a");
    c->authservice_challenge = strdup("b");
    c->forward_host = strdup("peer");
    c->proxy_user = strdup("pu");
    c->proxy_password = strdup("pp");
    c->proxy_domain = strdup("pd");
    c->proxy_authorization = strdup("Basic x");
    c->dn.append("cn=x");
    c->dirlist.append("staff");
    c->profiles.append("p");
    c->variables["IP"] = "1.2.3.4";
    c->interface_user = "admin";
    // The log entry's client text is set through logentry_set, so the release of the log entry is
    // exercised as well.
    logentry_set(&c->logentry.client, "1.2.3.4");

    connection_free(c);
}

// What belongs to the request is released by the end of the request, never
// by connection_free.
TEST_F(connection, FreeLeavesTheRequestRecordsAlone)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    CONNECTION_T *c = connection_new();
    Socket *server = new Socket(pair[0]);
    HEADER *request = new HEADER();
    Filebuf *body = new Filebuf();
    c->server = server;
    c->request = request;
    c->body = body;

    // Watching the header shows that connection_free does not delete it.
    watched = request;
    connection_free(c);
    EXPECT_FALSE(watched_freed);

    // The write succeeds only while pair[0] is still open. The test then deletes the three objects
    // itself and closes the peer end.
    EXPECT_EQ(write(server->fd, "x", 1), 1) << "the server socket must still be open";
    delete server;
    delete request;
    delete body;
    close(pair[1]);
}

// Server sockets pinned to the closing client go with it; the others stay.
TEST_F(connection, FreeClosesPooledSocketsPinnedToItsOwner)
{
    // The pool is shared with the rest of the process. Of the four sockets, two are pinned to
    // owner 7, one to owner 8 and one to SERVERPOOL_ANY_OWNER.
    ServerPool *pool = serverpool_get();
    int pairs[4][2];
    const uint32_t owners[4] = { 7, 8, 7, SERVERPOOL_ANY_OWNER };

    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[i]), 0);
        pool->Add(new Socket(pairs[i][0]), "http", "origin.test", 80, nullptr, nullptr,
                  owners[i]);
    }

    // Freeing a record whose server_owner is still all ones must leave all four sockets open.
    CONNECTION_T *shared = connection_new();
    connection_free(shared);     // all ones: nothing is closed
    CONNECTION_T *c = connection_new();
    // Only sockets 0 and 2 carry owner 7, so only those two should be closed by this free.
    c->server_owner = 7;
    connection_free(c);

    for (int i = 0; i < 4; i++) {
        char byte;
        // With MSG_DONTWAIT, 0 means the pool's end was closed. -1 means the socket is still open
        // and has nothing to read.
        int rc = static_cast<int>(recv(pairs[i][1], &byte, 1, MSG_DONTWAIT));
        if (owners[i] == 7)
            EXPECT_EQ(rc, 0) << "socket " << i << " pinned to 7 must be closed";
        else
            EXPECT_EQ(rc, -1) << "socket " << i << " must stay open";
    }

    // The list is read under the pool's mutex because the pool is shared.
    pthread_mutex_lock(&pool->mutex);
    int left = 0, pinned = 0;
    for (serverpool_t *entry : pool->list) {
        left++;
        if (entry->owner == 7)
            pinned++;
    }
    pthread_mutex_unlock(&pool->mutex);
    EXPECT_EQ(pinned, 0);
    // The two entries left are those for owner 8 and SERVERPOOL_ANY_OWNER.
    EXPECT_EQ(left, 2);

    // The remaining entries are passed to CloseMyTunnel(8) and Clean(1) before the peer ends are
    // closed, because the pool outlives this test.
    pool->CloseMyTunnel(8);
    pool->Clean(1);
    for (int i = 0; i < 4; i++)
        close(pairs[i][1]);
}

} // namespace
