#pragma once
// Textured VP draws as a title makes them: a vertex program passing position, colour and texture
// coordinate 0, a fragment program writing unit 0's texel, textures bound through the ops.
#include <cstring>
#include <vector>

#include "replay_fixture.h"

inline constexpr uint32_t kUvs = 0x3000, kTextures = 0x80000, kTexturesEnd = TEST_IO_SIZE;
inline constexpr uint32_t kArgb8 = 0x85, kB8 = 0x81, kG8B8 = 0x8B, kDxt1 = 0x86, kDxt3 = 0x87, kDxt5 = 0x88;
inline constexpr uint32_t kLinear = 0x20;
inline constexpr uint32_t kUvAttribute = 8, kTexcoordOutput = 7, kTexcoordInput = 4;

// bring_up's frame with texture coordinate 0 from attribute 8 and unit 0 sampled at it.
inline bool textured_up(RsxMethodState* s) {
    if (!bring_up(s)) return false;
    VpOp uv = vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, kTexcoordOutput);
    uv.input = kUvAttribute;
    VpOp colour = vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 1);
    colour.input = 3;
    std::vector<uint32_t> vp = vp_assemble({vp_vec(VP_VEC_MOV, "xyzw", 63, {vin()}, 0), colour, uv});
    std::memcpy(s->vp_ucode, vp.data(), 4 * vp.size());
    s->vp_ucode_bytes = static_cast<uint32_t>(4 * vp.size());
    s->vp_generation++;
    FpOp tex = fp_op(FP_TEX, 0, {fin(kTexcoordInput)});
    tex.mask = "xyzw";
    tex.unit = 0;
    std::vector<uint8_t> fp = fp_assemble({tex});
    std::memcpy(vm_base + TEST_IO_AREA + kFp, fp.data(), fp.size());
    s->vertex_arrays[kUvAttribute] = {0, 0x80000000 | kUvs, 16, 4, 2, 0, 1};
    return true;
}

// A quad in clip space whose texture coordinates run from (0, 0) at its top left to (1, 1), or,
// with `direction`, are that one vector at every corner (a cube's direction).
inline void tex_quad(uint32_t first, float x0, float y0, float x1, float y1, const float* direction = nullptr) {
    quad(first, x0, y0, x1, y1, 1, 1, 1);
    const float uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (uint32_t i = 0; i < 4; i++) {
        if (direction)
            put_floats(kUvs + 16 * (first + i), {direction[0], direction[1], direction[2], 1});
        else
            put_floats(kUvs + 16 * (first + i), {uv[i][0], uv[i][1], 0, 1});
    }
}

// Binds a texture in main memory at IO offset `io` to `unit`, as the method processor would.
inline void bind_tex(uint32_t unit, uint32_t io, uint32_t format, uint32_t width, uint32_t height, uint32_t mips = 1,
                     bool cube = false, uint32_t remap = 0) {
    RsxTextureRecord t{};
    t.offset = io;
    t.format = mips << 16 | format << 8 | (cube ? 4u : 0u) | kMainLocation;
    t.image_rect = width << 16 | height;
    t.control1 = remap;
    d3d12_backend_ops.bind_texture(nullptr, unit, &t);
}

inline uint8_t* io_bytes(uint32_t io) { return vm_base + TEST_IO_AREA + io; }

// The RSX's swizzled index of (x, y) in a square power-of-two texture: x bits even, y bits odd.
inline uint32_t swizzled(uint32_t x, uint32_t y) {
    uint32_t z = 0;
    for (uint32_t k = 0; k < 16; k++)
        z |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1);
    return z;
}

// One full-screen textured quad drawn and presented.
inline void draw_full_screen() {
    tex_quad(0, -1, -1, 1, 1);
    d3d12_backend_draw_arrays(8, 0, 4);
    d3d12_present_gate();
}
