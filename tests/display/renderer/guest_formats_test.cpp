// The RSX's vertex and texture formats as the default renderer reads them, with hostile guest
// offsets, strides, sizes and pitches.
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "display/renderer/guest_formats.h"
#include "gcm_test_support.h"
#include "rsx/gcm_state.h"

namespace {

// Checks how big-endian guest data becomes host values: vertex attributes, indices and textures,
// including input that must be refused. For the vertex and index tests, Guest resets guest memory
// and owns a method state; a test stores bytes at an IO offset, describes them in that state and
// fetches. The texture tests need no guest memory: rsx_tex_layout first turns a format and size
// into an RsxTexLayout, and rsx_tex_convert_level then uses that layout on plain byte vectors. A
// refusal shows as a return value, a counter of refused reads or output left untouched.
struct Guest {
    std::unique_ptr<RsxMethodState> state = std::make_unique<RsxMethodState>();
    Guest() {
        gcm_test_fresh();
        rsx_method_state_init(state.get());
    }
    // Bytes at IO offset `io` (main memory through the IO area).
    void put(uint32_t io, std::initializer_list<uint8_t> bytes) {
        std::memcpy(vm_base + TEST_IO_AREA + io, std::data(bytes), bytes.size());
    }
    void put_be_f32(uint32_t io, float v) {
        uint32_t w = __builtin_bswap32(std::bit_cast<uint32_t>(v));
        std::memcpy(vm_base + TEST_IO_AREA + io, &w, 4);
    }
    // A size of 0 also switches the array off, since the last field is size != 0.
    void array(uint32_t attr, uint32_t offset, uint32_t stride, uint32_t size, uint32_t type, uint32_t freq = 0) {
        state->vertex_arrays[attr] = {0, offset, stride, size, type, freq, size != 0};
    }
};

TEST(RsxFormats, VertexTypesConvert) {
    Guest g;
    struct Case {
        const char* name;
        uint32_t type, size;
        std::vector<uint8_t> bytes;
        float want[4];
    };
    const float inf = INFINITY;
    // Components the array lacks come back as 0, 0, 0, 1. The snorm16 0x8001 is -32767, which over
    // 32767 is -1; the byte 51 over 255 is 0.2; the plain s16 0xFFFE stays -2. The half 0x0001, a
    // subnormal, is expected as 0. Sizes 0 and 9 both read four components.
    for (const Case& c : {
             Case{"snorm16 -1", 1, 1, {0x80, 0x01}, {-1, 0, 0, 1}},
             Case{"snorm16 pair", 1, 2, {0x7F, 0xFF, 0x00, 0x00}, {1, 0, 0, 1}},
             Case{"float32", 2, 3, {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xC0, 0x40, 0, 0}, {1, 2, -3, 1}},
             Case{"half one, subnormal, infinity", 3, 3, {0x3C, 0x00, 0x00, 0x01, 0x7C, 0x00}, {1, 0, inf, 1}},
             Case{"ubyte", 4, 4, {255, 0, 51, 255}, {1, 0, 0.2f, 1}},
             Case{"s16 not normalised", 5, 2, {0xFF, 0xFE, 0x01, 0x00}, {-2, 256, 0, 1}},
             Case{"type 6 read as float", 6, 1, {0x3F, 0x80, 0, 0}, {1, 0, 0, 1}},
             Case{"ubyte256", 7, 1, {200}, {200, 0, 0, 1}},
             Case{"unknown type read as float", 9, 1, {0x40, 0x00, 0, 0}, {2, 0, 0, 1}},
             Case{"size 0 counts as 4", 4, 0, {0, 255, 0, 255}, {0, 1, 0, 1}},
             Case{"size above 4 counts as 4", 7, 9, {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> padded = c.bytes;
        // Zeros up to 32 bytes cover what an earlier, longer case left at the same address.
        padded.resize(32, 0);
        std::memcpy(vm_base + TEST_IO_AREA + 0x1000, padded.data(), padded.size());
        g.array(1, TEST_IN_MAIN | 0x1000, 16, c.size, c.type);
        // Needed for the size 0 case, which array() has just switched off.
        g.state->vertex_arrays[1].enabled = 1;
        float out[4];
        vertex_attr_fetch(g.state.get(), 1, 0, out);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(out[i], c.want[i]) << "component " << i;
    }
}

TEST(RsxFormats, VertexFetchFallsBackToTheImmediateValue) {
    Guest g;
    const float immediate[4] = {7, 8, 9, 10};
    std::memcpy(g.state->immediate_attrs[2], immediate, sizeof immediate);
    uint32_t local_top = 0x3FFFFFF8;  // local memory starts at 0xC0000000: 8 bytes below 2^32
    struct Case {
        const char* name;
        uint32_t offset, stride, size, index;
        bool refused;
    };
    // An array that is off or has stride 0 gives the immediate value without counting as refused.
    // In the third case 255 * 0xFFFFFF + 0x7FFFFFF0 = 0x17EFFFEF1, which cut to 32 bits would look
    // like a valid offset. In the last, the 16-byte element starts at 0xFFFFFFF0 and ends exactly
    // at 2^32, which is still allowed.
    for (const Case& c : {
             Case{"array off", 0, 16, 0, 0, false},
             Case{"stride 0", TEST_IN_MAIN | 0x100, 0, 4, 5, false},
             Case{"offset plus index x stride past 32 bits", TEST_IN_MAIN | 0x7FFFFFF0, 255, 4, 0xFFFFFF,
                  true},
             Case{"local element across the top of the guest space", local_top, 16, 4, 0, true},
             Case{"last whole local element below the top", local_top - 8, 16, 4, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        g.array(2, c.offset, c.stride, c.size, 2);
        // The counter runs on across cases, so only its growth during this fetch is compared.
        uint64_t before = rsx_guest_reads_refused();
        float out[4];
        vertex_attr_fetch(g.state.get(), 2, c.index, out);
        EXPECT_EQ(rsx_guest_reads_refused() - before, c.refused ? 1u : 0u);
        // The last case is left out: its element is readable, so the immediate value is not what
        // comes back.
        if (c.refused || !c.size || !c.stride) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(out[i], immediate[i]);
        }
    }
}

TEST(RsxFormats, SizeTwoKeepsTheImmediateZW) {
    Guest g;
    // The element holds two floats, both 1, so the 0 and 1 expected for z and w cannot have come
    // from the array.
    g.put(0x2000, {0x3F, 0x80, 0, 0, 0x3F, 0x80, 0, 0});
    g.array(0, TEST_IN_MAIN | 0x2000, 8, 2, 2);
    float out[4];
    vertex_attr_fetch(g.state.get(), 0, 0, out);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 1.0f);
}

TEST(RsxFormats, FrequencyDividersPickTheElement) {
    Guest g;
    // Element e holds the value e, so the fetched x names the element that was picked.
    for (uint32_t e = 0; e < 8; e++)
        g.put_be_f32(0x3000 + 4 * e, static_cast<float>(e));
    struct Case {
        uint32_t op_bit, vertex, element;
    };
    g.array(4, TEST_IN_MAIN | 0x3000, 4, 1, 2, 4);
    // With the attribute's bit clear the vertex is divided by the frequency of 4: 3 gives 0 and 5
    // gives 1. With it set the remainder is taken: 5 gives 1, 6 gives 2 and 3 gives 3.
    for (Case c : {Case{0, 0, 0}, Case{0, 3, 0}, Case{0, 5, 1}, Case{1, 5, 1}, Case{1, 6, 2}, Case{1, 3, 3}}) {
        // Each attribute has its own bit in this word; attribute 4 uses bit 4.
        g.state->frequency_divider_op = c.op_bit << 4;
        float out[4];
        vertex_attr_fetch(g.state.get(), 4, c.vertex, out);
        EXPECT_EQ(out[0], static_cast<float>(c.element)) << "vertex " << c.vertex << " modulo " << c.op_bit;
    }
}

TEST(RsxFormats, IndexFetchChecksItsRange) {
    Guest g;
    g.put(0x4000, {0x12, 0x34, 0x56, 0x78});
    struct Case {
        const char* name;
        uint32_t address, dma;
        uint64_t position;
        bool ok;
        uint32_t index;
    };
    // Position 1 of the 16-bit list starts at byte 2 and reads 0x5678. Position 2^31 times 4 bytes
    // is 2^33, which would wrap to 0 in 32 bits. The local index starts at 0xFFFFFFFE, so its four
    // bytes cross the top of the guest space.
    for (Case c : {
             Case{"16-bit main", 0x4000, 0x11, 1, true, 0x5678},
             Case{"32-bit main", 0x4000, 0x01, 0, true, 0x12345678},
             Case{"position past 32 bits", 0x4000, 0x01, uint64_t{1} << 31, false, 0},
             Case{"local near the top", 0x3FFFFFFE, 0x00, 0, false, 0},
         }) {
        SCOPED_TRACE(c.name);
        g.state->index_array_address = c.address;
        g.state->index_array_dma = c.dma;
        uint32_t index = 0;
        EXPECT_EQ(rsx_index_fetch(g.state.get(), c.position, &index), c.ok);
        if (c.ok) {
            EXPECT_EQ(index, c.index);
        }
    }
}

TEST(RsxTexture, LayoutsAndRefusals) {
    struct Case {
        const char* name;
        uint32_t format, w, h, pitch;
        int result;
        RsxTexLayout want;  // class, base, compressed, swizzled, src_bpp, block, src_pitch, rows, size, dst_bpp, row
    };
    // Bit 0x20 of the format marks a linear texture and is gone from the base: 0xA5 becomes 0x85.
    // A swizzled format with a side that is no power of two is also read as linear. DXT1 at 5 x 5
    // needs two blocks each way, so 2 * 8 = 16 bytes a row, two rows and 32 bytes in all. A given
    // pitch replaces the source's own row size, while the destination row stays 10 * 4 = 40.
    for (const Case& c : {
             Case{"swizzled A8R8G8B8", 0x85, 8, 4, 0, 0, {2, 0x85, 0, 1, 4, 0, 32, 4, 128, 4, 32}},
             Case{"linear A8R8G8B8 with pitch 64", 0xA5, 10, 2, 64, 0, {2, 0x85, 0, 0, 4, 0, 64, 2, 128, 4, 40}},
             Case{"linear A8R8G8B8 without pitch", 0xA5, 10, 2, 0, 0, {2, 0x85, 0, 0, 4, 0, 40, 2, 80, 4, 40}},
             Case{"not a power of two is not swizzled", 0x85, 10, 4, 0, 0, {2, 0x85, 0, 0, 4, 0, 40, 4, 160, 4, 40}},
             Case{"DXT1 5x5", 0x86, 5, 5, 0, 0, {3, 0x86, 1, 0, 0, 8, 16, 2, 32, 0, 16}},
             Case{"DXT5 4x4", 0x88, 4, 4, 0, 0, {5, 0x88, 1, 0, 0, 16, 16, 1, 16, 0, 16}},
             Case{"R5G6B5 widens", 0x84, 2, 2, 0, 0, {2, 0x84, 0, 1, 2, 0, 4, 2, 8, 4, 8}},
             Case{"unknown format", 0x99, 4, 1, 0, 0, {0, 0x99, 0, 1, 1, 0, 4, 1, 4, 1, 4}},
             Case{"W32Z32Y32X32 float", 0x9B, 2, 1, 0, 0, {11, 0x9B, 0, 1, 16, 0, 32, 1, 32, 16, 32}},
             Case{"4096 a side is the limit", 0x85, 4096, 4096, 0, 0, {2, 0x85, 0, 1, 4, 0, 16384, 4096, 0x4000000, 4, 16384}},
             Case{"4097 wide refused", 0x85, 4097, 1, 0, -1, {}},
             Case{"65535 high refused", 0x81, 1, 65535, 0, -1, {}},
             Case{"a pitch that wraps the size refused", 0xA5, 16, 4096, 0xFFFFFFF0, -1, {}},
         }) {
        SCOPED_TRACE(c.name);
        RsxTexLayout l;
        // The fill makes stale fields visible: a refused layout has to come back all zero, since
        // the whole struct is compared with {}.
        std::memset(&l, 0xEE, sizeof l);
        EXPECT_EQ(rsx_tex_layout_pitched(c.format, c.w, c.h, c.pitch, &l), c.result);
        EXPECT_EQ(std::memcmp(&l, &c.want, sizeof l), 0)
            << "class " << l.dxgi_class << " pitch " << l.src_pitch << " rows " << l.rows << " size " << l.src_size;
    }
    // The same format and size would be accepted with a layout to write to, so the null pointer
    // alone causes the refusal.
    EXPECT_EQ(rsx_tex_layout(0x85, 1, 1, nullptr), -1);
}

// A B8 texture whose guest byte at swizzled index z holds z shows the swizzle in its output.
TEST(RsxTexture, SwizzleOrder) {
    struct Case {
        uint32_t w, h, x, y, z;
    };
    // The index interleaves the bits of x and y, x lowest, so (3, 3) is 15. Once the shorter side
    // has no bits left, the longer one fills the rest: in 4 x 2, x = 2 lands on bit 2 and gives 4;
    // in 2 x 8, x = 1 and y = 5 give 1 + 2 + 8 = 11.
    for (Case c : {Case{4, 4, 1, 0, 1}, Case{4, 4, 0, 1, 2}, Case{4, 4, 2, 0, 4}, Case{4, 4, 3, 3, 15},
                   Case{4, 2, 2, 0, 4}, Case{4, 2, 3, 1, 7}, Case{2, 8, 1, 5, 11}, Case{1, 8, 0, 6, 6},
                   Case{8, 1, 5, 0, 5}}) {
        RsxTexLayout l;
        ASSERT_EQ(rsx_tex_layout(0x81, c.w, c.h, &l), 0);
        ASSERT_EQ(l.swizzled, 1u);
        // No case has more than 16 texels, so every index fits in its byte.
        std::vector<uint8_t> src(l.src_size), dst(c.w * c.h, 0xEE);
        for (uint32_t i = 0; i < src.size(); i++)
            src[i] = static_cast<uint8_t>(i);
        rsx_tex_convert_level(dst.data(), c.w, src.data(), c.w, c.h, &l, 0);
        EXPECT_EQ(dst[c.y * c.w + c.x], c.z) << c.w << "x" << c.h << " (" << c.x << "," << c.y << ")";
    }
}

TEST(RsxTexture, TexelConversions) {
    struct Case {
        const char* name;
        uint32_t format;
        int32_t rgba;
        std::vector<uint8_t> src, want;
    };
    // The upper 24 bits of the word are the depth, scaled by 2^24 - 1; the low byte, 0x55 in the
    // case, must not affect the result.
    float depth_half = static_cast<float>(0x800000 / 16777215.0);
    std::vector<uint8_t> depth(4);
    std::memcpy(depth.data(), &depth_half, 4);
    // Narrow channels are scaled to 255 and cut: green 32 of 63 is 129.5 and becomes 129, where
    // repeating the upper bits would give 130. A 4-bit 8 becomes 8 * 17 = 136. Float, depth and
    // halfword formats keep their width and only have their bytes swapped.
    for (const Case& c : {
             Case{"A8R8G8B8", 0xA5, 0, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x33, 0x44, 0x11}},
             Case{"A8R8G8B8 in guest order", 0xA5, 1, {0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
             Case{"D8R8G8B8 is opaque", 0xBE, 0, {0x00, 0x22, 0x33, 0x44}, {0x22, 0x33, 0x44, 0xFF}},
             Case{"A1R5G5B5", 0xA2, 0, {0xFC, 0x00}, {255, 0, 0, 255}},
             Case{"A1R5G5B5 clear alpha", 0xA2, 0, {0x03, 0xE0}, {0, 255, 0, 0}},
             Case{"D1R5G5B5 forced opaque", 0xBD, 0, {0x00, 0x1F}, {0, 0, 255, 255}},
             Case{"A4R4G4B4", 0xA3, 0, {0x8F, 0x10}, {255, 17, 0, 136}},
             Case{"R5G6B5 mid green", 0xA4, 0, {0x04, 0x00}, {0, 129, 0, 255}},
             Case{"R5G5B5A1", 0xB7, 0, {0xF8, 0x01}, {255, 0, 0, 255}},
             Case{"DEPTH24_D8 to float", 0xB0, 0, {0x80, 0x00, 0x00, 0x55}, depth},
             Case{"DEPTH16 swapped", 0xB2, 0, {0x12, 0x34}, {0x34, 0x12}},
             Case{"Y16_X16 halves swapped", 0xB5, 0, {1, 2, 3, 4}, {2, 1, 4, 3}},
             Case{"X32 float reversed", 0xBC, 0, {1, 2, 3, 4}, {4, 3, 2, 1}},
             Case{"four halves", 0xBA, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 6, 5, 8, 7}},
             Case{"four words", 0xBB, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                  {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13}},
             Case{"G8B8 rows copied", 0xAB, 0, {1, 2}, {1, 2}},
         }) {
        SCOPED_TRACE(c.name);
        RsxTexLayout l;
        ASSERT_EQ(rsx_tex_layout(c.format, 1, 1, &l), 0);
        ASSERT_EQ(l.src_size, c.src.size());
        std::vector<uint8_t> dst(c.want.size(), 0xEE);
        rsx_tex_convert_level(dst.data(), static_cast<uint32_t>(dst.size()), c.src.data(), 1, 1, &l, c.rgba);
        EXPECT_EQ(dst, c.want);
    }
}

TEST(RsxTexture, ConversionStaysInsideTheLayout) {
    RsxTexLayout small;
    ASSERT_EQ(rsx_tex_layout(0x85, 4, 4, &small), 0);
    // The source covers just the 4 x 4 layout, 64 bytes, so converting 64 texels a row would read
    // past its end. The destination holds 64 x 64 texels and is filled with 0xEE to reveal a
    // write.
    std::vector<uint8_t> src(small.src_size, 1), dst(64 * 64 * 4, 0xEE);
    struct Case {
        const char* name;
        uint32_t w, h;
    };
    for (Case c : {Case{"wider than the layout", 64, 4}, Case{"taller than the layout", 4, 64},
                   Case{"above the side limit", 5000, 1}, Case{"zero", 0, 4}}) {
        SCOPED_TRACE(c.name);
        rsx_tex_convert_level(dst.data(), 256, src.data(), c.w, c.h, &small, 0);
        EXPECT_EQ(dst[0], 0xEE) << "nothing written";
    }
    RsxTexLayout dxt;
    ASSERT_EQ(rsx_tex_layout(0x86, 8, 8, &dxt), 0);
    // An 8 x 8 DXT1 level is 2 x 2 blocks of 8 bytes, so each block row takes 16 bytes and the
    // second begins at byte 16.
    std::vector<uint8_t> blocks(dxt.src_size);
    for (uint32_t i = 0; i < blocks.size(); i++)
        blocks[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> out(2 * 64, 0);
    rsx_tex_convert_level(out.data(), 64, blocks.data(), 8, 8, &dxt, 0);
    // The destination pitch of 64 is wider than the 16 bytes of a block row: source byte 16 + 5
    // must land at 64 + 5 and not directly behind the first row.
    EXPECT_EQ(out[64 + 5], 16 + 5) << "block row 1 at the destination pitch";
}

TEST(RsxTexture, RemapSelectors) {
    struct Case {
        const char* name;
        uint32_t remap, format;
        uint32_t want[4];
    };
    // The low byte holds four 2-bit component selectors and the next byte four 2-bit modes, lowest
    // bits first. Mode 0 forces zero (4), mode 1 forces one (5) and mode 2 uses the selector: 0x05
    // has modes 1, 1, 0, 0 and gives 5 5 4 4, while 0xAA55 picks red, 0, four times. If the lower
    // 16 bits are all zero, the format's default applies.
    for (const Case& c : {
             Case{"default for A8R8G8B8", 0, 0x85, {3, 0, 1, 2}},
             Case{"default for B8", 0, 0x81, {3, 0, 0, 0}},
             Case{"default for G8B8", 0, 0x8B, {1, 0, 1, 0}},
             Case{"forced zero and one", 0x0500 | 0xE4, 0x85, {5, 5, 4, 4}},
             Case{"all from red", 0xAA55, 0x85, {0, 0, 0, 0}},
             Case{"upper half ignored", 0xFFFF0000, 0x85, {3, 0, 1, 2}},
         }) {
        SCOPED_TRACE(c.name);
        uint32_t out[4];
        rsx_tex_remap_mapping(c.remap, c.format, out);
        EXPECT_EQ(std::memcmp(out, c.want, sizeof out), 0) << out[0] << out[1] << out[2] << out[3];
    }
}

} // namespace
