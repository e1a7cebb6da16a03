#pragma once
// The stage's 64 x 64 texture: the scene draws it, the image generator writes it as stage.png.
#include <cstdint>

namespace title {

// The texture's four quadrants (A8R8G8B8): red, green above blue, white.
constexpr uint32_t kStageTextureSide = 64;
constexpr uint32_t kQuadrantColours[2][2] = {{0xFFFF0000, 0xFF00FF00}, {0xFF0000FF, 0xFFFFFFFF}};
constexpr uint32_t stage_texel(uint32_t row, uint32_t column) {
    return kQuadrantColours[row >= kStageTextureSide / 2][column >= kStageTextureSide / 2];
}

} // namespace title
