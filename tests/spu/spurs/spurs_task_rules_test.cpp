#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "spu/fingerprint.h"
#include "spu/lv2_runner.h"
#include "spu/mfc_diag.h"
#include "spu/spu_test_support.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/task_image22.h"
#include "spu/spurs/task_switches.h"
#include "spu/spurs/tasks.h"
#include "spu/spurs/taskset.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

constexpr uint32_t kCode = 0x4000;
constexpr uint32_t kCounterLs = 0x3F800;
constexpr uint32_t kTask = 3;

// An SPU program of its own fingerprint (`pad` nops), for a translated stand-in to register.
std::vector<uint8_t> program(int pad) {
    title::SpuAssembler a(kCode);
    for (int i = 0; i < pad; i++)
        a.emit(0x40200000);
    a.stop(0);
    return title::spu_elf_build(kCode, {{kCode, a.bytes(), static_cast<uint32_t>(a.bytes().size()), 5}});
}

constexpr uint32_t kSeenFrom = 0x2700, kSeenBytes = 0x900;

struct SeenTask {
    std::atomic<uint32_t> runs{0}, counter{0}, syscall_word{0}, r3_0{0}, r3_1{0};
    std::atomic<int> phase{0}, go{0};
    std::atomic<uint32_t> work_on_run{0}; // the run that makes image 22's work seen (0: none)
    uint8_t ls[kSeenBytes];               // the task context's part of the last run's store
};
SeenTask g_seen_task;

// Counts its runs in its own local store and tells what the store and r3 held.
uint64_t observing_task(SpuContext* c) {
    const uint32_t n = spu_ls_read32(c, kCounterLs);
    g_seen_task.counter = n;
    g_seen_task.syscall_word = spu_ls_read32(c, SPURS_LS_SYSCALL_ADDRESS);
    g_seen_task.r3_0 = c->gpr[3][0];
    g_seen_task.r3_1 = c->gpr[3][1];
    ls_store32(c->ls, kCounterLs, n + 1);
    std::memcpy(g_seen_task.ls, c->ls + kSeenFrom, kSeenBytes);
    if (++g_seen_task.runs == g_seen_task.work_on_run)
        std::atomic_ref<uint32_t>(spu_img22_big_get_seen).store(1);
    return 0;
}

// Holds the serial lock until the case lets it go, then waits for its signal.
uint64_t serial_task(SpuContext* c) {
    g_seen_task.phase = 1;
    test_wait_until([] { return g_seen_task.go.load() == 1; });
    c->gpr[3][0] = SPURS_CALL_WAIT_SIGNAL;
    spuop::call(c, SPURS_TASK_SYSCALL, kCode + 0x10);
    g_seen_task.runs++;
    return 0;
}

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

bool all_ended() {
    return test_wait_until([] { return spurs_task_threads_running() == 0; });
}

// An instance with one taskset and a zeroed argument area.
struct Case {
    Instance a;
    uint32_t ts = a.scratch(0x2000), argument = a.scratch(0x8000);
    bool made = cellSpursCreateTaskset(a.in, ts, 0) == 0;
    Case() { std::memset(vm_base + argument, 0, 0x100); }
};

// Runs the task to its end and answers what it printed, or "!" when it did not start or end.
std::string run_told(const Dispatch& d, uint32_t ts, uint32_t argument = 0) {
    testing::internal::CaptureStdout();
    const bool ok = d.run(ts, argument) == 1 && all_ended();
    std::string out = testing::internal::GetCapturedStdout();
    return ok ? out : "!";
}

