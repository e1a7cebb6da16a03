// The 2D engine: inline pixels, scaled-image blits to pitch and swizzled surfaces, and the words
// that describe nothing sensible.
#include <gtest/gtest.h>

#include <cstring>

#include "gcm_test_support.h"
#include "rsx/gcm_2d.h"

namespace {

// The source takes 64 rows of 256 bytes, 0x10000 up to 0x14000, so it never overlaps the
// destination.
constexpr uint32_t kSrc = 0x10000, kDst = 0x80000; // IO offsets in main memory
constexpr uint32_t kSwizzled = 0x100000;           // local offset
// One row is exactly 64 texels of 4 bytes, the width of the source pattern.
constexpr uint32_t kPitch = 256;

// Subchannels: 3 surface, 4 image from CPU / swizzled surface, 6 scaled image.
void surface(uint32_t format, uint32_t pitch, uint32_t offset, uint32_t location = GCM_LOCATION_MAIN) {
    // Method 0x304 carries two pitches in one word: the caller's in the high half and kPitch in
    // the low half. A pitch above 0xFFFF would lose its top bits in the shift.
    gcm_2d_method(3, 0x184, location);
    gcm_2d_method(3, 0x300, format);
    gcm_2d_method(3, 0x304, pitch << 16 | kPitch);
    gcm_2d_method(3, 0x30C, offset);
}

// The defaults describe an unscaled 32-bit copy from kSrc, so a case names only what it changes.
// Points pack y above x and sizes pack height above width, 16 bits each. ds and dt are source
// steps per destination pixel with 0x100000 as one, so 0x200000 skips every second texel. in_point
// has four fraction bits in each half.
struct BlitWords {
    uint32_t colour = 3, clip_point = 0, clip_size = 0, out_point = 0, out_size = 0, ds = 0x100000,
             dt = 0x100000;
    uint32_t in_pitch = kPitch, in_offset = kSrc, in_point = 0;
};
// The input point goes last, after the format, clip, scale and source words that the copy depends
// on.
void blit(const BlitWords& b) {
    const uint32_t words[][2] = {{0x184, GCM_LOCATION_MAIN},
                                 {0x300, b.colour},
                                 {0x308, b.clip_point},
                                 {0x30C, b.clip_size},
                                 {0x310, b.out_point},
                                 {0x314, b.out_size},
                                 {0x318, b.ds},
                                 {0x31C, b.dt},
                                 {0x400, 0},
                                 {0x404, b.in_pitch},
                                 {0x408, b.in_offset},
                                 {0x40C, b.in_point}};
    for (const auto& w : words)
        gcm_2d_method(6, w[0], w[1]);
}

// Gives every test the same memory. Each source texel encodes its own position, so a wrong row or
// column shows in the value read back. Texel 0,0 holds 0, the same as cleared memory, so checks
// that a pixel arrived work best elsewhere.
void fresh_2d() {
    gcm_test_fresh();
    gcm_2d_reset();
    // The one clear covers both source and destination in main memory; the swizzled target lies in
    // local memory and needs its own.
    std::memset(vm_base + TEST_IO_AREA, 0, 0x100000);
    std::memset(vm_base + GCM_LOCAL_ADDRESS + kSwizzled, 0, 64 * 64 * 4);
    // Source texel (row r, column c) holds r << 16 | c.
    for (uint32_t r = 0; r < 64; r++)
        for (uint32_t c = 0; c < 64; c++)
            vm_write32(TEST_IO_AREA + kSrc + r * kPitch + 4 * c, r << 16 | c);
}

uint32_t dst_word(uint32_t row, uint32_t column, uint32_t pitch = kPitch) {
    return guest_word(TEST_IO_AREA + kDst + row * pitch + 4 * column);
}

// Each want value is the source position expected at row, column. With input point 3,5,
// destination 1,1 reads source 4,6 and holds 0x00040006. At half scale, destination 1,1 reads
// source 2,2. With output point 1,2, destination 2,3 reads source 1,1.
TEST(Gcm2d, ScaledImageBlitsToAPitchSurface) {
    struct Case {
        const char* name;
        BlitWords words;
        uint32_t row, column, want; // one destination texel
        // A texel just outside the expected output, which must still hold the zero from fresh_2d.
        uint32_t untouched_row, untouched_column;
    } cases[] = {
        {"1:1 at 2,1", {.out_point = 1 << 16 | 2, .out_size = 4 << 16 | 4}, 1, 2, 0x00000000, 5, 2},
        {"1:1 second row", {.out_point = 1 << 16 | 2, .out_size = 4 << 16 | 4}, 2, 3, 0x00010001, 1, 6},
        {"input point 12.4",
         {.out_size = 2 << 16 | 2, .in_point = (3 << 4) << 16 | (5 << 4)},
         1,
         1,
         0x00040006,
         2,
         0},
        {"half scale", {.out_size = 2 << 16 | 2, .ds = 0x200000, .dt = 0x200000}, 1, 1, 0x00020002, 0, 2},
        {"clip width 0 clips nothing horizontally",
         {.clip_point = 0, .clip_size = 1 << 16, .out_size = 2 << 16 | 8},
         0,
         7,
         0x00000007,
         1,
         0},
        {"clip x 3", {.clip_point = 3, .clip_size = 0, .out_size = 1 << 16 | 8}, 0, 3, 0x00000003, 0, 2},
        {"output size 0 writes nothing", {.out_size = 0}, 0, 0, 0, 0, 1},
        {"format 5 is skipped", {.colour = 5, .out_size = 2 << 16 | 2}, 0, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        fresh_2d();
        surface(0xA, kPitch, kDst);
        // Capture starts before the blit because a skipped format is reported on stdout while the
        // words are handled.
        testing::internal::CaptureStdout();
        blit(c.words);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dst_word(c.row, c.column), c.want) << c.name;
        EXPECT_EQ(dst_word(c.untouched_row, c.untouched_column), 0u) << c.name;
        if (c.words.colour == 5) {
            EXPECT_NE(out.find("[NV3089] SKIPPED fmt=0x5"), std::string::npos) << c.name;
        }
    }
}

// The output point is x 1, so the pixel begins one pixel size into the surface. In the last case a
// 16-bit colour format meets a surface format that disagrees, and four bytes are expected to move.
TEST(Gcm2d, SmallPixelsFollowTheSurfaceFormat) {
    struct Case {
        const char* name;
        uint32_t colour, surface_format, bytes;
    } cases[] = {{"16-bit", 7, 4, 2}, {"8-bit", 8, 1, 1}, {"disagreeing: 32-bit", 7, 1, 4}};
    for (const Case& c : cases) {
        fresh_2d();
        surface(c.surface_format, kPitch, kDst);
        blit({.colour = c.colour, .out_point = 1, .out_size = 1 << 16 | 1});
        const uint8_t* dst = vm_base + TEST_IO_AREA + kDst + c.bytes;
        const uint8_t* src = vm_base + TEST_IO_AREA + kSrc;
        EXPECT_EQ(std::memcmp(dst, src, c.bytes), 0) << c.name;
        EXPECT_EQ(dst[c.bytes], 0) << c.name << ": one pixel only";
    }
}

TEST(Gcm2d, ASixtyFourSquareBlitFillsASwizzledSurface) {
    fresh_2d();
    surface(0xA, kPitch, kDst);
    // The two high bytes are the log2 of the sides: 6 and 6 for 64 by 64.
    gcm_2d_method(4, 0x300, 6u << 24 | 6u << 16 | 0xA);
    gcm_2d_method(4, 0x304, kSwizzled);
    blit({.out_size = 64 << 16 | 64});
    auto texel = [](uint32_t index) { return guest_word(GCM_LOCAL_ADDRESS + kSwizzled + 4 * index); };
    // Index bits alternate with the column's bit lowest, so column 1 lands at index 1 and row 1 at
    // index 2. The last index, 4095, is row 63, column 63, or 0x3F in both halves.
    EXPECT_EQ(texel(2), 0x00010000u) << "row 1, column 0";
    EXPECT_EQ(texel(1), 0x00000001u) << "row 0, column 1";
    EXPECT_EQ(texel(4095), 0x003F003Fu);
    // Column 1 is read because its source value is 1, so a stray copy to the pitch surface would
    // show.
    EXPECT_EQ(dst_word(0, 1), 0u) << "the pitch surface is not written";
}

// i is the row and j the column. Bits interleave, column first, for as many bits as the shorter
// side has; what remains of the longer side goes on top. For i 1, j 5 in an 8 by 2 surface, the
// low bits 1 and 1 give 0b11, and 5 >> 1 = 2 shifted up by two adds 0b1000, making 0b1011.
TEST(Gcm2d, SwizzleIndexInterleavesAndAppendsTheLongerSide) {
    struct Case {
        uint32_t i, j, log2_w, log2_h, want;
    } cases[] = {
        {1, 0, 6, 6, 2},      {0, 1, 6, 6, 1},      {3, 3, 6, 6, 15},
        {0, 4, 3, 1, 0b1000}, {1, 5, 3, 1, 0b1011}, {4, 1, 1, 3, 0b1001},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gcm_swizzle_index(c.i, c.j, c.log2_w, c.log2_h), c.want) << c.i << "," << c.j;
}

TEST(Gcm2d, InlinePixelsGoToTheSurfaceAtThePoint) {
    fresh_2d();
    surface(0xA, kPitch, kDst);
    // The point is row 2, column 1. Each method step of 4 from 0x400 moves one column right, so
    // four words fill columns 1 to 4.
    gcm_2d_method(4, 0x304, 2u << 16 | 1);
    for (uint32_t k = 0; k < 4; k++)
        gcm_2d_method(4, 0x400 + 4 * k, 0xA0 + k);
    for (uint32_t k = 0; k < 4; k++)
        EXPECT_EQ(dst_word(2, 1 + k), 0xA0 + k);
    EXPECT_EQ(dst_word(2, 5), 0u);
}

// Words that describe memory past the 4 GB guest space, or sides no surface has: nothing is
// written outside guest memory, and a log2 above 15 never makes a swizzled target.
TEST(Gcm2d, HostileWordsWriteNothingOutsideGuestMemory) {
    struct Case {
        const char* name;
        uint32_t surface_offset, location, pitch;
        BlitWords words;
        uint32_t swizzle_format;
    } cases[] = {
        {"destination past 4 GB",
         0xFFFFFF00,
         0,
         0xFFFF,
         {.out_point = 0xFFFF0000, .out_size = 4 << 16 | 4},
         0},
        {"source past 4 GB",
         kDst,
         GCM_LOCATION_MAIN,
         kPitch,
         {.out_size = 4 << 16 | 4, .in_pitch = 0xFFFF, .in_offset = 0xFFFFFF00, .in_point = 0xFFFF0000},
         0},
        {"huge scale",
         kDst,
         GCM_LOCATION_MAIN,
         kPitch,
         {.out_size = 4 << 16 | 4, .ds = 0xFFFFFFFF, .dt = 0xFFFFFFFF},
         0},
        {"log2 255", kDst, GCM_LOCATION_MAIN, kPitch, {.out_size = 1 << 16 | 1}, 0xFFFF000A},
        {"log2 32", kDst, GCM_LOCATION_MAIN, kPitch, {.out_size = 1 << 16 | 1}, 0x2020000A},
    };
    for (const Case& c : cases) {
        fresh_2d();
        surface(0xA, c.pitch, c.surface_offset, c.location);
        // A zero format leaves the pitch surface as the target; the log2 cases put 255 or 32 in
        // both size bytes.
        if (c.swizzle_format) {
            gcm_2d_method(4, 0x300, c.swizzle_format);
            gcm_2d_method(4, 0x304, kSwizzled);
        }
        blit(c.words);
        // Inline pixels get the same treatment: the point is at its largest in both halves, and
        // 0x7FC adds another 255 columns.
        gcm_2d_method(4, 0x304, 0xFFFFFFFF);
        gcm_2d_method(4, 0x7FC, 0x12345678);
        EXPECT_EQ(guest_word(GCM_LOCAL_ADDRESS + kSwizzled), 0u) << c.name;
    }
}

// A blit larger than the pass's pixel budget copies what the budget allows and the rest in later
// passes, to the same pixels as one copy would.
TEST(Gcm2d, BlitsOfOnePassShareAPixelBudget) {
    fresh_2d();
    gcm_state.pass_pixels.set(1000);
    // Opens a pass after the budget changes, so the blit runs under the limit of 1000.
    gcm_2d_new_pass();
    surface(0xA, kPitch, kDst);
    blit({.out_size = 64u << 16 | 64});
    EXPECT_TRUE(gcm_2d_busy());
    EXPECT_EQ(gcm_2d_pass_pixels(), 1000u);
    EXPECT_EQ(dst_word(63, 63), 0u);
    // Counts from 1 because the blit itself used up the first pass. The bound of 16 ends the loop
    // if the copy never finishes.
    int passes = 1;
    for (; gcm_2d_busy() && passes < 16; passes++) {
        // The new pass comes before the resume, since the budget of the previous one is already
        // spent.
        gcm_2d_new_pass();
        bool done = gcm_2d_resume();
        EXPECT_EQ(done, !gcm_2d_busy());
        EXPECT_LE(gcm_2d_pass_pixels(), 1000u);
    }
    // 4096 pixels plus 64 for the rows is 4160: four full passes of 1000 and a fifth for the last
    // 160.
    EXPECT_EQ(passes, 5); // 64 x 64 pixels and 64 rows
    for (uint32_t r = 0; r < 64; r++)
        for (uint32_t c = 0; c < 64; c++)
            ASSERT_EQ(dst_word(r, c), r << 16 | c) << r << "," << c;
    // The budget sits in shared state, so it is put back for tests that run later in the same
    // process.
    gcm_state.pass_pixels.set(GCM_PASS_PIXELS);
    gcm_2d_reset();
}

TEST(Gcm2d, SubchannelsZeroAndOneAreNotHandled) {
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
    RUN_ISOLATED(({{"GCM2D_DBG", "1"}}), [] {
        fresh_2d();
        testing::internal::CaptureStdout();
        gcm_2d_method(1, 0x100, 5);
        gcm_2d_method(0, 0x104, 6);
        std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(count_lines_with(out, "[GCM2D-UNH] subch 1 method 0x0100 data=0x00000005") == 1);
        // A total of one means the word on subchannel 0 leaves no line, even with the debug switch
        // on.
        ISO_CHECK(count_lines_with(out, "[GCM2D-UNH]") == 1);
        return true;
    });
}

} // namespace
