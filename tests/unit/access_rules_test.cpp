// The access section: the rule search (order, interfaces, sources,
// credentials), the application of a rule to a connection, and the
// refusal of a client that no rule admits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access.h"
#include "atom.h"
#include "global.h"
#include "stats.h"
#include "templates.h"
#include "test_access.h"

namespace {

class AccessRules : public AccessTest {
protected:
    // The comment of the rule check() returns: "default" for the default
    // rule, "none" when it refuses.
    std::string found(CONNECTION_T *connection, const char *user = nullptr,
                      const char *password = nullptr)
    {
        // The read lock is held only around check(); the returned pointer is read after unlock,
        // which works here because nothing reloads the section between check() and the return.
        access->read_lock();
        const Access *rule = access->check(connection, user, password);
        access->unlock();
        if (rule == nullptr)
            return "none";
        // Compared by address with the section's default_rule member rather than by comment, so
        // the default result is told apart from any list rule.
        if (rule == &access->default_rule)
            return "default";
        return rule->comment;
    }
};

// Allow first or deny first against the lists' contents.
TEST_F(AccessRules, OrderDecidesBetweenTheLists)
{
    RuleSpec allow = { .comment = "A" };
    RuleSpec allow_other = { .comment = "A-other", .sources = "10.0.0.1" };
    RuleSpec deny = { .comment = "D" };
    RuleSpec deny_other = { .comment = "D-other", .sources = "10.0.0.1" };
    // Each case loads an order and both lists, then compares found() for a plain connection. For
    // example, "deny-first" with deny D matching and allow A-other missing gives "none", while
    // "deny-first" with no deny match returns "default" even though A would match.
    struct Case {
        const char *label;
        const char *order;
        std::vector<RuleSpec> allow, deny;
        const char *expected;
    } cases[] = {
        { "deny first, no deny rules: the default rule", "deny-first", { allow_other }, {},
          "default" },
        { "deny first, no deny match: the allow list is not read", "deny-first", { allow },
          { deny_other }, "default" },
        { "deny first, deny and allow match: the allow rule", "deny-first", { allow }, { deny },
          "A" },
        { "deny first, deny match and no allow match: refused", "deny-first", { allow_other },
          { deny }, "none" },
        { "allow first, no allow rules: refused", "allow-first", {}, {}, "none" },
        { "allow first, no allow match: refused", "allow-first", { allow_other }, {}, "none" },
        { "allow first, allow and deny match: refused", "allow-first", { allow }, { deny },
          "none" },
        { "allow first, allow match and no deny match", "allow-first", { allow },
          { deny_other }, "A" },
        { "the first match of a pass wins", "allow-first",
          { allow_other, { .comment = "A2" }, { .comment = "A3" } }, {}, "A2" },
        { "disabled rules are skipped", "allow-first",
          { { .comment = "off", .enabled = "false" }, allow }, {}, "A" },
    };

    // Every case reloads the section, so no rule from an earlier case stays in the lists.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // ASSERT_NO_FATAL_FAILURE ends the test when access_load failed an assertion, instead of
        // checking against a half-loaded section.
        ASSERT_NO_FATAL_FAILURE(access_load(*access, k.order, k.allow, k.deny));
        TestConnection connection;
        EXPECT_EQ(found(connection.c), k.expected);
    }
}

// The default rule is what a deny-first search returns when no deny rule matches, so its grants
// are checked directly here.
TEST_F(AccessRules, DefaultRuleGrantsEveryBitWithoutLogin)
{
    const Access &rule = access->default_rule;

    // All 32 bits set, so the default rule grants every PERMIT_ flag, whatever its value.
    EXPECT_EQ(rule.permissions, 0xFFFFFFFFu);
    EXPECT_EQ(rule.bypass, 0u);
    // Zero means setup() on this rule never sets AUTH_REQUIRED.
    EXPECT_EQ(rule.demands_credentials(), 0);
    EXPECT_TRUE(rule.profiles.empty());
    // The default rule carries its own statistics set, just as list rules do, so a connection
    // matched by it also gets a userstats reference.
    EXPECT_NE(rule.stats, nullptr);
}

