// The processing stage, hook and protocol registries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processors.h"

namespace {

// What the callbacks below answer and the order in which they ran.
int first_result;
// Each callback pushes one letter, so a test compares the order they ran in; first_result is what
// the first callback of each kind answers.
std::vector<char> calls;

int first_cb(CONNECTION_T *, Filebuf *)
{
    calls.push_back('a');
    return first_result;
}

int second_cb(CONNECTION_T *, Filebuf *)
{
    calls.push_back('b');
    return 5;
}

// Registered under another stage, so a run must never record 'o'.
int other_cb(CONNECTION_T *, Filebuf *)
{
    calls.push_back('o');
    return 1;
}

int hook_first(void *, void *)
{
    calls.push_back('a');
    return first_result;
}

int hook_second(void *, void *)
{
    calls.push_back('b');
    return 5;
}

// The handlers answer 7 and 8 so a test can tell which one ran.
int proto_a(CONNECTION_T *)
{
    return 7;
}

int proto_b(CONNECTION_T *)
{
    return 8;
}

// Stage, first callback's result, expected Execute result, whether the
// second callback ran.
struct StopCase {
    int stage;
    int result;
    int expected;
    bool second_runs;
};

}  // namespace

// Three cases per stage from -1 to 8, the first callback answering 0, 2 or 1. Only 1 on a stage
// whose bit is set in 0x97 stops the run: Execute answers 1 and skips the second; otherwise both
// run and the second's 5 is returned. Stage 3 gives 0x97 >> 3 = 0x12, bit clear, so no stop; stage
// 4 gives 0x9, bit set. Stages -1 and 8 are outside the mask.
TEST(registry, StageStopTable)
{
    std::vector<StopCase> cases;
    for (int stage = -1; stage <= 8; stage++) {
        bool stops = stage >= 0 && stage <= 7 && ((0x97 >> stage) & 1);
        cases.push_back({stage, 0, 5, true});
        cases.push_back({stage, 2, 5, true});
        if (stops)
            cases.push_back({stage, 1, 1, false});
        else
            cases.push_back({stage, 1, 5, true});
    }

    for (const StopCase &c : cases) {
        // A new registry per case keeps callbacks of one case out of the next.
        Processors registry;
        ASSERT_EQ(registry.Add(first_cb, c.stage), 1);
        ASSERT_EQ(registry.Add(second_cb, c.stage), 1);
        // A callback of another stage never runs.
        ASSERT_EQ(registry.Add(other_cb, c.stage + 100), 1);

        first_result = c.result;
        calls.clear();
        EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.expected)
            << "stage " << c.stage << " result " << c.result;
        std::vector<char> want{'a'};
        if (c.second_runs)
            want.push_back('b');
        EXPECT_EQ(calls, want) << "stage " << c.stage << " result " << c.result;
    }
}

// The mask is exactly the REQCHECK, REQMOD, RESPCHECK, BUFFCHECK and AUTH bits; stages 3, 5 and 6
// fall outside it.
TEST(registry, StagesNamedAsTheMaskSays)
{
    EXPECT_EQ(PROCESSOR_STOP_MASK, 0x97);
    int stopping = (1 << PROCESSOR_REQCHECK) | (1 << PROCESSOR_REQMOD) |
                   (1 << PROCESSOR_RESPCHECK) | (1 << PROCESSOR_BUFFCHECK) |
                   (1 << PROCESSOR_AUTH);
    EXPECT_EQ(stopping, PROCESSOR_STOP_MASK);
    EXPECT_EQ(PROCESSOR_RESPMOD, 3);
    EXPECT_EQ(PROCESSOR_REQHEADER, 5);
    EXPECT_EQ(PROCESSOR_RESPHEADER, 6);
}

// A stage with no callback answers 0 and runs nothing, even when another stage has one.
TEST(registry, ExecuteWithoutCallbacksAnswersZero)
{
    Processors registry;
    EXPECT_EQ(registry.Execute(PROCESSOR_RESPCHECK, nullptr, nullptr), 0);
    registry.Add(first_cb, PROCESSOR_REQCHECK);
    calls.clear();
    EXPECT_EQ(registry.Execute(PROCESSOR_RESPCHECK, nullptr, nullptr), 0);
    EXPECT_TRUE(calls.empty());
}

