// Copying another proxy's DN cache dump (tests/peers/ldapcache_peer.py
// plays the other proxy): the dump's lines and fields, the Last-Modified
// comparison, the login it sends, failures that leave dn_refresh_time, the
// choice among sync items, and sync URLs that cannot be built, after which
// the refresh searches slapd.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "interface.h"
#include "log.h"
#include "serverpool.h"

#include "test_ldap.h"
#include "test_net.h"

namespace {

auto *const slapd_env = testing::AddGlobalTestEnvironment(new SlapdEnvironment(500));

// The zone is set during static initialisation, before any time function reads it, so localtime_r
// in http_date gives UTC fields.
const bool utc_zone = setenv("TZ", "UTC", 1) == 0;

time_t fake_now;
time_t fake_clock(time_t *now)
{
    if (now != nullptr)
        *now = fake_now;
    return fake_now;
}

// The peer, once per binary.
struct Peer {
    pid_t pid = 0;
    int port = 0;
    std::unique_ptr<TempDir> dir;

    // Forks the peer with its standard output on a pipe and reads its first output, which is the
    // port number. The call fails if the pipe cannot be made, if the peer exits without writing
    // (read returns 0), or if the text is not a number.
    bool start()
    {
        dir = std::make_unique<TempDir>("tallowfen-ldapcache");
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // The peer prints its port on standard output, and that output now goes into the pipe.
            dup2(fds[1], 1);
            close(fds[0]);
            execl("/usr/bin/python3", "python3", TALLOWFEN_SOURCE_DIR "/tests/peers/ldapcache_peer.py",
                  dir->path.c_str(), (char *)nullptr);
            // Runs only if exec fails. _exit keeps the child from running the test binary's exit
            // handlers.
            _exit(127);
        }
        // Closing the parent's copy of the write end lets read see end of file if the child dies
        // without printing.
        close(fds[1]);
        char buffer[32] = "";
        ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        return n > 0 && sscanf(buffer, "%d", &port) == 1;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Waits for the child so it does not stay behind as a zombie.
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
        dir.reset();
    }
    // Writes the answer the peer gives to its next request; a null last_modified becomes JSON
    // null. It also deletes the request log, so requests() and request_count() only see requests
    // made after this call.
    void control(int status, const std::string &body, const char *last_modified)
    {
        std::string json = "{\"status\": " + std::to_string(status) + ", \"body\": \"" +
                           json_escape(body) + "\", \"last_modified\": " +
                           (last_modified ? "\"" + std::string(last_modified) + "\"" : "null") +
                           "}";
        write_file(dir->file("control.json"), json);
        unlink(dir->file("requests.jsonl").c_str());
    }
    std::string requests() { return read_file(dir->file("requests.jsonl")); }
    int request_count()
    {
        std::string text = requests();
        return (int)std::count(text.begin(), text.end(), '\n');
    }
    static std::string json_escape(const std::string &text)
    {
        std::string out;
        char hex[8];
        for (unsigned char c : text) {
            if (c == '"' || c == '\\' || c < 0x20) {
                snprintf(hex, sizeof(hex), "\\u%04x", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
        return out;
    }
};

// A function-local static, so the environment and every test share the one peer process.
Peer &peer()
{
    static Peer p;
    return p;
}

class PeerEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(peer().start()); }
    void TearDown() override { peer().stop(); }
};
auto *const peer_env = testing::AddGlobalTestEnvironment(new PeerEnvironment);

// "%a, %d %b %Y %T GMT" of a time, as the other proxy writes it.
std::string http_date(time_t t)
{
    struct tm tm;
    char text[64];
    // localtime_r gives UTC only because TZ was set to UTC. That makes the "GMT" suffix true.
    localtime_r(&t, &tm);
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &tm);
    return text;
}

class LdapSync : public testing::Test {
protected:
    LogCapture log_capture;
    LdapFixture ldap;
    const time_t start = 1700000000;

