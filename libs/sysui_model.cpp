/*
 * Works out a panel's place, drawing unit and visible rows, and turns held buttons into selection
 * moves and an end. Nothing is stored here: input state lives in the caller's SysuiInput, the
 * selection in its SysuiPanel. A step's move is meant for sysui_apply_move.
 */
#include "libs/sysui_model.h"

namespace {
constexpr int32_t kMinClientW = 320, kMinClientH = 180, kFallbackW = 1280, kFallbackH = 720;
constexpr int32_t kWidthPercent = 62, kHeightPercent = 66;
constexpr int32_t kSmallUnit = 8, kSmallPanelLimit = 21600, kUnitsPerHeight = 24;
constexpr uint16_t kDirections = SYSUI_UP | SYSUI_RIGHT | SYSUI_DOWN | SYSUI_LEFT;
} // namespace

SysuiRect sysui_panel_rect(bool have_window, int32_t x, int32_t y, int32_t w, int32_t h) {
    if (!have_window || w < kMinClientW || h < kMinClientH) x = 0, y = 0, w = kFallbackW, h = kFallbackH;
    int32_t pw = kWidthPercent * w / 100, ph = kHeightPercent * h / 100;
    return {x + (w - pw) / 2, y + (h - ph) / 2, pw, ph};
}

int32_t sysui_unit(int32_t panel_height) {
    // The unit does not jump at the limit: a height of 215 gives 8, 216 gives 9.
    return panel_height * 100 < kSmallPanelLimit ? kSmallUnit : panel_height / kUnitsPerHeight;
}

SysuiStep sysui_input_step(SysuiInput* in, uint16_t held, uint64_t now) {
    SysuiStep step{0, SYSUI_GOES_ON};
    // A button still held from before the panel opened must not confirm it, so input counts only
    // after a step with nothing held.
    if (in->previous == SYSUI_START_MARKER) {
        if (!held) in->previous = 0;
        return step;
    }
    uint16_t pressed = static_cast<uint16_t>(held & ~in->previous);
    in->previous = held;
    if (pressed & (SYSUI_RIGHT | SYSUI_DOWN))
        step.move = 1;
    else if (pressed & (SYSUI_UP | SYSUI_LEFT))
        step.move = -1;
    if (pressed & kDirections) {
        // Pressed at 1000 ms, a direction repeats from 1400, then 110 ms after each repeat.
        in->repeat_at = now + SYSUI_REPEAT_FIRST_MS;
    } else if ((held & kDirections) && now >= in->repeat_at) {
        in->repeat_at = now + SYSUI_REPEAT_NEXT_MS;
        step.move = held & (SYSUI_UP | SYSUI_LEFT) ? -1 : 1;
    }
    if (pressed & SYSUI_CROSS)
        step.end = SYSUI_CONFIRMED;
    else if (pressed & SYSUI_CIRCLE)
        step.end = SYSUI_BACKED_OUT;
    return step;
}

void sysui_apply_move(SysuiPanel* p, int32_t move) {
    if (!move) return;
    if (p->kind == SYSUI_LIST && p->count > 0)
        p->selection = (p->selection + move + p->count) % p->count;
    else if (p->kind == SYSUI_QUESTION)
        p->selection = move < 0 ? 0 : 1;
}

SysuiListView sysui_list_view(int32_t panel_height, int32_t count, int32_t selection) {
    int32_t u = sysui_unit(panel_height);
    int32_t visible = (panel_height - 2 * u - u / 2 - 3 * u) / (4 * u);
    if (visible < 1) visible = 1;
    int32_t first = selection >= visible ? selection - visible + 1 : 0;
    return {visible, first, count > visible};
}
