/*
 * Calls the cellFiber handlers directly and checks the answers, the state of each fiber and what
 * the fibers leave in guest memory. Fiber bodies are host functions placed behind guest
 * descriptors. A switch runs the fiber until it yields, exits or returns, and only then comes back
 * to the caller, so a test and its fibers take turns and share plain globals without a lock. Most
 * cases use the Fibers fixture, which initializes the library before the test and finalizes it on
 * the same thread; the last case gives the library to a guest thread instead.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include "core/calls/guest_fixture.h"
#include "kernel/kernel_test_support.h"
#include "libs/cellFiber.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/syscall/syscall_numbers.h"

namespace {

constexpr uint32_t kCodeBase = 0x00E10000;
constexpr uint32_t kNidYieldInside = 0x5EED0001;  // a test library function that yields inside

// Calls a handler as the guest would, with the arguments left out, and the last four, passed as 0.
uint64_t r(HleHandler h, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    return h(a3, a4, a5, a6, 0, 0, 0, 0);
}

// A guest function descriptor whose code runs `fn`.
uint32_t guest_function(uint32_t n, PpuHostFunction fn) {
    // n picks the code address, 4 bytes apart, so each number has to belong to one function. Tests
    // that share a body, such as count_and_yield with 0, reuse its number.
    uint32_t code = kCodeBase + 4 * n, opd = test_scratch(8);
    ppu_function_insert(code, fn);
    test_write_opd(opd, code, 0x12340000);
    return opd;
}

// Expects the query to succeed, so the id must be live; for deleted ids the tests call the handler
// themselves.
uint32_t state_of(uint32_t id) {
    uint32_t out = test_scratch(4);
    EXPECT_EQ(r(cellFiberPpuGetFiberState, id, out), 0u);
    return be32_at(out);
}

// Each case owns the library on the test's thread, with a guest context of its own current.
struct Fibers : testing::Test {
    TestGuest guest{77};
    void SetUp() override {
        test_game_library();
        ASSERT_EQ(r(cellFiberPpuInitialize), 0u);
    }
    // Has to succeed with fibers still alive: several tests end with suspended ones, and one with
    // every slot in use.
    void TearDown() override { EXPECT_EQ(r(cellFiberPpuFinalize), 0u); }
    // An attribute of 0 asks for the defaults. The id is read back from guest memory.
    uint32_t create(uint32_t entry, uint64_t arg, uint32_t attribute = 0) {
        uint32_t out = test_scratch(4);
        EXPECT_EQ(r(cellFiberPpuCreateFiber, out, entry, arg, attribute), 0u);
        return be32_at(out);
    }
};

// arg: a guest counter; counts, yields, and counts again.
void count_and_yield(PpuContext* ctx) {
    uint32_t counter = static_cast<uint32_t>(ctx->gpr[3]);
    for (;;) {
        vm_write32(counter, vm_read32(counter) + 1);
        r(cellFiberPpuYieldFiber);
    }
}

// Returning from the entry ends the fiber, with no call to ExitFiber.
void return_at_once(PpuContext* ctx) { ctx->gpr[3] = 0; }

TEST_F(Fibers, StatesFollowCreateSwitchYieldWakeupAndExit) {
    uint32_t counter = test_scratch(4);
    uint32_t id = create(guest_function(0, count_and_yield), counter);
    EXPECT_EQ(state_of(id), FIBER_READY);
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, id), 0u);
    EXPECT_EQ(vm_read32(counter), 1u);
    EXPECT_EQ(state_of(id), FIBER_SUSPENDED);
    EXPECT_EQ(r(cellFiberPpuWakeup, id), 0u);
    EXPECT_EQ(state_of(id), FIBER_READY);
    // Wakeup takes a suspended fiber only; this one is already ready.
    EXPECT_EQ(r(cellFiberPpuWakeup, id), FIBER_ESTATE);
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, id), 0u);
    EXPECT_EQ(vm_read32(counter), 2u);
    // A suspended fiber may be switched to again directly.
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, id), 0u);
    EXPECT_EQ(vm_read32(counter), 3u);
    uint32_t done = create(guest_function(1, return_at_once), 0);
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, done), 0u);
    EXPECT_EQ(state_of(done), FIBER_EXITED);
    // An exited fiber keeps its slot and can be asked for its state, but not run again. Only the
    // delete makes its id invalid.
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, done), FIBER_ESTATE);
    EXPECT_EQ(r(cellFiberPpuDeleteFiber, done), 0u);
    EXPECT_EQ(r(cellFiberPpuGetFiberState, done, test_scratch(4)), FIBER_EINVAL);
    // The main fiber's context is back after every switch.
    EXPECT_EQ(ppu_current_context(), &guest.ctx);
}

TEST_F(Fibers, MainFiberAnswersAndBadIdsAreRefused) {
    uint32_t out = test_scratch(4);
    EXPECT_EQ(r(cellFiberPpuInitialize), FIBER_ESTATE);
    EXPECT_EQ(r(cellFiberPpuGetCurrentFiber, out), FIBER_ENOTRUNNING);
    // The null address is reported even though no fiber is running, so the pointer is checked
    // first.
    EXPECT_EQ(r(cellFiberPpuGetCurrentFiber, 0), FIBER_ENULL);
    EXPECT_EQ(r(cellFiberPpuYieldFiber), FIBER_ENOTRUNNING);
    EXPECT_EQ(r(cellFiberPpuSleep), FIBER_ENOTRUNNING);
    EXPECT_EQ(r(cellFiberPpuExitFiber), FIBER_ENOTRUNNING);
    // No fiber exists yet, so 5 stands for an unused slot, and the others for ids with no fiber
    // either.
    for (uint64_t bad : {uint64_t{5}, uint64_t{64}, uint64_t{0xFFFFFFFF}}) {
        EXPECT_EQ(r(cellFiberPpuSwitchFiber, bad), FIBER_EINVAL);
        EXPECT_EQ(r(cellFiberPpuDeleteFiber, bad), FIBER_EINVAL);
        EXPECT_EQ(r(cellFiberPpuWakeup, bad), FIBER_EINVAL);
        EXPECT_EQ(r(cellFiberPpuGetFiberState, bad, out), FIBER_EINVAL);
    }
    uint32_t entry = guest_function(1, return_at_once);
    EXPECT_EQ(r(cellFiberPpuCreateFiber, 0, entry), FIBER_ENULL);
    EXPECT_EQ(r(cellFiberPpuCreateFiber, out, 0), FIBER_ENULL);
    // A 4-byte id written here would pass the end of guest space, which is answered like a null
    // address.
    EXPECT_EQ(r(cellFiberPpuCreateFiber, static_cast<uint32_t>(VM_GUEST_SPACE - 2), entry), FIBER_ENULL);
    EXPECT_EQ(r(cellFiberPpuAttributeInitialize, 0), FIBER_ENULL);
    // A stack the guest heap cannot give takes no slot.
    uint32_t attribute = test_scratch(12);
    EXPECT_EQ(r(cellFiberPpuAttributeInitialize, attribute), 0u);
    EXPECT_EQ(be32_at(attribute + 8), FIBER_DEFAULT_STACK);
    put_be32(attribute + 8, 0xFFFFFF00);
    EXPECT_EQ(r(cellFiberPpuCreateFiber, out, entry, 0, attribute), FIBER_ENOSLOT);
    // Getting id 0 shows that the refused creation did not keep the first slot.
    EXPECT_EQ(create(entry, 0), 0u);
    // Another thread does not own the fibers.
    std::thread other([&] {
        // Fiber 0 exists and is ready, so the refusal comes from the calling thread and not from
        // the id.
        EXPECT_EQ(r(cellFiberPpuSwitchFiber, 0), FIBER_ESTATE);
        EXPECT_EQ(r(cellFiberPpuCreateFiber, out, entry), FIBER_ESTATE);
        EXPECT_EQ(r(cellFiberPpuFinalize), FIBER_ESTATE);
    });
    other.join();
}

TEST_F(Fibers, NamesAreCutAndAnEmptyNameIsUnnamed) {
    uint32_t attribute = test_scratch(12), text = test_scratch(64);
    r(cellFiberPpuAttributeInitialize, attribute);
    // The first word of the attribute is the address of the name, and the word at 8 is the stack
    // size.
    put_be32(attribute, text);
    uint32_t entry = guest_function(1, return_at_once);
    testing::internal::CaptureStdout();
    create(entry, 0, attribute);
    // 40 characters without an end among them; the log line keeps the first 31.
    std::memset(vm_base + text, 'k', 40);
    create(entry, 0, attribute);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellFiber] CreateFiber(id=0, name=(unnamed), stack=65536)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[cellFiber] CreateFiber(id=1, name=" + std::string(31, 'k') + ", stack=65536)\n"),
              std::string::npos)
        << out;
}

// What one fiber saw of itself: its id, its state while running, its stack, its context after
// each switch back, and the guest code and library calls it made in between.
struct FiberSeen {
    uint32_t id, state;
    uint32_t sp;
    bool context_kept, guest_call_ok, library_call_ok;
    int32_t depth;
};
FiberSeen g_fiber_seen;

void nested_guest(PpuContext* ctx) { ctx->gpr[3] = ctx->gpr[3] * 3; }

// Yields from inside a library call, as a guest library would.
void yield_inside(PpuContext* ctx) { ctx->gpr[3] = r(cellFiberPpuYieldFiber) + 40; }

void observer(PpuContext* ctx) {
    uint32_t out = static_cast<uint32_t>(ctx->gpr[3]);
    r(cellFiberPpuGetCurrentFiber, out);
    g_fiber_seen.id = be32_at(out);
    r(cellFiberPpuGetFiberState, g_fiber_seen.id, out);
    g_fiber_seen.state = be32_at(out);
    g_fiber_seen.sp = static_cast<uint32_t>(ctx->gpr[1]);
    thread_state().indirect_call_depth = 9;
    // Cleared so that the 40 checked below can come only from the library call.
    ctx->gpr[3] = 0;
    // The fiber is suspended inside this call. What follows runs at the second switch from the
    // test.
    ps3_hle_call(kNidYieldInside, ctx);
    g_fiber_seen.library_call_ok = ctx->gpr[3] == 40;
    g_fiber_seen.context_kept = ppu_current_context() == ctx;
    g_fiber_seen.depth = thread_state().indirect_call_depth;
    // A guest call made after the resume must still work: 14 × 3 = 42.
    g_fiber_seen.guest_call_ok = guest_call(guest_function(2, nested_guest), 14, 0, 0, 0, 0, 0, 0, 0) == 42;
    r(cellFiberPpuExitFiber);
}

TEST_F(Fibers, AFiberRunsOnItsOwnStackAndKeepsItsContextAcrossSwitches) {
    hle_register_ctx(kNidYieldInside, "yield inside", yield_inside);
    uint32_t id = create(guest_function(3, observer), test_scratch(4));
    // Main keeps 3 while the fiber sets 9. Each must find its own depth after every switch, so the
    // value has to be saved and restored per fiber.
    thread_state().indirect_call_depth = 3;
    g_fiber_seen = {};
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, id), 0u);
    EXPECT_EQ(g_fiber_seen.id, id);
    EXPECT_EQ(g_fiber_seen.state, FIBER_RUNNING);
    // Only the fields filled before the yield are checked up to here; the rest wait for the second
    // switch.
    EXPECT_EQ(state_of(id), FIBER_SUSPENDED);
    EXPECT_EQ(thread_state().indirect_call_depth, 3);
    EXPECT_EQ(ppu_current_context(), &guest.ctx);
    // The guest stack is not the thread's: it lies in the guest heap.
    EXPECT_NE(g_fiber_seen.sp & 0xF0000000, TEST_STACK_POINTER & 0xF0000000);
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, id), 0u);
    EXPECT_TRUE(g_fiber_seen.library_call_ok);
    EXPECT_TRUE(g_fiber_seen.context_kept);
    EXPECT_EQ(g_fiber_seen.depth, 9);
    EXPECT_TRUE(g_fiber_seen.guest_call_ok);
    EXPECT_EQ(state_of(id), FIBER_EXITED);
    EXPECT_EQ(thread_state().indirect_call_depth, 3);
}

// A stack too small for the entry's first frame is refused and takes no slot; a large one runs.
uint32_t g_started_sp;
void note_stack(PpuContext* ctx) {
    g_started_sp = static_cast<uint32_t>(ctx->gpr[1]);
}

TEST_F(Fibers, StacksTooSmallForTheFirstFrameAreRefused) {
    uint32_t attribute = test_scratch(12), out = test_scratch(4), entry = guest_function(6, note_stack);
    struct Case {
        uint32_t stack, answer;
    };
    for (Case c : {Case{16, FIBER_EINVAL}, Case{64, FIBER_EINVAL}, Case{200, FIBER_EINVAL}, Case{4096, 0}}) {
        SCOPED_TRACE(c.stack);
        EXPECT_EQ(r(cellFiberPpuAttributeInitialize, attribute), 0u);
        put_be32(attribute + 8, c.stack);
        // A value no creation would give, so an id written by a refused call would show.
        put_be32(out, 0xFFFFFFFF);
        EXPECT_EQ(r(cellFiberPpuCreateFiber, out, entry, 0, attribute), c.answer);
        if (c.answer) {
            EXPECT_EQ(be32_at(out), 0xFFFFFFFFu) << "no id given";
            // The first creation gets id 0, so an empty slot 0 means that nothing was kept.
            EXPECT_EQ(r(cellFiberPpuGetFiberState, 0, test_scratch(4)), FIBER_EINVAL) << "no slot taken";
            continue;
        }
        uint32_t id = be32_at(out);
        g_started_sp = 0;
        EXPECT_EQ(r(cellFiberPpuSwitchFiber, id), 0u);
        EXPECT_EQ(state_of(id), FIBER_EXITED) << "it ran to its end";
        EXPECT_NE(g_started_sp, 0u);
        EXPECT_EQ(r(cellFiberPpuDeleteFiber, id), 0u);
    }
}

// One fiber switches to another: it is suspended, the other runs, and control comes back to main.
uint32_t g_partner;
void switch_to_partner(PpuContext* ctx) {
    // Fiber 0 is this one because the test creates it first; a running fiber cannot delete itself.
    EXPECT_EQ(r(cellFiberPpuDeleteFiber, 0), FIBER_ERUNNING);  // itself
    // The partner's yield goes to main and not back here, so the exit below waits until main
    // switches to this fiber again.
    r(cellFiberPpuSwitchFiber, g_partner);
    r(cellFiberPpuExitFiber);
}

TEST_F(Fibers, FibersSwitchToEachOtherAndYieldToMain) {
    uint32_t counter = test_scratch(4);
    uint32_t first = create(guest_function(4, switch_to_partner), 0);
    g_partner = create(guest_function(0, count_and_yield), counter);
    // One switch from main runs both fibers: the first hands over to its partner, which counts
    // once and yields to main.
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, first), 0u);
    EXPECT_EQ(vm_read32(counter), 1u);
    EXPECT_EQ(state_of(first), FIBER_SUSPENDED);
    EXPECT_EQ(state_of(g_partner), FIBER_SUSPENDED);
    EXPECT_EQ(r(cellFiberPpuSwitchFiber, first), 0u);
    EXPECT_EQ(state_of(first), FIBER_EXITED);
}

TEST_F(Fibers, SixtyFourFibersLiveAtOnce) {
    uint32_t counter = test_scratch(4), entry = guest_function(0, count_and_yield);
    for (uint32_t i = 0; i < FIBER_SLOTS; i++) EXPECT_EQ(create(entry, counter), i);
    uint32_t out = test_scratch(4);
    EXPECT_EQ(r(cellFiberPpuCreateFiber, out, entry, counter), FIBER_ENOSLOT);
    for (int round = 0; round < 2; round++)
        for (uint32_t i = 0; i < FIBER_SLOTS; i++) EXPECT_EQ(r(cellFiberPpuSwitchFiber, i), 0u);
    // All fibers share one counter, and each runs once per round.
    EXPECT_EQ(vm_read32(counter), 2 * FIBER_SLOTS);
    EXPECT_EQ(r(cellFiberPpuDeleteFiber, 10), 0u);
    // With every other slot taken, the new fiber has to get the one just freed.
    EXPECT_EQ(create(entry, counter), 10u);
}

// A guest thread that exits from inside a fiber ends as it would from its own code; its fibers end
// with it and the library is free for the next thread.
std::atomic<bool> g_went_on{false};
void exiting_fiber(PpuContext* ctx) {
    // Ends the whole guest thread and not just the fiber, with 0x77 as the value its joiner
    // receives.
    test_sc(ctx, SYS_PPU_THREAD_EXIT, {0x77});
    g_went_on = true;
}
void fiber_owner(PpuContext* ctx) {
    uint32_t out = test_scratch(4);
    r(cellFiberPpuInitialize);
    r(cellFiberPpuCreateFiber, out, guest_function(5, exiting_fiber), 0);
    r(cellFiberPpuSwitchFiber, be32_at(out));
    g_went_on = true;
}

// Does without the fixture, which would make the test's own thread the owner and leave the guest
// thread refused.
TEST(FiberThreads, ThreadExitInsideAFiberEndsTheThread) {
    test_game_library();
    TestGuest g;
    uint64_t id = test_guest_thread(test_guest_function(fiber_owner), 0);
    uint64_t value = 0;
    EXPECT_EQ(test_join(g, id, &value), 0);
    EXPECT_EQ(value, 0x77u);
    EXPECT_FALSE(g_went_on.load());
    // The guest thread never called Finalize, so this succeeds only if its exit gave the library
    // up.
    EXPECT_EQ(r(cellFiberPpuInitialize), 0u);
    EXPECT_EQ(r(cellFiberPpuFinalize), 0u);
}

} // namespace
