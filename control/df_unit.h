#pragma once
// The match driver's unit: whether it runs, its settings (read once at start-up) and the words the
// frame-boundary detector and the pad override share across threads.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "src/core/syscall/syscall_table.h"

constexpr uint16_t DF_BUTTON_SELECT = 0x0001, DF_BUTTON_START = 0x0008, DF_BUTTON_UP = 0x0010,
                   DF_BUTTON_RIGHT = 0x0020, DF_BUTTON_DOWN = 0x0040, DF_BUTTON_LEFT = 0x0080,
                   DF_BUTTON_TRIANGLE = 0x1000, DF_BUTTON_CIRCLE = 0x2000, DF_BUTTON_CROSS = 0x4000,
                   DF_BUTTON_SQUARE = 0x8000;
constexpr uint16_t DF_DPAD = 0x00F0;

struct DfConfig {
    bool fast_boot = false;
    bool reset = true;
    bool select_restart_inplace = false;
    bool skip = true;
    uint16_t skip_button = DF_BUTTON_START;
    uint16_t alt_button = DF_BUTTON_CIRCLE;
    bool hold = true;
    uint32_t stage_wait = 30;
    uint32_t leave_phase = 10;
    int32_t pick = 0;
    std::string rules;
    bool fresh = true;
    uint32_t fresh_at = 30;
    bool reader_guard = true;
    bool fresh_log = false;
    uint32_t stuck_seconds = 60, select_stuck_seconds = 10;
    bool trace = false;
    std::string fight_file;
    std::string status_file;
    std::string result_file;
};

struct DfUnit {
    bool active = false;
    bool armed = false;
    bool persistent = false;
    bool replay = false;
    bool netplay_driven = false;
    std::atomic<uint32_t> frame{0};
    std::atomic<uint32_t> hook_installed{0};
    Lv2SyscallHandler previous_wait = nullptr;
    std::atomic<uint16_t> held[2]{};
    std::atomic<uint32_t> held_mask{0};
    std::FILE* log = nullptr;
    // The frame clock of the last per-frame hook run: one run a game frame, whichever path calls.
    uint64_t last_clock = 0;
    bool ran_once = false;
    uint32_t hook_slow_logs = 0;
    // The per-frame hook's run: whether one is under way, and when its first real work began.
    bool in_hook = false;
    // The mode probe's last current mode, next mode and mode object (kept in checkpoints).
    uint32_t probe_mode = 0, probe_next = 0, probe_object = 0;
    int64_t work_start_ms = -1;
};

extern DfConfig df_config;
// A test program's seam: no "[df]" lines on standard error (the frame log still takes them).
extern bool fight_log_quiet;
extern DfUnit df_unit;
