// The overlay's lists, font, text layout and placement (no GPU).
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "display/overlay.h"
#include "display/overlay_place.h"
#include "test_support.h"

namespace {

const char kCheckMark[] = "\xE2\x9C\x93"; // U+2713, outside the 5 × 7 font

// Empty layers and no build in progress.
struct CleanOverlay {
    // The overlay lists belong to the process, so they are emptied on both sides of a test: before
    // it against leftovers, and after it even when an ASSERT returns early.
    CleanOverlay() { clear(); }
    ~CleanOverlay() { clear(); }
    static void clear() {
        // An index past the last layer stops the build in progress, so the layers are cleared with
        // nothing half built.
        overlay_begin_layer(OVERLAY_LAYERS);
        for (uint32_t l = 0; l < OVERLAY_LAYERS; l++)
            overlay_clear_layer(l);
    }
};

// Takes the lists' lock for the read and returns a copy. The mutex is not recursive, so a test
// that already holds the lock must read `combined` directly.
uint32_t combined_count() {
    std::lock_guard<std::mutex> hold(overlay_lists().lock);
    return overlay_lists().combined.count;
}
// `i` must be below the combined count; there is no check here.
uint32_t combined_colour(uint32_t i) {
    std::lock_guard<std::mutex> hold(overlay_lists().lock);
    return overlay_lists().combined.items[i].colour;
}

// Fills one layer with small rectangles whose colour marks the layer they came from, so the
// combined list shows which layers went in and in what order. The sides are 1 because a rectangle
// without width or height is not added.
void layer_with(uint32_t layer, uint32_t rects, uint32_t colour) {
    overlay_begin_layer(layer);
    for (uint32_t i = 0; i < rects; i++)
        overlay_add_rect(1, 1, 1, 1, colour);
    overlay_end();
}

TEST(OverlayFont, DefinedGlyphsAndMapping) {
    uint32_t defined = 0;
    for (uint32_t s = 0; s < OVERLAY_FONT_SLOTS; s++)
        defined += overlay_font_defined(s);
    // The total catches a glyph gained or lost in a slot that is not named below.
    EXPECT_EQ(defined, 106u);
    for (char c : {'$', '\\', '`', '{', '}'})
        EXPECT_FALSE(overlay_font_defined(static_cast<uint8_t>(c))) << c;
    for (uint32_t s : {1u, 5u, 9u, 11u, 12u, 14u, 15u, 16u, 17u, 18u})
        EXPECT_TRUE(overlay_font_defined(s)) << s;
    // Slots 10 and 13 are line feed and carriage return in ASCII and have no glyph, which is why
    // the extra letters skip over them.
    EXPECT_FALSE(overlay_font_defined(10));
    EXPECT_FALSE(overlay_font_defined(13));
    // The centre square of the keypad directions.
    EXPECT_EQ(overlay_font()[5][1], 0x0E);
    // Bit x of a row is column x from the left: 0x04 lights column 2, and 0x0E above lights
    // columns 1 to 3.
    EXPECT_EQ(overlay_font()['|'][0], 0x04);
    struct Case {
        const char* text;
        std::vector<uint32_t> slots;
    };
    // A character the font lacks gives one '?' however many bytes it has, as the three-byte check
    // mark shows, while each byte of the invalid pair C0 80 gives its own. The literal after \xFF
    // is split because 'a' is a hex digit and would be read as part of the escape.
    for (const Case& c : {Case{"A\xC3\x96z", {'A', 12, 'z'}}, Case{"\xC3\x84\xC3\xBC\xC3\x9F", {11, 18, 15}},
                          Case{"$", {'?'}},
                          Case{"\xFF"
                               "a",
                               {'?', 'a'}},
                          Case{"\xE2\x9C\x93!", {'?', '!'}}, Case{"\xC3", {'?'}},
                          Case{"\xC0\x80", {'?', '?'}}, Case{"\x01\x09", {1, 9}}}) {
        std::vector<uint32_t> got;
        // Each call moves `p` past one character. The 0 at the end of the text stops the loop, so
        // 0 can never stand for a glyph.
        for (const char* p = c.text; uint32_t s = overlay_next_char(&p);)
            got.push_back(s);
        EXPECT_EQ(got, c.slots) << c.text;
    }
}

TEST(OverlayFont, WhichTextsNeedGlyphs) {
    struct Case {
        std::string text;
        int32_t needs;
        bool ready; // without rasterising
    };
    // The longest text that the font alone may serve: one more character, still plain ASCII, makes
    // the text need glyphs.
    std::string long_ascii(OVERLAY_MAX_ITEMS - 1, 'a');
    // The invalid texts cover a stray byte, an overlong zero, a surrogate (U+D800), a value above
    // U+10FFFF and a sequence cut short at the end. Each of them counts as needing glyphs.
    for (const Case& c :
         {Case{"Score 10 \xC3\x96", 0, true}, Case{kCheckMark, 1, false}, Case{"cost $5", 1, false},
          Case{"\xFF", 1, false}, Case{"\xC0\x80", 1, false}, Case{"\xED\xA0\x80", 1, false},
          Case{"\xF4\x90\x80\x80", 1, false}, Case{"ok\xC3", 1, false}, Case{long_ascii, 0, true},
          Case{long_ascii + "a", 1, false}}) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(overlay_text_needs_glyphs(c.text.c_str()), c.needs);
        // Readiness is compared only for texts the built-in font can serve. For the others it can
        // depend on what another test in this process has already rasterised.
        if (c.needs == 0) {
            EXPECT_EQ(overlay_text_ready(c.text.c_str()), c.ready);
        }
    }
    // Invalid or 16 KiB texts are never ready, rasterised or not.
    std::string huge(OVERLAY_TEXT_POOL, 'a');
    // The long text has as many characters as the pool has bytes, so its terminator no longer
    // fits.
    for (const char* t : {"\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80", huge.c_str()}) {
        EXPECT_FALSE(overlay_text_ready(t));
        EXPECT_FALSE(overlay_text_prepare(t));
    }
    // A character is 5 pixels wide with 1 between neighbours and none after the last: (2 * 6 - 1)
    // * 2 = 22. The two bytes of U+00D6 count as one character.
    EXPECT_EQ(overlay_text_width("AB", 2), 22);
    EXPECT_EQ(overlay_text_width("", 2), 0);
    EXPECT_EQ(overlay_text_width("\xC3\x96", 1), 5);
}

