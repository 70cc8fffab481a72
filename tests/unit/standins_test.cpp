// The stand-ins of the neighbouring components: rule-list matching (which
// is complete), the cookie value, and the permissive access callback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access.h"
#include "connection.h"
#include "cookies.h"
#include "profiles.h"
#include "xml.h"
#include "test_sections.h"

namespace {

StringList list_of(const std::string &text)
{
    return StringList(text, ',');
}

struct ProfileCase {
    const char *have;
    const char *rule;
    int expected;
};

TEST(Standins, ProfileFindTable)
{
    // "" is the empty list; "!" alone is a negated entry whose name is ""
    const ProfileCase cases[] = {
        {"", "", 1},
        {"a,b", "", 1},
        {"", "a", 0},
        {"", "!a", 1},
        {"b,a", "a,!b", 1},   // a is the first rule entry the connection holds
        {"b,a", "!b,a", 0},   // b decides, negated
        {"z", "!x,y", 1},     // nothing held, a negated entry exists
        {"z", "x,y", 0},      // nothing held, no negated entry
        {"staff", "Staff", 0},
        {"Staff", "Staff", 1},
        {"staff", "!Staff", 1},
        {"a", "!", 1},        // bare "!": names nothing held, but negated
        {"", "!", 1},
        {"a", "!,a", 1},
        {"ab", "a", 0},       // exact names, no prefix match
        {"a", "ab", 0},
    };

    for (const ProfileCase &c : cases) {
        StringList have = list_of(c.have);
        StringList rule = list_of(c.rule);
        EXPECT_EQ(profile_find(have, rule), c.expected)
            << "have (" << c.have << ") rule (" << c.rule << ")";
    }
}

TEST(Standins, ProfileFindEmptyNameInHaveDoesNotMatchPlainEntries)
{
    // a connection list holding an empty name (from ",") against a rule
    // whose only entry is the bare "!": the empty name is its name proper
    StringList have = list_of(",");
    ASSERT_EQ(have.size(), 1u);
    EXPECT_EQ(profile_find(have, list_of("!")), 0);
}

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

TEST_F(StandinSections, AccessAdmitsEveryClient)
{
    AccessSection access;
    CONNECTION_T connection;

    connection.authflags = AUTH_REQUIRED | AUTH_EXTERNAL_DENIED;
    EXPECT_EQ(access_auth(&connection, nullptr), 0);
    EXPECT_EQ(connection.permissions,
              uint32_t(PERMIT_PROXY | PERMIT_TRANSPARENT | PERMIT_HOSTHEADER | PERMIT_CONNECT));
    EXPECT_EQ(connection.authflags, uint32_t(AUTH_EXTERNAL_DENIED));
    EXPECT_EQ(connection.response, nullptr);
}

} // namespace
