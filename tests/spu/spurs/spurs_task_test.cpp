/*
 * Drives the SPURS task runtime from signal bits up to whole tasks started from ELF images. The
 * signal cases call the park, wait and signal functions on a zeroed taskset area, with host
 * threads standing in as waiting tasks. The task cases create tasks through the guest calls,
 * release them with a signal and read the result from a marker word or an event flag. Waits are
 * lengthened after an Instance is built, because its constructor sets short ones, so a wake that
 * goes missing shows up as a failed poll instead of being hidden by a periodic recheck.
 */
#include <gtest/gtest.h>

#include <thread>

#include "spu/fingerprint.h"
#include "spu/lv2_runner.h"
#include "spu/spu_test_support.h"
#include "spu/spurs/event_flag.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/tasks.h"
#include "spu/spurs/taskset.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

constexpr uint32_t kTaskCode = 0x4000;
constexpr uint32_t kNoSlice = 60000; // a lost wake would outlast the case's own limit

// A task for the interpreter: optionally waits for its signal (call 2), then puts the word 0x77 to
// the guest address in its first argument word and exits (call 0).
std::vector<uint8_t> interpreted_task(bool waits, int pad = 0) {
    title::SpuAssembler a(kTaskCode);
    for (int i = 0; i < pad; i++)
        a.emit(0x40200000); // nop: a program of its own, with its own fingerprint
    // Register 3 arrives with the task's argument and is reused below for call numbers, so the
    // guest address is kept in register 31.
    a.opi("ori", 31, 3, 0);
    // A quadword load ignores the low four address bits. It fetches the aligned 16 bytes around
    // the syscall pointer, and the rotate then brings the pointer into the first word, where the
    // branch looks for its target.
    a.lqa(9, SPURS_LS_SYSCALL_ADDRESS & ~15u);
    a.opi("rotqbyi", 9, 9, SPURS_LS_SYSCALL_ADDRESS & 15u);
    if (waits) {
        a.il(3, SPURS_CALL_WAIT_SIGNAL);
        a.op("bisl", 0, 9, 0);
    }
    // The buffer at 0x3000 lies below the code at 0x4000. A 4-byte put needs the same low four
    // address bits on both sides, so the marker address must be 16-byte aligned.
    a.ila(20, 0x3000);
    a.il(26, 0x77);
    a.stqd(26, 0, 20);
    emit_put(a, 20, 31, 4);
    a.il(3, SPURS_CALL_EXIT);
    a.op("bisl", 0, 9, 0);
    return title::spu_elf_build(kTaskCode,
                                {{kTaskCode, a.bytes(), static_cast<uint32_t>(a.bytes().size()), 5}});
}

struct Taskset {
    Instance& inst;
    uint32_t ts;
    Taskset(Instance& i, uint32_t offset) : inst(i), ts(i.scratch(offset)) {
        EXPECT_EQ(cellSpursCreateTaskset(inst.in, ts, 0), 0u);
    }
    // A task of `elf` whose first argument word is `marker`; its id.
    uint32_t create(const std::vector<uint8_t>& elf, uint32_t marker, uint32_t at) {
        // One block from `at` holds the ELF, the argument at +0x3000 and the id at +0x3100, so an
        // image must stay under 0x3000 bytes or the argument overwrites its tail.
        const uint32_t e = inst.scratch(at), arg = inst.scratch(at + 0x3000), id = inst.scratch(at + 0x3100);
        put_bytes_at(e, elf);
        put_be32(arg, marker);
        // Cleared before the create call, since the task may run at once and its 0x77 must not be
        // wiped afterwards.
        put_be32(marker, 0);
        EXPECT_EQ(cellSpursCreateTask(ts, id, e, 0, 0, arg), 0u);
        return be32(id);
    }
};

TEST(SpursSignal, KeptWhenSentBeforeTheWaitAndTask128IsIgnored) {
    Instance a;
    const uint32_t ts = a.scratch(0x2000);
    std::memset(vm_base + ts, 0, 0x100);
    spurs_task_signal(ts, 37);
    // Signals are big-endian words from offset 0x40, one bit per task from the top. Task 37 is
    // word 1, bit 5: offset 0x44, 0x80000000 >> 5 = 0x04000000. Four words hold tasks 0 to 127, so
    // 128 has no bit.
    EXPECT_EQ(be32(ts + 0x44), 0x04000000u);
    EXPECT_EQ(spurs_task_wait_signal(ts, 37), 0u);
    EXPECT_EQ(be32(ts + 0x44), 0u);
    spurs_task_signal(ts, 128);
    for (uint32_t i = 0; i < 16; i += 4)
        EXPECT_EQ(be32(ts + 0x40 + i), 0u);
}

