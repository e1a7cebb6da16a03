/*
 * Runs the PNG and JPEG encoders on pixels placed in guest memory and decodes the results again to
 * check size and samples. Create and the refusals go through the guest calls, while successful
 * encodes use encoder_encode_bytes, which hands the file back in a host vector. The Encoder helper
 * ties a slot to a C++ scope, and the tests depend on that to fill and free the slot table.
 */
#include <cstring>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/hle_call.h"
#include "libs/image_enc.h"
#include "libs/image_stb.h"

namespace {

constexpr uint32_t kJpgBad = 0x80611102, kJpgFull = 0x80611103, kPngBad = 0x80611202, kPngFull = 0x80611203;

// An encoder of `kind` made from a configuration of width, height, format and quality.
struct Encoder {
    // Kept because the destructor has to name the table that the handle belongs to.
    EncoderKind kind;
    uint32_t handle = 0;
    uint64_t created;
    // The handle is read back even when Create fails, so it means something only if `created` is
    // 0.
    Encoder(EncoderKind k, uint32_t w, uint32_t h, uint32_t format, uint32_t quality = 0) : kind(k) {
        uint32_t config = test_scratch(32), out = test_scratch(4);
        put_be32(config, w);
        put_be32(config + 4, h);
        put_be32(config + 8, format);
        put_be32(config + 12, quality);
        created = call(k == ENCODER_JPEG ? cellJpgEncCreate : cellPngEncCreate, config, out);
        handle = be32_at(out);
    }
    // A failed Create took no slot, so there is nothing to give back.
    ~Encoder() {
        if (created == 0) {
            EXPECT_EQ(encoder_destroy(kind, handle), 0u);
        }
    }
};

TEST(ImageEnc, PngOfArgbComesBackWithEachPixelsAlpha) {
    test_guest_memory();
    Encoder e(ENCODER_PNG, 3, 2, 0);
    ASSERT_EQ(e.created, 0u);
    uint32_t source = test_scratch(24), output = test_scratch(12);
    // Pixel 2 is 0x12022233: alpha 0x12, red 2, green 0x22, blue 0x33. Decoded as RGBA, its red is
    // at byte 8 and its alpha at byte 11.
    for (uint32_t i = 0; i < 6; i++)
        put_be32(source + 4 * i, (0x10 + i) << 24 | i << 16 | 0x2233);
    std::vector<uint8_t> png;
    ASSERT_EQ(encoder_encode_bytes(ENCODER_PNG, e.handle, source, output, &png), 0u);
    EXPECT_EQ(be32_at(output + 8), png.size());
    int w, h;
    uint8_t* px = image_stb_load(png.data(), static_cast<uint32_t>(png.size()), &w, &h, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(px[4 * i], i);
        EXPECT_EQ(px[4 * i + 3], 0x10 + i); // R, G, B, A
    }
    image_stb_free(px);
    EXPECT_EQ(call(cellPngEncEncode, e.handle, 0, output), kPngBad);
    EXPECT_EQ(call(cellPngEncReset, e.handle), 0u);
}

// Quality 0 must give the same bytes as 85. The comparison with 20 shows that the setting has an
// effect at all.
TEST(ImageEnc, JpegDefaultsToQuality85AndDecodesBack) {
    test_guest_memory();
    Encoder zero(ENCODER_JPEG, 16, 8, 1, 0), q85(ENCODER_JPEG, 16, 8, 1, 85), q20(ENCODER_JPEG, 16, 8, 1, 20);
    uint32_t source = test_scratch(16 * 8 * 4), output = test_scratch(12);
    // Pixel 10 holds 370 = 0x172, stored as 0x000172FF, so neighbouring pixels differ.
    for (uint32_t i = 0; i < 16 * 8; i++)
        put_be32(source + 4 * i, (i * 37) << 8 | 0xFF);
    std::vector<uint8_t> a, b, c;
    ASSERT_EQ(encoder_encode_bytes(ENCODER_JPEG, zero.handle, source, output, &a), 0u);
    ASSERT_EQ(encoder_encode_bytes(ENCODER_JPEG, q85.handle, source, output, &b), 0u);
    ASSERT_EQ(encoder_encode_bytes(ENCODER_JPEG, q20.handle, source, output, &c), 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    int w, h;
    uint8_t* px = image_stb_load(a.data(), static_cast<uint32_t>(a.size()), &w, &h, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    image_stb_free(px);
    uint32_t out = test_scratch(12);
    std::memset(vm_base + out, 0xEE, 12);
    EXPECT_EQ(call(cellJpgEncEncode, zero.handle, 0, out), kJpgBad);
    EXPECT_EQ(vm_base[out + 8], 0xEE); // nothing written on failure
}

TEST(ImageEnc, SlotsHandlesAndSpansAreChecked) {
    test_guest_memory();
    uint32_t word = test_scratch(4);
    EXPECT_EQ(call(cellJpgEncQueryAttr, 0, word), 0u);
    EXPECT_EQ(be32_at(word), ENCODER_ATTR_MEMORY);
    EXPECT_EQ(call(cellPngEncQueryAttr, 0, 0), kPngBad);
    // The temporary is destroyed at the end of the statement, which leaves its slot free for the
    // four below.
    EXPECT_EQ(Encoder(ENCODER_PNG, 2, 2, 1).created, 0u);
    {
        Encoder a(ENCODER_PNG, 2, 2, 1), b(ENCODER_PNG, 2, 2, 1), c(ENCODER_PNG, 2, 2, 1),
            d(ENCODER_PNG, 2, 2, 1);
        // The fifth encoder finds the table full while a to d are alive.
        EXPECT_EQ(Encoder(ENCODER_PNG, 2, 2, 1).created, kPngFull);
    }
    EXPECT_EQ(call(cellJpgEncReset, 3), kJpgBad);
    EXPECT_EQ(call(cellJpgEncDestroy, 9), kJpgBad);
    EXPECT_EQ(call(cellJpgEncCreate, 0, word), kJpgBad);
    (void)kJpgFull;
    // A picture whose source runs past 4 GB, or wider than the writer counts, is refused.
    Encoder wide(ENCODER_JPEG, 8192, 8192, 1), wider(ENCODER_JPEG, 8193, 1, 1);
    // 8192 × 8192 × 4 is 0x10000000 bytes, which from 0xF0000100 ends 0x100 past 4 GB.
    EXPECT_EQ(call(cellJpgEncEncode, wide.handle, 0xF0000100u, test_scratch(12)), kJpgBad);
    // One pixel wider than the 8192 above, and refused although a single row is small.
    EXPECT_EQ(call(cellJpgEncEncode, wider.handle, test_scratch(64), test_scratch(12)), kJpgBad);
}

} // namespace
