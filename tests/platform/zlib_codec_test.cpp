// Adler-32 in pieces: sums of parts joined give the sum of the whole, at the run and vector edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/platform/zlib_codec.h"

namespace {

// RFC 1950's definition, a byte at a time.
uint32_t adler_by_definition(const std::vector<uint8_t>& v, size_t from, size_t to) {
    uint32_t a = 1, b = 0;
    for (size_t i = from; i < to; ++i) {
        a = (a + v[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

TEST(ZlibAdler, PiecesJoinedEqualTheWhole) {
    std::vector<uint8_t> bytes(3 * 5552 + 7);
    uint32_t x = 1;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23 | 0xF0); // mostly large bytes: the sums near their bounds
    }
    const uint32_t whole = adler_by_definition(bytes, 0, bytes.size());
    EXPECT_EQ(zlib_adler32(bytes.data(), bytes.size()), whole);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{33},
                       size_t{48}, size_t{5535}, size_t{5536}, size_t{5551}, size_t{5552}, size_t{5553},
                       bytes.size() - 1, bytes.size()}) {
        SCOPED_TRACE(cut);
        const uint32_t head = zlib_adler32(bytes.data(), cut);
        const uint32_t tail = zlib_adler32(bytes.data() + cut, bytes.size() - cut);
        EXPECT_EQ(head, adler_by_definition(bytes, 0, cut));
        EXPECT_EQ(zlib_adler32_combine(head, tail, bytes.size() - cut), whole);
        ZlibAdler running;
        zlib_adler32_update(&running, bytes.data(), cut);
        zlib_adler32_update(&running, bytes.data() + cut, bytes.size() - cut);
        EXPECT_EQ(running.value(), whole);
    }
}

} // namespace