TEST(SpursSignal, APendingWakeSkipsOneWait) {
    Instance a;
    spurs_set_waits(1, kNoSlice, 1);
    const uint32_t ts = a.scratch(0x2000);
    std::memset(vm_base + ts, 0, 0x100);
    TestSpu spu;
    // The wait call is handed just the SPU context, so the taskset address and task id are placed
    // in its local store first.
    spu.put32(SPURS_LS_TASKSET, ts);
    spu.put32(SPURS_LS_TASK_ID, 1);
    spurs_taskset_note_wake(ts);
    spurs_task_wait_call(spu.get()); // returns at once
    std::atomic<bool> done{false};
    std::thread t([&] {
        spurs_task_wait_call(spu.get());
        done = true;
    });
    // Seeing the second wait parked shows that the noted wake was used up by the first one.
    ASSERT_SOON(spurs_parked_count() == 1);
    EXPECT_FALSE(done.load());
    spurs_task_signal(ts, 1);
    t.join();
    EXPECT_TRUE(done.load());
}

// The PPU's signal and another task's lock-line store each wake a waiting task, every time.
TEST(SpursSignal, PpuAndLockLineWakesArriveWithoutTheSlice) {
    Instance a;
    spurs_set_waits(1, kNoSlice, 1);
    spurs_install_line_hook();
    const uint32_t ts = a.scratch(0x2000);
    std::memset(vm_base + ts, 0, 0x100);
    TestSpu setter;
    for (int round = 0; round < 20; round++) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            // Each round must leave nothing behind: the wait consumes the signal bit, and the
            // unpark, finished before the join returns, lets the next round's count of 1 mean its
            // own waiter.
            spurs_task_park(ts, 3, 0);
            spurs_task_wait_signal(ts, 3);
            spurs_task_unpark(ts, 3);
            done = true;
        });
        ASSERT_SOON(spurs_parked_count() == 1);
        // Odd rounds use the signal call. Even rounds only set task 3's bit, 0x80000000 >> 3 =
        // 0x10000000, through GETLLAR and PUTLLC.
        if (round % 2)
            spurs_task_signal(ts, 3);
        else
            lockline_update(setter.get(), ts + 0x40, [](uint32_t v) { return v | 0x10000000u; });
        t.join();
        EXPECT_TRUE(done.load());
    }
    spu_ctx_retire(setter.get()); // it reserved lines: it leaves the reservation table and its engine
}

// A signal wakes the waiter of its own task only: another task's bit, set without a signal, is
// not seen until that task's own wake.
TEST(SpursSignal, ASignalWakesOnlyItsOwnTasksWaiter) {
    Instance a;
    spurs_set_waits(1, kNoSlice, 1);
    const uint32_t ts = a.scratch(0x2000);
    std::memset(vm_base + ts, 0, 0x100);
    std::atomic<bool> done[2] = {false, false};
    std::thread waiters[2];
    for (uint32_t i = 0; i < 2; i++)
        waiters[i] = std::thread([&, i] {
            spurs_task_park(ts, i + 1, 0);
            spurs_task_wait_signal(ts, i + 1);
            spurs_task_unpark(ts, i + 1);
            done[i] = true;
        });
    // Both must already be waiting: a waiter arriving after the next line would find task 2's bit
    // set and return without any wake.
    ASSERT_SOON(spurs_signal_waiter_count() == 2);
    spurs::fetch_or<uint32_t>(ts + 0x40, 0x80000000u >> 2); // task 2's bit
    spurs_task_signal(ts, 1);
    waiters[0].join();
    // A fixed sleep, because the case checks that something does not happen and there is no state
    // to poll for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done[1].load()) << "task 2 woke on task 1's signal";
    spurs_task_signal(ts, 2);
    waiters[1].join();
    EXPECT_EQ(be32(ts + 0x40), 0u);
}

