#include "rsx/state_groups.h"

#include "rsx/rsx_state.h"

namespace {

struct Span {
    uint32_t first_raw, last_raw;
    RsxStateGroup group;
};

// Subchannel 0 only: the accessors read the 3D registers there.
constexpr Span kSpans[] = {
    {0x0900, 0x097C, RSX_GROUP_VERTEX_TEXTURES},
    {0x1A00, 0x1BFC, RSX_GROUP_TEXTURES},
    {0x1840, 0x187C, RSX_GROUP_TEXTURES}, // CONTROL3 of each unit
    {RSX_RAW_FP_ADDRESS, RSX_RAW_FP_ADDRESS, RSX_GROUP_PROGRAMS},
    {RSX_RAW_SHADER_CONTROL, RSX_RAW_SHADER_CONTROL, RSX_GROUP_PROGRAMS},
    {RSX_RAW_PROGRAM, 0x0BFC, RSX_GROUP_PROGRAMS},
    {RSX_RAW_PROGRAM_LOAD, RSX_RAW_PROGRAM_START, RSX_GROUP_PROGRAMS},
    {RSX_RAW_CONSTANT_LOAD, 0x1F7C, RSX_GROUP_CONSTANTS},
    {RSX_RAW_ARRAY_OFFSET, 0x177C, RSX_GROUP_VERTEX_INPUTS}, // offsets, base offset and index, formats
    {RSX_RAW_INDEX_ADDRESS, RSX_RAW_INDEX_FORMAT, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_RESTART_ENABLE, RSX_RAW_RESTART_INDEX, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_FREQUENCY_OP, RSX_RAW_FREQUENCY_OP, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_SCALED_4S, 0x0AFC, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_3F, 0x15BC, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_2F, 0x19FC, RSX_GROUP_VERTEX_INPUTS}, // 2F, 2S, 4UB, 4S
    {RSX_RAW_4F, 0x1CFC, RSX_GROUP_VERTEX_INPUTS},
    {RSX_RAW_1F, 0x1E7C, RSX_GROUP_VERTEX_INPUTS},
    {0x08C0, 0x08C4, RSX_GROUP_VIEWPORT}, // scissor
    {RSX_RAW_VIEWPORT_X, RSX_RAW_VIEWPORT_Y, RSX_GROUP_VIEWPORT},
    {RSX_RAW_VIEWPORT_OFFSET, 0x0A3C, RSX_GROUP_VIEWPORT},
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
static_assert(RSX_REGISTER_WORDS == 16384);

} // namespace

constinit const std::array<uint8_t, 16384> rsx_state_group_of = build();
