#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <xmmintrin.h>

#include "host/thread.h"
#include "kernel_test_support.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/kernel_slots.h"
#include "src/core/memory/lv2_stack_area.h"
#include "src/core/process/fpenv.h"
#include "src/core/syscall/lv2_syscall_entry.h"
#include "src/kernel/lv2_ppu_thread.h"

namespace {

constexpr uint64_t kJoinable = 1;

struct Created {
    int64_t result;
    uint64_t id;
};

Created create(TestGuest& g, uint32_t opd, uint64_t arg, uint64_t prio = 1000, uint64_t stack = 0,
               uint64_t flags = kJoinable) {
    uint32_t param = test_scratch(16), id_out = test_scratch(8);
    put_be32(param, opd);
    int64_t r = g.sc(SYS_PPU_THREAD_CREATE, {id_out, param, arg, 0, prio, stack, flags, 0});
    return {r, be64_at(id_out)};
}

std::atomic<int> g_ran{0};
PpuContext g_seen;

void returns_arg_plus_one(PpuContext* ctx) {
    g_ran++;
    ctx->gpr[3] = ctx->gpr[3] + 1;
}

void records_its_context(PpuContext* ctx) {
    g_seen = *ctx;
    returns_arg_plus_one(ctx);
}

TEST(PpuThread, CreateStartJoinReusesTheLowestId) {
    TestGuest g;
    uint32_t opd = test_guest_function(records_its_context);
    Created a = create(g, opd, 41);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.id, 2u); // 1 is main
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_START, {a.id}), 0);
    uint64_t value = 0;
    EXPECT_EQ(test_join(g, a.id, &value), 0);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(g_seen.tid, 2u);
    EXPECT_EQ(g_seen.cia, opd);
    Created b = create(g, opd, 1);
    EXPECT_EQ(b.id, 2u);
    g.sc(SYS_PPU_THREAD_START, {b.id});
    EXPECT_EQ(test_join(g, b.id), 0);
}

TEST(PpuThread, StackSizesAndTheInitialStackPointer) {
    TestGuest g;
    uint32_t opd = test_guest_function(returns_arg_plus_one);
    struct Case {
        uint64_t asked, got;
    } cases[] = {{100, 0x4000}, {0, 0x100000}, {0x20000, 0x20000}};
    for (const Case& c : cases) {
        Created t = create(g, opd, 0, 1000, c.asked);
        ASSERT_EQ(t.result, 0);
        Lv2PpuThread& slot = lv2_thread_table[t.id - 1];
        EXPECT_EQ(slot.stack_size, c.got);
        EXPECT_EQ(slot.context.gpr[1], ((slot.stack_base + c.got) & ~15ull) - 48);
        g.sc(SYS_PPU_THREAD_START, {t.id});
        test_join(g, t.id);
    }
}

TEST(PpuThread, CreateRefusesBadArguments) {
    TestGuest g;
    uint32_t opd = test_guest_function(returns_arg_plus_one);
    EXPECT_EQ(create(g, opd, 0, 1000, 0, 3).result, ERR(CELL_EPERM));
    EXPECT_EQ(create(g, opd, 0, 3072).result, ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_CREATE, {test_scratch(8), 0, 0, 0, 1000, 0, 1, 0}), ERR(CELL_EFAULT));
    EXPECT_EQ(create(g, 0, 0).result, ERR(CELL_EFAULT));                     // entry word 0
    EXPECT_EQ(create(g, opd, 0, 1000, 0x10000000).result, ERR(CELL_ENOMEM)); // larger than the area
}

TEST(PpuThread, ACreatedThreadWaitsForStartAndStartsOnce) {
    TestGuest g;
    g_ran = 0;
    Created t = create(g, test_guest_function(returns_arg_plus_one), 0);
    ASSERT_SOON(lv2_thread_table[t.id - 1].start_gate.waiters() == 1); // its host thread is held
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_START, {t.id}), 0);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_START, {t.id}), ERR(CELL_EBUSY));
    test_join(g, t.id);
    EXPECT_EQ(g_ran.load(), 1);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_START, {99}), ERR(CELL_ESRCH));
}

