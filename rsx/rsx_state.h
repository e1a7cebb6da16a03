#pragma once
// The live-draw renderer's image of the RSX method registers of all eight subchannels, fed by the
// walker, and the eight callbacks its dispatcher fires where the RSX would act: BEGIN_END, the
// draws, CLEAR_SURFACE and the flips of subchannel 7. Program and constant uploads go into arrays
// with change counters; immediate-mode vertices are collected and drawn as inline vertices.
// Method addresses here are "raw": subchannel in bits 13-15, byte offset in bits 0-12.
#include <cstdint>

#include "rsx/method_state.h" // RSX_ATTRIBUTES
#include "rsx/state_groups.h" // RSX_REGISTER_WORDS

constexpr uint32_t RSX_VP_INSTRUCTIONS = 544;
constexpr uint32_t RSX_VP_CONSTANTS = 512;
constexpr uint32_t RSX_INLINE_BYTES = 65536;
constexpr uint32_t RSX_IMM_VERTICES = 256;

// Raw addresses the dispatcher acts on.
enum RsxRawMethod : uint32_t {
    RSX_RAW_COLOR_MASK = 0x324,
    RSX_RAW_FP_ADDRESS = 0x8E4,
    RSX_RAW_VIEWPORT_X = 0xA00,
    RSX_RAW_VIEWPORT_Y = 0xA04,
    RSX_RAW_VIEWPORT_OFFSET = 0xA20,
    RSX_RAW_VIEWPORT_SCALE = 0xA30,
    RSX_RAW_SCALED_4S = 0xA80,
    RSX_RAW_PROGRAM = 0xB80,
    RSX_RAW_3F = 0x1500,
    RSX_RAW_ARRAY_OFFSET = 0x1680,
    RSX_RAW_VERTEX_BASE_OFFSET = 0x1738,
    RSX_RAW_VERTEX_BASE_INDEX = 0x173C,
    RSX_RAW_ARRAY_FORMAT = 0x1740,
    RSX_RAW_BEGIN_END = 0x1808,
    RSX_RAW_DRAW_ARRAYS = 0x1814,
    RSX_RAW_INLINE_ARRAY = 0x1818,
    RSX_RAW_INDEX_ADDRESS = 0x181C,
    RSX_RAW_INDEX_FORMAT = 0x1820,
    RSX_RAW_DRAW_INDEX_ARRAY = 0x1824,
    RSX_RAW_FRONT_FACE = 0x1834,
    RSX_RAW_2F = 0x1880,
    RSX_RAW_2S = 0x1900,
    RSX_RAW_4UB = 0x1940,
    RSX_RAW_4S = 0x1980,
    RSX_RAW_4F = 0x1C00,
    RSX_RAW_SHADER_CONTROL = 0x1D60,
    RSX_RAW_ZSTENCIL_CLEAR = 0x1D8C,
    RSX_RAW_COLOR_CLEAR = 0x1D90,
    RSX_RAW_CLEAR_SURFACE = 0x1D94,
    RSX_RAW_RESTART_ENABLE = 0x1DAC,
    RSX_RAW_RESTART_INDEX = 0x1DB0,
    RSX_RAW_1F = 0x1E40,
    RSX_RAW_PROGRAM_LOAD = 0x1E9C,
    RSX_RAW_PROGRAM_START = 0x1EA0,
    RSX_RAW_CONSTANT_LOAD = 0x1EFC,
    RSX_RAW_CONSTANT = 0x1F00,
    RSX_RAW_FREQUENCY_OP = 0x1FC0,
    RSX_RAW_FLIP_A = 0xE920,
    RSX_RAW_FLIP_B = 0xE924,
    RSX_RAW_FLIP_C = 0xE944,
    RSX_RAW_END = 0x10000,
};

struct RsxRegisterState;

// Eight slots; any operation may be null. Each gets the context first.
struct RsxRendererCallbacks {
    void* context;
    void (*clear)(void* context, RsxRegisterState* state, uint32_t value);
    void (*begin)(void* context, RsxRegisterState* state, uint32_t primitive);
    void (*end)(void* context, RsxRegisterState* state);
    void (*draw_arrays)(void* context, RsxRegisterState* state, uint32_t first, uint32_t count);
    void (*draw_index_array)(void* context, RsxRegisterState* state, uint32_t first, uint32_t count);
    void (*inline_data)(void* context, RsxRegisterState* state, const uint8_t* data, uint32_t bytes);
    void (*flip)(void* context, RsxRegisterState* state, uint32_t value);
};

struct RsxRegisterState {
    uint32_t regs[RSX_REGISTER_WORDS];
    uint32_t vp_ucode[RSX_VP_INSTRUCTIONS][4];
    uint32_t vp_constants[RSX_VP_CONSTANTS][4];
    uint32_t const_writes;
    uint32_t vp_changes;
    RsxRendererCallbacks callbacks;
    uint32_t in_begin, primitive, inline_len, inline_overflows;
    uint32_t reg_writes[RSX_REGISTER_WORDS];
    // Per group, the stores that changed a value in it (a rewrite of the value held changes
    // nothing). Zero after init: a reader keeping results across an init forgets them there.
    uint64_t group_changes[RSX_GROUPS];
    uint8_t inline_buf[RSX_INLINE_BYTES];
    float imm_current[RSX_ATTRIBUTES][4];
    uint32_t imm_mask, imm_lanes, imm_count, imm_overflows, draws_in_begin;
    float imm_vertices[RSX_IMM_VERTICES][RSX_ATTRIBUTES][4];
};