// A kept store carries the task's state into its next run, which does not load the ELF again.
TEST(SpursTaskSwitch, APersistentStoreIsKeptBetweenRuns) {
    RUN_ISOLATED(({{"ZNB_PERSIST_LS", "1"}}), [&] {
        Case k;
        ISO_CHECK(k.made);
        const uint32_t ts = k.ts;
        const Dispatch d(41, observing_task, 3941);
        testing::internal::CaptureStdout();
        for (uint32_t run = 0; run < 2; run++) {
            ISO_CHECK(d.run(ts) == 1);
            ISO_CHECK(all_ended());
            ISO_CHECK(g_seen_task.counter == run);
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
        Case k;
        ISO_CHECK(k.made);
        const uint32_t ts = k.ts;
        const Dispatch d(42, observing_task, 3942);
        for (uint32_t run = 0; run < 2; run++) {
            ISO_CHECK(d.run(ts) == 1);
            ISO_CHECK(all_ended());
            ISO_CHECK(g_seen_task.counter == 0);
        }
        return true;
    });
}

// A running task holds the serial lock and lets it go while it waits for its signal.
TEST(SpursTaskSwitch, TheSerialLockIsHeldByARunAndFreeDuringAWait) {
    RUN_ISOLATED(({{"ZNB_SPU_SERIAL", "1"}}), [&] {
        Instance a;
        spurs_set_waits(1, 60000, 1);
        const uint32_t ts = a.scratch(0x2000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        const Dispatch d(43, serial_task, 3943);
        ISO_CHECK(d.run(ts) == 1);
        ISO_CHECK(test_wait_until([] { return g_seen_task.phase.load() == 1; }));
        ISO_CHECK(!spurs_spu_serial_try_take());
        g_seen_task.go = 1;
        // Parked just before the wait lets the lock go.
        ISO_CHECK(test_wait_until([] { return spurs_parked_count() == 1; }));
        ISO_CHECK(test_wait_until([] { return spurs_spu_serial_try_take(); }));
        spurs_spu_serial_give();
        spurs_task_signal(ts, kTask);
        ISO_CHECK(all_ended());
        ISO_CHECK(g_seen_task.runs == 1);
        ISO_CHECK(spurs_spu_serial_try_take()); // given back at the end
        spurs_spu_serial_give();
        return true;
    });
}

// ZNB_TASK_DELAY = 2 sleeps two (shortened) seconds before the run.
TEST(SpursTaskSwitch, ADelayComesBeforeTheRun) {
    RUN_ISOLATED(({{"ZNB_TASK_DELAY", "2"}}), [&] {
        Instance a;
        spurs_waits().task_delay_unit_ms = 5;
        const uint32_t ts = a.scratch(0x2000);
        ISO_CHECK(cellSpursCreateTaskset(a.in, ts, 0) == 0);
        const Dispatch d(44, observing_task, 3944);
        ISO_CHECK(d.run(ts) == 1);
        ISO_CHECK(all_ended());
        ISO_CHECK(g_seen_task.runs == 1);
        ISO_CHECK(spurs_task_delay_total_ms() == 10);
        return true;
    });
}

// ZNB_NO_TASKSET: no task context, so r3 carries the marker and the argument.
TEST(SpursTaskSwitch, NoTaskContextWhenSwitchedOff) {
    RUN_ISOLATED(({{"ZNB_NO_TASKSET", "1"}}), [&] {
        Case k;
        ISO_CHECK(k.made);
        const uint32_t ts = k.ts, argument = k.argument;
        const Dispatch d(45, observing_task, 3945);
        const std::string out = run_told(d, ts, argument);
        ISO_CHECK(out != "!");
        ISO_CHECK(out.find("[taskset] built SpursTasksetContext") == std::string::npos);
        ISO_CHECK(g_seen_task.syscall_word == 0);
        ISO_CHECK(g_seen_task.r3_0 == 0x00400000u && g_seen_task.r3_1 == argument);
        return true;
    });
}

struct Lane {
    uint16_t ticket;
    uint16_t before[7], after[7];
};
constexpr Lane kLanes[] = {
    {5, {3, 0xFFFF, 5, 7, 0, 4, 1}, {5, 0xFFFF, 5, 7, 5, 5, 5}},
    {0, {0, 1, 0xFFFF, 2, 0, 0, 9}, {0, 1, 0xFFFF, 2, 0, 0, 9}},
    {0xFFFF, {0, 0xFFFE, 0xFFFF, 1, 2, 3, 4}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {0x100, {0xFF, 0x100, 0x101, 0xFFFF, 0, 0x80, 0x200}, {0x100, 0x100, 0x101, 0xFFFF, 0x100, 0x100, 0x200}},
};

void put_lanes(uint32_t sync) {
    for (uint32_t l = 0; l < 4; l++) {
        const uint32_t at = sync + 0x40 + 16 * l;
        spurs::store<uint16_t>(at, kLanes[l].ticket);
        for (int k = 0; k < 7; k++)
            spurs::store<uint16_t>(at + 2 + 2 * k, kLanes[l].before[k]);
    }
}
bool lanes_advanced(uint32_t sync, bool advanced) {
    for (uint32_t l = 0; l < 4; l++)
        for (int k = 0; k < 7; k++)
            if (load16(sync + 0x40 + 16 * l + 2 + 2 * k) !=
                (advanced ? kLanes[l].after[k] : kLanes[l].before[k]))
                return false;
    return true;
}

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
    std::snprintf(ea, sizeof ea, "%08X", sync);
    RUN_ISOLATED(({{"ZNB_SYNC_ACK", "1"}, {"SPU_ATOM_EA", ea}}), [&] {
        Instance a;
        const uint32_t ts = a.scratch(0x2000);
        put_lanes(sync);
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
        Case k;
        ISO_CHECK(k.made);
        const uint32_t ts = k.ts, desc = k.argument, target = k.a.scratch(0xA000);
        std::memset(vm_base + target, 0, 0x60);
        put_be32(desc + 0x08, target);
        put_be32(desc + 0x0C, 0x60000000); // outside guest data: not followed
        put_be32(desc + 0x10, 0x1234);     // a small value: not followed
        put_be32(target + 0x50, 0xCAFE);
        const Dispatch d(46, observing_task, 3);
        const std::string out = run_told(d, ts, desc);
        ISO_CHECK(out != "!");
        char head[64], row[128];
        std::snprintf(head, sizeof head, "[bink-desc] arg=0x%08X 256B work-descriptor:\n   +000:", desc);
        std::snprintf(row, sizeof row,
                      "  [desc+08]=0x%08X -> +00:00000000 +40:00000000 +50:0000CAFE(gate) +54:00000000\n",
                      target);
        ISO_CHECK(out.find(head) != std::string::npos);
        ISO_CHECK(out.find(row) != std::string::npos);
        ISO_CHECK(count_lines_with(out, "[desc+") == 1);
        return true;
    });
}

// Other images do not describe their argument.
TEST(SpursTaskImage, OtherImagesDoNotDescribe) {
    RUN_ISOLATED(({}), [&] {
        Case k;
        ISO_CHECK(k.made);
        const uint32_t ts = k.ts, desc = k.argument;
        const Dispatch d(47, observing_task, 3947);
        testing::internal::CaptureStdout();
        ISO_CHECK(d.run(ts, desc) == 1);
        ISO_CHECK(all_ended());
        ISO_CHECK(testing::internal::GetCapturedStdout().find("[bink-desc]") == std::string::npos);
        return true;
    });
}

uint32_t seen32(uint32_t ls) {
    const uint8_t* p = g_seen_task.ls + (ls - kSeenFrom);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool has(const std::string& text, const char* line) {
    return text.find(line) != std::string::npos;
}

// Without a last taskset an image 22 task gets the minimal plant: the system-call word and slots.
TEST(SpursTaskImage, Image22WithoutATasksetGetsTheMinimalPlant) {
    RUN_ISOLATED(({}), [&] {
        Instance a;
        const Dispatch d(48, observing_task, SPURS_IMAGE22);
        const std::string out = run_told(d, 0);
        ISO_CHECK(out != "!");
        ISO_CHECK(has(out, "[cri] HLE cri-task ctx (minimal plant): syscallAddr@0x27C4=0xA70\n"));
        ISO_CHECK(g_seen_task.syscall_word == SPURS_TASK_SYSCALL && seen32(0x27C0) == 0x100);
        const uint32_t slots[] = {0xFFFFFFFF, 0x400, 0x2700, 0x3000};
        for (uint32_t k = 0; k < 4; k++)
            ISO_CHECK(seen32(0x2FB0 + 4 * k) == slots[k]);
        ISO_CHECK(seen32(0x2840) == 0); // no module marker
        return true;
    });
}

// With a last taskset: the full context of that task, its marker, slots and the context word of
// WYLO_G1_CTX, and the argument's decode context dumped.
TEST(SpursTaskImage, Image22BuildsTheLastTasksContext) {
    RUN_ISOLATED(({{"WYLO_G1_CTX", "12345678"}}), [&] {
        Case k;
        ISO_CHECK(k.made);
        const uint32_t ts = k.ts, argument = k.argument;
        vm_base[argument + 0x11] = 0xAB;
        spurs_taskset_note_last(ts, 5);
        const Dispatch d(49, observing_task, SPURS_IMAGE22);
        const std::string out = run_told(d, ts, argument);
        ISO_CHECK(out != "!");
        char built[96], dump[64];
        std::snprintf(built, sizeof built,
                      "[cri] REAL SpursTasksetContext built from taskset 0x%08X task 5 (elf=0x0)", ts);
        std::snprintf(dump, sizeof dump, "[cri] eaContext=0x%08X 64B decode-context:\n     +00: 00",
                      argument);
        ISO_CHECK(has(out, built) && has(out, dump));
        ISO_CHECK(has(out, "\n     +10: 00 AB 00"));
        ISO_CHECK(std::memcmp(g_seen_task.ls + (0x2840 - kSeenFrom), "SPURSTASK MODULE", 16) == 0);
        ISO_CHECK(seen32(0x27D4) == 5 && seen32(0x27D0) == 0x1F && seen32(0x27BC) == ts);
        ISO_CHECK(seen32(0x2798) == 0x12345678u && seen32(0x279C) == 0x12345678u);
        ISO_CHECK(seen32(0x2FB4) == 0x400);
        return true;
    });
}

// WYLO_NO_CRI_CTX: no context at all; WYLO_CRI_WAKE wakes the event-flag waiters after the run.
TEST(SpursTaskImage, Image22WithoutAContextAndWithTheWake) {
    RUN_ISOLATED(({{"WYLO_NO_CRI_CTX", "1"}, {"WYLO_CRI_WAKE", "1"}}), [&] {
        Instance a;
        const Dispatch d(50, observing_task, SPURS_IMAGE22);
        const std::string out = run_told(d, 0);
        ISO_CHECK(out != "!");
        ISO_CHECK(!has(out, "[cri] HLE") && g_seen_task.syscall_word == 0);
        ISO_CHECK(has(out, "[cri] WYLO_CRI_WAKE: woke all event-flag waiters on cri completion\n"));
        return true;
    });
}

// WYLO_CRI_TASKSET: the policy module runs in the task's place and the task itself never does.
TEST(SpursTaskImage, Image22RunsThePolicyModuleInstead) {
    RUN_ISOLATED_MATCHING(({{"WYLO_CRI_TASKSET", "1"}}), "tsp_spu_func_00000A00 stub called", [&] {
        Instance a;
        const Dispatch d(51, observing_task, SPURS_IMAGE22);
        const std::string out = run_told(d, 0);
        ISO_CHECK(out != "!");
        ISO_CHECK(has(out, "[cri] WYLO_CRI_TASKSET: loaded taskset policy@0xA00"));
        ISO_CHECK(has(out, "[cri] taskset policy RETURNED rc=0\n"));
        ISO_CHECK(g_seen_task.runs == 0);
        return true;
    });
}

struct ResumeCase {
    uint32_t work_on_run, runs;
    const char* line;
};
constexpr ResumeCase kResumes[] = {
    {3, 3, "[cri] RESUME: cri task DECODED real video (attempt 1)\n"},
    {0, 401, "[cri] RESUME: no work-ready after 400 polls (PPU never marked work)\n"},
};

// WYLO_CRI_RESUME: the task runs again from a fresh load until its work is seen, 400 times at most.
TEST(SpursTaskImage, Image22RetriesUntilItsWorkArrives) {
    for (const ResumeCase& k : kResumes) {
        RUN_ISOLATED(({{"WYLO_CRI_RESUME", "1"}}), [&] {
            Instance a;
            spurs_waits().image22_retry_ms = 0;
            g_seen_task.work_on_run = k.work_on_run;
            const Dispatch d(52, observing_task, SPURS_IMAGE22);
            const std::string out = run_told(d, 0);
            ISO_CHECK(out != "!");
            ISO_CHECK(has(out, k.line));
            ISO_CHECK(g_seen_task.runs == k.runs);
            ISO_CHECK(g_seen_task.counter == 0); // each retry starts from a fresh store
            return true;
        });
    }
}

} // namespace
