// The deletion queue under ThreadSanitizer: producers queue their files for
// deletion and take paths back for new files while the deleter and its
// helpers work the queue off in batches with its mutex released. A file
// made after its path was taken back is never deleted; every file left
// queued is.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "test_cache.h"

namespace {

class CacheUnlinkTsan : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        ASSERT_FALSE(dir.path.empty());
        cache_sys.pause = [](useconds_t) { return 0; };
    }

    void TearDown() override { cache_test_teardown(); }

    CacheTempDir dir;
};

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether the queue is empty and no deletion under way, within a minute.
bool drained()
{
    for (int waited = 0; waited < 60000; waited++) {
        pthread_mutex_lock(&cache_section->unlink_lock);
        bool done = cache_section->unlink_list.empty() && cache_section->unlink_deleting.empty() &&
                    cache_section->unlink_current.empty();
        pthread_mutex_unlock(&cache_section->unlink_lock);
        if (done)
            return true;
        usleep(1000);
    }
    return false;
}

}

TEST_F(CacheUnlinkTsan, FilesOfPathsTakenBackSurviveTheDeleter)
{
    const int producers = 4;
    const int paths_each = 40;
    const int rounds = 1500;
    std::atomic<bool> stop{ false };
    std::thread deleter([&] {
        while (!stop)
            cache_section->unlink_next();
    });
    std::atomic<int> helpers_left{ UNLINK_HELPERS };
    std::vector<std::thread> helpers;
    for (int h = 0; h < UNLINK_HELPERS; h++) {
        helpers.emplace_back([&] {
            pthread_mutex_lock(&cache_section->unlink_lock);
            cache_section->unlink_helpers_idle++;
            pthread_mutex_unlock(&cache_section->unlink_lock);
            while (!stop)
                cache_section->unlink_help_next();
            helpers_left--;
        });
    }

    // Each producer owns its paths; the last thing it did to each says
    // whether the file must be there at the end.
    std::vector<std::vector<bool>> live(producers, std::vector<bool>(paths_each, false));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            std::mt19937 random(p + 1);
            for (int round = 0; round < rounds; round++) {
                int i = (int) (random() % paths_each);
                std::string path = dir.path + "/" + std::to_string(p) + "_" + std::to_string(i);
                if (live[p][i]) {
                    cache_section->unlink_list_add(path.c_str());
                    live[p][i] = false;
                } else {
                    cache_section->unlink_list_zap(path.c_str());
                    std::ofstream(path) << round;
                    live[p][i] = true;
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(drained());
    stop = true;
    cache_section->unlink_list_add((dir.path + "/wake").c_str());
    deleter.join();
    // Idle helpers are woken until every one has seen the stop.
    while (helpers_left > 0) {
        pthread_mutex_lock(&cache_section->unlink_lock);
        int idle = cache_section->unlink_helpers_idle;
        cache_section->unlink_helpers_idle = 0;
        pthread_mutex_unlock(&cache_section->unlink_lock);
        cache_section->unlink_help_wake.release(idle);
        usleep(1000);
    }
    for (std::thread &helper : helpers)
        helper.join();
    while (cache_section->unlink_help_wake.try_acquire()) {
    }

    for (int p = 0; p < producers; p++) {
        for (int i = 0; i < paths_each; i++) {
            std::string path = dir.path + "/" + std::to_string(p) + "_" + std::to_string(i);
            EXPECT_EQ(exists(path), live[p][i]) << path;
        }
    }
    EXPECT_TRUE(cache_section->unlink_index.empty());
}
