// The directory-name cache: bucket keys, replacement order, the
// connection's directory list from a cached or searched user, several
// persons under one name, unknown users remembered until a refresh, the
// prefill under slapd's size limit of 3, long group values, filter escaping
// of hostile names, the dump's refusal of texts it cannot carry, and the
// refresh timer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "log.h"

#include "test_ldap.h"
#include "test_net.h"

namespace {

// slapd returns at most 3 entries per search in this binary.
auto *const slapd_env = testing::AddGlobalTestEnvironment(new SlapdEnvironment(3));

// The time that fake_clock reports. Only the timer test sets it and moves it forward.
time_t fake_now;
// Has the shape of time(), so it can be put in ldap_clock. It writes fake_now through a non-null
// pointer and returns it, so the refresh timer sees whatever time the test sets.
time_t fake_clock(time_t *now)
{
    if (now != nullptr)
        *now = fake_now;
    return fake_now;
}

// Each test starts with a fresh LDAP fixture that has one default server item, plus a new
// connection. The log is captured at every level, so ring_count and ring_lines_with can find
// advice, error and security lines alike.
class DnCache : public testing::Test {
protected:
    LogCapture log_capture;
    LdapFixture ldap;
    CONNECTION_T *c = nullptr;

    void SetUp() override
    {
        log_capture.start(0x7FFFFFFF);
        ASSERT_NO_FATAL_FAILURE(ldap.begin());
        // One default item. The tests that need a server that gives no answer replace it with an
        // item on a free loopback port.
        ldap.items({TestLdapItem()});
        c = new CONNECTION_T;
    }
    void TearDown() override
    {
        delete c;
        // ldap_clock goes back to time before the fixture finishes. The timer test replaces it,
        // and every later test in this binary would otherwise read the frozen fake_now.
        ldap_clock = time;
        ldap.finish();
    }

    // Finds an entry through the cache's own lookup, so a lower-case name also finds an entry
    // stored as "ABC".
    DN_CACHE_ENTRY *cached(const char *name)
    {
        return dn_cache_search(global->dn_cache, name);
    }
    // Joins with "|" and puts no separator before the first item. For example
    // {"uid=c","dc=example"} gives "uid=c|dc=example", and an empty list gives "".
    static std::string joined(const StringList &list)
    {
        std::string text;
        for (const std::string &s : list)
            text += (text.empty() ? "" : "|") + s;
        return text;
    }
};

TEST_F(DnCache, DnCacheKeysIgnoreLetterCaseAndEmptyIsBucketZero)
{
    // With a table of 8111 buckets, "abc" and "ABC" land on the same expected bucket, 4020. The
    // empty name always lands on bucket 0.
    EXPECT_EQ(dn_cache_key(8111, "abc"), 4020u);
    EXPECT_EQ(dn_cache_key(8111, "ABC"), 4020u);
    EXPECT_EQ(dn_cache_key(8111, ""), 0u);
    // Bytes above 0x7f count as negative values and are left alone.
    EXPECT_EQ(dn_cache_key(8111, "\xe9"), dn_cache_key(8111, "\xe9"));
    // 0xE9 and 0xC9 differ only in the bit that separates ASCII upper and lower case, yet their
    // keys differ. Letter case is folded only below 0x80.
    EXPECT_NE(dn_cache_key(8111, "\xe9"), dn_cache_key(8111, "\xc9"));
}

TEST_F(DnCache, DnCacheReplaceMovesTheEntryToItsChainEnd)
{
    // Another name of the same bucket as "abc".
    std::string other;
    // Tries u0, u1, u2 and so on until a name shares bucket 4020 with "abc". The loop only ends
    // once such a name turns up.
    for (int i = 0; other.empty(); i++) {
        std::string name = "u" + std::to_string(i);
        if (dn_cache_key(8111, name.c_str()) == 4020u)
            other = name;
    }
    // The order matters. "abc" heads the chain, "other" follows it, and then "ABC" replaces "abc".
    // If the replacement were made in place, "abc" would still be the head.
    update_dn_cache("abc", "cn=first", "g1");
    update_dn_cache(other.c_str(), "cn=other", "");
    update_dn_cache("ABC", "cn=second", "g2");

    DN_CACHE_ENTRY *head = global->dn_cache->buckets[4020];
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head->name), other);
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->next->name, "ABC");
    EXPECT_STREQ(head->next->dn, "cn=second");
    // The chain holds exactly two entries: the old "abc" entry was removed, not kept beside the
    // new one.
    EXPECT_EQ(head->next->next, nullptr);
    EXPECT_EQ(cached("abc"), head->next);
}

