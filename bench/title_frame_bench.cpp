// The stand-in title's frame on the host's GPU, off screen: its commands through the method
// processor into the renderer's records, replayed, submitted, presented and waited for; what the
// shader and pipeline caches and the uploads did after the third frame; the VP pass's recording
// per draw against a plain loop that binds the same per-draw state; and the same two submitted and
// waited for, with every quad drawn into a 32x32 viewport of its own, so that draws are measured
// rather than filling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/title_feed.h"
#include "display/renderer/pipeline_choice.h"
#include "display/renderer/replay.h"

namespace {

constexpr uint32_t kWarmFrames = 3;
constexpr uint32_t kManyDraws = 1024;

bool title_guest() {
    static bool ok = title_bench_guest();
    return ok;
}

double ratio(uint64_t part, uint64_t whole) {
    return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// A frame: recorded from the title's commands, replayed at the present gate, the GPU waited for.
void BM_TitleFrameRecordReplay(benchmark::State& state) {
    if (!title_guest()) return state.SkipWithError("no renderer");
    D3d12BackendState& b = d3d12_backend;
    TitleFeed feed{title_bench_method_state()};
    std::vector<double> frames;
    uint64_t compiles = 0, creations = 0, uploads = 0, lookups = 0, requests = 0, misses = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        title::scene_commands(feed, title::kGcmDisplayBuffers[0], frames.empty());
        d3d12_present_gate();
        if (d3d12_wait_for_gpu() != GPU_WAIT_DONE) return state.SkipWithError("the GPU did not finish");
        frames.push_back(title_bench_ms_since(t0));
        if (frames.size() == kWarmFrames) {
            compiles = b.vs.compiles, creations = b.pso.inserted, uploads = b.uploads;
            lookups = b.vs.lookups, requests = b.pso.requests, misses = b.pso.misses;
        }
    }
    if (b.record_count || frames.size() <= kWarmFrames)
        return state.SkipWithError("frames were not replayed");
    std::sort(frames.begin(), frames.end());
    state.counters["median_frame_ms"] = frames[frames.size() / 2];
    state.counters["goal_ms"] = 16.683 / 4;
    // After the third frame: nothing compiled, created or uploaded, every lookup a hit.
    state.counters["late_compiles"] = static_cast<double>(b.vs.compiles - compiles);
    state.counters["late_pso_creations"] = static_cast<double>(b.pso.inserted - creations);
    state.counters["late_uploads"] = static_cast<double>(b.uploads - uploads);
    state.counters["late_vs_lookups"] = static_cast<double>(b.vs.lookups - lookups);
    state.counters["late_pso_requests"] = static_cast<double>(b.pso.requests - requests);
    state.counters["late_vs_hit_rate"] = 1 - ratio(b.vs.compiles - compiles, b.vs.lookups - lookups);
    state.counters["late_pso_hit_rate"] = 1 - ratio(b.pso.misses - misses, b.pso.requests - requests);
}
BENCHMARK(BM_TitleFrameRecordReplay)->Iterations(300);

// The frame with kManyDraws quads (the stage's and the fighters' programs in turn) recorded once;
// then each iteration records the replay's passes into the list, closed unsubmitted.
struct ManyDraws {
    GpuTexture* back = nullptr;
    bool ok = false;
    ManyDraws() {
        if (!title_guest()) return;
        D3d12BackendState& b = d3d12_backend;
        TitleFeed feed{title_bench_method_state()};
        title::scene_commands(feed, title::kGcmDisplayBuffers[0], true);
        for (uint32_t i = 0; b.record_count < kManyDraws && i < kManyDraws; i++) {
            const title::SceneQuad& q = title::kSceneQuads[i % title::kGcmQuads];
            uint32_t program[] = {(q.program - title::kGcmLocalMemory) | title::kSceneLocationLocal};
            feed.put(title::SM_SHADER_PROGRAM, program, 1);
            uint32_t draw[] = {title::kScenePrimitiveQuads,
                               3u << title::kSceneDrawCountShift | (i % title::kGcmQuads) * 4, 0};
            feed.put(title::SM_BEGIN_END, draw, 1);
            feed.put(title::SM_DRAW_ARRAYS, draw + 1, 1);
            feed.put(title::SM_BEGIN_END, draw + 2, 1);
        }
        back = b.back_buffers[b.frame_index];
        ok = b.record_count == kManyDraws && d3d12_wait_for_gpu() == GPU_WAIT_DONE;
        if (!ok) return;
        begin();
        d3d12_replay_records(back); // the pipelines are made before anything is timed
        gpu_list_close(b.list);
    }
    void begin() {
        D3d12BackendState& b = d3d12_backend;
        gpu_list_reset(b.list, b.frame_index);
        gpu_set_render_targets(b.list, back, b.depth);
    }
    ~ManyDraws() {
        d3d12_backend.record_count = 0;
        d3d12_backend.vp_write_offset = 0;
    }
};

void BM_VpPassPerDraw(benchmark::State& state) {
    ManyDraws m;
    if (!m.ok) return state.SkipWithError("no frame of many draws");
    D3d12BackendState& b = d3d12_backend;
    for (auto _ : state) {
        m.begin();
        d3d12_replay_records(m.back);
        gpu_list_close(b.list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyDraws);
}
BENCHMARK(BM_VpPassPerDraw);

// The same draws as a plain loop over gpu/: each draw's pipeline, viewport, view table, two
// constant slots and the draw itself, with the pipelines and viewports looked up beforehand.
struct PlainLoop {
    std::vector<GpuPipeline*> pipelines;
    std::vector<D3d12Viewport> viewports;
    PlainLoop() {
        const D3d12BackendState& b = d3d12_backend;
        for (uint32_t i = 0; i < kManyDraws; i++) {
            pipelines.push_back(d3d12_record_pso(b.records[i]));
            viewports.push_back(d3d12_draw_viewport(b.records[i].vp, b.width, b.height));
        }
    }
    void record() const {
        D3d12BackendState& b = d3d12_backend;
        gpu_set_root_signature(b.list, b.vp_root);
        gpu_set_topology(b.list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(b.list, b.vp_vb, uint64_t{b.vp_parity & 1} * D3D12_VP_HALF_BYTES,
                              D3D12_VP_VERTEX_BYTES);
        for (uint32_t i = 0; i < kManyDraws; i++) {
            const D3d12DrawRecord& r = b.records[i];
            const D3d12Viewport& v = viewports[i];
            gpu_set_pipeline(b.list, pipelines[i]);
            gpu_set_viewport(b.list, static_cast<float>(v.x), static_cast<float>(v.y),
                             static_cast<float>(v.w), static_cast<float>(v.h));
            gpu_set_root_table(b.list, 1, b.views, D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * i);
            uint64_t slot = uint64_t{b.vp_parity & 1} * D3D12_MAX_RECORDS + r.cb_slot;
            gpu_set_root_cbv(b.list, 0, b.vp_cb, slot * D3D12_VP_CONST_SLOT_BYTES);
            gpu_set_root_cbv(b.list, 2, b.fp_cb, slot * D3D12_FRAG_CONST_SLOT_BYTES);
            gpu_draw(b.list, r.cnt, r.vbofs / D3D12_VP_VERTEX_BYTES);
        }
    }
};

void BM_PlainGpuLoopPerDraw(benchmark::State& state) {
    ManyDraws m;
    if (!m.ok) return state.SkipWithError("no frame of many draws");
    PlainLoop plain;
    for (auto _ : state) {
        m.begin();
        plain.record();
        gpu_list_close(d3d12_backend.list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyDraws);
}
BENCHMARK(BM_PlainGpuLoopPerDraw);

// Each quad of the many-draws frame in a 32x32 viewport of its own, in rows across the target.
constexpr uint32_t kSmallQuad = 32;

void small_viewports() {
    D3d12BackendState& b = d3d12_backend;
    uint32_t per_row = b.width / kSmallQuad, rows = b.height / kSmallQuad;
    for (uint32_t i = 0; i < kManyDraws; i++) {
        uint32_t* vp = b.records[i].vp;
        vp[0] = i % per_row * kSmallQuad, vp[1] = i / per_row % rows * kSmallQuad;
        vp[2] = vp[3] = kSmallQuad;
    }
}

// Closes, submits and waits for the frame; false when the GPU did not finish.
bool submit_and_wait() {
    D3d12BackendState& b = d3d12_backend;
    return gpu_list_close(b.list) && gpu_list_execute(b.device, b.list) &&
           d3d12_wait_for_gpu() == GPU_WAIT_DONE;
}

void BM_VpPassSubmittedSmallQuads(benchmark::State& state) {
    ManyDraws m;
    if (!m.ok) return state.SkipWithError("no frame of many draws");
    small_viewports();
    for (auto _ : state) {
        m.begin();
        d3d12_replay_records(m.back);
        if (!submit_and_wait()) return state.SkipWithError("the GPU did not finish");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyDraws);
}
BENCHMARK(BM_VpPassSubmittedSmallQuads)->UseRealTime();

// The plain loop's draws, each with its record's viewport, submitted and waited for the same way.
void BM_PlainGpuLoopSubmittedSmallQuads(benchmark::State& state) {
    ManyDraws m;
    if (!m.ok) return state.SkipWithError("no frame of many draws");
    small_viewports();
    PlainLoop plain;
    for (auto _ : state) {
        m.begin();
        plain.record();
        if (!submit_and_wait()) return state.SkipWithError("the GPU did not finish");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyDraws);
}
BENCHMARK(BM_PlainGpuLoopSubmittedSmallQuads)->UseRealTime();

} // namespace