// Layers 0 and 1 compete for the base, where a filled layer 1 wins, and layer 2 is appended after
// whichever is shown. Each step changes one layer and reads the combined list again.
TEST(OverlayLists, LayersAndTheirOrder) {
    CleanOverlay clean;
    layer_with(0, 2, 0xA);
    EXPECT_EQ(combined_count(), 2u);
    layer_with(1, 3, 0xB); // hides layer 0
    EXPECT_EQ(combined_count(), 3u);
    EXPECT_EQ(combined_colour(0), 0xBu);
    layer_with(2, 1, 0xC); // on top
    EXPECT_EQ(combined_count(), 4u);
    EXPECT_EQ(combined_colour(3), 0xCu);
    overlay_clear_layer(1); // layer 0 again, still under layer 2
    EXPECT_EQ(combined_count(), 3u);
    EXPECT_EQ(combined_colour(0), 0xAu);
    EXPECT_EQ(combined_colour(2), 0xCu);
    // Layer 2 that does not fit beside the base is left out.
    layer_with(0, OVERLAY_MAX_ITEMS, 0xA);
    // Layer 2 still holds its one rectangle, but the base now takes every place, so the count
    // stays at the limit and the last item belongs to layer 0.
    EXPECT_EQ(combined_count(), OVERLAY_MAX_ITEMS);
    EXPECT_EQ(combined_colour(OVERLAY_MAX_ITEMS - 1), 0xAu);
}

// Each layer counts text offsets from the start of its own pool, so combining has to move the top
// layer's offsets past the base's text. Left unmoved, both items would read "base".
TEST(OverlayLists, TextPoolOffsetsOfTheTopLayer) {
    CleanOverlay clean;
    overlay_begin_layer(0);
    overlay_add_text(0, 0, 1, 1, 0, "base");
    overlay_end();
    overlay_begin_layer(2);
    overlay_add_text(0, 0, 1, 1, 0, "top");
    overlay_end();
    // Held until the end of the test because the checks follow pointers into the combined list.
    std::lock_guard<std::mutex> hold(overlay_lists().lock);
    const OverlayLayer& c = overlay_lists().combined;
    ASSERT_EQ(c.count, 2u);
    EXPECT_STREQ(c.text + c.items[0].text, "base");
    EXPECT_STREQ(c.text + c.items[1].text, "top");
}

