// The process's password cache under ThreadSanitizer: eight reader threads
// look pairs up while one thread stores them again and again and another
// runs the cleaning callback on a moving clock. A reader sees a pair either
// absent or with its one stored result, never another pair's result and
// never a password in another letter case.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "global.h"
#include "globals.h"
#include "password_cache.h"

namespace {

constexpr int USERS = 16;
constexpr int READERS = 8;
constexpr int STORES = 8000;
// Each reader's look-ups are bounded too: readers that hold the read lock
// without pause would keep the storing thread out for as long as a busy
// machine lets them.
constexpr int READER_ROUNDS = 200000;

std::atomic<time_t> fake_now{1000000};

time_t fake_clock(void)
{
    return fake_now.load();
}

std::string user_name(int k)
{
    return "user" + std::to_string(k);
}

std::string password_of(int k)
{
    return "Pw" + std::to_string(k);
}

std::string password_upper(int k)
{
    return "PW" + std::to_string(k);
}

int result_of(int k)
{
    return k % 2 == 0 ? PASSWORD_CACHE_ACCEPTED : PASSWORD_CACHE_REFUSED;
}

TEST(PasswordCacheThreads, ReadersSeeOnlyStoredResultsWhileStoresAndCleaningRun)
{
    global_create();
    PASSWORD_CACHE_TABLE *saved_table = global->password_cache;
    int saved_age = password_cachexpire;
    time_t (*saved_clock)(void) = password_cache_clock.load();

    // Four buckets, so that chains are shared and walked while they change.
    global->password_cache = password_cache_create(4);
    password_cachexpire = 3;
    password_cache_clock = fake_clock;

    std::atomic<bool> done{false};
    std::atomic<long> wrong{0};
    std::atomic<long> hits{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; r++) {
        readers.emplace_back([&, r] {
            for (int round = 0; round < READER_ROUNDS && !done.load(); round++) {
                int k = (round + r) % USERS;
                std::string user = user_name(k);
                int found = check_password_cache(user.c_str(), password_of(k).c_str());
                if (found != PASSWORD_CACHE_NONE && found != result_of(k))
                    wrong++;
                if (found != PASSWORD_CACHE_NONE)
                    hits++;
                if (check_password_cache(user.c_str(), password_upper(k).c_str()) != PASSWORD_CACHE_NONE)
                    wrong++;
                int first = check_password_cache(user.c_str());
                if (first != PASSWORD_CACHE_NONE && first != result_of(k))
                    wrong++;
            }
        });
    }
    std::thread cleaner([&] {
        while (!done.load()) {
            fake_now++;
            password_cache_clean(nullptr);
            std::this_thread::yield();
        }
    });
    std::thread updater([&] {
        for (int n = 0; n < STORES; n++) {
            int k = n % USERS;
            update_password_cache(user_name(k).c_str(), password_of(k).c_str(), result_of(k));
        }
        done = true;
    });

    updater.join();
    cleaner.join();
    for (std::thread &t : readers)
        t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);

    // Afterwards each pair stored once more is there exactly once.
    for (int k = 0; k < USERS; k++)
        update_password_cache(user_name(k).c_str(), password_of(k).c_str(), result_of(k));
    int stored = 0;
    for (int b = 0; b < global->password_cache->buckets; b++)
        for (PASSWORD_CACHE_ENTRY *e = global->password_cache->bucket[b]; e; e = e->next)
            stored++;
    EXPECT_EQ(stored, USERS);
    for (int k = 0; k < USERS; k++)
        EXPECT_EQ(check_password_cache(user_name(k).c_str(), password_of(k).c_str()), result_of(k));

    password_cache_expire(global->password_cache, 0);
    free(global->password_cache->bucket);
    free(global->password_cache);
    global->password_cache = saved_table;
    password_cachexpire = saved_age;
    password_cache_clock = saved_clock;
}

} // namespace
