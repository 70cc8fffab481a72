// The stand-ins of the neighbouring components: the limits walk's start
// and the cookie value.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection.h"
#include "cookies.h"
#include "limitsection.h"
#include "xml.h"
#include "test_sections.h"

namespace {

TEST(Standins, CookieHeaderBuildsItsTextUnchanged)
{
    const char *texts[] = {"a=1; b=2", "", "x=y; path=/; domain=.example.com", "broken;;="};

    for (const char *text : texts)
        EXPECT_EQ(CookieHeader(text).Build(), text);
}

// Sections need their definitions: the fixture loads the definition file.
class StandinSections : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
    }

    void TearDown() override { sectionxml.reset(); }
};

TEST_F(StandinSections, LimitsKeepTheRequestBodySize)
{
    LimitSection limits;
    CONNECTION_T connection;

    connection.body_size = 2000;
    connection.server_bytes = 123;
    connection.download_allowance = 5;
    connection.upload_allowance = 6;

    EXPECT_FALSE(limits.check_and_block(&connection));
    EXPECT_EQ(connection.body_size, 2000u);
    EXPECT_EQ(connection.server_bytes, 0u);
    EXPECT_EQ(connection.download_allowance, CONNECTION_UNLIMITED);
    EXPECT_EQ(connection.upload_allowance, CONNECTION_UNLIMITED);
}

} // namespace