TEST(OverlayLists, BuildingRules) {
    CleanOverlay clean;
    overlay_begin();
    // Layers 0 to 2 exist. Choosing 3 ends the build begun just above, and the two adds that
    // follow must leave no trace.
    overlay_begin_layer(3); // stops building
    overlay_add_rect(0, 0, 10, 10, 1);
    overlay_add_text(0, 0, 1, 1, 0, "x");
    EXPECT_EQ(overlay_build_list().count, 0u);
    overlay_begin();
    overlay_add_rect(0, 0, 0, 10, 1);  // no width
    overlay_add_rect(0, 0, 10, -1, 1); // no height
    overlay_add_text(0, 0, 1, 1, 0, "");
    overlay_add_text(0, 0, 1, 1, 0, nullptr);
    EXPECT_EQ(overlay_build_list().count, 0u);
    overlay_add_text(0, 0, -3, 1, 0, "x"); // a scale not above 0 is 1
    ASSERT_EQ(overlay_build_list().count, 1u);
    EXPECT_EQ(overlay_build_list().items[0].scale, 1);
    // The text pool takes 16 KiB at most: a text that does not fit is dropped whole.
    std::string big(OVERLAY_TEXT_POOL - 2 - 1 - 10, 'a'); // leaves 10 bytes
    // With "x" and its terminator already stored, this text and its own terminator bring the pool
    // to 10 bytes short of full.
    overlay_add_text(0, 0, 1, 1, 0, big.c_str());
    EXPECT_EQ(overlay_build_list().count, 2u);
    // Ten characters and a terminator need 11 bytes, one too many, so neither an item nor a part
    // of the text is kept. The nine characters below need exactly 10 and fill the pool.
    overlay_add_text(0, 0, 1, 1, 0, "abcdefghij");
    EXPECT_EQ(overlay_build_list().count, 2u);
    overlay_add_text(0, 0, 1, 1, 0, "abcdefghi");
    EXPECT_EQ(overlay_build_list().count, 3u);
    EXPECT_EQ(overlay_build_list().text_used, OVERLAY_TEXT_POOL);
    overlay_end();
}

// Text outside the built-in font is added as one rectangle for each horizontal run of lit pixels
// in a glyph row, not as a text item. The test counts the runs itself and compares number, colour
// and position.
TEST(OverlayLists, GlyphTextIsRunsOfRectangles) {
    CleanOverlay clean;
    if (!overlay_text_prepare(kCheckMark)) GTEST_SKIP() << "no system font has U+2713";
    OverlayGlyph g{};
    ASSERT_TRUE(overlay_glyph_get(0x2713, &g, false));
    // A run starts at a lit pixel whose left neighbour is dark or missing: a row of 0x37 has bits
    // 0 to 2 and 4 to 5 set, which is two runs.
    uint32_t runs = 0;
    for (uint16_t row : g.rows)
        for (int x = 0; x < 16; x++)
            runs += (row >> x & 1) && !(x > 0 && (row >> (x - 1) & 1));
    ASSERT_GT(runs, 0u);
    overlay_begin();
    overlay_add_text(100, 50, 2, 0x11223380, OVERLAY_SHADOW | OVERLAY_RIGHT, kCheckMark);
    const OverlayLayer& b = overlay_build_list();
    // The shadow is a second full set of runs and comes first, so that the text is drawn over it.
    // Item i - runs is therefore the shadow of item i.
    ASSERT_EQ(b.count, 2 * runs);
    // 0x80 is 128, and three quarters of that is 96, or 0x60, with red, green and blue all zero.
    EXPECT_EQ(b.items[0].colour, 0x60u); // the shadow: black at 3/4 of the alpha
    EXPECT_EQ(b.items[runs].colour, 0x11223380u);
    float width = overlay_text_width(kCheckMark, 2);
    EXPECT_EQ(width, static_cast<float>(g.advance));
    // Right alignment ends the text at x 100, so each run lies between 100 - width and 100. The
    // shadow sits one glyph pixel further right, which is 1 unit at scale 2.
    for (uint32_t i = runs; i < b.count; i++) {
        EXPECT_GE(b.items[i].x, 100 - width);
        EXPECT_LE(b.items[i].x + b.items[i].w, 100.0f);
        EXPECT_EQ(b.items[i].h, 1); // a glyph pixel is scale / 2
        EXPECT_EQ(b.items[i - runs].x, b.items[i].x + 1);
    }
    // Part-way over the item limit: nothing of the text stays.
    overlay_begin();
    // Leaves runs + 1 places while the text and its shadow need 2 * runs. With 20 runs the shadow
    // fits and the text itself does not, so the shadow's rectangles have to be taken back too.
    for (uint32_t i = 0; i < OVERLAY_MAX_ITEMS - runs - 1; i++)
        overlay_add_rect(0, 0, 1, 1, 1);
    uint32_t before = overlay_build_list().count;
    overlay_add_text(0, 0, 2, 1, OVERLAY_SHADOW, kCheckMark);
    EXPECT_EQ(overlay_build_list().count, before);
    overlay_end();
}

