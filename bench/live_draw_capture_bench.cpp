// The live-draw renderer's capture: a frame-log row formatted and handed to the writer's ring
// against snprintf of the same 71 columns into a buffer (goal: within 1.5x); the stand-in's
// live-draw frame (GPU done) with clip capture at 30 Hz against the plain frame (goal: within
// 1.15x). The frame with asynchronous dumps every frame is the plain frame of a run with
// RSX_FLASH_CHECK=<folder> (every picture dumped and measured; the bright sky writes no file),
// against the plain frame of a run without: the frame end reads its settings once a process.
// Off screen on the host's GPU back end. Run it on two processors (taskset -c A,B): the frame's
// side (this thread, the render and vertex threads and the GPU back end's, all started after the
// placement) keeps to A and the dump writer to B, as an asynchronous dump's work is not the
// frame's; the GPU's copies are, and stay on A. On one processor everything shares it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/live_draw_sky.h"
#include "display/clip_capture.h"
#include "display/media_slots.h"
#include "display/pacing_clock.h"
#include "display/ticker.h"
#include "gpu/gpu.h"
#include "host/process.h"
#include "host/sched.h"
#include "host/vm.h"
#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "live_draw/clip_copy.h"
#include "live_draw/context.h"
#include "live_draw/flash_check.h"
#include "live_draw/frame_end.h"
#include "live_draw/frame_log.h"
#include "live_draw/frame_log_ring.h"
#include "live_draw/render_thread.h"
#include "rsx/method_state.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kSky = 0xFF284060;
constexpr int64_t kFramesPerSecondX100 = 5994;

LdFrameLogRow sample_row() {
    LdFrameLogRow r{};
    r.frame = 123456;
    r.qpc = 987654321012;
    r.dt_us = 16683;
    r.flips = r.vblanks = 1;
    r.fifo_us = 412;
    r.present_call_us = 120;
    r.pace_mode = 1;
    r.generation = 3;
    r.flip_sequence = 123455;
    r.submit_ready_qpc = r.present_entry_qpc = r.present_return_qpc = 987654321012;
    r.present_status = "ok";
    r.present_interval_valid = 1;
    r.present_interval_us = 16683.25;
    return r;
}

void BM_FrameLogRowToRing(benchmark::State& state) {
    static LdFrameLogRing* ring = new LdFrameLogRing;
    LdFrameLogRow r = sample_row();
    char row[LD_FRAME_LOG_ROW_BYTES];
    for (auto _ : state) {
        r.frame++;
        int n = ld_frame_log_format(r, row, sizeof row);
        // The writer keeps up: the slot is taken back at once.
        bool pushed = ld_frame_log_push(ring, row, static_cast<uint32_t>(n));
        ring->read.store(ring->write.load());
        benchmark::DoNotOptimize(pushed);
    }
}
BENCHMARK(BM_FrameLogRowToRing);

void BM_FrameLogSnprintfOnly(benchmark::State& state) {
    LdFrameLogRow r = sample_row();
    char row[LD_FRAME_LOG_ROW_BYTES];
    for (auto _ : state) {
        r.frame++;
        int n = std::snprintf(
            row, sizeof row,
            "%u,%lld,%.0f,%lld,%lld,%.0f,%lld,%.0f,%.0f,%.0f,%u,%.0f,%u,%.0f,%u,%.0f,%u,%.0f,%u,%u,%.0f,%u,%."
            "0f,%.0f,%."
            "0f,%u,%u,%u,%lld,%u,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%"
            ".0f,%u,"
            "%llu,%llu,%llu,%lld,%lld,%lld,%lld,%lld,%lld,0x%08lX,%s,%u,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%."
            "3f,%.3f,%u,"
            "%u,%llu\n",
            r.frame, (long long)r.qpc, r.dt_us, (long long)r.flips, (long long)r.vblanks, r.vb_late_max_us,
            (long long)r.vb_burst_max, r.flip_to_present_us, r.fifo_us, r.pump_us, r.draws, r.draw_us,
            r.pso_miss, r.pso_miss_us, r.compiles, r.compile_us, r.creates, r.create_us, r.latency_wait_us,
            r.tex, r.tex_us, r.flushes, r.flush_wait_us, r.present_flush_us, r.present_call_us,
            r.dxgi_present_count, r.dxgi_present_refresh, r.dxgi_sync_refresh, (long long)r.dxgi_sync_qpc,
            r.last_present_count, r.shown_call_to_present_us, r.xlat_us, r.phases[0], r.phases[1],
            r.phases[2], r.phases[3], r.phases[4], r.phases[5], r.clear_us, r.texhash_us, r.fifo_cpu_us,
            r.gpu_us, r.late_phases[0], r.late_phases[1], r.late_phases[2], r.late_phases[3], r.pace_mode,
            (unsigned long long)r.generation, (unsigned long long)r.slot, (unsigned long long)r.flip_sequence,
            (long long)r.release_target_qpc, (long long)r.present_target_qpc, (long long)r.release_qpc,
            (long long)r.submit_ready_qpc, (long long)r.present_entry_qpc, (long long)r.present_return_qpc,
            r.present_hresult, r.present_status, r.present_interval_valid, r.present_interval_us,
            r.present_return_interval_us, r.target_late_us, r.timer_wake_error_us, r.target_wait_us,
            r.swapchain_wait_us, r.renderer_sync_wait_us, r.ring_wait_us, r.gpu_wait_us,
            r.intentional_skip_ticks, r.timer_fallback, (unsigned long long)r.trace_dropped);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FrameLogSnprintfOnly);

} // namespace