// A callback already present is refused under any stage, its own included; the entry keeps its
// first stage, so running RESPMOD calls nothing. Hooks and Protocols refuse a repeat the same way.
TEST(registry, DuplicateAddUnderAnotherStageRefused)
{
    Processors registry;
    EXPECT_EQ(registry.Add(first_cb, PROCESSOR_REQCHECK), 1);
    EXPECT_EQ(registry.Add(first_cb, PROCESSOR_RESPMOD), 0);
    EXPECT_EQ(registry.Add(first_cb, PROCESSOR_REQCHECK), 0);
    ASSERT_EQ(registry.entries.size(), 1u);
    EXPECT_EQ(registry.entries[0].stage, PROCESSOR_REQCHECK);

    first_result = 0;
    calls.clear();
    registry.Execute(PROCESSOR_RESPMOD, nullptr, nullptr);
    EXPECT_TRUE(calls.empty());

    Hooks hookreg;
    EXPECT_EQ(hookreg.Add(hook_first, HOOK_PRERESPMOD), 1);
    EXPECT_EQ(hookreg.Add(hook_first, HOOK_POSTRESPMOD), 0);
    EXPECT_EQ(hookreg.entries.size(), 1u);

    Protocols protoreg;
    EXPECT_EQ(protoreg.Add(proto_a, "gopher"), 1);
    EXPECT_EQ(protoreg.Add(proto_a, "wais"), 0);
    EXPECT_EQ(protoreg.entries.size(), 1u);
}

// For named and arbitrary keys alike, a first hook answering 1 stops the run and is returned; 0 or
// 2 lets the second run and its 5 is returned. A key with no hooks answers 0.
TEST(registry, HooksStopOnExactlyOneForEveryKey)
{
    for (int key : std::vector<int>{HOOK_CONFIGURE, HOOK_PRERESPMOD, HOOK_POSTRESPMOD, 3, 42}) {
        for (int result : {0, 1, 2}) {
            Hooks registry;
            registry.Add(hook_first, key);
            registry.Add(hook_second, key);
            first_result = result;
            calls.clear();
            int got = registry.Execute(key, nullptr, nullptr);
            if (result == 1) {
                EXPECT_EQ(got, 1) << "key " << key;
                EXPECT_EQ(calls, std::vector<char>{'a'}) << "key " << key;
            } else {
                EXPECT_EQ(got, 5) << "key " << key;
                EXPECT_EQ(calls, (std::vector<char>{'a', 'b'})) << "key " << key;
            }
            calls.clear();
            EXPECT_EQ(registry.Execute(key + 1000, nullptr, nullptr), 0);
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST(registry, HookArgumentsPassedThrough)
{
    static void *seen[2];
    Hooks registry;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches seen
    // through its static storage.
    registry.Add([](void *a, void *b) {
        seen[0] = a;
        seen[1] = b;
        return 3;
    }, HOOK_CONFIGURE);
    int x, y;
    EXPECT_EQ(registry.Execute(HOOK_CONFIGURE, &x, &y), 3);
    EXPECT_EQ(seen[0], &x);
    EXPECT_EQ(seen[1], &y);
}

// An unmatched scheme, the empty one included, answers -1; matching is exact and case-sensitive,
// so a prefix, a longer name or another case finds nothing.
TEST(registry, ProtocolsMatchSchemeExactly)
{
    Protocols registry;
    EXPECT_EQ(registry.Execute("http", nullptr), -1);
    EXPECT_EQ(registry.Execute("", nullptr), -1);

    registry.Add(proto_a, "gopher");
    registry.Add(proto_b, "wais");
    EXPECT_EQ(registry.Execute("gopher", nullptr), 7);
    EXPECT_EQ(registry.Execute("wais", nullptr), 8);
    EXPECT_EQ(registry.Execute("Gopher", nullptr), -1);
    EXPECT_EQ(registry.Execute("gophe", nullptr), -1);
    EXPECT_EQ(registry.Execute("gophers", nullptr), -1);
}

// Remove answers 1 for a registered callback and 0 once it is gone; after removal the same
// callback is accepted again, here under another stage.
TEST(registry, Remove)
{
    Processors registry;
    registry.Add(first_cb, PROCESSOR_RESPMOD);
    registry.Add(second_cb, PROCESSOR_RESPMOD);
    EXPECT_EQ(registry.Remove(first_cb), 1);
    EXPECT_EQ(registry.Remove(first_cb), 0);
    calls.clear();
    EXPECT_EQ(registry.Execute(PROCESSOR_RESPMOD, nullptr, nullptr), 5);
    EXPECT_EQ(calls, std::vector<char>{'b'});
    // Once removed, the callback may be registered again.
    EXPECT_EQ(registry.Add(first_cb, PROCESSOR_REQCHECK), 1);

    Hooks hookreg;
    hookreg.Add(hook_first, HOOK_CONFIGURE);
    EXPECT_EQ(hookreg.Remove(hook_second), 0);
    EXPECT_EQ(hookreg.Remove(hook_first), 1);
    EXPECT_TRUE(hookreg.entries.empty());

    Protocols protoreg;
    protoreg.Add(proto_a, "gopher");
    EXPECT_EQ(protoreg.Remove(proto_b), 0);
    EXPECT_EQ(protoreg.Remove(proto_a), 1);
    EXPECT_EQ(protoreg.Execute("gopher", nullptr), -1);
}

// The global registries hold no entries when this test starts.
TEST(registry, GlobalRegistriesStartEmpty)
{
    EXPECT_TRUE(processors.entries.empty());
    EXPECT_TRUE(hooks.entries.empty());
    EXPECT_TRUE(protocols.entries.empty());
}
