/*
 * Keeps the renderer's window open while the null backend takes the method processor's calls, so
 * the picture is the null backend's last clear colour. Init opens the window and installs the null
 * backend's ops; window events then arrive at d3d12_window_proc, which repaints or closes. Closing
 * sets window_closed, which d3d12_pump_messages reports to its caller as -1. The present gate ends
 * the null backend's frame and then repaints.
 */
#include "display/d3d12_backend.h"

#include <cstdio>

#include "display/null_backend.h"
#include "display/window_fit.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"

D3d12BackendState d3d12_backend;

namespace {

const char kDefaultCaption[] = "tidemill (D3D12)";
constexpr uint32_t kInitialClear = 0xFF00001A;  // opaque, blue 0.1

void close_window() {
    d3d12_backend.window_closed = 1;
    // The handle is cleared after the destroy, so a second close destroys nothing and a later
    // repaint is skipped.
    if (d3d12_backend.window) display_window_ops.destroy(d3d12_backend.window);
    d3d12_backend.window = nullptr;
}

void show_last_clear() {
    if (d3d12_backend.window)
        display_window_ops.paint(d3d12_backend.window, null_backend_colorref(null_backend.clear_colorref), nullptr, 0);
}

} // namespace

int32_t d3d12_backend_init(uint32_t width, uint32_t height, const char* title) {
    D3d12BackendState& s = d3d12_backend;
    s = {};
    s.width = width;
    s.height = height;
    std::snprintf(s.title, sizeof s.title, "%s", title ? title : DISPLAY_DEFAULT_TITLE);
    DisplayShow show = env_get("PS3_WINDOW_BACKGROUND") ? DISPLAY_SHOW_MINIMISED : DISPLAY_SHOW_NORMAL;
    DisplayWindowParams params{"tidemill_d3d12", title ? title : kDefaultCaption, width, height, false, 0, 0,
                           DISPLAY_BASE_DPI, show, true};
    // The window stays null when the host does not start or the create fails, and the one test
    // below catches both.
    if (display_window_ops.start()) s.window = display_window_ops.create(params, d3d12_window_proc, &s);
    if (!s.window) {
        std::printf("[D3D12] ERROR: Window creation failed\n");
        return -1;
    }
    display_window_ops.keep_awake();
    null_backend_reset(null_backend_colorref(kInitialClear));
    rsx_set_backend_ops(&null_backend_ops);
    s.ready = 1;
    return 0;
}

void d3d12_window_proc(void*, const DisplayEvent& event) {
    switch (event.kind) {
    case DISPLAY_EVENT_CLOSE: close_window(); break;
    case DISPLAY_EVENT_PAINT: show_last_clear(); break;
    case DISPLAY_EVENT_KEY:
        if (event.key != DISPLAY_KEY_ESCAPE) break;
        // Esc alone is acted on: the decision weighs key repeat and an open system panel, and may
        // ask for a warning instead of a close.
        switch (display_esc_decide(&d3d12_backend.esc, event.repeat, sysui_panel_active() != 0, false,
                                   display_esc_hook(), display_clock_ms())) {
        case DISPLAY_ESC_WARN: display_esc_warn(); break;
        case DISPLAY_ESC_CLOSE: close_window(); break;
        default: break;
        }
        break;
    }
}

int32_t d3d12_pump_messages() {
    if (display_window_ops.pump() < 0) return -1;
    return d3d12_backend.window_closed ? -1 : 0;
}

void d3d12_present_gate() {
    null_backend_end_frame(&null_backend);
    show_last_clear();
}
