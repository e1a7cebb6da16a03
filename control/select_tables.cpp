/*
 * Answers the select screen's lookups from constant tables: character to cell and back, model
 * number to character and confirm button, button index to pad mask and back. It also packs a pick
 * into one 32-bit word and unpacks it, and folds a pad's digital bytes and left stick into one
 * mask. Nothing here keeps state, so calls can come in any order. A lookup given an index outside
 * its table answers -1, 0 or "?" instead of reading past the end.
 */
#include "control/select_tables.h"

#include "control/df_unit.h"
#include "control/select_layout.h"

namespace {

constexpr const int32_t (&kCellOf)[35] = SELECT_CELL_OF;
constexpr const int32_t (&kModelBase)[35] = SELECT_MODEL_BASE;
constexpr int32_t kBossModelFirst = 82, kBossModelLast = 83, kModelRunTop = 81;
constexpr uint16_t kMasks[SELECT_BUTTONS + 1] = {0, DF_BUTTON_SQUARE, DF_BUTTON_TRIANGLE, DF_BUTTON_CROSS,
                                                 DF_BUTTON_CIRCLE};
constexpr const char* kNames[SELECT_BUTTONS + 1] = {"default", "Square (LP)", "Triangle (RP)", "Cross (LK)",
                                                    "Circle (RK)"};
constexpr uint8_t kStickLow = 64, kStickHigh = 192;
constexpr uint16_t kSelectMaskKept = DF_BUTTON_SELECT | DF_DPAD | 0xF000;

// The end of a character's run: the next higher base, or the run top.
int32_t run_end(int32_t character) {
    // The bases do not rise with the character id, so the whole table is searched for the nearest
    // higher one. Character 8 starts at 21 and character 20 at 23, so 8 owns models 21 and 22
    // although entry 9 holds 25.
    int32_t base = kModelBase[character], end = kModelRunTop;
    for (int32_t b : kModelBase)
        if (b > base && b < end) end = b;
    return end;
}

} // namespace

int32_t select_cell_of_character(int32_t id, bool boss) {
    if (id == -1) return SELECT_RANDOM_CELL;
    if (id == 35) return boss ? SELECT_BOSS_CELL : -1;
    return id >= 0 && id < 35 ? kCellOf[id] : -1;
}

int32_t select_character_of_cell(int32_t cell, bool boss) {
    // The random cell gives -2, not the -1 that select_cell_of_character accepts for it, because
    // -1 here means no character.
    if (cell == SELECT_RANDOM_CELL) return boss ? SELECT_RANDOM_CHARACTER : -1;
    if (cell == SELECT_BOSS_CELL) return boss ? 35 : -1;
    // Characters 11 and 12 share this cell, so the way back settles on 11 and 12 is not returned
    // for any cell.
    if (cell == SELECT_SHARED_CELL) return 11;
    for (int32_t id = 0; id < 35; id++)
        if (kCellOf[id] == cell) return id;
    return -1;
}

uint16_t select_button_mask(int32_t index) {
    return index >= 0 && index <= SELECT_BUTTONS ? kMasks[index] : 0;
}

int32_t select_button_index(uint16_t mask) {
    if (mask & DF_BUTTON_SQUARE) return 1;
    if (mask & DF_BUTTON_TRIANGLE) return 2;
    // Square and Triangle are ruled out by now, and the rest is told apart by size. This relies on
    // Cross being a higher bit than Circle and on the bits below Circle not being confirm buttons.
    if (mask >= DF_BUTTON_CROSS) return 3;
    if (mask < DF_BUTTON_CIRCLE) return 0;
    return 4;
}

const char* select_button_name(int32_t index) {
    return index >= 0 && index <= SELECT_BUTTONS ? kNames[index] : "?";
}

int32_t select_model_base(int32_t character) {
    return character >= 0 && character < 35 ? kModelBase[character] : -1;
}

