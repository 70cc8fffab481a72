// The authentication stage: which header line carries the credentials,
// the scheme word and the Basic decoding, the challenge, and Basic logins
// through the password cache and a counting stand-in for PAM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
#include "base64.h"
#include "global.h"
#include "globals.h"
#include "password_cache.h"
#include "test_access.h"

namespace {

// What the login called: PAM (answering as pam_pwdfile does for
// alice/Secret9), the cache look-ups and the stores.
int pam_calls = 0;
// Counts calls of cache_check_counting; SetUp sets it to zero, and LoginLengthLimit does again for
// each case.
int cache_checks = 0;
int cache_updates = 0;

// Answers 0 only for user alice with exactly Secret9, 10 for any other user and 7 for alice with
// any other password; alice:SECRET9 gives 7, so letter case matters.
int pam_counting(const char *user, const char *password)
{
    pam_calls++;
    if (strcmp(user, "alice") != 0)
        return 10;   // PAM_USER_UNKNOWN
    return strcmp(password, "Secret9") == 0 ? 0 : 7;   // PAM_AUTH_ERR
}

// Counts the look-up, then asks the real password cache, so the cache's own behaviour is what the
// tests see.
int cache_check_counting(const char *user, const char *password)
{
    cache_checks++;
    return check_password_cache(user, password);
}

// Counts the store, then writes the result into the real password cache.
void cache_update_counting(const char *user, const char *password, int result)
{
    cache_updates++;
    update_password_cache(user, password, result);
}

// "Basic " and the Base64 form of text.
std::string basic(const std::string &text)
{
    // Base64 needs 4 characters per started group of 3 bytes; size/3*4 + 8 covers the last partial
    // group and the NUL. Example: 13 bytes give 16 + 8 = 24 places for 20 characters and a NUL.
    std::vector<char> out(text.size() / 3 * 4 + 8);
    to64frombits(out.data(), text.data(), static_cast<int>(text.size()));
    return std::string("Basic ") + out.data();
}

// The proxy host name is proxy.test; one password cache for the binary,
// emptied before each test.
class AccessAuth : public AccessTest {
protected:
    void SetUp() override
    {
        AccessTest::SetUp();
        // The global state and its password cache are made once and kept for the whole binary;
        // only their contents are reset per test.
        if (global == nullptr)
            global_create();
        if (global->password_cache == nullptr)
            global->password_cache = password_cache_create(8111);
        // Expiring with 0 empties the shared cache, so a login cached by an earlier test cannot
        // skip PAM in this one.
        password_cache_expire(global->password_cache, 0);
        // The challenge's realm and the origin-form host comparisons are checked against this
        // name.
        snprintf(proxyhost, sizeof(proxyhost), "proxy.test");
        access_calls = { pam_counting, cache_check_counting, cache_update_counting };
        pam_calls = cache_checks = cache_updates = 0;
    }

    void TearDown() override
    {
        // Puts back the real calls and clears authflag, so AuthflagSkipsLookupsButStores leaves
        // nothing switched off for the tests after it.
        access_calls = access_calls_default;
        proxyhost[0] = '\0';
        authflag = 0;
        AccessTest::TearDown();
    }

    // Allow first: a type-1 rule for 127.0.0.1 granting proxy and connect,
    // and a rule without login for 127.0.0.3.
    void load_login_rules(bool ntlm = false)
    {
        RuleSpec login = { .comment = "login", .sources = "127.0.0.1", .authtype = "external",
                           .permissions = "proxy,connect" };
        RuleSpec open = { .comment = "open", .sources = "127.0.0.3" };
        // The ntlm switch decides whether challenges carry Negotiate and NTLM lines besides Basic.
        ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { login, open }, {}, ntlm));
    }

    // The response's lines as "Name: value".
    static std::vector<std::string> lines(const HEADER *header)
    {
        // Name and value are joined as they would be written, so whole lists, order included, can
        // be compared.
        std::vector<std::string> texts;
        for (const HTTP_HEADER &line : header->lines)
            texts.push_back(line.name + ": " + line.value);
        return texts;
    }
};

// ---------------------------------------------------------------------------
// The credential line and the scheme word

