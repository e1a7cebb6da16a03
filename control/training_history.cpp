/*
 * Turns a fighter's input words into a compact button mask, keeps runs of equal input with their
 * length, and draws them as a column. A frame's mask goes to training_history_push, which
 * lengthens the newest entry or starts another. training_history_draw then walks the entries from
 * the newest and has training_buttons_text spell each mask. The same text routine serves the log,
 * so a mask reads alike in both.
 */
#include "control/training_history.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "control/practice_types.h"
#include "display/overlay.h"

namespace {

// The order fixes the bit numbers: square is bit 0 and circle bit 3.
constexpr uint16_t kGameButtons[4] = {PR_SQUARE, PR_TRIANGLE, PR_CROSS, PR_CIRCLE};
constexpr float kRowH = 18, kWidth = 156, kBar = 3;
constexpr uint32_t kBackdrop = 0x00000096, kEdge[2] = {0xE63C3CFF, 0x4682FFFF};
constexpr uint32_t kGreyRgb = 0x96969600, kGoldRgb = 0xFFD64800, kWhiteRgb = 0xF0F0F000;
constexpr uint32_t kFramesShownMax = 999;
constexpr uint16_t kPadButtons[8] = {PR_L1, PR_R1, PR_L2, PR_R2, PR_L3, PR_R3, PR_START, PR_SELECT};
constexpr int kButtonBits = 12;
constexpr float kNarrowest = 156, kWidest = 372, kNamesExtra = 78 + 12, kNeutralLess = 18;

} // namespace

// Square and cross held together give bits 0 and 2, so 0x5.
uint16_t training_buttons(uint16_t input) {
    uint16_t b = 0;
    for (int i = 0; i < 4; i++)
        if (input & kGameButtons[i]) b |= static_cast<uint16_t>(1u << i);
    return b;
}

// The result starts at bit 4, so it can be ORed with training_buttons without a clash. L1 becomes
// 0x010 and SELECT 0x800.
uint16_t training_pad_buttons(uint16_t pad) {
    uint16_t b = 0;
    for (int i = 0; i < 8; i++)
        if (pad & kPadButtons[i]) b |= static_cast<uint16_t>(1u << (4 + i));
    return b;
}

bool training_history_push(TrainingHistory& h, uint8_t direction, uint16_t buttons) {
    if (h.count > 0 && h.entries[0].direction == direction && h.entries[0].buttons == buttons) {
        // The count stops at its maximum; wrapping to 0 would make a long hold look new.
        if (h.entries[0].frames != UINT32_MAX) h.entries[0].frames++;
        return false;
    }
    // A full history of 24 keeps 23, so the oldest entry drops out. The ranges overlap by all but
    // one place, hence the copy from the back.
    int keep = std::min(h.count, TRAINING_HISTORY_MAX - 1);
    std::copy_backward(h.entries, h.entries + keep, h.entries + keep + 1);
    h.entries[0] = {direction, buttons, 1};
    h.count = keep + 1;
    return true;
}

void training_buttons_text(uint16_t buttons, const char* const* labels, char* out, uint32_t size) {
    static const char* const kNumbers[4] = {"1", "2", "3", "4"};
    uint32_t n = 0;
    out[0] = 0;
    for (int i = 0; i < (labels ? kButtonBits : 4); i++) {
        if (!(buttons & (1u << i))) continue;
        const char* name = labels ? labels[i] : kNumbers[i];
        size_t len = std::strlen(name);
        // Room is needed for the plus sign, the name and the closing zero. A name that does not
        // fit ends the list whole, never cut: 0x5 without labels gives "1+3" in 4 bytes, but "1"
        // in 3.
        if (n + len + (n ? 1 : 0) >= size) break;
        if (n) out[n++] = '+';
        std::memcpy(out + n, name, len);
        n += static_cast<uint32_t>(len);
        out[n] = 0;
    }
}

void training_history_draw(const TrainingHistory& h, int player, float x, float y, int32_t rows,
                           const char* const* labels) {
    int n = std::min(h.count, static_cast<int>(rows));
    char buttons[TRAINING_BUTTONS_TEXT];
    float width = kWidth;
    if (labels) {
        float widest = 0;
        for (int i = 0; i < n; i++) {
            training_buttons_text(h.entries[i].buttons, labels, buttons, sizeof buttons);
            // Button text starts at 60 in a neutral row and at 78 in others, so a neutral row
            // needs 18 less. A widest text of 100 gives a column of 190.
            float w = overlay_text_width(buttons, 2) - (h.entries[i].direction == 5 ? kNeutralLess : 0);
            widest = std::max(widest, w);
        }
        width = std::clamp(widest + kNamesExtra, kNarrowest, kWidest);
    }
    float left = player == 0 ? x : x - width;
    overlay_add_rect(left, y - 4, width, kRowH * static_cast<float>(n) + 8, kBackdrop);
    overlay_add_rect(player == 0 ? left : left + width - kBar, y - 4, kBar, kRowH * static_cast<float>(n) + 8,
                     kEdge[player & 1]);
    for (int i = 0; i < n; i++) {
        const TrainingHistoryEntry& e = h.entries[i];
        float ry = y + kRowH * static_cast<float>(i);
        // Older rows fade by 8 a step. The last possible row, 23, still has alpha 71, so the value
        // cannot go below zero.
        uint32_t alpha = 255u - 8u * static_cast<uint32_t>(i);
        char frames[16], dir[2] = {static_cast<char>(e.direction), 0};
        *std::to_chars(frames, frames + sizeof frames - 1, std::min(e.frames, kFramesShownMax)).ptr = 0;
        overlay_add_text(left + 48, ry, 2, kGreyRgb | alpha, OVERLAY_RIGHT, frames);
        // A neutral row with buttons leaves the direction out and moves the buttons into its
        // place. With no buttons it shows the direction in grey, so the row is not empty.
        bool neutral = e.direction == 5;
        if (!neutral) overlay_add_text(left + 60, ry, 2, kGoldRgb | alpha, 0, dir);
        training_buttons_text(e.buttons, labels, buttons, sizeof buttons);
        if (buttons[0])
            overlay_add_text(left + (neutral ? 60 : 78), ry, 2, kWhiteRgb | alpha, 0, buttons);
        else if (neutral)
            overlay_add_text(left + 60, ry, 2, kGreyRgb | alpha, 0, dir);
    }
}
