/*
 * Runs the SPU execution driver on small functions written in the form of translated code and
 * checks what each run leaves in its context. The functions move on with `tail`, which leaves the
 * next function to the driver's loop, or with `call`, which nests the callee one host level
 * deeper, and they record what they saw in the shared `g_seen`. The usual order is to register
 * functions that are reached by address, clear `g_seen`, run an entry through `spu_exec_run`, then
 * compare status, stop code and depth with the counters. Driver switches are set through
 * `RUN_ISOLATED`; the local-store flags are reread in the same process.
 */
#include <algorithm>
#include <cstdint>

#include "spu/branch_miss_internal.h"
#include "spu/driver.h"
#include "spu/ls_watch.h"
#include "spu/lv2_hooks.h"
#include "spu/registry.h"
#include "spu_test_support.h"
#include "title/image/spu_asm.h"

namespace {

using spuop::call;
using spuop::tail;

// What the translated functions of these tests saw.
struct Seen {
    uint64_t steps;
    uintptr_t frame_lo, frame_hi;
    int calls_after_return; // code that ran after a call that should not have come back
    int destroyed;          // host frames whose cleanup ran
    int reached;
    uint32_t depth_seen;
};
// Global because a translated function receives nothing but its context. The counters carry over
// from one run to the next, so a run has to start from `reset_seen` for its numbers to mean
// anything.
Seen g_seen;

// `frame_lo` starts at the largest address and `frame_hi` at zero, so the first frame recorded
// replaces both bounds.
void reset_seen() {
    g_seen = Seen{0, UINTPTR_MAX, 0, 0, 0, 0, 0};
}

// A frame whose cleanup only the unwinding jump runs.
struct Cleanup {
    // An ordinary return runs this as well, so the count tells the two jump forms apart only in
    // runs where no frame got to return.
    ~Cleanup() { g_seen.destroyed++; }
};

// --- A chain of a million transfers through next_fn.
constexpr int32_t kChainImage = 201;
constexpr uint32_t kChainAt = 0x400;
// Large enough that a loop which kept a host frame per transfer could not get through: even 16
// bytes a step would need 16 MB of stack.
constexpr uint64_t kChainSteps = 1000000;

// Counts itself and transfers to itself until the last step returns 0. The function pointer goes
// along with the address, so this chain needs no registration, unlike `nest`, which is reached by
// address alone.
uint64_t chain_step(SpuContext* c) {
    if (g_seen.steps > 0) { // the entry's own call comes from elsewhere in the driver
        auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        // Equal bounds at the end prove that the recorded steps all ran at one stack address; a
        // single deeper frame would pull them apart.
        g_seen.frame_lo = std::min(g_seen.frame_lo, frame);
        g_seen.frame_hi = std::max(g_seen.frame_hi, frame);
    }
    // The target cycles through eight addresses, 0x400 to 0x41C, so neighbouring history entries
    // differ and a wrong slot would show.
    if (++g_seen.steps < kChainSteps)
        return tail(c, kChainAt + 4 * static_cast<uint32_t>(g_seen.steps % 8), chain_step);
    return 0;
}

TEST(SpuDriver, AMillionTransfersRunInConstantStack) {
    reset_seen();
    TestSpu spu(kChainImage, kChainAt);
    EXPECT_FALSE(spu_exec_run(chain_step, spu.get()));
    EXPECT_EQ(g_seen.steps, kChainSteps);
    EXPECT_EQ(g_seen.frame_hi, g_seen.frame_lo); // every step at the same depth
    EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);  // returned: status as the owner set it
    // The entry step is called by the driver and is not a transfer, hence one less than the steps
    // run.
    EXPECT_EQ(spu->step_count, kChainSteps - 1);
    EXPECT_EQ(spu->pc_history_count, kChainSteps - 1);
    // The history is a ring of eight. The last of 999999 transfers has index 999998, which lands
    // in slot 6, and was made with `steps` at 999999, so its address is 0x400 + 4 * 7 = 0x41C.
    EXPECT_EQ(spu->pc_history[(kChainSteps - 2) & 7], kChainAt + 4 * ((kChainSteps - 1) % 8));
    EXPECT_EQ(spu->next_fn, nullptr);
    EXPECT_EQ(spu_driver_active(), 0);
}

