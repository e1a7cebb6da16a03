#pragma once
// The "scene=post" frame: the scene drawn off screen with depth, a back plane drawn after the
// fighters but kept behind them by the depth test, one full-screen quad that copies the off-screen
// surface into the display buffer, and two HUD panels over the copy, each a horizontal gradient,
// as one indexed triangle strip with a restart index between them. The title writes its frames
// through this header, and tests and benchmarks build the same frame from it.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "title/game/gcm_monitor_scene.h"
#include "title/game/gcm_scene.h"

namespace title {

enum PostMethod : uint32_t {
    PM_DEPTH_TEST_ENABLE = 0x0A74,
    PM_INDEX_ARRAY_ADDRESS = 0x181C, // then its location and element type
    PM_DRAW_INDEX_ARRAY = 0x1824,
    PM_RESTART_INDEX_ENABLE = 0x1DAC, // then the restart index
};

constexpr uint32_t kPostPitch = kGcmPostWidth * 4;
constexpr SceneTarget kPostTarget = {kGcmPostWidth,         kGcmPostHeight,     kPostPitch,
                                     kGcmPostSurfaceOffset, kGcmPostZetaOffset, 0.5f};
constexpr float kPostPlaneDepth = 0.9f;
// The plane behind the fighters, then the copy, corners from kGcmPostVertices.
constexpr SceneQuad kPostPlane = {0, 300, kSceneWidth, 560, 0xFF406080, kGcmFighterProgram};
constexpr SceneQuad kPostCopy = {0, 0, kSceneWidth, kSceneHeight, 0xFFFFFFFF, kGcmStageProgram};
constexpr uint32_t kPostPlaneFirst = 0, kPostCopyFirst = 4;

struct HudPanel {
    float left, top, right, bottom;
    uint32_t left_argb, right_argb;
};
constexpr HudPanel kHudPanels[] = {
    {16, 16, 80, 32, 0xFFFF0000, 0xFFFFFF00},
    {1200, 16, 1264, 32, 0xFF0000FF, 0xFF00FFFF},
};
constexpr uint32_t kHudCorners = 4, kHudVertexBytes = 32;
constexpr uint16_t kHudRestart = 0xFFFF;
// Each panel's corners in strip order (left top, left bottom, right top, right bottom).
constexpr uint16_t kHudIndices[] = {0, 1, 2, 3, kHudRestart, 4, 5, 6, 7};
constexpr uint32_t kHudVertexFormat = kHudVertexBytes << 8 | 4 << 4 | 2; // four floats in a 32-byte vertex
constexpr uint32_t kVertexArrayOff = 2;                                  // a float array of no elements
constexpr uint32_t kIndexLocationMain = 1, kIndex16 = 1 << 4;
constexpr uint32_t kPrimitiveTriangleStrip = 6;

inline void post_write_data() {
    scene_write_corners(scene_write_corners(kGcmMainMemory + kGcmPostVertices, kPostPlane), kPostCopy);
    uint32_t at = kGcmMainMemory + kGcmPostHudVertices;
    for (const HudPanel& p : kHudPanels)
        for (uint32_t k = 0; k < kHudCorners; k++) {
            const bool right = k >= 2;
            const uint32_t argb = right ? p.right_argb : p.left_argb;
            auto channel = [&](uint32_t shift) {
                return static_cast<float>((argb >> shift) & 0xFF) / 255.0f;
            };
            for (float f : {right ? p.right : p.left, k & 1 ? p.bottom : p.top, 0.0f, 1.0f, channel(16),
                            channel(8), channel(0), channel(24)}) {
                vm_write32(at, std::bit_cast<uint32_t>(f));
                at += 4;
            }
        }
    for (uint32_t i = 0; i < std::size(kHudIndices); i++)
        vm_write16(kGcmMainMemory + kGcmPostHudIndices + 2 * i, kHudIndices[i]);
}

// A quad of `quad`'s corners from vertex `first`, placed at its corner and `depth`.
template <typename Out>
void post_quad(MonitorWriter<Out>& w, const SceneQuad& quad, uint32_t first, float depth) {
    w.put(SM_SHADER_PROGRAM, {(quad.program - kGcmLocalMemory) | kSceneLocationLocal});
    w.put(SM_TRANSFORM_CONSTANT_LOAD, {kPlaceConstant});
    w.floats(SM_TRANSFORM_CONSTANT, {quad.left, quad.top, depth, 0});
    auto channel = [&](uint32_t shift) { return static_cast<float>((quad.argb >> shift) & 0xFF) / 255.0f; };
    w.floats(SM_VERTEX_DATA4F + 16 * kColourAttribute, {channel(16), channel(8), channel(0), channel(24)});
    w.put(SM_BEGIN_END, {kScenePrimitiveQuads});
    w.put(SM_DRAW_ARRAYS, {3u << kSceneDrawCountShift | first});
    w.put(SM_BEGIN_END, {0});
}

// The commands after the scene was drawn into kPostTarget, for a frame shown from display buffer
// `buffer`, through `out.put(method, words, count)`; the data are written first.
template <typename Out> void post_commands(Out& out, uint32_t buffer) {
    post_write_data();
    MonitorWriter<Out> w{out};
    w.put(SM_VERTEX_ARRAY_OFFSET, {kSceneLocationMainBit | (kGcmMainOffset + kGcmPostVertices)});
    post_quad(w, kPostPlane, kPostPlaneFirst, kPostPlaneDepth);
    // The copy and the HUD go to the display buffer untested.
    w.put(PM_DEPTH_TEST_ENABLE, {0});
    w.surface(kSceneWidth, kSceneHeight, kScenePitch, buffer);
    w.put(SM_SURFACE_PITCH_Z, {kScenePitch});
    w.texture(kGcmPostSurfaceOffset, kGcmPostWidth, kGcmPostHeight);
    // t0 over the whole surface's size: texel centres fall on pixel centres.
    w.put(SM_TRANSFORM_CONSTANT_LOAD, {kStageUvConstant});
    w.floats(SM_TRANSFORM_CONSTANT, {1.0f / kGcmPostWidth, 1.0f / kGcmPostHeight, 0, 0});
    post_quad(w, kPostCopy, kPostCopyFirst, 0);
    // The panels: positions and colours from one array, placed at the origin.
    const uint32_t hud = kSceneLocationMainBit | (kGcmMainOffset + kGcmPostHudVertices);
    w.put(SM_VERTEX_ARRAY_OFFSET, {hud});
    w.put(SM_VERTEX_ARRAY_OFFSET + 4 * kColourAttribute, {hud + 16});
    w.put(SM_VERTEX_ARRAY_FORMAT, {kHudVertexFormat});
    w.put(SM_VERTEX_ARRAY_FORMAT + 4 * kColourAttribute, {kHudVertexFormat});
    w.put(SM_SHADER_PROGRAM, {(kGcmFighterProgram - kGcmLocalMemory) | kSceneLocationLocal});
    w.put(SM_TRANSFORM_CONSTANT_LOAD, {kPlaceConstant});
    w.floats(SM_TRANSFORM_CONSTANT, {0, 0, 0, 0});
    w.put(PM_RESTART_INDEX_ENABLE, {1, kHudRestart});
    w.put(PM_INDEX_ARRAY_ADDRESS, {kGcmMainOffset + kGcmPostHudIndices, kIndexLocationMain | kIndex16});
    w.put(SM_BEGIN_END, {kPrimitiveTriangleStrip});
    w.put(PM_DRAW_INDEX_ARRAY, {static_cast<uint32_t>(std::size(kHudIndices) - 1) << kSceneDrawCountShift});
    w.put(SM_BEGIN_END, {0});
    // The next frame's scene takes its colour from the attribute's constant again.
    w.put(SM_VERTEX_ARRAY_FORMAT + 4 * kColourAttribute, {kVertexArrayOff});
    w.put(SM_VERTEX_ARRAY_FORMAT, {kSceneVertexFormat});
    w.put(PM_RESTART_INDEX_ENABLE, {0});
}

} // namespace title