void exits_with_seven(PpuContext* ctx) {
    test_sc(ctx, SYS_PPU_THREAD_EXIT, {7});
    ctx->gpr[3] = 99; // not reached: the exit leaves the guest code
}

TEST(PpuThread, ExitLeavesTheGuestCodeWithItsStatus) {
    TestGuest g;
    Created t = create(g, test_guest_function(exits_with_seven), 0);
    g.sc(SYS_PPU_THREAD_START, {t.id});
    uint64_t value = 0;
    EXPECT_EQ(test_join(g, t.id, &value), 0);
    EXPECT_EQ(value, 7u);
}

std::atomic<int> g_release{0};
void waits_for_release(PpuContext* ctx) {
    while (!g_release.load())
        std::this_thread::yield();
}

TEST(PpuThread, JoinRules) {
    TestGuest g;
    uint32_t opd = test_guest_function(waits_for_release);
    g_release = 0;
    Created detached = create(g, opd, 0, 1000, 0, 0);
    g.sc(SYS_PPU_THREAD_START, {detached.id});
    EXPECT_EQ(test_join(g, detached.id), ERR(CELL_EINVAL));
    EXPECT_EQ(test_join(g, 77), ERR(CELL_ESRCH));
    Created joinable = create(g, opd, 0);
    g.sc(SYS_PPU_THREAD_START, {joinable.id});
    TestGuest self(joinable.id);
    EXPECT_EQ(test_join(self, joinable.id), ERR(CELL_EDEADLK));
    g_release = 1;
    ASSERT_SOON(lv2_thread_table[joinable.id - 1].state == LV2_THREAD_FINISHED);
    EXPECT_EQ(test_join(g, joinable.id), 0); // finished: returns at once
    ASSERT_SOON(lv2_thread_table[detached.id - 1].state == LV2_THREAD_FREE);
}

TEST(PpuThread, OneJoinerAtATimeAndNoDetachWhileJoined) {
    TestGuest g;
    g_release = 0;
    Created t = create(g, test_guest_function(waits_for_release), 0);
    g.sc(SYS_PPU_THREAD_START, {t.id});
    std::atomic<int64_t> first{1};
    std::thread joiner([&] {
        TestGuest j(3000);
        first = test_join(j, t.id);
    });
    ASSERT_SOON(lv2_thread_table[t.id - 1].done.waiters() == 1);
    EXPECT_EQ(test_join(g, t.id), ERR(CELL_EINVAL)); // a second joiner
    // The joiner frees the slot, not a detach.
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_DETACH, {t.id}), ERR(CELL_EINVAL));
    g_release = 1;
    joiner.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(lv2_thread_table[t.id - 1].state, LV2_THREAD_FREE);
}

TEST(PpuThread, DetachOfAFinishedThreadFreesItsSlot) {
    TestGuest g;
    Created t = create(g, test_guest_function(returns_arg_plus_one), 0);
    g.sc(SYS_PPU_THREAD_START, {t.id});
    ASSERT_SOON(lv2_thread_table[t.id - 1].state == LV2_THREAD_FINISHED);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_DETACH, {t.id}), 0);
    EXPECT_EQ(lv2_thread_table[t.id - 1].state, LV2_THREAD_FREE);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_DETACH, {t.id}), ERR(CELL_ESRCH));
}

// A translated function whose host code a noted return address lies in.
constexpr uint32_t kCallerGuest = 0x00ABC120;
[[gnu::noinline]] void noted_caller(PpuContext* c) {
    c->gpr[3] = kCallerGuest;
}

