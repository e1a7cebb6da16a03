#include "control/training_history.h"

#include <algorithm>
#include <cstdio>

#include "control/practice_types.h"
#include "display/overlay.h"

namespace {

constexpr uint16_t kGameButtons[4] = {PR_SQUARE, PR_TRIANGLE, PR_CROSS, PR_CIRCLE};
constexpr float kRowH = 18, kWidth = 156, kBar = 3;
constexpr uint32_t kBackdrop = 0x00000096, kEdge[2] = {0xE63C3CFF, 0x4682FFFF};
constexpr uint32_t kGreyRgb = 0x96969600, kGoldRgb = 0xFFD64800, kWhiteRgb = 0xF0F0F000;
constexpr uint32_t kFramesShownMax = 999;

} // namespace

uint16_t training_buttons(uint16_t input) {
    uint16_t b = 0;
    for (int i = 0; i < 4; i++)
        if (input & kGameButtons[i]) b |= static_cast<uint16_t>(1u << i);
    return b;
}

bool training_history_push(TrainingHistory& h, uint8_t direction, uint16_t buttons) {
    if (h.count > 0 && h.entries[0].direction == direction && h.entries[0].buttons == buttons) {
        if (h.entries[0].frames != UINT32_MAX) h.entries[0].frames++;
        return false;
    }
    int keep = std::min(h.count, TRAINING_HISTORY_MAX - 1);
    std::copy_backward(h.entries, h.entries + keep, h.entries + keep + 1);
    h.entries[0] = {direction, buttons, 1};
    h.count = keep + 1;
    return true;
}

void training_buttons_text(uint16_t buttons, char* out, uint32_t size) {
    uint32_t n = 0;
    out[0] = 0;
    for (int i = 0; i < 4; i++) {
        if (!(buttons & (1u << i))) continue;
        int w = std::snprintf(out + n, size - n, "%s%d", n ? "+" : "", i + 1);
        if (w < 0 || static_cast<uint32_t>(w) >= size - n) break;
        n += static_cast<uint32_t>(w);
    }
}

void training_history_draw(const TrainingHistory& h, int player, float x, float y, int32_t rows) {
    int n = std::min(h.count, static_cast<int>(rows));
    float left = player == 0 ? x : x - kWidth;
    overlay_add_rect(left, y - 4, kWidth, kRowH * static_cast<float>(n) + 8, kBackdrop);
    overlay_add_rect(player == 0 ? left : left + kWidth - kBar, y - 4, kBar, kRowH * static_cast<float>(n) + 8,
                     kEdge[player & 1]);
    for (int i = 0; i < n; i++) {
        const TrainingHistoryEntry& e = h.entries[i];
        float ry = y + kRowH * static_cast<float>(i);
        uint32_t alpha = 255u - 8u * static_cast<uint32_t>(i);
        char frames[16], dir[2] = {static_cast<char>(e.direction), 0}, buttons[16];
        std::snprintf(frames, sizeof frames, "%u", std::min(e.frames, kFramesShownMax));
        overlay_add_text(left + 48, ry, 2, kGreyRgb | alpha, OVERLAY_RIGHT, frames);
        bool neutral = e.direction == 5;
        if (!neutral) overlay_add_text(left + 60, ry, 2, kGoldRgb | alpha, 0, dir);
        training_buttons_text(e.buttons, buttons, sizeof buttons);
        if (buttons[0]) overlay_add_text(left + (neutral ? 60 : 78), ry, 2, kWhiteRgb | alpha, 0, buttons);
        else if (neutral) overlay_add_text(left + 60, ry, 2, kGreyRgb | alpha, 0, dir);
    }
}