// Which line is read: Proxy-Authorization for absolute form and CONNECT;
// Authorization in origin form, only when Host and the request's host are
// absent or the proxy's name in any case.
TEST_F(AccessAuth, CredentialLineByRequestForm)
{
    const std::string good = basic("alice:Secret9");
    const std::string other = basic("bob:nope");
    // Each row says which line carries the good login; the other line carries bob:nope, which PAM
    // refuses with 10, so a login proves the good line was read.
    struct Case {
        const char *label;
        int type;
        const char *host_header;
        const char *host;
        bool proxy_line;       // good credentials on Proxy-Authorization (else on Authorization)
        bool logged_in;
    } cases[] = {
        { "absolute form, Proxy-Authorization", HEADER_PROXY_REQUEST, nullptr, "x.test", true,
          true },
        { "absolute form ignores Authorization", HEADER_PROXY_REQUEST, nullptr, "x.test", false,
          false },
        { "CONNECT, Proxy-Authorization", HEADER_CONNECT, nullptr, "x.test", true, true },
        { "CONNECT ignores Authorization", HEADER_CONNECT, nullptr, "x.test", false, false },
        { "origin form, no Host", HEADER_DIRECT_REQUEST, nullptr, nullptr, false, true },
        { "origin form, Host in other case", HEADER_DIRECT_REQUEST, "PROXY.TEST", nullptr,
          false, true },
        { "origin form, host and Host are the proxy", HEADER_DIRECT_REQUEST, "proxy.test",
          "proxy.test", false, true },
        { "origin form, Host of another site", HEADER_DIRECT_REQUEST, "other.test", nullptr,
          false, false },
        { "origin form, host of another site", HEADER_DIRECT_REQUEST, "proxy.test",
          "other.test", false, false },
        { "origin form ignores Proxy-Authorization", HEADER_DIRECT_REQUEST, nullptr, nullptr,
          true, false },
    };

    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // A fresh connection per row keeps one row's login from admitting the next.
        TestConnection connection;
        HEADER *request = connection->request;
        request->type = k.type;
        header_field_set(&request->host_header, k.host_header);
        header_field_set(&request->host, k.host);
        // Both lines are always set, so ignoring the wrong one is tested as well as reading the
        // right one.
        header_field_set(&request->proxy_authorization, (k.proxy_line ? good : other).c_str());
        header_field_set(&request->authorization, (k.proxy_line ? other : good).c_str());

        int result = access_auth(connection.c, connection->body);
        // 0 means the request goes on; 1 means a challenge response was built instead.
        EXPECT_EQ(result, k.logged_in ? 0 : 1);
        EXPECT_EQ(connection.user(), k.logged_in ? "alice@127.0.0.1" : "(null)");
        if (!k.logged_in) {
            ASSERT_NE(connection->response, nullptr);
            // A refused origin-form request gets 401; absolute form and CONNECT get 407.
            EXPECT_EQ(connection->response->status,
                      k.type == HEADER_DIRECT_REQUEST ? 401 : 407);
        }
    }
}

