/*
 * Writes one CSV row per frame to the file named by PS3_FRAMELOG, plus two helpers for periodic
 * console lines. The first call of ld_frame_log_frame opens the file and starts a writer thread.
 * After that, a call gathers the present timing and the pacing slots, formats a row on the stack
 * and pushes it into a ring that the writer thread is given along with the file. Running totals
 * become per-frame values by subtracting the reading kept from the previous row.
 * ld_frame_log_close stops and joins the writer before it closes the file.
 */
#include "live_draw/frame_log.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "display/pacing_clock.h"
#include "display/pacing_slots.h"
#include "host/fs.h"
#include "host/process.h"
#include "live_draw/context.h"
#include "live_draw/frame_log_ring.h"
#include "live_draw/frame_number.h"
#include "live_draw/present_pacing.h"
#include "src/core/process/env.h"

namespace {

constexpr size_t kFileBuffer = 64 * 1024;
constexpr int64_t kMicro = 1'000'000;

// The column order must match ld_frame_log_format: its first snprintf ends with ph_post_us and its
// second starts with pace_mode. Adjacent literals are joined, so "draw_" and "us," form one column
// name.
const char kHeader[] =
    "frame,qpc,dt_us,flips,vblanks,vb_late_max_us,vb_burst_max,flip_to_present_us,fifo_us,pump_us,draws,draw_"
    "us,"
    "pso_miss,pso_miss_us,compiles,compile_us,creates,create_us,latency_wait_us,tex,tex_us,flushes,flush_"
    "wait_us,"
    "present_flush_us,present_call_us,dxgi_present_count,dxgi_present_refresh,dxgi_sync_refresh,dxgi_sync_"
    "qpc,"
    "last_present_count,shown_call_to_present_us,xlat_us,ph_layout_us,ph_fetch_us,ph_upload_us,ph_pso_us,"
    "ph_const_us,ph_texbind_us,clear_us,texhash_us,fifo_cpu_us,gpu_us,ph_desc_us,ph_cbcopy_us,ph_api_us,"
    "ph_post_us,pace_mode,generation,slot,flip_sequence,release_target_qpc,present_target_qpc,release_qpc,"
    "submit_ready_qpc,present_entry_qpc,present_return_qpc,present_hresult,present_status,present_interval_"
    "valid,"
    "present_interval_us,present_return_interval_us,target_late_us,timer_wake_error_us,target_wait_us,"
    "swapchain_wait_us,renderer_sync_wait_us,ring_wait_us,gpu_wait_us,intentional_skip_ticks,timer_fallback,"
    "trace_dropped\n";

struct FrameLog {
    // `opened` records that opening was tried, `on` that it worked. Without a path or after a
    // failed open the environment is therefore not asked again each frame.
    bool opened = false, on = false;
    std::FILE* file = nullptr;
    LdFrameLogRing* ring = nullptr;
    std::thread writer;
    // Rows that could not be formatted or did not get into the ring.
    uint64_t dropped = 0;
    // The previous row's baseline; zero before the first.
    int64_t qpc = 0;
    // Last reading of each slot that goes through delta().
    int64_t slots[PACING_SLOT_COUNT] = {};
    int64_t swapchain_wait = 0;
};
// Never destroyed: its writer may still run while the process's exit runs static destructors.
FrameLog& g_log = *new FrameLog;

// Converts to double before multiplying, so large tick counts do not overflow an integer. At
// 10,000,000 ticks per second, 166,667 ticks give 16,666.7 microseconds; a frequency of 0 gives 0.
double us(int64_t ticks, int64_t frequency) {
    return frequency ? static_cast<double>(ticks) * kMicro / static_cast<double>(frequency) : 0;
}

void open_log() {
    g_log.opened = true;
    const char* path = env_get("PS3_FRAMELOG");
    if (!path || !*path) return;
    std::FILE* f = host_fs_open(path, "wb");
    if (!f) return;
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(f, nullptr, _IOFBF, kFileBuffer);
    // The frequency goes ahead of the header so that a reader can convert the raw qpc columns to
    // time.
    std::fprintf(f, "# qpc_frequency=%lld\n%s", static_cast<long long>(pacing_counter.frequency()), kHeader);
    g_log.ring = new LdFrameLogRing;
    // The ring's fields are set before the thread starts, as the writer may read them at once.
    g_log.ring->write = 0;
    g_log.ring->read = 0;
    g_log.ring->stop = false;
    g_log.file = f;
    g_log.writer = std::thread(ld_frame_log_writer, g_log.ring, f);
    g_log.on = true;
    // Registered only after a successful open, so a run without a log has nothing to close.
    host_at_exit(ld_frame_log_close);
}

// The stored readings start at 0, so the first row carries the whole total so far: readings of 120
// and then 123 give 120 and 3.
int64_t delta(PacingSlot slot) {
    int64_t v = pacing_slot_read(slot);
    int64_t d = v - g_log.slots[slot];
    g_log.slots[slot] = v;
    return d;
}

} // namespace

