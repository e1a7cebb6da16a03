#pragma once
// What the hook unit's tests share: semaphore records in a chosen state, captured log lines, short
// waits, and the unit's thread and key-read state put back between cases.
#include <functional>
#include <mutex>
#include <string>

#include "src/core/calls/game_library.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "test_support.h"

// The mode manager's record, in guest memory the cases own.
constexpr uint32_t kManager = 0x10061000;

// A semaphore record in a given state; tests put it back as free.
inline void fake_sem(uint32_t id, bool active, int32_t value, int32_t waiters) {
    Lv2Semaphore& s = lv2_semaphore_table[id - 1];
    std::lock_guard<std::mutex> hold(s.lock);
    s.active.store(active);
    s.value.store(value);
    s.waiters = waiters;
}

inline std::string capturing(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

inline void hook_test_fast_waits() {
    HookWaits fast;
    fast.takeover_limit_ms = 20;
    fast.takeover_round_ms = 1;
    fast.second_ms = 1;
    fast.side_limit_ms = 5;
    hook_set_waits(fast);
}

// No take-over yet, no key-read or drain state, no stall, no exit, default settings.
inline void hook_test_reset_unit() {
    FrameBoundaryContext& f = hook_fbc;
    f.main_tid = -1;
    f.lockstep_on = 0;
    f.pads_taken = 0;
    f.main_loop_frames = f.takeover_frame = 0;
    f.start_mode = 0; // a start-mode case would hold every later boundary before its take-over
    f.start_frame = 0;
    f.keyread_stopped = 0;
    f.keyread_in_wait = f.keyread_waits = f.keyread_wakes = 0;
    f.keyread_posts_in_flight = f.keyread_posts_dropped = 0;
    f.side_drain_sem = 0;
    f.parked_main = nullptr;
    f.stall_ms = f.stalls = 0;
    f.exit_latch = 0;
    hook_parse_drain("", f.drain);
    for (uint8_t& w : f.drain_waited)
        w = 0;
    hook_settings = NetHookSettings{};
}

// A bound game library of one function at 0x10000 and none of the game's own: every detour of a
// game address is refused. The library bound before comes back when it ends.
struct TestLibraryWithoutGame {
    static void none(PpuContext*) {}
    PpuGameLibrary saved = ppu_game;
    PpuLiftedFunction row{0x10000, 0, none, 0};
    void bind() {
        ppu_game = {};
        ppu_game.table = &row;
        ppu_game.count = 1;
    }
    ~TestLibraryWithoutGame() { ppu_game = saved; }
};