TEST(SpursTask, AnInterpretedTaskWaitsForItsSignal) {
    Instance a;
    spurs_set_waits(1, kNoSlice, 1);
    Taskset s(a, 0x2000);
    const uint32_t marker = a.scratch(0x9000);
    const uint32_t id = s.create(interpreted_task(true), marker, 0x4000);
    ASSERT_SOON(spurs_parked_count() == 1);
    EXPECT_EQ(be32(marker), 0u) << "the wait returned before its signal";
    // Starts at 1 so that a join still blocked differs from one that returned 0.
    std::atomic<uint32_t> joined{1};
    std::thread join([&] { joined = cellSpursJoinTask(s.ts, id, a.scratch(0x9100)); });
    EXPECT_EQ(joined.load(), 1u) << "join waits for the task";
    ASSERT_EQ(cellSpursSendSignal(s.ts, id, false), 0u);
    join.join();
    EXPECT_EQ(joined.load(), 0u);
    EXPECT_EQ(be32(marker), 0x77u);
    EXPECT_EQ(cellSpursJoinTask(s.ts, id, 0), TASK_ESRCH) << "joined once";
    ASSERT_SOON(spurs_task_threads_running() == 0);
}

TEST(SpursTask, NineTasksetsAllRun) {
    Instance a;
    std::vector<uint32_t> markers;
    std::vector<std::unique_ptr<Taskset>> sets;
    for (uint32_t i = 0; i < 9; i++) {
        sets.push_back(std::make_unique<Taskset>(a, 0x2000 * (i + 1)));
        markers.push_back(a.scratch(0xE000 + 16 * i));
        const uint32_t id =
            sets.back()->create(interpreted_task(false), markers.back(), 0x20000 + 0x8000 * i);
        EXPECT_EQ(cellSpursJoinTask(sets.back()->ts, id, 0), 0u);
        EXPECT_EQ(be32(markers.back()), 0x77u) << "taskset " << i;
        ASSERT_SOON(spurs_task_threads_running() == 0);
    }
    EXPECT_EQ(cellSpursJoinTaskset(sets.back()->ts), 0u);
    ASSERT_SOON(spurs_task_threads_running() == 0);
}

TEST(SpursTask, ContextBuildAndCreateErrors) {
    Instance a;
    Taskset s(a, 0x2000);
    std::vector<uint8_t> ls(SPU_LS_SIZE);
    // The arguments after the taskset are task id 5 and two zeros; with these the returned ELF
    // address is 0.
    const uint32_t elf = static_cast<uint32_t>(spurs_taskset_pm_context_build(ls.data(), s.ts, 5, 0, 0));
    auto ls32 = [&](uint32_t at) {
        return uint32_t{ls[at]} << 24 | uint32_t{ls[at + 1]} << 16 | uint32_t{ls[at + 2]} << 8 | ls[at + 3];
    };
    EXPECT_EQ(ls32(SPURS_LS_TASKSET), s.ts);
    EXPECT_EQ(ls32(SPURS_LS_TASK_ID), 5u);
    EXPECT_EQ(ls32(SPURS_LS_SYSCALL_ADDRESS), SPURS_TASK_SYSCALL);
    EXPECT_EQ(elf, 0u);
    EXPECT_EQ(cellSpursCreateTask(0, 0, 0, 0, 0, 0), TASK_ENULL);
    EXPECT_EQ(cellSpursCreateTaskset(a.in, 0, 0), TASK_ENULL);
    EXPECT_EQ(cellSpursCreateTaskset(a.scratch(0x100), s.ts, 0), CORE_ESTAT);
    EXPECT_EQ(cellSpursJoinTask(s.ts, 99, 0), TASK_ESRCH);
    // A damaged ELF is registered but never started.
    const uint32_t id = s.create(std::vector<uint8_t>(64, 0xEE), a.scratch(0x9000), 0x4000);
    // Join still succeeds for such a task, so a caller is not left waiting for a program that
    // cannot run.
    EXPECT_EQ(cellSpursJoinTask(s.ts, id, 0), 0u);
    const uint32_t size_out = a.scratch(0x9200), lsp = a.scratch(0x9300);
    std::memset(vm_base + lsp, 0, 16);
    // Three leading bits mark three 2 KB blocks of local store, 6144 bytes; the expected 8192 is
    // larger than the marked blocks alone.
    vm_base[lsp] = 0xE0;
    ASSERT_EQ(cellSpursTaskGetContextSaveAreaSize(size_out, lsp), 0u);
    EXPECT_EQ(be32(size_out), 8192u);
}