// One case for set_connection_dn: the user, the expected return, and the expected dn and directory
// lists joined by "|".
struct DirRow {
    const char *name;
    int result;
    const char *dn;
    const char *dirlist;
};

TEST_F(DnCache, DnCacheSetConnectionDnBuildsTheDirectoryList)
{
    update_dn_cache("bob", "uid=bob,ou=staff,dc=example", "admins,web");
    update_dn_cache("cached", "uid=c,dc=example", "");
    // Each result equals the size of the directory list. For bob, three dn parts plus two groups
    // make 5; for carol, found by a search, it is 3; for an unknown user it is 1 (NOT-FOUND); an
    // empty name gives -1.
    const DirRow rows[] = {
        {"bob", 5, "uid=bob|ou=staff|dc=example", "uid=bob|ou=staff|dc=example|admins|web"},
        {"cached", 2, "uid=c|dc=example", "uid=c|dc=example"},
        {"carol", 3, "uid=carol|ou=staff|dc=example", "uid=carol|ou=staff|dc=example"},
        {"nobody", 1, "NOT-FOUND", "NOT-FOUND"},
        {"", -1, "", ""},
    };
    for (const DirRow &row : rows) {
        SCOPED_TRACE(row.name);
        // "stale" is appended before every call, so each row checks that both lists are cleared
        // first rather than added to.
        c->dn.append("stale");
        c->dirlist.append("stale");
        EXPECT_EQ(set_connection_dn(row.name, c), row.result);
        EXPECT_EQ(joined(c->dn), row.dn);
        EXPECT_EQ(joined(c->dirlist), row.dirlist);
    }
    // A null name gives -1 just as the empty name does, and the dn list stays empty.
    EXPECT_EQ(set_connection_dn(nullptr, c), -1);
    EXPECT_TRUE(c->dn.empty());
}

// A user the directory does not know costs one search, not one per
// request, in any letter case; a refresh that gets an answer forgets it
// (one that gets none keeps it), and the next request searches again.
TEST_F(DnCache, DnCacheUnknownUserIsRememberedUntilTheNextRefresh)
{
    // Its tail "(uid=nobody))" matches the inner term of the conjunction filter that the log line
    // further down shows.
    const char *filter = "(uid=nobody))";
    // Later counts in the slapd log only look past this mark, so searches from earlier tests are
    // not counted.
    size_t mark = test_slapd().mark();
    // Five requests in three spellings. Only the first should reach slapd; the other four are
    // served by the unknown entry.
    const char *spellings[] = {"nobody", "nobody", "NOBODY", "nobody", "NoBody"};
    for (const char *name : spellings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(set_connection_dn(name, c), 1);
        EXPECT_EQ(joined(c->dirlist), "NOT-FOUND");
    }
    ASSERT_NE(cached("nobody"), nullptr);
    EXPECT_TRUE(dn_cache_entry_unknown(cached("nobody")));
    EXPECT_EQ(test_slapd().count(mark, filter, 1), 1);
    EXPECT_EQ(ring_lines_with("search [(&(objectclass=person)(uid=nobody))], user nobody not "
                              "found"), 1);

    // No answer: the refresh leaves it.
    TestLdapItem closed;
    closed.port = loopback_free_port();
    ldap.items({closed});
    ldap_section->ldap_init_routine();
    EXPECT_NE(cached("nobody"), nullptr);

    // Back to the reachable server. bob is cached before the refresh to show that the refresh
    // drops only the unknown entry.
    ldap.items({TestLdapItem()});
    update_dn_cache("bob", "uid=bob,ou=staff,dc=example", "admins,web");
    ldap_section->ldap_init_routine();
    EXPECT_EQ(cached("nobody"), nullptr);
    EXPECT_NE(cached("bob"), nullptr);
    // The first of these two requests searches again and caches nobody as unknown once more. The
    // second is served from the cache, so the total since the mark reaches 2.
    EXPECT_EQ(set_connection_dn("nobody", c), 1);
    EXPECT_EQ(set_connection_dn("nobody", c), 1);
    EXPECT_EQ(test_slapd().count(mark, filter, 2), 2);
}