// --- Stops from depth: `nest` calls itself through the runtime until kStopDepth, then stops.
constexpr int32_t kNestImage = 202;
constexpr uint32_t kNestAt = 0x800;
constexpr uint32_t kStopDepth = 40;
uint32_t g_stop_code = 0;

// Runs at host depths 0 to 40, which makes 41 frames with a `Cleanup` in each. Depth 40 issues the
// stop. If that stop comes back, `reached` goes up once and the 40 callers each count a call that
// returned; if it ends the run, both counters stay at zero.
uint64_t nest(SpuContext* c) {
    Cleanup cleanup;
    if (c->host_depth < kStopDepth) {
        call(c, kNestAt, kNestAt + 8);
        g_seen.calls_after_return++;
    } else {
        spuop::stop(c, kNestAt + 4, g_stop_code);
        g_seen.reached++;
    }
    // Back to the caller through the link; the outermost ends the program.
    return c->host_depth ? spuop::branch_indirect(c, 0) : 0;
}

// Runs `nest` to its stop; true when the stop ended the run.
bool run_nest(uint32_t code, SpuContext* ctx) {
    // The address is registered on the first use in a process, since several tests and both loops
    // of codes come through here.
    static bool registered = false;
    if (!registered) test_register(kNestImage, kNestAt, nest);
    registered = true;
    reset_seen();
    g_stop_code = code;
    // The context may have been made for no particular image. Without this id the call to
    // `kNestAt` would be looked up under an image that has no `nest`.
    ctx->image_id = kNestImage;
    ctx->pc = kNestAt;
    return spu_exec_run(nest, ctx);
}

// Exit stops end the run from any depth; the unwinding form runs the skipped frames' cleanup.
bool exit_stops_end_the_run(bool unwinding) {
    for (uint32_t code : {SPU_STOP_GROUP_EXIT, SPU_STOP_THREAD_EXIT}) {
        TestSpu spu;
        ISO_CHECK(run_nest(code, spu.get()));
        ISO_CHECK(spu->status == SPU_STATUS_STOPPED);
        ISO_CHECK(spu->stop_code == code);
        ISO_CHECK(g_seen.calls_after_return == 0 && g_seen.reached == 0);
        // Unwinding destroys the frames of depths 0 to 40, so 41 cleanups. The plain jump leaves
        // them where they are and runs none.
        ISO_CHECK(g_seen.destroyed == (unwinding ? static_cast<int>(kStopDepth) + 1 : 0));
        ISO_CHECK(spu->next_fn == nullptr && spu->irq_frame == nullptr);
        ISO_CHECK(spu_driver_active() == 0);
    }
    // Any other code goes back to the translated code, which ends the run by returning.
    TestSpu spu;
    ISO_CHECK(!run_nest(0x180, spu.get()));
    ISO_CHECK(spu->status == SPU_STATUS_STOPPED);
    // The stop returned, so depth 40 went past it once and each of the 40 calls below it came back
    // in turn.
    ISO_CHECK(g_seen.reached == 1 && g_seen.calls_after_return == static_cast<int>(kStopDepth));
    ISO_CHECK(spu->host_depth == 0);
    return true;
}

// The third run shows that a value other than "1" does not select unwinding: with "yes" the
// skipped frames keep their cleanup unrun, as they do with the switch unset.
TEST(SpuDriver, ExitStopsEndTheRunFromDepthInBothJumpForms) {
    RUN_ISOLATED(({}), [] { return exit_stops_end_the_run(false); });
    RUN_ISOLATED(({{"PS3_SPU_HALT_UNWIND", "1"}}), [] { return exit_stops_end_the_run(true); });
    RUN_ISOLATED(({{"PS3_SPU_HALT_UNWIND", "yes"}}), [] { return exit_stops_end_the_run(false); });
}

// Code 0x180 returned to the translated code in the test above. Here the same code has to end the
// run, so `run_nest` is true and the line after the stop is not reached.
TEST(SpuDriver, AStopThatEndsNothingHaltsWithTheSwitch) {
    RUN_ISOLATED(({{"WYLO_STOP_HALT", ""}}), [] {
        TestSpu spu;
        ISO_CHECK(run_nest(0x180, spu.get()));
        ISO_CHECK(spu->status == SPU_STATUS_STOPPED && spu->stop_code == 0x180);
        ISO_CHECK(g_seen.reached == 0);
        return true;
    });
}

