#pragma once
// The default backend's window and its hand-offs to the vblank ticker. Until the device layer is
// built, its init opens the window and installs the null backend, and its present gate ends the
// null backend's frame and shows the last clear colour.
#include <cstdint>

#include "display/d3d12_records.h"
#include "display/game_window.h"
#include "display/window_host.h"
#include "rsx/method_state.h"

struct D3d12BackendState {
    DisplayWindow* window;
    uint32_t width, height;
    uint32_t window_closed;
    char title[DISPLAY_TITLE_MAX];
    DisplayEscState esc;
    uint32_t ready;
    // Record time: the last method state a state callback got, and the VP path's mapped halves.
    const RsxMethodState* method_state;
    uint8_t* vp_vertices;   // two halves of D3D12_VP_HALF_BYTES
    uint8_t* vp_constants;  // two halves of D3D12_MAX_RECORDS slots
    uint32_t vp_write_offset;
    uint32_t vp_parity;
    uint32_t vp_fallback_reads_c0_3;  // the fallback vertex shader names c0-c3
};
extern D3d12BackendState d3d12_backend;

// 0, or -1 when the window cannot be made.
int32_t d3d12_backend_init(uint32_t width, uint32_t height, const char* title);
// The window's event handler: the close button and Esc close it; other keys are swallowed.
void d3d12_window_proc(void* owner, const DisplayEvent& event);
// 0 while the window is open, -1 once it is closed.
int32_t d3d12_pump_messages();
void d3d12_present_gate();