const char* ld_frame_log_header() {
    return kHeader;
}

// Returns the row's length without the terminator, or -1 when it does not fit or formatting fails;
// a truncated row is never reported as usable.
int ld_frame_log_format(const LdFrameLogRow& r, char* out, size_t cap) {
    int a = std::snprintf(
        out, cap,
        "%u,%lld,%.0f,%lld,%lld,%.0f,%lld,%.0f,%.0f,%.0f,%u,%.0f,%u,%.0f,%u,%.0f,%u,%.0f,%u,%u,%.0f,%u,%.0f,%"
        ".0f,%.0f,"
        "%u,%u,%u,%lld,%u,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,",
        r.frame, static_cast<long long>(r.qpc), r.dt_us, static_cast<long long>(r.flips),
        static_cast<long long>(r.vblanks), r.vb_late_max_us, static_cast<long long>(r.vb_burst_max),
        r.flip_to_present_us, r.fifo_us, r.pump_us, r.draws, r.draw_us, r.pso_miss, r.pso_miss_us, r.compiles,
        r.compile_us, r.creates, r.create_us, r.latency_wait_us, r.tex, r.tex_us, r.flushes, r.flush_wait_us,
        r.present_flush_us, r.present_call_us, r.dxgi_present_count, r.dxgi_present_refresh,
        r.dxgi_sync_refresh, static_cast<long long>(r.dxgi_sync_qpc), r.last_present_count,
        r.shown_call_to_present_us, r.xlat_us, r.phases[0], r.phases[1], r.phases[2], r.phases[3],
        r.phases[4], r.phases[5], r.clear_us, r.texhash_us, r.fifo_cpu_us, r.gpu_us, r.late_phases[0],
        r.late_phases[1], r.late_phases[2], r.late_phases[3]);
    // snprintf returns the length it wanted to write, so a value equal to `cap` already means
    // truncation. Passing this test also keeps `cap - a` above 0 for the second call.
    if (a < 0 || static_cast<size_t>(a) >= cap) return -1;
    // Continues over the first part's terminator. A null present_status is printed as "resize".
    int b = std::snprintf(
        out + a, cap - a,
        "%u,%llu,%llu,%llu,%lld,%lld,%lld,%lld,%lld,%lld,0x%08lX,%s,%u,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%."
        "3f,%.3f,"
        "%u,%u,%llu\n",
        r.pace_mode, static_cast<unsigned long long>(r.generation), static_cast<unsigned long long>(r.slot),
        static_cast<unsigned long long>(r.flip_sequence), static_cast<long long>(r.release_target_qpc),
        static_cast<long long>(r.present_target_qpc), static_cast<long long>(r.release_qpc),
        static_cast<long long>(r.submit_ready_qpc), static_cast<long long>(r.present_entry_qpc),
        static_cast<long long>(r.present_return_qpc), r.present_hresult,
        r.present_status ? r.present_status : "resize", r.present_interval_valid, r.present_interval_us,
        r.present_return_interval_us, r.target_late_us, r.timer_wake_error_us, r.target_wait_us,
        r.swapchain_wait_us, r.renderer_sync_wait_us, r.ring_wait_us, r.gpu_wait_us, r.intentional_skip_ticks,
        r.timer_fallback, static_cast<unsigned long long>(r.trace_dropped));
    if (b < 0 || static_cast<size_t>(b) >= cap - a) return -1;
    return a + b;
}

