#pragma once
// A fragment texture's guest bytes: how many it occupies (its span, in 64 bits: a pitch of up to
// 2^20 bytes times 4096 rows does not fit 32) and the content hash the cache compares once a frame.
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_TEX_CUBE_FACES = 6;
constexpr uint32_t LD_TEX_MAX_LEVELS = 14;

enum LdTexFormat : uint32_t {
    LD_TEX_B8 = 0x81,
    LD_TEX_A1R5G5B5 = 0x82,
    LD_TEX_A4R4G4B4 = 0x83,
    LD_TEX_R5G6B5 = 0x84,
    LD_TEX_A8R8G8B8 = 0x85,
    LD_TEX_DXT1 = 0x86,
    LD_TEX_DXT23 = 0x87,
    LD_TEX_DXT45 = 0x88,
    LD_TEX_G8B8 = 0x8B,
    LD_TEX_DEPTH24_D8 = 0x90,
    LD_TEX_W16Z16Y16X16 = 0x9A,
};
constexpr uint32_t LD_TEX_LINEAR_BIT = 0x20, LD_TEX_UNNORMALISED_BIT = 0x40;
constexpr uint32_t LD_TEX_DIMENSION_2D = 2;

// The format without its layout bits (0x80 and the low 5 bits).
inline uint32_t ld_tex_base(uint32_t format) {
    return format & ~(LD_TEX_LINEAR_BIT | LD_TEX_UNNORMALISED_BIT);
}
inline bool ld_tex_linear(uint32_t format) {
    return format & LD_TEX_LINEAR_BIT;
}
inline bool ld_tex_dxt(uint32_t base) {
    return base == LD_TEX_DXT1 || base == LD_TEX_DXT23 || base == LD_TEX_DXT45;
}
// Bytes a texel (a block for DXT), 0 for a format the cache does not take.
uint32_t ld_tex_bytes_per_texel(uint32_t base);
// The pitch a linear level 0 is read with: the register's when it is at least a row, else a row.
uint64_t ld_tex_row_pitch(const RsxTextureInfo& t);
// Levels the span adds up (1 for linear textures or no mipmap count, else at most 14).
uint32_t ld_tex_level_count(const RsxTextureInfo& t);
// The guest bytes of the texture, every level and face; 0 when it cannot be handled.
uint64_t ld_texture_source_span(const RsxTextureInfo& t);

// The content hash of `bytes` (four lanes over 32-byte blocks, then words, then bytes).
uint64_t ld_tex_content_hash(const uint8_t* bytes, uint64_t size);

// Maps (location, offset, size) to host memory, or null.
using LdTexResolve = const uint8_t* (*)(void* context, uint32_t location, uint32_t offset, uint32_t size);
// The hash of the texture's guest bytes; 0 and !*readable when the span is 0 or not mapped.
uint64_t ld_texture_source_hash(const RsxTextureInfo& t, LdTexResolve resolve, void* context, bool* readable);
// Where the span lies (null when it cannot be mapped or leaves the 4 GB guest space).
const uint8_t* ld_texture_source_bytes(const RsxTextureInfo& t, LdTexResolve resolve, void* context,
                                       uint64_t* span);