TEST(PpuThread, PriorityNameAndStackQueries) {
    TestGuest g;
    uint32_t out = test_scratch(16);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_GET_PRIORITY, {99, out}), 0);
    EXPECT_EQ(be32_at(out), 1000u);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_SET_PRIORITY, {99, 5}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_RENAME, {99, 0}), ERR(CELL_ESRCH));
    g_release = 0;
    Created t = create(g, test_guest_function(waits_for_release), 0, 300);
    g.sc(SYS_PPU_THREAD_START, {t.id});
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_SET_PRIORITY, {t.id, 5000}), 0); // no range check
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_GET_PRIORITY, {t.id, out}), 0);
    EXPECT_EQ(be32_at(out), 5000u);
    EXPECT_EQ(lv2_thread_priority(t.id), 5000);
    EXPECT_EQ(lv2_thread_priority(65), INT32_MIN);
    EXPECT_GE(lv2_thread_cpu_time_us(static_cast<uint32_t>(t.id)), 0);
    EXPECT_EQ(lv2_thread_cpu_time_us(1), 0); // main is not measured
    lv2_thread_note_caller(&lv2_thread_table[t.id - 1].context, 0x12340);
    // Contexts that are no slot's own change nothing.
    PpuContext elsewhere{};
    lv2_thread_note_caller(&elsewhere, 0x555);
    char* slot_bytes = reinterpret_cast<char*>(&lv2_thread_table[t.id - 1]);
    lv2_thread_note_caller(reinterpret_cast<PpuContext*>(slot_bytes + 1), 0x556);
    EXPECT_EQ(lv2_thread_last_caller(static_cast<uint32_t>(t.id)), 0x12340u);
    // A host return address is the guest function that holds it.
    ppu_function_insert(kCallerGuest, noted_caller);
    uint64_t inside = reinterpret_cast<uint64_t>(noted_caller) + 1;
    lv2_thread_note_host_caller(&lv2_thread_table[t.id - 1].context, inside);
    EXPECT_EQ(lv2_thread_last_caller(static_cast<uint32_t>(t.id)), kCallerGuest);
    // The entries' own note: the host thread's own slot without the kernel, another slot through
    // it, a thread of no slot into a word nobody reads, a callback's context not at all.
    PpuContext& slot_ctx = lv2_thread_table[t.id - 1].context;
    const ThreadRuntimeState& ts = thread_state();
    ppu_set_own_thread(&slot_ctx, &lv2_thread_table[t.id - 1].last_caller);
    core_note_caller(ts, &slot_ctx, 0x777);
    EXPECT_EQ(lv2_thread_table[t.id - 1].last_caller.load(), 0x777u);
    ppu_set_own_thread(&elsewhere, nullptr);
    core_note_caller(ts, &elsewhere, 0x778);
    EXPECT_EQ(ts.unnoted_caller.load(), 0x778u);
    core_note_caller(ts, &slot_ctx, inside);
    EXPECT_EQ(lv2_thread_last_caller(static_cast<uint32_t>(t.id)), kCallerGuest);
    PpuContext callback{};
    core_note_caller(ts, &callback, 0x779);
    EXPECT_EQ(ts.unnoted_caller.load(), 0x778u);
    EXPECT_EQ(lv2_thread_last_caller(static_cast<uint32_t>(t.id)), kCallerGuest);
    ppu_set_own_thread(nullptr, nullptr);
    lv2_thread_note_caller(&lv2_thread_table[t.id - 1].context, 0x12340);
    uint32_t name = test_scratch(80);
    std::memset(vm_base + name, 'n', 70);
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_RENAME, {t.id, name}), 0);
    EXPECT_EQ(std::strlen(lv2_thread_table[t.id - 1].name), 63u);

    TestGuest outsider(0x7FFF0001); // a guest call on a host thread that is no guest thread
    EXPECT_EQ(outsider.sc(SYS_PPU_THREAD_GET_STACK_INFORMATION, {out}), 0);
    EXPECT_EQ(be32_at(out), LV2_STACK_AREA_BASE);
    EXPECT_EQ(be32_at(out + 4), 0x100000u);
    TestGuest own(t.id);
    EXPECT_EQ(own.sc(SYS_PPU_THREAD_GET_STACK_INFORMATION, {out}), 0);
    EXPECT_EQ(be32_at(out), lv2_thread_table[t.id - 1].stack_base);
    EXPECT_EQ(own.sc(SYS_PPU_THREAD_GET_JOIN_STATE, {out}), 0);
    EXPECT_EQ(be32_at(out), 1u);
    g_release = 1;
    test_join(g, t.id);
}

