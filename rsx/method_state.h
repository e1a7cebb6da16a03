#pragma once
// The classic method processor: the 3D methods the walker decodes update one host record of draw
// state, each state group with a dirty word; at each BEGIN_END with a primitive the dirty groups
// go to the installed renderer through its table of operations, and draws and clears go at once.
#include <cstdint>

// Method addresses of the 3D engine (byte offsets of its registers).
enum RsxMethod : uint32_t {
    RSX_SET_OBJECT = 0x0000,
    RSX_SET_REFERENCE = 0x0050,
    RSX_FIFO_SEMAPHORE_OFFSET = 0x0064,
    RSX_FIFO_SEMAPHORE_ACQUIRE = 0x0068,
    RSX_FIFO_SEMAPHORE_RELEASE = 0x006C,
    RSX_SURFACE_CLIP_H = 0x0200,
    RSX_SURFACE_CLIP_V = 0x0204,
    RSX_SURFACE_FORMAT = 0x0208,
    RSX_SURFACE_PITCH_A = 0x020C,
    RSX_SURFACE_COLOR_A = 0x0210,
    RSX_SURFACE_ZETA = 0x0214,
    RSX_SURFACE_COLOR_B = 0x0218,
    RSX_SURFACE_PITCH_B = 0x021C,
    RSX_SURFACE_TARGET = 0x0220,
    RSX_SURFACE_PITCH_Z = 0x022C,
    RSX_SURFACE_PITCH_C = 0x0280,
    RSX_SURFACE_PITCH_D = 0x0284,
    RSX_SURFACE_COLOR_C = 0x0288,
    RSX_SURFACE_COLOR_D = 0x028C,
    RSX_ALPHA_TEST_ENABLE = 0x0304,
    RSX_ALPHA_FUNC = 0x0308,
    RSX_ALPHA_REF = 0x030C,
    RSX_BLEND_ENABLE = 0x0310,
    RSX_BLEND_SFACTOR = 0x0314,
    RSX_BLEND_DFACTOR = 0x0318,
    RSX_BLEND_EQUATION = 0x0320,
    RSX_COLOR_MASK = 0x0324,
    RSX_STENCIL_TEST_ENABLE = 0x0328,
    RSX_STENCIL_FUNC = 0x0330,
    RSX_STENCIL_REF = 0x0334,
    RSX_STENCIL_MASK = 0x0338,
    RSX_STENCIL_OP_FAIL = 0x033C,
    RSX_STENCIL_OP_ZFAIL = 0x0340,
    RSX_STENCIL_OP_ZPASS = 0x0344,
    RSX_SCISSOR_H = 0x08C0,
    RSX_SCISSOR_V = 0x08C4,
    RSX_SHADER_PROGRAM = 0x08E4,
    RSX_VERTEX_TEXTURE = 0x0900,  // 4 units of 32 bytes
    RSX_VERTEX_TEXTURE_LAST = 0x097C,
    RSX_VIEWPORT_H = 0x0A00,
    RSX_VIEWPORT_V = 0x0A04,
    RSX_VIEWPORT_OFFSET = 0x0A20,  // 4 floats
    RSX_VIEWPORT_SCALE = 0x0A30,   // 4 floats
    RSX_DEPTH_FUNC = 0x0A6C,
    RSX_DEPTH_MASK = 0x0A70,
    RSX_DEPTH_TEST_ENABLE = 0x0A74,
    RSX_TRANSFORM_PROGRAM = 0x0B80,  // 32 data words
    RSX_TRANSFORM_PROGRAM_LAST = 0x0BFC,
    RSX_VERTEX_ARRAY_OFFSET = 0x1680,
    RSX_VERTEX_ARRAY_FORMAT = 0x1740,
    RSX_VERTEX_ARRAY_FORMAT_LAST = 0x177C,
    RSX_GET_REPORT = 0x1800,
    RSX_BEGIN_END = 0x1808,
    RSX_DRAW_ARRAYS = 0x1814,
    RSX_INDEX_ARRAY_ADDRESS = 0x181C,
    RSX_INDEX_ARRAY_DMA = 0x1820,
    RSX_DRAW_INDEX_ARRAY = 0x1824,
    RSX_CULL_FACE = 0x1830,
    RSX_FRONT_FACE = 0x1834,
    RSX_CULL_FACE_ENABLE = 0x183C,
    RSX_TEXTURE_CONTROL3 = 0x1840,  // 16 units of 4 bytes
    RSX_TEXTURE_CONTROL3_LAST = 0x187C,
    RSX_TEXTURE = 0x1A00,  // 16 units of 32 bytes
    RSX_TEXTURE_LAST = 0x1BFC,
    RSX_VERTEX_DATA4F = 0x1C00,     // 16 attributes of 4 floats
    RSX_SHADER_CONTROL = 0x1D60,
    RSX_SEMAPHORE_OFFSET = 0x1D6C,
    RSX_BACKEND_RELEASE = 0x1D70,
    RSX_TEXTURE_RELEASE = 0x1D74,
    RSX_ZSTENCIL_CLEAR_VALUE = 0x1D8C,
    RSX_COLOR_CLEAR_VALUE = 0x1D90,
    RSX_CLEAR_SURFACE = 0x1D94,
    RSX_RESTART_INDEX_ENABLE = 0x1DAC,
    RSX_RESTART_INDEX = 0x1DB0,
    RSX_TRANSFORM_PROGRAM_LOAD = 0x1E9C,
    RSX_TRANSFORM_PROGRAM_START = 0x1EA0,
    RSX_TRANSFORM_CONSTANT_LOAD = 0x1EFC,
    RSX_TRANSFORM_CONSTANT = 0x1F00,  // 8 constants of 4 words
    RSX_TRANSFORM_CONSTANT_LAST = 0x1F7C,  // the words after it are other registers
    RSX_FREQUENCY_DIVIDER_OP = 0x1FC0,
    RSX_VERTEX_OUTPUT_MASK = 0x1FF4,
};

