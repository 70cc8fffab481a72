/*
 * Checks that xmalloc returns a sixteen-byte block whose bytes are all zero.
 */
#include <gtest/gtest.h>

#include "mem.h"

TEST(Smoke, XmallocZeroes)
{
    unsigned char *p = static_cast<unsigned char *>(xmalloc(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p[i], 0);
    free(p);
}