TEST(OverlayPlacement, PictureModes) {
    struct Case {
        const char* text;
        OverlayPicture mode;
    };
    // Names match in any letter case and only as a whole: "fill" repeated five times is not Fill.
    // An unset, empty or unknown value falls back to Fit.
    for (Case c :
         {Case{nullptr, OVERLAY_PICTURE_FIT}, Case{"Fill", OVERLAY_PICTURE_FILL},
          Case{"zoom", OVERLAY_PICTURE_FILL}, Case{"1", OVERLAY_PICTURE_FILL},
          Case{"STRETCH", OVERLAY_PICTURE_STRETCH}, Case{"2", OVERLAY_PICTURE_STRETCH},
          Case{"4x3", OVERLAY_PICTURE_4X3}, Case{"4:3", OVERLAY_PICTURE_4X3}, Case{"43", OVERLAY_PICTURE_4X3},
          Case{"3", OVERLAY_PICTURE_4X3}, Case{"fit", OVERLAY_PICTURE_FIT},
          Case{"fillfillfillfillfill", OVERLAY_PICTURE_FIT}, Case{"", OVERLAY_PICTURE_FIT}}) {
        // A null pointer must not be streamed as a C string, so the unset case prints a word
        // instead.
        EXPECT_EQ(overlay_parse_picture(c.text), c.mode) << (c.text ? c.text : "unset");
    }
}

// A list of one rectangle and one text.
struct OneOfEach {
    // Owned by this object and freed in its destructor, so the object must not be copied. The
    // braces zero the layer, so its count and text start empty.
    OverlayLayer* list = new OverlayLayer{};
    OneOfEach(OverlayItem rect, const char* text, float x, float y, float scale, uint8_t flags) {
        list->items[list->count++] = rect;
        std::strcpy(list->text, text);
        // The text starts at offset 0 of the pool, and the 1 before the flags marks a text where a
        // rectangle has 0. Width and height stay 0 for a text.
        list->items[list->count++] = {x, y, 0, 0, scale, 0xFFFFFFFF, 0, 1, flags};
        // The used size includes the terminator.
        list->text_used = static_cast<uint32_t>(std::strlen(text) + 1);
    }
    ~OneOfEach() { delete list; }
};

// One back buffer and picture size with the expected edges, in back-buffer pixels. `advance` is
// the distance from one character's left edge to the next.
struct PlaceCase {
    const char* name;
    OverlayPicture mode;
    uint32_t bb_w, bb_h, pic_w, pic_h;
    float rect[4], first_char[4]; // x0, y0, x1, y1
    float advance;
};

// The canvas is 1280 x 720 units. On 2560 x 1080 it scales by 1.5 to 1920 pixels and starts at
// 320, so x 10 lands on 10 * 1.5 + 320 = 335 and a character at scale 2 is 5 * 2 * 1.5 = 15 wide.
// In the 4:3 window only positions shrink: 10 * 0.75 + 160 = 167.5 rounds to 168, while the width
// stays 10.
TEST(OverlayPlacement, CanvasOnTheBackBuffer) {
    // clang-format off
    const PlaceCase cases[] = {
        {"2560x1440, a 1280x720 picture", OVERLAY_PICTURE_FIT, 2560, 1440, 1280, 720, {0, 0, 2560, 1440},
         {20, 40, 40, 68}, 24},
        {"2560x1080: pillarboxed", OVERLAY_PICTURE_FIT, 2560, 1080, 1280, 720, {320, 0, 2240, 1080},
         {335, 30, 350, 51}, 18},
        {"stretch places as fit does", OVERLAY_PICTURE_STRETCH, 2560, 1080, 1280, 720, {320, 0, 2240, 1080},
         {335, 30, 350, 51}, 18},
        {"no picture size: the back buffer's", OVERLAY_PICTURE_FIT, 1280, 720, 0, 0, {0, 0, 1280, 720},
         {10, 20, 20, 34}, 12},
        // The canvas takes the whole 960-pixel window: positions move in, text keeps its size.
        {"4:3 window of a 16:9 picture", OVERLAY_PICTURE_4X3, 1280, 720, 1280, 720, {160, 0, 1120, 720},
         {168, 20, 178, 34}, 12},
    };
    // clang-format on
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneOfEach one({0, 0, 1280, 720, 0, 1, 0, 0, 0}, "A B", 10, 20, 2, 0);
        OverlayPlacedQuad q[8];
        int32_t n = overlay_place_items_in(c.mode, *one.list, c.bb_w, c.bb_h, c.pic_w, c.pic_h, q, 8);
        ASSERT_EQ(n, 3); // the space makes no quad
        for (auto [got, want, glyph] :
             {std::tuple{q[0], c.rect, -1}, std::tuple{q[1], c.first_char, int{'A'}}}) {
            EXPECT_EQ(got.x0, want[0]);
            EXPECT_EQ(got.y0, want[1]);
            EXPECT_EQ(got.x1, want[2]);
            EXPECT_EQ(got.y1, want[3]);
            EXPECT_EQ(got.glyph, glyph);
        }
        // The space gives no quad but still takes its advance, so B starts two advances after A.
        EXPECT_EQ(q[2].x0 - q[1].x0, 2 * c.advance);
        EXPECT_EQ(q[2].glyph, 'B');
    }
}

