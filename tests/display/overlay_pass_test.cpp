// The overlay pass on the host's GPU back end (lavapipe on Linux), drawn over a known picture in a
// back buffer of the test's own and read back.
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "display/overlay.h"
#include "display/overlay_pass.h"
#include "display/overlay_place.h"
#include "gpu/gpu.h"
#include "overlay_gpu.h"
#include "test_support.h"

namespace {

const Rgba kBackground = {64, 128, 191, 255};

bool near(Rgba a, Rgba b, int tolerance = 1) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

std::string str(Rgba c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a);
}

// `colour` (0xRRGGBBAA) blended over the picture; the picture's alpha stays.
Rgba over(uint32_t colour) {
    double a = (colour & 0xFF) / 255.0;
    auto mix = [a](int src, int dst) { return static_cast<int>(std::lround(src * a + dst * (1 - a))); };
    return {mix(colour >> 24 & 0xFF, kBackground.r), mix(colour >> 16 & 0xFF, kBackground.g),
            mix(colour >> 8 & 0xFF, kBackground.b), kBackground.a};
}

// Builds layer 0 with `build`, shows it, and empties it when done.
struct Shown {
    template <typename Build> explicit Shown(Build build) {
        overlay_begin();
        build();
        overlay_end();
    }
    ~Shown() { overlay_clear(); }
};

// Drawn, and by the pass: a refused shader or pipeline fails the case on every back end.
testing::AssertionResult drawn(OverlayOnGpu& g, uint32_t picture_w = kBackW, uint32_t picture_h = kBackH) {
    if (!g.draw(picture_w, picture_h)) return testing::AssertionFailure() << "the frame was not drawn";
    if (overlay_failure_reason()[0]) return testing::AssertionFailure() << overlay_failure_reason();
    if (!overlay_ready()) return testing::AssertionFailure() << "no pipeline";
    return testing::AssertionSuccess();
}

#define NEED_GPU(g)                                                                                          \
    if (!(g).up) GTEST_SKIP() << "no GPU device"

TEST(OverlayPass, ExactFontPixelsOverThePicture) {
    OverlayOnGpu g;
    NEED_GPU(g);
    Shown shown([] { overlay_add_text(100, 100, 1, 0xFFFFFFFF, 0, "A\x05"); });
    ASSERT_TRUE(drawn(g));
    EXPECT_EQ(overlay_ready(), 1);
    for (uint32_t slot : {uint32_t{'A'}, 5u}) {
        uint32_t left = slot == 'A' ? 100 : 106;
        for (uint32_t y = 0; y < 7; y++)
            for (uint32_t x = 0; x < 5; x++) {
                bool on = overlay_font()[slot][y] >> x & 1;
                Rgba want = on ? Rgba{255, 255, 255, 255} : kBackground;
                EXPECT_TRUE(near(g.at(left + x, 100 + y), want))
                    << slot << " " << x << "," << y << ": " << str(g.at(left + x, 100 + y));
            }
    }
    // Around the glyphs the picture is untouched.
    for (auto [x, y] :
         {std::pair{99u, 100u}, std::pair{105u, 103u}, std::pair{100u, 107u}, std::pair{0u, 0u}})
        EXPECT_TRUE(near(g.at(x, y), kBackground)) << x << "," << y;
}

TEST(OverlayPass, RectanglesAndShadowsBlendOverThePicture) {
    OverlayOnGpu g;
    NEED_GPU(g);
    Shown shown([] {
        overlay_add_rect(10, 20, 30, 5, 0xFF000080);
        overlay_add_text(200, 200, 2, 0x00FF00FF, OVERLAY_SHADOW, "|");
    });
    ASSERT_TRUE(drawn(g));
    Rgba half_red = over(0xFF000080);
    EXPECT_TRUE(near(g.at(10, 20), half_red, 2)) << str(g.at(10, 20));
    EXPECT_TRUE(near(g.at(39, 24), half_red, 2)) << str(g.at(39, 24));
    EXPECT_TRUE(near(g.at(40, 24), kBackground));
    EXPECT_TRUE(near(g.at(10, 25), kBackground));
    // '|' is column 2 of its cell: at scale 2 pixels 4 and 5, its shadow 2 pixels right and down.
    EXPECT_TRUE(near(g.at(204, 200), Rgba{0, 255, 0, 255}));
    Rgba shadow = over(0x000000BF);
    EXPECT_TRUE(near(g.at(207, 214), shadow, 2)) << str(g.at(207, 214));
    EXPECT_TRUE(near(g.at(205, 213), Rgba{0, 255, 0, 255}));
    EXPECT_TRUE(near(g.at(205, 214), kBackground));
    EXPECT_TRUE(near(g.at(203, 200), kBackground));
}

