// The watchdog: twice after start it looks whether frames are being presented and, when they are
// not, writes the thread report.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "src/core/diag/report.h"
#include "src/core/diag/watchdog.h"
#include "src/core/live_draw_slots.h"
#include "src/core/process/env.h"

namespace {

constexpr int kFirstDefault = 8, kSecondDefault = 15;
constexpr int kLookMs = 500;

std::atomic<uint32_t> g_default_frames{0};

// Frames of either renderer: only one of the two counts moves in a run.
uint32_t frames_presented() {
    return core_ld_frame_number() + g_default_frames.load(std::memory_order_relaxed);
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void check(int at_seconds, bool always) {
    uint32_t c1 = frames_presented();
    sleep_ms(kLookMs);
    uint32_t c2 = frames_presented();
    char label[64];
    std::snprintf(label, sizeof label, "%ds sample", at_seconds);
    if (!always && c2 > c1) {
        diag_report_printf("[WATCHDOG] %ds: %u frames presented in the last 0.5 s, no sample (WATCHDOG_ALWAYS=1 samples "
                           "anyway)\n",
                           at_seconds, c2 - c1);
        return;
    }
    diag_thread_report(label);
}

} // namespace

void watchdog_note_frame_presented() {
    g_default_frames.fetch_add(1, std::memory_order_relaxed);
}

WatchdogTimes watchdog_times(const char* at) {
    int first = 0, second = 0;
    if (at && std::sscanf(at, "%d,%d", &first, &second) == 2 && first > 0 && second > first) return {first, second};
    return {kFirstDefault, kSecondDefault};
}

void watchdog_thread(void*) {
    WatchdogTimes t = watchdog_times(env_get("WATCHDOG_AT"));
    bool always = env_get("WATCHDOG_ALWAYS") != nullptr;
    sleep_ms(t.first * 1000L - kLookMs);
    check(t.first, always);
    sleep_ms((t.second - t.first) * 1000L - kLookMs);
    check(t.second, always);
}