TEST_F(AccessAuth, SchemeWordRecordsTheScheme)
{
    // before is the scheme already on the connection, after the scheme the read leaves in
    // credentials, kind the line's class; the rows show that the word is case-sensitive and that
    // an unknown word keeps the earlier scheme.
    struct Case {
        const char *value;
        int before;
        int after;
        int kind;
    } cases[] = {
        { "Basic YTpi", AUTH_SCHEME_NTLM, AUTH_SCHEME_BASIC, ACCESS_LINE_BASIC },
        { "Basicx YTpi", AUTH_SCHEME_NTLM, AUTH_SCHEME_BASIC, ACCESS_LINE_BASIC },   // prefix
        { "NTLM abc", AUTH_SCHEME_BASIC, AUTH_SCHEME_NTLM, ACCESS_LINE_OTHER },
        { "NTLMfoo abc", AUTH_SCHEME_BASIC, AUTH_SCHEME_NTLM, ACCESS_LINE_OTHER },
        { "Negotiate abc", AUTH_SCHEME_BASIC, AUTH_SCHEME_NEGOTIATE, ACCESS_LINE_OTHER },
        { "negotiate abc", AUTH_SCHEME_BASIC, AUTH_SCHEME_BASIC, ACCESS_LINE_UNUSABLE },
        { "Negotiatex abc", AUTH_SCHEME_NTLM, AUTH_SCHEME_NTLM, ACCESS_LINE_OTHER },  // 10 chars
        { "basic YTpi", AUTH_SCHEME_NTLM, AUTH_SCHEME_NTLM, ACCESS_LINE_OTHER },
        { "Digest username=x", AUTH_SCHEME_BASIC, AUTH_SCHEME_BASIC, ACCESS_LINE_UNUSABLE },
        { "Digest username=x", AUTH_SCHEME_NEGOTIATE, AUTH_SCHEME_NEGOTIATE, ACCESS_LINE_OTHER },
        { "Bearer abc", AUTH_SCHEME_BASIC, AUTH_SCHEME_BASIC, ACCESS_LINE_UNUSABLE },
        { "AVeryLongScheme YTpi", AUTH_SCHEME_BASIC, AUTH_SCHEME_BASIC, ACCESS_LINE_BASIC },
        { "BasicBasic YTpi", AUTH_SCHEME_NTLM, AUTH_SCHEME_NTLM, ACCESS_LINE_OTHER },  // 10 chars
        { " Basic YTpi", AUTH_SCHEME_NTLM, AUTH_SCHEME_NTLM, ACCESS_LINE_OTHER },  // empty word
        { "Basic", AUTH_SCHEME_NTLM, AUTH_SCHEME_NTLM, ACCESS_LINE_INVALID },
        { "", AUTH_SCHEME_BASIC, AUTH_SCHEME_BASIC, ACCESS_LINE_INVALID },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("\"") + k.value + "\" after scheme " + std::to_string(k.before));
        access_credentials_t credentials;
        // The earlier scheme is an input: "Digest" is unusable after Basic but OTHER after
        // Negotiate.
        EXPECT_EQ(access_credentials_read(k.value, k.before, &credentials), k.kind);
        EXPECT_EQ(credentials.scheme, k.after);
    }
}

// The Basic decoder on bad input: never a user with a control byte, never
// a text beyond the buffer.
TEST_F(AccessAuth, BasicDecoderBadInput)
{
    // 510 characters is the longest accepted user. big is 6001 bytes, 8004 Base64 characters, and
    // is read; huge is 9001 bytes, 12004 characters, and is unusable.
    const std::string long_user(510, 'u');
    const std::string big = std::string(3000, 'a') + ":" + std::string(3000, 'b');
    const std::string huge = std::string(5000, 'a') + ":" + std::string(4000, 'b');
    // The rows show that decoding keeps the groups before a bad one, needs a colon, splits at the
    // first colon, and refuses NUL and control bytes in the user but not in the password.
    struct Case {
        const char *label;
        std::string value;
        int kind;
        std::string user;
        std::string password;
    } cases[] = {
        { "garbage", "Basic !!!!", ACCESS_LINE_UNUSABLE, "", "" },
        { "garbage after a group", "Basic YWxp!!!!", ACCESS_LINE_UNUSABLE, "", "" },
        { "padding first", "Basic =QAA", ACCESS_LINE_UNUSABLE, "", "" },
        { "half a group", "Basic YQ", ACCESS_LINE_UNUSABLE, "", "" },
        { "groups kept before a bad one", basic("bo:b") + "!!!!", ACCESS_LINE_BASIC, "bo", "b" },
        { "no colon", basic("alice"), ACCESS_LINE_UNUSABLE, "", "" },
        { "empty user", basic(":pw"), ACCESS_LINE_BASIC, "", "pw" },
        { "empty password", basic("alice:"), ACCESS_LINE_BASIC, "alice", "" },
        { "first colon splits", basic("a:b:c"), ACCESS_LINE_BASIC, "a", "b:c" },
        { "8 KiB value", basic(big), ACCESS_LINE_BASIC, std::string(3000, 'a'),
          std::string(3000, 'b') },
        { "12 KiB value", basic(huge), ACCESS_LINE_UNUSABLE, "", "" },
        { "NUL before the colon", basic(std::string("alice\0:x", 8)), ACCESS_LINE_UNUSABLE,
          "", "" },
        { "CR in the user", basic("a\rb:pw"), ACCESS_LINE_UNUSABLE, "", "" },
        { "LF in the user", basic("a\nforged line:pw"), ACCESS_LINE_UNUSABLE, "", "" },
        { "TAB in the user", basic("a\tb:pw"), ACCESS_LINE_UNUSABLE, "", "" },
        { "DEL in the user", basic("a\x7f" "b:pw"), ACCESS_LINE_UNUSABLE, "", "" },
        { "control bytes in the password pass", basic("ab:p\r\nw"), ACCESS_LINE_BASIC, "ab",
          "p\r\nw" },
        { "format directives", basic("%n%s%s:pw"), ACCESS_LINE_BASIC, "%n%s%s", "pw" },
        { "510 characters", basic(long_user + ":pw"), ACCESS_LINE_BASIC, long_user, "pw" },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        access_credentials_t credentials;
        int kind = access_credentials_read(k.value.c_str(), AUTH_SCHEME_BASIC, &credentials);
        EXPECT_EQ(kind, k.kind);
        // A line that is not Basic must leave no user behind, so partial decoding never reaches a
        // login.
        if (kind != ACCESS_LINE_BASIC) {
            EXPECT_EQ(credentials.user, nullptr);
            continue;
        }
        // The user and password are compared by content against the row's strings.
        EXPECT_EQ(credentials.user, k.user);
        EXPECT_EQ(credentials.password, k.password);
    }
}