struct RsxSurfaceInfo {
    uint32_t color_format, depth_format, surface_type, clip_x, clip_y, clip_width, clip_height;
    uint32_t color_offset[4], color_pitch[4], color_in_main[4];
    uint32_t color_target, zeta_offset, zeta_pitch, zeta_in_main;
};
static_assert(sizeof(RsxSurfaceInfo) == 23 * 4);

struct RsxViewportInfo {
    uint32_t x, y, width, height;
    float scale[4], offset[4];
};

struct RsxVertexArrayInfo {
    uint32_t type, size, stride, frequency, offset, location;
};

struct RsxTextureInfo {
    uint32_t enabled, offset, in_main, format, dimension, cube_map, mipmaps, width, height, pitch, depth,
        address, control1, filter, control0, border_color;
};
static_assert(sizeof(RsxTextureInfo) == 16 * 4);

// The sixteen fragment texture units as a draw reads them once: a unit not enabled is all zero.
struct RsxTextureUnits {
    RsxTextureInfo unit[16];
    uint32_t enabled; // mask
};

struct RsxVertexTextureInfo {
    uint32_t enabled, offset, in_main, format, dimension, cube_map, mipmaps, width, height, pitch, depth,
        address, filter, control0, border_color;
};
static_assert(sizeof(RsxVertexTextureInfo) == 15 * 4);

struct RsxIndexArrayInfo {
    uint32_t address, location, is_32bit;
};

void rsx_state_init(RsxRegisterState* state, const RsxRendererCallbacks* callbacks);
void rsx_dispatch_method(RsxRegisterState* state, uint32_t raw, uint32_t value);
// A run of one header's data words, still in guest (big-endian) byte order.
void rsx_dispatch_block(RsxRegisterState* state, uint32_t raw, bool increment, const uint32_t* words,
                        uint32_t count);
// The bulk store of a run of one class: plain registers (0), program data (1), constants (2).
void rsx_store_register_run(RsxRegisterState* state, uint32_t index, uint8_t cls, const uint32_t* words,
                            uint32_t count);
void rsx_set_vertex_attr(RsxRegisterState* state, uint32_t attr, bool keep, uint32_t words_per_vertex,
                         const float* values, uint32_t first_lane, uint32_t lane_count,
                         uint32_t first_default_lane);
void rsx_draw_immediate(RsxRegisterState* state);

// Accessors: records filled completely, zero for an index out of range.
uint32_t rsx_state_clear_color(const RsxRegisterState* s);
uint32_t rsx_state_zstencil_clear(const RsxRegisterState* s);
RsxSurfaceInfo rsx_state_surface(const RsxRegisterState* s);
RsxViewportInfo rsx_state_viewport(const RsxRegisterState* s);
// Inline: the vertex fetch reads all sixteen arrays for every draw.
inline RsxVertexArrayInfo rsx_state_vertex_array(const RsxRegisterState* s, uint32_t i) {
    if (i >= RSX_ATTRIBUTES) return {};
    const uint32_t format = s->regs[RSX_RAW_ARRAY_FORMAT / 4 + i], offset = s->regs[RSX_RAW_ARRAY_OFFSET / 4 + i];
    return {format & 7, (format >> 4) & 0xF, (format >> 8) & 0xFF, format >> 16, offset & 0x7FFFFFFF, offset >> 31};
}
RsxTextureInfo rsx_state_texture(const RsxRegisterState* s, uint32_t i);
void rsx_state_textures(const RsxRegisterState* s, RsxTextureUnits* out);
RsxVertexTextureInfo rsx_state_vertex_texture(const RsxRegisterState* s, uint32_t i);
uint32_t rsx_state_vertex_base_offset(const RsxRegisterState* s);
uint32_t rsx_state_vertex_base_index(const RsxRegisterState* s);
uint32_t rsx_state_fp_address(const RsxRegisterState* s, uint32_t* in_main);
uint32_t rsx_state_shader_control(const RsxRegisterState* s);
uint32_t rsx_state_vp_start(const RsxRegisterState* s);
uint32_t rsx_state_restart_active(const RsxRegisterState* s, bool indices_32bit);
uint32_t rsx_state_restart_index(const RsxRegisterState* s);
// An attribute's register value; all four words zero read as (0, 0, 0, 1).
inline void rsx_state_vertex_attr_value(const RsxRegisterState* s, uint32_t i, float out[4]) {
    const uint32_t* w = i < RSX_ATTRIBUTES ? &s->regs[RSX_RAW_4F / 4 + 4 * i] : nullptr;
    if (!w || (w[0] | w[1] | w[2] | w[3]) == 0) {
        out[0] = out[1] = out[2] = 0.0f;
        out[3] = 1.0f;
        return;
    }
    __builtin_memcpy(out, w, 4 * sizeof(float));
}
RsxIndexArrayInfo rsx_state_index_array(const RsxRegisterState* s);
