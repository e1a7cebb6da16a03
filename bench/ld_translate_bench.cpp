// The draw translator per draw with every cache hit (the stand-in's fighter drawn 1024 times in a
// frame, its programs, pipeline, constants, tables and bindings found again) against a plain loop
// over gpu/ making every per-draw call the translator could make (goal: within 1.5x). Off screen.
// Both count the processor time of the whole process: the translator's calls are replayed on the
// render thread, and that replay is part of what a translated draw costs.
#include <benchmark/benchmark.h>

#include "bench/live_draw_sky.h"
#include "bench/title_feed.h"
#include "gpu/gpu.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/draw_translate.h"
#include "live_draw/frame_end.h"
#include "live_draw/render_thread.h"
#include "rsx/method_state.h"

namespace {

constexpr uint32_t kDraws = 1024;
constexpr uint32_t kFighter = 1;

struct LiveDrawFeed {
    void put(uint32_t m, const uint32_t* words, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            ld_feed_method(m + 4 * i, words[i]);
    }
};

void frame_done() {
    ld_flip(0);
    ld_wait_render_idle(ld_ring_write_position());
    gpu_fence_wait(ld_ctx.fence, ld_ctx.fence_value, UINT32_MAX);
}

void fighter_draw() {
    ld_feed_method(title::SM_BEGIN_END, title::kScenePrimitiveQuads);
    ld_feed_method(title::SM_DRAW_ARRAYS, 3u << title::kSceneDrawCountShift | kFighter * 4);
    ld_feed_method(title::SM_BEGIN_END, 0);
}

// The scene's state fed once and drawn for two frames, so that every cache holds the fighter.
bool scene_ready() {
    static const bool ok = [] {
        if (!title_bench_guest_data() || !ld_bench_sky_up()) return false;
        LiveDrawFeed feed;
        title::scene_commands(feed, title::kGcmDisplayBuffers[0], true);
        frame_done();
        uint32_t program = (title::kSceneQuads[kFighter].program - title::kGcmLocalMemory) |
                           title::kSceneLocationLocal;
        ld_feed_method(title::SM_SHADER_PROGRAM, program);
        fighter_draw();
        frame_done();
        return ld_translate_counters().exec > 0;
    }();
    return ok;
}

void BM_TranslateDrawAllHit(benchmark::State& state) {
    if (!scene_ready()) return state.SkipWithError("no scene");
    LdTranslateCounters before = ld_translate_counters();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kDraws; i++)
            fighter_draw();
        // The replay of the draws' packets belongs to them; the flip's does not.
        ld_wait_render_idle(ld_ring_write_position());
        state.PauseTiming();
        frame_done();
        state.ResumeTiming();
    }
    const LdTranslateCounters& after = ld_translate_counters();
    auto per = [&](uint64_t a, uint64_t b) {
        return static_cast<double>(a - b) / static_cast<double>(state.iterations());
    };
    state.counters["exec_per_frame"] = per(after.exec, before.exec);
    state.counters["builds"] = static_cast<double>(after.builds - before.builds);
    state.counters["key_memo_hits_per_frame"] = per(after.key_memo_hits, before.key_memo_hits);
    state.counters["state_calls_made_share"] =
        static_cast<double>(after.calls_made - before.calls_made) /
        static_cast<double>(after.calls_possible - before.calls_possible);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDraws);
}
BENCHMARK(BM_TranslateDrawAllHit)->MeasureProcessCPUTime();

// Every per-draw call the translator would make without its binding cache, on a list of its own
// (closed unsubmitted), with the renderer's copy pipeline and root signature.
void BM_PlainGpuLoopPerDraw(benchmark::State& state) {
    if (!scene_ready()) return state.SkipWithError("no scene");
    LiveDrawContext& c = ld_ctx;
    GpuCommandList* list = gpu_list_create(c.device, 1);
    if (!list || !c.copy.pipeline[0]) return state.SkipWithError("no list or pipeline");
    const LdFrameSet& set = c.frame_sets[0];
    GpuTexture* target = c.surfaces[0].texture;
    for (auto _ : state) {
        gpu_list_reset(list, 0);
        gpu_set_render_targets(list, target, c.depth_buffer);
        for (uint32_t i = 0; i < kDraws; i++) {
            gpu_set_pipeline(list, c.copy.pipeline[0]);
            gpu_set_root_signature(list, c.copy.root);
            gpu_set_root_cbv(list, 0, set.rings[LD_RING_VP_CONSTANTS].buffer, 0);
            gpu_set_root_table(list, 1, c.staging_views, 0);
            gpu_set_root_table(list, 2, c.staging_views, 0);
            gpu_set_viewport(list, 0, 0, 1280, 720);
            gpu_set_scissor(list, 0, 0, 1280, 720);
            gpu_set_stencil_ref(list, 0);
            gpu_set_vertex_buffer(list, set.rings[LD_RING_VERTEX].buffer, 0, 16);
            gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
            gpu_set_index_buffer(list, set.rings[LD_RING_INDEX].buffer, 0, GPU_INDEX_32);
            gpu_draw_indexed(list, 6, 0, 0);
        }
        gpu_list_close(list);
    }
    gpu_list_destroy(list);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDraws);
}
BENCHMARK(BM_PlainGpuLoopPerDraw)->MeasureProcessCPUTime();

} // namespace