// ---------------------------------------------------------------------------
// The challenge

TEST_F(AccessAuth, ChallengeLinesInOrder)
{
    // Origin form gives 401 and WWW-Authenticate, the other forms 407 and Proxy-Authenticate; with
    // NTLM on, Negotiate and NTLM come before Basic, in that order.
    struct Case {
        bool origin_form;
        bool ntlm;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        { false, false, 407, { "Proxy-Authenticate: Basic realm=\"proxy.test\"" } },
        { false, true, 407, { "Proxy-Authenticate: Negotiate", "Proxy-Authenticate: NTLM",
                              "Proxy-Authenticate: Basic realm=\"proxy.test\"" } },
        { true, false, 401, { "WWW-Authenticate: Basic realm=\"proxy.test\"" } },
        { true, true, 401, { "WWW-Authenticate: Negotiate", "WWW-Authenticate: NTLM",
                             "WWW-Authenticate: Basic realm=\"proxy.test\"" } },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + (k.ntlm ? " with NTLM" : ""));
        // The header belongs to the test and is freed after the checks.
        HEADER *header = auth_header(k.origin_form, k.ntlm, "proxy.test");
        EXPECT_EQ(header->type, HEADER_RESPONSE);
        EXPECT_EQ(header->status, k.status);
        // A declared length of 0: the challenge carries no body.
        EXPECT_TRUE(header->flags & HEADER_LENGTH);
        EXPECT_EQ(header->content_length, 0u);
        EXPECT_EQ(lines(header), k.lines);
        // Every challenge line is marked to be passed on to the client.
        for (const HTTP_HEADER &line : header->lines)
            EXPECT_EQ(line.pass, 1);
        http_header_free(header);
    }
}

// A request without credentials under a login rule: 407 with the NTLM
// lines when the switch is on, and the client's body is not sent back.
TEST_F(AccessAuth, NoCredentialsGetChallengeWithoutTheBody)
{
    for (bool ntlm : { false, true }) {
        SCOPED_TRACE(ntlm ? "NTLM on" : "NTLM off");
        // The rules are loaded again for each switch value, so the second run does not keep the
        // first one's NTLM setting.
        ASSERT_NO_FATAL_FAILURE(load_login_rules(ntlm));
        TestConnection connection;
        // 18 is the length of "<script>x</script>".
        connection->body->Add("<script>x</script>", 18);

        EXPECT_EQ(access_auth(connection.c, connection->body), 1);
        ASSERT_NE(connection->response, nullptr);
        EXPECT_EQ(connection->response->status, 407);
        EXPECT_EQ(lines(connection->response).size(), ntlm ? 3u : 1u);
        // The body is emptied, so the client's bytes are not sent back inside the challenge.
        EXPECT_EQ(connection->body->size, 0);
        EXPECT_TRUE(connection->authflags & AUTH_REQUIRED);
        // The login rule's permissions are already set on the connection while it is still being
        // challenged.
        EXPECT_EQ(connection->permissions, uint32_t(PERMIT_PROXY | PERMIT_CONNECT));
        EXPECT_EQ(pam_calls, 0);
    }
}