TEST(OverlayPass, GlyphRunsPixelForPixel) {
    OverlayOnGpu g;
    NEED_GPU(g);
    if (!overlay_text_prepare("\xE2\x9C\x93")) GTEST_SKIP() << "no system font has U+2713";
    // At scale 2 a glyph pixel is one canvas unit, here one back-buffer pixel.
    Shown shown([] { overlay_add_text(400, 400, 2, 0xFFFF00FF, 0, "\xE2\x9C\x93"); });
    ASSERT_TRUE(drawn(g));
    OverlayGlyph glyph{};
    ASSERT_TRUE(overlay_glyph_get(0x2713, &glyph, false));
    uint32_t lit = 0;
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++) {
            bool on = glyph.rows[y] >> x & 1;
            lit += on;
            EXPECT_TRUE(near(g.at(400 + x, 400 + y), on ? Rgba{255, 255, 0, 255} : kBackground))
                << x << "," << y;
        }
    EXPECT_GT(lit, 0u);
}

TEST(OverlayPass, LetterboxedCanvasOfA4x3Picture) {
    OverlayOnGpu g;
    NEED_GPU(g);
    Shown shown([] { overlay_add_rect(0, 0, 1280, 720, 0x000000FF); });
    // A 960 x 720 picture fills x 160..1119; the 16:9 canvas sits in it at y 90..629.
    ASSERT_TRUE(drawn(g, 960, 720));
    Rgba black = {0, 0, 0, 255};
    for (auto [x, y, inside] :
         {std::tuple{160u, 90u, true}, std::tuple{1119u, 629u, true}, std::tuple{159u, 300u, false},
          std::tuple{1120u, 300u, false}, std::tuple{600u, 89u, false}, std::tuple{600u, 630u, false}})
        EXPECT_TRUE(near(g.at(x, y), inside ? black : kBackground))
            << x << "," << y << ": " << str(g.at(x, y));
}

TEST(OverlayPass, TwoDevicesInOneProcess) {
    Shown shown([] { overlay_add_rect(0, 0, 8, 8, 0xFFFFFFFF); });
    for (int i = 0; i < 2; i++) {
        OverlayOnGpu g;
        NEED_GPU(g);
        ASSERT_TRUE(drawn(g));
        EXPECT_TRUE(near(g.at(3, 3), Rgba{255, 255, 255, 255})) << "device " << i;
    }
}

// The settings as the test sets them, restored however it ends.
struct SettingsScope {
    OverlaySettings saved = overlay_settings();
    explicit SettingsScope(const OverlaySettings& s) { overlay_set_settings(s); }
    ~SettingsScope() { overlay_set_settings(saved); }
};

TEST(OverlayPass, TestPatternAndOff) {
    OverlayOnGpu g;
    NEED_GPU(g);
    {
        SettingsScope pattern({false, true, false});
        ASSERT_TRUE(drawn(g));
        // '!' of the white line at (16, 16), scale 2: its column 2 is lit from the top.
        EXPECT_TRUE(near(g.at(16 + 4, 16), Rgba{255, 255, 255, 255})) << str(g.at(20, 16));
    }
    SettingsScope off({true, true, false});
    ASSERT_TRUE(g.draw());
    EXPECT_TRUE(near(g.at(20, 16), kBackground));
    EXPECT_EQ(overlay_ready(), 0);
}

