#pragma once
// The default renderer's record-time shapes: buffer sizes, the texture-unit entry, the draw
// record and the per-draw constant slot that the translated vertex shaders read at b0.
#include <cstdint>

constexpr uint32_t D3D12_MAX_RECORDS = 2048;
constexpr uint32_t D3D12_VP_VERTEX_BYTES = 256;                // 16 attributes x four f32
constexpr uint32_t D3D12_VP_HALF_BYTES = 0x6000000;            // one parity's vertices
constexpr uint32_t D3D12_VP_HALF_VERTICES = D3D12_VP_HALF_BYTES / D3D12_VP_VERTEX_BYTES;
constexpr uint32_t D3D12_VP_CONST_SLOT_BYTES = 8448;
constexpr uint32_t D3D12_FRAG_CONST_SLOT_BYTES = 1280;
constexpr uint32_t D3D12_HOST_VERTEX_BYTES = 36;
constexpr uint32_t D3D12_HOST_VB_BYTES = 0xD80000;

struct D3d12TexUnit {
    uint32_t addr, raw, width, height, fmt, remap, mips, cube, valid;
};

struct D3d12DrawRecord {
    uint32_t vbofs, cnt, topo, textured, is_vp, fp, shctl, alpha, begin_seq, cull, cmask;
    D3d12TexUnit t0, t1, t2, t3;
    int32_t tex_rt[4];
    int32_t vs_idx;
    uint32_t vs_hash;  // the program hash of cache slot vs_idx at record time
    uint32_t blend, bk, rt, cb_slot;
    uint32_t mrt[3];
    uint32_t rt_pitch[4];  // surface pitches of rt and the mrt entries
    uint32_t rt_w, rt_h, rt_fmt;
    uint32_t vp[4];
    uint32_t is_clear;
    float cc[4];
};

struct D3d12VpConstants {
    float vp_c[512][4];
    float vp_posscale[4];
    float vp_posoffset[4];
    uint8_t unwritten[224];
};
static_assert(sizeof(D3d12VpConstants) == D3D12_VP_CONST_SLOT_BYTES);

struct D3d12HostVertex {
    float pos[3], color[4], uv[2];
};
static_assert(sizeof(D3d12HostVertex) == D3D12_HOST_VERTEX_BYTES);
