/*
 * Checks how the live-draw bring-up settings, passed in as raw text and a few flags, resolve to
 * concrete choices. The tables run each row through one settings function and compare the result
 * fields, and the remaining tests assert single calls. Settings arrive as arguments and tests
 * share no state, so they can run in any order. A recurring rule is that unset or unusable text
 * falls back to a default instead of failing.
 */
#include <gtest/gtest.h>

#include "live_draw/bring_up_settings.h"

namespace {

TEST(LdBringUpSettings, FragmentConstantModes) {
    const struct {
        // Null and empty both count as unset. A single letter or the whole word matches in any
        // case, but a partial word such as "lit" falls back to buffered and is reported unknown.
        const char* value;
        const char* mode;
        bool unknown;
    } cases[] = {{nullptr, "buffered", false},    {"", "buffered", false},  {"B", "buffered", false},
                 {"Buffered", "buffered", false}, {"l", "literal", false},  {"LITERAL", "literal", false},
                 {"x", "buffered", true},         {"lit", "buffered", true}};
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails
        // the row.
        bool unknown = !c.unknown;
        EXPECT_STREQ(ld_fp_constant_mode(c.value, &unknown), c.mode) << (c.value ? c.value : "(null)");
        EXPECT_EQ(unknown, c.unknown);
    }
}

TEST(LdBringUpSettings, VertexModes) {
    const struct {
        // The path decides only in rows where the mode is null; no row sets both.
        const char *mode, *path;
        const char* label;
        // The non-zero values nest as bits: hoist is 1, mask adds 2 to make 3, compact adds 4 to
        // make 7.
        uint32_t features;
        bool unknown;
    } cases[] = {
        {"h", nullptr, "H-hoist", 1, false},       {"M", nullptr, "M-mask", 3, false},
        {"l", nullptr, "L-legacy", 0, false},      {"hoist", nullptr, "C-compact", 7, false},
        {"", nullptr, "C-compact", 7, false},      {"x", nullptr, "C-compact", 7, true},
        {nullptr, nullptr, "C-compact", 7, false}, {nullptr, "compact", "C-compact", 7, false},
        {nullptr, "legacy", "L-legacy", 0, false},
    };
    for (const auto& c : cases) {
        LdVertexMode m = ld_vertex_mode(c.mode, c.path);
        EXPECT_STREQ(m.label, c.label);
        EXPECT_EQ(m.features, c.features) << c.label;
        EXPECT_EQ(m.unknown, c.unknown) << c.label;
    }
}

TEST(LdBringUpSettings, PresentModes) {
    const struct {
        // Filled by position, so reordering the fields of LdPresentInputs would shift these
        // values.
        LdPresentInputs in;
        uint32_t interval;
        // The tearing flag is expected only alongside interval 0, though interval 0 also occurs
        // without it, as for "novsync".
        bool tearing_flag, chosen, waitable;
        // Out-of-range text is replaced, not clamped: "16" is kept, while "17" and "0" both give
        // 1.
        uint32_t latency;
        double hz;
    } cases[] = {
        {{nullptr, nullptr, nullptr, nullptr, true, true, false}, 1, false, false, true, 1, 0},
        {{"tearing", nullptr, nullptr, nullptr, true, true, false}, 0, true, false, true, 1, 0},
        {{"tearing", nullptr, nullptr, nullptr, true, false, false}, 0, false, false, true, 1, 0},
        {{"novsync", nullptr, nullptr, nullptr, true, true, false}, 0, false, false, true, 1, 0},
        {{nullptr, nullptr, nullptr, nullptr, false, true, false}, 0, true, false, true, 1, 0},
        {{nullptr, "3", nullptr, nullptr, true, false, false}, 3, false, true, true, 1, 0},
        {{nullptr, "5", nullptr, nullptr, true, false, false}, 1, false, false, true, 1, 0},
        {{nullptr, nullptr, "144", "16", true, false, true}, 1, false, false, false, 16, 144},
        {{nullptr, nullptr, "0.5", "0", true, false, false}, 1, false, false, true, 1, 0},
        {{nullptr, nullptr, nullptr, "17", true, false, false}, 1, false, false, true, 1, 0},
    };
    for (const auto& c : cases) {
        LdPresentMode m = ld_present_mode(c.in);
        // Rows that differ only in the other inputs share the same trace text.
        SCOPED_TRACE(testing::Message() << (c.in.present_mode ? c.in.present_mode : "-") << " interval "
                                        << (c.in.present_interval ? c.in.present_interval : "-"));
        EXPECT_EQ(m.interval, c.interval);
        EXPECT_EQ(m.tearing_flag, c.tearing_flag);
        EXPECT_EQ(m.interval_chosen, c.chosen);
        EXPECT_EQ(m.waitable, c.waitable);
        EXPECT_EQ(m.max_latency, c.latency);
        EXPECT_DOUBLE_EQ(m.test_hz, c.hz);
    }
}

