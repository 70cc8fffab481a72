// The password cache: bucket keys, pairs told apart by exact user name and
// exact password, replacement, expiry on a test clock, the
// locked lookups and stores on the process's table, and the table of 0
// buckets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "global.h"
#include "globals.h"
#include "password_cache.h"
#include "test_util.h"

namespace {

std::atomic<time_t> fake_now{1000000};

time_t fake_clock(void)
{
    return fake_now.load();
}

// Frees a table that a test made (the process's table is never freed).
void table_free(PASSWORD_CACHE_TABLE *table)
{
    if (table == nullptr)
        return;
    password_cache_expire(table, 0);
    free(table->bucket);
    free(table);
}

// The entries of one bucket, in chain order, as "user/password=result".
std::vector<std::string> chain(PASSWORD_CACHE_TABLE *table, int bucket)
{
    std::vector<std::string> out;
    for (PASSWORD_CACHE_ENTRY *e = table->bucket[bucket]; e != nullptr; e = e->next)
        out.push_back(std::string(e->user) + "/" + e->password + "=" + std::to_string(e->result));
    return out;
}

int entries(PASSWORD_CACHE_TABLE *table)
{
    int n = 0;
    for (int i = 0; i < table->buckets; i++)
        n += (int)chain(table, i).size();
    return n;
}

// The process's table replaced by a fresh one of `buckets` buckets, on the
// test clock; everything given back at the end.
class PasswordCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        global_create();
        saved_table = global->password_cache;
        saved_size = password_cachesize;
        saved_age = password_cachexpire;
        saved_clock = password_cache_clock.load();
        password_cache_clock = fake_clock;
        fake_now = 1000000;
        password_cachesize = 8111;
        password_cachexpire = 600;
        use_table(8111);
    }

    void TearDown() override
    {
        table_free(global->password_cache);
        global->password_cache = saved_table;
        password_cachesize = saved_size;
        password_cachexpire = saved_age;
        password_cache_clock = saved_clock;
    }

    void use_table(int buckets)
    {
        table_free(global->password_cache);
        global->password_cache = password_cache_create(buckets);
        table = global->password_cache;
    }

    PASSWORD_CACHE_TABLE *table = nullptr;

private:
    PASSWORD_CACHE_TABLE *saved_table = nullptr;
    int saved_size = 0;
    int saved_age = 0;
    time_t (*saved_clock)(void) = nullptr;
};

struct KeyCase {
    const char *label;
    int buckets;
    int size;             // password_cachesize
    const char *user;
    int bucket;
};

TEST_F(PasswordCache, KeyAddsTheCacheSizePerSignedByteAndWraps)
{
    const KeyCase cases[] = {
        {"abc", 8111, 8111, "abc", 5970},
        {"upper case is another bucket", 8111, 8111, "ABC", 4020},
        {"empty name", 8111, 8111, "", 0},
        {"0xff is -1, shifts keep the sign", 8111, 8111, "\xff", 8089},
        {"0x80 is -128", 8111, 8111, "\x80", 5511},
        {"the size, not the bucket count, is added", 100, 8111, "abc", 3},
        {"the 32-bit total wraps", 8111, INT_MAX, "abc", 5033},
        {"no buckets", 0, 8111, "abc", 0},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.label);
        password_cachesize = c.size;
        EXPECT_EQ(password_cache_key(c.buckets, c.user), c.bucket);
    }
}

TEST_F(PasswordCache, EmptyNameIsStoredInBucketZero)
{
    ASSERT_NE(password_cache_insert(table, "", "pw", PASSWORD_CACHE_ACCEPTED), nullptr);
    EXPECT_EQ(chain(table, 0), std::vector<std::string>{"/pw=1"});
    EXPECT_EQ(check_password_cache("", "pw"), PASSWORD_CACHE_ACCEPTED);
}

