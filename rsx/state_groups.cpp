#include "rsx/state_groups.h"

#include "rsx/rsx_state.h"

namespace {

struct Span {
    uint32_t first_raw, last_raw;
    RsxStateGroup group;
};

// The last word of a block of `bytes` that begins at `first`.
constexpr uint32_t last_word(uint32_t first, uint32_t bytes) {
    return first + bytes - 4;
}

// Subchannel 0 only: the accessors read the 3D registers there.
constexpr Span kSpans[] = {
    {RSX_VERTEX_TEXTURE, RSX_VERTEX_TEXTURE_LAST, RSX_GROUP_VERTEX_TEXTURES},
    {RSX_TEXTURE, RSX_TEXTURE_LAST, RSX_GROUP_TEXTURES},
    {RSX_TEXTURE_CONTROL3, RSX_TEXTURE_CONTROL3_LAST, RSX_GROUP_TEXTURES},
    {RSX_RAW_FP_ADDRESS, RSX_RAW_FP_ADDRESS, RSX_GROUP_PROGRAMS},
    {RSX_RAW_SHADER_CONTROL, RSX_RAW_SHADER_CONTROL, RSX_GROUP_PROGRAMS},
    {RSX_RAW_PROGRAM, RSX_TRANSFORM_PROGRAM_LAST, RSX_GROUP_PROGRAMS},
    {RSX_RAW_PROGRAM_LOAD, RSX_RAW_PROGRAM_START, RSX_GROUP_PROGRAMS},
    {RSX_RAW_CONSTANT_LOAD, RSX_TRANSFORM_CONSTANT_LAST, RSX_GROUP_CONSTANTS},
    // Offsets, base offset and index, formats.
    {RSX_RAW_ARRAY_OFFSET, RSX_VERTEX_ARRAY_FORMAT_LAST, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_INDEX_ADDRESS, RSX_RAW_INDEX_FORMAT, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_RESTART_ENABLE, RSX_RAW_RESTART_INDEX, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_FREQUENCY_OP, RSX_RAW_FREQUENCY_OP, RSX_GROUP_VERTEX_INPUTS},
    // The immediate attributes, each block one value per attribute: 4S scaled, 3F, then 2F, 2S,
    // 4UB and 4S together, 4F, 1F.
    {RSX_RAW_SCALED_4S, last_word(RSX_RAW_SCALED_4S, RSX_ATTRIBUTES * 8), RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_3F, last_word(RSX_RAW_3F, RSX_ATTRIBUTES * 12), RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_2F, last_word(RSX_RAW_4S, RSX_ATTRIBUTES * 8), RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_4F, last_word(RSX_RAW_4F, RSX_ATTRIBUTES * 16), RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_1F, last_word(RSX_RAW_1F, RSX_ATTRIBUTES * 4), RSX_GROUP_VERTEX_INPUTS},
    {RSX_SCISSOR_H, RSX_SCISSOR_V, RSX_GROUP_VIEWPORT},
    {RSX_RAW_VIEWPORT_X, RSX_RAW_VIEWPORT_Y, RSX_GROUP_VIEWPORT},
    {RSX_RAW_VIEWPORT_OFFSET, last_word(RSX_VIEWPORT_SCALE, 16), RSX_GROUP_VIEWPORT},
    {RSX_RAW_BEGIN_END, RSX_RAW_BEGIN_END, RSX_GROUP_DRAW},
    {RSX_RAW_DRAW_ARRAYS, RSX_RAW_INLINE_ARRAY, RSX_GROUP_DRAW},
    {RSX_RAW_DRAW_INDEX_ARRAY, RSX_RAW_DRAW_INDEX_ARRAY, RSX_GROUP_DRAW},
};

constexpr std::array<uint8_t, RSX_REGISTER_WORDS> build() {
    std::array<uint8_t, RSX_REGISTER_WORDS> t{}; // RSX_GROUP_FIXED
    for (const Span& s : kSpans)
        for (uint32_t a = s.first_raw; a <= s.last_raw; a += 4)
            t[a / 4] = s.group;
    return t;
}

} // namespace

constinit const std::array<uint8_t, RSX_REGISTER_WORDS> rsx_state_group_of = build();