void ld_frame_log_frame(LiveDrawContext* c) {
    if (!g_log.opened) open_log();
    if (!g_log.on) return;
    const LdPresentTiming& t = ld_present_timing;
    int64_t f = pacing_counter.frequency();
    // Value-initialised, so a column that is not assigned below prints as 0.
    LdFrameLogRow r{};
    r.frame = ld_frame_number() + 1;
    r.qpc = t.submit_ready;
    // The first row has no predecessor and gets 0.
    r.dt_us = g_log.qpc ? us(r.qpc - g_log.qpc, f) : 0;
    r.flips = delta(PACING_FLIPS);
    r.vblanks = delta(PACING_VBLANKS);
    // This slot and the next are read and reset in one atomic step, so they start afresh for the
    // next row and a value stored in between is not lost. They need no baseline, unlike the
    // delta() slots.
    r.vb_late_max_us = us(pacing_slots[PACING_TICK_LATENESS].exchange(0), f);
    r.vb_burst_max = pacing_slots[PACING_TICKS_PER_PASS].exchange(0);
    int64_t last_flip = pacing_slot_read(PACING_FLIP_TIME);
    r.flip_to_present_us = last_flip ? us(r.qpc - last_flip, f) : 0;
    r.fifo_us = us(delta(PACING_FIFO_TICKS), f);
    r.pump_us = us(delta(PACING_HANDLER_TICKS), f);
    r.xlat_us = us(delta(PACING_KICK_TO_FLIP), f);
    int64_t queued = pacing_slot_read(PACING_FLIP_QUEUED);
    // Gives 0 when no flip was queued or when the queue time is not before this submission, which
    // keeps the column from going negative.
    r.shown_call_to_present_us = queued && queued < r.qpc ? us(r.qpc - queued, f) : 0;
    // The slot holds microseconds of thread time already.
    r.fifo_cpu_us = static_cast<double>(delta(PACING_FIFO_CPU));
    // The context keeps a running total, so the previous row's value is subtracted here by hand.
    int64_t wait = c->swapchain_wait_ticks - g_log.swapchain_wait;
    g_log.swapchain_wait = c->swapchain_wait_ticks;
    // This column is an integer and drops the fraction: 1234.5 microseconds appear as 1234 here
    // and as 1234.500 in swapchain_wait_us.
    r.latency_wait_us = static_cast<uint32_t>(us(wait, f));
    r.swapchain_wait_us = us(wait, f);
    r.pace_mode = t.record.mode;
    r.generation = static_cast<uint64_t>(t.record.epoch);
    r.slot = static_cast<uint64_t>(t.record.sequence);
    r.flip_sequence = t.record.flip_sequence;
    r.release_target_qpc = t.record.deadline;
    r.present_target_qpc = t.record.deadline;
    r.release_qpc = t.record.tick_time;
    r.submit_ready_qpc = t.submit_ready;
    r.present_entry_qpc = t.present_entry;
    r.present_return_qpc = t.present_return;
    r.present_hresult = t.present_result;
    r.present_status = t.status;
    r.present_interval_valid = t.interval_valid;
    r.timer_wake_error_us = us(t.timer_wake_error, f);
    r.target_wait_us = us(t.target_wait, f);
    r.renderer_sync_wait_us = us(t.record.renderer_sync_wait, f);
    r.ring_wait_us = us(t.record.ring_wait, f);
    r.timer_fallback = t.timer_fallback;
    // Counts the drops before this row; if this row is lost itself, that shows in the next one
    // written.
    r.trace_dropped = g_log.dropped;
    // Moves on even when the row is dropped below, so dt_us spans one call and not the gap in the
    // file.
    g_log.qpc = r.qpc;
    char row[LD_FRAME_LOG_ROW_BYTES];
    int n = ld_frame_log_format(r, row, sizeof row);
    // A row that failed to format is not pushed. Either failure is counted and the frame goes on
    // without a retry.
    if (n < 0 || !ld_frame_log_push(g_log.ring, row, static_cast<uint32_t>(n))) g_log.dropped++;
}

uint64_t ld_frame_log_dropped() {
    return g_log.dropped;
}

void ld_frame_log_close() {
    if (!g_log.on) return;
    // Makes a second call return at once, and a later ld_frame_log_frame too.
    g_log.on = false;
    ld_frame_log_stop(g_log.ring);
    // The writer uses the file, so it must have ended before fclose.
    if (g_log.writer.joinable()) g_log.writer.join();
    std::fclose(g_log.file);
}

bool ld_counters_line_due(uint32_t frame) {
    // Frame 0 is excluded explicitly because its remainder would be 0. If LD_COUNTERS_EVERY were
    // 60, frames 1 to 60, 120 and 180 would be due.
    return frame >= 1 && (frame <= LD_COUNTERS_EVERY || frame % LD_COUNTERS_EVERY == 0);
}

// Fills `line` and returns true only when a report is due; otherwise `line` is left untouched. The
// first call just sets the starting point.
bool ld_fps_note(LdFpsMeter* m, uint64_t now_ms, uint32_t frame, char* line, size_t cap) {
    if (!m->started) {
        *m = {true, now_ms, frame};
        return false;
    }
    uint64_t elapsed = now_ms - m->noted_ms;
    // The starting point stays put here, so the average covers the whole span since the last
    // report: 300 frames over 5000 ms print as 60.0.
    if (elapsed < LD_FPS_EVERY_MS) return false;
    std::snprintf(line, cap, "[fps] %.1f (frames %u..%u over %.1fs)\n",
                  static_cast<double>(frame - m->noted_frame) * 1000.0 / static_cast<double>(elapsed),
                  m->noted_frame, frame, static_cast<double>(elapsed) / 1000.0);
    *m = {true, now_ms, frame};
    return true;
}