// The NTLM switch as other components read it: 0 while the section is
// absent.
TEST_F(AccessRules, NtlmSwitchGetter)
{
    // The fifth argument of access_load sets the NTLM switch; the member and the free function
    // must agree while the section is installed.
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", {}, {}, true));
    EXPECT_EQ(access->is_ntlm_enabled(), 1);
    EXPECT_EQ(access_ntlm_enabled(), 1);
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", {}, {}, false));
    EXPECT_EQ(access_ntlm_enabled(), 0);

    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", {}, {}, true));
    // Clearing the global access_section makes access_ntlm_enabled() see no section. The pointer
    // is put back at once so later code finds the loaded section again.
    access_section = nullptr;
    EXPECT_EQ(access_ntlm_enabled(), 0);
    access_section = access;
}

// Interface entries against a client that came in on 10.0.0.1:8080.
TEST_F(AccessRules, InterfaceEntries)
{
    // Forty characters, longer than any address text; the cases below expect such an entry never
    // to match, even when the interface has the same text.
    const std::string long_address(40, '1');
    // Entries are comma-separated "address:port" pairs, where "*" in either part is a wildcard.
    struct Case {
        std::string entries;
        const char *interface;
        int port;
        bool matches;
    } cases[] = {
        { "*:*", "10.0.0.1", 8080, true },
        { "*:*", "10.0.0.2", 3128, true },
        { "*:8080", "10.0.0.1", 8080, true },
        { "*:8080", "10.0.0.1", 3128, false },
        { "10.0.0.1:*", "10.0.0.1", 3128, true },
        { "10.0.0.1:*", "10.0.0.2", 8080, false },
        { "10.0.0.1:8080", "10.0.0.1", 8080, true },
        { "10.0.0.1", "10.0.0.1", 8080, false },          // no ":"
        { ":8080", "10.0.0.1", 8080, false },             // empty address part
        { "1.2.3.4:abc", "1.2.3.4", 8080, false },
        { "10.0.0.1:abc", "10.0.0.1", 8080, false },
        { "10.0.0.1:80:80", "10.0.0.1", 80, false },      // the port follows the first ":"
        { long_address + ":*", long_address.c_str(), 8080, false },
        { long_address + ":8080", "10.0.0.1", 8080, false },
        { "1.1.1.1:*,*:8080", "10.0.0.1", 8080, true },   // any entry
        { "*:*", nullptr, 8080, true },
        { "10.0.0.1:*", nullptr, 8080, false },           // no local address known
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.entries + " on " + (k.interface ? k.interface : "(none)") + ":" +
                     std::to_string(k.port));
        // The entries pointer points into k.entries, which lives in the cases array for the whole
        // loop.
        RuleSpec rule = { .comment = "A", .interfaces = k.entries.c_str() };
        ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { rule }, {}));
        // A null interface is a connection whose local address is unknown; then only an entry with
        // "*" as its address can match.
        TestConnection connection({ .interface = k.interface, .port = k.port });
        EXPECT_EQ(found(connection.c), k.matches ? "A" : "none");
    }
}

// Sources: the X-Forwarded-For address first, then the client address.
TEST_F(AccessRules, SourcesTakeForwardedThenClientAddress)
{
    struct Case {
        const char *ip;
        const char *forwarded;
        bool matches;
        const char *line;   // an error line expected once, or null
    } cases[] = {
        { "192.168.1.5", nullptr, true, nullptr },
        { "192.168.2.5", nullptr, false, nullptr },
        { "10.0.0.5", "192.168.1.9", true, nullptr },
        { "10.0.0.5", "10.0.0.9", false, nullptr },
        { "192.168.1.5", "10.0.0.9", true, nullptr },     // outside, then the client
        { "192.168.1.5", "1.2.3.4, 5.6.7.8", true,
          "error: malformatted xforwardedfor header: 1.2.3.4, 5.6.7.8" },
        { "10.0.0.5", "1.2.3.4, 5.6.7.8", false,
          "error: malformatted xforwardedfor header: 1.2.3.4, 5.6.7.8" },
        { "192.168.1.5", "1.2.3.256", true, "error: malformatted xforwardedfor header: 1.2.3.256" },
        { "192.168.1.5", "1.2.3", true, "error: malformatted xforwardedfor header: 1.2.3" },
        { "192.168.1.5", "", true, "error: malformatted xforwardedfor header: " },
        { "not-an-ip", nullptr, false, "error: malformatted connection ip: not-an-ip" },
        { "", "192.168.1.9", true, "error: malformatted connection ip: " },
    };

    RuleSpec rule = { .comment = "A", .sources = "192.168.1.0-192.168.1.255" };
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { rule, rule }, {}));
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.ip) + " / " + (k.forwarded ? k.forwarded : "(none)"));
        // The capture is restarted for each case; the empty-ring check below depends on earlier
        // cases' lines not being counted.
        log_capture.start();
        TestConnection connection({ .ip = k.ip, .forwarded = k.forwarded });
        EXPECT_EQ(found(connection.c), k.matches ? "A" : "none");
        // When an error line is expected, it must appear exactly once, not once per rule tried.
        if (k.line != nullptr) {
            EXPECT_EQ(ring_count(k.line), 1);
        } else {
            EXPECT_TRUE(ring_texts().empty());
        }
    }
}

