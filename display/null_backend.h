#pragma once
// The null backend: an RSX backend table whose operations log and remember, so the method
// processor has a backend while no renderer draws. It keeps the ops of the frame being recorded
// and of the last finished one.
#include <cstdint>

#include "rsx/method_state.h"

constexpr uint32_t NULL_BACKEND_FRAME_OPS = 256;
constexpr uint32_t NULL_BACKEND_PRINTS = 20;  // lines per draw kind

enum NullOpKind : uint32_t {
    NULL_OP_CLEAR,
    NULL_OP_DRAW_ARRAYS,
    NULL_OP_DRAW_INDEXED,
};

struct NullOp {
    NullOpKind kind;
    uint32_t a, b, c;  // clear: mask, colour; draws: primitive, first, count
};

struct NullFrame {
    NullOp ops[NULL_BACKEND_FRAME_OPS];
    uint32_t count;
    uint32_t overflow;  // ops that did not fit
};

struct NullBackendState {
    uint32_t clear_colorref;  // the last display clear as 0x00BBGGRR
    uint64_t frames;
    uint64_t fps_time_ms;
    uint32_t fps_shown;
    uint64_t fps_frames;      // frames at the last figure
    uint32_t array_prints, indexed_prints;
    NullFrame recording, last;
};
extern NullBackendState null_backend;
extern RsxBackendOps null_backend_ops;
// What the null backend's present does: the game window installs its status repaint here when it
// is made. Null: nothing.
extern void (*null_backend_present_hook)();

// 0xAARRGGBB to the Windows colour order 0x00BBGGRR.
uint32_t null_backend_colorref(uint32_t argb);
// A copy of the last finished frame's ops.
NullFrame null_backend_last_frame();
// The finished frame: counts it, refreshes the shown figure once a second and keeps its ops.
void null_backend_end_frame(void* user_data);
// Back to the start state with an initial clear colour (0x00BBGGRR).
void null_backend_reset(uint32_t clear_colorref);
