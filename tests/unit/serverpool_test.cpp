// Server pool: adding with eviction and the "inadequate" warning, matching
// on route, owner and credentials, cleaning by age and position, pinned
// sockets, the cleaner thread and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "general.h"
#include "global.h"
#include "log.h"
#include "perflog.h"
#include "serverpool.h"
#include "socket.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

const uint32_t ANY = SERVERPOOL_ANY_OWNER;

std::atomic<time_t> fake_now{1700000000};

time_t fake_clock(void)
{
    return fake_now.load();
}

// The general section the pool reads its size and time-out from; made once
// for the binary and never freed, as at run time.
GeneralSection *test_general(void)
{
    static GeneralSection *section = new GeneralSection();
    return section;
}

void set_option(int position, int value)
{
    GeneralSection *section = test_general();
    section->write_lock();
    section->options[position].ivalue = value;
    section->options[position].text = std::to_string(value);
    section->unlock();
}

// A pool on the fake clock with sockets over socketpairs. The test keeps
// the far end of each pair to see whether the pool closed its socket.
class serverpool : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_section = general_section;
        general_section = test_general();
        set_option(GENERAL_OPTION_POOLSIZE, 20);
        set_option(GENERAL_OPTION_POOLTIMEOUT, 60);
        serverpool_clock = fake_clock;
        fake_now = 1700000000;
        warn_level = 0;
        saved_level = loglevel;
        saved_daemonize = daemonize;
        daemonize = 0; // foreground: the selected lines go to standard output
        pool = new ServerPool();
    }

    void TearDown() override
    {
        delete pool;
        for (int fd : peers)
            close(fd);
        loglevel = saved_level;
        daemonize = saved_daemonize;
        serverpool_clock = saved_clock;
        general_section = saved_section;
    }

    // A socket on one end of a new socketpair; *peer gets the other end.
    Socket *make_socket(int *peer = nullptr)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peers.push_back(fds[1]);
        if (peer != nullptr)
            *peer = fds[1];
        return new Socket(fds[0]);
    }

    // Adds a new socket for the route and returns the far end of its pair.
    int add(const char *scheme, const char *host, int port, const char *user,
            const char *password, uint32_t owner = ANY)
    {
        int peer;
        pool->Add(make_socket(&peer), scheme, host, port, user, password, owner);
        return peer;
    }

    int add_http(const char *host = "example.com", uint32_t owner = ANY)
    {
        return add("http", host, 80, nullptr, nullptr, owner);
    }

    // Whether the pool closed the socket of this far end.
    static bool closed(int peer)
    {
        struct pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return false;
        char c;
        return read(peer, &c, 1) == 0;
    }

    int entries()
    {
        pthread_mutex_lock(&pool->mutex);
        int n = (int)pool->list.size();
        pthread_mutex_unlock(&pool->mutex);
        return n;
    }

    // Runs f with standard output captured; returns what it printed.
    template <typename F> std::string capture(F f)
    {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    static int occurrences(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            n++;
        return n;
    }

    ServerPool *pool = nullptr;
    std::vector<int> peers;
    GeneralSection *saved_section = nullptr;
    time_t (*saved_clock)(void) = serverpool_clock;
    uint32_t saved_level = 0;
    int saved_daemonize = 0;
};

const char *WARNING = "Connection Pool: size:";

TEST_F(serverpool, FullPoolDropsOldestAndWarnsOncePerCountUntilCleaned)
{
    set_option(GENERAL_OPTION_POOLSIZE, 2);
    int first = add_http(), second = add_http();

    int third = -1;
    std::string out = capture([&] { third = add("http", "example.com", 80, "u", "pw"); });
    EXPECT_TRUE(closed(first));
    EXPECT_FALSE(closed(second));
    EXPECT_FALSE(closed(third));
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(warn_level, 2);
    // category 0, with the count and the new entry's credentials in clear
    EXPECT_NE(out.find("advice: Connection Pool: size:2 is inadequate, users accessing "
                       "http://u:pw@example.com:80 could report problems, consider "
                       "increasing this, else reduce Connection Pool Timeout\n"),
              std::string::npos) << out;

    out = capture([&] { add_http(); });
    EXPECT_EQ(occurrences(out, WARNING), 0) << out;
    EXPECT_TRUE(closed(second));

    pool->Clean(0);
    EXPECT_EQ(warn_level, 0);
    out = capture([&] { add_http(); });
    EXPECT_EQ(occurrences(out, WARNING), 1) << out;
    EXPECT_EQ(entries(), 2);
}

