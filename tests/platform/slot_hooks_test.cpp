/*
 * Checks the hooks placed in the guest's syscall table around semaphore calls. Fakes go into the
 * table first and the hooks are installed over them, so a guest call runs through a hook into a
 * fake that records it in g_wait_calls. The tests then compare that record with the counters in
 * hook_fbc to see which calls were passed on, dropped or followed by a frame boundary. The table
 * is global, so the fixture saves it and puts it back.
 */
#include <string>
#include <vector>

#include "core/calls/guest_fixture.h"
#include "hook_test_support.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/slot_hooks.h"
#include "test_support.h"

namespace {

// The fixture writes the first two numbers into guest memory, where the hooks look up which
// semaphore is which. They differ so that a recorded call shows which one was used.
constexpr uint32_t kFrameSem = 3, kSlotKeySem = 4, kSlotLoaderSem = 9;
constexpr uint64_t kSlotMainTid = 1, kSlotOtherTid = 6;
// The cast through int32_t makes the code negative and extends its sign to 64 bits, so the value
// differs from the plain constant 0x8001000B.
constexpr int64_t kKernelError = static_cast<int32_t>(0x8001000B);

// Filled by the fakes and cleared in SetUp, in call order, so a test can check both which calls
// got through and their sequence.
std::vector<std::string> g_wait_calls;
int64_t g_wait_result = 0;
uint32_t g_in_wait_seen = 0;

// Samples the keyread flag while the wait is running; the hook clears it again on return, so a
// test could not see it afterwards.
int64_t fake_wait(PpuContext* ctx, Lv2SyscallTable*) {
    g_wait_calls.push_back("wait " + std::to_string(ctx->gpr[3]));
    g_in_wait_seen = hook_fbc.keyread_in_wait.load();
    return g_wait_result;
}
int64_t fake_trywait(PpuContext* ctx, Lv2SyscallTable*) {
    g_wait_calls.push_back("trywait " + std::to_string(ctx->gpr[3]));
    return 0;
}
int64_t fake_post(PpuContext* ctx, Lv2SyscallTable*) {
    g_wait_calls.push_back("post " + std::to_string(ctx->gpr[3]));
    return 0;
}
int64_t fake_call(PpuContext*, Lv2SyscallTable*) {
    return 0;
}

// Sends calls through the table just as guest code would, so the installed hooks are tested and
// not the bare functions.
class SlotHooks : public testing::Test {
  protected:
    Lv2SyscallTable saved_;
    void SetUp() override {
        test_game_library();
        hook_map_addresses();
        // The order matters: save the table, put in the fakes, then install. Installing first
        // would let the fakes overwrite the hooks.
        saved_ = lv2_syscall_table;
        lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT] = fake_wait;
        lv2_syscall_table.entry[HOOK_SLOT_SEM_TRYWAIT] = fake_trywait;
        lv2_syscall_table.entry[HOOK_SLOT_SEM_POST] = fake_post;
        hook_slot_hooks_install(&lv2_syscall_table, false);
        game_poke32(hook_us::FRAME_SEM, kFrameSem);
        game_poke32(hook_us::KEYREAD_SEM, kSlotKeySem);
        game_poke32(hook_us::KEYREAD_REQUEST, 0);
        g_wait_calls.clear();
        g_wait_result = 0;
        // Shortens the waits so the tests need not sit through them; TearDown sets the defaults
        // again.
        hook_test_fast_waits();
        hook_test_reset_unit();
        hook_fbc.late_input = 0;
    }
    void TearDown() override {
        lv2_syscall_table = saved_;
        hook_set_waits(HookWaits{});
        game_poke32(hook_us::KEYREAD_SEM, 0);
        game_poke32(hook_us::FRAME_SEM, 0);
    }
    // The semaphore id travels in gpr[3], the first argument register, and the thread id in the
    // context. That lets a test choose who waits on what.
    int64_t wait(uint64_t tid, uint32_t sem) {
        PpuContext ctx = test_guest_context(tid);
        ctx.gpr[3] = sem;
        return lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT](&ctx, &lv2_syscall_table);
    }
    int64_t post(uint32_t sem) {
        PpuContext ctx = test_guest_context(kSlotOtherTid);
        ctx.gpr[3] = sem;
        return lv2_syscall_table.entry[HOOK_SLOT_SEM_POST](&ctx, &lv2_syscall_table);
    }
};