    void SetUp() override
    {
        ASSERT_TRUE(utc_zone);
        // With SIGPIPE ignored, a write to a socket the peer has closed returns an error instead
        // of ending the test binary.
        signal(SIGPIPE, SIG_IGN);
        log_capture.start(0x7FFFFFFF);
        ASSERT_NO_FATAL_FAILURE(ldap.begin());
        ldap.items({source()});
        ldap_clock = fake_clock;
        // A successful sync moves dn_refresh_time from start to fake_now, which is start + 1000,
        // so tests can tell whether the refresh time moved.
        fake_now = start + 1000;
        refresh_time_set(start);
    }
    void TearDown() override
    {
        ldap_clock = time;
        serverpool_get()->Clean(1);
        ldap.finish();
    }

    static TestLdapItem source(int port = 0)
    {
        TestLdapItem item;
        item.port = port > 0 ? port : peer().port;
        // Only items with ldapmethod 1 are synced. Items with 0 are searched in the directory
        // instead.
        item.ldapmethod = 1;
        item.basedn = "";
        return item;
    }
    static void refresh_time_set(time_t t)
    {
        // The ldap code reads and writes dn_refresh_time under documentlock, so the test does the
        // same.
        pthread_mutex_lock(&documentlock);
        ldap_section->dn_refresh_time = t;
        pthread_mutex_unlock(&documentlock);
    }
    static time_t refresh_time()
    {
        pthread_mutex_lock(&documentlock);
        time_t t = ldap_section->dn_refresh_time;
        pthread_mutex_unlock(&documentlock);
        return t;
    }
    static std::string entry(const char *name)
    {
        DN_CACHE_ENTRY *e = dn_cache_search(global->dn_cache, name);
        // Gives the result as "dn|groups", or "(none)" when the name is not cached.
        return e == nullptr ? "(none)" : std::string(e->dn) + "|" + e->groups;
    }
    std::string peer_at() const { return "127.0.0.1:" + std::to_string(peer().port); }
};

TEST_F(LdapSync, LdapSyncDumpLinesOfTwoAndThreeFieldsAreStored)
{
    // Blank lines are skipped, and a run of tabs counts as one separator, so "\t\tc\tcn=c" stores
    // c. Lines of one field or four fields are not stored. The \r before the newline is kept in
    // the dn.
    peer().control(200, "a\tcn=a\n\n\nb\t\tcn=b\tg1,g2\nfour\tx\ty\tz\none\n\t\tc\tcn=c\r\n", nullptr);
    EXPECT_EQ(ldap_section->ldap_sync(), 1);
    EXPECT_EQ(entry("a"), "cn=a|");
    EXPECT_EQ(entry("b"), "cn=b|g1,g2");
    EXPECT_EQ(entry("four"), "(none)");
    EXPECT_EQ(entry("one"), "(none)");
    EXPECT_EQ(entry("c"), "cn=c\r|");
    EXPECT_NE(peer().requests().find("\"path\": \"/" INTERFACE_HOSTNAME "/ldapcache\""),
              std::string::npos) << peer().requests();
    EXPECT_EQ(ring_count("advice: debug: ldap: checking if we must sync with proxy server"), 1);
    EXPECT_EQ(ring_count("advice: debug: ldap: syncing with proxy server"), 1);
}

// A refresh by sync forgets the users the directory did not know, also
// when the dump is not applied; a sync without an answer keeps them.
TEST_F(LdapSync, LdapSyncRefreshForgetsUnknownUsers)
{
    update_dn_cache("ghost", LDAP_NOT_FOUND, "");
    peer().control(503, "", nullptr);
    EXPECT_EQ(ldap_section->ldap_init_routine(), -1);
    // The 503 gets no usable answer, so the unknown user stays.
    EXPECT_EQ(entry("ghost"), LDAP_NOT_FOUND "|");

    refresh_time_set(start);
    peer().control(200, "a\tcn=a\n", http_date(start + 100).c_str());
    // The Last-Modified is 100 seconds after the refresh time, so the dump is not applied and "a"
    // is not stored. The routine still returns 1 and forgets "ghost".
    EXPECT_EQ(ldap_section->ldap_init_routine(), 1);
    EXPECT_EQ(entry("ghost"), "(none)");
    EXPECT_EQ(entry("a"), "(none)");
}

