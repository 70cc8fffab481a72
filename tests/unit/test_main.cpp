// Entry point of every unit-test binary. The main thread takes slot 0 of the
// thread table, as the daemon's main does, so it may log; threads a test
// starts itself take slots with ThreadSlot (test_threads.h).
#include <gtest/gtest.h>

#include "threads.h"

int main(int argc, char **argv)
{
    threads_init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
