// The category add-on's site cache: the bucket key, searches that ask the
// service once per site, failures that are asked again, additions, purges,
// a missing table, concurrent misses and the copy into the connection.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "test_threads.h"
#include "test_zonetags.h"

namespace {

// Everything needed comes from ZonetagsFixture; the name only groups these tests.
class zonetags_cache : public ZonetagsFixture {
};

// zt_cache_key maps a site to a bucket below the given count, and letter case does not change it:
// "abc", "ABC" and "aBc" share one bucket.
TEST(zonetags_cache_key, KeyIsCaseBlindAndEmptyIsBucketZero)
{
    struct {
        const char *site;
        unsigned key;
    } cases[] = {
        { "", 0 }, { "abc", 4020 }, { "ABC", 4020 }, { "aBc", 4020 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.site);
        EXPECT_EQ(zt_cache_key(ZT_CACHE_BUCKETS, c.site), c.key);
    }
    // Bytes above 127 are signed bytes, never passed through toupper().
    const char high[] = { (char) 0xe9, (char) 0xff, 'a', 0 };
    // Even with bytes above 127, the key stays below the bucket count.
    EXPECT_LT(zt_cache_key(ZT_CACHE_BUCKETS, high), (unsigned) ZT_CACHE_BUCKETS);
    // The literal is split so that \xff and A stay two characters, not one longer hex escape; the
    // pair shows that the ASCII letter after the high bytes still folds.
    EXPECT_EQ(zt_cache_key(ZT_CACHE_BUCKETS, high), zt_cache_key(ZT_CACHE_BUCKETS, "\xe9\xff" "A"));
}

TEST_F(zonetags_cache, ConstructionLogsTheTableAndItsRealSize)
{
    // Made again inside the capture, so its lines are in the ring.
    delete section;
    // Capture restarts before the section is rebuilt, so the constructor's log lines are in the
    // ring.
    capture.start(0xffffffff);
    section = new ZONETAGS_Section();
    // The global must point at the new section, because code under test reaches the section
    // through it.
    zonetags_section = section;
    EXPECT_EQ(ring_count("advice: zoneTags: cache initialized for 8111 records and is ready to use"), 1);
    // A requested size of 0 is refused with -1 and a log line.
    EXPECT_EQ(section->zt_cache_create(0), -1);
    EXPECT_EQ(ring_count("advice: zoneTags: size: 0 is too small for cache, please increase it"), 1);
}

TEST_F(zonetags_cache, MissAsksOnceAndLaterSpellingsHitTheFirstRecord)
{
    // The site is served in mixed case; the spelling of the first miss is the one stored.
    FakeService::serve("News.Example", { { "news", 7 } });

    int found = 0;
    EXPECT_EQ(search("News.Example", &found), scores(0, { { 21, 7 } }));
    EXPECT_EQ(found, 1);
    // The query name is the site as given, then a dot and ZONETAGS_ZONE; the string literals join
    // at compile time.
    ASSERT_EQ(FakeService::asked, std::vector<std::string>{ "News.Example." ZONETAGS_ZONE });
    EXPECT_EQ(ring_count("advice: zonetags: cache[1]: Added :News.Example"), 1);

    EXPECT_EQ(search("news.example"), scores(0, { { 21, 7 } }));
    EXPECT_EQ(search("NEWS.EXAMPLE"), scores(0, { { 21, 7 } }));
    // The lower- and upper-case searches hit the first record, so the service has still been asked
    // only once.
    EXPECT_EQ(FakeService::queries, 1);
    EXPECT_EQ(sites(), std::vector<std::string>{ "News.Example" });
    EXPECT_EQ(section->zt_cache->added, 1);
    // One miss counts one addition and one new record.
    EXPECT_EQ(section->zt_cache->new_records, 1);
}

TEST_F(zonetags_cache, AnswersWithoutCategoriesAreNotCachedAndAskedAgain)
{
    // Neither mailhost nor the capitalised "News" counts as a category here, so this answer holds
    // no scores; unknown.example has no answer at all.
    FakeService::serve("odd.example", { { "mailhost", 10 }, { "News", 3 } });

    for (const char *site : { "odd.example", "unknown.example" }) {
        SCOPED_TRACE(site);
        // found starts at 1, so the check below proves the search clears it.
        int found = 1;
        EXPECT_TRUE(search(site, &found).empty());
        EXPECT_EQ(found, 0);
        search(site, &found);
        // The second search logs the failure again, because failed lookups are not cached.
        EXPECT_EQ(ring_count(std::string("error: zoneTags: failed to lookup site: ") + site), 2);
    }
    // Two sites searched twice each give four queries.
    EXPECT_EQ(FakeService::queries, 4);
    EXPECT_TRUE(sites().empty());
}

TEST_F(zonetags_cache, LaterRecordOfACategoryWinsAndIndex31IsNeverSet)
{
    FakeService::serve("two.example", { { "sports", 5 }, { "sports", 9 }, { "business", 65535 } });
    // Of the two sports records, the later value 9 wins; business lands at index 30 with 65535,
    // and index 31 stays 0.
    EXPECT_EQ(search("two.example"), scores(0, { { 27, 9 }, { 30, 65535 } }));
}

TEST_F(zonetags_cache, QueryNameIsCappedAt1023Characters)
{
    std::string site(2000, 'a');
    search(site.c_str());
    ASSERT_EQ(FakeService::asked.size(), 1u);
    // The query is exactly 1023 characters of the site, so no zone suffix is added when the site
    // fills the cap.
    EXPECT_EQ(FakeService::asked[0], std::string(1023, 'a'));
}

TEST_F(zonetags_cache, PurgeRemovesOnlyTheFirstRecordOfTheSite)
{
    section->update_zt_cache("dup.example", scores(1).data());
    // The two spellings fold to the same site, so two records now exist for it; the search below
    // returns the first one, scores(1).
    section->update_zt_cache("DUP.example", scores(2).data());
    section->update_zt_cache("other.example", scores(3).data());
    EXPECT_EQ(search("dup.example"), scores(1));

    // A purge ignores case and removes only the first matching record, which leaves scores(2)
    // visible.
    section->zt_cache_purge(section->zt_cache, "Dup.Example");
    EXPECT_EQ(search("dup.example"), scores(2));
    section->zt_cache_purge(section->zt_cache, "dup.example");
    // Purging a site that has no record leaves the cache unchanged.
    section->zt_cache_purge(section->zt_cache, "never.example");
    EXPECT_EQ(sites(), std::vector<std::string>{ "other.example" });
    EXPECT_EQ(section->zt_cache->added, 3);       // counters stay
    EXPECT_EQ(section->zt_cache->new_records, 3);
    EXPECT_EQ(FakeService::queries, 0);
}

TEST_F(zonetags_cache, WithoutATableSearchesFindNothingAndPurgesDoNothing)
{
    section->update_zt_cache("kept.example", scores(4).data());
    ZT_CACHE_TABLE *table = section->zt_cache;
    // The table is detached to run the no-table paths, and it is put back before the check at the
    // end.
    section->zt_cache = nullptr;
    FakeService::serve("new.example", { { "news", 1 } });

    int found = 1;
    search("kept.example", &found);
    EXPECT_EQ(found, 0);
    search("new.example", &found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(FakeService::queries, 0);
    section->zt_cache_purge(nullptr, "kept.example");
    // Neither the purge nor the update stores anything while there is no table; after the table is
    // restored, only kept.example is present.
    section->update_zt_cache("lost.example", scores(5).data());

    section->zt_cache = table;
    EXPECT_EQ(sites(), std::vector<std::string>{ "kept.example" });
}

// Holds every query until two are waiting, so both threads miss.
pthread_barrier_t both_asking;

// Each query waits at the two-party barrier until the other thread has also missed, so neither
// thread's addition is visible to the other's search.
int query_after_both(const char *name, unsigned char *answer, int length)
{
    pthread_barrier_wait(&both_asking);
    return FakeService::query(name, answer, length);
}

TEST_F(zonetags_cache, TwoThreadsMissingOneSiteBothAddAndTheFirstIsFound)
{
    FakeService::serve("race.example", { { "chat", 2 } });
    // The barrier count of 2 matches the two search threads; a third query would wait alone.
    pthread_barrier_init(&both_asking, nullptr, 2);
    zonetags_seams.query = query_after_both;

    std::vector<int> a, b;
    std::thread one([&] {
        ThreadSlot slot;
        a = search("race.example");
    });
    std::thread two([&] {
        ThreadSlot slot;
        b = search("race.example");
    });
    one.join();
    two.join();
    pthread_barrier_destroy(&both_asking);

    EXPECT_EQ(a, scores(0, { { 4, 2 } }));
    EXPECT_EQ(b, scores(0, { { 4, 2 } }));
    EXPECT_EQ(FakeService::queries, 2);
    // Both threads asked and both added, so the cache holds two records for one site, logged as
    // entries 1 and 2.
    EXPECT_EQ(sites().size(), 2u);
    EXPECT_EQ(ring_count("advice: zonetags: cache[1]: Added :race.example"), 1);
    EXPECT_EQ(ring_count("advice: zonetags: cache[2]: Added :race.example"), 1);
    // The seam is restored before the next search, because the barrier has been destroyed and a
    // further wait on it is not allowed.
    zonetags_seams.query = FakeService::query;
    EXPECT_EQ(search("race.example"), scores(0, { { 4, 2 } }));
    // The third search hits a stored record, so no query is made.
    EXPECT_EQ(FakeService::queries, 2);
}

TEST_F(zonetags_cache, StoreCopiesScoresAndAMinusOneAtIndexZeroIsCopiedAgain)
{
    HEADER request;
    request.type = HEADER_PROXY_REQUEST;
    // The host comes from xstrdup and is freed with free below.
    request.host = xstrdup("minus.example");
    CONNECTION_T connection;
    connection.request = &request;

    section->update_zt_cache("minus.example", scores(6, { { 0, -1 } }).data());
    // store_zonetags returns 1 and copies all 32 scores of the cached record into the connection.
    EXPECT_EQ(section->store_zonetags(&connection), 1);
    EXPECT_EQ(std::vector<int>(connection.category_scores, connection.category_scores + 32),
              scores(6, { { 0, -1 } }));

    // Index 0 still reads -1, so the next pass copies the record again.
    connection.category_scores[5] = 99;
    // zonetags_first copies the record again, so index 5 goes back from 99 to 6, and the service
    // is not asked.
    zonetags_first(&connection);
    EXPECT_EQ(connection.category_scores[5], 6);
    EXPECT_EQ(FakeService::queries, 0);

    // A host without scores leaves the connection as it was.
    free(request.host);
    request.host = xstrdup("none.example");
    connection.category_scores[5] = 42;
    // The return value is 0 and the scores stay untouched.
    EXPECT_EQ(section->store_zonetags(&connection), 0);
    EXPECT_EQ(connection.category_scores[5], 42);

    free(request.host);
    request.host = nullptr;
    // request is cleared, so the connection no longer refers to the header on the stack.
    connection.request = nullptr;
}

} // namespace
