// Accessors of the register state: register words decoded into small records.
#include <bit>

#include "rsx/gcm_state.h"
#include "rsx/rsx_state.h"

namespace {

// These counts bound the unit index in the accessors below; an index at or past them yields an
// all-zero record.
constexpr uint32_t kTextures = 16, kVertexTextures = 4;
constexpr uint32_t kTextureControl0 = 0xC, kTextureEnabledShift = 31;
// Register addresses are in bytes. A unit's block is 32 bytes, or eight words, so fragment unit 3
// starts at 0x1A00 + 0x60 = 0x1A60. The fragment units' control3 words sit apart, one word per
// unit from 0x1840.
constexpr uint32_t kTextureBase = 0x1A00, kTextureControl3 = 0x1840, kVertexTextureBase = 0x900,
                   kUnitStride = 32;
constexpr uint32_t kLocationMainBits = 2;

// `raw` is a byte address and the array holds words, hence the division. Nothing checks the range
// here, so callers must pass an address inside the register array.
uint32_t reg(const RsxRegisterState* s, uint32_t raw) {
    return s->regs[raw / 4];
}
uint32_t lo16(uint32_t v) {
    return v & 0xFFFF;
}
uint32_t hi16(uint32_t v) {
    return v >> 16;
}
// Compares the whole word with the location handle, unlike texture formats and the fragment
// program address, which carry the location in their low two bits.
uint32_t is_main(const RsxRegisterState* s, uint32_t raw) {
    return reg(s, raw) == GCM_LOCATION_MAIN ? 1 : 0;
}

// The twelve leading fields that fragment and vertex texture units share. Inlined into each caller:
// the two instantiations compile to one body, and that body inlined into the smaller unit's caller
// reads as an access past its end.
template <typename Info>
[[gnu::always_inline]] inline void texture_common(Info& t, uint32_t offset, uint32_t format, uint32_t rect, uint32_t control0,
                    uint32_t address) {
    t.enabled = control0 >> kTextureEnabledShift;
    t.offset = offset;
    // For example, format 0x000A852A gives main memory (low bits 2), no cube map, dimension 2,
    // format 0x85 and 10 mipmaps.
    t.in_main = (format & 3) == kLocationMainBits ? 1 : 0;
    t.format = (format >> 8) & 0xFF;
    t.dimension = (format >> 4) & 0xF;
    t.cube_map = (format >> 2) & 1;
    t.mipmaps = format >> 16;
    // Width is the upper half: 0x050002D0 is 1280 by 720.
    t.width = rect >> 16;
    t.height = rect & 0xFFFF;
    t.address = address;
}

} // namespace

uint32_t rsx_state_clear_color(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_COLOR_CLEAR);
}
uint32_t rsx_state_zstencil_clear(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_ZSTENCIL_CLEAR);
}

RsxSurfaceInfo rsx_state_surface(const RsxRegisterState* s) {
    RsxSurfaceInfo r{};
    // Three fields share this word: 0x148 splits into colour format 8, depth format 2 and surface
    // type 1.
    uint32_t format = reg(s, 0x208);
    r.color_format = format & 0x1F;
    r.depth_format = (format >> 5) & 7;
    r.surface_type = (format >> 8) & 0xF;
    // The origin is in the low half and the extent in the high half, as in the viewport words.
    r.clip_x = lo16(reg(s, 0x200));
    r.clip_width = hi16(reg(s, 0x200));
    r.clip_y = lo16(reg(s, 0x204));
    r.clip_height = hi16(reg(s, 0x204));
    // The four colour targets' registers are not evenly spaced, so tables list them. Position i
    // must mean the same target in all three.
    const uint32_t offsets[] = {0x210, 0x218, 0x288, 0x28C}, pitches[] = {0x20C, 0x21C, 0x280, 0x284},
                   dmas[] = {0x194, 0x18C, 0x1B4, 0x1B8};
    for (int i = 0; i < 4; i++) {
        r.color_offset[i] = reg(s, offsets[i]);
        r.color_pitch[i] = reg(s, pitches[i]);
        r.color_in_main[i] = is_main(s, dmas[i]);
    }
    r.color_target = reg(s, 0x220);
    r.zeta_offset = reg(s, 0x214);
    r.zeta_pitch = reg(s, 0x22C);
    r.zeta_in_main = is_main(s, 0x198);
    return r;
}

