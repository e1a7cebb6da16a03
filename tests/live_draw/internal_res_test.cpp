/*
 * Checks how the text of PS3_INTERNAL_RES, the two scale switches and the screen size turn into
 * one render scale. Each test builds an LdResInputs through inputs(), changes the fields it is
 * about and compares the scale, the source text and, in some tests, the final flag of the
 * decision. The parser and the label writer are also tested directly. Scales are factors of a
 * 1280x720 picture, so 1.5 stands for 1080 lines.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "live_draw/internal_res.h"

namespace {

// A boost of 1 leaves the scale unmultiplied, and a null res or render leaves that switch out of
// the decision.
LdResInputs inputs(const char* internal_res, const char* res = nullptr, const char* render = nullptr) {
    LdResInputs in{};
    in.internal_res = internal_res;
    in.res_scale = res;
    in.render_scale = render;
    in.monitor_known = true;
    in.monitor_w = 1920, in.monitor_h = 1080;
    in.integrated = 0;
    in.boost = 1.0f;
    return in;
}

struct ParseCase {
    const char* text;
    float scale;
    bool understood;
};

TEST(LdInternalRes, ParsesNamesLineCountsAndNumbers) {
    // A bare number can be a line count or a factor: "900" gives 900 / 720 = 1.25, while "2" stays
    // 2. Whatever is not understood, null included, gives scale 1 with the flag false.
    const ParseCase cases[] = {
        {"lowest", 0.5f, true}, {"Lower", 0.75f, true}, {"NATIVE", 1, true}, {"original", 1, true},
        {"720p", 1, true},      {"1080p", 1.5f, true},  {"1440p", 2, true},  {"4k", 3, true},
        {"2160P", 3, true},     {"900", 1.25f, true},   {"1440", 2, true},   {"2", 2, true},
        {"0.5", 0.5f, true},    {"0", 1, false},        {"-3", 1, false},    {"abc", 1, false},
        {"", 1, false},         {nullptr, 1, false},    {"1e-60", 1, false}, {"inf", 1, false},
    };
    for (const ParseCase& c : cases) {
        // The flag starts as the opposite of the expected answer, so a parser that forgets to
        // write it fails the case.
        bool ok = !c.understood;
        EXPECT_FLOAT_EQ(ld_parse_res_scale(c.text, &ok), c.scale) << (c.text ? c.text : "(null)");
        EXPECT_EQ(ok, c.understood) << (c.text ? c.text : "(null)");
    }
}

TEST(LdInternalRes, UnderstoodTextsTakeTheirSource) {
    LdResDecision d{};
    ld_decide_res_scale(inputs("900"), &d);
    EXPECT_FLOAT_EQ(d.scale, 1.25f);
    EXPECT_STREQ(d.source, "PS3_INTERNAL_RES");
    EXPECT_TRUE(d.final);
    // d still holds the result for "900", so scale and source must both be overwritten. The source
    // names the variable even though the default scale is used.
    for (const char* bad : {"0", "abc"}) {
        ld_decide_res_scale(inputs(bad), &d);
        EXPECT_FLOAT_EQ(d.scale, 1.0f);
        EXPECT_STREQ(d.source, "default (PS3_INTERNAL_RES not understood)");
    }
}

// The two switches multiply, 2 x 1.5 = 3, and the source then joins both names. A switch whose
// text is no number counts as absent, so "x" and "y" end at the plain default.
TEST(LdInternalRes, ScaleSwitchesMultiply) {
    struct Case {
        const char *res, *render;
        float scale;
        const char* source;
    } cases[] = {
        {nullptr, nullptr, 1, "default"},
        {"2", nullptr, 2, "PS3_RES_SCALE"},
        {nullptr, "1.5", 1.5f, "PS3_RENDER_SCALE"},
        {"2", "1.5", 3, "PS3_RES_SCALE x PS3_RENDER_SCALE"},
        {"x", "y", 1, "default"},
    };
    for (const Case& c : cases) {
        LdResDecision d{};
        ld_decide_res_scale(inputs("", c.res, c.render), &d);
        EXPECT_FLOAT_EQ(d.scale, c.scale) << c.source;
        EXPECT_STREQ(d.source, c.source);
    }
}

// A screen may miss a size by 8 pixels: 1912x1072 still counts as 1080p, but 1911 is 9 short of
// 1920 and falls to 1. Integrated graphics stop at 1.5, and the source mentions that limit only
// where it lowered the scale. With integrated at -1 the scale is that of 0, but final stays false.
TEST(LdInternalRes, AutoFollowsTheScreenWithTolerance) {
    struct Case {
        int32_t w, h, integrated;
        float scale;
        const char* source;
        bool final;
    } cases[] = {
        {1912, 1072, 0, 1.5f, "PS3_INTERNAL_RES=auto (screen 1912x1072)", true},
        {1911, 1080, 0, 1, "PS3_INTERNAL_RES=auto (screen 1911x1080)", true},
        {2560, 1440, 0, 2, "PS3_INTERNAL_RES=auto (screen 2560x1440)", true},
        {3840, 2160, 0, 3, "PS3_INTERNAL_RES=auto (screen 3840x2160)", true},
        {2560, 1440, 1, 1.5f, "PS3_INTERNAL_RES=auto (screen 2560x1440, integrated graphics: at most 1080p)",
         true},
        {1280, 720, 1, 1, "PS3_INTERNAL_RES=auto (screen 1280x720, integrated graphics)", true},
        {3840, 2160, -1, 3, "PS3_INTERNAL_RES=auto (screen 3840x2160)", false},
    };
    for (const Case& c : cases) {
        LdResInputs in = inputs("AUTO");
        in.monitor_w = c.w, in.monitor_h = c.h, in.integrated = c.integrated;
        LdResDecision d{};
        ld_decide_res_scale(in, &d);
        EXPECT_FLOAT_EQ(d.scale, c.scale) << c.source;
        EXPECT_STREQ(d.source, c.source);
        EXPECT_EQ(d.final, c.final) << c.source;
    }
    // An unknown monitor is treated as a 1920x1080 screen, hence 1.5.
    LdResInputs unknown = inputs("auto");
    unknown.monitor_known = false;
    LdResDecision d{};
    ld_decide_res_scale(unknown, &d);
    EXPECT_FLOAT_EQ(d.scale, 1.5f);
    EXPECT_STREQ(d.source, "PS3_INTERNAL_RES=auto (screen 1920x1080)");
}

TEST(LdInternalRes, BoostAndClampApply) {
    LdResInputs in = inputs("native");
    in.boost = 1.5f;
    LdResDecision d{};
    ld_decide_res_scale(in, &d);
    EXPECT_FLOAT_EQ(d.scale, 1.5f);
    char label[48];
    // Dividing the boost out again makes the label name the setting: 1 x 1.5 = 1.5 is rendered,
    // but 1.5 / 1.5 = 1 is labelled.
    ld_res_label(d.scale / in.boost, label, sizeof label);
    EXPECT_STREQ(label, "Native (720p)");
    // 6 and 0.1 are understood as numbers and only then clamped to the limits.
    ld_decide_res_scale(inputs("6"), &d);
    EXPECT_FLOAT_EQ(d.scale, LD_RES_SCALE_MAX);
    ld_decide_res_scale(inputs("0.1"), &d);
    EXPECT_FLOAT_EQ(d.scale, LD_RES_SCALE_MIN);
}

TEST(LdInternalRes, LabelsNameTheScale) {
    const struct {
        float scale;
        const char* label;
    } cases[] = {{0.5f, "Lowest (0.5x)"}, {0.75f, "Lower (0.75x)"}, {1, "Native (720p)"},
                 {1.5f, "1080p (1.5x)"},  {2, "1440p (2x)"},        {3, "4K (3x)"},
                 {1.25f, "900p (1.25x)"}, {4, "2880p (4x)"}};
    // Apart from the named steps, the line count is the scale times 720, as in 1.25 x 720 = 900
    // and 4 x 720 = 2880.
    for (const auto& c : cases) {
        char label[48];
        ld_res_label(c.scale, label, sizeof label);
        EXPECT_STREQ(label, c.label);
    }
}

} // namespace