// A nonzero result tells the runtime that the stop was served. Despite the name, that is the
// answer for the thread-exit code alone; any other code gets 0.
uint64_t serve_every_stop(SpuContext* c) {
    return c->stop_code == SPU_STOP_THREAD_EXIT;
}

TEST(SpuDriver, AServedStopGoesOn) {
    spu_lv2_hooks.stop = serve_every_stop;
    TestSpu spu;
    EXPECT_FALSE(run_nest(SPU_STOP_THREAD_EXIT, spu.get()));
    // The hook is a process-wide global. It is cleared before the checks so that later tests in
    // this process see their stops unserved again.
    spu_lv2_hooks.stop = nullptr;
    // A served stop leaves the context running, whereas the unserved 0x180 above left it stopped
    // even though the code went on.
    EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);
    EXPECT_EQ(g_seen.reached, 1);
}

// With no driver on the thread there is nothing to jump to, so all three calls come back here.
// What differs is the mark they leave: `spu_stop` sets the stopped status, `spu_halt` leaves the
// status alone, and `spu_nonlocal_return` reports the pc and sets the halted status.
TEST(SpuDriver, StopAndHaltOutsideADriverReturn) {
    TestSpu spu;
    spu->stop_code = SPU_STOP_THREAD_EXIT;
    spu_stop(spu.get());
    EXPECT_EQ(spu->status, SPU_STATUS_STOPPED);
    spu->status = SPU_STATUS_RUNNING;
    spu_halt(spu.get());
    EXPECT_EQ(spu->status, SPU_STATUS_RUNNING);
    spu->pc = 0x12345678;
    std::string log = stderr_of([&] { spu_nonlocal_return(spu.get()); });
    EXPECT_EQ(log, "[spu] non-local return outside execution driver at 0x12345678\n");
    EXPECT_EQ(spu->status, SPU_STATUS_HALTED);
}

// --- Nested runs on one thread: a translated function runs another context to its end.
constexpr int32_t kOuterImage = 203;
constexpr uint32_t kOuterAt = 0x900;
SpuContext* g_inner = nullptr;

// Depths 0 to 2 only call deeper, so the inner run starts from three nested calls of the outer
// one. Its stop has to end the inner driver and return here, after which the outer stop has to
// skip those three calls.
uint64_t outer(SpuContext* c) {
    if (c->host_depth < 3) {
        call(c, kOuterAt, kOuterAt + 8);
        return 0;
    }
    bool inner_ended = run_nest(SPU_STOP_THREAD_EXIT, g_inner);
    // Has to come after `run_nest`, which clears `g_seen`. The field serves as a flag here: 1
    // means the inner run was ended by its stop and left its context stopped.
    g_seen.depth_seen = inner_ended && g_inner->status == SPU_STATUS_STOPPED ? 1 : 0;
    spuop::stop(c, kOuterAt + 4, SPU_STOP_GROUP_EXIT);
    g_seen.calls_after_return = 99; // the outer stop must not come back here
    return 0;
}

TEST(SpuDriver, NestedRunsEachEndTheirOwnDriver) {
    test_register(kOuterImage, kOuterAt, outer);
    // The inner context gets no image or pc, because `run_nest` fills in both.
    TestSpu outer_spu(kOuterImage, kOuterAt), inner_spu;
    g_inner = inner_spu.get();
    EXPECT_TRUE(spu_exec_run(outer, outer_spu.get()));
    EXPECT_EQ(g_seen.depth_seen, 1u);
    EXPECT_EQ(g_seen.calls_after_return, 0);
    EXPECT_EQ(outer_spu->status, SPU_STATUS_STOPPED);
    EXPECT_EQ(outer_spu->stop_code, SPU_STOP_GROUP_EXIT);
    EXPECT_EQ(spu_driver_active(), 0);
}

// --- The depth limit: `deep` calls `again`, which tail-transfers back to `deep`.
constexpr int32_t kDeepImage = 204;
constexpr uint32_t kDeepAt = 0xA80, kAgainAt = 0xB00;
uint64_t deep(SpuContext* c);
// Puts a transfer between two calls, so the recursion passes through the driver's loop at each
// level and not through calls alone.
uint64_t again(SpuContext* c) {
    return tail(c, kDeepAt, deep);
}
uint64_t deep(SpuContext* c) {
    // Records the depth as a count from one: 1 for the entry at host depth 0, up to 3 at host
    // depth 2.
    g_seen.depth_seen = std::max(g_seen.depth_seen, c->host_depth + 1);
    call(c, kAgainAt, kDeepAt + 8);
    g_seen.calls_after_return++;
    return 0;
}

