#pragma once
// The default renderer's entry points: bring-up, its window, the ops the method processor calls,
// the present gate and the frame replay. Its callers get the state and the parts' headers with it.
#include <cstdint>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/pipeline_cache.h"
#include "display/renderer/render_targets.h"
#include "display/renderer/state.h"
#include "display/renderer/texture_cache.h"
#include "display/renderer/vs_cache.h"

// 0, or -1 when the window or a required device object cannot be made.
int32_t d3d12_backend_init(uint32_t width, uint32_t height, const char* title);
// The window's event handler: the close button and Esc close it; other keys are swallowed.
void d3d12_window_proc(void* owner, const DisplayEvent& event);
// 0 while the window is open, -1 once it is closed.
int32_t d3d12_pump_messages();
// A client area that changed since the last present: the swap chain follows it and the picture
// is fitted into it. Between presents, on the ticker thread.
void d3d12_fit_window();
void d3d12_present_gate();
void d3d12_replay_frame();
// Some record of the frame draws to the display (not a clear, no off-screen target).
bool d3d12_onscreen_draw();
// The ops table, filled by init.
extern RsxBackendOps d3d12_backend_ops;
void d3d12_backend_present();
// A clear of colour `rgba`: a clear record for an off-screen target, else the frame's clear colour
// and perhaps the end of the frame.
void d3d12_backend_clear(const float rgba[4]);
void d3d12_backend_draw_arrays(uint32_t prim, uint32_t first, uint32_t count);
void d3d12_backend_draw_indexed(uint32_t prim, uint32_t first, uint32_t count);
// A texture unit's guest address, 0 when the texture's offset resolves outside guest memory
// (counted as refused).
uint32_t d3d12_tex_resolve(uint32_t local, uint32_t offset, bool through_io);
