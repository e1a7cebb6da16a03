// What every panel back end shares: the game window's client area.
#include "display/panel_host.h"

#include "display/game_window.h"
#include "display/renderer/state.h"

DisplayWindow* display_panel_anchor() {
    return game_window.window ? game_window.window : d3d12_backend.window;
}

// The outputs are written only on success, so they must not be read after false. A window with a
// zero width or height still succeeds, with `visible` false.
bool display_game_client(int32_t* width, int32_t* height, bool* visible) {
    uint32_t w = 0, h = 0;
    DisplayWindow* anchor = display_panel_anchor();
    if (!anchor || !display_window_ops.client_size || !display_window_ops.client_size(anchor, &w, &h))
        return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    *visible = w > 0 && h > 0;
    return true;
}
