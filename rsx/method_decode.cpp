// The method processor's decode table: most registers are one field of the state, perhaps marking
// a group; the rest have code of their own (method_state.cpp).
#include <cstddef>

#include "rsx/method_state.h"

// The cast cuts the offset to the 16 bits of RsxMethodRule::field without a diagnostic, so a field
// named here must start within the first 65536 bytes of RsxMethodState.
#define RSX_FIELD(f) static_cast<uint16_t>(offsetof(RsxMethodState, f))

namespace {

// The values index rsx_method_group_words, so both must keep the same order. G_NONE has to stay 0,
// because rsx_method_apply marks a group only when its number is non-zero.
enum Group : uint8_t {
    G_NONE,
    G_SURFACE,
    G_VIEWPORT,
    G_BLEND,
    G_DEPTH,
    G_STENCIL,
    G_COLOR_MASK,
    G_ALPHA,
    G_SHADER,
    G_ARRAYS,
    G_COUNT
};
// Catches a group added here without raising RSX_METHOD_GROUPS. A missing entry in the array below
// would still compile and read as offset 0.
static_assert(G_COUNT == RSX_METHOD_GROUPS);

} // namespace

// After storing a register of group g, rsx_method_apply writes 1 at the offset in entry g; begin
// in method_state.cpp reads and clears these words. Entry 0 only keeps the numbering and is not
// read.
const std::array<uint16_t, RSX_METHOD_GROUPS> rsx_method_group_words = {
    0,
    RSX_FIELD(surface_dirty),
    RSX_FIELD(viewport_dirty),
    RSX_FIELD(blend_dirty),
    RSX_FIELD(depth_dirty),
    RSX_FIELD(stencil_dirty),
    RSX_FIELD(color_mask_dirty),
    RSX_FIELD(alpha_dirty),
    RSX_FIELD(shader_dirty),
    RSX_FIELD(vertex_arrays_dirty),
};

