/*
 * Checks the lookups that tie the select screen's characters, grid cells, models and buttons
 * together, and the packing of a pick into one word. They are called with plain values and need no
 * fixture. Where a conversion exists both ways, the cases run it there and back; input outside the
 * tables has to give -1, 0 or an invalid result. The last case checks which direction the cursor
 * is pressed in to get from one cell to another.
 */
#include "control/select_tables.h"

#include "control/df_unit.h"
#include "control/fight_line.h"
#include "control/select_drive.h"
#include "control_test_support.h"

namespace {

TEST(SelectTables, CellsBothWays) {
    // Characters 11 and 12 share cell 23. Character 35 has a cell only with the boss flag, and -1
    // stands for the random cell, 24.
    const struct {
        int32_t id;
        bool boss;
        int32_t cell;
    } cases[] = {{0, false, 9},   {11, false, 23}, {12, false, 23}, {19, false, 27}, {34, false, 6},
                 {35, false, -1}, {35, true, 35},  {-1, false, 24}, {36, true, -1},  {-2, true, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(select_cell_of_character(c.id, c.boss), c.cell) << c.id;
    for (int32_t id = 0; id < 35; id++) {
        // Character 12 cannot make the round trip: its cell is 23, which gives 11 back.
        if (id == 12) continue;
        EXPECT_EQ(select_character_of_cell(select_cell_of_character(id, false), false), id) << id;
    }
    EXPECT_EQ(select_character_of_cell(24, true), SELECT_RANDOM_CHARACTER);
    EXPECT_EQ(select_character_of_cell(24, false), -1);
    EXPECT_EQ(select_character_of_cell(35, true), 35);
    EXPECT_EQ(select_character_of_cell(35, false), -1);
    EXPECT_EQ(select_character_of_cell(36, true), -1);
}

TEST(SelectTables, ModelsBothWays) {
    const struct {
        int32_t model, character;
    } cases[] = {{0, 0},   {1, 0},   {23, 20}, {24, 20}, {21, 8},  {79, 34},
                 {80, 34}, {81, -1}, {82, 35}, {83, 35}, {84, -1}, {-1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(select_model_character(c.model), c.character) << c.model;
    for (int32_t ch = 0; ch < 35; ch++)
        EXPECT_EQ(select_model_character(select_model_base(ch)), ch) << ch;
    // Button 0 means that no button picks the model. Character 7 shows the whole set: models 16 to
    // 20 give 1, 3, 0, 2 and 4.
    const struct {
        int32_t character, model, button;
    } buttons[] = {{7, 18, 0},  {7, 16, 1},  {7, 17, 3},  {7, 19, 2}, {7, 20, 4},  {1, 4, 2},
                   {26, 62, 4}, {0, 0, 1},   {0, 1, 3},   {0, 2, 0},  {11, 99, 1}, {12, 0, 3},
                   {35, 82, 3}, {35, 83, 2}, {35, 84, 0}, {36, 0, 0}, {3, 0, 0}};
    for (const auto& b : buttons)
        EXPECT_EQ(select_model_button(b.character, b.model), b.button) << b.character << "/" << b.model;
}

TEST(SelectTables, PickWords) {
    // From the top byte down, the word holds the character plus one, the model, the button and the
    // cell: 0x01010309 is character 0, model 1, button 3, cell 9. Storing the character plus one
    // keeps a word of 0 from reading as a pick of character 0.
    EXPECT_EQ(pick_key_encode(0, 9, 3, 0x101), 0x01010309u);
    PickWord w = pick_key_decode(0x01010309);
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.character, 0);
    EXPECT_EQ(w.model, 1);
    EXPECT_EQ(w.button, 3);
    EXPECT_EQ(w.cell, 9);
    // The rows hold a character past 35, a button of 0 or 5 where 1 to 4 are allowed, and a top
    // byte of 0, which would be character -1.
    const uint32_t bad[] = {0x25000000, 0x25000100, 0x01010009, 0x01010509, 0x00FF0109, 0};
    for (uint32_t b : bad)
        EXPECT_FALSE(pick_key_decode(b).valid) << std::hex << b;
    EXPECT_TRUE(pick_key_decode(0x24520323).valid) << "35 decodes; the caller checks the lock";
}

TEST(SelectTables, ButtonIndexAndNames) {
    // When several buttons are down, the lowest index wins: 0x6000 holds 0x4000 (3) and 0x2000 (4)
    // and gives 3. Bits below 0x1000 do not count, so 0x0FFF gives 0.
    const struct {
        uint16_t mask;
        int32_t index;
    } cases[] = {{0x6000, 3}, {0x3000, 2}, {0x8000, 1}, {0x2000, 4},
                 {0x4000, 3}, {0x0FFF, 0}, {0x1FFF, 2}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(select_button_index(c.mask), c.index) << std::hex << c.mask;
    EXPECT_STREQ(select_button_name(0), "default");
    EXPECT_STREQ(select_button_name(3), "Cross (LK)");
    EXPECT_STREQ(select_button_name(5), "?");
    EXPECT_EQ(select_button_mask(2), 0x1000);
    EXPECT_EQ(select_button_mask(-1), 0);
}

TEST(SelectTables, PadAsSelectMask) {
    // The arguments are the two button bytes and the stick's x and y, with 0x80 as the centre.
    // Opposite directions cancel even when one comes from the stick and the other from the d-pad.
    EXPECT_EQ(select_buttons_of_pad(0x20, 0, 0, 0x80), 0) << "stick left and d-pad right cancel";
    EXPECT_EQ(select_buttons_of_pad(0x09, 0x40, 0x80, 0xFF),
              DF_BUTTON_SELECT | DF_BUTTON_CROSS | DF_BUTTON_DOWN)
        << "START dropped";
    EXPECT_EQ(select_buttons_of_pad(0x50, 0x0F, 0x80, 0x80), 0) << "up and down cancel; shoulders dropped";
}

TEST(SelectTables, CursorMoves) {
    // The cursor wraps round in its row, so the shorter way counts. In the top row of twelve, 0 to
    // 7 is five steps left against seven right; 0 to 6 is six either way and goes right. The boss
    // flag can change the press for the same pair: 0 to 30 goes right without it and up with it.
    const struct {
        int32_t from, to;
        bool boss;
        uint16_t press;
    } cases[] = {
        {11, 0, false, DF_BUTTON_RIGHT},  {0, 6, false, DF_BUTTON_RIGHT}, {0, 7, false, DF_BUTTON_LEFT},
        {5, 30, false, DF_BUTTON_UP},     {5, 17, false, DF_BUTTON_DOWN}, {0, 30, false, DF_BUTTON_RIGHT},
        {11, 30, false, DF_BUTTON_LEFT},  {0, 30, true, DF_BUTTON_UP},    {25, 34, false, DF_BUTTON_LEFT},
        {34, 25, false, DF_BUTTON_RIGHT}, {25, 34, true, DF_BUTTON_LEFT}, {13, 30, false, DF_BUTTON_DOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fight_walk_direction(c.from, c.to, c.boss), c.press) << c.from << "->" << c.to;
}

} // namespace
