// Live-draw draws on the CPU: fetching a 256-vertex indexed strip with restart indices (list,
// dedupe, decode into float4) against plain big-endian loads of the vertices its indices name into
// float4 (goal: within 2x), and the strip's triangle-list indices on their own; the per-frame
// content hash of a 256 x 256 A8R8G8B8 texture against a memcpy
// of its bytes (goal: within 2x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "live_draw/fetch.h"
#include "live_draw/texture_source.h"
#include "rsx/method_state.h"

namespace {

constexpr uint32_t kVertices = 256, kRun = 16, kRestart = 0xFFFF;
constexpr uint32_t kPositions = 0x1000, kIndices = 0x8000;
constexpr uint32_t kTypeFloat = 2, kIndex16 = 0x10;

struct Strip {
    std::vector<uint8_t> guest = std::vector<uint8_t>(0x10000);
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    std::vector<LdRange> ranges;
    uint32_t index_count = 0;
    static const uint8_t* resolve(void* c, uint32_t, uint32_t offset, uint32_t length) {
        auto* s = static_cast<Strip*>(c);
        return uint64_t{offset} + length <= s->guest.size() ? s->guest.data() + offset : nullptr;
    }
    Strip() {
        for (uint32_t i = 0; i < 4 * kVertices; i++) {
            float f = static_cast<float>(i);
            uint32_t w;
            std::memcpy(&w, &f, 4);
            w = __builtin_bswap32(w);
            std::memcpy(&guest[kPositions + 4 * i], &w, 4);
        }
        // Runs of 16 vertices, each run starting on the last vertex of the one before (shared
        // vertices for the dedupe), with a restart index between runs.
        for (uint32_t v = 0; v < kVertices;) {
            for (uint32_t k = 0; k < kRun && v < kVertices; k++, v++) {
                uint16_t be = __builtin_bswap16(static_cast<uint16_t>(v));
                std::memcpy(&guest[kIndices + 2 * index_count++], &be, 2);
            }
            uint16_t be = __builtin_bswap16(static_cast<uint16_t>(kRestart));
            std::memcpy(&guest[kIndices + 2 * index_count++], &be, 2);
            if (v < kVertices) v--;
        }
        ranges = {{0, index_count}};
        rsx_state_init(state.get(), nullptr);
        rsx_dispatch_method(state.get(), RSX_RAW_ARRAY_FORMAT, 16 << 8 | 4 << 4 | kTypeFloat);
        rsx_dispatch_method(state.get(), RSX_RAW_ARRAY_OFFSET, kPositions);
        rsx_dispatch_method(state.get(), RSX_RAW_INDEX_ADDRESS, kIndices);
        rsx_dispatch_method(state.get(), RSX_RAW_INDEX_FORMAT, kIndex16);
        rsx_dispatch_method(state.get(), RSX_RAW_RESTART_ENABLE, 1);
        rsx_dispatch_method(state.get(), RSX_RAW_RESTART_INDEX, kRestart);
    }
};

struct StripFetch {
    Strip strip;
    LdFetchInput in{};
    RsxVertexLayout layout;
    LdFetchScratch scratch;
    StripFetch() {
        in.primitive = LD_PRIM_TRIANGLE_STRIP;
        in.indices = strip.ranges.data(), in.index_count = 1;
        ld_fetch_input_from_state(&in, strip.state.get(), false);
        in.resolve = Strip::resolve, in.resolve_context = &strip;
        in.max_entries = 1 << 20;
        rsx_vertex_layout_from_mask(&layout, 1);
    }
    bool fetch() {
        return ld_fetch_compact(&scratch, in, strip.state.get(), &layout, nullptr, 0, true) == LD_FETCH_OK;
    }
};

void BM_FetchIndexedStripWithRestart(benchmark::State& st) {
    StripFetch f;
    for (auto _ : st) {
        if (!f.fetch()) st.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(f.scratch.vertices.data());
        benchmark::ClobberMemory();
    }
    st.counters["unique"] = f.scratch.unique;
}
BENCHMARK(BM_FetchIndexedStripWithRestart);

// The same strip read the plain way: each index loaded, restart indices passed over, the vertex it
// names loaded into float4 (no list, no dedupe).
void BM_PlainBigEndianLoads(benchmark::State& st) {
    Strip s;
    std::vector<float> out(4 * s.index_count);
    for (auto _ : st) {
        const uint8_t* indices = Strip::resolve(&s, 0, kIndices, 2 * s.index_count);
        const uint8_t* src = Strip::resolve(&s, 0, kPositions, 16 * kVertices);
        uint32_t n = 0;
        for (uint32_t i = 0; i < s.index_count; i++) {
            uint32_t v = rsx_load_be16(indices + 2 * i);
            if (v == kRestart) continue;
            rsx_load_be_f32x4(src + 16 * v, &out[4 * n++]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainBigEndianLoads);

// The fetched strip's triangle-list indices (not part of the fetch's goal).
void BM_ExpandStripIndices(benchmark::State& st) {
    StripFetch f;
    if (!f.fetch()) return st.SkipWithError("fetch failed");
    std::vector<uint32_t> indices(ld_fetch_index_count(f.scratch, LD_PRIM_TRIANGLE_STRIP));
    for (auto _ : st) {
        ld_expand_indices(f.scratch, LD_PRIM_TRIANGLE_STRIP, indices.data(), indices.size());
        benchmark::DoNotOptimize(indices.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ExpandStripIndices);

constexpr size_t kTextureBytes = 256 * 256 * 4;

void BM_TextureContentHash(benchmark::State& st) {
    std::vector<uint8_t> texels(kTextureBytes);
    for (size_t i = 0; i < texels.size(); i++)
        texels[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : st)
        benchmark::DoNotOptimize(ld_tex_content_hash(texels.data(), texels.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTextureBytes));
}
BENCHMARK(BM_TextureContentHash);

void BM_TextureMemcpy(benchmark::State& st) {
    std::vector<uint8_t> texels(kTextureBytes, 1), copy(kTextureBytes);
    for (auto _ : st) {
        std::memcpy(copy.data(), texels.data(), texels.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTextureBytes));
}
BENCHMARK(BM_TextureMemcpy);

} // namespace
