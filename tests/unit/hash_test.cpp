/*
 * Unit tests for the chained hash table. The bucket key function is checked against golden values
 * and against reference_key, a plain-arithmetic rewrite, on random text. The tests then drive
 * hash_create, hash_insert, hash_search, hash_purge, hash_expire and hash_destroy on real tables,
 * reading bucket heads and next links directly to check where entries land and in what order.
 * Expiry tests assign fixed_clock to the global hash_clock pointer and put the saved pointer back
 * at the end. The last tests cover the seeded hash_mix and the fatal assertions raised on a null
 * table or a null value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "hash.h"
#include "log.h"
#include "mem.h"

#include "test_util.h"

namespace {

// Returns a heap copy so the result can be handed to hash_insert as the stored value; the tests
// free such a value themselves only where the insert is refused.
char *value(const char *s)
{
    return xstrdup(s);
}

// The key function written out with plain integer arithmetic: floor
// division instead of shifts and a 64-bit sum cut to 32 bits at the end.
unsigned int reference_key(unsigned int size, const std::string &text)
{
    int64_t sum = 0;
    for (unsigned char byte : text) {
        // Bytes of 128 and up count as negative, as a signed char would, so 0xE9 becomes -23.
        int64_t c = byte < 128 ? byte : (int64_t)byte - 256;
        // Rounds toward minus infinity, as an arithmetic shift does: for c = -23 this gives -((23
        // + 3) / 4) = -6, where plain division would give -5.
        int64_t quarter = c >= 0 ? c / 4 : -((-c + 3) / 4);
        int64_t sixteenth = c >= 0 ? c / 16 : -((-c + 15) / 16);
        // For "a" (97) the term is 1940 + 24 + 6 + 8111 = 10081, which reduces to 97 for size 256
        // and to 1970 for size 8111, the golden values below.
        sum += c * 20 + quarter + sixteenth + 8111;
    }
    // Only the low 32 bits of the sum are kept before reducing by size. With no bytes the sum is
    // 0, so the empty text maps to bucket 0 for every size.
    return (unsigned int)((uint64_t)sum % 4294967296u) % size;
}

// ExpireByAge assigns fixed_clock to hash_clock, so every age in that test is measured from this
// value.
uint32_t fixed_now = 1000000;

uint32_t fixed_clock(void)
{
    return fixed_now;
}

}  // namespace

// The "\xE9" rows check the negative-byte path: c = -23 gives -460 - 6 - 2 + 8111 = 7643, and 7643
// % 256 = 219.
TEST(HashKey, GoldenValues)
{
    struct {
        const char *text;
        unsigned int size;
        unsigned int key;
    } cases[] = {
        {"", 256, 0},       {"", 8111, 0},       {"", 7, 0},
        {"a", 256, 97},     {"a", 8111, 1970},
        {"abc", 256, 95},   {"abc", 8111, 5970},
        {"ABC", 256, 193},  {"ABC", 8111, 4020},
        {"\xE9", 256, 219}, {"\xE9", 8111, 7643},
        {"proxy", 8111, 3626}, {"Proxy", 8111, 2976}, {"PROXY", 8111, 376},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_key(c.size, c.text), c.key) << '"' << c.text << "\" % " << c.size;
}

TEST(HashKey, LongTextAgainstReference)
{
    // A fixed seed makes the random text, and so any failure, the same on every run.
    std::mt19937 rng(20240601);
    std::string text(500000, '\0');
    // Bytes run from 1 to 255, so no zero byte ends the C string before the end of the std::string
    // that reference_key reads.
    for (char &c : text)
        c = (char)(1 + rng() % 255);

    // Every byte adds at least 5511, so this text wraps the 32-bit sum.
    for (unsigned int size : {256u, 8111u, 16u, 1u, 4294967291u})
        EXPECT_EQ(hash_key(size, text.c_str()), reference_key(size, text)) << size;

    // Short texts of high and low bytes too.
    for (int i = 0; i < 2000; i++) {
        std::string s(1 + rng() % 80, '\0');
        for (char &c : s)
            c = (char)(1 + rng() % 255);
        // ASSERT stops at the first mismatch, so one bad length does not produce up to 2000
        // failures.
        ASSERT_EQ(hash_key(8111, s.c_str()), reference_key(8111, s)) << i;
    }
}

TEST(Hash, InsertSearchPurge)
{
    // A size of 8111 matches the golden values, so hash_key(8111, ...) names the bucket each entry
    // must land in.
    HASH_TABLE *t = hash_create(8111);
    ASSERT_EQ(t->size, 8111);

    HASH_ENTRY *e = hash_insert(t, "example.org", value("1.2.3.4"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, "example.org");
    EXPECT_STREQ((char *)e->value, "1.2.3.4");
    // A fresh entry has time 0, which hash_expire treats as old (see ExpireByAge).
    EXPECT_EQ(e->time, 0u);
    EXPECT_EQ(e->spare, nullptr);
    // As the only entry in its bucket, the new entry is the bucket head.
    EXPECT_EQ(t->buckets[hash_key(8111, "example.org")], e);

    EXPECT_EQ(hash_search(t, "example.org"), e);
    EXPECT_EQ(hash_search(t, "example.com"), nullptr);
    EXPECT_EQ(hash_search(t, nullptr), nullptr);

    // A null key stores nothing and leaves the value to the caller.
    char *kept = value("kept");
    EXPECT_EQ(hash_insert(t, nullptr, kept), nullptr);
    free(kept);

    // Purging a key that is not there, or a null key, leaves the table as it was.
    hash_purge(t, "missing");
    hash_purge(t, nullptr);
    EXPECT_EQ(hash_search(t, "example.org"), e);

    hash_purge(t, "example.org");
    EXPECT_EQ(hash_search(t, "example.org"), nullptr);
    // Removing the only entry of a bucket leaves that bucket head null.
    EXPECT_EQ(t->buckets[hash_key(8111, "example.org")], nullptr);

    hash_destroy(t);
}

TEST(Hash, DuplicateInsertFreesNewValue)
{
    HASH_TABLE *t = hash_create(16);
    HASH_ENTRY *first = hash_insert(t, "key", value("old"));
    // The stamp is set by hand so the checks below can show that the duplicate insert leaves the
    // first entry's time alone.
    first->time = 1234;

    // The second value is freed by the table (a leak would show under ASan).
    EXPECT_EQ(hash_insert(t, "key", value("new")), first);
    EXPECT_STREQ((char *)first->value, "old");
    EXPECT_EQ(first->time, 1234u);

    // Another letter case is the same key only when it lands in the same
    // bucket: with one bucket it always does.
    HASH_TABLE *one = hash_create(1);
    // With one bucket every key lands in bucket 0. The next lines therefore show that the
    // comparison inside a bucket ignores letter case and that the second insert adds no link.
    HASH_ENTRY *k = hash_insert(one, "Key", value("v"));
    EXPECT_EQ(hash_insert(one, "KEY", value("w")), k);
    EXPECT_EQ(hash_search(one, "kEy"), k);
    EXPECT_EQ(k->next, nullptr);

    hash_destroy(one);
    hash_destroy(t);
}

TEST(Hash, LetterCaseChoosesTheBucket)
{
    // In the checks below, 3626 and 376 are the golden keys of "proxy" and "PROXY" for size 8111.
    HASH_TABLE *t = hash_create(8111);
    HASH_ENTRY *lower = hash_insert(t, "proxy", value("a"));

    EXPECT_EQ(hash_search(t, "proxy"), lower);
    EXPECT_EQ(hash_search(t, "Proxy"), nullptr);
    EXPECT_EQ(hash_search(t, "PROXY"), nullptr);

    // So another case makes an entry of its own.
    HASH_ENTRY *upper = hash_insert(t, "PROXY", value("b"));
    EXPECT_NE(upper, lower);
    EXPECT_EQ(t->buckets[376], upper);
    EXPECT_EQ(t->buckets[3626], lower);

    hash_destroy(t);
}

TEST(Hash, BucketKeepsInsertionOrder)
{
    // One bucket puts every key on the same chain, so walking bucket 0 shows the order of the
    // links.
    HASH_TABLE *t = hash_create(1);
    const char *keys[] = {"first", "second", "third", "fourth"};
    for (const char *k : keys)
        hash_insert(t, k, value(k));

    std::vector<std::string> walk;
    for (HASH_ENTRY *e = t->buckets[0]; e != nullptr; e = e->next)
        walk.push_back(e->key);
    EXPECT_EQ(walk, (std::vector<std::string>{"first", "second", "third", "fourth"}));

    // Removing a middle entry relinks its neighbours, and the later insert still goes to the end
    // of the chain.
    hash_purge(t, "second");
    hash_insert(t, "fifth", value("fifth"));
    walk.clear();
    for (HASH_ENTRY *e = t->buckets[0]; e != nullptr; e = e->next)
        walk.push_back(e->key);
    EXPECT_EQ(walk, (std::vector<std::string>{"first", "third", "fourth", "fifth"}));

    hash_destroy(t);
}

TEST(Hash, ExpireByAge)
{
    uint32_t (*saved)(void) = hash_clock;
    // From here on, every hash_expire call sees the time as fixed_now, 1000000.
    hash_clock = fixed_clock;

    struct {
        const char *key;
        uint32_t time;
        bool stays;
    } entries[] = {
        {"at-600", fixed_now - 600, false},
        {"at-599", fixed_now - 599, true},
        {"at-601", fixed_now - 601, false},
        {"never-set", 0, false},
        {"now", fixed_now, true},
    };

    HASH_TABLE *t = hash_create(8111);
    for (const auto &e : entries)
        hash_insert(t, e.key, value(e.key))->time = e.time;

    // An entry goes when now minus its stamp reaches the age. At age 600, the stamps 600 and 601
    // seconds old go and the one 599 seconds old stays; a stamp of 0 is 1000000 old, so three
    // entries are removed.
    EXPECT_EQ(hash_expire(t, 600), 3);
    for (const auto &e : entries)
        EXPECT_EQ(hash_search(t, e.key) != nullptr, e.stays) << e.key;

    // An age just below the current time still removes a stamp of 0.
    hash_insert(t, "zero", value("zero"));
    hash_insert(t, "two", value("two"))->time = 2;
    // With age 999999, the stamp 0 (1000000 old) goes and the stamp 2 (999998 old) stays, so one
    // entry is removed.
    EXPECT_EQ(hash_expire(t, fixed_now - 1), 1);
    EXPECT_EQ(hash_search(t, "zero"), nullptr);
    EXPECT_NE(hash_search(t, "two"), nullptr);

    hash_destroy(t);
    // The saved pointer is put back so later tests run with the clock they had before.
    hash_clock = saved;
}

TEST(Hash, ExpireWithRealClock)
{
    HASH_TABLE *t = hash_create(16);
    // "old" keeps the stamp 0, far older than 600 seconds by the real clock, while a stamp set 60
    // seconds ahead of now is kept.
    hash_insert(t, "old", value("x"));
    hash_insert(t, "fresh", value("y"))->time = (uint32_t)time(nullptr) + 60;
    EXPECT_EQ(hash_expire(t, 600), 1);
    EXPECT_NE(hash_search(t, "fresh"), nullptr);
    hash_destroy(t);
}

// The seeded hash: the same text and seed always give the same value; the
// order of the bytes and the seed each change it.
TEST(HashMix, OrderAndSeedCount)
{
    const uint64_t seed = 0x0123456789abcdefull;
    EXPECT_EQ(hash_mix(seed, "http://h/?u=12"), hash_mix(seed, "http://h/?u=12"));
    // A null text hashes the same as the empty text.
    EXPECT_EQ(hash_mix(seed, nullptr), hash_mix(seed, ""));
    struct {
        const char *a;
        const char *b;
    } different[] = {
        { "ab", "ba" }, { "u=12", "u=21" }, { "abc", "cab" }, { "", "\x01" }, { "a", "aa" },
    };
    for (const auto &d : different)
        EXPECT_NE(hash_mix(seed, d.a), hash_mix(seed, d.b)) << d.a << " / " << d.b;
    EXPECT_NE(hash_mix(seed, "u=1"), hash_mix(seed + 1, "u=1"));
    EXPECT_NE(hash_seed(), hash_seed());
}

TEST(HashDeath, NullTableIsFatal)
{
    // The threadsafe style re-runs the test binary for each death test instead of forking the
    // current process state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambdas capture nothing, so each converts to the plain function pointer held in body.
    struct {
        void (*body)();
        const char *function;
    } cases[] = {
        {[] { hash_insert(nullptr, "k", value("v")); }, "hash_insert"},
        {[] { hash_search(nullptr, "k"); }, "hash_search"},
        {[] { hash_purge(nullptr, "k"); }, "hash_purge"},
        {[] { hash_expire(nullptr, 60); }, "hash_expire"},
        {[] { hash_destroy(nullptr); }, "hash_destroy"},
        {[] {
             HASH_TABLE *t = hash_create(4);
             hash_insert(t, "k", nullptr);
         },
         "hash_insert"},
        {[] {
             HASH_TABLE *t = hash_create(4);
             // The value is cleared after the insert succeeds, so the fatal check is reached in
             // hash_destroy and not in hash_insert.
             hash_insert(t, "k", value("v"))->value = nullptr;
             hash_destroy(t);
         },
         "hash_destroy"},
    };
    for (const auto &c : cases) {
        // The expected output is a regular expression; [0-9]+ accepts any number after the source
        // name.
        std::string line = std::string("ASSERTION: src/hash:[0-9]+ in function ") + c.function;
        // Each case must end its child with exit code 1 and print the assertion naming its
        // function.
        EXPECT_EXIT(fatal_child(c.body), ::testing::ExitedWithCode(1), line) << c.function;
    }
}