TEST(SpursTask, ReadOnlyPatternOfASegment) {
    std::vector<uint8_t> code(0x1000, 0);
    auto ro = title::spu_elf_build(0x3000, {{0x3000, code, 0x1000, 5}});
    auto rw = title::spu_elf_build(0x3000, {{0x3000, code, 0x1000, 6}});
    uint64_t p[2];
    spurs_read_only_pattern(ro.data(), ro.size(), p);
    // One bit stands for 2 KB, counted from the top of p[0]. The segment 0x3000 to 0x3FFF covers
    // blocks 6 and 7, hence bits 63 - 6 = 57 and 63 - 7 = 56.
    EXPECT_EQ(p[0], (uint64_t{1} << 57) | (uint64_t{1} << 56));
    EXPECT_EQ(p[1], 0u);
    // `p` still holds the previous pattern, so zeros here also prove that the function overwrites
    // its output.
    spurs_read_only_pattern(rw.data(), rw.size(), p);
    EXPECT_EQ(p[0] | p[1], 0u);
    // 40 bytes is less than the 52-byte ELF32 header.
    spurs_read_only_pattern(ro.data(), 40, p);
    EXPECT_EQ(p[0] | p[1], 0u) << "a cut header";
}

// A translated task: waits for its signal, sets bit 0 of the event flag in its second argument
// word by lock-line store, exits.
uint64_t lifted_task(SpuContext* c) {
    const uint32_t flag = spu_ls_read32(c, 0x2784);
    c->gpr[3][0] = SPURS_CALL_WAIT_SIGNAL;
    spuop::call(c, SPURS_TASK_SYSCALL, kTaskCode + 0x10);
    // The flag's first halfword holds its bits. In the big-endian word that is the upper half, so
    // bit 0 becomes 0x00010000.
    lockline_update(c, flag, [](uint32_t v) { return v | 0x00010000u; });
    c->gpr[3][0] = SPURS_CALL_EXIT;
    spuop::call(c, SPURS_TASK_SYSCALL, kTaskCode + 0x20);
    return 0;
}

TEST(SpursTask, ALiftedTaskWakesAnEventFlagWaiterByLockLineStore) {
    // The one nop gives this image a fingerprint apart from the other cases' tasks, which must
    // stay interpreted after the registration below. The image itself has no signal wait, so a
    // parked task means lifted_task is running in its place.
    static const std::vector<uint8_t> elf = interpreted_task(false, 1);
    static bool registered = [] {
        spu_workload_register_img(spu_image_fingerprint(elf.data(), elf.size()), lifted_task, 3902,
                                  "test task");
        return true;
    }();
    (void)registered;
    Instance a;
    spurs_set_waits(1, kNoSlice, kNoSlice);
    Taskset s(a, 0x2000);
    const uint32_t flag = a.scratch(0x9000), e = a.scratch(0x4000), arg = a.scratch(0x7000),
                   id = a.scratch(0x7100);
    ASSERT_EQ(cellSpursEventFlagInitialize(s.ts, flag, 0, 0), 0u);
    put_bytes_at(e, elf);
    put_be32(arg, 0);
    put_be32(arg + 4, flag);
    // The capture lasts until the task is parked, so the build message is already printed when the
    // text is taken. ASSERT_SOON cannot be used in a lambda that returns a value.
    std::string out = [&] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cellSpursCreateTask(s.ts, id, e, 0, 0, arg), 0u);
        EXPECT_TRUE(test_wait_until([] { return spurs_parked_count() == 1; }));
        return testing::internal::GetCapturedStdout();
    }();
    EXPECT_NE(out.find("[taskset] built SpursTasksetContext image=3902"), std::string::npos);
    ASSERT_EQ(cellSpursSendSignal(s.ts, be32(id), false), 0u);
    const uint32_t pattern = a.scratch(0x9100);
    vm_base[pattern] = 0;
    vm_base[pattern + 1] = 1;
    // The task may store its bit before or after this call begins; the wait has to return in both
    // orders. The halfword at `pattern` goes in as the mask 0x0001 and is read back afterwards as
    // the bits received.
    ASSERT_EQ(cellSpursEventFlagWait(flag, pattern, SPURS_EF_OR), 0u);
    EXPECT_EQ(load16(pattern), 1);
    EXPECT_EQ(load16(flag), 0) << "automatic clear";
    EXPECT_EQ(cellSpursJoinTask(s.ts, be32(id), 0), 0u);
    ASSERT_SOON(spurs_task_threads_running() == 0);
}

} // namespace
