// What every panel back end shares: the game window's client area.
#include "display/panel_host.h"

#include "display/game_window.h"

bool display_game_client(int32_t* width, int32_t* height, bool* visible) {
    uint32_t w = 0, h = 0;
    if (!game_window.window || !display_window_ops.client_size ||
        !display_window_ops.client_size(game_window.window, &w, &h))
        return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    *visible = w > 0 && h > 0;
    return true;
}
