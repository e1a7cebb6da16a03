// Placing 16,384 overlay rectangles straight into GPU records (as the pass does), against a plain loop that
// writes the same 48-byte records from numbers it already has.
#include <benchmark/benchmark.h>

#include <vector>

#include "display/overlay.h"
#include "display/overlay_place.h"

namespace {

// Both benchmarks fill a reused vector of OVERLAY_MAX_QUADS records and count that many items an
// iteration, so their rates compare directly. One places the shared list that full_list builds on
// first use; the other computes positions in the loop.
constexpr uint32_t kW = 1920, kH = 1080;

OverlayLayer& full_list() {
    static OverlayLayer* list = [] {
        auto* l = new OverlayLayer{};
        // The rectangles form a grid 128 wide: item 129 is column 1, row 1, at (10, 5). At 8 by 4
        // they leave gaps and do not overlap.
        for (uint32_t i = 0; i < OVERLAY_MAX_ITEMS; i++)
            l->items[l->count++] = {static_cast<float>(i % 128) * 10,
                                    static_cast<float>(i / 128) * 5,
                                    8,
                                    4,
                                    0,
                                    0xFF8000FF,
                                    0,
                                    0,
                                    0};
        return l;
    }();
    return *list;
}

void place_and_write(benchmark::State& state) {
    const OverlayLayer& list = full_list();
    std::vector<OverlayQuad> out(OVERLAY_MAX_QUADS);
    for (auto _ : state) {
        int32_t n = overlay_place_records(OVERLAY_PICTURE_FIT, list, kW, kH, 1280, 720, out.data(),
                                          OVERLAY_MAX_QUADS);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the records as read, so it cannot drop the stores.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * OVERLAY_MAX_QUADS);
}

void plain_records(benchmark::State& state) {
    std::vector<OverlayQuad> out(OVERLAY_MAX_QUADS);
    for (auto _ : state) {
        for (uint32_t i = 0; i < OVERLAY_MAX_QUADS; i++) {
            // Coordinates run from -1 at the left and 1 at the top: i = 129 gives x = -0.99 and y
            // = 0.99, with the far corner at (-0.982, 0.982).
            float x = static_cast<float>(i % 128) * 0.01f - 1, y = 1 - static_cast<float>(i / 128) * 0.01f;
            out[i] = {{x, y, x + 0.008f, y - 0.008f}, {0, 0, 5, 7}, 0xFF8000FF, OVERLAY_QUAD_RECT, {0, 0}};
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * OVERLAY_MAX_QUADS);
}

BENCHMARK(place_and_write);
BENCHMARK(plain_records);

} // namespace
