/*
 * Exercises taking an SPU interrupt, returning from it and the hooks that act between steps. The
 * first tests call spu_irq_take and spu_irq_return on a hand-set context; the rest let
 * spu_exec_run drive small functions that stand at chosen local store addresses and pass control
 * on with tail or call. What those functions observe goes into globals, which must be reset before
 * each run. Cases that depend on an environment switch go through RUN_ISOLATED and report by a
 * bool.
 */
#include <cstring>

#include "spu/driver.h"
#include "spu/interrupts.h"
#include "spu_test_support.h"
#include "title/image/spu_asm.h"

namespace {

using spuop::call;
using spuop::tail;
using title::spu_ri16;
using title::spu_rr;

// Only its address matters: getting it back from spu_irq_take means nothing was taken, while
// spu_indirect_branch means the run goes on at the new pc.
uint64_t never(SpuContext*) { return 0; }

// --- The take itself.
TEST(SpuInterrupts, TakeVectorsThroughTheBranchAtLocalStoreZero) {
    struct Case {
        const char* name;
        uint32_t word0;
        bool taken;
        uint32_t vector;
    };
    // The branch offset counts words from address 0 and wraps within the store: br -1 gives -4,
    // which becomes 0x3FFFC, and bra 0x400 gives 0x1000. The vector of a row that is not taken is
    // not compared.
    const Case cases[] = {
        {"br +1", spu_ri16(title::SPU_OP_BR, 0, 1), true, 0x4},
        {"bra 1", spu_ri16(title::SPU_OP_BRA, 0, 1), true, 0x4},
        {"bra to 0x1000", spu_ri16(title::SPU_OP_BRA, 0, 0x400), true, 0x1000},
        {"br -1 wraps to the top", spu_ri16(title::SPU_OP_BR, 0, -1), true, 0x3FFFC},
        {"brsl is no plain branch", spu_ri16(title::SPU_OP_BRSL, 0, 1), false, 0},
        {"nop", spu_rr(title::SPU_OP_NOP, 0, 0, 0), false, 0},
        {"zero", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSpu s(0, 0x1234);
        s.put32(0, c.word0);
        s->irq_enable = 1;
        s->event_status = s->event_mask = SPU_EVENT_TAG_GROUP;
        for (int r = 0; r < SPU_GPR_COUNT; r++) s->gpr[r] = SpuReg{uint32_t(r), 1, 2, 3};
        SpuLiftedFn got = spu_irq_take(s.get(), never);
        EXPECT_EQ(got, c.taken ? spu_indirect_branch : never);
        EXPECT_EQ(s->irq_enable, c.taken ? 0u : 1u);
        EXPECT_EQ(s->irq_saved, c.taken ? 1u : 0u);
        EXPECT_EQ(s->pc, c.taken ? c.vector : 0x1234u);
        EXPECT_EQ(s->srr0, c.taken ? 0x1234u : 0u);
        EXPECT_EQ(s->event_status, SPU_EVENT_TAG_GROUP);  // the handler acknowledges it
        if (c.taken) {
            EXPECT_EQ(s->irq_resume_pc, 0x1234u);
            EXPECT_EQ(std::memcmp(s->irq_gpr_snapshot, s->gpr, sizeof s->gpr), 0);
        }
    }
}

TEST(SpuInterrupts, AReturnOnlyCompletesAtTheResumeAddressWithInterruptsOn) {
    struct Case {
        const char* name;
        uint32_t saved, pc, enable;
        int done;
    };
    // A return needs an outstanding take, pc at the resume address and interrupts on; each of the
    // first three rows breaks one of these. In the last, 0xFFFC0200 & 0x3FFFF is 0x200.
    const Case cases[] = {
        {"nothing taken", 0, 0x200, 1, 0},
        {"elsewhere", 1, 0x204, 1, 0},
        {"interrupts still off", 1, 0x200, 0, 0},
        {"the resume address modulo the store", 1, 0xFFFC0200, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSpu s;
        s->irq_saved = c.saved;
        s->irq_resume_pc = 0x200;
        s->pc = c.pc;
        s->irq_enable = c.enable;
        s->gpr[3][0] = 0xBAD;
        EXPECT_EQ(spu_irq_return(s.get()), c.done);
        EXPECT_EQ(s->gpr[3][0], c.done ? 0u : 0xBADu);  // restored from the (zero) snapshot
    }
}

// --- Interrupts in a run. Steps at kStepAt.. count themselves; the handler at 0x4 acknowledges
// the event, spoils r3 and returns through srr0.
constexpr int32_t kIrqImage = 230;
constexpr uint32_t kStepAt = 0x100, kHandlerAt = 0x4;
constexpr int kSteps = 6;
int g_step_runs;
int g_handled_before_step;  // steps that had run when the handler ran
// Indexed by the run number, which starts at 1, so run kSteps takes the last slot. g_step_runs
// must be back at 0 before each run, or step would write past the end.
uint32_t g_r3_seen[kSteps + 1];

// Each run records the r3 it finds and leaves 0x300 + n for the next, so a handler's change to r3
// that was not undone shows up in the next record. The tail to itself provides the boundary at
// which an interrupt can be taken.
uint64_t step(SpuContext* c) {
    int n = ++g_step_runs;
    g_r3_seen[n] = c->gpr[3][0];
    c->gpr[3][0] = 0x300 + static_cast<uint32_t>(n);
    if (n < kSteps) return tail(c, kStepAt, step);
    return 0;
}

// Both pc and irq_enable have to be set before the dispatch, since a return only completes at the
// resume address with interrupts on.
uint64_t iret(SpuContext* c) {
    c->pc = c->srr0;
    c->irq_enable = 1;  // the enable form of the return
    return spu_indirect_branch(c);
}

// The event is acknowledged while interrupts are still off; left pending, it could be taken again
// once iret turns them on.
uint64_t handler(SpuContext* c) {
    g_handled_before_step = g_step_runs;
    SpuReg ack = {SPU_EVENT_TAG_GROUP, 0, 0, 0};
    spu_wrch(c, SPU_WR_EVENT_ACK, &ack);
    c->gpr[3][0] = 0xDEAD;
    return iret(c);
}

TEST(SpuInterrupts, DeferredTakesThenAHandlerThatReturnsWhereItWasTaken) {
    test_register(kIrqImage, kStepAt, step);
    test_register(kIrqImage, kHandlerAt, handler);
    // The deferral is the number of steps let through before a pending event is taken: with 0 the
    // handler sees one run of step, with 2 it sees three.
    for (uint32_t defer : {0u, 2u}) {
        SCOPED_TRACE(defer);
        TestSpu s(kIrqImage, kStepAt);
        s.put32(0, spu_ri16(title::SPU_OP_BR, 0, 1));
        s->irq_enable = 1;
        s->event_mask = SPU_EVENT_TAG_GROUP;
        s->irq_defer = defer;
        g_step_runs = 0;
        g_handled_before_step = -1;
        s->event_status = SPU_EVENT_TAG_GROUP;  // pending before the first step
        EXPECT_FALSE(spu_exec_run(step, s.get()));
        EXPECT_EQ(g_step_runs, kSteps);
        // The entry is no step: the first step is the second run of `step`.
        EXPECT_EQ(g_handled_before_step, 1 + static_cast<int>(defer));
        // The first run after the handler must find what the run before it left: run 2 sees 0x301
        // without a deferral, run 4 sees 0x303 with a deferral of 2.
        EXPECT_EQ(g_r3_seen[2 + defer], 0x301 + defer);  // not the handler's 0xDEAD
        EXPECT_EQ(s->irq_enable, 1u);
        EXPECT_EQ(s->irq_saved, 0u);
        EXPECT_EQ(s->event_status, 0u);
        EXPECT_EQ(s->irq_defer, 0u);
    }
}

TEST(SpuInterrupts, NoBranchAtLocalStoreZeroMeansNoTake) {
    TestSpu s(kIrqImage, kStepAt);
    s.put32(0, spu_rr(title::SPU_OP_NOP, 0, 0, 0));
    s->irq_enable = 1;
    s->event_status = s->event_mask = SPU_EVENT_TAG_GROUP;
    g_step_runs = 0;
    g_handled_before_step = -1;
    EXPECT_FALSE(spu_exec_run(step, s.get()));
    EXPECT_EQ(g_step_runs, kSteps);
    EXPECT_EQ(g_handled_before_step, -1);
    EXPECT_EQ(s->irq_enable, 1u);
    EXPECT_EQ(s->event_status, SPU_EVENT_TAG_GROUP);
}

// --- A handler that returns from two translated calls deeper than where it was taken.
constexpr int32_t kDeepIrqImage = 231;
constexpr uint32_t kIrqCallerAt = 0x400, kIrqReturnAt = 0x408, kWorkAt = 0x500, kWork2At = 0x580, kDeepHandlerAt = 0x4,
                   kSub1At = 0x600, kSub2At = 0x680;
// after_iret counts code reached behind a call that the return should have abandoned, so it has to
// stay 0. destroyed tells whether the abandoned frames' destructors ran.
struct DeepSeen {
    int work2_runs;
    uint32_t work2_r3;
    int after_iret;
    int destroyed;
    int caller_back;
    uint32_t depth_at_iret;
};
DeepSeen g_deep;

struct DeepCleanup {
    ~DeepCleanup() { g_deep.destroyed++; }
};

uint64_t work2(SpuContext* c) {
    g_deep.work2_runs++;
    g_deep.work2_r3 = c->gpr[3][0];
    return spuop::branch_indirect(c, 0);  // back to the caller
}
// Raises the interrupt inside the call, so the take belongs to this call's depth and not to the
// entry. r3 is set first, so the snapshot holds 0x77 when the handler writes 0xDEAD.
uint64_t work(SpuContext* c) {
    c->gpr[3][0] = 0x77;
    c->irq_enable = 1;
    c->event_mask = SPU_EVENT_TAG_GROUP;
    spu_shared(c->event_status).fetch_or(SPU_EVENT_TAG_GROUP);
    return tail(c, kWork2At, work2);  // the interrupt is taken before this step
}
// Runs at depth 3: one level for the call to work, in which the handler also starts, one for sub1
// and one for sub2. The iret is not expected to come back: control resumes at work2 in the first
// level, and the frames of sub2, sub1 and deep_handler are dropped.
uint64_t sub2(SpuContext* c) {
    DeepCleanup cleanup;
    g_deep.depth_at_iret = c->host_depth;
    SpuReg ack = {SPU_EVENT_TAG_GROUP, 0, 0, 0};
    spu_wrch(c, SPU_WR_EVENT_ACK, &ack);
    iret(c);
    g_deep.after_iret++;
    return 0;
}
uint64_t sub1(SpuContext* c) {
    DeepCleanup cleanup;
    call(c, kSub2At, kSub1At + 8);
    g_deep.after_iret++;
    return 0;
}
uint64_t deep_handler(SpuContext* c) {
    c->gpr[3][0] = 0xDEAD;
    call(c, kSub1At, kDeepHandlerAt + 8);
    g_deep.after_iret++;
    return 0;
}
uint64_t deep_caller(SpuContext* c) {
    call(c, kWorkAt, kIrqReturnAt);
    g_deep.caller_back++;
    return 0;
}

// The argument must match the environment switch set by the caller. It changes only the destructor
// count: the cleanups in sub1 and sub2 both run when the frames are unwound, and neither runs when
// the jump skips them.
bool iret_from_depth_unwinds_to_the_taking_call(bool unwinding) {
    test_register(kDeepIrqImage, kIrqCallerAt, deep_caller);
    test_register(kDeepIrqImage, kWorkAt, work);
    test_register(kDeepIrqImage, kWork2At, work2);
    test_register(kDeepIrqImage, kDeepHandlerAt, deep_handler);
    test_register(kDeepIrqImage, kSub1At, sub1);
    test_register(kDeepIrqImage, kSub2At, sub2);
    TestSpu s(kDeepIrqImage, kIrqCallerAt);
    s.put32(0, spu_ri16(title::SPU_OP_BR, 0, 1));
    g_deep = {};
    ISO_CHECK(!spu_exec_run(deep_caller, s.get()));
    ISO_CHECK(g_deep.depth_at_iret == 3);
    ISO_CHECK(g_deep.after_iret == 0);
    ISO_CHECK(g_deep.work2_runs == 1 && g_deep.work2_r3 == 0x77);  // resumed with its own registers
    ISO_CHECK(g_deep.caller_back == 1);
    ISO_CHECK(g_deep.destroyed == (unwinding ? 2 : 0));
    ISO_CHECK(s->host_depth == 0 && s->irq_frame == nullptr && s->irq_saved == 0);
    ISO_CHECK(s->image_id == kDeepIrqImage && s->irq_enable == 1 && s->event_status == 0);
    return true;
}

TEST(SpuInterrupts, AReturnFromDeeperCallsUnwindsToTheTakingCallInBothJumpForms) {
    RUN_ISOLATED(({}), [] { return iret_from_depth_unwinds_to_the_taking_call(false); });
    RUN_ISOLATED(({{"PS3_SPU_HALT_UNWIND", "1"}}), [] { return iret_from_depth_unwinds_to_the_taking_call(true); });
}

// --- Jobs that end by branching to local store 0.
constexpr int32_t kIrqJobImage = 232;
uint64_t job_at_0(SpuContext* c);
uint64_t job_at_100(SpuContext* c) { return tail(c, 0, job_at_0); }
// Counts visits to address 0 only, and stops by itself at the fourth so that a run whose job is
// not ended there still finishes.
uint64_t job_at_0(SpuContext* c) {
    g_step_runs++;
    return g_step_runs < 4 ? tail(c, 0x100, job_at_100) : 0;
}

struct JobCase {
    const char* name;
    int32_t image;
    uint32_t kernel;
    bool ended;
    int runs_at_0;
};
// Where the job ends, the second arrival at address 0 is caught before job_at_0 runs again, so the
// count stays at 1.
const JobCase kJobs[] = {
    {"a job ends at its second visit", kIrqJobImage, 0, true, 1},
    {"a policy module may branch there", kIrqJobImage, 1, false, 4},
    {"so may code without an image", 0, 0, false, 4},
};

// Runs job_at_0 from a first step at LS 0 (which never ends a job); its log.
std::string run_job(const JobCase& c, bool* ended) {
    TestSpu s(c.image, 0x200);
    s->kernel_call_flag = c.kernel;
    g_step_runs = 0;
    return stderr_of([&] { *ended = spu_exec_run([](SpuContext* x) { return tail(x, 0, job_at_0); }, s.get()); });
}

TEST(SpuInterrupts, AJobThatBranchesToLocalStoreZeroIsComplete) {
    for (const JobCase& c : kJobs) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        std::string log = run_job(c, &ended);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(g_step_runs, c.runs_at_0);
        EXPECT_EQ(count_lines_with(log, "[spurs-job] img=232 branched to LS 0 -- job complete"), c.ended ? 1 : 0);
    }
}

TEST(SpuInterrupts, StepHookSwitches) {
    RUN_ISOLATED(({{"SPU_EXITTRACE", "232"}}), [] {
        bool ended = false;
        std::string log = run_job(kJobs[0], &ended);
        ISO_CHECK(ended && spu_step_hooks_enabled());
        // The entry at 0x200 is not listed; the final 00000 is the step that ended the job,
        // recorded although its function did not run.
        ISO_CHECK(count_lines_with(log, "[spu-exit] img=232 last PCs: 00000 00100 00000\n") == 1);
        return true;
    });
    RUN_ISOLATED(({{"SPU_STEPTRACE", "232"}, {"SPU_STEPTRACE_FROM", "100"}}), [] {
        bool ended = false;
        std::string log = run_job(kJobs[0], &ended);
        ISO_CHECK(ended);
        // Position 0 pins the match to the start of the log: the first step to 0 goes untraced,
        // and the completion line directly follows the one for 0x100.
        ISO_CHECK(log.rfind("[step] pc=0x00100 r1=0x00000 r2=0x00000000 r3=0x00000000 r4=0x00000000\n[spurs-job]", 0) == 0);
        return true;
    });
    RUN_ISOLATED(({{"SPU_NO_LS0_END", ""}}), [] {
        TestSpu s(kIrqJobImage, 0x200);
        g_step_runs = 0;
        ISO_CHECK(!spu_exec_run([](SpuContext* x) { return tail(x, 0, job_at_0); }, s.get()));
        ISO_CHECK(g_step_runs == 4 && s->step_count == 0);  // steps go uncounted
        return true;
    });
    // A negative deferral becomes 0, and setting one does not by itself turn the step hooks on.
    RUN_ISOLATED(({{"SPU_SN_DEFER", "-3"}}), [] { return spu_sn_defer() == 0; });
    RUN_ISOLATED(({{"SPU_SN_DEFER", "5"}}), [] { return spu_sn_defer() == 5 && !spu_step_hooks_enabled(); });
}

// A policy module spinning on its full job ring: the workaround marks the pending records done.
uint64_t spin_on_ring(SpuContext* c) {
    return ++g_step_runs <= 4096 ? tail(c, 0x2318, spin_on_ring) : 0;  // the entry and 4096 steps
}

// The ring is the 16 words from 0xDF0 to 0xE2C. A pending record is nonzero with the top bit
// clear, and marking it done sets that bit: 0x00000005 becomes 0x80000005. Only records changed
// this way are counted, hence 2.
TEST(SpuInterrupts, TheJobRingWorkaroundMarksPendingRecordsDone) {
    RUN_ISOLATED(({{"SPU_JOBDRAIN", ""}}), [] {
        TestSpu s(2, 0x2318);
        s->kernel_call_flag = 1;
        s.put32(0xDF0, 0x01000000);  // pending
        s.put32(0xDF4, 0x81000000);  // done already
        s.put32(0xDF8, 0x00000000);  // empty
        s.put32(0xE2C, 0x00000005);  // pending, the last record
        s.put32(0xE30, 0x00000005);  // past the ring
        g_step_runs = 0;
        bool ended = true;
        std::string log = stderr_of([&] { ended = spu_exec_run(spin_on_ring, s.get()); });
        ISO_CHECK(!ended);
        ISO_CHECK(log == "[pm-jobdrain] ring-full spin: marked 2 pending records done\n");
        ISO_CHECK(spu_ls_read32(s.get(), 0xDF0) == 0x81000000 && spu_ls_read32(s.get(), 0xE2C) == 0x80000005);
        ISO_CHECK(spu_ls_read32(s.get(), 0xDF8) == 0 && spu_ls_read32(s.get(), 0xE30) == 5);
        return true;
    });
}

TEST(SpuInterrupts, TraceSwitchLogsTakesAndReturns) {
    RUN_ISOLATED(({{"SPU_IRQTRACE", "1"}}), [] {
        test_register(kIrqImage, kStepAt, step);
        test_register(kIrqImage, kHandlerAt, handler);
        TestSpu s(kIrqImage, kStepAt);
        s.put32(0, spu_ri16(title::SPU_OP_BR, 0, 1));
        s->irq_enable = 1;
        s->event_status = s->event_mask = SPU_EVENT_TAG_GROUP;
        g_step_runs = 0;
        bool ended = true;
        std::string log = stderr_of([&] { ended = spu_exec_run(step, s.get()); });
        ISO_CHECK(!ended && g_step_runs == kSteps);
        // The take falls on the first tail, whose target 0x100 becomes srr0; no call has been
        // made, hence depth 0.
        ISO_CHECK(count_lines_with(log, "[irq] TAKE srr0=0x00100 depth=0 r13=00000000 r15=00000000\n") == 1);
        ISO_CHECK(count_lines_with(log, "[irq] IRET restore at srr0=0x00100\n") == 1);
        return true;
    });
}

} // namespace