// A rule without sources never reads the addresses.
TEST_F(AccessRules, EmptySourcesMatchAnyAddress)
{
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { { .comment = "A" } }, {}));
    // Both addresses would log malformed-address errors if read, so the empty ring shows they were
    // never parsed.
    TestConnection connection({ .ip = "bogus", .forwarded = "also bogus" });
    EXPECT_EQ(found(connection.c), "A");
    EXPECT_TRUE(ring_texts().empty());
}

// The credential test, by authentication type.
TEST_F(AccessRules, CredentialsByType)
{
    // The authtype selects the type: "external" is type 1, no authtype is type 0, "username" is
    // type 2. user and password are what check() receives; null credentials are never tested, and
    // each type then matches.
    struct Case {
        const char *label;
        RuleSpec rule;
        const char *user;
        const char *password;
        bool matches;
    } cases[] = {
        { "type 1 without credentials", { .authtype = "external", .user = "^al" }, nullptr,
          nullptr, true },
        { "type 1 pattern matches", { .authtype = "external", .user = "^al" }, "alice", "x",
          true },
        { "type 1 pattern ignores case", { .authtype = "external", .user = "^al" }, "ALICE",
          "x", true },
        { "type 1 pattern refuses", { .authtype = "external", .user = "^al" }, "bob", "x",
          false },
        { "type 1 empty pattern", { .authtype = "external" }, "bob", "x", true },
        { "type 0 with user and password, no credentials",
          { .user = "bob", .password = "pw" }, nullptr, nullptr, true },
        { "type 0 right pair", { .user = "bob", .password = "pw" }, "bob", "pw", true },
        { "type 0 wrong password", { .user = "bob", .password = "pw" }, "bob", "PW", false },
        { "type 0 user compared with case", { .user = "bob", .password = "pw" }, "Bob", "pw",
          false },
        { "type 0 user without password takes any password", { .user = "bob" }, "bob",
          "anything", true },
        { "type 0 empty user: no credential test", {}, "bob", "pw", true },
        { "type 0 empty user, empty credentials", {}, "", "", true },
        { "type 0 empty user with a password: no credential test", { .password = "pw" },
          "bob", "other", true },
        { "type 2 compares the user only", { .authtype = "username", .user = "carol",
          .password = "pw" }, "carol", "other", true },
        { "type 2 user compared with case", { .authtype = "username", .user = "carol" },
          "Carol", "x", false },
        { "type 2 empty user: no credential test", { .authtype = "username" }, "carol",
          "x", true },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // A copy, so the table's spec stays unchanged while the comment is set for found().
        RuleSpec rule = k.rule;
        rule.comment = "A";
        ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { rule }, {}));
        TestConnection connection;
        EXPECT_EQ(found(connection.c, k.user, k.password), k.matches ? "A" : "none");
    }
}