RsxViewportInfo rsx_state_viewport(const RsxRegisterState* s) {
    RsxViewportInfo r{};
    r.x = lo16(reg(s, RSX_RAW_VIEWPORT_X));
    r.width = hi16(reg(s, RSX_RAW_VIEWPORT_X));
    r.y = lo16(reg(s, RSX_RAW_VIEWPORT_Y));
    r.height = hi16(reg(s, RSX_RAW_VIEWPORT_Y));
    for (uint32_t i = 0; i < 4; i++) {
        // The register holds the bits of a float, so they are reinterpreted, not converted:
        // 0x3F800000 becomes 1.0.
        r.scale[i] = std::bit_cast<float>(reg(s, RSX_RAW_VIEWPORT_SCALE + 4 * i));
        r.offset[i] = std::bit_cast<float>(reg(s, RSX_RAW_VIEWPORT_OFFSET + 4 * i));
    }
    return r;
}

RsxTextureInfo rsx_state_texture(const RsxRegisterState* s, uint32_t i) {
    RsxTextureInfo t{};
    if (i >= kTextures) return t;
    uint32_t base = kTextureBase + kUnitStride * i, control3 = reg(s, kTextureControl3 + 4 * i);
    texture_common(t, reg(s, base), reg(s, base + 4), reg(s, base + 0x18), reg(s, base + kTextureControl0),
                   reg(s, base + 8));
    // The low 20 bits are the pitch and the upper 12 the depth: 0x00101400 is pitch 5120, depth 1.
    t.pitch = control3 & 0xFFFFF;
    t.depth = control3 >> 20;
    t.control1 = reg(s, base + 0x10);
    t.filter = reg(s, base + 0x14);
    // Kept whole as well, because the shared part extracts only the enable bit.
    t.control0 = reg(s, base + kTextureControl0);
    t.border_color = reg(s, base + 0x1C);
    return t;
}

// Fills all sixteen slots and builds a mask with bit u set for an enabled unit u; units 0 and 2
// alone give 0x5.
void rsx_state_textures(const RsxRegisterState* s, RsxTextureUnits* out) {
    out->enabled = 0;
    for (uint32_t u = 0; u < kTextures; u++) {
        // The enable bit first: a draw samples few units.
        if (!(reg(s, kTextureBase + kUnitStride * u + kTextureControl0) >> kTextureEnabledShift)) {
            // Clears the slot so that nothing from an earlier call stays in `out`.
            out->unit[u] = {};
            continue;
        }
        out->unit[u] = rsx_state_texture(s, u);
        out->enabled |= 1u << u;
    }
}

RsxVertexTextureInfo rsx_state_vertex_texture(const RsxRegisterState* s, uint32_t i) {
    RsxVertexTextureInfo t{};
    if (i >= kVertexTextures) return t;
    // Vertex units keep control3 inside their own block, at the offset where fragment units have
    // control1.
    uint32_t base = kVertexTextureBase + kUnitStride * i, control3 = reg(s, base + 0x10);
    texture_common(t, reg(s, base), reg(s, base + 4), reg(s, base + 0x18), reg(s, base + kTextureControl0),
                   reg(s, base + 8));
    t.pitch = control3 & 0xFFFFF;
    t.depth = control3 >> 20;
    t.filter = reg(s, base + 0x14);
    t.control0 = reg(s, base + kTextureControl0);
    t.border_color = reg(s, base + 0x1C);
    return t;
}

uint32_t rsx_state_vertex_base_offset(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_VERTEX_BASE_OFFSET);
}
uint32_t rsx_state_vertex_base_index(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_VERTEX_BASE_INDEX);
}

// Returns the address without its two location bits. `in_main` may be null and is only ever set to
// 1, so the caller must zero it first: 0x00123402 returns 0x00123400 and sets it.
uint32_t rsx_state_fp_address(const RsxRegisterState* s, uint32_t* in_main) {
    uint32_t v = reg(s, RSX_RAW_FP_ADDRESS);
    if (in_main && (v & 3) == kLocationMainBits) *in_main = 1;
    return v & ~3u;
}

uint32_t rsx_state_shader_control(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_SHADER_CONTROL);
}
uint32_t rsx_state_vp_start(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_PROGRAM_START);
}

// A 16-bit index can't equal a restart value above 0xFFFF, so restart then counts as off even when
// enabled.
uint32_t rsx_state_restart_active(const RsxRegisterState* s, bool indices_32bit) {
    return reg(s, RSX_RAW_RESTART_ENABLE) && (indices_32bit || reg(s, RSX_RAW_RESTART_INDEX) <= 0xFFFF) ? 1
                                                                                                        : 0;
}
uint32_t rsx_state_restart_index(const RsxRegisterState* s) {
    return reg(s, RSX_RAW_RESTART_INDEX);
}

RsxIndexArrayInfo rsx_state_index_array(const RsxRegisterState* s) {
    uint32_t format = reg(s, RSX_RAW_INDEX_FORMAT);
    // The low four bits are passed on as they stand; the last field is 1 when bits 4 to 11 are all
    // zero.
    return {reg(s, RSX_RAW_INDEX_ADDRESS), format & 0xF, (format & 0xFF0) == 0 ? 1u : 0u};
}
