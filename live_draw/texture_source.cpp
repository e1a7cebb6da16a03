/*
 * Works out how many guest bytes a texture occupies, maps that range through the caller's resolver
 * and hashes it. The hash call relies on the byte lookup, which relies on the span, so a format,
 * size or dimension the span rejects ends as unreadable without the resolver being asked. No state
 * is kept between calls.
 */
#include "live_draw/texture_source.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kGuestSpace = uint64_t{1} << 32;
constexpr uint32_t kMaxSide = 4096;
constexpr uint32_t kDxt1Block = 8, kDxtBlock = 16;
constexpr uint64_t kPrime = 0x100000001B3ull;
constexpr uint64_t kLane[4] = {0x14650FB0739D0383ull, 0x8A5276090CD77F96ull, 0xD6D7A18D5449E8CCull,
                               0x2336801EDAA7A7Aull};
constexpr uint64_t kShortStart = 0xF47D9E01173513F2ull;
constexpr uint32_t kBlock = 32;
constexpr uint32_t kCubeSmallSide = 8, kCubeLastSide = 3;

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v; // little-endian host words, as the hash is defined
}

bool sides_ok(const RsxTextureInfo& t) {
    return t.width >= 1 && t.width <= kMaxSide && t.height >= 1 && t.height <= kMaxSide &&
           t.dimension == LD_TEX_DIMENSION_2D;
}

// DXT cube maps: levels from the smaller side down to 4 texels.
uint32_t dxt_cube_levels(const RsxTextureInfo& t) {
    uint32_t side = std::min(t.width, t.height);
    uint32_t n = 1;
    // A side of 64 gives 2, then q = 16, 8 and 4 add one each: 5 levels, 64 down to 4. A side of 8
    // gives 2, and anything smaller stays at 1.
    if (side >= kCubeSmallSide) {
        n = 2;
        for (uint32_t q = side / 4; q > kCubeLastSide; q /= 2)
            n++;
    }
    // Zero mipmaps sets no limit here, while for other textures it means a single level.
    if (t.mipmaps) n = std::min(n, t.mipmaps);
    return std::min(n, LD_TEX_MAX_LEVELS);
}

} // namespace

uint32_t ld_tex_bytes_per_texel(uint32_t base) {
    switch (base) {
    case LD_TEX_B8:
        return 1;
    case LD_TEX_A1R5G5B5:
    case LD_TEX_A4R4G4B4:
    case LD_TEX_R5G6B5:
    case LD_TEX_G8B8:
        return 2;
    case LD_TEX_A8R8G8B8:
    case LD_TEX_DEPTH24_D8:
        return 4;
    case LD_TEX_W16Z16Y16X16:
        return 8;
    case LD_TEX_DXT1:
        return kDxt1Block;
    case LD_TEX_DXT23:
    case LD_TEX_DXT45:
        return kDxtBlock;
    default:
        return 0;
    }
}

uint64_t ld_tex_row_pitch(const RsxTextureInfo& t) {
    uint64_t row = uint64_t{t.width} * ld_tex_bytes_per_texel(ld_tex_base(t.format));
    return t.pitch > row ? t.pitch : row;
}

uint32_t ld_tex_level_count(const RsxTextureInfo& t) {
    uint32_t base = ld_tex_base(t.format);
    if (ld_tex_dxt(base) && t.cube_map) return dxt_cube_levels(t);
    if (ld_tex_linear(t.format) || t.mipmaps == 0) return 1;
    return std::min(t.mipmaps, LD_TEX_MAX_LEVELS);
}

uint64_t ld_texture_source_span(const RsxTextureInfo& t) {
    uint32_t base = ld_tex_base(t.format);
    uint32_t bpt = ld_tex_bytes_per_texel(base);
    if (!bpt || !sides_ok(t)) return 0;
    uint64_t sum = 0;
    uint32_t w = t.width, h = t.height, levels = ld_tex_level_count(t);
    for (uint32_t k = 0; k < levels; k++) {
        if (ld_tex_dxt(base)) {
            // Sides round up to whole blocks, so a 1-texel side still costs one. DXT1 at 16x8 with
            // 2 levels: 8 * 4 * 2 = 64, then 8 * 2 * 1 = 16, together 80 bytes.
            sum += uint64_t{bpt} * ((w + 3) / 4) * ((h + 3) / 4);
        } else if (ld_tex_linear(t.format)) {
            // 64 bits: a 20-bit pitch times 4096 rows passes 32.
            sum += uint64_t{t.height} * ld_tex_row_pitch(t);
            break;
        } else {
            sum += uint64_t{bpt} * w * h;
        }
        // A level count beyond the full chain adds nothing: 16x8 ends after its fifth level, 1x1,
        // even if 14 are asked for.
        if (w == 1 && h == 1) break;
        w = std::max(1u, w / 2), h = std::max(1u, h / 2);
    }
    return t.cube_map ? sum * LD_TEX_CUBE_FACES : sum;
}

uint64_t ld_tex_content_hash(const uint8_t* p, uint64_t size) {
    uint64_t h = kShortStart, i = 0;
    // From 32 bytes on, the mixed lanes replace the short start value. The tail then continues
    // from them: 45 bytes are one block, one 8-byte word and 5 single bytes.
    if (size >= kBlock) {
        uint64_t a = kLane[0], b = kLane[1], c = kLane[2], d = kLane[3];
        for (; i + kBlock <= size; i += kBlock) {
            a = (a ^ load64(p + i)) * kPrime;
            b = (b ^ load64(p + i + 8)) * kPrime;
            c = (c ^ load64(p + i + 16)) * kPrime;
            d = (d ^ load64(p + i + 24)) * kPrime;
        }
        // Each lane is changed differently before the XOR, so lanes holding equal values do not
        // simply cancel out.
        h = a ^ std::rotl(b, 21) ^ std::rotl(c, 42) ^ (d * 3);
    }
    for (; i + 8 <= size; i += 8)
        h = (h ^ load64(p + i)) * kPrime;
    for (; i < size; i++)
        h = (h ^ p[i]) * kPrime;
    return h;
}

const uint8_t* ld_texture_source_bytes(const RsxTextureInfo& t, LdTexResolve resolve, void* context,
                                       uint64_t* span) {
    uint64_t n = ld_texture_source_span(t);
    *span = n;
    // The size test keeps the cast to 32 bits below lossless. A span may end exactly at 4 GB:
    // offset 0xFFFFF000 with 0x1000 bytes passes, one byte more does not.
    if (!n || !resolve || n >= kGuestSpace || uint64_t{t.offset} + n > kGuestSpace) return nullptr;
    return resolve(context, t.in_main, t.offset, static_cast<uint32_t>(n));
}

uint64_t ld_texture_source_hash(const RsxTextureInfo& t, LdTexResolve resolve, void* context,
                                bool* readable) {
    uint64_t span = 0;
    const uint8_t* p = ld_texture_source_bytes(t, resolve, context, &span);
    *readable = p != nullptr;
    // Callers have to go by `readable`, as 0 is not reserved and could also be the hash of real
    // bytes.
    return p ? ld_tex_content_hash(p, span) : 0;
}