using Calls = std::vector<std::string>;

// The first wait on the frame semaphore must reach the real wait before the frame boundary runs,
// since the boundary counts a frame that has truly passed.
TEST_F(SlotHooks, AFrameWaitBeforeTheTakeOverWaitsThenReachesTheBoundary) {
    EXPECT_EQ(lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT], hook_frame_sem_wait);
    EXPECT_NE(capturing([&] { EXPECT_EQ(wait(kSlotOtherTid, kFrameSem), 0); }).find("keyread wakes stopped"),
              std::string::npos);
    EXPECT_EQ(g_wait_calls, (Calls{"wait 3"}));
    EXPECT_EQ(hook_fbc.main_loop_frames, 1u); // the boundary counted it
    // An error from the wait is handed back unchanged and must not count as a frame.
    g_wait_result = kKernelError;
    EXPECT_EQ(wait(kSlotMainTid, kFrameSem), kKernelError);
    EXPECT_EQ(hook_fbc.main_loop_frames, 1u) << "no boundary after a failed wait";
    g_wait_result = 0;
    EXPECT_EQ(wait(kSlotMainTid, kFrameSem + 1), 0); // another semaphore: the wait alone
    EXPECT_EQ(hook_fbc.main_loop_frames, 1u);
}

// The flag is up during the wait and down after it, and the call counts as one wait and one wake.
// It is not a frame wait, so the frame count stays at 0.
TEST_F(SlotHooks, TheKeyreadWaitIsFlaggedAndCounted) {
    EXPECT_EQ(wait(kSlotOtherTid, kSlotKeySem), 0);
    EXPECT_EQ(g_in_wait_seen, 1u);
    EXPECT_EQ(hook_fbc.keyread_in_wait.load(), 0u);
    EXPECT_EQ(hook_fbc.keyread_waits.load(), 1u);
    EXPECT_EQ(hook_fbc.keyread_wakes.load(), 1u);
    EXPECT_EQ(hook_fbc.main_loop_frames, 0u);
}

TEST_F(SlotHooks, ADrainedLoaderWaitIsMarked) {
    // The text lists semaphore ids to drain. The mark is kept per id, so the neighbouring entry
    // must stay 0.
    hook_parse_drain("9", hook_fbc.drain);
    EXPECT_EQ(wait(kSlotOtherTid, kSlotLoaderSem), 0);
    EXPECT_EQ(hook_fbc.drain_waited[kSlotLoaderSem], 1);
    EXPECT_EQ(hook_fbc.drain_waited[kSlotLoaderSem + 1], 0);
}

// Of four posts, the second is dropped: wakes are stopped and no key read is requested. The
// dropped post still returns 0, so the guest sees success, and the frame semaphore is never
// affected.
TEST_F(SlotHooks, KeyreadPostsAreDroppedOnceWakesStopUnlessRequested) {
    EXPECT_EQ(post(kSlotKeySem), 0);
    hook_fbc.keyread_stopped = 1;
    EXPECT_EQ(post(kSlotKeySem), 0);
    EXPECT_EQ(hook_fbc.keyread_posts_dropped.load(), 1u);
    game_poke32(hook_us::KEYREAD_REQUEST, 1);
    EXPECT_EQ(post(kSlotKeySem), 0);
    EXPECT_EQ(post(kFrameSem), 0);
    EXPECT_EQ(g_wait_calls, (Calls{"post 4", "post 4", "post 3"}));
    EXPECT_EQ(hook_fbc.keyread_posts_dropped.load(), 1u);
    // Each post that was counted in must be counted out again, or code that waits for posts to
    // finish would hang.
    EXPECT_EQ(hook_fbc.keyread_posts_in_flight.load(), 0u);
}