TEST(OverlayPlacement, AlignmentShadowAndDroppedRectangles) {
    // The rectangle runs from x 0.2 to 0.3, and both edges round to pixel 0, so nothing of it is
    // left.
    OneOfEach one({0.2f, 0, 0.1f, 10, 0, 1, 0, 0, 0}, "AB", 640, 100, 1, OVERLAY_CENTRE | OVERLAY_SHADOW);
    one.list->items[1].colour = 0x336699C8;
    OverlayPlacedQuad q[8];
    int32_t n = overlay_place_items_in(OVERLAY_PICTURE_FIT, *one.list, 1280, 720, 1280, 720, q, 8);
    ASSERT_EQ(n, 4);                 // the rectangle of no width is dropped; the shadow comes first
    EXPECT_EQ(q[0].x0, 640 - 6 + 1); // 11 pixels wide, centred: 5.5 rounds to 6
    EXPECT_EQ(q[0].y0, 101);
    // Three quarters of the alpha 0xC8 is 150, or 0x96, on black.
    EXPECT_EQ(q[0].colour, 0x96u);
    EXPECT_EQ(q[2].x0, 634);
    EXPECT_EQ(q[2].colour, 0x336699C8u);
    // Replaces all the flags, so the shadow goes along with the centring and only the two
    // characters remain. The last one ends exactly at x 640, with no gap after it.
    one.list->items[1].flags = OVERLAY_RIGHT;
    n = overlay_place_items_in(OVERLAY_PICTURE_FIT, *one.list, 1280, 720, 1280, 720, q, 8);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(q[1].x1, 640);
}

TEST(OverlayPlacement, AtMost16384Quads) {
    OverlayLayer* list = new OverlayLayer{};
    for (uint32_t i = 0; i < OVERLAY_MAX_ITEMS; i++)
        list->items[list->count++] = {0, 0, 4, 4, 0, 1, 0, 0, 0};
    // Each rectangle gives one quad, so the full list is enough to reach the cap. The result is
    // the number written, not the number the list would need, as the cap of 7 below shows.
    std::vector<OverlayPlacedQuad> q(OVERLAY_MAX_QUADS + 1);
    EXPECT_EQ(
        overlay_place_items_in(OVERLAY_PICTURE_FIT, *list, 1280, 720, 1280, 720, q.data(), OVERLAY_MAX_QUADS),
        OVERLAY_MAX_QUADS);
    EXPECT_EQ(overlay_place_items_in(OVERLAY_PICTURE_FIT, *list, 1280, 720, 1280, 720, q.data(), 7), 7);
    delete list;
}