// A rule without a user is tested on interfaces and sources alone, also
// in a search with credentials: a deny rule denies whatever credentials
// come, and the allow pass decides which credentials are checked.
TEST_F(AccessRules, RuleWithoutUserIgnoresCredentials)
{
    // The deny rules have no user, so they deny the address whatever credentials come; only the
    // allow pass reads them.
    RuleSpec everyone = { .comment = "D" };
    RuleSpec blocked = { .comment = "D", .sources = "127.0.0.1" };
    RuleSpec bob = { .comment = "bob", .user = "bob", .password = "pw" };
    RuleSpec open = { .comment = "open", .sources = "127.0.0.3" };
    struct Case {
        const char *label;
        const char *order;
        std::vector<RuleSpec> allow, deny;
        const char *ip, *user, *password;
        const char *expected;
    } cases[] = {
        { "deny first, deny all: right pair", "deny-first", { bob }, { everyone }, "127.0.0.1",
          "bob", "pw", "bob" },
        { "deny first, deny all: made-up pair", "deny-first", { bob }, { everyone },
          "127.0.0.1", "mallory", "x", "none" },
        { "deny first, deny all: wrong password", "deny-first", { bob }, { everyone },
          "127.0.0.1", "bob", "x", "none" },
        { "deny first, deny all: no credentials", "deny-first", { bob }, { everyone },
          "127.0.0.1", nullptr, nullptr, "bob" },
        { "deny first, deny all: an allow rule without user", "deny-first", { open, bob },
          { everyone }, "127.0.0.3", "mallory", "x", "open" },
        { "allow first, blocked address: right pair", "allow-first", { bob }, { blocked },
          "127.0.0.1", "bob", "pw", "none" },
        { "allow first, other address: right pair", "allow-first", { bob }, { blocked },
          "127.0.0.3", "bob", "pw", "bob" },
        { "allow first, other address: made-up pair", "allow-first", { bob }, { blocked },
          "127.0.0.3", "mallory", "x", "none" },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        ASSERT_NO_FATAL_FAILURE(access_load(*access, k.order, k.allow, k.deny));
        TestConnection connection({ .ip = k.ip });
        EXPECT_EQ(found(connection.c, k.user, k.password), k.expected);
    }
}

// A user pattern that does not compile leaves the rule without a user
// test: every user who passes the password check matches.
TEST_F(AccessRules, PatternThatDoesNotCompileTestsNoUser)
{
    // "(" opens a group that is never closed, so the pattern fails to compile and loading logs
    // exactly one line about it.
    RuleSpec rule = { .comment = "A", .authtype = "external", .user = "(" };
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { rule }, {}));
    EXPECT_EQ(ring_lines_with("failed to compile regular expression"), 1);
    TestConnection connection;
    // With no user test left, an arbitrary user name is admitted.
    EXPECT_EQ(found(connection.c, "anyone", "x"), "A");
}

// The groups of a type-1 rule are tested on the directory list alone: the
// DN components are a prefix of it, so falling back to them could only
// turn a negated group's refusal into an acceptance.
TEST_F(AccessRules, GroupsAreTestedOnTheDirectoryListOnly)
{
    // Against dirlist "uid=c,dc=x,contractors": "staff" is absent and refuses, while "!staff"
    // accepts. "uid=c" is in the list because the list begins with the DN components. An empty
    // group entry means no group test at all.
    struct Case {
        const char *groups;
        bool matches;
    } cases[] = {
        { "!contractors", false },
        { "staff", false },
        { "contractors", true },
        { "!staff", true },
        { "uid=c", true },
        { "", true },
        { "!", true },   // a bare "!" negates the empty name, which nobody holds
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.groups);
        RuleSpec rule = { .comment = "A", .authtype = "external", .groups = k.groups };
        ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { rule }, {}));
        TestConnection connection;
        // Both lists are split on ','; the DN's components form the head of dirlist, as the
        // fixture comment requires.
        connection->dn = StringList("uid=c,dc=x", ',');
        connection->dirlist = StringList("uid=c,dc=x,contractors", ',');
        EXPECT_EQ(found(connection.c, "c", "pw"), k.matches ? "A" : "none");
    }
}

// Applies the first allow rule to the connection under the read lock.
class AccessSetup : public AccessRules {
protected:
    // Any loaded rule may be passed; the tests take front() or back() of allow_list, which stay
    // valid only until the next access_load.
    void apply(CONNECTION_T *connection, const Access &rule)
    {
        access->read_lock();
        access->setup(connection, &rule);
        access->unlock();
    }
};

