// The frame timing log on a system-call table of fakes and the flip override called directly, in
// isolated runs: its overrides and wrappers stay for the life of a process.
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "display/perf_log.h"
#include "host/thread.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_time.h"
#include "test_support.h"

namespace {

constexpr uint64_t kMainTid = 0x1000001, kOtherTid = 0x1000002;
constexpr uint32_t kFrameSemaphore = 0x42, kOtherSemaphore = 0x43;
constexpr uint32_t kSceneWordAt = 0x10532E00, kSceneMatch = 3;

// Busy for `us` microseconds of the counter (a wait as the log measures it) and, within a bound,
// of this thread's processor time, so the thread counts as busy on a loaded machine too.
void spin_us(int64_t us) {
    constexpr int64_t kCpuWaitBound = 100;
    uint64_t clock = host_thread_cpu_clock_self();
    int64_t cpu_end = host_thread_cpu_time_us(clock) + us, now = lv2_qpc_now();
    int64_t end = now + us * lv2_qpc_frequency() / 1000000, bound = now + kCpuWaitBound * (end - now);
    while (lv2_qpc_now() < end || (host_thread_cpu_time_us(clock) < cpu_end && lv2_qpc_now() < bound)) {
    }
    host_thread_cpu_clock_release(clock);
}

int64_t fake_wait(PpuContext*, Lv2SyscallTable*) {
    spin_us(300);
    return 0;
}

// The stand-in's words as the log reads them.
void game_words(uint32_t frame) {
    vm_write32(PERF_FRAME_SEMAPHORE_ADDR, kFrameSemaphore);
    vm_write32(kSceneWordAt, kSceneMatch);
    vm_write32(PERF_SCENE_POINTER_ADDR, kSceneWordAt);
    vm_write32(PERF_SIMULATION_ADDR, frame);
}

struct PerfRun {
    Lv2SyscallTable table{};
    PpuContext main = test_guest_context(kMainTid), other = test_guest_context(kOtherTid);
    // One file per case: the shards of this program run at once and must not share it.
    std::string path = testing::TempDir() + "perf_log_" +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    bool started = false;
    PerfRun() {
        for (uint32_t n : {SYS_SEMAPHORE_WAIT, SYS_COND_WAIT, SYS_LWCOND_WAIT, SYS_MUTEX_LOCK,
                           SYS_EVENT_QUEUE_RECEIVE, SYS_TIMER_USLEEP})
            table.entry[n] = fake_wait;
        started = perf_log_start(path.c_str());
        perf_log_wrap_syscalls(&table);
    }
    ~PerfRun() {
        perf_log_close();
        std::remove(path.c_str());
    }
    int64_t call(PpuContext* ctx, uint32_t number, uint64_t r3 = 0) {
        ctx->gpr[3] = r3;
        return table.entry[number](ctx, &table);
    }
    void flip(PpuContext* ctx) {
        ctx->gpr[3] = 0;
        ctx->gpr[4] = 0;
        perf_log_flip(ctx);
    }
    std::vector<std::string> lines() {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

TEST(PerfLog, LinesWithTheGamesWords) {
    RUN_ISOLATED({}, [] {
        PerfRun run;
        ISO_CHECK(run.started);
        game_words(0);
        run.flip(&run.main); // names the main thread
        // Frame 1: a frame-semaphore wait and an event-queue receive; frame 2: another semaphore
        // and a timer sleep. The other thread's calls and flips count nothing.
        game_words(1);
        run.call(&run.main, SYS_SEMAPHORE_WAIT, kFrameSemaphore);
        run.call(&run.main, SYS_EVENT_QUEUE_RECEIVE);
        run.call(&run.other, SYS_COND_WAIT);
        run.flip(&run.other);
        run.flip(&run.main);
        game_words(2);
        run.call(&run.main, SYS_SEMAPHORE_WAIT, kOtherSemaphore);
        ISO_CHECK(perf_log.waits[PERF_WAIT_SEM] > 0);
        run.call(&run.main, SYS_TIMER_USLEEP);
        vm_write32(PERF_SCENE_POINTER_ADDR, 0); // no scene: logs 0
        run.flip(&run.main);
        perf_log_close();
        std::vector<std::string> lines = run.lines();
        ISO_CHECK(lines.size() == 2);
        const std::regex line(
            "f ([0-9]+) e [0-9]+\\.[0-9]{3} t [0-9]+\\.[0-9]{2} dt [0-9]+\\.[0-9]{3} cyc [0-9]+\\.[0-9]{2} "
            "busy "
            "[0-9]+\\.[0-9]{3} sem ([0-9]+\\.[0-9]{3}) flip 0\\.000 cond 0\\.000 lwcond 0\\.000 mutex "
            "0\\.000 eq "
            "([0-9]+\\.[0-9]{3}) sleep ([0-9]+\\.[0-9]{3}) sim ([0-9]+) scene ([0-9A-F]{8})");
        std::smatch m;
        ISO_CHECK(std::regex_match(lines[0], m, line));
        ISO_CHECK(m[1] == "1" && std::stod(m[2]) >= 0.2 && std::stod(m[3]) >= 0.2 && m[4] == "0.000");
        ISO_CHECK(m[5] == "1" && m[6] == "00000003");
        ISO_CHECK(std::regex_match(lines[1], m, line));
        ISO_CHECK(m[1] == "2" && m[2] == "0.000" && m[3] == "0.000" && std::stod(m[4]) >= 0.2);
        ISO_CHECK(m[5] == "2" && m[6] == "00000000");
        return true;
    });
}

TEST(PerfLog, SummariesListBusyThreadsFromTheSecondOn) {
    RUN_ISOLATED_MATCHING({}, "\\[perf\\] frame log on, main thread 16777217, TSC ", [] {
        PerfRun run;
        // A busy guest thread: the test's own thread, which spins in every wait.
        Lv2PpuThread& busy = lv2_thread_table[5];
        busy.context.tid = 0x1000005;
        std::snprintf(busy.name, sizeof busy.name, "busy");
        busy.host_cpu_clock = host_thread_cpu_clock_self();
        busy.state = LV2_THREAD_JOINABLE;
        game_words(0);
        testing::internal::CaptureStderr();
        run.flip(&run.main);
        for (uint64_t f = 1; f <= 2 * PERF_SUMMARY_FRAMES; f++) {
            run.call(&run.main, SYS_LWCOND_WAIT);
            run.flip(&run.main);
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::fputs(err.c_str(), stderr);
        busy.state = LV2_THREAD_FREE;
        host_thread_cpu_clock_release(busy.host_cpu_clock);
        const std::regex summary(
            "\\[perf\\] frames 1\\.\\.300: [0-9]+\\.[0-9] fps, frame ms p50 [0-9.]+ p95 [0-9.]+ "
            "p99 [0-9.]+ max [0-9.]+; main busy ms p50 [0-9.]+ p95 [0-9.]+\n");
        ISO_CHECK(std::regex_search(err, summary));
        ISO_CHECK(err.find("[perf] frames 301..600: ") != std::string::npos);
        size_t threads = err.find("[perf] guest thread cpu ms/frame: [16777221 busy ");
        ISO_CHECK(threads != std::string::npos && threads > err.find("[perf] frames 1..300"));
        ISO_CHECK(count_lines_with(err, "[perf] guest thread cpu ms/frame:") == 1);
        return true;
    });
}

TEST(PerfLog, FileEndsWithTheLastFrame) {
    RUN_ISOLATED({}, [] {
        PerfRun run;
        game_words(0);
        for (int f = 0; f <= 320; f++)
            run.flip(&run.main);
        perf_log_close();
        run.flip(&run.main); // after the end: nothing more is written
        std::vector<std::string> lines = run.lines();
        ISO_CHECK(lines.size() == 320);
        ISO_CHECK(lines.back().rfind("f 320 ", 0) == 0);
        return true;
    });
}

TEST(PerfLog, NothingWithoutAFile) {
    RUN_ISOLATED_MATCHING({}, "\\[perf\\] cannot open /nonexistent/folder/perf.log", [] {
        uint32_t before = hle_ctx_registered_count();
        ISO_CHECK(!perf_log_start("/nonexistent/folder/perf.log"));
        ISO_CHECK(!perf_log_start(""));
        ISO_CHECK(!perf_log_start(nullptr));
        ISO_CHECK(hle_ctx_registered_count() == before);
        Lv2SyscallHandler before_wait = lv2_syscall_table.entry[SYS_SEMAPHORE_WAIT];
        perf_log_syscalls_filled(); // no log: the kernel's table stays as it is
        ISO_CHECK(lv2_syscall_table.entry[SYS_SEMAPHORE_WAIT] == before_wait);
        return true;
    });
}

TEST(PerfLog, GuestWordsOutsideMemoryReadZero) {
    test_guest_memory();
    for (uint32_t addr : {0u, 0xFFFCu, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_EQ(perf_guest_word(addr), 0u) << addr;
    vm_write32(0x10532E00, 7);
    EXPECT_EQ(perf_guest_word(0x10532E00), 7u);
}

} // namespace
