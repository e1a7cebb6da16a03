// The default renderer's window: its events, its message pump and the fit of the picture into it.
#include "display/pacing_clock.h"
#include "display/renderer/renderer.h"

#include <cstdio>

#include "display/libs_slots.h"
#include "display/window_fit.h"

namespace {

// The flag stays set, which makes d3d12_pump_messages return -1 from then on. A second call finds
// the window null and destroys nothing.
void close_window() {
    d3d12_backend.window_closed = 1;
    if (d3d12_backend.window) display_window_ops.destroy(d3d12_backend.window);
    d3d12_backend.window = nullptr;
}

} // namespace

void d3d12_window_proc(void*, const DisplayEvent& event) {
    switch (event.kind) {
    case DISPLAY_EVENT_CLOSE: close_window(); break;
    case DISPLAY_EVENT_PAINT: break;  // the next present draws the window again
    // Only the size is noted here; d3d12_fit_window does the resize. Several events in a row
    // therefore cost one resize, to the last size.
    case DISPLAY_EVENT_RESIZE:
        d3d12_backend.client_w = event.width;
        d3d12_backend.client_h = event.height;
        d3d12_backend.resize_pending = 1;
        break;
    case DISPLAY_EVENT_GONE:
        close_window();
        break;
    case DISPLAY_EVENT_KEY:
        if (event.key != DISPLAY_KEY_ESCAPE) break;
        switch (display_esc_decide(&d3d12_backend.esc, event.repeat, display_panel_active(), false,
                                   display_esc_hook(), display_clock_ms())) {
        case DISPLAY_ESC_WARN: display_esc_warn(); break;
        case DISPLAY_ESC_CLOSE: close_window(); break;
        default: break;
        }
        break;
    }
}

// Returns -1 when the pump itself fails or once the window has been closed, including by an event
// handled during this very pump.
int32_t d3d12_pump_messages() {
    // Off screen there is no window: nothing to pump and nothing to close.
    if (d3d12_backend.window && display_window_ops.pump() < 0) return -1;
    return d3d12_backend.window_closed ? -1 : 0;
}

// The pending flag is dropped first, so a call that returns early is not repeated until the next
// resize event. A client area with a zero side, as when minimised, leaves the swapchain alone.
void d3d12_fit_window() {
    D3d12BackendState& b = d3d12_backend;
    b.resize_pending = 0;
    if (!b.ready || !b.client_w || !b.client_h) return;
    DisplayRect fit = display_fit_picture(b.client_w, b.client_h, b.width, b.height);
    GpuRect picture{fit.x, fit.y, static_cast<uint32_t>(fit.w), static_cast<uint32_t>(fit.h)};
    // A failed resize is handled as a lost device, with the reason read from the device.
    if (!gpu_swapchain_resize(b.device, b.swapchain, b.client_w, b.client_h, picture))
        return d3d12_device_lost(gpu_device_removed_reason(b.device));
    std::printf("[D3D12] window %ux%u: picture %ux%u at %d,%d\n", b.client_w, b.client_h, picture.w,
                picture.h, picture.x, picture.y);
    std::fflush(stdout);
}
