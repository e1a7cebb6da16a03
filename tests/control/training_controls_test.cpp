// The training overlay's sections of controls.ini: labels by player, the values a label keeps,
// and the toggle's button names.
#include "control/training_controls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "input/pad_ini.h"

namespace {

// Parses into one static PadIni, cleared first so that no section of an earlier text remains. The
// reference holds that text until the next call, so read the labels before parsing another.
PadIni& parsed(const std::string& text) {
    static PadIni ini;
    std::memset(&ini, 0, sizeof ini);
    pad_ini_parse(&ini, "controls.ini", text.c_str(), static_cast<int64_t>(text.size()));
    return ini;
}

TEST(TrainingControls, SectionsAndLabels) {
    struct Case {
        const char* name;
        std::string text;
        const char* p1_1; // player 1's label of button 1
        const char* p2_1;
        const char* p1_start;
        bool any1, any2;
    };
    // A player's own section goes before the shared [names], and a button may be given by number
    // or alias. In the quoted row the first eight characters are "Jab Jab " with a space at the
    // end, which is trimmed to seven. An empty value leaves the default and does not count as a
    // label.
    const Case cases[] = {
        {"names1 over names", "[names1]\n1 = Jab\n[names]\nLP = LP\n", "Jab", "LP", "START", true, true},
        {"names alone, by alias", "[NAMES]\nsquare = Punch\nSTART = Go\n", "Punch", "Punch", "Go", true,
         true},
        {"names2 only", "[names2]\n1 = Kick\n", "1", "Kick", "START", false, true},
        {"a second names is ignored", "[names]\n1 = A\n[other]\n1 = B\n[names]\n1 = C\n", "A", "A", "START",
         true, true},
        {"quotes go, eight characters stay", "[names]\n1 = \"Jab Jab Jab\"\n", "Jab Jab", "Jab Jab", "START",
         true, true},
        {"an empty value keeps the default", "[names]\n1 = \"\"\n", "1", "1", "START", false, false},
        {"no file", "", "1", "1", "START", false, false},
    };
    for (const Case& c : cases) {
        TrainingLabels l;
        training_labels_read(parsed(c.text), &l);
        EXPECT_STREQ(l.text[0][0], c.p1_1) << c.name;
        EXPECT_STREQ(l.text[1][0], c.p2_1) << c.name;
        EXPECT_STREQ(l.text[0][10], c.p1_start) << c.name;
        EXPECT_EQ(training_labels_any(l, 0), c.any1) << c.name;
        EXPECT_EQ(training_labels_any(l, 1), c.any2) << c.name;
    }
}

TEST(TrainingControls, LabelCleaning) {
    struct Case {
        std::string value;
        std::string want;
    };
    // The limit counts characters, not bytes: the Schl row keeps eight characters in nine bytes.
    // Broken UTF-8 and control bytes are dropped. The literal after \x7F is split because c and d
    // are hex digits and would join the escape.
    const Case cases[] = {
        {"Jab", "Jab"},
        {"\"Quoted\"", "Quoted"},
        {"ab\x01\x7F"
         "cd",
         "abcd"},
        {"Schl\xC3\xA4ge!!!", "Schl\xC3\xA4ge!"},
        {"x\xC3", "x"},
        {"\xFF\xFEok", "ok"},
        {"a b     ", "a b"},
        {"\xE2\x86\x91\xE2\x86\x93", "\xE2\x86\x91\xE2\x86\x93"},
    };
    for (const Case& c : cases) {
        // Room for the longest UTF-8 form, four bytes a character, and the terminating zero.
        char out[TRAINING_LABEL_CHARS * 4 + 1];
        training_label_clean(c.value.c_str(), out);
        EXPECT_EQ(std::string(out), c.want) << c.value;
    }
}

TEST(TrainingControls, ToggleNames) {
    struct Case {
        const char* value;
        bool known;
        uint16_t mask;
    };
    const Case cases[] = {
        {"", true, 0x0400},
        {"R3", true, 0x0400},
        {"L1+R1", true, 0x000C},
        {" l1 + r1 ", true, 0x000C},
        {"START+SELECT", true, 0x0900},
        {"OFF", true, 0},
        {"none", true, 0},
        {"0", true, 0},
        {"L1+", false, 0},
        {"L4", false, 0},
        {"+R1", false, 0},
    };
    for (const Case& c : cases) {
        // Starts with all bits set, so a mask of 0 for "OFF" or an unknown name shows that the
        // parser wrote it.
        uint16_t mask = 0xFFFF;
        EXPECT_EQ(training_toggle_parse(c.value, &mask), c.known) << c.value;
        EXPECT_EQ(mask, c.mask) << c.value;
    }
    TrainingLabels l;
    training_labels_read(parsed("[overlay]\ntoggle = L1+\n"), &l);
    EXPECT_TRUE(l.toggle_unknown);
    // The same labels are read into again on purpose: a good toggle has to clear the unknown mark,
    // and an empty file has to bring back the default.
    training_labels_read(parsed("[overlay]\ntoggle = L2+R2\n"), &l);
    EXPECT_FALSE(l.toggle_unknown);
    EXPECT_EQ(l.toggle, 0x0003);
    training_labels_read(parsed(""), &l);
    EXPECT_EQ(l.toggle, TRAINING_TOGGLE_DEFAULT);
}

} // namespace
