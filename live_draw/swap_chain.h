#pragma once
// The swap chain kept in step with the window: made again at the client area's size when that
// changed, with a new pacing epoch. Exclusive fullscreen does not exist on this seam: a request
// is taken and dropped.
#include <cstdint>

struct LiveDrawContext;
// On the thread that asks for flips: the client area's size as the window has it now.
void ld_note_client_size(LiveDrawContext* c);
// On the thread that presents, before the frame's present pass.
void ld_resize_swap_chain(LiveDrawContext* c);
// The chain at `width` x `height` with the renderer's tearing and frame latency; null on failure.
struct GpuSwapChain;
GpuSwapChain* ld_make_swap_chain(LiveDrawContext* c, uint32_t width, uint32_t height, uint32_t* code);