struct ModifiedRow {
    const char *label;
    int offset;                // Last-Modified less dn_refresh_time
    const char *header;        // a text of its own, or null for the offset
    bool missing;
    bool applied;
};

TEST_F(LdapSync, LdapSyncAppliesOnlyADumpOlderThanTheLastRefresh)
{
    // A dump is applied only when its date is strictly older than dn_refresh_time. A missing or
    // unparsable date also applies the dump, and it writes the error line.
    const ModifiedRow rows[] = {
        {"older", -100, nullptr, false, true},
        {"equal", 0, nullptr, false, false},
        {"newer", 100, nullptr, false, false},
        {"missing", 0, nullptr, true, true},
        {"unparsable", 0, "yesterday", false, true},
    };
    for (const ModifiedRow &row : rows) {
        SCOPED_TRACE(row.label);
        LdapFixture::cache_clear();
        logbuffer_clear(log_ring());
        refresh_time_set(start);
        std::string date = row.header ? row.header : http_date(start + row.offset);
        peer().control(200, "u\tcn=u\n", row.missing ? nullptr : date.c_str());
        EXPECT_EQ(ldap_section->ldap_sync(), 1);
        EXPECT_EQ(entry("u") == "cn=u|", row.applied);
        // The refresh time moves to fake_now on each row, whether or not the dump was applied.
        EXPECT_EQ(refresh_time(), fake_now);
        EXPECT_EQ(ring_count("error: Ldap: Cannot estimate last configuration update of "
                             "127.0.0.1"), row.missing || row.header ? 1 : 0);
    }
}

TEST_F(LdapSync, LdapSyncLogsInWithTheUserBeforeTheAtAndTheDecryptedPassword)
{
    TestLdapItem item = source();
    item.binddn = "syncer@example.org";
    // The item holds the stored form made by test_ldap_stored; the peer's request log must show
    // the plain password.
    item.password = test_ldap_stored("s3cret");
    ldap.items({item});
    peer().control(200, "", nullptr);
    EXPECT_EQ(ldap_section->ldap_sync(), 1);
    EXPECT_NE(peer().requests().find("\"user\": \"syncer\", \"password\": \"s3cret\""),
              std::string::npos) << peer().requests();
}

TEST_F(LdapSync, LdapSyncFailuresLeaveTheRefreshTime)
{
    peer().control(500, "u\tcn=u\n", nullptr);
    EXPECT_EQ(ldap_section->ldap_sync(), -1);
    EXPECT_EQ(ring_count("error: Ldap: " + peer_at() + " responded with 500"), 1);
    // After a failure the refresh time keeps the value start and nothing is stored.
    EXPECT_EQ(refresh_time(), start);
    EXPECT_EQ(entry("u"), "(none)");

    // Nothing listens on this port, so the sync gets no response.
    int closed = loopback_free_port();
    ldap.items({source(closed)});
    EXPECT_EQ(ldap_section->ldap_sync(), -1);
    EXPECT_EQ(ring_count("error: Ldap: No Response from 127.0.0.1:" + std::to_string(closed)), 1);
    EXPECT_EQ(refresh_time(), start);

    // No sync item at all.
    TestLdapItem plain;
    ldap.items({plain});
    EXPECT_EQ(ldap_section->ldap_sync(), -1);
    EXPECT_EQ(ring_count("advice: debug: ldap: entry:1 ldapmethod:0 "), 1);
}

TEST_F(LdapSync, LdapSyncOnlyTheFirstUsableItemIsFetched)
{
    TestLdapItem nopassword = source();
    nopassword.binddn = "syncer";
    TestLdapItem disabled = source();
    disabled.enabled = 0;
    TestLdapItem other = source(loopback_free_port());
    // The disabled item is skipped, and the item with a user but no password logs an error. The
    // plain source item is fetched, so "other" is never tried and no "No Response" line appears.
    ldap.items({disabled, nopassword, source(), other});
    peer().control(200, "", nullptr);
    EXPECT_EQ(ldap_section->ldap_sync(), 1);
    EXPECT_EQ(peer().request_count(), 1);
    EXPECT_EQ(ring_count("error: ldap: ldap user name is specified, but no password specified"), 1);
    EXPECT_EQ(ring_lines_with("No Response"), 0);
}