TEST(PpuThread, TheTableHoldsSixtyFourThreads) {
    TestGuest g;
    uint32_t opd = test_guest_function(returns_arg_plus_one);
    std::vector<uint64_t> ids;
    for (;;) {
        Created t = create(g, opd, 0, 1000, 0x4000);
        if (t.result) {
            EXPECT_EQ(t.result, ERR(CELL_EAGAIN));
            break;
        }
        ids.push_back(t.id);
    }
    EXPECT_EQ(ids.size(), 63u); // slot 1 is main
    for (uint64_t id : ids)
        g.sc(SYS_PPU_THREAD_START, {id});
    for (uint64_t id : ids)
        EXPECT_EQ(test_join(g, id), 0);
}

TEST(PpuThread, ExitOnTheMainThreadReturnsToTheGuest) {
    TestGuest main_thread(1);
    EXPECT_EQ(main_thread.sc(SYS_PPU_THREAD_EXIT, {3}), 0);
    EXPECT_EQ(lv2_thread_table[0].state, LV2_THREAD_FINISHED);
    EXPECT_EQ(lv2_thread_table[0].exit_value, 3u);
}

// More 1 MB stacks over time than the area holds at once: each ended thread gives its stack back,
// joined or detached, and the next thread takes it.
TEST(PpuThread, StacksOfEndedThreadsAreTakenAgain) {
    constexpr int kThreads = 300;
    TestGuest g;
    uint32_t opd = test_guest_function(returns_arg_plus_one);
    uint32_t last_base = 0;
    for (int i = 0; i < kThreads; i++) {
        Created t = create(g, opd, 0, 1000, 0x100000, i % 2 ? kJoinable : 0);
        ASSERT_EQ(t.result, 0) << "thread " << i;
        uint32_t base = lv2_thread_table[t.id - 1].stack_base;
        if (i) {
            ASSERT_EQ(base, last_base) << "thread " << i;
        }
        last_base = base;
        g.sc(SYS_PPU_THREAD_START, {t.id});
        if (i % 2)
            EXPECT_EQ(test_join(g, t.id), 0);
        else
            ASSERT_SOON(lv2_thread_table[t.id - 1].state == LV2_THREAD_FREE);
    }
}

TEST(PpuThread, StacksComeFromTheAreaAboveAGuardPage) {
    uint32_t top = lv2_stack_alloc(0x1800);
    ASSERT_NE(top, 0u);
    EXPECT_EQ(top % 0x1000, 0x800u);
    EXPECT_GE(top - 0x1800, LV2_STACK_AREA_BASE + 0x1000);
    EXPECT_EQ(lv2_stack_alloc(0x20000000), 0u);
}

} // namespace

