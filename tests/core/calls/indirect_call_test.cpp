/*
 * Checks indirect calls through ps3_indirect_call and ppu_indirect_call_to with small host
 * functions entered under made-up guest addresses. A test registers its functions, builds a
 * context whose ctr names one of them, makes the call, and then compares registers, thread state
 * or the thread's record of what ran. Functions ask for a tail call by leaving the next function
 * in the thread's tail slot. Tests that need an environment switch run their body through the
 * isolation macros, and those where the run must end use exit expectations.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "guest_fixture.h"
#include "src/core/calls/indirect_call.h"

namespace {

// What ran, in order; plain storage: a thread_local with a destructor is unsound on Windows.
struct Ran {
    // Entries of v in use. A ninth push is dropped, so a runaway chain cannot write past the
    // array.
    int n;
    int v[8];
    void push_back(int x) {
        if (n < 8) v[n++] = x;
    }
    void clear() { n = 0; }
    bool empty() const { return n == 0; }
    std::vector<int> list() const { return std::vector<int>(v, v + n); }
};
// Ran has no constructor, so each thread's copy starts zeroed, which is a valid empty record.
thread_local Ran t_ran;

void run_1(PpuContext*) { t_ran.push_back(1); }
void run_2(PpuContext*) { t_ran.push_back(2); }
void run_3(PpuContext*) { t_ran.push_back(3); }
// Returns before 2 has run: it only leaves the next function in the tail slot, and the caller has
// to keep emptying the slot. Handled correctly, the record reads 1, 2, 3.
void chain_1(PpuContext*) {
    t_ran.push_back(1);
    *test_tail_slot() = [](PpuContext*) {
        t_ran.push_back(2);
        *test_tail_slot() = run_3;
    };
}

PpuContext context_calling(uint32_t target) {
    PpuContext ctx{};
    ctx.ctr = 0xFFFFFFFF00000000ull | target;  // only the low word is the target
    // A marker value: 0x3333 afterwards means the call left r3 alone, while 0 means it was treated
    // as a garbage call.
    ctx.gpr[3] = 0x3333;
    ctx.tid = 1;
    ctx.gpr[1] = 0x0FFFFF00;
    return ctx;
}

// Clears the record first, so the list holds only what this one call ran. The context is new each
// time; the state kept per thread carries over from call to call.
std::vector<int> call(uint32_t target) {
    t_ran.clear();
    PpuContext ctx = context_calling(target);
    ps3_indirect_call(&ctx);
    return t_ran.list();
}

int g_hook_calls = 0;
// Returning 0 declines the call, so the target still runs after the hook has been counted.
int32_t counting_hook(PpuContext*, uint32_t) {
    g_hook_calls++;
    return 0;
}

thread_local int t_depth_calls = 0;
// Leaves ctr as it is, so the nested call lands here again. Only the depth cap ends the recursion.
void recurse(PpuContext* ctx) {
    t_depth_calls++;
    ps3_indirect_call(ctx);
}

class IndirectCall : public testing::Test {
  protected:
    void SetUp() override { test_game_library(); }
    // Calls make their context the thread's current one; these contexts die with the test, and so
    // does any hook a test sets.
    void TearDown() override {
        ppu_set_current_context(nullptr);
        ppu_icall_hook = nullptr;
    }
};

// A cached target must give way both to a new function at the same address and to another address
// that shares its entry. 0x00D00000 and 0x00D01000 differ only in bit 12, which is outside the
// bits that pick the entry.
TEST_F(IndirectCall, CachedTargetsFollowReplacementsAndSharedCacheEntries) {
    ppu_function_insert(0x00D00000, run_1);
    EXPECT_EQ(call(0x00D00000), std::vector<int>{1});
    ppu_function_insert(0x00D00000, run_2);  // the cached entry is stale now
    EXPECT_EQ(call(0x00D00000), std::vector<int>{2});
    // Equal bits 2 to 11: the same cache entry, replaced back and forth.
    ppu_function_insert(0x00D01000, run_3);
    // Alternating means that the shared entry holds the other address before each call, so a hit
    // that did not compare the full target would run the wrong function.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(call(0x00D01000), std::vector<int>{3});
        EXPECT_EQ(call(0x00D00000), std::vector<int>{2});
    }
}

TEST_F(IndirectCall, TailCallsRunInOrderOnTheSameContext) {
    ppu_function_insert(0x00D02000, chain_1);
    EXPECT_EQ(call(0x00D02000), (std::vector<int>{1, 2, 3}));
    // The chain must also leave the slot empty, since the slot outlives the call.
    EXPECT_EQ(*test_tail_slot(), nullptr);
}

// Whether or not a hook is installed when the one-shot call is made, the call after it consults the
// hook installed then.
TEST_F(IndirectCall, OneShotTargetBypassesCtrAndTheHookOnce) {
    ppu_function_insert(0x00D03000, run_1);
    ppu_function_insert(0x00D03100, run_2);
    for (const bool hooked_during : {true, false}) {
        ppu_icall_hook = hooked_during ? counting_hook : nullptr;
        g_hook_calls = 0;
        t_ran.clear();
        // ctr names run_2 while the one-shot target is run_1, so a record of {1} shows that ctr
        // was ignored.
        PpuContext ctx = context_calling(0x00D03100);
        ppu_indirect_call_to(&ctx, 0x00D03000);
        EXPECT_EQ(t_ran.list(), std::vector<int>{1}) << hooked_during;
        ppu_icall_hook = counting_hook;
        EXPECT_EQ(call(0x00D03100), std::vector<int>{2}) << hooked_during;
        // The one-shot call adds nothing to the count even when the hook is installed, and the
        // ordinary call after it adds one. A count of 0 would mean that the skip had leaked into
        // the second call.
        EXPECT_EQ(g_hook_calls, 1) << hooked_during;
    }
}

// The one-shot target leaves the fast path for the slow one in these cases; the slow path must still
// take it rather than ctr, and no call after it may find it pending.
TEST_F(IndirectCall, OneShotTargetsTheFastPathHandsOnAreConsumed) {
    ppu_function_insert(0x00D03200, run_1); // what ctr names
    ppu_function_insert(0x00D03300, run_2);
    struct Case {
        uint32_t target;
        int32_t depth;
        uint64_t r3_after;
        const char* why;
    };
    const Case cases[] = {
        {0, 0, 0x3333, "null target"},
        {0x10000040, 0, 0x3333, "not a function, classified by ctr (a code address): unresolved"},
        {0x00D03300, PPU_ICALL_DEPTH_CAP + 1, 0x3333, "nested too deep"},
    };
    for (const Case& c : cases) {
        t_ran.clear();
        PpuContext ctx = context_calling(0x00D03200);
        // Set by hand to reach the cap without real nesting. It has to go back to 0 afterwards, or
        // the ordinary call below would be skipped as well.
        thread_state().indirect_call_depth = c.depth;
        ppu_indirect_call_to(&ctx, c.target);
        thread_state().indirect_call_depth = 0;
        EXPECT_TRUE(t_ran.empty()) << c.why;
        EXPECT_EQ(ctx.gpr[3], c.r3_after) << c.why;
        EXPECT_EQ(thread_state().one_shot_pending, 0u) << c.why;
        EXPECT_EQ(thread_state().skip_hook_once, 0u) << c.why;
        // ctr names run_1 here, so a one-shot target left pending would show up as a different
        // record.
        EXPECT_EQ(call(0x00D03200), std::vector<int>{1}) << c.why;
    }
}

// A non-zero return from the hook means that it has dealt with the call: the function in the table
// must not run, and the hook's change to r3 must survive.
TEST_F(IndirectCall, AHookThatTakesTheCallStopsIt) {
    ppu_function_insert(0x00D04000, run_1);
    ppu_icall_hook = [](PpuContext* ctx, uint32_t target) -> int32_t {
        ctx->gpr[3] = target;
        return 1;
    };
    PpuContext ctx = context_calling(0x00D04000);
    t_ran.clear();
    ps3_indirect_call(&ctx);
    EXPECT_TRUE(t_ran.empty());
    EXPECT_EQ(ctx.gpr[3], 0x00D04000u);
}

// Without switches, a target from 0x10000000 up to just below 0x30000000 counts as data and yields
// r3 = 0. Null and unresolved targets elsewhere keep the 0x3333 marker.
TEST_F(IndirectCall, TargetsThatAreNotFunctions) {
    struct Case {
        uint32_t ctr;
        uint64_t r3_after;
        const char* why;
    };
    const Case cases[] = {
        {0, 0x3333, "null: returns with r3 untouched"},
        {0x10000000, 0, "data address: garbage call, r3 = 0"},
        {0x2FFFFFFC, 0, "data address: garbage call, r3 = 0"},
        {0x00D05000, 0x3333, "code address without a function: unresolved, r3 untouched"},
        {0x30000000, 0x3333, "above the garbage range: unresolved"},
    };
    for (const Case& c : cases) {
        PpuContext ctx = context_calling(c.ctr);
        // Replaces the value with a filled high word, so the register holds exactly the listed
        // target.
        ctx.ctr = c.ctr;
        ps3_indirect_call(&ctx);
        EXPECT_EQ(ctx.gpr[3], c.r3_after) << c.why << " (ctr 0x" << std::hex << c.ctr << ")";
    }
}

// With code and TOC exchanged, ctr holds a data address, which alone would be a garbage call with
// r3 = 0. Since r2 names a known function, the two are exchanged and the call goes ahead, and both
// registers must show the corrected order afterwards.
TEST_F(IndirectCall, DescriptorReadInTheWrongOrderIsSwappedBack) {
    ppu_function_insert(0x00D06000, [](PpuContext* ctx) { ctx->gpr[3] = 0x5157; });
    PpuContext ctx = context_calling(0x10008000);  // ctr holds the TOC
    ctx.gpr[2] = 0x00D06000;                        // r2 holds the code
    ps3_indirect_call(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0x5157u);
    EXPECT_EQ(ctx.gpr[2], 0x10008000u);
    EXPECT_EQ(ctx.ctr, 0x00D06000u);
}

// Calls entered at depths 0 to the cap run, which makes cap + 1 runs; the next is skipped. The
// depth must be back at 0 once all of them have returned.
TEST_F(IndirectCall, CallsNestedBeyondTheCapAreSkipped) {
    ppu_function_insert(0x00D07000, recurse);
    t_depth_calls = 0;
    PpuContext ctx = context_calling(0x00D07000);
    ps3_indirect_call(&ctx);
    EXPECT_EQ(t_depth_calls, PPU_ICALL_DEPTH_CAP + 1);
    EXPECT_EQ(thread_state().indirect_call_depth, 0);
}

TEST(IndirectCallModes, HookWithoutFastModeSeesEveryCallOnceOnTheSlowPath) {
    RUN_ISOLATED(({{"PS3_ICALL_HOOK_FAST", "0"}}), [] {
        test_game_library();
        ppu_function_insert(0x00D08000, run_1);
        ppu_icall_hook = counting_hook;
        // Repeating one target would expose a hook that is consulted only on the first lookup, or
        // twice for one call.
        for (int i = 0; i < 5; i++) ISO_CHECK(call(0x00D08000) == std::vector<int>{1});
        ISO_CHECK(g_hook_calls == 5);
        return true;
    });
}

// ctr is null, but r12 still points at a descriptor {0x00D09000, 0x10008000}. With the switch on,
// its first word is called instead of returning as a null call does.
TEST(IndirectCallModes, OpdRecoverDispatchesTheDescriptorsCode) {
    RUN_ISOLATED_MATCHING(({{"PPU_OPD_RECOVER", "1"}}), "OPD-RECOVER: ctr=0 -> dispatching opd\\[0\\]=0x00D09000", [] {
        test_game_library();
        ppu_function_insert(0x00D09000, run_2);
        test_write_opd(0x10100000, 0x00D09000, 0x10008000);
        PpuContext ctx = context_calling(0);
        ctx.gpr[12] = 0x10100000;
        t_ran.clear();
        ps3_indirect_call(&ctx);
        return t_ran.list() == std::vector<int>{2};
    });
}

// The first function spoils r2 with 0xBAD before it asks for a tail call. The second must see
// 0x10008000, the value r2 had when the indirect call began.
TEST(IndirectCallModes, TocFixRestoresR2BetweenTailCalls) {
    RUN_ISOLATED(({{"PPU_TOCFIX", "1"}}), [] {
        test_game_library();
        // Static because the lambdas become plain function pointers and so cannot capture a local.
        static uint64_t seen_r2;
        ppu_function_insert(0x00D0A000, [](PpuContext* ctx) {
            ctx->gpr[2] = 0xBAD;
            *test_tail_slot() = [](PpuContext* c) { seen_r2 = c->gpr[2]; };
        });
        PpuContext ctx = context_calling(0x00D0A000);
        ctx.gpr[2] = 0x10008000;
        ps3_indirect_call(&ctx);
        return seen_r2 == 0x10008000;
    });
}

// A low address, a code address that is not a multiple of 4 and one above the usual garbage range
// must now all give r3 = 0 in place of the marker.
TEST(IndirectCallModes, BadVcallSwitchWidensTheGarbageRange) {
    RUN_ISOLATED(({{"PPU_NOOP_BAD_VCALL", "1"}}), [] {
        test_game_library();
        for (uint32_t target : {0x00008000u, 0x00D0B002u, 0x40000000u}) {
            PpuContext ctx = context_calling(target);
            ps3_indirect_call(&ctx);
            ISO_CHECK(ctx.gpr[3] == 0);
        }
        return true;
    });
}

// No function is entered at 0x00D0C000, so each call is unresolved and counts towards the stuck
// limit.
void call_unresolved(int times) {
    test_game_library();
    for (int i = 0; i < times; i++) call(0x00D0C000);
}

TEST(IndirectCallStuck, TheSameUnresolvedTargetEndsTheRunWithCode3) {
    EXPECT_EXIT(call_unresolved(2001), testing::ExitedWithCode(3),
                "FATAL: stuck calling 0x00D0C000 \\(2000 times\\) -- aborting run");
}

// The value may be written in hexadecimal, and 0 turns the limit off: 3000 calls would have passed
// the default of 2000. The first switch is set inside the exit statement, so it reaches only the
// child process.
TEST(IndirectCallStuck, LimitComesFromTheEnvironmentAndZeroNeverEnds) {
    EXPECT_EXIT(
        {
            host_setenv("PPU_STUCKMAX", "0x5");
            call_unresolved(6);
        },
        testing::ExitedWithCode(3), "stuck calling 0x00D0C000 \\(5 times\\)");
    RUN_ISOLATED(({{"PPU_STUCKMAX", "0"}}), [] {
        call_unresolved(3000);
        return true;
    });
}

} // namespace
