#pragma once
// The "monitor" frame's commands after the scene: a 64 x 64 portrait surface cleared and drawn
// off screen, that portrait sampled in the HUD, a 320 x 180 monitor sampling a screen-sized
// texture at the display buffer, and a full-width HUD line. The title writes them through this
// header, and tests and benchmarks build the same frame from it.
#include <bit>
#include <cstdint>
#include <initializer_list>

#include "title/game/gcm_scene.h"

namespace title {

constexpr uint32_t kPortraitSide = 64, kPortraitPitch = kPortraitSide * 4;
constexpr uint32_t kMonitorColourFormat = 0x85, kMonitorLinearBit = 0x20, kMonitorDimension2d = 2;
constexpr uint32_t kMonitorWhite = 0xFFFFFFFF, kPortraitFighter = 0xFFE03020, kLineColour = 0xFFFFFFFF;

// A quad in the pixels of the viewport (x, y, w, h) it is drawn in.
struct MonitorQuad {
    float left, top, width, height;
    uint32_t viewport[4];
};
// The portrait's fighter (in the portrait surface), the portrait in the HUD, the monitor, the line.
constexpr MonitorQuad kMonitorQuads[] = {
    {16, 16, 32, 32, {0, 0, kPortraitSide, kPortraitSide}},
    {1184, 32, 64, 64, {1184, 32, 64, 64}},
    {0, 0, 320, 180, {0, 0, 320, 180}},
    {0, 200, kSceneWidth, 4, {0, 0, kSceneWidth, kSceneHeight}},
};
enum MonitorQuadIndex : uint32_t { Q_PORTRAIT_FIGHTER, Q_PORTRAIT, Q_MONITOR, Q_LINE };

inline uint32_t monitor_texture_format() {
    return 1u << 16 | (kMonitorColourFormat | kMonitorLinearBit) << 8 | kMonitorDimension2d << 4 |
           kSceneLocationLocal;
}

inline void monitor_write_data() {
    uint32_t at = kGcmMainMemory + kGcmMonitorVertices;
    for (const MonitorQuad& q : kMonitorQuads)
        for (uint32_t k = 0; k < 4; k++) {
            float corner[4] = {k == 1 || k == 2 ? q.width : 0, k >= 2 ? q.height : 0, 0, 1};
            for (float f : corner) {
                vm_write32(at, std::bit_cast<uint32_t>(f));
                at += 4;
            }
        }
}

template <typename Out> struct MonitorWriter {
    Out& out;
    void put(uint32_t m, std::initializer_list<uint32_t> words) {
        out.put(m, words.begin(), static_cast<uint32_t>(words.size()));
    }
    void floats(uint32_t m, std::initializer_list<float> values) {
        uint32_t words[16], n = 0;
        for (float f : values)
            words[n++] = std::bit_cast<uint32_t>(f);
        out.put(m, words, n);
    }
    void surface(uint32_t w, uint32_t h, uint32_t pitch, uint32_t offset) {
        put(SM_SURFACE_CLIP_H, {w << 16, h << 16, kSceneSurfaceFormat, pitch, offset, kGcmDepthOffset});
    }
    // The viewport and the pixel-to-clip matrix of the quad's viewport, its place and colour.
    void quad(uint32_t index, uint32_t program, uint32_t argb) {
        const MonitorQuad& q = kMonitorQuads[index];
        float vx = static_cast<float>(q.viewport[0]), vy = static_cast<float>(q.viewport[1]);
        float vw = static_cast<float>(q.viewport[2]), vh = static_cast<float>(q.viewport[3]);
        put(SM_VIEWPORT_H, {q.viewport[0] | q.viewport[2] << 16, q.viewport[1] | q.viewport[3] << 16});
        floats(SM_VIEWPORT_OFFSET, {vx + vw / 2, vy + vh / 2, 0.5f, 0, vw / 2, -vh / 2, 0.5f, 0});
        put(SM_TRANSFORM_CONSTANT_LOAD, {0});
        floats(SM_TRANSFORM_CONSTANT,
               {2 / vw, 0, 0, -1 - 2 * vx / vw, 0, -2 / vh, 0, 1 + 2 * vy / vh, 0, 0, 1, 0, 0, 0, 0, 1});
        put(SM_TRANSFORM_CONSTANT_LOAD, {kStageUvConstant});
        floats(SM_TRANSFORM_CONSTANT, {1 / q.width, 1 / q.height, 0, 0});
        put(SM_TRANSFORM_CONSTANT_LOAD, {kPlaceConstant});
        floats(SM_TRANSFORM_CONSTANT, {q.left, q.top, 0, 0});
        put(SM_SHADER_PROGRAM, {(program - kGcmLocalMemory) | kSceneLocationLocal});
        auto channel = [&](uint32_t shift) { return static_cast<float>((argb >> shift) & 0xFF) / 255.0f; };
        floats(SM_VERTEX_DATA4F + 16 * kColourAttribute, {channel(16), channel(8), channel(0), channel(24)});
        put(SM_BEGIN_END, {kScenePrimitiveQuads});
        put(SM_DRAW_ARRAYS, {3u << kSceneDrawCountShift | index * 4});
        put(SM_BEGIN_END, {0});
    }
    void texture(uint32_t offset, uint32_t w, uint32_t h) {
        put(SM_TEXTURE, {offset, monitor_texture_format(), kSceneTextureAddress, kSceneTextureEnable,
                         kSceneTextureRemap, kSceneTextureFilter, w << 16 | h});
    }
};

// The commands, after the scene of a frame drawn into display buffer `buffer`, through
// `out.put(method, words, count)`; the corners are written first.
template <typename Out> void monitor_commands(Out& out, uint32_t buffer) {
    monitor_write_data();
    MonitorWriter<Out> w{out};
    w.put(SM_VERTEX_ARRAY_OFFSET, {kSceneLocationMainBit | (kGcmMainOffset + kGcmMonitorVertices)});
    // The portrait: cleared off screen, its fighter in the middle.
    w.surface(kPortraitSide, kPortraitSide, kPortraitPitch, kGcmPortraitOffset);
    w.put(SM_VIEWPORT_H, {kPortraitSide << 16, kPortraitSide << 16});
    w.put(SM_ZSTENCIL_CLEAR_VALUE, {kSceneDepthClear, kGcmPortraitClear, kGcmClearMask});
    w.quad(Q_PORTRAIT_FIGHTER, kGcmFighterProgram, kPortraitFighter);
    // Back on the display buffer: the portrait sampled in the HUD, then the monitor sampling the
    // screen, then the line.
    w.surface(kSceneWidth, kSceneHeight, kScenePitch, buffer);
    w.texture(kGcmPortraitOffset, kPortraitSide, kPortraitSide);
    w.quad(Q_PORTRAIT, kGcmStageProgram, kMonitorWhite);
    w.texture(buffer, kSceneWidth, kSceneHeight);
    w.quad(Q_MONITOR, kGcmStageProgram, kMonitorWhite);
    w.quad(Q_LINE, kGcmFighterProgram, kLineColour);
}

} // namespace title
