#pragma once
// What the core asks of the command front above it: the pump that runs the game's vblank, flip and
// user-command handlers before every system-library call, the reference-word poll behind guest
// memory, and the flip count the console shows.
// The command front defines `core_rsx_slots` (a constant table, whole before the first static
// initialiser runs); the core never names an RSX file. A null slot does nothing and reads 0: no
// handler is ever pending, the reference word is read as it is, no flip was requested.
#include <atomic>
#include <cstdint>

struct CoreRsxSlots {
    // The pump's pending words; all zero means nothing to run.
    const std::atomic<uint32_t>* pending_acquire_addr;
    const std::atomic<uint32_t>* pump_flags;
    const std::atomic<uint64_t>* pending_user_command;
    // The pump's work once something is pending.
    void (*pump_run)();
    // Called before every 32-bit guest read of the reference word, so the value read is current.
    void (*ref_on_poll)();
    uint32_t (*flip_request_count)();
};
extern const CoreRsxSlots core_rsx_slots;

// True when a handler waits for the pump; the test reads the words inline and makes no call.
inline bool core_gcm_pump_pending() {
    const CoreRsxSlots& s = core_rsx_slots;
    if (!s.pump_run) return false;
    return (uint64_t{s.pending_acquire_addr->load(std::memory_order_relaxed)} |
            s.pump_flags->load(std::memory_order_relaxed) |
            s.pending_user_command->load(std::memory_order_relaxed)) != 0;
}

// Runs the pending handlers on the calling thread; called before every system-library call.
inline void core_gcm_pump_handlers() {
    if (core_gcm_pump_pending()) core_rsx_slots.pump_run();
}
