// Panels without a window of their own: the loop runs on its input, the dumps are still drawn.
#include "display/game_window.h"
#include "display/panel_host.h"

namespace {
DisplayPanelWindow* open_none() {
    return nullptr;
}
void show_none(DisplayPanelWindow*, const DisplayPanelFrame&) {}
void pump_none(DisplayPanelWindow*) {}
void close_none(DisplayPanelWindow*) {}
constexpr DisplayPanelOps kNone = {open_none, show_none, pump_none, close_none};
} // namespace

const DisplayPanelOps& display_panel_ops() {
    return kNone;
}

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
