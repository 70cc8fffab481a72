// Opening bound handles and checking passwords against a private slapd:
// the walk over the items, the bind methods, the size-limit line, the
// password check's three results and its masked line, handle reuse, a
// silent server that must not hold a login, the long-DN person and bind
// passwords with bytes above 0x7f.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>

#include <ldap.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "connection.h"
#include "log.h"

#include "test_ldap.h"
#include "test_net.h"

namespace {

// Each test gets a fresh LdapFixture holding one default TestLdapItem, plus a new connection.
// SetUp restarts the shared slapd if an earlier test stopped it. opens() asks ldap_section->get_ld
// for a search handle and unbinds whatever comes back, so it only reports whether some item could
// be opened. auth() sets the connection's DN list and calls auth_ldap, whose results are 0, -1 and
// 1. Outcomes are read from the log ring, from slapd's own log through mark, count and line, and
// from ldappool's Size and Kinds.
auto *const slapd_env = testing::AddGlobalTestEnvironment(new SlapdEnvironment(500));

const char BOB_DN[] = "uid=bob,ou=staff,dc=example";

class LdapBind : public testing::Test {
protected:
    LogCapture log_capture;
    LdapFixture ldap;
    CONNECTION_T *c = nullptr;

    void SetUp() override
    {
        // Capture starts before ldap.begin, so lines written while the fixture starts are caught
        // too.
        log_capture.start(0x7FFFFFFF);
        ASSERT_NO_FATAL_FAILURE(ldap.begin());
        ldap.items({TestLdapItem()});
        c = new CONNECTION_T;
        // restart runs only when the server is down, as LdapBindAuthLdapWithSlapdStopped leaves
        // it.
        ASSERT_TRUE(test_slapd().running() || test_slapd().restart());
    }
    void TearDown() override
    {
        delete c;
        ldap.finish();
    }

