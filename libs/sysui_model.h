#pragma once
// What a system panel decides apart from any window: where it goes over the game window, how the
// held buttons move its selection, and where the rows and buttons of its picture lie.
#include <cstdint>

#include "libs/sysui.h"

constexpr uint16_t SYSUI_UP = 0x10, SYSUI_RIGHT = 0x20, SYSUI_DOWN = 0x40, SYSUI_LEFT = 0x80;
constexpr uint16_t SYSUI_CROSS = 0x4000, SYSUI_CIRCLE = 0x2000;
constexpr uint32_t SYSUI_START_MARKER = 0xFFFFFFFF;
constexpr uint32_t SYSUI_REPEAT_FIRST_MS = 400, SYSUI_REPEAT_NEXT_MS = 110, SYSUI_STEP_MS = 15;

struct SysuiRect {
    int32_t x, y, w, h;
};
// The panel over a game window's client area at (x, y) of w x h; no window, or one narrower than
// 320 or lower than 180, counts as 1280 x 720 at the origin.
SysuiRect sysui_panel_rect(bool have_window, int32_t x, int32_t y, int32_t w, int32_t h);
// The drawing unit of a panel of this height.
int32_t sysui_unit(int32_t panel_height);

// Input of one step: held buttons in, the panel's move and its end out.
struct SysuiInput {
    uint32_t previous = SYSUI_START_MARKER; // all set until every button was let go once
    uint64_t repeat_at = 0;
};
enum SysuiStepEnd { SYSUI_GOES_ON, SYSUI_CONFIRMED, SYSUI_BACKED_OUT };
struct SysuiStep {
    int32_t move; // -1, 0 or +1
    SysuiStepEnd end;
};
SysuiStep sysui_input_step(SysuiInput* in, uint16_t held, uint64_t now_ms);
// A move applied to the panel's selection.
void sysui_apply_move(SysuiPanel* panel, int32_t move);

// The list's rows: how many fit, the first one shown, and whether the counter is drawn.
struct SysuiListView {
    int32_t visible, first;
    bool counter;
};
SysuiListView sysui_list_view(int32_t panel_height, int32_t count, int32_t selection);