// What a refresh (a prefill or a sync) forgets: the unknown users, and
// nobody else.
TEST_F(DnCache, DnCacheForgetUnknownDropsOnlyUnknownUsers)
{
    update_dn_cache("bob", "uid=bob,ou=staff,dc=example", "admins,web");
    // LDAP_NOT_FOUND as the dn is what marks a user as unknown.
    update_dn_cache("ghost", LDAP_NOT_FOUND, "");
    update_dn_cache("spook", LDAP_NOT_FOUND, "");
    // Returns how many entries it removed: 2 here, and 0 on the repeat, because nothing unknown is
    // left.
    EXPECT_EQ(dn_cache_forget_unknown(global->dn_cache, &global->dn_cache_lock), 2);
    EXPECT_EQ(cached("ghost"), nullptr);
    EXPECT_EQ(cached("spook"), nullptr);
    ASSERT_NE(cached("bob"), nullptr);
    EXPECT_FALSE(dn_cache_entry_unknown(cached("bob")));
    EXPECT_EQ(dn_cache_forget_unknown(global->dn_cache, &global->dn_cache_lock), 0);
}

TEST_F(DnCache, DnCacheSearchedUserIsCachedAndNotSearchedAgain)
{
    size_t mark = test_slapd().mark();
    // 5 is three dn parts plus the two groups. The search stores both the dn and the groups text.
    EXPECT_EQ(set_connection_dn("bob", c), 5);
    ASSERT_NE(cached("bob"), nullptr);
    EXPECT_STREQ(cached("bob")->dn, "uid=bob,ou=staff,dc=example");
    EXPECT_STREQ(cached("bob")->groups, "admins,web");
    // The upper-case request is served from the cache, so slapd sees one search in all.
    EXPECT_EQ(set_connection_dn("BOB", c), 5);
    EXPECT_EQ(test_slapd().count(mark, " SRCH base=", 1), 1);
}

TEST_F(DnCache, DnCacheTwoPersonsOfOneNameTheSecondWins)
{
    char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
    // Two persons with uid twin exist. check_dn_cache returns 0 and fills dn and groups from the
    // second one, and that is also what gets cached.
    ASSERT_EQ(check_dn_cache("twin", dn, groups), 0);
    EXPECT_STREQ(dn, "uid=twin,ou=other,dc=example");
    EXPECT_STREQ(groups, "second");
    EXPECT_STREQ(cached("twin")->dn, "uid=twin,ou=other,dc=example");
}

TEST_F(DnCache, DnCacheNoAnswerWhenLdapIsOffOrNoServer)
{
    char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
    // With LDAP switched off, both calls answer -1 without searching.
    ldap.set_enabled(0);
    EXPECT_EQ(check_dn_cache("bob", dn, groups), -1);
    EXPECT_EQ(set_connection_dn("bob", c), -1);
    ldap.set_enabled(1);
    TestLdapItem closed;
    closed.port = loopback_free_port();
    ldap.items({closed});
    // When the server is unreachable, the result is LDAP_DN_UNANSWERED and nothing is cached, so
    // the next request tries again. One security line names the connection's IP.
    EXPECT_EQ(set_connection_dn("bob", c), LDAP_DN_UNANSWERED);
    EXPECT_EQ(cached("bob"), nullptr);
    EXPECT_EQ(ring_count("security: ldap: [IP: " + std::string(connection_ip(c)) +
                         "] DN not found for user bob"), 1);
}