// ---------------------------------------------------------------------------
// Basic logins

TEST_F(AccessAuth, PamLoginIsCachedBothWays)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    {
        TestConnection connection;
        header_field_set(&connection->request->proxy_authorization,
                         basic("alice:Secret9").c_str());
        EXPECT_EQ(access_auth(connection.c, connection->body), 0);
        EXPECT_EQ(connection->response, nullptr);
        EXPECT_EQ(connection.user(), "alice@127.0.0.1");
        EXPECT_EQ(connection->permissions, uint32_t(PERMIT_PROXY | PERMIT_CONNECT));
        EXPECT_EQ(connection->authflags & AUTH_REQUIRED, 0u);
        EXPECT_EQ(ring_count("security: [IP:127.0.0.1] PAM: authentication succeeded for alice"),
                  1);
    }
    // The first login goes to PAM once and stores its success.
    EXPECT_EQ(pam_calls, 1);
    // The cache now answers 1 for this pair.
    EXPECT_EQ(check_password_cache("alice", "Secret9"), 1);

    // again, on a new connection: from the cache
    {
        TestConnection connection;
        header_field_set(&connection->request->proxy_authorization,
                         basic("alice:Secret9").c_str());
        EXPECT_EQ(access_auth(connection.c, connection->body), 0);
        EXPECT_EQ(connection.user(), "alice@127.0.0.1");
    }
    // The second connection was admitted from the cache: PAM was still called only once.
    EXPECT_EQ(pam_calls, 1);

    // a wrong password: PAM, then the cache refuses it
    for (int round = 0; round < 2; round++) {
        TestConnection connection;
        header_field_set(&connection->request->proxy_authorization,
                         basic("alice:wrong").c_str());
        EXPECT_EQ(access_auth(connection.c, connection->body), 1);
        ASSERT_NE(connection->response, nullptr);
        EXPECT_EQ(connection->response->status, 407);
        EXPECT_EQ(connection.user(), "(null)");
    }
    EXPECT_EQ(pam_calls, 2);
    // Each log line appears once: PAM's error from round 0, the cache's refusal from round 1.
    EXPECT_EQ(ring_count("error: security: system: [pam: 7: PAM_AUTH_ERR] Authentication failure"),
              1);
    EXPECT_EQ(ring_count("warning: security: [IP:127.0.0.1] password cache: authentication "
                         "failed for alice"),
              1);

    // the password is exact: another letter case goes to PAM
    TestConnection connection;
    // The cache holds no entry for SECRET9, so PAM is asked again, a third time.
    header_field_set(&connection->request->proxy_authorization, basic("alice:SECRET9").c_str());
    EXPECT_EQ(access_auth(connection.c, connection->body), 1);
    EXPECT_EQ(pam_calls, 3);
}

// With the cache switched off (-P 0:0) it is never asked, but results are
// still stored.
TEST_F(AccessAuth, AuthflagSkipsLookupsButStores)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    // authflag set to 1 is the -P 0:0 setting named above.
    authflag = 1;
    for (int round = 0; round < 2; round++) {
        TestConnection connection;
        header_field_set(&connection->request->proxy_authorization,
                         basic("alice:Secret9").c_str());
        EXPECT_EQ(access_auth(connection.c, connection->body), 0);
    }
    // Both rounds reach PAM, since no look-up is made, yet both results are stored.
    EXPECT_EQ(pam_calls, 2);
    EXPECT_EQ(cache_checks, 0);
    EXPECT_EQ(cache_updates, 2);
    EXPECT_EQ(check_password_cache("alice", "Secret9"), 1);
}