namespace {

// Through the system-call entry as translated code calls it: r11 the number, r3 the result.
constexpr uint32_t kLowOpd = 0x00C00000; // where the gate takes an entry for the game's own code
constexpr uint32_t NID_EXIT_TEST = 0x7B0000E1;
constexpr uint64_t kCallerToc = 0x00C0FFEE;

bool refuse_host_thread(void (*)(void*), void*, size_t, const char*) {
    return false;
}

// A worker whose host thread never came leaves the gate; the gate holds the others until the first
// receive, but not those that wait for their start call.
TEST(PpuThread, TheThreadGateHoldsWorkersUntilTheFirstReceive) {
    RUN_ISOLATED(({{"PPU_THREADGATE", ""}}), [] {
        TestGuest g;
        g_ran = 0;
        uint32_t code = be32_at(test_guest_function(returns_arg_plus_one));
        put_be32(kLowOpd, code);
        put_be32(kLowOpd + 4, 0);
        int64_t refused;
        lv2_host_thread_start = refuse_host_thread;
        test_guest_thread(kLowOpd, 0, 1000, &refused);
        lv2_host_thread_start = host_thread_start_detached;
        ISO_CHECK(refused == ERR(CELL_EAGAIN));
        Created held = create(g, kLowOpd, 0); // takes the refused thread's slot
        uint64_t gated = test_guest_thread(kLowOpd, 0);
        ISO_CHECK(test_wait_until([&] {
            return lv2_thread_table[held.id - 1].start_gate.waiters() == 1 &&
                   lv2_thread_table[gated - 1].start_gate.waiters() == 1;
        }));
        uint32_t q = test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 8});
        testing::internal::CaptureStderr();
        g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 500}); // nothing queued: answers at once, after the release
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(
            count_lines_with(err, "[THREADGATE] released 1 pending worker thread(s) on first block\n") == 1);
        ISO_CHECK(test_join(g, gated) == 0);
        ISO_CHECK(g_ran == 1 && lv2_thread_table[held.id - 1].start_gate.waiters() == 1);
        ISO_CHECK(g.sc(SYS_PPU_THREAD_START, {held.id}) == 0 && test_join(g, held.id) == 0);
        return g_ran == 2;
    });
}

// Stands where the thread-exit override will stand: it ends the calling thread from inside a
// library call, after changing the caller's TOC as a handler may.
void exit_from_a_library_call(PpuContext* ctx) {
    ctx->gpr[2] = 0xBAD;
    lv2_ppu_thread_exit(ctx);
}

void calls_the_exit_function(PpuContext* ctx) {
    ctx->gpr[3] = 5;
    ps3_hle_call(NID_EXIT_TEST, ctx);
    ctx->gpr[3] = 99; // not reached
}

TEST(PpuThread, AnExitInsideALibraryCallRunsTheCallsClosingSteps) {
    [[maybe_unused]] static const bool registered =
        (hle_register_ctx(NID_EXIT_TEST, "exit (test)", exit_from_a_library_call), true);
    TestGuest g;
    g.ctx.gpr[2] = kCallerToc; // the new thread's TOC
    Created t = create(g, test_guest_function(calls_the_exit_function), 0);
    Lv2PpuThread& slot = lv2_thread_table[t.id - 1];
    g.sc(SYS_PPU_THREAD_START, {t.id});
    ASSERT_SOON(slot.state == LV2_THREAD_FINISHED);
    EXPECT_EQ(slot.context.gpr[2], kCallerToc);
    EXPECT_EQ(vm_read64(static_cast<uint32_t>(slot.context.gpr[1] + 40)), kCallerToc); // the TOC save slot
    EXPECT_EQ(hle_current_call[t.id].load(), nullptr);
    uint64_t value = 0;
    EXPECT_EQ(test_join(g, t.id, &value), 0);
    EXPECT_EQ(value, 5u);
}

uint32_t g_thread_mxcsr;
void records_its_mxcsr(PpuContext*) {
    g_thread_mxcsr = _mm_getcsr() & ~FPENV_STATUS_BITS;
}

// Whether a new host thread starts with its creator's MXCSR (it does on Linux).
bool host_threads_inherit_mxcsr() {
    uint32_t seen = 0;
    _mm_setcsr(0xBF80);
    std::thread([&] { seen = _mm_getcsr() & ~FPENV_STATUS_BITS; }).join();
    _mm_setcsr(FPENV_DEFAULT_MXCSR);
    return seen == 0xBF80;
}