// The rule's profiles replace the connection's earlier ones. A later duplicate is dropped and the
// first position kept; an empty name is kept as a profile once. With log "true", one line is
// written for each profile added.
TEST_F(AccessSetup, ProfilesAreTheRulesInOrderWithoutDuplicates)
{
    struct Case {
        const char *profiles;
        const char *log;
        std::vector<std::string> expected;
        int lines;
    } cases[] = {
        { "b,a,b,,c", "true", { "b", "a", "", "c" }, 4 },
        { "b,a,b,,c", "false", { "b", "a", "", "c" }, 0 },
        { ",,,", "true", { "" }, 1 },
        { "", "true", {}, 0 },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.profiles) + " log " + k.log);
        RuleSpec rule = { .profiles = k.profiles, .log = k.log };
        ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { rule }, {}));
        // Capture starts after the load, so only lines written by setup() are counted.
        log_capture.start();
        TestConnection connection;
        connection->profiles = StringList("x,a", ',');
        apply(connection.c, access->allow_list.front());
        EXPECT_EQ(std::vector<std::string>(connection->profiles.begin(),
                                           connection->profiles.end()),
                  k.expected);
        EXPECT_EQ(ring_lines_with("profiles: Added Profile: "), k.lines);
        // Only the four-line case checks that b was logged once, showing the dropped duplicate
        // writes no line.
        if (k.lines == 4) {
            EXPECT_EQ(ring_count("profiles: Added Profile: b"), 1);
        }
    }
}

TEST_F(AccessSetup, BitsWebLoginAndUserName)
{
    // "interface,connect" maps to PERMIT_INTERFACE|PERMIT_CONNECT; "h,m" maps to the header and
    // MIME filter bypass bits, as the expectations below show.
    RuleSpec first = { .permissions = "interface,connect", .bypass = "h,m",
                       .webuser = "admin", .webpassword = "secret" };
    RuleSpec second = { .permissions = "proxy" };
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { first, second }, {}));
    TestConnection connection({ .ip = "10.1.2.3" });
    // Bits the rule does not name are preset, so the checks show setup() replaces the masks rather
    // than OR-ing into them.
    connection->bypass = BYPASS_URLFILTER;
    connection->permissions = PERMIT_TRANSPARENT;

    apply(connection.c, access->allow_list.front());
    EXPECT_EQ(connection->permissions, uint32_t(PERMIT_INTERFACE | PERMIT_CONNECT));
    EXPECT_EQ(connection->bypass, uint32_t(BYPASS_HEADERFILTER | BYPASS_MIMEFILTER));
    EXPECT_EQ(connection->interface_user, "admin");
    EXPECT_EQ(connection->interface_password, "secret");
    // A rule that demands no login names the user "anonymous@" plus the client address.
    EXPECT_EQ(connection.user(), "anonymous@10.1.2.3");
    EXPECT_EQ(connection->authflags & AUTH_REQUIRED, 0u);

    // permissions and bypass bits are the next rule's alone
    apply(connection.c, access->allow_list.back());
    EXPECT_EQ(connection->permissions, uint32_t(PERMIT_PROXY));
    EXPECT_EQ(connection->bypass, 0u);
    // The second rule sets no web login, so interface_user is reset to empty rather than kept from
    // the first.
    EXPECT_EQ(connection->interface_user, "");
}

