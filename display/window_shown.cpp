#include "display/window_shown.h"

#include "display/game_window.h"
#include "display/renderer/state.h"

bool display_window_shown() {
    DisplayWindow* window = game_window.window ? game_window.window : d3d12_backend.window;
    uint32_t w = 0, h = 0;
    // The host cannot give the size of a minimised or vanished window.
    return window && display_window_ops.client_size(window, &w, &h);
}