namespace {

// Threads inherit their creator's processors: the writer is started from B, everything after from A.
void place_threads() {
    static SchedMachine machine;
    host_sched_read_machine(&machine);
    uint32_t cpus[2];
    int n = 0;
    for (uint32_t cpu = 0; cpu < 64 && n < 2; cpu++)
        if (machine.affinity >> cpu & 1) cpus[n++] = cpu;
    if (n == 0) return;
    if (n == 2 && host_sched_set_thread_cpu_sets(&cpus[1], 1) == 1) ld_dump_jobs_start();
    host_sched_set_thread_cpu_sets(&cpus[0], 1);
    if (n == 2)
        std::fprintf(stderr, "frame side on processor %u, dump writer on %u\n", cpus[0], cpus[1]);
    else
        std::fprintf(stderr, "one processor (%u): the dump writer shares the frame's\n", cpus[0]);
}

} // namespace

bool ld_bench_sky_up() {
    if (ld_ctx.ready.load()) return true;
    place_threads();
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    host_setenv("RSX_LIVE_DRAW", "1");
    host_setenv("RSX_TEST_SOFTWARE_FALLBACK", "1");
    // Guest memory as the title sees it, for the benchmarks that draw its scene.
    if (ld_init(0, 1280, 720, display_guest_pointer, nullptr) != 0) return false;
    ld_set_display_buffer(0, 0, 0, 5120, 1280, 720);
    ld_feed_method(RSX_SURFACE_FORMAT, 5);
    ld_feed_method(RSX_SURFACE_CLIP_H, 1280u << 16);
    ld_feed_method(RSX_SURFACE_CLIP_V, 720u << 16);
    ld_feed_method(RSX_SURFACE_COLOR_A, 0);
    ld_feed_method(RSX_COLOR_CLEAR_VALUE, kSky);
    return true;
}

namespace {

void frame() {
    ld_feed_method(RSX_CLEAR_SURFACE, 0xF0);
    ld_flip(0);
    ld_wait_render_idle(ld_ring_write_position());
    gpu_fence_wait(ld_ctx.fence, ld_ctx.fence_value, UINT32_MAX);
}

void BM_LiveDrawFramePlain(benchmark::State& state) {
    if (!ld_bench_sky_up()) return state.SkipWithError("no renderer");
    // A dump run that skips dumps (every slot busy) copies less: the counts show it.
    uint64_t handed = ld_dump_jobs_handed(), skipped = ld_dump_jobs_skipped();
    for (auto _ : state)
        frame();
    state.counters["dumps"] = static_cast<double>(ld_dump_jobs_handed() - handed);
    state.counters["skipped"] = static_cast<double>(ld_dump_jobs_skipped() - skipped);
}
BENCHMARK(BM_LiveDrawFramePlain)->Iterations(300);

int64_t g_clock = 0;
const DisplayMediaSlots kClipMedia = {
    [] { return true; },
    [] { return g_clock; },
    [](const uint8_t*, uint32_t, uint32_t, uint32_t, bool, int64_t, void (*release)(void*),
       void* ctx) -> int32_t {
        release(ctx);
        return 1;
    },
    [] {},
};

void BM_LiveDrawFrameClips30Hz(benchmark::State& state) {
    if (!ld_bench_sky_up()) return state.SkipWithError("no renderer");
    ld_clip_state()->media = &kClipMedia;
    for (auto _ : state) {
        // The clip clock at 59.94 presents a second: a copy every second or third frame.
        g_clock += 10'000'000 * 100 / kFramesPerSecondX100;
        frame();
    }
    ld_clip_state()->media = nullptr;
}
BENCHMARK(BM_LiveDrawFrameClips30Hz)->Iterations(300);

} // namespace