TEST_F(AccessSetup, LoginDemandSetsAuthRequiredAndNeverClearsIt)
{
    // demands is whether setup() sets AUTH_REQUIRED. Type 1 always demands a login; types 0 and 2
    // demand one only when the rule has both a user and a password.
    struct Case {
        const char *label;
        RuleSpec rule;
        bool demands;
    } cases[] = {
        { "type 1", { .authtype = "external" }, true },
        { "type 0 with user and password", { .user = "bob", .password = "pw" }, true },
        { "type 0 with user only", { .user = "bob" }, false },
        { "type 2 with user and password", { .authtype = "username", .user = "bob",
          .password = "pw" }, true },
        { "no login", {}, false },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // The second, empty rule is a no-login rule, applied afterwards.
        ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { k.rule, {} }, {}));
        TestConnection connection;
        // An earlier user name, to show when setup() keeps it and when it replaces it.
        connection->user = xstrdup("earlier@127.0.0.1");
        apply(connection.c, access->allow_list.front());
        EXPECT_EQ((connection->authflags & AUTH_REQUIRED) != 0, k.demands);
        // A demanded login keeps the earlier name for the authentication step; otherwise the name
        // becomes anonymous at the client address.
        EXPECT_EQ(connection.user(), k.demands ? "earlier@127.0.0.1" : "anonymous@127.0.0.1");

        // a rule without a login afterwards leaves the demand standing
        apply(connection.c, access->allow_list.back());
        EXPECT_EQ((connection->authflags & AUTH_REQUIRED) != 0, k.demands);
        // The no-login rule renames the user even though AUTH_REQUIRED stays set.
        EXPECT_EQ(connection.user(), "anonymous@127.0.0.1");
    }
}

TEST_F(AccessSetup, UserNameTakesForwardedAddressCutAt511)
{
    // 600 digits, so "anonymous@" plus the header is 610 characters and the expected name is its
    // first 511.
    const std::string long_forwarded(600, '9');
    struct Case {
        const char *forwarded;
        std::string expected;
    } cases[] = {
        { nullptr, "anonymous@127.0.0.1" },
        { "10.9.8.7", "anonymous@10.9.8.7" },
        { "1.2.3.4, 5.6.7.8", "anonymous@1.2.3.4, 5.6.7.8" },
        { long_forwarded.c_str(), ("anonymous@" + long_forwarded).substr(0, 511) },
    };

    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { {} }, {}));
    for (const Case &k : cases) {
        TestConnection connection({ .forwarded = k.forwarded });
        apply(connection.c, access->allow_list.front());
        EXPECT_EQ(connection.user(), k.expected);
    }
}

// A connection holds a reference on the statistics set of the rule it
// matched last; a set whose rule was rebuilt away lives on with it.
TEST_F(AccessSetup, StatisticsSetFollowsTheRule)
{
    // Two empty rules, each with its own statistics set; a count of 1 is the rule's own reference.
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { {}, {} }, {}));
    Stats *a = access->allow_list.front().stats;
    Stats *b = access->allow_list.back().stats;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(a->count, 1);

    TestConnection connection;
    // setup() takes a reference on the matched rule's set, raising it to 2. Moving to another rule
    // releases the old set first.
    apply(connection.c, access->allow_list.front());
    EXPECT_EQ(connection->userstats, a);
    EXPECT_EQ(a->count, 2);
    apply(connection.c, access->allow_list.back());
    EXPECT_EQ(connection->userstats, b);
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(b->count, 2);
    // the same rule again holds one reference, not two
    apply(connection.c, access->allow_list.back());
    EXPECT_EQ(b->count, 2);

    // the rebuild drops the rules' references: the connection holds the
    // last one, and frees the set when it goes (ASan reports a leak or a
    // second free)
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { {} }, {}));
    // The rebuild makes fresh sets, so b now lives only through the connection.
    EXPECT_NE(access->allow_list.front().stats, b);
    EXPECT_EQ(b->count, 1);
}

TEST_F(AccessSetup, RuleCopySharesTheStatisticsSet)
{
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { { .user = "(" } }, {}));
    const Access &rule = access->allow_list.front();
    {
        // The copy constructor shares the stats pointer and adds a reference, giving 2 inside the
        // block and 1 once the copy is destroyed.
        Access copy(rule);
        EXPECT_EQ(copy.stats, rule.stats);
        EXPECT_EQ(rule.stats->count, 2);
    }
    EXPECT_EQ(rule.stats->count, 1);
}

// A client that no rule admits: the security line and one record in each
// log, written through the refusal path; the page is left for the engine.
class AccessRefusal : public AccessRules {
protected:
    // Log capture read back by log name through records(); the tests count the access and extended
    // records written.
    LogFiles logs;
    TemplateSection *templates = nullptr;