// With a limit of 3, `deep` runs at host depths 0, 1 and 2. Its next call reaches depth 3, where
// the run is halted before `deep` is entered again, so `depth_seen` stays at 3 and no call
// returns. The value is given as 0x3, so the switch has to accept hexadecimal.
TEST(SpuDriver, TranslatedCallsNestedPastTheLimitHaltTheSpu) {
    RUN_ISOLATED(({{"SPU_HOST_DEPTH_MAX", "0x3"}}), [] {
        test_register(kDeepImage, kDeepAt, deep);
        test_register(kDeepImage, kAgainAt, again);
        TestSpu spu(kDeepImage, kDeepAt);
        reset_seen();
        bool ended = false;
        std::string log = stderr_of([&] { ended = spu_exec_run(deep, spu.get()); });
        ISO_CHECK(ended);
        ISO_CHECK(log == "[spu-depth] img=204 pc=0x00A80 lr=0x00A88 host_depth=3 -- lifted call recursion, "
                         "halting the SPU\n"
                         "[spu-depth] recent drain sites (oldest first): 00A80 00A80 00A80\n");
        ISO_CHECK(g_seen.depth_seen == 3 && g_seen.calls_after_return == 0);
        // A halt for depth ends the run without touching the status; `ended` is what tells the
        // owner.
        ISO_CHECK(spu->status == SPU_STATUS_RUNNING);
        ISO_CHECK(spu->drain_site_count == 3);
        // Once per process: a second run halts silently.
        TestSpu second(kDeepImage, kDeepAt);
        log = stderr_of([&] { spu_exec_run(deep, second.get()); });
        ISO_CHECK(log.empty());
        return true;
    });
    RUN_ISOLATED(({{"SPU_HOST_DEPTH_MAX", "0"}}), [] {
        TestSpu spu(kChainImage, kChainAt);
        reset_seen();
        // A limit of 0 still lets the entry run once. Its first transfer is then refused, which is
        // why `steps` stays at 1.
        ISO_CHECK(spu_exec_run(chain_step, spu.get())); // halted at the check after the entry
        ISO_CHECK(g_seen.steps == 1);
        return true;
    });
}

// --- Returns through spu_drain_call.
constexpr int32_t kDrainImage = 205;
constexpr uint32_t kCallerAt = 0xC00, kReturnAt = 0xC08, kCalleeAt = 0xD00, kDetourAt = 0xD80,
                   kLostAt = 0xE00;
int g_return_site_runs = 0;
uint32_t g_callee_mode = 0;

// Registered at the return address only to catch a mistake: the driver must continue in `caller`
// when the SPU comes back there and must not run this as a new function.
uint64_t return_site(SpuContext*) {
    g_return_site_runs++;
    return 0;
}
uint64_t detour(SpuContext* c) {
    g_seen.reached++;
    c->pc = kReturnAt; // back home, by a plain return
    return 0;
}
// The three ways a callee can leave: through the link register, to another translated address, or
// to an address with no function. The last two just set the pc and return, so the drain has to
// notice that the pc is not the return address.
uint64_t callee(SpuContext* c) {
    switch (g_callee_mode) {
    case 0:
        return spuop::branch_indirect(c, 0); // bi r0: the return address
    case 1:
        c->pc = kDetourAt;
        return 0; // returns elsewhere, to translated code
    default:
        c->pc = kLostAt;
        return 0; // returns elsewhere, to nothing translated
    }
}
// The counter shows whether the call came back to its host caller: 1 for the first two modes, 0
// once the driver has been restarted elsewhere.
uint64_t caller(SpuContext* c) {
    call(c, kCalleeAt, kReturnAt);
    g_seen.calls_after_return++;
    return 0;
}

struct DrainCase {
    const char* name;
    uint32_t mode;
    bool ended;
    uint32_t status;
    int after_return;
    int detours;
    const char* log;
};

