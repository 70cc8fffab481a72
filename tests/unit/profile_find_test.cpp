// profile_find: the rule-list match of every section's rule walk.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "profiles.h"

// Every allocation of the binary is counted, so a test can prove that a
// call allocates nothing.
static std::atomic<long> allocations{0};

void *operator new(size_t size)
{
    allocations++;
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete(void *p) noexcept
{
    free(p);
}

void operator delete(void *p, size_t) noexcept
{
    free(p);
}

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

// The rule list's order decides, a list of only negated entries accepts
// whoever holds none of them, and names compare exactly.
TEST(ProfileFind, RuleOrderNegationAndExactNames)
{
    const ProfileCase cases[] = {
        {"", "", 1},                 // empty rule, empty connection list
        {"b,a", "a,!b", 1},          // a comes first in the rule list
        {"b,a", "!b,a", 0},          // b comes first, negated
        {"a,b", "!b,a", 0},          // the connection list's order does not count
        {"z", "!x,y", 1},
        {"staff", "Staff", 0},
        {"STAFF", "staff", 0},
        {"staff ", "staff", 0},      // no trimming
        {"b", "!", 1},               // bare "!" negates the empty name
        {"a", "a,a", 1},             // a duplicate entry changes nothing
        {"b", "a,a", 0},
        {"a", "!a,!a", 0},
        {"", "!a,!b", 1},            // only negated entries, empty list
        {"a", "!a,!b", 0},
        {"b", "!a,!b", 0},
        {"c", "!a,!b", 1},
        {"a", "!!a", 1},             // "!!a" negates the name "!a"
        {"!a", "!!a", 0},
    };

    for (const ProfileCase &c : cases) {
        EXPECT_EQ(profile_find(list_of(c.have), list_of(c.rule)), c.expected)
            << "have (" << c.have << ") rule (" << c.rule << ")";
    }
}

TEST(ProfileFind, AllocatesNothing)
{
    StringList have = list_of("a,b,c,d,e,f,g,h,i,j");
    StringList rules[] = {list_of(""), list_of("j"), list_of("!x,y,z"), list_of("x,!j"),
                          list_of("!a")};
    int sum = 0;

    long before = allocations.load();
    for (int round = 0; round < 100; round++) {
        for (const StringList &rule : rules)
            sum += profile_find(have, rule);
    }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_EQ(sum, 100 * 3);
}

} // namespace
