#pragma once
// Which group of draw state each register word belongs to, so that a reader can keep what it
// derived from a group while no store has changed that group's values. A register nobody has
// named falls in RSX_GROUP_FIXED, so that an unlisted register can only cost a recomputation.
#include <array>
#include <cstdint>

constexpr uint32_t RSX_REGISTER_WORDS = 16384;

enum RsxStateGroup : uint8_t {
    RSX_GROUP_FIXED,           // surface, blend, depth, stencil, raster, alpha, and every unnamed word
    RSX_GROUP_DRAW,            // BEGIN_END and the draw ranges: commands, not state
    RSX_GROUP_TEXTURES,        // the sixteen fragment texture units
    RSX_GROUP_VERTEX_TEXTURES, // the four vertex texture units
    RSX_GROUP_PROGRAMS,        // fragment program address, shader control, vertex program load and start
    RSX_GROUP_CONSTANTS,       // transform constant load and data
    RSX_GROUP_VERTEX_INPUTS,   // arrays, index array, restart, frequency, immediate attributes
    RSX_GROUP_VIEWPORT,        // viewport and scissor
    RSX_GROUPS,
};

// Indexed by register word (raw address / 4), every one of them.
extern const std::array<uint8_t, RSX_REGISTER_WORDS> rsx_state_group_of;