// A verified password answers only for itself: another letter case of it
// is verified again, and a refused spelling does not refuse the right one.
TEST_F(PasswordCache, PasswordIsComparedByteForByte)
{
    update_password_cache("alice", "Secret9", PASSWORD_CACHE_ACCEPTED);
    update_password_cache("alice", "secret9", PASSWORD_CACHE_REFUSED);

    EXPECT_EQ(check_password_cache("alice", "Secret9"), PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(check_password_cache("alice", "secret9"), PASSWORD_CACHE_REFUSED);
    EXPECT_EQ(check_password_cache("alice", "SECRET9"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(password_cache_search(table, "alice", "SECRET9"), nullptr);

    // a purge of another spelling leaves the verified pair alone
    password_cache_purge(table, "alice", "SECRET9");
    EXPECT_EQ(check_password_cache("alice", "Secret9"), PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(entries(table), 2);
}

// A name in other letter case is another user to PAM: a verified "Bob"
// never answers for "bOb", not even side by side in one bucket, and a
// refusal of one spelling leaves the other alone.
TEST_F(PasswordCache, UserNameIsComparedByteForByte)
{
    const int bucket_counts[] = {1, 8111};
    for (int buckets : bucket_counts) {
        SCOPED_TRACE(buckets);
        use_table(buckets);
        update_password_cache("Bob", "pw", PASSWORD_CACHE_ACCEPTED);

        EXPECT_EQ(check_password_cache("Bob", "pw"), PASSWORD_CACHE_ACCEPTED);
        const char *spellings[] = {"bOb", "bob", "BOB"};
        for (const char *user : spellings) {
            SCOPED_TRACE(user);
            EXPECT_EQ(check_password_cache(user, "pw"), PASSWORD_CACHE_NONE);
            EXPECT_EQ(check_password_cache(user), PASSWORD_CACHE_NONE);
            EXPECT_EQ(password_cache_search(table, user, "pw"), nullptr);
        }
        update_password_cache("bOb", "pw", PASSWORD_CACHE_REFUSED);
        password_cache_purge(table, "BOB", "pw");
        EXPECT_EQ(check_password_cache("Bob", "pw"), PASSWORD_CACHE_ACCEPTED);
        EXPECT_EQ(check_password_cache("bOb", "pw"), PASSWORD_CACHE_REFUSED);
        EXPECT_EQ(entries(table), 2);
    }
}

// The key does not fold case either, so another spelling of the name
// usually lands in another bucket.
TEST_F(PasswordCache, NameInOtherCaseMissesThroughItsBucket)
{
    update_password_cache("abc", "pw", PASSWORD_CACHE_ACCEPTED);

    EXPECT_EQ(check_password_cache("abc", "pw"), PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(check_password_cache("ABC", "pw"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(chain(table, 5970), std::vector<std::string>{"abc/pw=1"});
}

TEST_F(PasswordCache, StoringAPairAgainLeavesOneEntryWithTheLaterResultAndTime)
{
    update_password_cache("alice", "pw", PASSWORD_CACHE_ACCEPTED);
    fake_now += 30;
    update_password_cache("alice", "pw", PASSWORD_CACHE_REFUSED);

    int bucket = password_cache_key(table->buckets, "alice");
    ASSERT_EQ(chain(table, bucket), std::vector<std::string>{"alice/pw=2"});
    EXPECT_EQ(table->bucket[bucket]->time, fake_now.load());
    EXPECT_EQ(entries(table), 1);
}

TEST_F(PasswordCache, NamesSharingABucketStayApartInStoringOrder)
{
    use_table(1);
    update_password_cache("alice", "a1", PASSWORD_CACHE_ACCEPTED);
    update_password_cache("bob", "b1", PASSWORD_CACHE_REFUSED);
    update_password_cache("alice", "a2", PASSWORD_CACHE_REFUSED);

    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"alice/a1=1", "bob/b1=2", "alice/a2=2"}));
    EXPECT_EQ(check_password_cache("bob", "a1"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(check_password_cache("alice", "b1"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(check_password_cache("bob", "b1"), PASSWORD_CACHE_REFUSED);
    // the first entry stored for the name
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(password_cache_search(table, "alice")->password, std::string("a1"));

    password_cache_purge(table, "alice", "a1");
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"bob/b1=2", "alice/a2=2"}));
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_CACHE_REFUSED);
}

// Entries 599 seconds old survive the cleaning timer at the default age;
// entries 600 seconds old go; the rest keep their order. Lookups never
// look at the age.
TEST_F(PasswordCache, CleaningDropsEntriesAtLeastTheAgeOld)
{
    use_table(1);
    update_password_cache("old", "pw", PASSWORD_CACHE_ACCEPTED);
    fake_now += 1;
    update_password_cache("young", "pw", PASSWORD_CACHE_ACCEPTED);
    update_password_cache("young2", "pw", PASSWORD_CACHE_REFUSED);
    fake_now += 599;

    EXPECT_EQ(check_password_cache("old", "pw"), PASSWORD_CACHE_ACCEPTED);
    password_cache_clean(nullptr);
    EXPECT_EQ(chain(table, 0), (std::vector<std::string>{"young/pw=1", "young2/pw=2"}));

    fake_now += 1;
    EXPECT_EQ(password_cache_expire(table, 600), 2);
    EXPECT_EQ(entries(table), 0);
}

TEST_F(PasswordCache, ExpireCountsWhatItRemovesInEveryBucket)
{
    password_cache_insert(table, "alice", "pw", PASSWORD_CACHE_ACCEPTED);
    password_cache_insert(table, "bob", "pw", PASSWORD_CACHE_ACCEPTED);
    fake_now += 10;
    password_cache_insert(table, "carol", "pw", PASSWORD_CACHE_ACCEPTED);

    EXPECT_EQ(password_cache_expire(table, 11), 0);
    EXPECT_EQ(password_cache_expire(table, 10), 2);
    EXPECT_EQ(check_password_cache("carol", "pw"), PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(entries(table), 1);
}

TEST_F(PasswordCache, MissingTextsStoreAndFindNothing)
{
    EXPECT_EQ(password_cache_insert(table, "alice", nullptr, PASSWORD_CACHE_ACCEPTED), nullptr);
    EXPECT_EQ(password_cache_insert(table, nullptr, "pw", PASSWORD_CACHE_ACCEPTED), nullptr);
    EXPECT_EQ(entries(table), 0);

    password_cache_insert(table, "alice", "pw", PASSWORD_CACHE_ACCEPTED);
    EXPECT_EQ(password_cache_search(table, nullptr, "pw"), nullptr);
    EXPECT_EQ(password_cache_search(table, "alice", nullptr), nullptr);
    EXPECT_EQ(password_cache_search(table, nullptr), nullptr);
    password_cache_purge(table, "alice", nullptr);
    password_cache_purge(table, nullptr, "pw");
    EXPECT_EQ(entries(table), 1);
}

TEST_F(PasswordCache, LookupsWithoutATableAnswerNone)
{
    PASSWORD_CACHE_TABLE *made = global->password_cache;
    global->password_cache = nullptr;

    EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_CACHE_NONE);
    global->password_cache = made;
}

TEST_F(PasswordCache, NeverStoredPairAnswersNone)
{
    EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(check_password_cache("alice"), PASSWORD_CACHE_NONE);
}

// -P 0:N: a table that holds nothing, with no modulo by 0 anywhere.
TEST_F(PasswordCache, TableOfZeroBucketsHoldsNothing)
{
    for (int buckets : {0, -5}) {
        SCOPED_TRACE(buckets);
        use_table(buckets);
        EXPECT_EQ(table->buckets, 0);
        EXPECT_EQ(table->bucket, nullptr);

        EXPECT_EQ(password_cache_insert(table, "alice", "pw", PASSWORD_CACHE_ACCEPTED), nullptr);
        update_password_cache("alice", "pw", PASSWORD_CACHE_ACCEPTED);
        EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_CACHE_NONE);
        EXPECT_EQ(check_password_cache("alice"), PASSWORD_CACHE_NONE);
        EXPECT_EQ(password_cache_search(table, "alice", "pw"), nullptr);
        password_cache_purge(table, "alice", "pw");
        EXPECT_EQ(password_cache_expire(table, 0), 0);
        password_cache_clean(nullptr);
    }
}

// A missing table under a store, and an entry that lost a text, are broken
// invariants: the fatal lines name this component's source.
void store_without_table()
{
    fatal_child([] {
        global->password_cache = nullptr;
        update_password_cache("alice", "pw", PASSWORD_CACHE_ACCEPTED);
    });
}

void search_entry_without_password()
{
    fatal_child([] {
        PASSWORD_CACHE_TABLE *t = password_cache_create(1);
        PASSWORD_CACHE_ENTRY *e = password_cache_insert(t, "alice", "pw", 1);
        free(e->password);
        e->password = nullptr;
        password_cache_search(t, "alice", "pw");
    });
}

TEST_F(PasswordCache, BrokenInvariantsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(store_without_table(), ::testing::ExitedWithCode(1),
                "ASSERTION: src/password_cache:[0-9]+ in function update_password_cache");
    EXPECT_EXIT(search_entry_without_password(), ::testing::ExitedWithCode(1),
                "ASSERTION: src/password_cache:[0-9]+ in function password_cache_matches");
}

} // namespace