TEST(OverlayPlacement, TestPattern) {
    OverlayLayer* list = new OverlayLayer{};
    overlay_test_pattern(list);
    ASSERT_EQ(list->count, 4u);
    std::vector<OverlayPlacedQuad> q(OVERLAY_MAX_QUADS);
    int32_t n =
        overlay_place_items_in(OVERLAY_PICTURE_FIT, *list, 1280, 720, 1280, 720, q.data(), OVERLAY_MAX_QUADS);
    // Four items give this many quads because each visible character is a quad of its own, and so
    // is its shadow.
    ASSERT_GT(n, 100);
    EXPECT_EQ(q[0].x0, 16);
    EXPECT_EQ(q[0].y0, 16);
    EXPECT_EQ(q[0].colour, 0xFFFFFFFFu);
    // The right-aligned line ends at x 1228; its shadow one font pixel right of it.
    float right_end = 0;
    // The colour picks out the quads of that line itself; its shadow has another colour and would
    // otherwise move the right end.
    for (int32_t i = 0; i < n; i++)
        if (q[i].colour == 0x80FF80FFu) right_end = std::max(right_end, q[i].x1);
    EXPECT_EQ(right_end, 1228);
    delete list;
}

// The pass places straight into GPU records; they are the placed quads written as records, for
// every picture mode, a mixed list (dropped, huge and NaN rectangles between texts) and caps that
// fall inside a run of rectangles or a text. The buffers are exactly `max` long.
TEST(OverlayPlacement, RecordsInOnePassAreThePlacedQuadsWritten) {
    OverlayLayer* pattern = new OverlayLayer{};
    overlay_test_pattern(pattern);
    OverlayLayer* mixed = new OverlayLayer{};
    // Six bytes of text and the terminator, with a space that gives no quad and a two-byte letter.
    // Both text items below use offset 0 and so share it.
    const char text[] = "AB C\xC3\x84";
    std::memcpy(mixed->text, text, sizeof text);
    mixed->text_used = sizeof text;
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kHuge = 1e30f;
    const OverlayItem items[] = {
        {10.3f, 20.7f, 100.5f, 40.2f, 0, 0x11223344, 0, 0, 0},
        {5, 5, 0.2f, 10, 0, 0x55667788, 0, 0, 0}, // no width: dropped
        {600, 300, 0, 0, 2, 0xFFFFFFFF, 0, 1, OVERLAY_CENTRE | OVERLAY_SHADOW},
        {kNaN, 0, 10, 10, 0, 1, 0, 0, 0},
        {-kHuge, -kHuge, 2 * kHuge, kHuge, 0, 2, 0, 0, 0},
        {1279.5f, 719.5f, 0.5f, 0.5f, 0, 3, 0, 0, 0},
        {1200, 700, 0, 0, 1, 0x80FF80FF, 0, 1, OVERLAY_RIGHT},
        {0, 0, 1280, 720, 0, 4, 0, 0, 0},
    };
    for (const OverlayItem& it : items)
        mixed->items[mixed->count++] = it;
    struct Case {
        OverlayPicture mode;
        uint32_t bb_w, bb_h, pic_w, pic_h;
    };
    // The sizes cover an unscaled canvas, a pillarboxed one, the 4:3 window and a picture of 0 x
    // 0, which takes the back buffer's size.
    const Case cases[] = {{OVERLAY_PICTURE_FIT, 1280, 720, 1280, 720},
                          {OVERLAY_PICTURE_FIT, 2560, 1080, 1280, 720},
                          {OVERLAY_PICTURE_4X3, 1920, 1080, 1280, 720},
                          {OVERLAY_PICTURE_FILL, 1000, 1000, 0, 0}};
    for (const OverlayLayer* list : {pattern, mixed})
        for (const Case& c : cases)
            for (int32_t max : {OVERLAY_MAX_QUADS, 1, 2, 3, 7, 37}) {
                SCOPED_TRACE(testing::Message()
                             << c.bb_w << "x" << c.bb_h << " mode " << c.mode << " max " << max);
                std::vector<OverlayPlacedQuad> placed(max);
                std::vector<OverlayQuad> want(max), got(max);
                // The expected records take two steps, placing and then writing. The call below
                // does both at once and has to stop at the same quad when the cap is reached.
                int32_t n = overlay_place_items_in(c.mode, *list, c.bb_w, c.bb_h, c.pic_w, c.pic_h,
                                                   placed.data(), max);
                overlay_write_quads(placed.data(), n, c.bb_w, c.bb_h, want.data());
                ASSERT_EQ(
                    overlay_place_records(c.mode, *list, c.bb_w, c.bb_h, c.pic_w, c.pic_h, got.data(), max),
                    n);
                // Two empty results would compare equal, so a case that places nothing has to
                // fail.
                ASSERT_GT(n, 0);
                // A byte comparison is stricter than comparing values: it tells 0 from -0. Both
                // vectors start zeroed, so bytes that neither path writes are equal.
                EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(OverlayQuad) * n), 0);
            }
    delete pattern;
    delete mixed;
}

} // namespace