// Empty texts and texts over 510 characters are refused before PAM and
// the cache.
TEST_F(AccessAuth, LoginLengthLimit)
{
    // 510 characters is the last length passed on, 511 the first refused; empty texts are refused
    // too, with the same warning.
    const std::string u510(510, 'u'), u511(511, 'u');
    struct Case {
        const char *label;
        std::string user;
        std::string password;
        bool reaches_pam;
    } cases[] = {
        { "510-character user", u510, "pw", true },
        { "510-character password", "alice", u510, true },
        { "511-character user", u511, "pw", false },
        { "511-character password", "alice", u511, false },
        { "empty password", "alice", "", false },
        { "empty user", "", "pw", false },
    };

    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // Capture restarts and the counters are zeroed for each row, so the warning count applies
        // to this row alone.
        log_capture.start();
        pam_calls = cache_checks = cache_updates = 0;
        TestConnection connection;
        header_field_set(&connection->request->proxy_authorization,
                         basic(k.user + ":" + k.password).c_str());
        // Every row fails: u510 is unknown to PAM (10) and alice:u510 is a wrong password (7), so
        // the two long rows reach PAM but still fail.
        EXPECT_EQ(access_auth(connection.c, connection->body), 1);
        EXPECT_EQ(pam_calls, k.reaches_pam ? 1 : 0);
        EXPECT_EQ(cache_checks, k.reaches_pam ? 1 : 0);
        EXPECT_EQ(ring_count("warning: security: [IP:127.0.0.1] authentication failed either "
                             "username or password is more than 510 characters"),
                  k.reaches_pam ? 0 : 1);
    }
}

// On a connection the outside service authenticated, only the name it
// returned skips the password check.
TEST_F(AccessAuth, ServiceLoginSkipsVerificationOnlyForItsOwnName)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    TestConnection connection;
    // State 2 with a user name marks a connection the outside service authenticated as carol.
    connection->authservice_state = 2;
    connection->authservice_user = xstrdup("carol");

    // The service's own name is admitted without PAM.
    EXPECT_EQ(access->check_and_setup(connection.c, "carol", "carol"), 1);
    EXPECT_EQ(pam_calls, 0);
    EXPECT_EQ(connection.user(), "carol@127.0.0.1");
    EXPECT_EQ(connection->authflags & AUTH_REQUIRED, 0u);

    // Any other name is checked by PAM, which refuses it; AUTH_REQUIRED is set, but carol stays
    // the connection's user.
    EXPECT_EQ(access->check_and_setup(connection.c, "alice", "wrong"), 0);
    EXPECT_EQ(pam_calls, 1);
    EXPECT_TRUE(connection->authflags & AUTH_REQUIRED);
    EXPECT_EQ(connection.user(), "carol@127.0.0.1");
}

// Credentials that no rule accepts fall back to the client's rule, and the
// claimed name is not recorded.
TEST_F(AccessAuth, UnverifiedNameIsNotRecorded)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    TestConnection connection({ .ip = "127.0.0.3" });
    header_field_set(&connection->request->proxy_authorization, basic("mallory:x").c_str());

    EXPECT_EQ(access_auth(connection.c, connection->body), 0);
    EXPECT_EQ(connection->response, nullptr);
    EXPECT_EQ(connection.user(), "anonymous@127.0.0.3");
    // The open rule's permissions apply: proxy only, not connect.
    EXPECT_EQ(connection->permissions, uint32_t(PERMIT_PROXY));
    EXPECT_EQ(pam_calls, 0);
}

// Without a Proxy-Authorization line (origin form) there is no fallback:
// the credentials are refused and challenged.
TEST_F(AccessAuth, OriginFormCredentialsWithoutRuleAreChallenged)
{
    RuleSpec bob = { .sources = "127.0.0.3", .user = "bob", .password = "pw" };
    // The only rule needs bob's login, so origin-form credentials have no rule to fall back to.
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { bob }, {}));
    TestConnection connection({ .ip = "127.0.0.3" });
    connection->request->type = HEADER_DIRECT_REQUEST;
    header_field_set(&connection->request->authorization, basic("mallory:x").c_str());

    EXPECT_EQ(access_auth(connection.c, connection->body), 1);
    ASSERT_NE(connection->response, nullptr);
    EXPECT_EQ(connection->response->status, 401);
    // The warning names the claimed user with the client's address.
    EXPECT_EQ(ring_count("warning: security: [IP:127.0.0.3] authentication failed for "
                         "mallory@127.0.0.3"),
              1);
}

