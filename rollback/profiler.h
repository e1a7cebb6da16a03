#pragma once
// The sampling profiler: a sampler thread stops the thread that started it at a fixed interval,
// walks its host stack into a preallocated buffer, and the report maps the samples to the game's
// lifted functions (inclusive and self counts), the runtime's own hot spots and a file of folded
// call chains (rb_prof_<name>.txt).
#include <cstddef>
#include <cstdint>

constexpr int RB_PROF_DEPTH = 384;                    // addresses per sample
constexpr size_t RB_PROF_BUFFER = 0x1000000;          // entries reserved before a window (128 MB)
constexpr int64_t RB_PROF_INTERVAL_US = 150;          // QV_RB_SAMPLE_US unset
constexpr int64_t RB_PROF_INTERVAL_MIN_US = 10;       // values up to this become this
constexpr int64_t RB_PROF_INTERVAL_MAX_US = 1000000;  // and values above this this, so nanoseconds fit
constexpr int RB_PROF_JOIN_MS = 5000;                 // the report's wait for the sampler
constexpr uint64_t RB_PROF_RUNTIME_SPAN = 0x20000000; // runtime blocks lie this far above its base
constexpr uint64_t RB_PROF_BLOCK = 64;
constexpr uint64_t RB_PROF_OUTSIDE = 1; // runtime key of addresses outside that span
constexpr int RB_PROF_INCL_ROWS = 60, RB_PROF_SELF_ROWS = 40, RB_PROF_RUNTIME_ROWS = 20;

// QV_RB_SAMPLE_US's interval (null: unset).
int64_t rb_prof_interval_us(const char* text);

void rb_prof_start();
void rb_prof_report(const char* name);
void rb_prof_reset();
bool rb_prof_running();
// Samples taken in the current window so far.
uint64_t rb_prof_window_samples();
// How long the report waits for the sampler (tests shorten it).
void rb_prof_set_join_ms(int ms);
