// The stand-ins of the neighbouring components: the cookie value.
#include <gtest/gtest.h>

#include <string>

#include "cookies.h"

namespace {

TEST(Standins, CookieHeaderBuildsItsTextUnchanged)
{
    const char *texts[] = {"a=1; b=2", "", "x=y; path=/; domain=.example.com", "broken;;="};

    for (const char *text : texts)
        EXPECT_EQ(CookieHeader(text).Build(), text);
}

} // namespace
