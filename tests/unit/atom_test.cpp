/*
 * Tests the reference count kept by Atom objects. A new object starts at 1. New adds a reference
 * and returns the object. Delete drops one and returns true only when the count reaches zero. The
 * tests cover the single-threaded life cycle, balanced New/Delete pairs from several threads under
 * atomlock, and the process exiting when a still-referenced object is destroyed.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "atom.h"
#include "log.h"

// A weak declaration, so the symbol is null unless a leak-sanitizer runtime is linked; the death
// test calls it only when present.
extern "C" void __lsan_disable() __attribute__((weak));

namespace {

// A shared object as the callers build them: fields after the count.
class Shared : public Atom {
public:
    int payload = 7;
};

// One holder is shared by all threads of a test; rounds is how many New/Delete pairs each thread
// performs.
struct holder {
    Shared *object;
    int rounds;
};

void *reference_churn(void *arg)
{
    holder *h = (holder *)arg;
    for (int i = 0; i < h->rounds; i++) {
        pthread_mutex_lock(&atomlock);
        h->object->New();
        pthread_mutex_unlock(&atomlock);

        pthread_mutex_lock(&atomlock);
        // The creator's reference is still held, so a pair from this thread can never bring the
        // count to zero, and Delete must report false every round.
        bool last = h->object->Delete();
        pthread_mutex_unlock(&atomlock);
        EXPECT_FALSE(last);
    }
    return nullptr;
}

}  // namespace

TEST(Atom, CountLifeCycle)
{
    Shared *s = new Shared();
    EXPECT_EQ(s->count, 1);
    EXPECT_EQ(s->New(), s);
    EXPECT_EQ(s->count, 2);
    EXPECT_FALSE(s->Delete());
    EXPECT_EQ(s->count, 1);
    EXPECT_TRUE(s->Delete());
    EXPECT_EQ(s->count, 0);
    delete s;
}

TEST(Atom, ReferencesUnderAtomlock)
{
    Shared *s = new Shared();
    std::vector<pthread_t> threads(8);
    holder h{s, 20000};
    for (pthread_t &t : threads)
        ASSERT_EQ(pthread_create(&t, nullptr, reference_churn, &h), 0);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);

    // The creator's reference is the last one.
    pthread_mutex_lock(&atomlock);
    // With 8 threads doing 20000 balanced pairs each, any lost update under atomlock would leave
    // the count other than 1 here.
    EXPECT_EQ(s->count, 1);
    if (s->Delete())
        delete s;
    pthread_mutex_unlock(&atomlock);
}

TEST(AtomDeath, DestroyedWhileReferenced)
{
    // Under the threadsafe style the child re-executes the test binary instead of forking a
    // process that may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (__lsan_disable != nullptr)
                __lsan_disable();
            daemonize = 0;
            dup2(STDERR_FILENO, STDOUT_FILENO);
            Shared *s = new Shared();
            delete s;
        },
        ::testing::ExitedWithCode(1),
        "System Unstable: Please Restart\n.*ASSERTION: src/atom:14 in function ~Atom\n");
}
