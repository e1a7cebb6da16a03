// Bindings: the three vocabularies, button expressions, presets, macros and the order sections
// combine in.
#include "input/pad_ini.h"
#include "pad_test_support.h"

namespace {

// Loads bindings into a fresh set for each case. The bindings come from the global pad_ini, so a
// case calls ini() before load() when it wants a file behind them.
struct PadBindings : testing::Test {
    PadBindingSet set{};
    std::string out;
    void SetUp() override { pad_test_reset(); }
    // pad_ini outlives the case. With both counts at zero it holds no sections, so a later case
    // that expects the defaults doesn't meet this one's lines.
    void TearDown() override { pad_ini.section_count = pad_ini.key_count = 0; }
    // Parses the text as if it came from a file c.ini. What the parser prints is thrown away, so
    // `out` holds the messages of load() alone.
    void ini(const std::string& text) {
        testing::internal::CaptureStdout();
        pad_ini_parse(&pad_ini, "c.ini", text.data(), static_cast<int64_t>(text.size()));
        testing::internal::GetCapturedStdout();
    }
    // The port counts from 0 while section names count from 1: port 1 reads [port2.dinput].
    void load(int32_t kind, int port, uint16_t vid, uint16_t pid, const char* name = nullptr) {
        testing::internal::CaptureStdout();
        pad_load_bindings(&set, kind, port, vid, pid, name);
        out = testing::internal::GetCapturedStdout();
    }
    // Gives the mask of the first binding on that input. A result of 0 also means that nothing is
    // bound to it, which is how the cases check a removed binding.
    PadButtons mask_of(int input) const {
        for (int i = 0; i < set.count; i++)
            if (set.binding[i].input == input) return set.binding[i].mask;
        return 0;
    }
};

// Joystick buttons are named from 1 and coded from 0, so B128 is 127. Hats follow from 128, four
// codes each in the order up, right, down, left: HAT2_LEFT is 128 + 4 + 3 = 135. Axis directions
// follow from 144, two per axis, and end with S1- at 159. A name from another vocabulary gives -1,
// as B1 does for XInput.
TEST_F(PadBindings, InputNames) {
    struct Case {
        int32_t kind;
        const char* token;
        int code;
    } cases[] = {
        {PAD_BIND_DINPUT, "HAT2_LEFT", 135}, {PAD_BIND_DINPUT, "HAT_UP", 128},
        {PAD_BIND_DINPUT, "hatright", 129},  {PAD_BIND_DINPUT, "S1-", 159},
        {PAD_BIND_DINPUT, "X+", 144},        {PAD_BIND_DINPUT, "B0", -1},
        {PAD_BIND_DINPUT, "B128", 127},      {PAD_BIND_DINPUT, "B129", -1},
        {PAD_BIND_DINPUT, "HAT0_UP", -1},    {PAD_BIND_DINPUT, "HAT5_UP", -1},
        {PAD_BIND_XINPUT, "RB", 9},          {PAD_BIND_XINPUT, "lup", 147},
        {PAD_BIND_XINPUT, "B1", -1},         {PAD_BIND_KEYS, "F12", 0x7B},
        {PAD_BIND_KEYS, "VK_BA", 0xBA},      {PAD_BIND_KEYS, "0xBA", 0xBA},
        {PAD_BIND_KEYS, "0xFF", -1},         {PAD_BIND_KEYS, "a", 'A'},
        {PAD_BIND_KEYS, "7", '7'},           {PAD_BIND_KEYS, "apostrophe", 0xDE},
        {PAD_BIND_KEYS, "F25", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pad_input_code(c.kind, c.token), c.code) << c.token;
}

// One bad part voids the whole expression: L1+X gives 0, not PAD_L1 alone.
TEST_F(PadBindings, ButtonExpressions) {
    EXPECT_EQ(pad_ps3_buttons("CROSS"), PAD_CROSS);
    EXPECT_EQ(pad_ps3_buttons("1+2"), PAD_SQUARE | PAD_TRIANGLE);
    EXPECT_EQ(pad_ps3_buttons("lk+rk"), PAD_CROSS | PAD_CIRCLE);
    for (const char* bad : {"+CROSS", "CROSS++L1", "CROSS+", "", "HOME", "L1+X"})
        EXPECT_EQ(pad_ps3_buttons(bad), 0) << bad;
}

TEST_F(PadBindings, DefaultsWithoutAFile) {
    load(PAD_BIND_KEYS, 0, 0, 0, "keys1");
    EXPECT_STREQ(set.layout, "classic");
    EXPECT_EQ(mask_of('Z'), PAD_CROSS);
    // The same set was filled by the load before, so a count of 0 also shows that each load starts
    // from an empty set.
    load(PAD_BIND_KEYS, 1, 0, 0, "keys2");
    EXPECT_EQ(set.count, 0) << "keyboard player 2 exists only with [keys2]";
    load(PAD_BIND_XINPUT, 0, 0, 0);
    EXPECT_STREQ(set.layout, "standard");
    // The axis array runs LX, LY, RX, RY, and each entry holds the number of the device axis that
    // feeds it. Here LY reads axis 1.
    EXPECT_EQ(set.axis[1], 1);
    load(PAD_BIND_DINPUT, 0, 0x054C, 0x0CE6);
    EXPECT_STREQ(set.layout, "ps");
    EXPECT_EQ(set.ps_rest_rule, 1);
    EXPECT_EQ(set.axis[3], 5) << "RY = RZ";
    load(PAD_BIND_DINPUT, 0, 0x057E, 0x2009);
    EXPECT_STREQ(set.layout, "switch");
    load(PAD_BIND_DINPUT, 0, 0x045E, 0x028E);
    EXPECT_STREQ(set.layout, "xbox");
    // Both triggers share one axis on this layout, so each is bound to one direction of Z.
    EXPECT_EQ(mask_of(148), PAD_L2) << "Z+";
    EXPECT_EQ(mask_of(149), PAD_R2) << "Z-";
}

TEST_F(PadBindings, SectionsCombineInOrderAndOverride) {
    ini("[keys1]\npreset = ostrak\n[xinput]\nCROSS = A B\nLX = ~RX\nRY = bogus\n[dinput]\nL2 = RX-\n"
        "[dinput.054C:0CE6]\nSQUARE = none\n[port2.dinput]\nCIRCLE = B20\n");
    load(PAD_BIND_KEYS, 0, 0, 0, "keys1");
    EXPECT_STREQ(set.layout, "ostrak + keys1");
    EXPECT_EQ(mask_of('O'), PAD_SQUARE | PAD_TRIANGLE);
    load(PAD_BIND_XINPUT, 0, 0, 0);
    EXPECT_EQ(mask_of(12), PAD_CROSS);
    EXPECT_EQ(mask_of(13), PAD_CROSS) << "B is one of the line's inputs: its CIRCLE binding went";
    // LX now reads axis 2, which is RX, and the ~ sets the invert flag beside it.
    EXPECT_EQ(set.axis[0], 2);
    EXPECT_EQ(set.invert[0], 1);
    EXPECT_NE(out.find("[pad] xinput: unknown axis 'bogus' for RY\n"), std::string::npos) << out;
    EXPECT_EQ(set.axis[3], 3) << "left as it was";
    EXPECT_STREQ(set.layout, "standard + xinput");
    // Four layers apply here, from general to specific: the preset, [dinput], the section of this
    // VID:PID, then the port's own section. The layout name lists them in that order.
    load(PAD_BIND_DINPUT, 1, 0x054C, 0x0CE6);
    EXPECT_NE(
        out.find(
            "[pad] dinput: RX- is where L2 rests on a PlayStation pad, never a press: ignored (for L2)\n"),
        std::string::npos)
        << out;
    // B7 is code 6. A refused input leaves the button's earlier binding in place, while a good
    // line replaces it.
    EXPECT_EQ(mask_of(6), PAD_L2) << "L2 stays on B7";
    EXPECT_EQ(mask_of(0), 0) << "SQUARE = none removed the preset's";
    EXPECT_EQ(mask_of(19), PAD_CIRCLE);
    EXPECT_EQ(mask_of(2), 0) << "CIRCLE's preset binding replaced";
    EXPECT_STREQ(set.layout, "ps + dinput + dinput.054C:0CE6 + port2.dinput");
}

TEST_F(PadBindings, MacrosPresetsAndBadLines) {
    ini("[port1]\nmacros = ostrak\n[keys1]\nLX = X\nHOME = A\nCROSS = nokey\n[xinput]\npreset = fancy\n");
    load(PAD_BIND_XINPUT, 0, 0, 0);
    EXPECT_NE(out.find("[pad] unknown xinput preset 'fancy'\n"), std::string::npos);
    EXPECT_EQ(mask_of(9), PAD_SQUARE | PAD_TRIANGLE) << "RB's R1 replaced by the macro";
    // The [xinput] section is named although its single line was refused.
    EXPECT_STREQ(set.layout, "ostrak macros + xinput");
    load(PAD_BIND_KEYS, 0, 0, 0, "keys1");
    EXPECT_NE(out.find("[pad] keys1: unknown PS3 button 'HOME'\n"), std::string::npos);
    EXPECT_NE(out.find("[pad] keys1: unknown keys input 'nokey' (for CROSS)\n"), std::string::npos);
    EXPECT_EQ(out.find("LX"), std::string::npos) << "axis lines of keyboard sets go quietly";
}

// The first line offers 20 inputs and keeps 16. B17 to B128 add 112 more, and the hats and axis
// directions another 32, so 160 distinct inputs are offered and the set must end exactly full.
TEST_F(PadBindings, LimitsOfSetsAndLines) {
    PadBindingSet s{};
    pad_binding_set_clear(&s);
    std::string many;
    for (int i = 1; i <= 20; i++)
        many += "B" + std::to_string(i) + " ";
    pad_bind(&s, PAD_BIND_DINPUT, "CROSS", many.c_str(), true, "t");
    EXPECT_EQ(s.count, 16) << "16 inputs per line";
    // With false as the fifth argument a call adds to the button's bindings. If it replaced them,
    // CIRCLE would end with B128 alone.
    for (int i = 17; i <= 128; i++)
        pad_bind(&s, PAD_BIND_DINPUT, "CIRCLE", ("B" + std::to_string(i)).c_str(), false, "t");
    for (const char* hat :
         {"HAT_UP",    "HAT_RIGHT", "HAT_DOWN",   "HAT_LEFT",  "HAT2_UP",   "HAT2_RIGHT", "HAT2_DOWN",
          "HAT2_LEFT", "HAT3_UP",   "HAT3_RIGHT", "HAT3_DOWN", "HAT3_LEFT", "HAT4_UP",    "HAT4_RIGHT",
          "HAT4_DOWN", "HAT4_LEFT", "X+",         "X-",        "Y+",        "Y-",         "Z+",
          "Z-",        "RX+",       "RX-",        "RY+",       "RY-",       "RZ+",        "RZ-",
          "S0+",       "S0-",       "S1+",        "S1-"})
        pad_bind(&s, PAD_BIND_DINPUT, "L1", hat, false, "t");
    EXPECT_EQ(s.count, PAD_BINDINGS_MAX);
}

} // namespace
