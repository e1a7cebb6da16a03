#pragma once
// The control channel's side of the driver: the four commands, the reported states and the one
// exit of a persistent game.
#include <cstdint>

// The per-frame command step of a persistent game.
void fight_control_frame(uint32_t frame);
// The reported state word of the driver as it is.
const char* fight_reported_state();
// Persistent game only: state.json for the driver as it is.
void fight_report_state(uint32_t frame);
// Persistent game only: "quit" with error "window_closed".
void fight_report_window_closed_now();
// Ends the process through the flushing exit (tests put a recorder here; it may return).
extern void (*fight_exit_process)(int code);
