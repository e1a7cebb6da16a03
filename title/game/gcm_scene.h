#pragma once
// The title's scene: the stage and two fighters as quads in pixels, drawn by one vertex program
// and two fragment programs in local memory, the stage textured by the swizzled 64 x 64 copy.
// Every frame is the same. The title writes its frames through this header, and tests and
// benchmarks build the same frame from it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "src/core/memory/vm.h"
#include "title/stage_texture.h"
#include "title/title_layout.h"

namespace title {

// The 3D engine's registers the scene writes.
enum SceneMethod : uint32_t {
    SM_SURFACE_CLIP_H = 0x0200, // then clip v, format, pitch A, colour A, zeta
    SM_SURFACE_TARGET = 0x0220,
    SM_SURFACE_PITCH_Z = 0x022C,
    SM_SHADER_PROGRAM = 0x08E4,
    SM_VIEWPORT_H = 0x0A00,
    SM_VIEWPORT_OFFSET = 0x0A20, // then the scale
    SM_DEPTH_FUNC = 0x0A6C,      // then the depth mask and the depth test's enable
    SM_TRANSFORM_PROGRAM = 0x0B80,
    SM_VERTEX_ARRAY_OFFSET = 0x1680,
    SM_VERTEX_ARRAY_FORMAT = 0x1740,
    SM_BEGIN_END = 0x1808,
    SM_DRAW_ARRAYS = 0x1814,
    SM_TEXTURE = 0x1A00, // unit 0: offset, format, address, control 0, control 1, filter, image rect
    SM_VERTEX_DATA4F = 0x1C00,
    SM_SHADER_CONTROL = 0x1D60,
    SM_ZSTENCIL_CLEAR_VALUE = 0x1D8C, // then the colour clear value and the clear
    SM_TRANSFORM_PROGRAM_LOAD = 0x1E9C,
    SM_TRANSFORM_PROGRAM_START = 0x1EA0,
    SM_TRANSFORM_CONSTANT_LOAD = 0x1EFC,
    SM_TRANSFORM_CONSTANT = 0x1F00,
};

// The vertex program: r0 = v0 + c4 (the quad's corner plus its place, in pixels); o[0] = r0
// through the pixel-to-clip matrix in c0-c3; o[1] = v3 (the colour); o[7] = v0 x c5 (t0: the
// stage's rectangle as 0-1).
constexpr uint32_t kSceneVertexProgram[] = {
    0x00001C6C, 0x00C0400D, 0x8106C043, 0x6061FFFC, // ADD r0, v0, c4
    0x401F9C6C, 0x01C0000D, 0x8086C0C3, 0x60211F80, // DP4 o[0].x, r0, c0
    0x401F9C6C, 0x01C0100D, 0x8086C0C3, 0x60209F80, // DP4 o[0].y, r0, c1
    0x401F9C6C, 0x01C0200D, 0x8086C0C3, 0x60205F80, // DP4 o[0].z, r0, c2
    0x401F9C6C, 0x01C0300D, 0x8086C0C3, 0x60203F80, // DP4 o[0].w, r0, c3
    0x401F9C6C, 0x0040030D, 0x8106C043, 0x6021FF84, // MOV o[1], v3
    0x401F9C6C, 0x0080500D, 0x8106C0C3, 0x6021FF9D, // MUL o[7], v0, c5 (end)
};
// The fragment programs, as their words lie in local memory, each with one embedded constant
// (1, 1, 1, 1). The fighters: r0 = colour x constant.
constexpr uint32_t kFighterProgram[] = {
    0x1E010200, 0xC8051C9D, 0xC8020001, 0xC8000001, // MUL r0, f[COL0], constant (end)
    0x00003F80, 0x00003F80, 0x00003F80, 0x00003F80,
};
// The stage: r0 = texture unit 0 at t0 x colour x constant.
constexpr uint32_t kStageProgram[] = {
    0x1E021700, 0xC8111C9D, 0xC8000001, 0xC8000001, // TEX r1, f[TEX0], unit 0
    0x1E020200, 0xC8041C9D, 0xC8050001, 0xC8000001, // MUL r1, r1, f[COL0]
    0x1E010200, 0xC8041C9D, 0xC8020001, 0xC8000001, // MUL r0, r1, constant (end)
    0x00003F80, 0x00003F80, 0x00003F80, 0x00003F80,
};

constexpr uint32_t kSceneWidth = 1280, kSceneHeight = 720;
// c0-c3: pixels (y down) to clip space (y up).
constexpr float kPixelToClip[4][4] = {
    {2.0f / kSceneWidth, 0, 0, -1}, {0, -2.0f / kSceneHeight, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
constexpr uint32_t kPlaceConstant = 4, kStageUvConstant = 5;
constexpr uint32_t kColourAttribute = 3;

struct SceneQuad {
    float left, top, right, bottom; // pixels
    uint32_t argb;
    uint32_t program; // local address of its fragment program
};
// The stage, then the two fighters.
constexpr SceneQuad kSceneQuads[kGcmQuads] = {
    {0, 560, 1280, 720, 0xFFFFFFFF, kGcmStageProgram},
    {320, 320, 448, 560, 0xFFE03020, kGcmFighterProgram},
    {832, 320, 960, 560, 0xFF20A0E0, kGcmFighterProgram},
};
// c5: the stage's size, so that its corners give t0 (0, 0)-(1, 1).
constexpr float kStageUv[4] = {1.0f / (kSceneQuads[0].right - kSceneQuads[0].left),
                               1.0f / (kSceneQuads[0].bottom - kSceneQuads[0].top), 0, 0};

// A quad's corners relative to its place, in drawing order.
inline void quad_corner(const SceneQuad& q, uint32_t k, float out[2]) {
    float w = q.right - q.left, h = q.bottom - q.top;
    out[0] = k == 1 || k == 2 ? w : 0;
    out[1] = k >= 2 ? h : 0;
}

// Words at consecutive guest addresses from `at`, and whether they are still there.
template <size_t N> void scene_put_words(uint32_t at, const uint32_t (&words)[N]) {
    for (uint32_t i = 0; i < N; i++)
        vm_write32(at + 4 * i, words[i]);
}
template <size_t N> bool scene_words_at(uint32_t at, const uint32_t (&words)[N]) {
    for (uint32_t i = 0; i < N; i++)
        if (vm_read32(at + 4 * i) != words[i]) return false;
    return true;
}

// A quad's four corners as vertices (x, y, 0, 1) from guest address `at`; answers the address after.
inline uint32_t scene_write_corners(uint32_t at, const SceneQuad& q) {
    for (uint32_t k = 0; k < 4; k++) {
        float corner[2];
        quad_corner(q, k, corner);
        for (float f : {corner[0], corner[1], 0.0f, 1.0f}) {
            vm_write32(at, std::bit_cast<uint32_t>(f));
            at += 4;
        }
    }
    return at;
}

// The scene's guest data: the quads' corners in the mapped main memory, both fragment programs
// and the texture's linear source (the 2D engine swizzles it into local memory).
inline void scene_write_data() {
    uint32_t at = kGcmMainMemory;
    for (const SceneQuad& q : kSceneQuads)
        at = scene_write_corners(at, q);
    scene_put_words(kGcmFighterProgram, kFighterProgram);
    scene_put_words(kGcmStageProgram, kStageProgram);
    for (uint32_t r = 0; r < kStageTextureSide; r++)
        for (uint32_t c = 0; c < kStageTextureSide; c++)
            vm_write32(kGcmMainMemory + kGcmTextureOffset + r * kGcmTexturePitch + 4 * c, stage_texel(r, c));
}

constexpr uint32_t kSceneSurfaceFormat = 0x121; // colour A8R8G8B8, depth 24 + stencil 8
constexpr uint32_t kSceneTargetA = 1;
constexpr uint32_t kScenePitch = kSceneWidth * 4;
constexpr uint32_t kSceneShaderControl = 0x40; // 32-bit registers: r0 is the colour
constexpr uint32_t kSceneDepthClear = 0xFFFFFF00;
constexpr uint32_t kSceneVertexFormat = 16 << 8 | 4 << 4 | 2; // stride 16, four floats
constexpr uint32_t kSceneLocationLocal = 1, kSceneLocationMainBit = 0x80000000;
constexpr uint32_t kScenePrimitiveQuads = 8;
constexpr uint32_t kSceneDrawCountShift = 24;
// Texture unit 0: local, 2D, swizzled A8R8G8B8, one level; clamped, enabled, the identity remap,
// nearest filtering.
constexpr uint32_t kSceneTextureFormat = 1u << 16 | 0x85 << 8 | 2 << 4 | kSceneLocationLocal;
constexpr uint32_t kSceneTextureAddress = 0x00030303, kSceneTextureEnable = 0x80000000;
constexpr uint32_t kSceneTextureRemap = 0xAAE4, kSceneTextureFilter = 0x01010000;

constexpr uint32_t kSceneDepthLess = 0x0201;

// Where the scene is drawn: its colour and zeta surfaces (local offsets) and their size; with
// `depth` above 0 the stage and fighters lie at that depth, tested LESS and written.
struct SceneTarget {
    uint32_t width, height, pitch, colour, zeta;
    float depth;
};
inline SceneTarget scene_display_target(uint32_t buffer) {
    return {kSceneWidth, kSceneHeight, kScenePitch, buffer, kGcmDepthOffset, 0};
}

// The 3D commands of a frame that draws to `target`, through `out.put(method, words, count)`; the
// vertex program is loaded when `load_program` is set. The fighters stand at `fighter_left` (two
// left edges) when it is given, else where the table has them.
template <typename Out>
void scene_commands_into(Out& out, const SceneTarget& target, bool load_program, const float* fighter_left,
                         uint32_t clear_colour) {
    auto put = [&](uint32_t m, std::initializer_list<uint32_t> words) {
        out.put(m, words.begin(), static_cast<uint32_t>(words.size()));
    };
    auto floats = [&](uint32_t m, std::initializer_list<float> values) {
        uint32_t words[16], n = 0;
        for (float f : values)
            words[n++] = std::bit_cast<uint32_t>(f);
        out.put(m, words, n);
    };
    put(SM_SURFACE_CLIP_H, {target.width << 16, target.height << 16, kSceneSurfaceFormat, target.pitch,
                            target.colour, target.zeta});
    put(SM_SURFACE_TARGET, {kSceneTargetA});
    put(SM_SURFACE_PITCH_Z, {target.pitch});
    if (target.depth > 0) put(SM_DEPTH_FUNC, {kSceneDepthLess, 1, 1});
    float w = kSceneWidth / 2.0f, h = kSceneHeight / 2.0f;
    put(SM_VIEWPORT_H, {kSceneWidth << 16, kSceneHeight << 16});
    floats(SM_VIEWPORT_OFFSET, {w, h, 0.5f, 0, w, -h, 0.5f, 0});
    put(SM_ZSTENCIL_CLEAR_VALUE, {kSceneDepthClear, clear_colour, kGcmClearMask});
    if (load_program) {
        put(SM_TRANSFORM_PROGRAM_LOAD, {0});
        out.put(SM_TRANSFORM_PROGRAM, kSceneVertexProgram,
                static_cast<uint32_t>(std::size(kSceneVertexProgram)));
        put(SM_TRANSFORM_PROGRAM_START, {0});
    }
    put(SM_SHADER_CONTROL, {kSceneShaderControl});
    put(SM_TRANSFORM_CONSTANT_LOAD, {0});
    const auto& m = kPixelToClip;
    floats(SM_TRANSFORM_CONSTANT, {m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3],
                                   m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1], m[3][2], m[3][3]});
    put(SM_TRANSFORM_CONSTANT_LOAD, {kStageUvConstant});
    floats(SM_TRANSFORM_CONSTANT, {kStageUv[0], kStageUv[1], kStageUv[2], kStageUv[3]});
    put(SM_VERTEX_ARRAY_FORMAT, {kSceneVertexFormat});
    put(SM_VERTEX_ARRAY_OFFSET, {kSceneLocationMainBit | kGcmMainOffset});
    put(SM_TEXTURE, {kGcmSwizzled, kSceneTextureFormat, kSceneTextureAddress, kSceneTextureEnable,
                     kSceneTextureRemap, kSceneTextureFilter, kStageTextureSide << 16 | kStageTextureSide});
    for (uint32_t q = 0; q < kGcmQuads; q++) {
        const SceneQuad& quad = kSceneQuads[q];
        put(SM_SHADER_PROGRAM, {(quad.program - kGcmLocalMemory) | kSceneLocationLocal});
        put(SM_TRANSFORM_CONSTANT_LOAD, {kPlaceConstant});
        float left = fighter_left && q > 0 ? fighter_left[q - 1] : quad.left;
        floats(SM_TRANSFORM_CONSTANT, {left, quad.top, target.depth, 0});
        auto channel = [&](uint32_t shift) {
            return static_cast<float>((quad.argb >> shift) & 0xFF) / 255.0f;
        };
        floats(SM_VERTEX_DATA4F + 16 * kColourAttribute, {channel(16), channel(8), channel(0), channel(24)});
        put(SM_BEGIN_END, {kScenePrimitiveQuads});
        put(SM_DRAW_ARRAYS, {3u << kSceneDrawCountShift | q * 4});
        put(SM_BEGIN_END, {0});
    }
}

// The same into display buffer `buffer` (local offset), without depth.
template <typename Out>
void scene_commands(Out& out, uint32_t buffer, bool load_program, const float* fighter_left = nullptr,
                    uint32_t clear_colour = kGcmClearColor) {
    scene_commands_into(out, scene_display_target(buffer), load_program, fighter_left, clear_colour);
}

} // namespace title
