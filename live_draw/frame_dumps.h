#pragma once
// What frame end dumps when, and under which name: the one-time surface dump (LD_SURF_DUMP, by
// frame, gate file or the emulated program's video memory being ready), frame dumps every N
// frames (LD_FRAME_DUMP, synchronous or through the readback slots), the shot request
// (PS3_SHOT_REQ), the back buffer after the present pass and its screenshot (RSX_TEST_BB_SHOT).
// Paths are joined with the host's separator.
#include <cstdint>

#include "gpu/gpu.h"

struct LiveDrawContext;

struct LdFrameDumpSettings {
    char dir[1024];
    uint32_t every; // 0: off
    uint32_t from;
    char gate[1024];
    bool async, async_bb, flash;
    int64_t async_surface; // -1 none
};
// The surface dump's trigger without a gate file: the frame `at_frame` (LD_SURF_DUMP_FRAME), or,
// with LD_SURF_DUMP_ON_VRAM, the emulated program's video memory having been seen ready instead.
bool ld_surface_dump_due(uint32_t frame, uint32_t at_frame, bool on_vram, bool vram_ready);
// Read once from the environment (ld_frame_dump_read: read now).
const LdFrameDumpSettings& ld_frame_dump_settings();
LdFrameDumpSettings ld_frame_dump_read();
// The frame-dump decision for one frame: advances `counter` for a candidate; true when dumped.
bool ld_frame_dump_due(const LdFrameDumpSettings& s, uint32_t frame, bool gate_open, uint32_t* counter);
// The name of a frame dump: "frame_%06u" of counter - 1 without gate or flash check, else
// "frame_%06u_flip%06u" of frame + 1 and the flip sequence.
void ld_frame_dump_name(const LdFrameDumpSettings& s, uint32_t counter, uint32_t frame, uint32_t flip,
                        char* out, uint32_t size);

// Phases 2 to 7 of frame end, before the present pass; `surface` is the scanout surface.
void ld_frame_dumps(LiveDrawContext* c, int32_t surface);
// After the present pass: the screenshot (back buffer in the copy-destination state) ...
void ld_backbuffer_shot(LiveDrawContext* c, GpuTexture* back);
// ... and the asynchronous back-buffer dump (back buffer in the present state).
void ld_backbuffer_dump(LiveDrawContext* c, GpuTexture* back);
// RSX_DUMP: the frame counts 1 to 8 and, with RSX_DUMP_EVERY = m > 0, every multiple of m.
bool ld_rsx_dump_due(uint32_t frame, int32_t every);
// The last phase: with RSX_DUMP set, the current colour target (not the scanout surface) to
// "scratch<sep>ld_frame_%02u.ppm" of `frame` when it is due.
void ld_rsx_dump(LiveDrawContext* c, uint32_t frame);
// The screenshot path the next ld_backbuffer_shot takes (the surface dump leaves one).
void ld_set_backbuffer_shot_path(const char* path);