    // get_ld's handle (unbound here) or null.
    bool opens()
    {
        // These buffers are filled by get_ld but not checked here.
        char base[LDAP_TEXT_SIZE], user[LDAP_TEXT_SIZE], group[LDAP_TEXT_SIZE];
        LDAP *ld = ldap_section->get_ld(base, user, group, LDAP_HANDLE_SEARCH);
        if (ld == nullptr)
            return false;
        // The handle is unbound and not pooled, so a call to opens leaves ldappool as it was.
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return true;
    }
    std::string server() const { return "server 127.0.0.1:" + std::to_string(test_slapd().port); }
    int auth(const char *dn, const char *password)
    {
        // The DN is split on commas into the connection. The user name passed below is a fixed
        // placeholder; tests vary only the DN and the password.
        c->dn = StringList(dn, ',');
        return auth_ldap("ignored", password, c);
    }
};

struct WalkRow {
    const char *label;
    // Applied to a default item, so each row changes one field from the usable case.
    std::function<void(TestLdapItem &)> edit;
    bool opens;
    const char *line;          // a ring line the walk writes, or null
};

TEST_F(LdapBind, LdapBindItemWalkSkipsWhatCannotBeUsed)
{
    // proxyhost is set so "me.example" matches this proxy and "other.example" does not. A 310-byte
    // name that only begins with "me.example" is expected not to match.
    snprintf(proxyhost, sizeof(proxyhost), "%s", "me.example");
    // root is the stored, encrypted form of the admin password, which the "right password" row
    // needs.
    const std::string root = test_ldap_stored("adminpw");
    const WalkRow rows[] = {
        {"usable", [](TestLdapItem &) {}, true, nullptr},
        {"disabled", [](TestLdapItem &i) { i.enabled = 0; }, false, nullptr},
        {"another proxy", [](TestLdapItem &i) { i.proxyhost = "other.example"; }, false, nullptr},
        {"this proxy", [](TestLdapItem &i) { i.proxyhost = "me.example"; }, true, nullptr},
        {"proxy cut to 126", [](TestLdapItem &i) { i.proxyhost = "me.example" + std::string(300, 'x'); },
         false, nullptr},
        {"empty server", [](TestLdapItem &i) { i.server = ""; }, false, nullptr},
        {"empty base", [](TestLdapItem &i) { i.basedn = ""; }, false, nullptr},
        {"empty user attribute", [](TestLdapItem &i) { i.userattr = ""; }, false, nullptr},
        {"port 0", [](TestLdapItem &i) { i.port = 0; }, false, nullptr},
        {"bind DN, no password", [](TestLdapItem &i) { i.binddn = "cn=admin,dc=example"; },
         false, nullptr},
        {"bind DN, undecryptable", [](TestLdapItem &i) {
             i.binddn = "cn=admin,dc=example"; i.password = "abc"; },
         false, "error: security: failed to extract ldap password from privatised string [abc]"},
        {"bind DN, right password", [&](TestLdapItem &i) {
             i.binddn = "cn=admin,dc=example"; i.password = root; }, true, nullptr},
        {"kind 1", [](TestLdapItem &i) { i.connection = 1; }, true, nullptr},
        {"kind 2", [](TestLdapItem &i) { i.connection = 2; }, false, nullptr},
    };
    for (const WalkRow &row : rows) {
        SCOPED_TRACE(row.label);
        // The ring is emptied for each row so ring_count sees only that row's line.
        logbuffer_clear(log_ring());
        TestLdapItem item;
        row.edit(item);
        ldap.items({item});
        EXPECT_EQ(opens(), row.opens);
        if (row.line != nullptr) {
            EXPECT_EQ(ring_count(row.line), 1);
        }
    }
}

TEST_F(LdapBind, LdapBindClosedPortThenSlapd)
{
    TestLdapItem closed;
    // Nothing listens on a free port, so the first item fails and the walk goes on to the slapd
    // item. slapd should see exactly one connection.
    closed.port = loopback_free_port();
    ldap.items({closed, TestLdapItem()});
    size_t mark = test_slapd().mark();
    EXPECT_TRUE(opens());
    EXPECT_EQ(ring_count("error: [LDAP:-1:Can't contact LDAP server]  server 127.0.0.1:" +
                         std::to_string(closed.port)), 1);
    EXPECT_EQ(test_slapd().count(mark, " ACCEPT ", 1), 1);
}

TEST_F(LdapBind, LdapBindWrongItemPasswordAndMethodThree)
{
    TestLdapItem wrong;
    wrong.binddn = "cn=admin,dc=example";
    wrong.password = test_ldap_stored("nope");
    ldap.items({wrong});
    // A wrong stored bind password is expected to log result 49 against this server.
    EXPECT_FALSE(opens());
    EXPECT_EQ(ring_count("error: [LDAP:49:Invalid credentials]  " + server()), 1);

    // Method 3: an empty DN with the password, which slapd refuses.
    logbuffer_clear(log_ring());
    TestLdapItem method3;
    method3.binddn = "cn=admin,dc=example";
    method3.password = test_ldap_stored("adminpw");
    method3.ldapmethod = 3;
    ldap.items({method3});
    size_t mark = test_slapd().mark();
    EXPECT_FALSE(opens());
    // Exactly one error line is expected for the server, and none carries result 0. slapd logs the
    // bind with an empty DN and method=128, the simple-bind tag.
    EXPECT_EQ(ring_lines_with("]  " + server()), 1);
    EXPECT_EQ(ring_lines_with("[LDAP:0:"), 0);
    EXPECT_NE(test_slapd().line(mark, "BIND dn=\"\"").find("method=128"), std::string::npos);
}

TEST_F(LdapBind, LdapBindSizeLimitLineWithLibraryValueZero)
{
    EXPECT_TRUE(opens());
    // The size-limit line is expected to report the library value 0 as "supported: 0".
    EXPECT_EQ(ring_count("advice: [LDAP: max record query limit] supported: 0, " + server()), 1);
}

TEST_F(LdapBind, LdapBindAuthLdapResults)
{
    EXPECT_EQ(auth(BOB_DN, "secret"), 0);
    // A wrong password gives -1. The log line shows the DN but masks the password with asterisks,
    // and the password text appears on no ring line.
    EXPECT_EQ(auth(BOB_DN, "Secret!"), -1);
    EXPECT_EQ(ring_count("security: [IP:" + std::string(connection_ip(c)) +
                         "] [LDAP:49:Invalid credentials] warn: authentication failed "
                         "[uid=bob,ou=staff,dc=example:*****]"), 1);
    EXPECT_EQ(ring_lines_with("Secret!"), 0);
}

TEST_F(LdapBind, LdapBindAuthLdapOffContactsNoServer)
{
    ldap.set_enabled(0);
    size_t mark = test_slapd().mark();
    // With LDAP off, auth_ldap returns 1 and slapd sees no connection.
    EXPECT_EQ(auth(BOB_DN, "secret"), 1);
    EXPECT_EQ(test_slapd().count(mark, " ACCEPT "), 0);
}

TEST_F(LdapBind, LdapBindAuthLdapWithSlapdStopped)
{
    // A pooled handle whose server went away, then no server at all.
    ASSERT_EQ(auth(BOB_DN, "secret"), 0);
    // After the stop, the pooled handle fails. auth_ldap returns 1, logs a failed bind for the DN
    // and empties the pool. The next call has no handle to reuse, so it opens a new one, fails,
    // and logs a contact error for the server. After the restart, binding works again.
    test_slapd().stop();
    EXPECT_EQ(auth(BOB_DN, "secret"), 1);
    EXPECT_EQ(ring_count("security: [IP:" + std::string(connection_ip(c)) +
                         "] [LDAP:-1:Can't contact LDAP server] warn: failed to bind DN [" +
                         BOB_DN + "]"), 1);
    EXPECT_EQ(ldappool->Size(), 0u);
    EXPECT_EQ(auth(BOB_DN, "secret"), 1);
    EXPECT_EQ(ring_count("error: [LDAP:-1:Can't contact LDAP server]  " + server()), 1);
    ASSERT_TRUE(test_slapd().restart());
    EXPECT_EQ(auth(BOB_DN, "secret"), 0);
}

TEST_F(LdapBind, LdapBindHandlesAreReused)
{
    size_t mark = test_slapd().mark();
    EXPECT_EQ(auth(BOB_DN, "secret"), 0);
    EXPECT_EQ(auth(BOB_DN, "secret"), 0);
    // Two password checks cost one connection, and the pool keeps one user handle.
    EXPECT_EQ(test_slapd().count(mark, " ACCEPT ", 1), 1);
    EXPECT_EQ(ldappool->Kinds(), std::vector<int>{LDAP_HANDLE_USER});

    // A look-up cannot take a handle bound as a user; a password check
    // takes the look-up's handle and returns it as a user handle.
    char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
    // The look-up cannot use the user handle, so it opens a second connection and leaves a search
    // handle. The two checks after it take that handle instead of connecting again, so the count
    // stays 2 and both pooled handles end up as user handles.
    EXPECT_EQ(ldap_section->re_check_dn_cache("alice", dn, groups), 0);
    EXPECT_EQ(test_slapd().count(mark, " ACCEPT ", 2), 2);
    EXPECT_EQ(ldappool->Kinds(), (std::vector<int>{LDAP_HANDLE_USER, LDAP_HANDLE_SEARCH}));
    EXPECT_EQ(auth(BOB_DN, "secret"), 0);
    EXPECT_EQ(auth(BOB_DN, "secret"), 0);
    EXPECT_EQ(test_slapd().count(mark, " ACCEPT ", 2), 2);
    EXPECT_EQ(ldappool->Kinds(), (std::vector<int>{LDAP_HANDLE_USER, LDAP_HANDLE_USER}));
}

TEST_F(LdapBind, LdapBindLongDnIsBoundWhole)
{
    char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
    // The "longdn" person's DN is over 300 bytes. Both the right and the wrong password must be
    // judged on the whole DN.
    ASSERT_EQ(check_dn_cache("longdn", dn, groups), 0);
    ASSERT_GT(strlen(dn), 300u);
    EXPECT_EQ(auth(dn, "longpw"), 0);
    EXPECT_EQ(auth(dn, "wrong"), -1);
}

TEST_F(LdapBind, LdapBindPasswordWithHighBytesDecryptsAndBinds)
{
    const char password[] = "p\xc3\xa4ssw\xc3\xb6rd";
    std::string ldif = "dn: uid=umlaut,ou=other,dc=example\nobjectClass: inetOrgPerson\n"
                       "uid: umlaut\ncn: umlaut\nsn: umlaut\nuserPassword: " +
                       std::string(password) + "\n";
    std::string path = ldap.keydir->file("umlaut.ldif");
    write_file(path, ldif);
    std::string command = "ldapadd -x -H ldap://127.0.0.1:" + std::to_string(test_slapd().port) +
                          " -D cn=admin,dc=example -w adminpw -f " + path + " >/dev/null 2>&1";
    int status = system(command.c_str());
    // ldapadd's exit status 68 is LDAP's entryAlreadyExists, so a person left by an earlier run
    // does not fail the test.
    ASSERT_TRUE(status == 0 || WEXITSTATUS(status) == 68) << command;

    char plain[LDAP_TEXT_SIZE];
    // The encrypted form must decrypt back to the same high bytes before it is used as the bind
    // password.
    ASSERT_EQ(ldap_password_decrypt(TEST_LDAP_KEY, test_ldap_stored(password).c_str(), plain), 0);
    EXPECT_STREQ(plain, password);
    TestLdapItem item;
    item.binddn = "uid=umlaut,ou=other,dc=example";
    item.password = test_ldap_stored(password);
    ldap.items({item});
    EXPECT_TRUE(opens());
}

// A server that accepts and never answers fails within the client-side
// bound, and the walk goes on to the next item.
TEST_F(LdapBind, LdapBindSilentServerIsBounded)
{
    int port = 0;
    // The listener stays open and never answers, so the walk meets silence instead of a refused
    // connection.
    int listener = loopback_listener(&port);
    ASSERT_GE(listener, 0);
    TestLdapItem silent;
    silent.port = port;
    ldap.items({silent, TestLdapItem()});
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(opens());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(seconds, 12 + 10);   // the bound, and slack for a loaded machine
    // The silent server costs exactly one error line, after which the default item opens.
    EXPECT_EQ(ring_lines_with("]  server 127.0.0.1:" + std::to_string(port)), 1);
    // Closed only at the end; closing sooner would turn the silence into a refused connection.
    close(listener);
}

}  // namespace
