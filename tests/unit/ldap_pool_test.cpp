// The pool of directory handles: capacity MAXTHREADS/20 with the oldest
// dropped first, which kinds a request may take, the clean-up by age (on a
// test clock) and by position, and its two log lines. The handles come
// from ldap_init towards an unused port and never connect.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>

#include <ldap.h>

#include <string>
#include <vector>

#include "globals.h"
#include "ldap_profile.h"
#include "log.h"

#include "test_net.h"
#include "test_util.h"

namespace {

// The time the pool reads through ldap_clock while a test runs; tests move it forward by hand, so
// the age checks in Clean never depend on the real clock.
time_t fake_now;
// Has the signature of time(), so it can be assigned to ldap_clock. Like time(), it fills *now
// only when a pointer is given.
time_t fake_clock(time_t *now)
{
    if (now != nullptr)
        *now = fake_now;
    return fake_now;
}

class LdapPoolTest : public testing::Test {
protected:
    LogCapture log_capture;
    LdapPool *pool = nullptr;
    int saved_threads = MAXTHREADS;
    int saved_timeout = CLIENT_POOL_TIMEOUT;
    int port = 0;

    void SetUp() override
    {
        log_capture.start(0x7FFFFFFF);
        // Capacity is MAXTHREADS/20, so 40 gives 2, which lets the third Add push out the first.
        MAXTHREADS = 40;   // capacity 2
        // With a timeout of 1, a handle added one fake second before a Clean is already old enough
        // to be dropped.
        CLIENT_POOL_TIMEOUT = 1;
        ldap_clock = fake_clock;
        fake_now = 1800000000;
        // ldap_init never connects, so nothing has to listen on this port.
        port = loopback_free_port();
        pool = new LdapPool();
    }
    void TearDown() override
    {
        delete pool;
        // Puts back the globals and the real clock so later tests in the binary see their usual
        // values.
        MAXTHREADS = saved_threads;
        CLIENT_POOL_TIMEOUT = saved_timeout;
        ldap_clock = time;
    }

    // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
    // value. On failure this returns null and the test goes on.
    LDAP *handle()
    {
        LDAP *ld = ldap_init("127.0.0.1", port);
        EXPECT_NE(ld, nullptr);
        return ld;
    }
    // Every pooled handle gets the user text "uid" and the group text "groups". Only the base
    // changes between calls.
    void add(LDAP *ld, int kind, const char *base = "dc=example")
    {
        pool->Add(ld, base, "uid", "groups", kind);
    }
};

TEST_F(LdapPoolTest, LdapPoolThirdAddClosesTheOldest)
{
    LDAP *first = handle(), *second = handle(), *third = handle();
    add(first, LDAP_HANDLE_SEARCH, "first");
    add(second, LDAP_HANDLE_SEARCH, "second");
    add(third, LDAP_HANDLE_SEARCH, "third");
    // The first handle was dropped as the oldest, so it is not unbound here.
    EXPECT_EQ(pool->Size(), 2u);

    char base[LDAP_TEXT_SIZE], user[LDAP_TEXT_SIZE], group[LDAP_TEXT_SIZE];
    EXPECT_EQ(pool->Find(base, user, group, LDAP_HANDLE_SEARCH), second);
    EXPECT_STREQ(base, "second");
    EXPECT_STREQ(user, "uid");
    EXPECT_STREQ(group, "groups");
    // The handle named second has already left the pool, so the oldest one remaining is third.
    EXPECT_EQ(pool->Find(base, user, group, LDAP_HANDLE_SEARCH), third);
    ldap_unbind_ext_s(second, nullptr, nullptr);
    ldap_unbind_ext_s(third, nullptr, nullptr);
}

struct FindRow {
    const char *label;
    std::vector<int> kinds;    // pooled, oldest first
    int asked;
    int taken;                 // index into kinds, -1 none
};

TEST_F(LdapPoolTest, LdapPoolFindTakesTheOldestOfAFittingKind)
{
    const FindRow rows[] = {
        {"search never gets a user handle", {LDAP_HANDLE_USER}, LDAP_HANDLE_SEARCH, -1},
        {"search skips the user handle", {LDAP_HANDLE_USER, LDAP_HANDLE_SEARCH},
         LDAP_HANDLE_SEARCH, 1},
        {"user takes the oldest (user)", {LDAP_HANDLE_USER, LDAP_HANDLE_SEARCH},
         LDAP_HANDLE_USER, 0},
        {"user takes the oldest (search)", {LDAP_HANDLE_SEARCH, LDAP_HANDLE_USER},
         LDAP_HANDLE_USER, 0},
        {"empty pool", {}, LDAP_HANDLE_USER, -1},
    };
    for (const FindRow &row : rows) {
        SCOPED_TRACE(row.label);
        // Each row starts from an empty pool. Deleting the previous pool takes away any handles
        // that row left in it.
        delete pool;
        pool = new LdapPool();
        std::vector<LDAP *> handles;
        for (int kind : row.kinds) {
            handles.push_back(handle());
            add(handles.back(), kind);
        }
        char base[LDAP_TEXT_SIZE], user[LDAP_TEXT_SIZE], group[LDAP_TEXT_SIZE];
        LDAP *got = pool->Find(base, user, group, row.asked);
        if (row.taken < 0) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(pool->Size(), row.kinds.size());
            continue;
        }
        EXPECT_EQ(got, handles[row.taken]);
        // A handle that was taken leaves the pool. The handles that were not taken stay and go
        // when the pool is deleted.
        EXPECT_EQ(pool->Size(), row.kinds.size() - 1);
        ldap_unbind_ext_s(got, nullptr, nullptr);
    }
}

