#pragma once
// Live-draw bring-up: device, queue and list, fence, swap chain, depth buffer, root signatures and
// the present pipeline on the game window, then the RSX method state's callbacks.
#include <cstdint>

#include "display/live_draw_slots.h"

// 0 on success or when there is nothing to do (RSX_LIVE_DRAW unset or "0...", or already up);
// -1 on failure, leaving what was made.
int32_t ld_init(uintptr_t window, uint32_t width, uint32_t height, LdGuestResolver resolve, void* context);
// The swap chain's size: RSX_TEST_CLIENT_SIZE, else the window's client area, else the default.
void ld_client_size(uintptr_t window, uint32_t default_w, uint32_t default_h, uint32_t* width,
                    uint32_t* height);
// Exclusive fullscreen only: notes the wish and answers 1; else 0.
int32_t ld_request_fullscreen(int32_t flag);