namespace {

// One register: its byte method number, how the value is stored, where, and the group to mark. For
// RSX_RULE_SPLIT the field is the first of two words 8 bytes apart: with clip_x, 0x05000010 stores
// 16 there and 1280 in the other.
struct Register {
    uint32_t method;
    RsxRuleKind kind;
    uint16_t field;
    Group group;
};

// These rows become exact rules, so a method with a low bit set is refused with -1. Rows with
// G_NONE change the state without making the next BEGIN_END send a group.
constexpr Register kRegisters[] = {
    {RSX_SURFACE_CLIP_H, RSX_RULE_SPLIT, RSX_FIELD(clip_x), G_SURFACE},
    {RSX_SURFACE_CLIP_V, RSX_RULE_SPLIT, RSX_FIELD(clip_y), G_SURFACE},
    {RSX_SURFACE_FORMAT, RSX_RULE_FIELD, RSX_FIELD(surface_format), G_SURFACE},
    {RSX_SURFACE_COLOR_A, RSX_RULE_FIELD, RSX_FIELD(color_offset[0]), G_SURFACE},
    {RSX_SURFACE_COLOR_B, RSX_RULE_FIELD, RSX_FIELD(color_offset[1]), G_SURFACE},
    {RSX_SURFACE_COLOR_C, RSX_RULE_FIELD, RSX_FIELD(color_offset[2]), G_SURFACE},
    {RSX_SURFACE_COLOR_D, RSX_RULE_FIELD, RSX_FIELD(color_offset[3]), G_SURFACE},
    {RSX_SURFACE_ZETA, RSX_RULE_FIELD, RSX_FIELD(zeta_offset), G_SURFACE},
    {RSX_SURFACE_TARGET, RSX_RULE_FIELD, RSX_FIELD(color_target), G_SURFACE},
    // Pitches are kept without marking the group.
    {RSX_SURFACE_PITCH_A, RSX_RULE_FIELD, RSX_FIELD(color_pitch[0]), G_NONE},
    {RSX_SURFACE_PITCH_B, RSX_RULE_FIELD, RSX_FIELD(color_pitch[1]), G_NONE},
    {RSX_SURFACE_PITCH_C, RSX_RULE_FIELD, RSX_FIELD(color_pitch[2]), G_NONE},
    {RSX_SURFACE_PITCH_D, RSX_RULE_FIELD, RSX_FIELD(color_pitch[3]), G_NONE},
    {RSX_SURFACE_PITCH_Z, RSX_RULE_FIELD, RSX_FIELD(zeta_pitch), G_NONE},
    {RSX_ALPHA_TEST_ENABLE, RSX_RULE_BOOL, RSX_FIELD(alpha_test_enable), G_ALPHA},
    {RSX_ALPHA_FUNC, RSX_RULE_FIELD, RSX_FIELD(alpha_func), G_ALPHA},
    {RSX_ALPHA_REF, RSX_RULE_FIELD, RSX_FIELD(alpha_ref), G_ALPHA},
    {RSX_BLEND_ENABLE, RSX_RULE_BOOL, RSX_FIELD(blend_enable), G_BLEND},
    {RSX_BLEND_SFACTOR, RSX_RULE_FIELD, RSX_FIELD(blend_sfactor), G_BLEND},
    {RSX_BLEND_DFACTOR, RSX_RULE_FIELD, RSX_FIELD(blend_dfactor), G_BLEND},
    {RSX_BLEND_EQUATION, RSX_RULE_FIELD, RSX_FIELD(blend_equation), G_BLEND},
    {RSX_COLOR_MASK, RSX_RULE_FIELD, RSX_FIELD(color_mask), G_COLOR_MASK},
    {RSX_STENCIL_TEST_ENABLE, RSX_RULE_BOOL, RSX_FIELD(stencil_test_enable), G_STENCIL},
    {RSX_STENCIL_FUNC, RSX_RULE_FIELD, RSX_FIELD(stencil_func), G_STENCIL},
    {RSX_STENCIL_REF, RSX_RULE_FIELD, RSX_FIELD(stencil_ref), G_STENCIL},
    {RSX_STENCIL_MASK, RSX_RULE_FIELD, RSX_FIELD(stencil_mask), G_STENCIL},
    {RSX_STENCIL_OP_FAIL, RSX_RULE_FIELD, RSX_FIELD(stencil_op_fail), G_STENCIL},
    {RSX_STENCIL_OP_ZFAIL, RSX_RULE_FIELD, RSX_FIELD(stencil_op_zfail), G_STENCIL},
    {RSX_STENCIL_OP_ZPASS, RSX_RULE_FIELD, RSX_FIELD(stencil_op_zpass), G_STENCIL},
    {RSX_VIEWPORT_H, RSX_RULE_SPLIT, RSX_FIELD(viewport_x), G_VIEWPORT},
    {RSX_VIEWPORT_V, RSX_RULE_SPLIT, RSX_FIELD(viewport_y), G_VIEWPORT},
    {RSX_DEPTH_FUNC, RSX_RULE_FIELD, RSX_FIELD(depth_func), G_DEPTH},
    {RSX_DEPTH_MASK, RSX_RULE_BOOL, RSX_FIELD(depth_mask), G_DEPTH},
    {RSX_DEPTH_TEST_ENABLE, RSX_RULE_BOOL, RSX_FIELD(depth_test_enable), G_DEPTH},
    {RSX_SHADER_CONTROL, RSX_RULE_FIELD, RSX_FIELD(shader_control), G_SHADER},
    {RSX_CULL_FACE_ENABLE, RSX_RULE_BOOL, RSX_FIELD(cull_face_enable), G_NONE},
    {RSX_CULL_FACE, RSX_RULE_FIELD, RSX_FIELD(cull_face), G_NONE},
    {RSX_FRONT_FACE, RSX_RULE_FIELD, RSX_FIELD(front_face), G_NONE},
    {RSX_SCISSOR_H, RSX_RULE_SPLIT, RSX_FIELD(scissor_x), G_NONE},
    {RSX_SCISSOR_V, RSX_RULE_SPLIT, RSX_FIELD(scissor_y), G_NONE},
    {RSX_ZSTENCIL_CLEAR_VALUE, RSX_RULE_FIELD, RSX_FIELD(zstencil_clear_value), G_NONE},
    {RSX_COLOR_CLEAR_VALUE, RSX_RULE_FIELD, RSX_FIELD(color_clear_value), G_NONE},
    {RSX_INDEX_ARRAY_ADDRESS, RSX_RULE_FIELD, RSX_FIELD(index_array_address), G_NONE},
    {RSX_INDEX_ARRAY_DMA, RSX_RULE_FIELD, RSX_FIELD(index_array_dma), G_NONE},
    {RSX_RESTART_INDEX_ENABLE, RSX_RULE_BOOL, RSX_FIELD(restart_index_enable), G_NONE},
    {RSX_RESTART_INDEX, RSX_RULE_FIELD, RSX_FIELD(restart_index), G_NONE},
    {RSX_TRANSFORM_CONSTANT_LOAD, RSX_RULE_FIELD, RSX_FIELD(const_load), G_NONE},
    {RSX_VERTEX_OUTPUT_MASK, RSX_RULE_FIELD, RSX_FIELD(vertex_output_mask), G_NONE},
    {RSX_FREQUENCY_DIVIDER_OP, RSX_RULE_FIELD, RSX_FIELD(frequency_divider_op), G_NONE},
};

// Registers with code of their own: single methods, then ranges (end inclusive).
constexpr uint32_t kCodedMethods[] = {RSX_SEMAPHORE_OFFSET, RSX_BACKEND_RELEASE,        RSX_TEXTURE_RELEASE,
                                      RSX_SHADER_PROGRAM,   RSX_TRANSFORM_PROGRAM_LOAD, RSX_TRANSFORM_PROGRAM_START,
                                      RSX_SET_REFERENCE,    RSX_BEGIN_END,              RSX_DRAW_ARRAYS,
                                      RSX_DRAW_INDEX_ARRAY, RSX_CLEAR_SURFACE};
struct Range {
    uint32_t first, last;
};
// rsx_method_code needs a case for each of these words; one listed here without a case there
// answers -1.
constexpr Range kCodedRanges[] = {{RSX_TEXTURE, RSX_TEXTURE_LAST},
                                  {RSX_TEXTURE_CONTROL3, RSX_TEXTURE_CONTROL3_LAST},
                                  {RSX_VERTEX_TEXTURE, RSX_VERTEX_TEXTURE_LAST},
                                  {RSX_VERTEX_ARRAY_FORMAT, RSX_VERTEX_ARRAY_FORMAT_LAST},
                                  {RSX_TRANSFORM_PROGRAM, RSX_TRANSFORM_PROGRAM_LAST}};

constexpr uint16_t field_word(uint16_t field, uint32_t word) { return static_cast<uint16_t>(field + 4 * word); }

// Fills the table in passes; where two name the same word, the later one wins. It runs during
// compilation, so a method at or past RSX_METHOD_WORDS * 4 fails the build instead of writing
// outside the array.
constexpr std::array<RsxMethodRule, RSX_METHOD_WORDS> build_rules() {
    // Leaves each word as RSX_RULE_NONE, the zero kind, so a method that no pass lists answers -1.
    std::array<RsxMethodRule, RSX_METHOD_WORDS> t{};
    for (const Register& r : kRegisters) t[r.method / 4] = {r.kind, r.group, true, r.field};
    // Not exact, so unaligned methods get through as well; the single cases in rsx_method_code
    // match only the aligned number and the rest fall to its default.
    for (uint32_t m : kCodedMethods) t[m / 4] = {RSX_RULE_CODE, G_NONE, false, 0};
    for (const Range& r : kCodedRanges)
        for (uint32_t m = r.first; m <= r.last; m += 4) t[m / 4] = {RSX_RULE_CODE, G_NONE, false, 0};
    // Only these are transform constants; the words after them are other registers.
    for (uint32_t m = RSX_TRANSFORM_CONSTANT; m <= RSX_TRANSFORM_CONSTANT_LAST; m += 4)
        t[m / 4] = {RSX_RULE_CONSTANT, G_NONE, false, 0};
    // Lanes and records reached by any method in their words.
    for (uint32_t i = 0; i < RSX_ATTRIBUTES; i++) {
        // Skips i whole records, then adds the member's place within the record.
        uint16_t offset = RSX_FIELD(vertex_arrays) + i * sizeof(RsxVertexArray) + offsetof(RsxVertexArray, offset);
        t[RSX_VERTEX_ARRAY_OFFSET / 4 + i] = {RSX_RULE_FIELD, G_ARRAYS, false, offset};
    }
    // Four lanes per attribute in one run: lane 5 is component 1 of attribute 1, 20 bytes into
    // immediate_attrs. The value's bits go into the float unconverted.
    for (uint32_t lane = 0; lane < RSX_ATTRIBUTES * 4; lane++)
        t[RSX_VERTEX_DATA4F / 4 + lane] = {RSX_RULE_FIELD, G_NONE, false, field_word(RSX_FIELD(immediate_attrs), lane)};
    // Stored without marking G_VIEWPORT, so these words alone do not cause a set_viewport call at
    // the next BEGIN_END.
    for (uint32_t lane = 0; lane < 4; lane++) {
        t[RSX_VIEWPORT_OFFSET / 4 + lane] = {RSX_RULE_FIELD, G_NONE, false, field_word(RSX_FIELD(viewport_offset), lane)};
        t[RSX_VIEWPORT_SCALE / 4 + lane] = {RSX_RULE_FIELD, G_NONE, false, field_word(RSX_FIELD(viewport_scale), lane)};
    }
    return t;
}

} // namespace

// A compile-time constant, so it is complete before any dynamic initialiser could apply a method.
// The extern declaration in method_decode.h gives it external linkage.
constexpr std::array<RsxMethodRule, RSX_METHOD_WORDS> rsx_method_rules = build_rules();

#undef RSX_FIELD