TEST_F(DnCache, DnCachePrefillStoresWhatArrivesUnderTheSizeLimit)
{
    size_t mark = test_slapd().mark();
    char basedn[LDAP_TEXT_SIZE], userattr[LDAP_TEXT_SIZE], groupattr[LDAP_TEXT_SIZE];
    // get_ld fills the base dn and both attribute names for a search handle. The handle goes back
    // to the pool with Add once the prefill is done.
    LDAP *ld = ldap_section->get_ld(basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
    ASSERT_NE(ld, nullptr);
    // A null user makes this a prefill over every person (uid=*). slapd stops at its limit of 3
    // with error 4, yet the call returns 0 and keeps the three entries that did arrive.
    EXPECT_EQ(getdnfor_authentication(ld, nullptr, nullptr, userattr, groupattr, basedn), 0);
    ldappool->Add(ld, basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
    EXPECT_EQ(ring_count("advice: ldap: cache: entries returned [3] refreshed [3]"), 1);
    EXPECT_EQ(ring_count("error: [LDAP:4:Size limit exceeded] search "
                         "[(&(objectclass=person)(uid=*))]"), 1);
    EXPECT_EQ(test_slapd().count(mark, " SRCH base=", 1), 1);
    // Counts every entry in every bucket chain. There must be exactly the three that slapd sent.
    int stored = 0;
    for (uint32_t i = 0; i < global->dn_cache->size; i++)
        for (DN_CACHE_ENTRY *e = global->dn_cache->buckets[i]; e; e = e->next)
            stored++;
    EXPECT_EQ(stored, 3);
    // Without a handle the prefill returns 1.
    EXPECT_EQ(getdnfor_authentication(nullptr, nullptr, nullptr, "", "", "dc=example"), 1);
}

TEST_F(DnCache, DnCacheLongGroupValuesAreCutEachAndInAll)
{
    std::string ldif = "dn: uid=many,ou=other,dc=example\nobjectClass: inetOrgPerson\n"
                       "uid: many\ncn: many\nsn: many\n";
    // Twenty values, each a letter from a to t followed by 299 'g', so each is 300 characters
    // long.
    for (int i = 0; i < 20; i++)
        ldif += "businessCategory: " + std::string(1, (char)('a' + i)) + std::string(299, 'g') +
                "\n";
    std::string path = ldap.keydir->file("many.ldif");
    write_file(path, ldif);
    // Adds the person to the test slapd, bound as admin, with all output thrown away.
    std::string command = "ldapadd -x -H ldap://127.0.0.1:" + std::to_string(test_slapd().port) +
                          " -D cn=admin,dc=example -w adminpw -f " + path + " >/dev/null 2>&1";
    int status = system(command.c_str());
    ASSERT_TRUE(status == 0 || WEXITSTATUS(status) == 68) << command;   // 68: already there

    char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
    ASSERT_EQ(check_dn_cache("many", dn, groups), 0);
    // Each value is cut and so is the whole. The first value "a" plus 299 'g' keeps 254 characters
    // (indexes 0 to 253), the comma sits at index 254, the second value starts with "b" at 255,
    // and the full text stops at 2046 characters.
    EXPECT_EQ(strlen(groups), 2046u);
    std::string text = groups;
    ASSERT_GT(text.size(), 255u);
    EXPECT_EQ(text[254], ',');
    EXPECT_EQ(text.substr(255, 1), "b");
    EXPECT_EQ(text.find(std::string(255, 'g')), std::string::npos);
}

// Hostile user names never widen the search.
TEST_F(DnCache, DnCacheFilterCharactersInNamesAreEscaped)
{
    // Every name holds filter characters. Each must come back NOT-FOUND with empty groups and be
    // cached as unknown. The filter slapd logs must contain an escape starting with "\2" (such as
    // \2a or \28) and never a bare "uid=*".
    const char *names[] = {"*", "b*", "x)(uid=*", "bob)(|(uid=*"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        size_t mark = test_slapd().mark();
        char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
        EXPECT_EQ(check_dn_cache(name, dn, groups), 0);
        EXPECT_STREQ(dn, "NOT-FOUND");
        EXPECT_STREQ(groups, "");
        ASSERT_NE(cached(name), nullptr);
        EXPECT_TRUE(dn_cache_entry_unknown(cached(name)));
        std::string filter = test_slapd().line(mark, "filter=");
        EXPECT_NE(filter.find("\\2"), std::string::npos) << filter;
        EXPECT_EQ(filter.find("uid=*"), std::string::npos) << filter;
    }
    // '*' becomes \2a, '(' becomes \28, ')' becomes \29 and '\' becomes \5c. Text without these
    // characters passes through unchanged.
    EXPECT_EQ(ldap_filter_escape("a*(b)\\c"), "a\\2a\\28b\\29\\5cc");
    EXPECT_EQ(ldap_filter_escape("bob"), "bob");
    char dn[DN_CACHE_TEXT_SIZE] = "", groups[DN_CACHE_TEXT_SIZE] = "";
    // After the hostile names, a plain lookup still finds bob's real entry.
    EXPECT_EQ(check_dn_cache("bob", dn, groups), 0);
    EXPECT_STREQ(dn, "uid=bob,ou=staff,dc=example");
}

TEST_F(DnCache, DnCacheDumpSkipsTextsItCannotCarry)
{
    // A dump line is name, tab, dn, tab, groups, newline, and the groups field is dropped when it
    // is empty. A tab in the dn or a CR/LF in the groups would break that layout, so those entries
    // are left out, as are unknown users.
    update_dn_cache("plain", "uid=plain,dc=example", "a,b");
    update_dn_cache("nogroups", "uid=nogroups,dc=example", "");
    update_dn_cache("tabby", "uid=a\tb,dc=example", "");
    update_dn_cache("crlf", "uid=crlf,dc=example", "x\r\ny");
    update_dn_cache("ghost", LDAP_NOT_FOUND, "");
    Filebuf out;
    ldap_section->interface_page_sendldap(&out);
    std::string dump(out.data != nullptr ? out.data : "", out.size);
    EXPECT_NE(dump.find("plain\tuid=plain,dc=example\ta,b\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("nogroups\tuid=nogroups,dc=example\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("tabby"), std::string::npos);
    EXPECT_EQ(dump.find("crlf"), std::string::npos);
    EXPECT_EQ(dump.find("ghost"), std::string::npos);
    // Bucket order.
    EXPECT_EQ(dump.find("nogroups") < dump.find("plain"),
              dn_cache_key(8111, "nogroups") < dn_cache_key(8111, "plain"));
}

TEST_F(DnCache, DnCacheTimerRefreshesOnceDueAndOnEveryTickAfter)
{
    // The clock is frozen at fake_now, and the last refresh is set to that same moment under
    // documentlock.
    ldap_clock = fake_clock;
    fake_now = 1800000000;
    pthread_mutex_lock(&documentlock);
    ldap_section->dn_refresh_time = fake_now;
    pthread_mutex_unlock(&documentlock);

    size_t mark = test_slapd().mark();
    // Ten seconds before password_cachexpire has passed, ldap_configure makes no search. At
    // exactly that age it makes one, and ten seconds later it makes another. The refresh time is
    // therefore not pushed ahead, and every tick after the due time refreshes again.
    fake_now += password_cachexpire - 10;
    ldap_configure(nullptr);
    EXPECT_EQ(test_slapd().count(mark, " SRCH base="), 0);
    fake_now += 10;
    ldap_configure(nullptr);
    EXPECT_EQ(test_slapd().count(mark, " SRCH base=", 1), 1);
    fake_now += 10;
    ldap_configure(nullptr);
    EXPECT_EQ(test_slapd().count(mark, " SRCH base=", 2), 2);
    // LDAP off: nothing at all.
    ldap.set_enabled(0);
    // With LDAP off, a tick makes no search even though the refresh is due.
    ldap_configure(nullptr);
    EXPECT_EQ(test_slapd().count(mark, " SRCH base=", 2), 2);
}

}  // namespace