// The test pattern drawn on the CPU from its placed quads (pixel centres inside a quad are
// covered, a glyph cell is 5 x 7 font pixels, each blend rounded to 8 bits as the target stores it).
std::vector<Rgba> reference_picture(const OverlayLayer& pattern) {
    std::vector<Rgba> picture(kBackW * kBackH, kBackground);
    std::vector<OverlayPlacedQuad> placed(OVERLAY_MAX_QUADS);
    int32_t n = overlay_place_items_in(OVERLAY_PICTURE_FIT, pattern, kBackW, kBackH, kBackW, kBackH,
                                       placed.data(), OVERLAY_MAX_QUADS);
    for (int32_t i = 0; i < n; i++) {
        const OverlayPlacedQuad& q = placed[i];
        double a = (q.colour & 0xFF) / 255.0;
        auto mix = [a](int src, int dst) { return static_cast<int>(std::lround(src * a + dst * (1 - a))); };
        for (auto y = static_cast<uint32_t>(q.y0); y < static_cast<uint32_t>(q.y1); y++)
            for (auto x = static_cast<uint32_t>(q.x0); x < static_cast<uint32_t>(q.x1); x++) {
                if (q.glyph != OVERLAY_RECT_GLYPH) {
                    auto fx = static_cast<uint32_t>((x + 0.5 - q.x0) / (q.x1 - q.x0) * OVERLAY_GLYPH_W);
                    auto fy = static_cast<uint32_t>((y + 0.5 - q.y0) / (q.y1 - q.y0) * OVERLAY_GLYPH_H);
                    if (!(overlay_font()[q.glyph][fy] >> fx & 1)) continue;
                }
                Rgba& d = picture[y * kBackW + x];
                d = {mix(q.colour >> 24 & 0xFF, d.r), mix(q.colour >> 16 & 0xFF, d.g),
                     mix(q.colour >> 8 & 0xFF, d.b), d.a};
            }
    }
    return picture;
}

// Every pixel of the test pattern as the CPU draws it: the same picture on every back end.
TEST(OverlayPass, TestPatternPixelForPixel) {
    OverlayOnGpu g;
    NEED_GPU(g);
    SettingsScope pattern({false, true, false});
    ASSERT_TRUE(drawn(g));
    auto* layer = new OverlayLayer{};
    overlay_test_pattern(layer);
    std::vector<Rgba> want = reference_picture(*layer);
    delete layer;
    uint32_t wrong = 0, lit = 0;
    for (uint32_t y = 0; y < kBackH; y++)
        for (uint32_t x = 0; x < kBackW; x++) {
            Rgba w = want[y * kBackW + x];
            lit += !near(w, kBackground, 0);
            if (!near(g.at(x, y), w) && wrong++ < 8)
                ADD_FAILURE() << x << "," << y << ": " << str(g.at(x, y)) << ", want " << str(w);
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(lit, 1000u);
}

TEST(OverlayPass, QuadRecords) {
    OverlayPlacedQuad placed[2] = {{0, 0, 640, 360, OVERLAY_RECT_GLYPH, 0x11223344},
                                   {640, 360, 1280, 720, 'A', 5}};
    OverlayQuad q[2];
    overlay_write_quads(placed, 2, 1280, 720, q);
    EXPECT_EQ(q[0].r[0], -1);
    EXPECT_EQ(q[0].r[1], 1);
    EXPECT_EQ(q[0].r[2], 0);
    EXPECT_EQ(q[0].r[3], 0);
    EXPECT_EQ(q[0].glyph, OVERLAY_QUAD_RECT);
    EXPECT_EQ(q[1].r[3], -1);
    EXPECT_EQ(q[1].glyph, uint32_t{'A'});
    EXPECT_EQ(q[1].uv[2], 5);
    EXPECT_EQ(q[1].uv[3], 7);
    // The glyph's font rows travel with it, byte r being row r; a rectangle carries none.
    for (uint32_t row = 0; row < 8; row++)
        EXPECT_EQ(q[1].font[row / 4] >> (row % 4 * 8) & 0xFF, overlay_font()['A'][row]) << row;
    EXPECT_EQ(q[0].font[0] | q[0].font[1], 0u);
}

} // namespace
