#pragma once
// The RSX's guest formats as the default renderer takes them: vertex attributes as four floats,
// texture levels converted into an upload buffer with a layout and a component mapping. Every
// guest read is range-checked in 64 bits; a read that leaves the guest space is refused, counted
// and reported a few times, and the caller gets a defined value instead.
#include <cstdint>

#include "rsx/method_state.h"

float be_read_f32(const uint8_t* p);

// Where `bytes` bytes at RSX `offset` (computed without wrapping) lie in guest memory, or null
// when guest memory is absent or any of them lies outside it. Counts and reports a refusal under
// `what`.
const uint8_t* rsx_guest_bytes(uint32_t local, uint64_t offset, uint32_t bytes, const char* what);
// Guest reads refused so far.
uint64_t rsx_guest_reads_refused();

// The attribute's four floats for one vertex: the immediate value where the array gives fewer
// components, is off, or lies outside guest memory.
void vertex_attr_fetch(const RsxMethodState* state, uint32_t attribute, uint32_t index, float out[4]);
// All sixteen attributes of one vertex (256 bytes).
void vertex_fetch_all(const RsxMethodState* state, uint32_t index, float out[RSX_ATTRIBUTES][4]);
// Element `position` of the index array; false when it lies outside guest memory.
bool rsx_index_fetch(const RsxMethodState* state, uint64_t position, uint32_t* index);
// Whether an index element can be a restart index: restart is on and, with 16-bit indices, its
// value fits them.
bool rsx_index_restart_active(const RsxMethodState* state);

enum RsxTexClass : uint32_t {
    RSX_TEX_R8,
    RSX_TEX_R8G8,
    RSX_TEX_RGBA8,
    RSX_TEX_BC1,
    RSX_TEX_BC2,
    RSX_TEX_BC3,
    RSX_TEX_R16,
    RSX_TEX_R16G16,
    RSX_TEX_R16G16_FLOAT,
    RSX_TEX_RGBA16_FLOAT,
    RSX_TEX_R32_FLOAT,
    RSX_TEX_RGBA32_FLOAT,
};

struct RsxTexLayout {
    uint32_t dxgi_class, base_format, compressed, swizzled, src_bpp, block_bytes, src_pitch, rows, src_size,
        dst_bpp, dst_row_bytes;
};

// The largest side a texture may have: guest sizes above it are refused, so no size wraps.
constexpr uint32_t RSX_TEX_MAX_SIDE = 4096;
constexpr uint32_t RSX_TEX_LINEAR = 0x20;
constexpr uint32_t RSX_TEX_BASE_MASK = 0x9F;

// 0, or -1 (the layout zeroed) for a side above RSX_TEX_MAX_SIDE or a guest size past 32 bits.
int rsx_tex_layout(uint32_t format, uint32_t width, uint32_t height, RsxTexLayout* out);
int rsx_tex_layout_pitched(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch,
                           RsxTexLayout* out);
// TEX_RGBA: non-zero copies A8R8G8B8 texels in guest byte order.
int32_t tex_rgba_mode();
// One level (one face): `src` holds layout->src_size bytes, `dst` height rows of dst_pitch bytes.
void rsx_tex_convert_level(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width,
                           uint32_t height, const RsxTexLayout* layout, int32_t rgba_order);
// What a caller may ask of the one decoder beyond the default renderer's conversion: every format
// into RGBA8 through an intermediate (A, R, G, B) texel, the remap applied to each texel, and
// A1R5G5B5 alpha forced opaque. Formats it cannot take into RGBA8 leave the rows untouched and
// return false.
struct RsxTexDecodeOptions {
    bool rgba8;
    uint32_t remap; // 16 bits: a 2-bit source and a 2-bit operation for A, R, G, B; 0 the identity
    bool a1_opaque;
    bool texel_by_texel; // no word rotation for unchanged A8R8G8B8 (RSX_TEX_FAST=0)
};
constexpr uint32_t RSX_TEX_REMAP_IDENTITY = 0xAAE4;
// The formats the RGBA8 decode takes.
bool rsx_tex_rgba8_format(uint32_t base);
// The same level conversion with options: `dst` then holds height rows of width x 4 bytes.
bool rsx_tex_convert_level_with(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width,
                                uint32_t height, const RsxTexLayout* layout,
                                const RsxTexDecodeOptions& options);
// One texel of `base` format at `src` into R, G, B, A bytes with the options' remap and alpha rule.
void rsx_texel_to_rgba8(uint32_t base, const uint8_t* src, const RsxTexDecodeOptions& options,
                        uint8_t out[4]);
// Component selectors of the view: 0-3 R, G, B, A of the converted texture, 4 zero, 5 one.
void rsx_tex_remap_mapping(uint32_t remap, uint32_t format, uint32_t out[4]);
