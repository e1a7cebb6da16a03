/*
 * Computes SHA-1 over input given in pieces of any size. Bytes gather in the block buffer, and
 * each full 64 bytes are folded into the five state words. Call sha1_init first, then sha1_update
 * as often as needed, then sha1_final once; the final step alters the state, so another hash needs
 * a new sha1_init.
 */
#include "src/core/hle/sha1.h"

#include <cstring>

namespace {

// n must be 1 to 31: a shift by 32 is undefined.
uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void compress(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; i++)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20)
            f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40)
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else
            f = b ^ c ^ d, k = 0xCA62C1D6;
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

void sha1_init(Sha1* s) {
    static const uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::memcpy(s->state, kInitial, sizeof kInitial);
    s->total_bytes = 0;
    s->block_used = 0;
}

void sha1_update(Sha1* s, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    s->total_bytes += len;
    while (len > 0) {
        size_t take = sizeof s->block - s->block_used;
        if (take > len) take = len;
        std::memcpy(s->block + s->block_used, p, take);
        s->block_used += static_cast<uint32_t>(take);
        p += take;
        len -= take;
        // Emptying a full block at once keeps block_used below 64 between calls, so take is never
        // 0.
        if (s->block_used == sizeof s->block) {
            compress(s->state, s->block);
            s->block_used = 0;
        }
    }
}

void sha1_final(Sha1* s, uint8_t digest[SHA1_DIGEST_BYTES]) {
    // Taken before padding, because sha1_update adds the padding to total_bytes too.
    uint64_t bits = s->total_bytes * 8;
    uint8_t pad[72] = {0x80};
    // Padding ends 8 bytes short of a block boundary, leaving room for the bit count. With 3 bytes
    // buffered it is 53 (3 + 53 + 8 = 64); with 60 it is 60, spilling into a second block (128).
    // The longest case, 56 buffered, needs 64 + 8 = 72 bytes, the size of pad.
    size_t pad_len = (s->block_used < 56 ? 56 : 120) - s->block_used;
    for (int i = 0; i < 8; i++)
        pad[pad_len + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha1_update(s, pad, pad_len + 8);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<uint8_t>(s->state[i] >> (24 - 8 * j));
}
