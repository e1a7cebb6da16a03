#pragma once
// The record-list switches of the frame replay, applied before anything is drawn: RTT_DUMP lists
// the records, RTT_PASS, RTT_VIEWRT, DRAW_LIMIT, DRAW_SKIP_TEX, DRAW_KEEP_TEX (with
// DRAW_KEEP_NOCLEAR and DRAW_KEEP_BLEND) and DRAW_LAST_TEX cut, redirect or reorder them.
#include <cstdint>

// Applies every switch that is set, in that order, to the frame's records (the first 2048).
void d3d12_filter_records();
// RTT_DUMP: the first six texture uploads print "[TEXUP]" with bytes of rows 0 and 240 of the
// level (`level` bytes at guest `source`, rows `pitch` bytes apart, `bpp` bytes a texel).
void d3d12_rtt_dump_upload(uint32_t offset, uint32_t format, uint32_t source, uint32_t level, uint32_t pitch,
                           uint32_t bpp);
