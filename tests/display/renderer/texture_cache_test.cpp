// The texture cache's pure parts: the sampled content hash and the guest stride between the faces
// of a cube.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "display/renderer/texture_cache.h"

namespace {

// Table-driven checks of two functions. The hash test flips one byte and compares the hashes
// before and after, which shows the offsets that are sampled; the stride test compares the summed
// mip levels, rounded up, with a worked value.
constexpr uint32_t kBasis = 0x811C9DC5u, kPrime = 16777619u;

TEST(TexHash, SampledWordsOnly) {
    struct Case {
        const char* name;
        uint32_t size;
        int32_t poke;  // byte changed, -1 none
        bool changes;
    };
    // The 16384-byte cases fit a 16-byte step: the last sample starts at 16384 - 16 = 16368 and
    // covers four bytes, so a change at 16383 goes unseen.
    const Case cases[] = {
        {"below one word", 3, 0, false},
        {"one word", 4, 3, true},
        {"small texture: every 4th byte of 4 KB", 1000, 4, true},
        {"16 KB: the word at 16", 16384, 16, true},
        {"16 KB: byte 5 is between samples", 16384, 5, false},
        {"16 KB: the last sample is at 16368", 16384, 16368, true},
        {"16 KB: the bytes after it are not sampled", 16384, 16383, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.size + 64, 0x11);
        uint32_t before = d3d12_tex_hash(bytes.data(), c.size);
        // Under four bytes there is no whole word to mix in, so the hash stays at its start value.
        if (c.size < 4) {
            EXPECT_EQ(before, kBasis);
        }
        bytes[static_cast<size_t>(c.poke)] ^= 0xFF;
        EXPECT_EQ(d3d12_tex_hash(bytes.data(), c.size) != before, c.changes);
    }
    // One word: FNV-1a over it in host order.
    uint32_t word = 0x01020304;
    // The product wraps modulo 2^32 in uint32_t.
    EXPECT_EQ(d3d12_tex_hash(reinterpret_cast<const uint8_t*>(&word), 4), (kBasis ^ word) * kPrime);
}

TEST(TexFaceStride, MipChainsRoundedTo128) {
    struct Case {
        const char* name;
        uint32_t format, width, height, mips;
        uint64_t want;
    };
    // DXT5 levels below 4 x 4 still take a 16-byte block: 4096 + 1024 + 256 + 64 + 3 x 16 = 5488.
    // At 1 x 1 every level stays 4 bytes, and 262140 rounds up to 262144.
    const Case cases[] = {
        {"DXT5 64 x 64, 7 levels: 5488 up to 5504", 0x88, 64, 64, 7, 5504},
        {"DXT1 64 x 64, 7 levels: 2744 up to 2816", 0x86, 64, 64, 7, 2816},
        {"A8R8G8B8 4 x 4, mips 0 counts as 1", 0x85, 4, 4, 0, 128},
        {"A8R8G8B8 4 x 4, 3 levels", 0x85, 4, 4, 3, 128},
        {"B8 256 x 1, 9 levels", 0x81, 256, 1, 9, 512},
        {"1 x 1 with 65535 levels", 0x85, 1, 1, 65535, 65535 * 4 + 4},
        {"a side above 4096", 0x85, 4097, 4, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d3d12_tex_face_stride(c.format, c.width, c.height, c.mips), c.want);
    }
}

} // namespace