// Credentials or a host that a URL cannot carry make an error line and -1;
// the refresh then searches the directory.
TEST_F(LdapSync, LdapSyncUrlThatCannotBeBuiltFallsBackToTheDirectory)
{
    struct Row {
        const char *label;
        std::string password;
        std::string host;
    };
    const Row rows[] = {
        {"at sign", "p@ss", "127.0.0.1"},
        {"slash", "a/b", "127.0.0.1"},
        {"200 characters", std::string(200, 'p'), "127.0.0.1"},
        {"host with slash", "plain", "h/x"},
    };
    TestLdapItem directory;   // ldapmethod 0: searched, never synced
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        logbuffer_clear(log_ring());
        TestLdapItem item = source();
        item.server = row.host;
        item.binddn = "syncer";
        item.password = test_ldap_stored(row.password.c_str());
        ldap.items({item, directory});
        peer().control(200, "", nullptr);
        // Marks the slapd log so that only searches made after this point are counted.
        size_t mark = test_slapd().mark();
        EXPECT_EQ(ldap_section->ldap_sync(), -1);
        EXPECT_EQ(ring_count("error: Ldap: invalid sync URL for " + row.host + ":" +
                             std::to_string(peer().port)), 1);
        EXPECT_EQ(peer().request_count(), 0);
        // The rejected password never appears in the log.
        EXPECT_EQ(ring_lines_with(row.password), 0);
        // With the sync URL refused, the refresh falls back to one search of the directory item.
        EXPECT_EQ(ldap_section->ldap_init_routine(), -1);
        EXPECT_EQ(test_slapd().count(mark, " SRCH base=", 1), 1);
    }
    TestLdapItem good = source();
    good.binddn = "syncer";
    // A colon in the password does not stop the URL from being built.
    good.password = test_ldap_stored("plain:ok");
    ldap.items({good, directory});
    peer().control(200, "v\tcn=v\n", nullptr);
    EXPECT_EQ(ldap_section->ldap_init_routine(), 1);
    EXPECT_EQ(entry("v"), "cn=v|");
    EXPECT_NE(peer().requests().find("\"password\": \"plain:ok\""), std::string::npos);
}

TEST_F(LdapSync, LdapSyncDumpReaderBoundsEveryField)
{
    DN_CACHE_TABLE *table = dn_cache_create(101);
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    // The user field is 200 bytes, the dn 1000 and the groups 600. The last line has no newline,
    // and a NUL byte comes before a further line.
    std::string body = std::string(200, 'u') + "\t" + std::string(1000, 'd') + "\t" +
                       std::string(600, 'g') + "\nx\tcn=x";
    body += std::string("\0hidden\tcn=h\n", 13);
    // Two entries are stored: the long line and "x". Reading stops at the NUL byte, so "hidden" is
    // never reached.
    EXPECT_EQ(ldap_dump_apply(table, &lock, body.data(), body.size()), 2);
    // The stored user is cut to 126 characters, so only the shortened name finds the entry.
    DN_CACHE_ENTRY *e = dn_cache_search(table, std::string(126, 'u').c_str());
    ASSERT_NE(e, nullptr);
    // The dn and the groups are each cut to 510 characters.
    EXPECT_EQ(strlen(e->dn), 510u);
    EXPECT_EQ(strlen(e->groups), 510u);
    EXPECT_NE(dn_cache_search(table, "x"), nullptr);
    EXPECT_EQ(dn_cache_search(table, "hidden"), nullptr);
    // An empty dump stores nothing and returns 0.
    EXPECT_EQ(ldap_dump_apply(table, &lock, "", 0), 0);
    dn_cache_free(table);
}

}  // namespace
