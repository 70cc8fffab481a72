// The category add-on under threads: workers search (hits, new sites and
// sites without scores) and run the rules while others purge, load, dump
// the cache file and rebuild the rules. Built with ThreadSanitizer by the
// tsan build.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_threads.h"
#include "test_zonetags.h"

namespace {

// Six worker threads each run 300 requests alongside the purge/update thread and the dump/load
// thread.
#define ZT_WORKERS 6
#define ZT_ROUNDS 300

class zonetags_tsan : public ZonetagsFixture {
protected:
    TempDir dir{ "zonetags_tsan" };

    void TearDown() override
    {
        // Removes the hints file tree that set_hints pointed into the temporary directory, so each
        // run starts without a cache file.
        std::string cmd = "rm -rf '" + dir.path + "/hints'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
        ZonetagsFixture::TearDown();
    }
};

TEST_F(zonetags_tsan, SearchesRulesPurgesAndDumpsRunTogether)
{
    capture.start(0);
    set_hints(dir.path + "/hints");
    // Only s0 to s19 are served. Workers cycle through s0 to s24, so s20 to s24 exercise sites the
    // service has no scores for.
    for (int i = 0; i < 20; i++)
        FakeService::serve("s" + std::to_string(i) + ".example", { { "news", i } });
    Subsection &subsection = section->subsections[0];
    Item item(subsection);
    item.fields[0].ivalue = 1;
    item.fields[5].strlist = StringList("news", ',');
    item.fields[6].text = "0-10";
    item.fields[7].strlist = StringList("low", ',');
    subsection.items.push_back(item);
    set_enabled(1);

    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    std::atomic<int> found(0);
    for (int w = 0; w < ZT_WORKERS; w++) {
        threads.emplace_back([&, w] {
            ThreadSlot slot;
            HEADER request;
            request.type = HEADER_PROXY_REQUEST;
            CONNECTION_T connection;
            connection.request = &request;
            for (int r = 0; r < ZT_ROUNDS; r++) {
                // The (r + w) offset spreads the workers over different sites in the same round,
                // mixing cache hits with first lookups.
                std::string site = "s" + std::to_string((r + w) % 25) + ".example";
                request.host = xstrdup(site.c_str());
                // Resetting to -1 means slot 0 reads 0 only if this round fetched scores for a
                // known site, which is what found counts.
                std::fill(connection.category_scores, connection.category_scores + CATEGORY_SCORES, -1);
                connection.profiles.clear();
                zonetags_first(&connection);
                zonetags_second(&connection);
                if (connection.category_scores[0] == 0)
                    found++;
                free(request.host);
                request.host = nullptr;
            }
            connection.request = nullptr;
        });
    }
    threads.emplace_back([&] {
        ThreadSlot slot;
        // Purges the served sites so workers must refetch them, and inserts f-sites so the cache
        // keeps gaining records. The loop is capped at 5000 rounds and ends early once stop is
        // set.
        for (int r = 0; !stop && r < 5000; r++) {
            section->zt_cache_purge(section->zt_cache, ("s" + std::to_string(r % 20) + ".example").c_str());
            section->update_zt_cache(("f" + std::to_string(r) + ".example").c_str(), scores(1).data());
        }
    });
    threads.emplace_back([&] {
        ThreadSlot slot;
        while (!stop) {
            // Dumps the cache to the hints file, reloads it and rebuilds the rules in a loop, so
            // readers meet each of these mid-change.
            section->zonetag_dnstofile_insert();
            section->zonetag_filetocache_insert();
            set_enabled(1);
        }
    });
    for (int w = 0; w < ZT_WORKERS; w++)
        threads[w].join();
    // stop is set only after every worker has joined, so the other two threads run for the whole
    // worker phase.
    stop = true;
    for (size_t i = ZT_WORKERS; i < threads.size(); i++)
        threads[i].join();

    EXPECT_GT(found.load(), 0);
    // A final dump after all threads end must write out every pending record, leaving new_records
    // at 0.
    section->zonetag_dnstofile_insert();
    EXPECT_EQ(section->zt_cache->new_records, 0);
}

} // namespace
