/*
 * Runs host functions in the place of SPU programs through the workload dispatch, and checks how
 * the task switches change a run's local store, registers, lock, delay and messages. A Dispatch
 * builds a small ELF and registers a function under its fingerprint; run() then starts it, and the
 * function leaves what it saw in g_seen. The cases call all_ended() before they read the final
 * results, since the task runs apart from the case. The sync cases need no program: they write a
 * table of lanes to guest memory and compare it after a direct call or a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "spu/fingerprint.h"
#include "spu/lv2_runner.h"
#include "spu/spu_test_support.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/task_switches.h"
#include "spu/spurs/tasks.h"
#include "spu/spurs/taskset.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

constexpr uint32_t kCode = 0x4000;
// Lies 0x800 below the end of the 256 KB store and far above the program at 0x4000, so loading the
// ELF puts nothing here and a fresh store reads 0.
constexpr uint32_t kCounterLs = 0x3F800;
constexpr uint32_t kTask = 3;

// An SPU program of its own fingerprint (`pad` nops), for a translated stand-in to register.
std::vector<uint8_t> program(int pad) {
    // The pad count sets the image's length and so its fingerprint: 41 nops and the stop make 42
    // instructions, or 168 bytes. Each case needs a count of its own to reach its own function.
    // The nops only give the image its identity, as the registered function runs in their place.
    title::SpuAssembler a(kCode);
    for (int i = 0; i < pad; i++)
        a.emit(0x40200000);
    a.stop(0);
    return title::spu_elf_build(kCode, {{kCode, a.bytes(), static_cast<uint32_t>(a.bytes().size()), 5}});
}

// The fields are atomic because the task writes them while the case may be polling. The two
// handshake fields go opposite ways: the task sets phase, and the case sets go.
struct Seen {
    std::atomic<uint32_t> runs{0}, counter{0}, syscall_word{0}, r3_0{0}, r3_1{0};
    std::atomic<int> phase{0}, go{0};
};
// No case clears this, yet they expect counts such as runs == 1, so each isolated body has to
// start with it at zero.
Seen g_seen;

// Counts its runs in its own local store and tells what the store and r3 held.
uint64_t observing_task(SpuContext* c) {
    // This is the value from before the run: a fresh store gives 0, and a store kept from one
    // earlier run gives 1.
    const uint32_t n = spu_ls_read32(c, kCounterLs);
    g_seen.counter = n;
    g_seen.syscall_word = spu_ls_read32(c, SPURS_LS_SYSCALL_ADDRESS);
    g_seen.r3_0 = c->gpr[3][0];
    g_seen.r3_1 = c->gpr[3][1];
    ls_store32(c->ls, kCounterLs, n + 1);
    g_seen.runs++;
    return 0;
}

// Holds the serial lock until the case lets it go, then waits for its signal.
uint64_t serial_task(SpuContext* c) {
    // Tells the case that the task is inside its run, where the lock should be held. The task then
    // stays here until go is set, which gives the case time to test the lock.
    g_seen.phase = 1;
    test_wait_until([] { return g_seen.go.load() == 1; });
    // The first word of r3 selects the system call. The call returns once the wait is over, so
    // runs goes up only after that.
    c->gpr[3][0] = SPURS_CALL_WAIT_SIGNAL;
    spuop::call(c, SPURS_TASK_SYSCALL, kCode + 0x10);
    g_seen.runs++;
    return 0;
}

// Building one registers the function, so it has to exist before run() can find the image. It
// keeps the ELF bytes because run() passes the same bytes again, and these lead to the registered
// fingerprint. An answer of 1 from run() means that the task was started.
struct Dispatch {
    std::vector<uint8_t> elf;
    Dispatch(int pad, SpuLiftedFn fn, int32_t image) : elf(program(pad)) {
        spu_workload_register_img(spu_image_fingerprint(elf.data(), elf.size()), fn, image, "switch case");
    }
    uint32_t run(uint32_t ts, uint32_t argument = 0) const {
        return spu_workload_dispatch_async(ts, kTask, elf.data(), static_cast<uint32_t>(elf.size()),
                                           argument);
    }
};

// True once no task thread is left, false if the wait gives up first. It would also be true if
// nothing had ever started, so the cases check the answer of run() before it.
bool all_ended() {
    return test_wait_until([] { return spurs_task_threads_running() == 0; });
}

// A kept store carries the task's state into its next run, which does not load the ELF again.
TEST(SpursTaskSwitch, APersistentStoreIsKeptBetweenRuns) {
    RUN_ISOLATED(({{"ZNB_PERSIST_LS", "1"}}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        const Dispatch d(41, observing_task, 3941);
        // One capture spans both runs, because the first-load line belongs to the first and the
        // REUSE line to the second.
        testing::internal::CaptureStdout();
        for (uint32_t run = 0; run < 2; run++) {
            ISO_CHECK(d.run(ts) == 1);
            ISO_CHECK(all_ended());
            // Run 0 finds 0 and leaves 1 behind. Run 1 finds that 1 only if the store was kept.
            ISO_CHECK(g_seen.counter == run);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        char first[96], again[96];
        std::snprintf(first, sizeof first, "[persist-ls] taskset=0x%08X task=%u image=3941 first load", ts,
                      kTask);
        std::snprintf(again, sizeof again,
                      "[persist-ls] taskset=0x%08X task=%u image=3941 REUSE (state retained)", ts, kTask);
        ISO_CHECK(out.find(first) != std::string::npos);
        ISO_CHECK(out.find(again) != std::string::npos);
        return true;
    });
}

// Without the switch each run has a fresh store.
TEST(SpursTaskSwitch, WithoutTheSwitchEachRunIsFresh) {
    RUN_ISOLATED(({{"ZNB_PERSIST_LS", nullptr}}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        const Dispatch d(42, observing_task, 3942);
        for (uint32_t run = 0; run < 2; run++) {
            ISO_CHECK(d.run(ts) == 1);
            ISO_CHECK(all_ended());
            // The first run left 1 at the counter's address, so a 0 in the second run shows that
            // the store was not carried over.
            ISO_CHECK(g_seen.counter == 0);
        }
        return true;
    });
}

// A running task holds the serial lock and lets it go while it waits for its signal.
TEST(SpursTaskSwitch, TheSerialLockIsHeldByARunAndFreeDuringAWait) {
    RUN_ISOLATED(({{"ZNB_SPU_SERIAL", "1"}}), [&] {
        Instance a;
        // Makes a counted second last 60000 ms, so that the wait does not reach its limit before
        // the case sends the signal.
        spurs_set_waits(1, 60000, 1);
        const uint32_t ts = a.scratch(0x2000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        const Dispatch d(43, serial_task, 3943);
        ISO_CHECK(d.run(ts) == 1);
        ISO_CHECK(test_wait_until([] { return g_seen.phase.load() == 1; }));
        // Has to come before go is set: until then the task sits in its run with the lock held, so
        // taking it must fail.
        ISO_CHECK(!spurs_spu_serial_try_take());
        g_seen.go = 1;
        ISO_CHECK(test_wait_until([] { return spurs_parked_count() == 1; }));
        ISO_CHECK(spurs_spu_serial_try_take());
        spurs_spu_serial_give();
        // The signal must name the taskset and task number used by the dispatch. The task counts
        // its run only after the wait returns, so runs == 1 below shows that it got past the wait.
        spurs_task_signal(ts, kTask);
        ISO_CHECK(all_ended());
        ISO_CHECK(g_seen.runs == 1);
        ISO_CHECK(spurs_spu_serial_try_take()); // given back at the end
        spurs_spu_serial_give();
        return true;
    });
}

// ZNB_TASK_DELAY = 2 sleeps two (shortened) seconds before the run.
TEST(SpursTaskSwitch, ADelayComesBeforeTheRun) {
    RUN_ISOLATED(({{"ZNB_TASK_DELAY", "2"}}), [&] {
        Instance a;
        // Shortens the delay's unit to 5 ms, which has to happen before the dispatch. The switch
        // value 2 then gives the total of 10 ms checked below. That total is the delay's own count
        // and not a clock reading, so a slow machine does not change it.
        spurs_waits().task_delay_unit_ms = 5;
        const uint32_t ts = a.scratch(0x2000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        const Dispatch d(44, observing_task, 3944);
        ISO_CHECK(d.run(ts) == 1);
        ISO_CHECK(all_ended());
        ISO_CHECK(g_seen.runs == 1);
        ISO_CHECK(spurs_task_delay_total_ms() == 10);
        return true;
    });
}

// ZNB_NO_TASKSET: no task context, so r3 carries the marker and the argument.
TEST(SpursTaskSwitch, NoTaskContextWhenSwitchedOff) {
    RUN_ISOLATED(({{"ZNB_NO_TASKSET", "1"}}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000), argument = a.scratch(0x8000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        std::memset(vm_base + argument, 0, 0x40);
        const Dispatch d(45, observing_task, 3945);
        testing::internal::CaptureStdout();
        ISO_CHECK(d.run(ts, argument) == 1);
        ISO_CHECK(all_ended());
        const std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(out.find("[taskset] built SpursTasksetContext") == std::string::npos);
        // Without a context nothing was put at the system-call address, so the task reads 0 there.
        // The first word of r3 holds the marker instead, and the second the argument's guest
        // address.
        ISO_CHECK(g_seen.syscall_word == 0);
        ISO_CHECK(g_seen.r3_0 == 0x00400000u && g_seen.r3_1 == argument);
        return true;
    });
}

// One 16-byte lane in guest memory is a ticket followed by seven 16-bit values. The after values
// are what those seven become once the lane has advanced.
struct Lane {
    uint16_t ticket;
    uint16_t before[7], after[7];
};
// A value below its ticket is raised to it, and an equal or higher one stays: with ticket 5, 3
// becomes 5 and 7 remains. The comparison is unsigned, so 0xFFFF stays under ticket 5. Ticket 0
// changes nothing, and ticket 0xFFFF raises everything. The lane with 0x100 has values on both
// sides of a byte boundary, such as 0xFF and 0x101, so comparing single bytes or swapped ones
// would fail.
constexpr Lane kLanes[] = {
    {5, {3, 0xFFFF, 5, 7, 0, 4, 1}, {5, 0xFFFF, 5, 7, 5, 5, 5}},
    {0, {0, 1, 0xFFFF, 2, 0, 0, 9}, {0, 1, 0xFFFF, 2, 0, 0, 9}},
    {0xFFFF, {0, 0xFFFE, 0xFFFF, 1, 2, 3, 4}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {0x100, {0xFF, 0x100, 0x101, 0xFFFF, 0, 0x80, 0x200}, {0x100, 0x100, 0x101, 0xFFFF, 0x100, 0x100, 0x200}},
};

// The lanes start 0x40 into the block and take 16 bytes each, with the ticket first. Value 3 of
// lane 2 lies at 0x40 + 0x20 + 2 + 6 = 0x68, and the last lane ends at 0x80.
void put_lanes(uint32_t sync) {
    for (uint32_t l = 0; l < 4; l++) {
        const uint32_t at = sync + 0x40 + 16 * l;
        spurs::store<uint16_t>(at, kLanes[l].ticket);
        for (int k = 0; k < 7; k++)
            spurs::store<uint16_t>(at + 2 + 2 * k, kLanes[l].before[k]);
    }
}
// Compares all 28 values with one side of the table, so a partly advanced block matches neither.
// The tickets themselves are not compared.
bool lanes_advanced(uint32_t sync, bool advanced) {
    for (uint32_t l = 0; l < 4; l++)
        for (int k = 0; k < 7; k++)
            if (load16(sync + 0x40 + 16 * l + 2 + 2 * k) !=
                (advanced ? kLanes[l].after[k] : kLanes[l].before[k]))
                return false;
    return true;
}

// Calls the advance directly, with no switch and no task, so it tests the rule for the lanes apart
// from the wait that applies it below.
TEST(SpursTaskSwitch, SyncLanesAdvanceToTheirTickets) {
    Instance a;
    const uint32_t sync = a.scratch(0x9000);
    put_lanes(sync);
    spurs_sync_advance(sync);
    EXPECT_TRUE(lanes_advanced(sync, true));
}

// With ZNB_SYNC_ACK and SPU_ATOM_EA a task's wait advances the lanes of that line, and says so.
TEST(SpursTaskSwitch, AWaitAcknowledgesTheSyncBlock) {
    const uint32_t sync = 0x31F00000; // outside every case's area
    char ea[16];
    // The switch takes text, so the address is written as eight hex digits without a prefix, here
    // "31F00000". The buffer is outside the isolated body because the settings only point to it.
    std::snprintf(ea, sizeof ea, "%08X", sync);
    RUN_ISOLATED(({{"ZNB_SYNC_ACK", "1"}, {"SPU_ATOM_EA", ea}}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000);
        put_lanes(sync);
        // Sent before the wait, so that the wait has a signal to find and need not run to its
        // limit.
        spurs_task_signal(ts, 1);
        testing::internal::CaptureStdout();
        spurs_task_wait_signal(ts, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        char want[64];
        std::snprintf(want, sizeof want, "[sync-ack] lanes advanced to tickets (sync=0x%08X)", sync);
        ISO_CHECK(out.find(want) != std::string::npos);
        ISO_CHECK(lanes_advanced(sync, true));
        return true;
    });
}

// The block's address is still set and only ZNB_SYNC_ACK is absent, so unchanged lanes are due to
// that switch alone. The block lies 0x100 above that of the case before, clear of its lanes.
TEST(SpursTaskSwitch, WithoutTheSwitchTheSyncBlockStays) {
    const uint32_t sync = 0x31F00100;
    char ea[16];
    std::snprintf(ea, sizeof ea, "%08X", sync);
    RUN_ISOLATED(({{"ZNB_SYNC_ACK", nullptr}, {"SPU_ATOM_EA", ea}}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000);
        put_lanes(sync);
        spurs_task_signal(ts, 1);
        spurs_task_wait_signal(ts, 1);
        ISO_CHECK(lanes_advanced(sync, false));
        return true;
    });
}

// An image 3 task's argument is a work descriptor: dumped, with what its guest pointers point to.
TEST(SpursTaskImage, Image3DescribesItsWorkDescriptor) {
    RUN_ISOLATED(({}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000), desc = a.scratch(0x8000), target = a.scratch(0xA000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        // The whole 256-byte descriptor is cleared, so the three words put below are the only ones
        // that could be followed.
        std::memset(vm_base + desc, 0, 0x100);
        std::memset(vm_base + target, 0, 0x60);
        put_be32(desc + 0x08, target);
        put_be32(desc + 0x0C, 0x60000000); // outside guest data: not followed
        put_be32(desc + 0x10, 0x1234);     // a small value: not followed
        put_be32(target + 0x50, 0xCAFE);
        // The image number 3 is what brings the description. The next case runs the same function
        // under another number and expects none.
        const Dispatch d(46, observing_task, 3);
        testing::internal::CaptureStdout();
        ISO_CHECK(d.run(ts, desc) == 1);
        ISO_CHECK(all_ended());
        const std::string out = testing::internal::GetCapturedStdout();
        char head[64], row[128];
        std::snprintf(head, sizeof head, "[bink-desc] arg=0x%08X 256B work-descriptor:\n   +000:", desc);
        std::snprintf(row, sizeof row,
                      "  [desc+08]=0x%08X -> +00:00000000 +40:00000000 +50:0000CAFE(gate) +54:00000000\n",
                      target);
        ISO_CHECK(out.find(head) != std::string::npos);
        ISO_CHECK(out.find(row) != std::string::npos);
        // Three descriptor words are non-zero but only the one at +08 is followed, so there must
        // be exactly one row.
        ISO_CHECK(count_lines_with(out, "[desc+") == 1);
        return true;
    });
}

// Other images do not describe their argument.
TEST(SpursTaskImage, OtherImagesDoNotDescribe) {
    RUN_ISOLATED(({}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000), desc = a.scratch(0x8000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        std::memset(vm_base + desc, 0, 0x100);
        const Dispatch d(47, observing_task, 3947);
        testing::internal::CaptureStdout();
        // Checking that the task started and ended matters here: otherwise the missing text could
        // simply mean that nothing had run.
        ISO_CHECK(d.run(ts, desc) == 1);
        ISO_CHECK(all_ended());
        ISO_CHECK(testing::internal::GetCapturedStdout().find("[bink-desc]") == std::string::npos);
        return true;
    });
}

} // namespace