int32_t select_model_character(int32_t model) {
    if (model >= kBossModelFirst && model <= kBossModelLast) return 35;
    for (int32_t c = 0; c < 35; c++)
        if (model >= kModelBase[c] && model < run_end(c)) return c;
    return -1;
}

int32_t select_model_button(int32_t character, int32_t model) {
    if (character == 11) return 1;
    if (character == 12) return 3;
    if (character == 35) return model == kBossModelFirst ? 3 : model == kBossModelLast ? 2 : 0;
    if (character < 0 || character > 34 || select_model_character(model) != character) return 0;
    // The offset into the run picks the button: character 7 with model 19 gives 19 - 16 = 3, so
    // b[3] = 2, Triangle. A result of 0 means the model names no button.
    int32_t d = model - kModelBase[character];
    switch (character) {
    case 1:
    case 4:
    case 9:
    case 16:
    case 23:
    case 25:
    case 27:
    case 30: {
        constexpr int32_t b[3] = {1, 3, 2};
        return d < 3 ? b[d] : 0;
    }
    case 7: {
        constexpr int32_t b[5] = {1, 3, 0, 2, 4};
        return d < 5 ? b[d] : 0;
    }
    case 26: {
        constexpr int32_t b[4] = {1, 3, 2, 4};
        return d < 4 ? b[d] : 0;
    }
    default:
        return d == 0 ? 1 : d == 1 ? 3 : 0;
    }
}

uint32_t pick_key_encode(int32_t character, int32_t cell, int32_t button, int32_t model) {
    // The character is stored plus one, so -1 leaves the top byte zero and the word decodes as
    // invalid. Character 7, model 17, button 3, cell 17 packs to 0x08110311.
    return (static_cast<uint32_t>(character + 1) << 24) | ((static_cast<uint32_t>(model) & 0xFF) << 16) |
           ((static_cast<uint32_t>(button) & 0xFF) << 8) | (static_cast<uint32_t>(cell) & 0xFF);
}

PickWord pick_key_decode(uint32_t word) {
    PickWord p{false, -1, -1, 0, -1};
    uint32_t button = (word >> 8) & 0xFF;
    // The word limits admit top bytes 0x01 to 0x24, which are characters 0 to 35. Cell and model
    // are not checked, so a -1 packed into either comes back as 255.
    if (button < 1 || button > 4 || word < 0x01000000 || word > 0x24FFFFFF) return p;
    p.valid = true;
    p.character = static_cast<int32_t>(word >> 24) - 1;
    p.model = static_cast<int32_t>((word >> 16) & 0xFF);
    p.button = static_cast<int32_t>(button);
    p.cell = static_cast<int32_t>(word & 0xFF);
    return p;
}

uint16_t select_buttons_of_pad(uint8_t digital1, uint8_t digital2, uint8_t lx, uint8_t ly) {
    uint16_t mask = static_cast<uint16_t>(digital2 << 8 | digital1);
    if (lx < kStickLow) mask |= DF_BUTTON_LEFT;
    if (lx >= kStickHigh) mask |= DF_BUTTON_RIGHT;
    if (ly < kStickLow) mask |= DF_BUTTON_UP;
    if (ly >= kStickHigh) mask |= DF_BUTTON_DOWN;
    // The d-pad and the stick can disagree, such as d-pad left with the stick at 200, so opposites
    // are cancelled after both have been merged.
    if ((mask & (DF_BUTTON_LEFT | DF_BUTTON_RIGHT)) == (DF_BUTTON_LEFT | DF_BUTTON_RIGHT))
        mask &= static_cast<uint16_t>(~(DF_BUTTON_LEFT | DF_BUTTON_RIGHT));
    if ((mask & (DF_BUTTON_UP | DF_BUTTON_DOWN)) == (DF_BUTTON_UP | DF_BUTTON_DOWN))
        mask &= static_cast<uint16_t>(~(DF_BUTTON_UP | DF_BUTTON_DOWN));
    return mask & kSelectMaskKept;
}