// The advice names the route that overflowed the pool: scheme, host and
// port, with the URL's login only when the request carried a user.
TEST_F(serverpool, AdviceNamesTheOriginsHostAndPort)
{
    struct Row {
        const char *label, *scheme, *host;
        int port;
        const char *user, *password, *route;
    };
    const Row rows[] = {
        {"no login", "http", "origin.example", 8000, nullptr, nullptr,
         "http://origin.example:8000"},
        {"password without user", "http", "127.0.0.1", 80, nullptr, "pw",
         "http://127.0.0.1:80"},
        {"user and password", "ftp", "files.example", 21, "u", "pw",
         "ftp://u:pw@files.example:21"},
        {"user without password", "ftp", "files.example", 2121, "u", nullptr,
         "ftp://u@files.example:2121"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        set_option(GENERAL_OPTION_POOLSIZE, 1);
        warn_level = 0;
        add_http();
        std::string out = capture(
            [&] { add(row.scheme, row.host, row.port, row.user, row.password); });
        EXPECT_NE(out.find(std::string("users accessing ") + row.route
                           + " could report problems"),
                  std::string::npos) << out;
        EXPECT_EQ(out.find("(null)"), std::string::npos) << out;
        pool->Clean(1);
    }
}

// Whether the far end sees its socket closed: a hang-up, an end of stream
// or a reset (a socket closed with input unread).
bool hung_up(int peer)
{
    struct pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    char c;
    return (p.revents & POLLHUP) || read(peer, &c, 1) <= 0;
}

// A socket that still holds or receives anything of an earlier answer is
// closed, never pooled or handed out.
TEST_F(serverpool, SocketsWithInputLeftAreNeverPooledOrTaken)
{
    const char SURPLUS[] = "56789ABCDEF";
    const struct {
        const char *label;
        bool pushed;       // surplus left in the socket's own buffer
        bool before_add;   // the far end writes (or shuts) before Add
        bool shut;         // the far end shuts its sending side instead
        bool kept;
    } cases[] = {
        { "surplus in the buffer after a length-framed body", true, false, false, false },
        { "surplus unread after a chunked body", false, true, false, false },
        { "the server closed before the socket was pooled", false, true, true, false },
        { "bytes arriving while the socket is idle in the pool", false, false, false, false },
        { "the server closed while the socket is idle in the pool", false, false, true, false },
        { "nothing left: pooled and taken", false, false, false, true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        int peer;
        Socket *socket = make_socket(&peer);
        if (c.pushed)
            socket->PushFront(SURPLUS, sizeof(SURPLUS) - 1);
        auto send_surplus = [&] {
            if (c.shut) {
                shutdown(peer, SHUT_WR);
            } else if (!c.pushed) {
                ASSERT_EQ(write(peer, SURPLUS, sizeof(SURPLUS) - 1),
                          static_cast<ssize_t>(sizeof(SURPLUS) - 1));
            }
        };
        if (c.before_add)
            send_surplus();
        pool->Add(socket, "http", "example.com", 80, nullptr, nullptr, ANY);
        if (!c.before_add && !c.kept)
            send_surplus();
        Socket *taken = pool->Find("http", "example.com", 80, nullptr, nullptr, ANY);
        EXPECT_EQ(taken != nullptr, c.kept);
        EXPECT_EQ(entries(), 0);
        if (taken != nullptr) {
            EXPECT_EQ(taken, socket);
            delete taken;
        } else {
            EXPECT_TRUE(hung_up(peer));
        }
    }
}

// An FTP control connection's late reply is skipped by the next command's
// wait: such a connection stays pooled.
TEST_F(serverpool, FtpControlConnectionWithALateReplyIsKept)
{
    int peer;
    Socket *socket = make_socket(&peer);
    pool->Add(socket, "ftp", "example.com", 21, "u", "p", ANY);
    ASSERT_EQ(write(peer, "226 Transfer complete\r\n", 23), 23);
    EXPECT_EQ(pool->Find("ftp", "example.com", 21, "u", "p", ANY), socket);
    delete socket;
}

// The check of a taken socket asks the kernel; it is made with the pool's
// mutex released, so other workers add and take meanwhile.
ServerPool *checked_pool;
int checks_with_mutex_free;
int poll_trying_the_mutex(struct pollfd *fds, nfds_t count, int timeout)
{
    if (pthread_mutex_trylock(&checked_pool->mutex) == 0) {
        checks_with_mutex_free++;
        pthread_mutex_unlock(&checked_pool->mutex);
    }
    return compat_calls_default.poll_call(fds, count, timeout);
}

// A stale entry (input arrived while idle) is closed and the next match
// taken; each check is made with the mutex free.
TEST_F(serverpool, AStaleEntryIsSkippedForTheNextMatch)
{
    int stale_peer;
    Socket *stale = make_socket(&stale_peer);
    Socket *fresh = make_socket();
    pool->Add(stale, "http", "example.com", 80, nullptr, nullptr, ANY);
    pool->Add(fresh, "http", "example.com", 80, nullptr, nullptr, ANY);
    ASSERT_EQ(write(stale_peer, "x", 1), 1);
    checked_pool = pool;
    checks_with_mutex_free = 0;
    compat_calls.poll_call = poll_trying_the_mutex;
    Socket *taken = pool->Find("http", "example.com", 80, nullptr, nullptr, ANY);
    compat_calls = compat_calls_default;
    EXPECT_EQ(taken, fresh);
    EXPECT_EQ(checks_with_mutex_free, 2);  // the stale one, then the fresh one
    EXPECT_TRUE(hung_up(stale_peer));
    EXPECT_EQ(entries(), 0);
    delete taken;
}

TEST_F(serverpool, PoolSizeZeroBehavesAsOne)
{
    set_option(GENERAL_OPTION_POOLSIZE, 0);
    int a = add_http(), b = add_http(), c = add_http();
    EXPECT_TRUE(closed(a));
    EXPECT_TRUE(closed(b));
    EXPECT_FALSE(closed(c));
    EXPECT_EQ(entries(), 1);
}

TEST_F(serverpool, FindHandsBackTheSameSocketAndForgetsIt)
{
    int peer;
    Socket *socket = make_socket(&peer);
    pool->Add(socket, "http", "example.com", 80, nullptr, nullptr, ANY);
    add_http("other.example");

    Socket *found = pool->Find("http", "example.com", 80, nullptr, nullptr, ANY);
    EXPECT_EQ(found, socket);
    EXPECT_EQ(entries(), 1);
    pthread_mutex_lock(&pool->mutex);
    for (serverpool_t *entry : pool->list)
        EXPECT_NE(entry->socket, socket);
    pthread_mutex_unlock(&pool->mutex);
    EXPECT_FALSE(closed(peer));

    // the caller owns it now: a clean pass cannot touch it
    pool->Clean(1);
    EXPECT_FALSE(closed(peer));
    EXPECT_EQ(pool->Find("http", "example.com", 80, nullptr, nullptr, ANY), nullptr);
    delete found;
    EXPECT_TRUE(closed(peer));
}

TEST_F(serverpool, FindTakesTheOldestMatch)
{
    int peer_old, peer_new;
    Socket *older = make_socket(&peer_old);
    Socket *newer = make_socket(&peer_new);
    pool->Add(older, "http", "example.com", 80, nullptr, nullptr, ANY);
    pool->Add(newer, "http", "example.com", 80, nullptr, nullptr, ANY);
    Socket *first = pool->Find("http", "example.com", 80, nullptr, nullptr, ANY);
    Socket *second = pool->Find("http", "example.com", 80, nullptr, nullptr, ANY);
    EXPECT_EQ(first, older);
    EXPECT_EQ(second, newer);
    delete first;
    delete second;
}

// One pooled entry against one request, on a fresh pool per row.
struct match_row {
    const char *entry_scheme, *entry_host;
    int entry_port;
    const char *entry_user, *entry_password;
    const char *scheme, *host;
    int port;
    const char *user, *password;
    bool hit;
};

TEST_F(serverpool, MatchingTable)
{
    const match_row rows[] = {
        // scheme and host without regard to case; ports exactly
        {"http", "example.com", 80, nullptr, nullptr, "HTTP", "example.com", 80, nullptr, nullptr, true},
        {"http", "example.com", 80, nullptr, nullptr, "http", "Example.COM", 80, nullptr, nullptr, true},
        {"http", "example.com", 80, nullptr, nullptr, "http", "example.com", 8080, nullptr, nullptr, false},
        {"http", "example.com", 80, nullptr, nullptr, "https", "example.com", 80, nullptr, nullptr, false},
        {"http", "example.com", 80, nullptr, nullptr, "http", "example.org", 80, nullptr, nullptr, false},
        // credentials byte for byte
        {"ftp", "h", 21, "bob", "x", "ftp", "h", 21, "bob", "x", true},
        {"ftp", "h", 21, "Bob", "x", "ftp", "h", 21, "bob", "x", false},
        {"ftp", "h", 21, "bob", "Secret", "ftp", "h", 21, "bob", "secret", false},
        {"ftp", "h", 21, "bob", "x", "FTP", "H", 21, "bob", "x", true},
        // a user needs a password on both sides
        {"ftp", "h", 21, "a", nullptr, "ftp", "h", 21, "a", "b", false},
        {"ftp", "h", 21, "a", "b", "ftp", "h", 21, "a", nullptr, false},
        {"ftp", "h", 21, "a", nullptr, "ftp", "h", 21, "a", nullptr, false},
        // users on one side only
        {"ftp", "h", 21, nullptr, nullptr, "ftp", "h", 21, "a", "b", false},
        {"ftp", "h", 21, "a", "b", "ftp", "h", 21, nullptr, nullptr, false},
        // no user: passwords compare only when both have one
        {"http", "h", 80, nullptr, "pw", "http", "h", 80, nullptr, nullptr, true},
        {"http", "h", 80, nullptr, nullptr, "http", "h", 80, nullptr, "pw", true},
        {"http", "h", 80, nullptr, "pw", "http", "h", 80, nullptr, "pw", true},
        {"http", "h", 80, nullptr, "pw", "http", "h", 80, nullptr, "PW", false},
    };

    int n = 0;
    for (const match_row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        ServerPool rowpool;
        int peer;
        Socket *socket = make_socket(&peer);
        rowpool.Add(socket, r.entry_scheme, r.entry_host, r.entry_port,
                    r.entry_user, r.entry_password, ANY);
        Socket *found = rowpool.Find(r.scheme, r.host, r.port, r.user, r.password, ANY);
        EXPECT_EQ(found != nullptr, r.hit);
        EXPECT_EQ(rowpool.list.size(), r.hit ? 0u : 1u);
        delete found;
    }
}

TEST_F(serverpool, PinnedEntryServesOnlyItsClientAndSurvivesCleaning)
{
    std::string out;
    int peer = -1;
    out = capture([&] { peer = add_http("example.com", 7); });
    EXPECT_NE(out.find("advice: debug: added secured socket [7] to pool: example.com:80\n"),
              std::string::npos) << out;
    out = capture([&] { add_http(); });
    EXPECT_EQ(out.find("added secured socket"), std::string::npos) << out;

    EXPECT_EQ(pool->Find("http", "example.com", 80, nullptr, nullptr, 8), nullptr);

    fake_now += 3600;
    pool->Clean(0);
    pool->Clean(1);
    EXPECT_EQ(entries(), 1);
    EXPECT_FALSE(closed(peer));
    // an unpinned request never gets it
    EXPECT_EQ(pool->Find("http", "example.com", 80, nullptr, nullptr, ANY), nullptr);

    EXPECT_EQ(pool->CloseMyTunnel(7), 1);
    EXPECT_TRUE(closed(peer));
    EXPECT_EQ(entries(), 0);
}

TEST_F(serverpool, PinnedEntryIsFoundByItsOwner)
{
    int peer;
    Socket *socket = make_socket(&peer);
    pool->Add(socket, "http", "example.com", 80, nullptr, nullptr, 7);
    Socket *found = pool->Find("http", "example.com", 80, nullptr, nullptr, 7);
    EXPECT_EQ(found, socket);
    delete found;
}

TEST_F(serverpool, CloseMyTunnelReturnsTheNumberDropped)
{
    int mine[3];
    for (int &peer : mine)
        peer = add_http("example.com", 7);
    int other = add_http("example.com", 8);
    int open = add_http();

    EXPECT_EQ(pool->CloseMyTunnel(ANY), 0);
    EXPECT_EQ(entries(), 5);

    EXPECT_EQ(pool->CloseMyTunnel(7), 3);
    for (int peer : mine)
        EXPECT_TRUE(closed(peer));
    EXPECT_FALSE(closed(other));
    EXPECT_FALSE(closed(open));
    EXPECT_EQ(pool->CloseMyTunnel(7), 0);
    EXPECT_EQ(entries(), 2);
}

TEST_F(serverpool, CleanDropsEntriesAtTheTimeOut)
{
    set_option(GENERAL_OPTION_POOLTIMEOUT, 60);
    int old_peer = add_http();
    fake_now += 1;
    int young_peer = add_http();

    fake_now += 58; // the first is 59 s old
    pool->Clean(0);
    EXPECT_FALSE(closed(old_peer));

    fake_now += 1; // exactly the time-out
    pool->Clean(0);
    EXPECT_TRUE(closed(old_peer));
    EXPECT_FALSE(closed(young_peer));
    EXPECT_EQ(entries(), 1);

    pool->Clean(1);
    EXPECT_TRUE(closed(young_peer));
    EXPECT_EQ(entries(), 0);
}

TEST_F(serverpool, CleanKeepsPositionsZeroToPoolSizeCountingPinnedOnes)
{
    int pinned = add_http("example.com", 7);
    int unpinned[4];
    for (int &peer : unpinned)
        peer = add_http();

    // positions 0 (pinned) and 1 stay, 2-4 go
    set_option(GENERAL_OPTION_POOLSIZE, 1);
    loglevel |= LOG_DEBUG;
    std::string out = capture([&] { pool->Clean(0); });
    EXPECT_NE(out.find("debug: connection pool: deleted: 3 of 5 connections\n"),
              std::string::npos) << out;
    EXPECT_FALSE(closed(pinned));
    EXPECT_FALSE(closed(unpinned[0]));
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(closed(unpinned[i])) << i;

    // pool size + 1 unpinned entries survive a pass
    ServerPool wide;
    set_option(GENERAL_OPTION_POOLSIZE, 5);
    for (int i = 0; i < 5; i++)
        wide.Add(make_socket(), "http", "h", 80, nullptr, nullptr, ANY);
    set_option(GENERAL_OPTION_POOLSIZE, 2);
    wide.Clean(0);
    EXPECT_EQ(wide.list.size(), 3u);
}

TEST_F(serverpool, HitAndMissLines)
{
    loglevel |= LOG_DEBUG;
    std::string out = capture([&] {
        EXPECT_EQ(pool->Find("http", "example.com", 80, nullptr, nullptr, ANY), nullptr);
    });
    EXPECT_NE(out.find("debug: Connection Pool: miss: http://(null):*@example.com:80 \n"),
              std::string::npos) << out;

    add("ftp", "h", 21, "bob", "secret");
    Socket *found = nullptr;
    out = capture([&] { found = pool->Find("ftp", "h", 21, "bob", "secret", ANY); });
    ASSERT_NE(found, nullptr);
    delete found;
    EXPECT_NE(out.find("debug: Connection Pool: hit: ftp://bob:*@h:21 \n"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;

    // without the debug bit neither line is written
    loglevel &= ~(uint32_t)LOG_DEBUG;
    out = capture([&] { pool->Find("http", "example.com", 80, nullptr, nullptr, ANY); });
    EXPECT_EQ(out.find("Connection Pool"), std::string::npos) << out;
}

TEST_F(serverpool, HitCounterAndPoolSizeCounter)
{
    uint64_t hits = performance_log->get(PERF_CONNECTION_POOL_HIT);
    EXPECT_EQ(pool->Find("http", "example.com", 80, nullptr, nullptr, ANY), nullptr);
    EXPECT_EQ(performance_log->get(PERF_CONNECTION_POOL_HIT), hits);

    add_http();
    Socket *found = pool->Find("http", "example.com", 80, nullptr, nullptr, ANY);
    ASSERT_NE(found, nullptr);
    delete found;
    EXPECT_EQ(performance_log->get(PERF_CONNECTION_POOL_HIT), hits + 1);

    // a pass records the count it found, before dropping
    add_http();
    add_http();
    add_http("example.com", 7);
    pool->Clean(1);
    EXPECT_EQ(performance_log->get(PERF_CONNECTION_POOL_SIZE), 3u);
    pool->Clean(1);
    EXPECT_EQ(performance_log->get(PERF_CONNECTION_POOL_SIZE), 1u);
    pool->CloseMyTunnel(7);
    pool->Clean(0);
    EXPECT_EQ(performance_log->get(PERF_CONNECTION_POOL_SIZE), 0u);
}

TEST_F(serverpool, EmptyPoolCleanResetsWarnLevel)
{
    warn_level = 5;
    pool->Clean(0);
    EXPECT_EQ(warn_level, 0);
}

TEST_F(serverpool, LongUserInTheWarningIsCutByTheLog)
{
    set_option(GENERAL_OPTION_POOLSIZE, 1);
    add_http();
    std::string user(4096, 'u'), password(4096, 'p');
    std::string out = capture([&] {
        add("http", "example.com", 80, user.c_str(), password.c_str());
    });
    size_t at = out.find(WARNING);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 200);
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - at, (size_t)LOG_LINE_MAX);
    EXPECT_NE(out.find("http://" + user.substr(0, 100), at), std::string::npos);
    EXPECT_EQ(entries(), 1);
    Socket *found = pool->Find("http", "example.com", 80, user.c_str(), password.c_str(), ANY);
    EXPECT_NE(found, nullptr);
    delete found;
}

TEST_F(serverpool, DestructorClosesEverySocket)
{
    ServerPool *other = new ServerPool();
    int peer_open, peer_pinned;
    other->Add(make_socket(&peer_open), "http", "h", 80, nullptr, nullptr, ANY);
    other->Add(make_socket(&peer_pinned), "http", "h", 80, nullptr, nullptr, 9);
    delete other;
    EXPECT_TRUE(closed(peer_open));
    EXPECT_TRUE(closed(peer_pinned));
}

// The process pool is the constructed one once global holds it; either
// way descriptor exhaustion empties it of every unpinned socket.
TEST(serverpoolGet, ProcessPoolAndDescriptorExhaustion)
{
    ServerPool *pool = serverpool_get();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(serverpool_get(), pool);

    int open_pair[2], pinned_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, open_pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pinned_pair), 0);
    pool->Add(new Socket(open_pair[0]), "http", "h", 80, nullptr, nullptr, ANY);
    pool->Add(new Socket(pinned_pair[0]), "http", "h", 80, nullptr, nullptr, 7);
    fd_failure();
    char c;
    EXPECT_EQ(read(open_pair[1], &c, 1), 0);
    struct pollfd p = {pinned_pair[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(pool->CloseMyTunnel(7), 1);
    close(open_pair[1]);
    close(pinned_pair[1]);

    GLOBAL_T *g = global_create();
    ServerPool *saved = g->serverpool;
    ServerPool constructed;
    g->serverpool = &constructed;
    EXPECT_EQ(serverpool_get(), &constructed);
    g->serverpool = saved;
    EXPECT_EQ(serverpool_get(), saved != nullptr ? saved : pool);
}

// The cleaner thread: what each pause saw, and a pause that never ends
// after the second pass.
std::atomic<int> sleep_calls{0};
std::atomic<unsigned> sleep_seconds{0};
std::atomic<int> entries_at_first_sleep{-1};
std::atomic<int> entries_at_third_sleep{-1};

int process_pool_entries(void)
{
    ServerPool *pool = serverpool_get();
    pthread_mutex_lock(&pool->mutex);
    int n = (int)pool->list.size();
    pthread_mutex_unlock(&pool->mutex);
    return n;
}

unsigned recording_sleep(unsigned seconds)
{
    int call = ++sleep_calls;
    sleep_seconds = seconds;
    if (call == 1)
        entries_at_first_sleep = process_pool_entries();
    if (call < 3)
        return 0;
    entries_at_third_sleep = process_pool_entries();
    for (;;)
        sleep(1000);
}

TEST(serverpoolCleaner, SleepsTenSecondsBeforeEachPass)
{
    ServerPool *pool = serverpool_get();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    time_t (*saved_clock)(void) = serverpool_clock;
    serverpool_clock = fake_clock;
    fake_now = 1700000000;
    pool->Add(new Socket(fds[0]), "http", "stale.example", 80, nullptr, nullptr, ANY);
    fake_now += 3600;
    serverpool_sleep = recording_sleep;

    ASSERT_GE(thread_create_internal(serverpool_clean, nullptr), 0);
    for (int i = 0; i < 500 && entries_at_third_sleep.load() < 0; i++)
        usleep(10000);

    EXPECT_EQ(sleep_seconds.load(), 10u);
    EXPECT_EQ(entries_at_first_sleep.load(), 1); // nothing cleaned before the pause
    EXPECT_EQ(entries_at_third_sleep.load(), 0);
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);
    close(fds[1]);
    serverpool_clock = saved_clock;
    serverpool_sleep = sleep; // the cleaner stays in its last pause for good
}

// Eight threads add, find, clean and drop pinned entries on one pool. Each
// socket holds its own duplicate of one descriptor, so the descriptors
// still open show that every socket the pool dropped was closed once, and
// that every socket it holds is still open.
TEST(serverpoolStress, EightThreadsMixedOperationsAddUp)
{
    const int THREADS = 8, OPS = 100000 / TEST_VOLUME_DIVISOR, SIZE = 64;
    GeneralSection *saved_section = general_section;
    general_section = test_general();
    set_option(GENERAL_OPTION_POOLSIZE, SIZE);
    set_option(GENERAL_OPTION_POOLTIMEOUT, 60);
    int saved_daemonize = daemonize;
    daemonize = 1; // keep the warnings and pinned-add lines off standard output

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int base = open_descriptors();

    ServerPool *pool = new ServerPool();
    std::atomic<long> added{0}, found{0}, tunnels{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            ThreadSlot slot;
            const char *hosts[] = {"a.example", "B.example", "c.example", "d.example"};
            uint32_t mine = 100 + t;
            unsigned seed = 12345 + t;
            long my_added = 0, my_found = 0, my_tunnels = 0;
            for (int i = 0; i < OPS; i++) {
                int r = rand_r(&seed) % 100;
                const char *host = hosts[rand_r(&seed) % 4];
                if (r < 45) {
                    uint32_t owner = r < 3 ? mine : ANY;
                    int fd = fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
                    ASSERT_GE(fd, 0);
                    pool->Add(new Socket(fd), "http", host, 80, nullptr, nullptr, owner);
                    my_added++;
                } else if (r < 95) {
                    uint32_t owner = r < 48 ? mine : ANY;
                    Socket *s = pool->Find("HTTP", host, 80, nullptr, nullptr, owner);
                    if (s != nullptr) {
                        my_found++;
                        delete s;
                    }
                } else if (r < 98) {
                    pool->Clean(r == 97);
                } else {
                    my_tunnels += pool->CloseMyTunnel(mine);
                }
            }
            added += my_added;
            found += my_found;
            tunnels += my_tunnels;
        });
    }
    for (std::thread &t : threads)
        t.join();

    long left = (long)pool->list.size();
    EXPECT_GT(found.load(), 0);
    EXPECT_GT(tunnels.load(), 0);
    EXPECT_LE(left, SIZE);
    // the pool dropped (closed) every socket neither found nor held
    EXPECT_EQ(open_descriptors(), base + left);
    EXPECT_LE(tunnels.load(), added.load() - found.load() - left);
    delete pool;
    EXPECT_EQ(open_descriptors(), base);

    close(fds[0]);
    close(fds[1]);
    daemonize = saved_daemonize;
    general_section = saved_section;
}

} // namespace
