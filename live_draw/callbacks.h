#pragma once
// The renderer's callbacks from the RSX method state, and the FIFO feed into it.
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_DRAW_RANGES = 256;

struct LiveDrawContext;
RsxRendererCallbacks ld_callback_table(LiveDrawContext* c);

void ld_feed_methods(uint32_t raw, uint32_t incrementing, const uint32_t* words, uint32_t count);
void ld_feed_method(uint32_t raw, uint32_t value);
void ld_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                           uint32_t height);

// One draw's ranges as the callbacks gathered them, for the draw translator.
struct LdRange {
    uint32_t first, count;
};
struct LdDrawLists {
    LdRange arrays[LD_DRAW_RANGES];
    uint32_t arrays_count;
    LdRange indices[LD_DRAW_RANGES];
    uint32_t index_count;
    const uint8_t* inline_data;
    uint32_t inline_bytes, inline_stride;
    uint32_t ranges, dropped, callbacks;
    uint32_t begin_fifo; // the walker's place at the BEGIN_END that opened the draw
    bool open;
};
extern LdDrawLists ld_draw_lists;
// Clears counted; clears whose surface could not be made.
uint32_t ld_clears_done();
uint32_t ld_clears_skipped();
