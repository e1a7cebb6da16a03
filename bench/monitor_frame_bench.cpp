// The stand-in title's monitor frame on the host's GPU, off screen: the scene and the monitor's
// commands through the method processor, replayed with both screen copies (mid-frame and end of
// frame), submitted and waited for; and the frame copy alone, at the end of a frame and mid-frame,
// against a plain gpu/ copy of the same texture, each submitted and waited for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/title_feed.h"
#include "display/renderer/dump.h"
#include "display/renderer/subviewport.h"
#include "rsx/gcm_flip.h"
#include "title/game/gcm_monitor_scene.h"

namespace {

constexpr uint32_t kWarmFrames = 3;

bool title_guest() {
    static bool ok = title_bench_guest() && cellGcmSetDisplayBuffer(0, title::kGcmDisplayBuffers[0],
                                                                     title::kScenePitch, 1280, 720) == GCM_OK;
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Records the frame copy as `how` records it into a list of its own (with the back buffer a render
// target), submits it and waits: the milliseconds, or a negative value when the GPU did not finish.
template <typename How> double copy_ms(How how) {
    D3d12BackendState& b = d3d12_backend;
    auto t0 = std::chrono::steady_clock::now();
    GpuTexture* back = b.back_buffers[b.frame_index];
    if (!gpu_list_reset(b.list, b.frame_index)) return -1;
    gpu_transition(b.list, back, GPU_STATE_PRESENT, GPU_STATE_RENDER_TARGET);
    how(back);
    gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_PRESENT);
    bool ok =
        gpu_list_close(b.list) && gpu_list_execute(b.device, b.list) && d3d12_wait_for_gpu() == GPU_WAIT_DONE;
    return ok ? title_bench_ms_since(t0) : -1;
}

void end_of_frame_copy(GpuTexture*) {
    d3d12_screen_copy(d3d12_backend.frame_index);
}

void mid_frame_copy(GpuTexture* back) {
    D3d12DrawRecord full{};
    full.is_vp = 1, full.vp[2] = d3d12_backend.width, full.vp[3] = d3d12_backend.height;
    D3d12SubviewPass pass{true, false};
    d3d12_subview_draw(pass, full, back);
}

void plain_copy(GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
    gpu_transition(b.list, b.frame_copy, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_DST);
    gpu_copy_texture(b.list, b.frame_copy, back);
    gpu_transition(b.list, back, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
    gpu_transition(b.list, b.frame_copy, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
}

// The whole monitor frame; its copies' share from the copies timed alone in the same run.
void BM_MonitorFrameRecordReplay(benchmark::State& state) {
    if (!title_guest()) return state.SkipWithError("no renderer");
    D3d12BackendState& b = d3d12_backend;
    TitleFeed feed{title_bench_method_state()};
    std::vector<double> frames, copies;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        title::scene_commands(feed, title::kGcmDisplayBuffers[0], frames.empty());
        title::monitor_commands(feed, title::kGcmDisplayBuffers[0]);
        d3d12_present_gate();
        if (d3d12_wait_for_gpu() != GPU_WAIT_DONE) return state.SkipWithError("the GPU did not finish");
        frames.push_back(title_bench_ms_since(t0));
    }
    if (b.record_count || frames.size() <= kWarmFrames || !b.frame_copy)
        return state.SkipWithError("frames were not replayed");
    frames.erase(frames.begin(), frames.begin() + kWarmFrames);
    for (uint32_t i = 0; i < 50; i++) {
        double mid = copy_ms(mid_frame_copy), end = copy_ms(end_of_frame_copy);
        if (mid < 0 || end < 0) return state.SkipWithError("the GPU did not finish");
        copies.push_back(mid + end);
    }
    double frame = median(frames);
    state.counters["median_frame_ms"] = frame;
    state.counters["goal_ms"] = 16.683 / 4;
    state.counters["copies_ms"] = median(copies);
    state.counters["copies_share"] = frame > 0 ? median(copies) / frame : 0;
}
BENCHMARK(BM_MonitorFrameRecordReplay)->Iterations(200)->UseRealTime();

template <void (*How)(GpuTexture*)> void BM_Copy(benchmark::State& state) {
    if (!title_guest()) return state.SkipWithError("no renderer");
    if (!d3d12_backend.frame_copy && copy_ms(end_of_frame_copy) < 0)
        return state.SkipWithError("no frame copy");
    for (auto _ : state) {
        double ms = copy_ms(How);
        if (ms < 0) return state.SkipWithError("the GPU did not finish");
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK_TEMPLATE(BM_Copy, end_of_frame_copy)
    ->Name("BM_FrameCopyEndOfFrame")
    ->UseManualTime()
    ->Iterations(300);
BENCHMARK_TEMPLATE(BM_Copy, mid_frame_copy)->Name("BM_FrameCopyMidFrame")->UseManualTime()->Iterations(300);
BENCHMARK_TEMPLATE(BM_Copy, plain_copy)->Name("BM_PlainGpuCopy")->UseManualTime()->Iterations(300);

} // namespace