TEST_F(LdapPoolTest, LdapPoolSizeLineOnlyForANonEmptyPool)
{
    char base[LDAP_TEXT_SIZE], user[LDAP_TEXT_SIZE], group[LDAP_TEXT_SIZE];
    EXPECT_EQ(pool->Find(base, user, group, LDAP_HANDLE_USER), nullptr);
    // A Find on an empty pool writes no size line.
    EXPECT_EQ(ring_lines_with("ldap: pool size:"), 0);
    add(handle(), LDAP_HANDLE_USER);
    add(handle(), LDAP_HANDLE_USER);
    LDAP *ld = pool->Find(base, user, group, LDAP_HANDLE_USER);
    // The line reports 2, which is the size before Find removed a handle.
    EXPECT_EQ(ring_count("advice: ldap: pool size: 2"), 1);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST_F(LdapPoolTest, LdapPoolCleanDropsByAge)
{
    add(handle(), LDAP_HANDLE_SEARCH);
    fake_now += 1;
    add(handle(), LDAP_HANDLE_USER);
    // The first is CLIENT_POOL_TIMEOUT old now, the second is new.
    pool->Clean();
    EXPECT_EQ(pool->Kinds(), std::vector<int>{LDAP_HANDLE_USER});
    // The count in the line is the pool size before the clean. The two spaces come from the
    // message's own format.
    EXPECT_EQ(ring_count("network: ldap: deleted 1 out of  2 connections"), 1);
    // After this step the remaining handle is 5 seconds old, well past the timeout.
    fake_now += 5;
    pool->Clean();
    EXPECT_EQ(pool->Size(), 0u);
    EXPECT_EQ(ring_count("network: ldap: deleted 1 out of  1 connections"), 1);
    pool->Clean();
    // A Clean of an empty pool writes no line, so the total stays at two.
    EXPECT_EQ(ring_lines_with("ldap: deleted"), 2);
}

TEST_F(LdapPoolTest, LdapPoolCleanDropsPositionsAboveTheCapacity)
{
    MAXTHREADS = 60;   // capacity 3
    add(handle(), LDAP_HANDLE_SEARCH);
    add(handle(), LDAP_HANDLE_SEARCH);
    add(handle(), LDAP_HANDLE_USER);
    MAXTHREADS = 20;   // capacity 1: positions 2 and up go
    // fake_now has not moved, so no handle is dropped by age. Indexes 0 and 1 are kept and only
    // index 2, the user handle, goes, because only indexes above the capacity are dropped.
    pool->Clean();
    EXPECT_EQ(pool->Kinds(), (std::vector<int>{LDAP_HANDLE_SEARCH, LDAP_HANDLE_SEARCH}));
    EXPECT_EQ(ring_count("network: ldap: deleted 1 out of  3 connections"), 1);
}

TEST_F(LdapPoolTest, LdapPoolCapacityZeroKeepsNothing)
{
    // 19/20 is 0 in integer division, so the capacity is zero and the pool keeps nothing.
    MAXTHREADS = 19;
    add(handle(), LDAP_HANDLE_SEARCH);
    EXPECT_EQ(pool->Size(), 0u);
}

}  // namespace