TEST(SpuDriver, DrainCallsFollowTheSpuBackToTheirReturnAddress) {
    test_register(kDrainImage, kCallerAt, caller);
    test_register(kDrainImage, kReturnAt, return_site);
    test_register(kDrainImage, kCalleeAt, callee);
    test_register(kDrainImage, kDetourAt, detour);
    const DrainCase cases[] = {
        {"a return to the return address is not dispatched", 0, false, SPU_STATUS_RUNNING, 1, 0, ""},
        {"a detour through translated code comes back", 1, false, SPU_STATUS_RUNNING, 1, 1,
         "[spu] drain-resume return_pc=0x00C08 at lifted entry 0x00D80 img=205 depth=1 ovl=0\n"},
        {"a return to untranslated code restarts the driver there", 2, false, SPU_STATUS_HALTED, 0, 0,
         "[SPU] BRANCH-TO-0 unresolved pc=0x00E00 image=205 lr=0x00C08\n"},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_seen();
        g_return_site_runs = 0;
        g_callee_mode = c.mode;
        TestSpu spu(kDrainImage, kCallerAt);
        spu.put32(kLostAt, title::spu_rr(title::SPU_OP_NOP, 0, 0, 0)); // no stop word to synthesise
        // Starts as the opposite of what the cases expect, so a run that never took place cannot
        // pass.
        bool ended = true;
        std::string log = stderr_of([&] { ended = spu_exec_run(caller, spu.get()); });
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(spu->status, c.status);
        EXPECT_EQ(g_seen.calls_after_return, c.after_return);
        EXPECT_EQ(g_seen.reached, c.detours);
        // Holds for each mode, including the detour, which comes back by setting the pc to this
        // very address.
        EXPECT_EQ(g_return_site_runs, 0);
        if (*c.log) {
            EXPECT_EQ(count_lines_with(log, c.log), 1) << log; // beside the microstep's capped lines
        } else {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(spu->host_depth, 0u); // back from the call, or reset by the restart
        EXPECT_EQ(spu->drain_return_pc, 0u);
    }
}

// --- The dispatcher: job images, code spans, the stop request and stop words.
constexpr int32_t kDispatchImage = 206, kJobImage = 207, kSpanImage = 208;
int32_t g_ran_as = 0;
// Returns its image id as well as recording it, so the test can check both which function ran and
// that its result came back through `spu_indirect_branch`.
uint64_t as_dispatch(SpuContext*) {
    return g_ran_as = kDispatchImage;
}
uint64_t as_job(SpuContext*) {
    return g_ran_as = kJobImage;
}
uint64_t as_span(SpuContext*) {
    return g_ran_as = kSpanImage;
}

// The images overlap on purpose: 0x2FF0 and 0x3000 have a function in both the context's image and
// the job image, and 0x7000 in both the context's image and the span's. A result therefore shows
// which image was preferred, not merely which one had a function.
TEST(SpuDispatch, ChoosesTheImageThatServesTheTarget) {
    for (uint32_t at : {0x2FF0u, 0x3000u, 0x7000u})
        test_register(kDispatchImage, at, as_dispatch);
    for (uint32_t at : {0x2FF0u, 0x3000u})
        test_register(kJobImage, at, as_job);
    test_register(kSpanImage, 0x7000, as_span);
    struct Case {
        const char* name;
        uint32_t pc;
        bool span;
        int32_t ran_as;
        int32_t job_after;
    };
    const Case cases[] = {
        {"below 0x3000 the job image is forgotten", 0x2FF0, false, kDispatchImage, 0},
        {"from 0x3000 the job image serves first", 0x3000, false, kJobImage, kJobImage},
        {"pc is taken modulo the local store", 0xFFFC3000, false, kJobImage, kJobImage},
        {"a span's image serves inside the span", 0x7000, true, kSpanImage, kJobImage},
        {"outside the span the context's image", 0x7000, false, kDispatchImage, kJobImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSpu spu(kDispatchImage, c.pc);
        spu->job_image_id = kJobImage;
        // Placed in slot 1, so the lookup has to go past the first slot to find it.
        if (c.span) spu->code_spans[1] = {0x6000, 0x2000, 0x30000000, kSpanImage};
        g_ran_as = 0;
        EXPECT_EQ(spu_indirect_branch(spu.get()), static_cast<uint64_t>(c.ran_as));
        EXPECT_EQ(g_ran_as, c.ran_as);
        EXPECT_EQ(spu->job_image_id, c.job_after);
        // The pc is written back reduced to the store: 0xFFFC3000 becomes 0x3000.
        EXPECT_EQ(spu->pc, c.pc & SPU_LS_MASK);
    }
}

// Code below the runtime-loaded area that the microstep walks to its step limit without a branch.
constexpr uint32_t kWalkedCode = 0x4000;
constexpr uint32_t kNop = 0x40200000;
// The bound is inclusive, which lays one word more than the step limit, so a walk of the full
// limit meets nothing but no-ops.
void fill_nops(const TestSpu& spu) {
    for (uint32_t i = 0; i <= 4 * SPU_MICROSTEP_MAX; i += 4)
        spu.put32(kWalkedCode + i, kNop);
}

// No function is registered for image 209, so the three cases show what a miss does. A stop
// request halts and ends the run, a stop word at the target is carried out as a stop, and code
// that gives the microstep no branch is reported and halted with the run returning normally.
TEST(SpuDispatch, MissesStopOrHaltTheSpu) {
    struct Case {
        const char* name;
        uint32_t word; // at the target
        int32_t stop_request;
        uint32_t status;
        uint32_t stop_code;
        bool ended;
        const char* log; // null: the line is not looked for
    };
    static const Case cases[] = {
        {"a stop request", 0, 1, SPU_STATUS_HALTED, 0, true, nullptr},
        {"a stop word only the untranslated code would reach", 0x00000102, 0, SPU_STATUS_RUNNING, 0x102, true,
         "[spu] img=209 exit: synthesised stop 0x0102 at LS 0x04000\n"},
        {"code the microstep walks without a branch", kNop, 0, SPU_STATUS_HALTED, 0, false,
         "[SPU] BRANCH-TO-0 unresolved pc=0x04000 image=209 lr=0x3FFF0\n"},
    };
    // In a fresh process: the lines are capped per image for the process's life, and a repeat of
    // this case in one process would find them used up.
    RUN_ISOLATED(({}), [] {
        for (const Case& c : cases) {
            TestSpu spu(209, kWalkedCode);
            fill_nops(spu);
            spu.put32(kWalkedCode, c.word);
            // The report shows the link reduced to the local store, so 0xFFFFFFF0 has to appear as
            // 0x3FFF0.
            spu->gpr[0][0] = 0xFFFFFFF0;
            spu->stop_request = c.stop_request;
            bool ended = false;
            std::string log = stderr_of([&] { ended = spu_exec_run(spu_indirect_branch, spu.get()); });
            // Goes to the real stderr, after the capture has ended, so a failing check below can
            // be matched to its case.
            std::fprintf(stderr, "case: %s\n", c.name);
            ISO_CHECK(ended == c.ended);
            ISO_CHECK(spu->status == c.status);
            ISO_CHECK(spu->stop_code == c.stop_code);
            ISO_CHECK(!c.log || count_lines_with(log, c.log) == 1);
        }
        return true;
    });
}

// Each counter allows 12 lines. Of the 100 misses, image 210 uses up the shared counter, 211 and
// 99 then print nothing, and 60 and 61 have counters of their own: 12 + 12 + 12 = 36.
TEST(SpuDispatch, UnresolvedReportsAreCappedPerImage) {
    RUN_ISOLATED(({}), [] {
        std::string log = stderr_of([] {
            for (int32_t image : {210, 211, 99, 60, 61}) {
                for (int i = 0; i < 20; i++) {
                    TestSpu spu(image, kWalkedCode);
                    fill_nops(spu);
                    spu_indirect_branch(spu.get());
                }
            }
        });
        // Images 210, 211 and 99 share the counter of image 0.
        ISO_CHECK(count_lines_with(log, "BRANCH-TO-0") == 36);
        ISO_CHECK(count_lines_with(log, "image=210 ") == 12 && count_lines_with(log, "image=211 ") == 0);
        return true;
    });
}

// --- Switches of the trampoline and the entry.
constexpr int32_t kSwitchImage = 212;
constexpr uint32_t kLinkAt = 0xF00;
uint64_t at_link(SpuContext*) {
    g_seen.reached++;
    return 0;
}
// Sets up a transfer whose target equals the link register while the host depth is 1, which is how
// a return written as a tail transfer looks.
uint64_t transfer_to_link(SpuContext* c) {
    c->host_depth = 1; // as if inside a translated call
    c->gpr[0] = SpuReg{kLinkAt, 0, 0, 0};
    return tail(c, kLinkAt, at_link);
}

// The run returns normally with the switch on or off, so only `reached` tells whether the function
// at the link was entered.
bool tail_return_ends_run(bool switched) {
    TestSpu spu(kSwitchImage, 0x100);
    reset_seen();
    ISO_CHECK(!spu_exec_run(transfer_to_link, spu.get()));
    ISO_CHECK(spu_tailret_enabled() == switched);
    ISO_CHECK(g_seen.reached == (switched ? 0 : 1));
    return true;
}

TEST(SpuDriver, TailReturnSwitchEndsTheRunAtATransferToTheLink) {
    RUN_ISOLATED(({{"SPU_TAILRET", "1"}}), [] { return tail_return_ends_run(true); });
    RUN_ISOLATED(({{"SPU_TAILRET", "0"}}), [] { return tail_return_ends_run(false); });
}

// Overwrites the argument registers, so a line printed before the entry and one printed after it
// cannot show the same values.
uint64_t set_args(SpuContext* c) {
    c->gpr[2][0] = 0x22;
    c->gpr[3][0] = 0x33;
    c->gpr[4][0] = 0x44;
    c->pc = 0x1234;
    return 0;
}

TEST(SpuDriver, EntryDiagnostics) {
    RUN_ISOLATED(({{"SPU_ARGWATCH", ""}}), [] {
        TestSpu spu(1);
        spu->gpr[3][0] = 7;
        spu->gpr[4][0] = 8;
        bool ended = true;
        std::string log = stderr_of([&] { ended = spu_exec_run(set_args, spu.get()); });
        ISO_CHECK(!ended);
        // Only the start of the line is compared, because the context's address follows it and
        // changes between runs.
        ISO_CHECK(log.rfind("[rwh] #1 img=1 ctx=", 0) == 0);
        ISO_CHECK(count_lines_with(log, " r3=00000007 r4=00000008 entry=") == 1);
        ISO_CHECK(count_lines_with(log,
                                   "[argwatch] after entry(): img=1 pc=0x01234 r2=0x00000022 r3=0x00000033 "
                                   "r4=0x00000044\n") == 1);
        return true;
    });
}

// The saved image wins over the argument and is also the return value. With none saved, the
// argument 9 is installed and 0 returned; with 4 saved, the argument is ignored.
TEST(SpuDriver, ImageRestoreKeepsASavedImage) {
    TestSpu spu(5);
    EXPECT_EQ(spu_img_restore(spu.get(), 9), 0);
    EXPECT_EQ(spu->image_id, 9);
    spu->saved_image_id = 4;
    EXPECT_EQ(spu_img_restore(spu.get(), 9), 4);
    EXPECT_EQ(spu->image_id, 4);
}

} // namespace

namespace {

// The word takes two bytes from the top of the store and two from the bottom, in big-endian order.
// The second read shows that the address itself is reduced too: 0xFFFFFFFE names the same byte as
// the store size minus 2.
TEST(SpuLocalStore, WordsWrapAtTheTopOfTheStore) {
    TestSpu s;
    s->ls[SPU_LS_SIZE - 2] = 0x11;
    s->ls[SPU_LS_SIZE - 1] = 0x22;
    s->ls[0] = 0x33;
    s->ls[1] = 0x44;
    EXPECT_EQ(spu_ls_read32(s.get(), SPU_LS_SIZE - 2), 0x11223344u);
    EXPECT_EQ(spu_ls_read32(s.get(), 0xFFFFFFFE), 0x11223344u);
}

// The switches translated code tests before its local-store accesses.
TEST(SpuLocalStore, DiagnosticFlagsFollowTheSwitches) {
    struct Case {
        const char* watch;
        const char* lowread;
        int32_t lines;
        int32_t dbg;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, 0},     {"0x1004, 0x2000", nullptr, 2, 1},
        {"1,2,3,4,5", nullptr, 4, 1}, // a fifth line is ignored
        {"", nullptr, 0, 0},          {"nothing", nullptr, 0, 0},
        {nullptr, "1", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watch ? c.watch : "unset");
        host_setenv("SPU_LS_WATCH", c.watch);
        host_setenv("SPU_LS_LOWREAD", c.lowread);
        spu_ls_watch_read_switches();
        EXPECT_EQ(g_spu_ls_watch_n, c.lines);
        EXPECT_EQ(g_spu_ls_dbg, c.dbg);
    }
    // The switches and the globals derived from them outlive the test, so both are cleared and
    // reread to keep later local-store accesses free of diagnostics.
    host_setenv("SPU_LS_WATCH", nullptr);
    host_setenv("SPU_LS_LOWREAD", nullptr);
    spu_ls_watch_read_switches();
}

} // namespace
