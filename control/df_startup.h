#pragma once
// The match driver's frame: the start-up in the hooks' ordered list, its settings, the log, the
// three overrides, the frame-boundary detector with the per-frame hook, and the held pads.
#include <cstdint>

#include "src/core/calls/ppu_context.h"
#include "src/core/syscall/syscall_table.h"

constexpr uint32_t NID_SYSUTIL_REGISTER_CALLBACK = 0x9d98afa0;
constexpr int DF_SLOT_SEM_WAIT = 92;
constexpr uint32_t DF_MANAGER_POLL_EVERY = 30, DF_CLOCK_LOG_EVERY = 60;
constexpr double DF_SLOW_HOOK_MS = 50.0;
constexpr uint32_t DF_SLOW_HOOK_LINES = 10;

// The start-up step: decides whether the unit is active and armed and registers the overrides.
void fight_df_startup();
// Reads the settings (once, from the start-up).
void fight_driver_config();
void fight_log_line(const char* text);
bool fight_driver_armed();
bool fight_netplay_driven();
void fight_set_held_pad(int port, bool hold, uint16_t buttons);
uint64_t fight_guest_call(uint32_t function, uint64_t a, uint64_t b, uint64_t c);
// The call into the game behind fight_guest_call (tests put a game model there).
extern uint64_t (*fight_guest_caller)(uint32_t function, uint64_t a, uint64_t b, uint64_t c);

// The detector in system-call slot 92 (installed once, by the first cellSysutilRegisterCallback).
int64_t fight_frame_detector(PpuContext* ctx, Lv2SyscallTable* table);
void fight_install_detector(Lv2SyscallTable* table);
// The per-frame hook: at most one run a game frame (keyed by the game's frame clock), whichever
// path completes the wait; true when it ran.
bool fight_frame_hook_once();
void fight_frame_hook(uint32_t n);
// Called by the work of a hook run that may take time: the run's time counts from the first.
void fight_note_hook_work();
void fight_df_debug_frame_hook(PpuContext* ctx);

// The overrides, as the game calls them.
void fight_sysutil_register_callback(PpuContext* ctx);
void fight_pad_get_info(PpuContext* ctx);
void fight_pad_get_data(PpuContext* ctx);
// The pad record of cellPadGetData(df) for a port, from its hold: false when the port is not held.
bool fight_pad_held_record(uint32_t port, uint32_t record);

// Tests: the unit, its settings and its detector back to the start of a process.
void fight_df_reset();
