#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_stack_area.h"
#include "syscall_test_support.h"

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
    int64_t r = g.sc(52, {id_out, param, arg, 0, prio, stack, flags, 0});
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
    EXPECT_EQ(g.sc(53, {a.id}), 0);
    uint64_t value = 0;
    EXPECT_EQ(test_join(g, a.id, &value), 0);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(g_seen.tid, 2u);
    EXPECT_EQ(g_seen.cia, opd);
    Created b = create(g, opd, 1);
    EXPECT_EQ(b.id, 2u);
    g.sc(53, {b.id});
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
        g.sc(53, {t.id});
        test_join(g, t.id);
    }
}

TEST(PpuThread, CreateRefusesBadArguments) {
    TestGuest g;
    uint32_t opd = test_guest_function(returns_arg_plus_one);
    EXPECT_EQ(create(g, opd, 0, 1000, 0, 3).result, ERR(CELL_EPERM));
    EXPECT_EQ(create(g, opd, 0, 3072).result, ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(52, {test_scratch(8), 0, 0, 0, 1000, 0, 1, 0}), ERR(CELL_EFAULT));
    EXPECT_EQ(create(g, 0, 0).result, ERR(CELL_EFAULT));                     // entry word 0
    EXPECT_EQ(create(g, opd, 0, 1000, 0x10000000).result, ERR(CELL_ENOMEM)); // larger than the area
}

TEST(PpuThread, ACreatedThreadWaitsForStartAndStartsOnce) {
    TestGuest g;
    g_ran = 0;
    Created t = create(g, test_guest_function(returns_arg_plus_one), 0);
    ASSERT_SOON(lv2_thread_table[t.id - 1].start_gate.waiters() == 1); // its host thread is held
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_EQ(g.sc(53, {t.id}), 0);
    EXPECT_EQ(g.sc(53, {t.id}), ERR(CELL_EBUSY));
    test_join(g, t.id);
    EXPECT_EQ(g_ran.load(), 1);
    EXPECT_EQ(g.sc(53, {99}), ERR(CELL_ESRCH));
}

void exits_with_seven(PpuContext* ctx) {
    ctx->gpr[3] = 7;
    Lv2SyscallTable& t = test_kernel_table();
    t.entry[41](ctx, &t);
    ctx->gpr[3] = 99; // not reached: the exit leaves the guest code
}

TEST(PpuThread, ExitLeavesTheGuestCodeWithItsStatus) {
    TestGuest g;
    Created t = create(g, test_guest_function(exits_with_seven), 0);
    g.sc(53, {t.id});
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
    g.sc(53, {detached.id});
    EXPECT_EQ(test_join(g, detached.id), ERR(CELL_EINVAL));
    EXPECT_EQ(test_join(g, 77), ERR(CELL_ESRCH));
    Created joinable = create(g, opd, 0);
    g.sc(53, {joinable.id});
    TestGuest self(joinable.id);
    EXPECT_EQ(test_join(self, joinable.id), ERR(CELL_EDEADLK));
    g_release = 1;
    ASSERT_SOON(lv2_thread_table[joinable.id - 1].state == LV2_THREAD_FINISHED);
    EXPECT_EQ(test_join(g, joinable.id), 0); // finished: returns at once
    ASSERT_SOON(lv2_thread_table[detached.id - 1].state == LV2_THREAD_FREE);
}

TEST(PpuThread, DetachOfAFinishedThreadFreesItsSlot) {
    TestGuest g;
    Created t = create(g, test_guest_function(returns_arg_plus_one), 0);
    g.sc(53, {t.id});
    ASSERT_SOON(lv2_thread_table[t.id - 1].state == LV2_THREAD_FINISHED);
    EXPECT_EQ(g.sc(45, {t.id}), 0);
    EXPECT_EQ(lv2_thread_table[t.id - 1].state, LV2_THREAD_FREE);
    EXPECT_EQ(g.sc(45, {t.id}), ERR(CELL_ESRCH));
}

TEST(PpuThread, PriorityNameAndStackQueries) {
    TestGuest g;
    uint32_t out = test_scratch(16);
    EXPECT_EQ(g.sc(48, {99, out}), 0);
    EXPECT_EQ(be32_at(out), 1000u);
    EXPECT_EQ(g.sc(47, {99, 5}), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(56, {99, 0}), ERR(CELL_ESRCH));
    g_release = 0;
    Created t = create(g, test_guest_function(waits_for_release), 0, 300);
    g.sc(53, {t.id});
    EXPECT_EQ(g.sc(47, {t.id, 5000}), 0); // no range check
    EXPECT_EQ(g.sc(48, {t.id, out}), 0);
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
    uint32_t name = test_scratch(80);
    std::memset(vm_base + name, 'n', 70);
    EXPECT_EQ(g.sc(56, {t.id, name}), 0);
    EXPECT_EQ(std::strlen(lv2_thread_table[t.id - 1].name), 63u);

    TestGuest outsider(0x7FFF0001); // a guest call on a host thread that is no guest thread
    EXPECT_EQ(outsider.sc(49, {out}), 0);
    EXPECT_EQ(be32_at(out), LV2_STACK_AREA_BASE);
    EXPECT_EQ(be32_at(out + 4), 0x100000u);
    TestGuest own(t.id);
    EXPECT_EQ(own.sc(49, {out}), 0);
    EXPECT_EQ(be32_at(out), lv2_thread_table[t.id - 1].stack_base);
    EXPECT_EQ(own.sc(46, {out}), 0);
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
        g.sc(53, {id});
    for (uint64_t id : ids)
        EXPECT_EQ(test_join(g, id), 0);
}

TEST(PpuThread, ExitOnTheMainThreadReturnsToTheGuest) {
    TestGuest main_thread(1);
    EXPECT_EQ(main_thread.sc(41, {3}), 0);
    EXPECT_EQ(lv2_thread_table[0].state, LV2_THREAD_FINISHED);
    EXPECT_EQ(lv2_thread_table[0].exit_value, 3u);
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
void exits_through_the_entry(PpuContext* ctx) {
    ctx->gpr[11] = 41;
    ctx->gpr[3] = 9;
    lv2_syscall(ctx);
    ctx->gpr[3] = 99; // not reached
}

TEST(PpuThread, ThreadCallsGoThroughTheSystemCallEntry) {
    test_syscall_table();
    uint32_t param = test_scratch(16), id_out = test_scratch(8), value = test_scratch(8);
    put_be32(param, test_guest_function(exits_through_the_entry));
    PpuContext c = test_guest_context();
    c.gpr[11] = 52;
    c.gpr[3] = id_out;
    c.gpr[4] = param;
    c.gpr[7] = 1000;
    c.gpr[9] = 1;
    lv2_syscall(&c);
    ASSERT_EQ(c.gpr[3], 0u);
    uint64_t id = be64_at(id_out);
    EXPECT_EQ(test_syscall(53, {id}).gpr[3], 0u);
    EXPECT_EQ(test_syscall(44, {id, value}).gpr[3], 0u);
    EXPECT_EQ(be64_at(value), 9u);
}

} // namespace
