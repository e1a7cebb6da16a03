#include "title/game/title_movie_draw.h"

#include "title/game/gcm.h"
#include "title/game/gcm_monitor_scene.h"

namespace title {

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;

// Written by the frame before its commands, read while they are written: one thread.
struct Shown {
    uint32_t texture = 0, width = 0, height = 0;
} g_shown;

} // namespace

void movie_draw_begin() {
    g_shown = {};
}

void movie_draw_show(uint32_t texture, uint32_t w, uint32_t h) {
    const bool resized = w != g_shown.width || h != g_shown.height;
    g_shown = {texture, w, h};
    if (!resized) return;
    // Corners relative to the place, in the scene's drawing order, rewritten only when the size
    // changes: the frame in flight may still be reading them.
    const SceneQuad q{0, 0, static_cast<float>(w), static_cast<float>(h), kWhite, kGcmStageProgram};
    scene_write_corners(kGcmMainMemory + kGcmMovieVertices, q);
}

void movie_draw_commands(GcmCommands& c, uint32_t buffer) {
    if (!g_shown.width) return;
    MonitorWriter<GcmCommands> w{c};
    const float fw = static_cast<float>(g_shown.width), fh = static_cast<float>(g_shown.height);
    w.surface(kSceneWidth, kSceneHeight, kScenePitch, buffer);
    w.put(SM_VIEWPORT_H, {kSceneWidth << 16, kSceneHeight << 16});
    const float vw = kSceneWidth / 2.0f, vh = kSceneHeight / 2.0f;
    w.floats(SM_VIEWPORT_OFFSET, {vw, vh, 0.5f, 0, vw, -vh, 0.5f, 0});
    const auto& m = kPixelToClip;
    w.put(SM_TRANSFORM_CONSTANT_LOAD, {0});
    w.floats(SM_TRANSFORM_CONSTANT, {m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3],
                                     m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1], m[3][2], m[3][3]});
    // t0 is the corner over the picture's size: texel centres fall on pixel centres.
    w.put(SM_TRANSFORM_CONSTANT_LOAD, {kStageUvConstant});
    w.floats(SM_TRANSFORM_CONSTANT, {1 / fw, 1 / fh, 0, 0});
    w.put(SM_TRANSFORM_CONSTANT_LOAD, {kPlaceConstant});
    w.floats(SM_TRANSFORM_CONSTANT,
             {static_cast<float>(kMoviePlaceX), static_cast<float>(kMoviePlaceY), 0, 0});
    w.put(SM_VERTEX_ARRAY_OFFSET, {kSceneLocationMainBit | (kGcmMainOffset + kGcmMovieVertices)});
    w.texture(g_shown.texture, g_shown.width, g_shown.height);
    w.put(SM_SHADER_PROGRAM, {(kGcmStageProgram - kGcmLocalMemory) | kSceneLocationLocal});
    w.floats(SM_VERTEX_DATA4F + 16 * kColourAttribute, {1, 1, 1, 1});
    w.put(SM_BEGIN_END, {kScenePrimitiveQuads});
    w.put(SM_DRAW_ARRAYS, {3u << kSceneDrawCountShift});
    w.put(SM_BEGIN_END, {0});
}

} // namespace title
