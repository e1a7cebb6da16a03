// The practice menu's panel and the status line, drawn into the training overlay's list.
#include <cstdio>

#include "control/practice_driver.h"
#include "control/practice_menu.h"
#include "display/overlay.h"

namespace {

// Colours are RGBA with the alpha in the lowest byte: kBackdrop is black at 0x96 of 0xFF, so the
// picture still shows through it.
constexpr uint32_t kPanel = 0x080A12F8, kTopBar = 0xFFD648FF, kGold = 0xFFD648FF, kGrey = 0x9696A0FF,
                   kSection = 0x82C8FFFF, kRule = 0x46506EFF, kHighlight = 0x343A5CFF, kWhite = 0xF0F0F0FF,
                   kBackdrop = 0x00000096;
constexpr float kPanelX = 310, kPanelY = 53, kPanelW = 660, kPanelH = 614, kBarH = 4;
// Nineteen rows of 22 and four headings of 28 end at 103 + 418 + 112 = 633, and the hint line goes
// 10 below that. The panel reaches 667, so another row or section needs a taller kPanelH.
constexpr float kRowsY = 103, kRowH = 22, kSectionH = 28, kLabelX = 346, kValueX = 938, kSectionX = 330;
constexpr float kStatusPad = 24, kStatusH = 26, kCentreX = 640;
constexpr size_t kFramedBytes = 80;

// Keyed by the first row of a section, so the headings rely on the order of PracticeMenuRow; null
// means no heading goes above the row.
const char* section_before(int row) {
    switch (row) {
    case PMR_BEHAVIOUR:
        return "DUMMY";
    case PMR_SLOT:
        return "RECORDING";
    case PMR_RESTART_AT:
        return "RESTART";
    case PMR_DELAY:
        return "SETTINGS";
    default:
        return nullptr;
    }
}

} // namespace

void practice_menu_draw() {
    if (!practice_menu_open()) return;
    overlay_add_rect(kPanelX, kPanelY, kPanelW, kPanelH, kPanel);
    overlay_add_rect(kPanelX, kPanelY, kPanelW, kBarH, kTopBar);
    overlay_add_text(330, 69, 3, kGold, OVERLAY_SHADOW, "PRACTICE");
    overlay_add_text(950, 75, 2, kGrey, OVERLAY_RIGHT, "START / 4: CLOSE");
    float y = kRowsY;
    for (int row = 0; row < PR_MENU_ROWS; row++) {
        if (const char* section = section_before(row)) {
            overlay_add_text(kSectionX, y + 8, 2, kSection, OVERLAY_SHADOW, section);
            overlay_add_rect(kSectionX, y + 25, 620, 1, kRule);
            y += kSectionH;
        }
        bool at = row == practice.menu.cursor;
        if (at) overlay_add_rect(322, y - 3, 636, 22, kHighlight);
        overlay_add_text(kLabelX, y, 2, at ? kWhite : kGrey, OVERLAY_SHADOW, practice_menu_label(row));
        char value[PR_MENU_VALUE_BYTES];
        practice_menu_value_text(row, value);
        if (value[0]) {
            char framed[kFramedBytes];
            // Arrows frame just the row under the cursor, and only if practice_menu_value_row
            // accepts it. A value of at most 63 characters plus the four framing ones fits
            // kFramedBytes.
            std::snprintf(framed, sizeof framed, at && practice_menu_value_row(row) ? "< %s >" : "%s", value);
            overlay_add_text(kValueX, y, 2, at ? kGold : kWhite, OVERLAY_SHADOW | OVERLAY_RIGHT, framed);
        }
        y += kRowH;
    }
    overlay_add_text(kCentreX, y + 10, 2, kGrey, OVERLAY_CENTRE,
                     "UP/DOWN CHOOSE   LEFT/RIGHT CHANGE   3 SELECT");
}

void practice_status_draw(float y, bool german) {
    char text[PR_STATUS_BYTES];
    if (!practice_status_text(text, german)) return;
    float w = overlay_text_width(text, 2);
    // The width is measured at size 2, the size the text is drawn in, so the backdrop keeps 12 on
    // either side: a text 200 wide gets a box from 528 to 752.
    overlay_add_rect(kCentreX - (w + kStatusPad) / 2, y - 4, w + kStatusPad, kStatusH, kBackdrop);
    overlay_add_text(kCentreX, y, 2, kGold, OVERLAY_SHADOW | OVERLAY_CENTRE, text);
}