TEST(LdBringUpSettings, ExclusiveFullscreenOnlyOffline) {
    EXPECT_TRUE(ld_fullscreen_exclusive("exclusive", nullptr, nullptr));
    EXPECT_TRUE(ld_fullscreen_exclusive("EXCLUSIVE", "", nullptr));
    EXPECT_TRUE(ld_fullscreen_exclusive("2", nullptr, "off"));
    // Trailing text spoils the match here, unlike "1x" for the frame count below.
    EXPECT_FALSE(ld_fullscreen_exclusive("2x", nullptr, nullptr));
    EXPECT_FALSE(ld_fullscreen_exclusive("2", nullptr, "JOIN"));
    EXPECT_FALSE(ld_fullscreen_exclusive("exclusive", nullptr, "host"));
    EXPECT_FALSE(ld_fullscreen_exclusive("exclusive", "/ctl", nullptr));
    EXPECT_FALSE(ld_fullscreen_exclusive(nullptr, nullptr, nullptr));
}

TEST(LdBringUpSettings, FramesInFlight) {
    const struct {
        const char *frames, *async;
        // Three states: 0 is dedicated, 1 integrated, and -1 not known yet, which gets one frame
        // like integrated.
        int32_t integrated;
        uint32_t count;
        const char* reason;
    } cases[] = {
        {nullptr, nullptr, 0, 2, "a dedicated graphics card"},
        {nullptr, nullptr, 1, 1, "integrated graphics"},
        {nullptr, nullptr, -1, 1, "graphics not known yet"},
        {"2", nullptr, 1, 2, "RSX_FRAMES_IN_FLIGHT"},
        {"1x", nullptr, 0, 1, "RSX_FRAMES_IN_FLIGHT"},
        {"3", nullptr, 0, 2, "a dedicated graphics card"},
        {"2", "0", 0, 1, "RSX_ASYNC_PRESENT=0"},
    };
    for (const auto& c : cases) {
        // The async setting "0" wins over a requested "2". "1x" reads as 1, while "3" is ignored
        // and the card decides, giving 2 for a dedicated one.
        LdFramesInFlight f = ld_frames_in_flight(c.frames, c.async, c.integrated);
        EXPECT_EQ(f.count, c.count) << c.reason;
        EXPECT_STREQ(f.reason, c.reason);
    }
}

TEST(LdBringUpSettings, SceneSwitchesClientSizeAndScaledSizes) {
    for (const char* off : {"0", "off", "FALSE", "No", "0x"})
        EXPECT_FALSE(ld_scene_switch(off)) << off;
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* on : {static_cast<const char*>(nullptr), "1", "on", "yes", ""})
        EXPECT_TRUE(ld_scene_switch(on));
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(ld_parse_client_size("1920x1200", &w, &h));
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1200u);
    for (const char* bad : {"1920", "0x100", "-5x4", "x", "", "axb"})
        EXPECT_FALSE(ld_parse_client_size(bad, &w, &h)) << bad;
    EXPECT_FALSE(ld_parse_client_size(nullptr, &w, &h));
    EXPECT_EQ(ld_scaled_size(1280, 2), 2560u);
    EXPECT_EQ(ld_scaled_size(720, 0.5f), 720u); // below native the display buffers stay at guest size
    EXPECT_EQ(ld_scaled_size(1280, 1.25f), 1600u);
    // The fraction is dropped: 1 × 1.4 = 1.4 gives 1.
    EXPECT_EQ(ld_scaled_size(1, 1.4f), 1u);
    EXPECT_EQ(ld_scaled_size(0, 2), 0u);
}

} // namespace