// A stall in each frame would flood the log, so the lines stop after three while the counter goes
// on to five.
TEST_F(SlotHooks, TheTestStallLogsItsFirstThreeOnly) {
    // The log line below shows the parts: 1 ms long, at intervals between 1 and 1 frames.
    hook_read_hitch("1:1:1", &hook_fbc); // every frame
    hook_fbc.main_tid = kSlotMainTid;
    game_poke32(hook_us::KEYREAD_SEM, 0); // the boundary only counts
    std::string err = capturing([&] {
        for (int i = 0; i < 5; i++)
            wait(kSlotMainTid, kFrameSem);
    });
    EXPECT_EQ(hook_fbc.stalls, 5u);
    EXPECT_EQ(count_lines_with(err, "QV_TEST_HITCH: the main thread stalls 1 ms (every 1..1 frames)"), 3)
        << err;
}

// A wait made later on behalf of the main thread borrows its parked context. Without one, nothing
// may be called.
TEST_F(SlotHooks, TheDeferredWaitNeedsTheParkedMainContext) {
    hook_frame_wait(false);
    EXPECT_TRUE(g_wait_calls.empty());
    PpuContext ctx = test_guest_context(kSlotMainTid);
    ctx.gpr[3] = 77;
    ctx.gpr[4] = 88;
    hook_fbc.parked_main = &ctx;
    // The argument picks the call: false blocks in a wait, true just tries.
    hook_frame_wait(false);
    hook_frame_wait(true);
    EXPECT_EQ(g_wait_calls, (Calls{"wait 3", "trywait 3"}));
    // The semaphore id had to go through gpr[3], so the saved registers must be put back, or the
    // guest would resume with wrong values.
    EXPECT_EQ(ctx.gpr[3], 77u);
    EXPECT_EQ(ctx.gpr[4], 88u);
}

TEST_F(SlotHooks, TheTraceCountsAndReportsEachTable) {
    // SetUp has already hooked these entries. Putting the fakes back first keeps the traced
    // install from wrapping hook around hook.
    lv2_syscall_table.entry[HOOK_SLOT_MUTEX_LOCK] = fake_call;
    lv2_syscall_table.entry[HOOK_SLOT_SEM_WAIT] = fake_wait;
    lv2_syscall_table.entry[HOOK_SLOT_SEM_POST] = fake_post;
    hook_slot_hooks_install(&lv2_syscall_table, true);
    PpuContext ctx = test_guest_context(kSlotOtherTid);
    ctx.gpr[3] = 65; // object 1 after the mask
    lv2_syscall_table.entry[HOOK_SLOT_MUTEX_LOCK](&ctx, &lv2_syscall_table);
    lv2_syscall_table.entry[HOOK_SLOT_MUTEX_LOCK](&ctx, &lv2_syscall_table);
    post(kFrameSem);
    // A time far in the future makes the report due, and one unit later it must not be due again.
    // The two locks by thread 6 add up to "6:1 2", and the single post shows as 0/1.
    std::string err = capturing([] { hook_trace_report_if_due(UINT64_MAX / 2); });
    EXPECT_NE(err.find("[netplay] sem stats (tid:sem waits/posts): 6:3 0/1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[netplay] sys_mutex_lock (tid:obj calls): 6:1 2\n"), std::string::npos) << err;
    // A table without calls still prints its heading, with nothing after it.
    EXPECT_NE(err.find("[netplay] sys_cond_wait (tid:obj calls):\n"), std::string::npos) << err;
    EXPECT_EQ(count_lines_with(capturing([] { hook_trace_report_if_due(UINT64_MAX / 2 + 1); }), "["), 0)
        << "not due again";
}

TEST_F(SlotHooks, ClosingTheWindowEndsOnceAndAgainOnlyWaits) {
    // Runs in a child, since the first close ends the process with code 0.
    EXPECT_EXIT(hook_window_closed(), testing::ExitedWithCode(0), "");
    HookWaits quick;
    quick.close_again_ms = 1;
    hook_set_waits(quick);
    // With the latch set, the process counts as already ending. The call must wait the 1 ms set
    // above and return instead of exiting a second time.
    hook_fbc.exit_latch = 1;
    hook_window_closed(); // returns
    EXPECT_EQ(hook_esc_confirm(), 0);
}

} // namespace
