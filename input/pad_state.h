#pragma once
// The back end's process-wide state, for its own files and its tests.
#include <atomic>
#include <cstdint>

#include "input/pad_bindings.h"
#include "input/pad_port.h"

extern PadBackendPort pad_ports[PAD_PORTS];
extern std::atomic<int> pad_started;
// Counter ticks per second, read at start-up (never 0), and per microsecond when that is whole.
extern int64_t pad_qpc_frequency;
extern int64_t pad_ticks_per_us;
// The tap latch's lifetime of a press in ticks, from the settings.
extern int64_t pad_tap_max_age_ticks;
// How far the coarse clock may trail the counter (ms): reads decide "not due" on it when it can.
extern int64_t pad_coarse_lag_ms;

// The binding sets of keyboard players 1 and 2 (count 0: no such player).
extern PadBindingSet pad_keyboard_sets[2];

int64_t pad_now();
inline int64_t pad_us_to_ticks(int64_t us) {
    return us * pad_qpc_frequency / 1000000;
}
inline double pad_ticks_to_us(int64_t ticks) {
    return static_cast<double>(ticks) * 1e6 / pad_qpc_frequency;
}

// The one-time start-up, run through the guard of pad_backend_start and the other entries.
void pad_backend_init();
// Runs pad_backend_init once per process.
void pad_backend_init_once();

// The pad sampler thread (every tap_period_us) and the device watcher (discovery and assignment
// while the program runs). They run for the life of the process; tests stop them by setting
// pad_threads_stop and waiting until pad_threads_running is 0. False when the thread is refused.
bool pad_sampler_start();
bool pad_watcher_start();
extern std::atomic<bool> pad_threads_stop;
extern std::atomic<int> pad_threads_running;
// One watcher cycle: discovery, probation, losses, assignment. True when a joystick is still on
// probation (the next cycle comes sooner).
bool pad_watcher_cycle(bool first);

// The texts of a port's scripted pad file and of the fake key file, for one sampling.
struct PadFileText {
    char script[512];
    int script_len;
    char keys[1024];
    int keys_len;
};
// Reads them for `port` (each only when it is set and serves the port). The sampler reads them
// before it takes the port's lock: an open can be slow (under Wine each one goes through the
// server), and the port's readers wait on that lock.
void pad_read_port_files(int port, PadFileText* out);
// Samples one port: its devices, keyboard players and scripted file into the port's sample, and
// latches new presses. The caller holds the port's lock exclusively; start is when sampling began;
// `files` as read for this sampling, or null to read them now.
void pad_sample_port(int port, PadBackendPort* p, int64_t start, const PadFileText* files = nullptr);