// The bypass bits of a request are those of the rule that admitted it:
// none from the connection's earlier requests, none when no rule admits.
TEST_F(AccessAuth, BypassBitsAreTheAdmittingRulesOnly)
{
    RuleSpec amy = { .user = "amy", .password = "a1", .bypass = "f" };
    RuleSpec ben = { .user = "ben", .password = "b1", .bypass = "h" };
    RuleSpec open = { .sources = "127.0.0.3" };
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { open, amy, ben }, {}));
    struct Case {
        const char *label;
        const char *ip;
        const char *login;   // null: no credentials
        uint32_t bypass;
    } cases[] = {
        { "amy's rule", "127.0.0.1", "amy:a1", BYPASS_URLFILTER },
        { "ben's rule", "127.0.0.1", "ben:b1", BYPASS_HEADERFILTER },
        { "a rule without user or bypass", "127.0.0.3", "amy:x", 0 },
        { "no credentials, no login rule", "127.0.0.3", nullptr, 0 },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        TestConnection connection({ .ip = k.ip });
        // All bits are set beforehand, so every row expects exactly its admitting rule's bits and
        // nothing more.
        connection->bypass = 0xFFFFFFFFu;   // what an earlier user's rule left
        if (k.login != nullptr)
            header_field_set(&connection->request->proxy_authorization, basic(k.login).c_str());
        access_auth(connection.c, connection->body);
        EXPECT_EQ(connection->bypass, k.bypass);
    }
}

// A request that no rule admits under a login keeps no user name from the
// connection's earlier requests: it is counted and logged under nobody.
TEST_F(AccessAuth, EarlierUserIsNotTheNextRequestsUser)
{
    RuleSpec amy = { .sources = "127.0.0.1", .user = "amy", .password = "a1" };
    RuleSpec bob = { .sources = "127.0.0.1", .user = "bob", .password = "b1" };
    ASSERT_NO_FATAL_FAILURE(access_load(*access, "allow-first", { amy, bob }, {}));
    struct Case {
        const char *label;
        const char *login;   // null: no credentials
        int result;
        const char *user;
    } cases[] = {
        { "made-up login, challenged", "mallory:x", 1, "(null)" },
        { "wrong password, challenged", "bob:x", 1, "(null)" },
        { "no credentials, challenged", nullptr, 1, "(null)" },
        { "another user's login", "bob:b1", 0, "bob@127.0.0.1" },
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        TestConnection connection;
        // Each row starts on a connection where amy has already logged in.
        ASSERT_EQ(access->check_and_setup(connection.c, "amy", "a1"), 1);
        ASSERT_EQ(connection.user(), "amy@127.0.0.1");
        if (k.login != nullptr)
            header_field_set(&connection->request->proxy_authorization, basic(k.login).c_str());
        EXPECT_EQ(access_auth(connection.c, connection->body), k.result);
        // Each refused row leaves no user; bob's valid login replaces amy.
        EXPECT_EQ(connection.user(), k.user);
    }
}

// An unusable line goes on without permission bits on a fresh connection,
// and is challenged on one that was asked for a login.
TEST_F(AccessAuth, UnusableLineOnFreshAndChallengedConnections)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    // These are words the credential reader calls invalid, unusable or other.
    const char *values[] = { "Basic", "Basic !!!!", "Digest username=x", "Bearer abc",
                             "negotiate abc", "AVeryLongScheme x", " Basic x" };

    for (const char *value : values) {
        SCOPED_TRACE(value);
        TestConnection fresh;
        header_field_set(&fresh->request->proxy_authorization, value);
        // Without an earlier challenge, the line is ignored: the request goes on with no
        // permission bits and no user.
        EXPECT_EQ(access_auth(fresh.c, fresh->body), 0);
        EXPECT_EQ(fresh->response, nullptr);
        EXPECT_EQ(fresh->permissions, 0u);
        EXPECT_EQ(fresh->user, nullptr);

        TestConnection challenged;
        // AUTH_REQUIRED marks a connection that was already asked for a login, which turns the
        // same line into a 407.
        challenged->authflags |= AUTH_REQUIRED;
        header_field_set(&challenged->request->proxy_authorization, value);
        EXPECT_EQ(access_auth(challenged.c, challenged->body), 1);
        ASSERT_NE(challenged->response, nullptr);
        EXPECT_EQ(challenged->response->status, 407);
    }
    EXPECT_EQ(pam_calls, 0);
    // The invalid-header error is logged twice in all, across every value and both connections.
    EXPECT_EQ(ring_count("error: security: [IP:127.0.0.1] invalid authorization header"), 2);
}