constexpr uint32_t RSX_FRAGMENT_UNITS = 16;
constexpr uint32_t RSX_VERTEX_UNITS = 4;
constexpr uint32_t RSX_ATTRIBUTES = 16;
constexpr uint32_t RSX_CONSTANTS = 512;
constexpr uint32_t RSX_VP_UCODE_BYTES = 16384;

struct RsxTextureRecord {
    uint32_t offset, format, address, control0, control1, filter, image_rect, border_color, control3, dirty;
};

struct RsxVertexArray {
    uint32_t format_raw, offset, stride, size, type, frequency, enabled;
};

struct RsxMethodState {
    // Surface.
    uint32_t surface_format;
    uint32_t color_offset[4], color_pitch[4];
    uint32_t zeta_offset, zeta_pitch;
    uint32_t clip_x, clip_y, clip_width, clip_height;
    uint32_t color_target;
    // Viewport and its depth range, which no method changes.
    uint32_t viewport_x, viewport_y, viewport_width, viewport_height;
    float depth_near, depth_far;
    uint32_t scissor_x, scissor_y, scissor_width, scissor_height;
    uint32_t color_clear_value, zstencil_clear_value;
    uint32_t blend_enable, blend_sfactor, blend_dfactor, blend_equation;
    uint32_t depth_test_enable, depth_func, depth_mask;
    uint32_t stencil_test_enable, stencil_func, stencil_ref, stencil_mask;
    uint32_t stencil_op_fail, stencil_op_zfail, stencil_op_zpass;
    uint32_t cull_face_enable, cull_face, front_face;
    uint32_t color_mask, color_mask_dirty;
    uint32_t alpha_test_enable, alpha_func, alpha_ref, alpha_dirty;
    RsxTextureRecord textures[RSX_FRAGMENT_UNITS + RSX_VERTEX_UNITS];  // fragment units, then vertex
    RsxVertexArray vertex_arrays[RSX_ATTRIBUTES];
    float immediate_attrs[RSX_ATTRIBUTES][4];
    uint32_t frequency_divider_op;
    uint32_t primitive, in_begin, begin_count, index_array_address, index_array_dma;
    uint32_t restart_index_enable, restart_index;
    float viewport_offset[4], viewport_scale[4];
    uint32_t shader_program, shader_control, fp_address, vertex_output_mask, vp_load, vp_start, const_load;
    uint32_t shader_dirty;
    uint32_t constants[RSX_CONSTANTS][4];
    uint32_t const_min, const_max, const_range_valid;
    uint32_t vp_ucode[RSX_VP_UCODE_BYTES / 4];  // host-order words as uploaded
    uint64_t vp_upload_cursor;                   // byte position; a large load slot lies past the end
    uint32_t vp_ucode_bytes, vp_changed;
    uint32_t vp_generation;  // +1 at every program word and start change: renderers key on it
    // Dirty words.
    uint32_t surface_dirty, viewport_dirty, blend_dirty, depth_dirty, stencil_dirty, textures_dirty,
        vertex_arrays_dirty;
};

// The renderer's table: slot 0 its context, slots 1-17 operations, any of which may be null.
// Every operation gets the context first; state pointers may be kept and read later.
struct RsxBackendOps {
    void* user_data;
    int (*init)(void* context, uint32_t width, uint32_t height);
    void (*shutdown)(void* context);
    void (*begin_frame)(void* context);
    void (*end_frame)(void* context);
    void (*present)(void* context);
    void (*set_render_target)(void* context, const RsxMethodState* state);
    void (*set_viewport)(void* context, const RsxMethodState* state);
    void (*set_blend)(void* context, const RsxMethodState* state);
    void (*set_depth_stencil)(void* context, const RsxMethodState* state);
    void (*set_color_mask)(void* context, const RsxMethodState* state);
    void (*set_alpha_test)(void* context, const RsxMethodState* state);
    void (*set_shader)(void* context, const RsxMethodState* state);
    void (*set_vertex_attribs)(void* context, const RsxMethodState* state);
    void (*clear)(void* context, uint32_t mask, uint32_t colour, float depth, uint32_t stencil);
    void (*draw_arrays)(void* context, uint32_t primitive, uint32_t first, uint32_t count);
    void (*draw_indexed)(void* context, uint32_t primitive, uint32_t first, uint32_t count);
    void (*bind_texture)(void* context, uint32_t unit, const RsxTextureRecord* record);
};
static_assert(sizeof(RsxBackendOps) == 18 * sizeof(void*), "18 pointer-sized slots");

// The processor's two process-wide words: the last back-end semaphore offset and the last
// SET_REFERENCE value (the walker reads it right after passing 0x50).
extern uint32_t rsx_semaphore_offset;
extern uint32_t rsx_ref_value;

void rsx_method_state_init(RsxMethodState* state);
// Installs the renderer's table (replacing any earlier one); nothing is called now.
void rsx_set_backend_ops(const RsxBackendOps* ops);

// rsx_process_method(state, method, value) applies one method: 0 when the address is handled (a
// dropped bounded write included), -1 else. Defined inline with the decode.
#include "rsx/method_decode.h"