// The floating-point set-up runs once, when the main thread starts; guest and timer threads then
// run with the guest's MXCSR from their start, whatever their creator left. A thread that starts
// with the default is not reported.
TEST(PpuThread, ThreadsStartWithTheGuestFloatingPointEnvironment) {
    struct Case {
        const char* test_mxcsr; // PS3_FP_TEST_MXCSR
        const char* soft_fma;   // PS3_FP_SOFT_FMA
        uint32_t guest;
        const char* set_up; // the set-up's lines, in the process's standard error
    } const cases[] = {
        {nullptr, nullptr, 0x1F80,
         "\\[fp\\] guest threads: MXCSR 0x1F80 \\(round to nearest, no FTZ/DAZ, exceptions masked\\); "
         "fused multiply-add in runtime code: "},
        {"0x9FC0", "1", 0x9FC0,
         "\\[fp\\] TEST: guest threads run with MXCSR 0x9FC0 instead of 0x1F80 \\(PS3_FP_TEST_MXCSR\\)\n"
         "\\[fp\\] guest threads: MXCSR 0x9FC0 \\(round to nearest, FTZ and DAZ, exceptions masked\\); "
         "fused multiply-add in runtime code: exact software \\(PS3_FP_SOFT_FMA=1\\)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        RUN_ISOLATED_MATCHING(
            ({{"PS3_FP_TEST_MXCSR", c.test_mxcsr}, {"PS3_FP_SOFT_FMA", c.soft_fma}}), c.set_up, [&c] {
                TestGuest g;
                ISO_CHECK((_mm_getcsr() & ~FPENV_STATUS_BITS) == c.guest); // the main thread's own start
                bool inherit = host_threads_inherit_mxcsr();
                testing::internal::CaptureStderr();
                _mm_setcsr(FPENV_DEFAULT_MXCSR);
                uint64_t id = test_guest_thread(test_guest_function(records_its_mxcsr), 0);
                ISO_CHECK(test_join(g, id) == 0);
                uint32_t q = test_create(g, SYS_EVENT_QUEUE_CREATE, {0, 0, 8}),
                         timer = test_create(g, SYS_TIMER_CREATE);
                g.sc(SYS_TIMER_CONNECT_QUEUE, {timer, q, 0, 0});
                _mm_setcsr(0xBF80);
                g.sc(SYS_TIMER_START, {timer, 0, 1000});
                _mm_setcsr(FPENV_DEFAULT_MXCSR);
                ISO_CHECK(g.sc(SYS_EVENT_QUEUE_RECEIVE, {q, 0, 0}) == 0); // the timer thread is under way
                g.sc(SYS_TIMER_DESTROY, {timer});
                std::string err = testing::internal::GetCapturedStderr();
                ISO_CHECK(g_thread_mxcsr == c.guest);
                ISO_CHECK(count_lines_with(err, "[fp] guest threads") == 0);
                char line[96];
                std::snprintf(line, sizeof line,
                              "[fp] thread 'sys_timer' started with MXCSR 0xBF80; set to 0x%04X\n", c.guest);
                ISO_CHECK(count_lines_with(err, line) == (inherit ? 1 : 0));
                return count_lines_with(err, "[fp] thread") == (inherit ? 1 : 0);
            });
    }
}

// The registers as translated code leaves them, with no harness between: r11 the number.
void exits_through_the_entry(PpuContext* ctx) {
    ctx->gpr[11] = SYS_PPU_THREAD_EXIT;
    ctx->gpr[3] = 9;
    lv2_syscall(ctx);
    ctx->gpr[3] = 99; // not reached
}

TEST(PpuThread, ThreadCallsGoThroughTheSystemCallEntry) {
    uint32_t param = test_scratch(16), id_out = test_scratch(8);
    put_be32(param, test_guest_function(exits_through_the_entry));
    PpuContext c = test_guest_context();
    c.gpr[11] = SYS_PPU_THREAD_CREATE;
    c.gpr[3] = id_out;
    c.gpr[4] = param;
    c.gpr[7] = 1000;
    c.gpr[9] = 1;
    lv2_syscall(&c);
    ASSERT_EQ(c.gpr[3], 0u);
    uint64_t id = be64_at(id_out);
    TestGuest g;
    EXPECT_EQ(g.sc(SYS_PPU_THREAD_START, {id}), 0);
    uint64_t value = 0;
    EXPECT_EQ(test_join(g, id, &value), 0);
    EXPECT_EQ(value, 9u);
}

} // namespace
