#pragma once
// PS3_FRAMELOG: one CSV row of 71 columns per presented frame, formatted at frame end into the
// ring of the log's writer thread (never written there), rows dropped and counted when the writer
// is behind. The default lines: the live-draw counters line (frames 1 to 32, then every 32nd) and
// "[fps]" every 5 s.
#include <cstddef>
#include <cstdint>

constexpr uint32_t LD_FRAME_LOG_COLUMNS = 71;
constexpr uint32_t LD_COUNTERS_EVERY = 32;
constexpr uint64_t LD_FPS_EVERY_MS = 5000;

// One row's values, in column order; times already in microseconds.
struct LdFrameLogRow {
    // Columns 1 to 46.
    uint32_t frame;
    int64_t qpc;
    double dt_us;
    int64_t flips, vblanks;
    double vb_late_max_us;
    int64_t vb_burst_max;
    double flip_to_present_us, fifo_us, pump_us;
    uint32_t draws;
    double draw_us;
    uint32_t pso_miss;
    double pso_miss_us;
    uint32_t compiles;
    double compile_us;
    uint32_t creates;
    double create_us;
    uint32_t latency_wait_us, tex;
    double tex_us;
    uint32_t flushes;
    double flush_wait_us, present_flush_us, present_call_us;
    uint32_t dxgi_present_count, dxgi_present_refresh, dxgi_sync_refresh;
    int64_t dxgi_sync_qpc;
    uint32_t last_present_count;
    double shown_call_to_present_us, xlat_us;
    double phases[6]; // layout, fetch, upload, pso, const, texbind
    double clear_us, texhash_us, fifo_cpu_us, gpu_us;
    double late_phases[4]; // desc, cbcopy, api, post
    // Columns 47 to 71.
    uint32_t pace_mode;
    uint64_t generation, slot, flip_sequence;
    int64_t release_target_qpc, present_target_qpc, release_qpc, submit_ready_qpc, present_entry_qpc,
        present_return_qpc;
    unsigned long present_hresult;
    const char* present_status;
    uint32_t present_interval_valid;
    double present_interval_us, present_return_interval_us, target_late_us, timer_wake_error_us,
        target_wait_us, swapchain_wait_us, renderer_sync_wait_us, ring_wait_us, gpu_wait_us;
    uint32_t intentional_skip_ticks, timer_fallback;
    uint64_t trace_dropped;
};

// The header line (the 71 names) with its line end.
const char* ld_frame_log_header();
// Formats `row` into `out`: its length, or -1 when either part does not fit `cap`.
int ld_frame_log_format(const LdFrameLogRow& row, char* out, size_t cap);

// Frame end's row (phase 20), after a present; opens the log on its first call.
struct LiveDrawContext;
void ld_frame_log_frame(LiveDrawContext* c);
// Rows dropped so far.
uint64_t ld_frame_log_dropped();
// Stops the writer and waits for it (at exit, tests).
void ld_frame_log_close();

// The counters line's schedule.
bool ld_counters_line_due(uint32_t frame);

struct LdFpsMeter {
    bool started;
    uint64_t noted_ms;
    uint32_t noted_frame;
};
// Notes `frame` at `now_ms`: true with the "[fps]" line in `line` once 5 s have passed since the
// last note (the first call only notes).
bool ld_fps_note(LdFpsMeter* m, uint64_t now_ms, uint32_t frame, char* line, size_t cap);