    // A fresh TemplateSection is installed as the global template_section, so the refusal page can
    // be built during the test.
    void SetUp() override
    {
        AccessRules::SetUp();
        templates = new TemplateSection();
        template_section = templates;
    }
    void TearDown() override
    {
        // The global is cleared before the delete, so it never points at a freed section.
        template_section = nullptr;
        delete templates;
        AccessRules::TearDown();
    }
};

TEST_F(AccessRefusal, NoRuleWritesOneRecordInEachLog)
{
    RuleSpec other = { .sources = "10.0.0.1" };
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { other }, {}));
    TestConnection connection({ .ip = "127.0.0.2", .port = 3128 });
    // Resetting the entry means every field checked below was set by the refusal itself.
    connection->logentry.Reset();

    // check_and_setup() returns 0 when no rule admits the client, and leaves permissions at 0 and
    // user null.
    EXPECT_EQ(access->check_and_setup(connection.c), 0);
    EXPECT_EQ(ring_count("security: [IP:127.0.0.2] access policy has refused connection on "
                         "port 3128"), 1);
    EXPECT_EQ(connection->permissions, 0u);
    EXPECT_EQ(connection->user, nullptr);
    EXPECT_EQ(connection->logentry.cache_code, 9);
    EXPECT_STREQ(connection->logentry.filter, "access-section");
    EXPECT_STREQ(connection->logentry.reason, "access policy restrictions");
    EXPECT_EQ(connection->logentry.status, 0);
    EXPECT_EQ(connection->response, nullptr);

    // Exactly one record in each log; a second write on this path would fail the size checks.
    std::vector<std::string> records = logs.records("access");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("TCP_DENIED"), std::string::npos) << records[0];
    std::vector<std::string> extended = logs.records("extended");
    ASSERT_EQ(extended.size(), 1u);
    EXPECT_NE(extended[0].find("access-section"), std::string::npos) << extended[0];
    EXPECT_NE(extended[0].find("access policy restrictions"), std::string::npos);
}

TEST_F(AccessRefusal, BlockLeavesTheNoaccessPageAndNoRecord)
{
    TestConnection connection({ .ip = "127.0.0.2" });
    // The body already holds "upload", so the test can show the page replaces it instead of
    // appending.
    connection->body->Add("upload", 6);

    // access_block() writes its own security line and builds a status-200 response, but no log
    // records.
    access_block(connection.c);
    EXPECT_EQ(ring_count("security: [IP:127.0.0.2] Access Denied by Access Restrictions"), 1);
    ASSERT_NE(connection->response, nullptr);
    EXPECT_EQ(connection->response->type, HEADER_RESPONSE);
    EXPECT_EQ(connection->response->status, 200);
    std::string page(connection->body->data != nullptr ? connection->body->data : "",
                     connection->body->size);
    // "<" only shows that some markup was written, not which page it is.
    EXPECT_NE(page.find("<"), std::string::npos) << page;
    EXPECT_EQ(page.find("upload"), std::string::npos);
    EXPECT_TRUE(logs.records("access").empty());
    EXPECT_TRUE(logs.records("extended").empty());
}

// Through the stage: a refused client gets the page, its records once.
TEST_F(AccessRefusal, StageAnswersRefusalWithThePage)
{
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { { .sources = "127.0.0.1" } },
                                        {}));
    TestConnection refused({ .ip = "127.0.0.2" });
    // access_auth() returns 1 for a refusal it has answered, with the page in the body and one
    // access record.
    EXPECT_EQ(access_auth(refused.c, refused->body), 1);
    ASSERT_NE(refused->response, nullptr);
    EXPECT_GT(refused->body->size, 0);
    EXPECT_EQ(logs.records("access").size(), 1u);

    TestConnection admitted;
    // The admitted client gets 0, no response and the rule's bits; the record count staying at 1
    // shows admission writes no access record.
    EXPECT_EQ(access_auth(admitted.c, admitted->body), 0);
    EXPECT_EQ(admitted->response, nullptr);
    EXPECT_EQ(admitted->permissions, uint32_t(PERMIT_PROXY));
    EXPECT_EQ(admitted.user(), "anonymous@127.0.0.1");
    EXPECT_EQ(logs.records("access").size(), 1u);
}

} // namespace