// A CR or LF in a decoded user name never reaches the native log.
TEST_F(AccessAuth, ControlBytesInUserNameForgeNoLogLine)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules());
    TestConnection connection;
    // AUTH_REQUIRED makes the line be challenged instead of passed through, so logging on refusal
    // is exercised.
    connection->authflags |= AUTH_REQUIRED;
    header_field_set(&connection->request->proxy_authorization,
                     basic("a\r\nforged line:pw").c_str());

    EXPECT_EQ(access_auth(connection.c, connection->body), 1);
    ASSERT_NE(connection->response, nullptr);
    EXPECT_EQ(connection->response->status, 407);
    // No captured log line holds the injected text, and the user is refused before PAM.
    EXPECT_EQ(ring_lines_with("forged line"), 0);
    EXPECT_EQ(pam_calls, 0);
}

// NTLM and Negotiate lines go to the outside service, which cannot be
// reached yet: the challenge comes again with its three lines.
TEST_F(AccessAuth, NtlmWithoutServiceIsChallenged)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules(true));
    const char *values[] = { "NTLM TlRMTVNTUAAB", "Negotiate abc" };

    for (const char *value : values) {
        SCOPED_TRACE(value);
        TestConnection connection;
        header_field_set(&connection->request->proxy_authorization, value);
        EXPECT_EQ(access_auth(connection.c, connection->body), 1);
        ASSERT_NE(connection->response, nullptr);
        EXPECT_EQ(connection->response->status, 407);
        // The three lines are Negotiate, NTLM and Basic, as in ChallengeLinesInOrder.
        EXPECT_EQ(lines(connection->response).size(), 3u);
        // The connection records the scheme of the line it read, which is not Basic.
        EXPECT_NE(connection->auth_scheme, AUTH_SCHEME_BASIC);
    }

    // a later Digest line keeps the recorded scheme and goes the same way
    TestConnection connection;
    // With NTLM already recorded, a Digest line reads as OTHER and keeps NTLM, so it goes to the
    // service route too.
    connection->auth_scheme = AUTH_SCHEME_NTLM;
    header_field_set(&connection->request->proxy_authorization, "Digest username=x");
    EXPECT_EQ(access_auth(connection.c, connection->body), 1);
    EXPECT_EQ(connection->auth_scheme, AUTH_SCHEME_NTLM);
    EXPECT_EQ(pam_calls, 0);
}

// An authenticated service login admits the connection's later requests
// without credentials; a service acceptance without a name admits nobody.
TEST_F(AccessAuth, ServiceLoginAdmitsLaterRequests)
{
    ASSERT_NO_FATAL_FAILURE(load_login_rules(true));
    TestConnection connection;
    connection->authservice_state = 2;
    connection->authservice_user = xstrdup("carol");
    // The service's user admits this request without any credential line.
    EXPECT_EQ(access_auth(connection.c, connection->body), 0);
    EXPECT_EQ(connection.user(), "carol@127.0.0.1");

    TestConnection nameless;
    nameless->authservice_state = 2;
    // State 2 without a name admits nobody: the request is challenged, and PAM is never asked.
    EXPECT_EQ(access_auth(nameless.c, nameless->body), 1);
    ASSERT_NE(nameless->response, nullptr);
    EXPECT_EQ(nameless->response->status, 407);
    EXPECT_EQ(pam_calls, 0);
}

} // namespace
