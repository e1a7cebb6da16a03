#include "live_draw/programs.h"

#include <cstdio>
#include <cstring>

#include "live_draw/draw_identity.h"
#include "rsx/fp_analysis.h"
#include "rsx/fp_decode.h"
#include "rsx/fp_patches.h"
#include "rsx/fp_translate.h"
#include "rsx/shader_types.h"
#include "rsx/vp_translate.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kFpOpcodeShift = 24, kFpOpcodeMask = 0x3F;

bool empty_program(uint32_t first) {
    return (first & 1) && ((first >> kFpOpcodeShift) & kFpOpcodeMask) == FP_NOP;
}

constexpr uint64_t kSlotMix = 0x39B97F4A7C15ull;
constexpr uint32_t kProbe = 16;

// The largest window from `offset` that resolves, halving from the search size.
const uint8_t* window(LdGuestResolver resolve, void* context, uint32_t location, uint32_t offset,
                      uint32_t* size) {
    for (uint32_t n = LD_FP_SEARCH; n >= kProbe; n /= 2)
        if (const void* p = resolve(context, static_cast<int32_t>(location), offset, n)) {
            *size = n;
            return static_cast<const uint8_t*>(p);
        }
    return nullptr;
}

constexpr uint32_t kUnnormalizedBit = 0x40;
constexpr uint32_t kDepthFormatMask = 0x9C, kDepthFormats = 0x90;
constexpr uint32_t kAlphaKillBit = 1u << 2;
constexpr uint32_t kFixedDepthCode = 8, kShadowsOffCode = 16;
constexpr uint32_t kLinear = 2;

EnvSwitch fp_memo_switch{"RSX_FP_MEMO", ENV_NOT_0};
EnvSwitch ctrl_auto_switch{"RSX_FP_CTRL_AUTO", ENV_SET};

} // namespace

bool ld_fp_memo_on() {
    return fp_memo_switch.on();
}
bool ld_fp_ctrl_auto() {
    return ctrl_auto_switch.on();
}

LdVariantMasks ld_variant_masks(const RsxTextureUnits& units, const uint8_t* fp, uint32_t length,
                                bool shadows_off, bool blur_off, LdLiveSurfaceTest live_surface,
                                void* context) {
    LdVariantMasks m{};
    uint32_t reused = blur_off && fp ? shader_fp_texture_reuse_mask(fp, length) : 0;
    for (uint32_t u = 0; u < 16; u++) {
        const RsxTextureInfo& t = units.unit[u];
        if (!t.enabled) continue;
        uint32_t bit = 1u << u;
        if (t.cube_map) m.cube |= bit;
        if (t.width && t.height && (t.format & kUnnormalizedBit)) {
            m.unnormalized |= bit;
            m.size[u][0] = t.width, m.size[u][1] = t.height;
        }
        uint32_t compare = t.address >> 28;
        if (!t.cube_map && (t.format & kDepthFormatMask) == kDepthFormats && compare >= 1 && compare <= 6 &&
            !(t.control0 & kAlphaKillBit)) {
            m.shadow |= bit;
            m.shadow_code[u] =
                (compare | ((t.format & 1) ? 0 : kFixedDepthCode) | (shadows_off ? kShadowsOffCode : 0)) ^
                kFixedDepthCode;
            uint32_t min = t.filter >> 16 & 7, mag = t.filter >> 24 & 7;
            if (min == kLinear || ((min & 4) && !(min & 1)) || mag == kLinear) m.linear_shadow |= bit;
        }
        if (blur_off && !t.cube_map && (reused & bit) && live_surface &&
            live_surface(context, t.in_main, t.offset))
            m.tap |= bit;
    }
    return m;
}

bool ld_translate_programs(const RsxRegisterState* s, const LdFragmentProgram& fp, const LdVariantMasks& m,
                           const LdTranslateInputs& in, LdProgramTexts* out) {
    out->vs_ok = out->ps_ok = false;
    shader_vp_set_start(in.vp_start);
    const uint32_t* words = s->vp_ucode[in.vp_start < RSX_VP_INSTRUCTIONS ? in.vp_start : 0];
    uint32_t vp_bytes = 16 * in.vp_count;
    uint32_t vs = in.vp_inputs ? shader_vp_to_hlsl_inputs(words, vp_bytes, in.vtex_mask, in.attr_mask,
                                                          out->vs, sizeof out->vs)
                               : shader_vp_to_hlsl_at(words, vp_bytes, in.vtex_mask, out->vs, sizeof out->vs);
    if (vs < 1) return false;
    out->vs_ok = true;
    uint32_t cap = sizeof out->ps;
    if (in.buffered) {
        uint32_t count = 0;
        uint32_t n =
            shader_fp_to_hlsl_consts(fp.bytes, fp.length, in.shader_control, m.cube, out->ps, cap, &count);
        if (n < 1 || count != in.constants) return false;
        if (in.alpha_test && shader_fp_alpha_test_uniform(out->ps, cap, in.alpha_func) < 0) return false;
    } else {
        if (shader_fp_to_hlsl_cube(fp.bytes, fp.length, in.shader_control, m.cube, out->ps, cap) < 1)
            return false;
        if (in.alpha_test && shader_fp_alpha_test_const(out->ps, cap, in.alpha_func, in.alpha_ref) < 0)
            return false;
    }
    if (shader_fp_patch_unnormalized(out->ps, cap, m.unnormalized, m.size, m.cube) < 0) return false;
    if (shader_fp_patch_shadow(out->ps, cap, m.shadow, m.shadow_code, m.linear_shadow, m.cube) < 0)
        return false;
    if (m.tap && shader_fp_patch_taps(out->ps, cap, m.tap, m.cube) < 0) return false;
    out->ps_ok = true;
    return true;
}

uint32_t ld_fp_memo_slot(uint32_t location, uint32_t offset) {
    return static_cast<uint32_t>((((uint64_t{offset} * 2) | location) * kSlotMix >> 40) &
                                 (LD_FP_MEMO_SLOTS - 1));
}

LdFpResult ld_fragment_program(const RsxRegisterState* s, LdGuestResolver resolve, void* context,
                               LdFpMemo* memo, LdFragmentProgram* out) {
    *out = {};
    uint32_t in_main = 0;
    out->offset = rsx_state_fp_address(s, &in_main);
    out->location = in_main;
    if (!resolve || !resolve(context, static_cast<int32_t>(in_main), out->offset, kProbe))
        return LD_FP_UNRESOLVED;
    FpMemoEntry* e = memo ? &memo->slots[ld_fp_memo_slot(out->location, out->offset)] : nullptr;
    if (e && e->valid && e->location == out->location && e->offset == out->offset) {
        const void* now = resolve(context, static_cast<int32_t>(in_main), out->offset, e->length);
        if (now && !std::memcmp(now, e->bytes, e->length)) {
            memo->hits++;
            out->memo_hit = true;
            out->length = e->length;
            out->bytes = static_cast<const uint8_t*>(now);
            out->constants = e->constants;
            out->values = e->values;
            out->hash = e->hash;
            out->texture_mask = e->texture_mask;
            return LD_FP_OK;
        }
    }
    if (memo) memo->misses++;
    uint32_t size = 0;
    const uint8_t* w = window(resolve, context, out->location, out->offset, &size);
    // A program whose first instruction is an END doing nothing draws nothing the guest meant: it
    // reads as empty. One that does its work in that instruction is a program of one instruction.
    out->length = w && !empty_program(shader_fp_word(w)) ? shader_fp_length(w, size) : 0;
    if (!out->length) return LD_FP_EMPTY;
    out->bytes = static_cast<const uint8_t*>(
        resolve(context, static_cast<int32_t>(in_main), out->offset, out->length));
    if (!out->bytes) return LD_FP_UNMAPPED;
    static FpConstantTable table; // translation thread only; too large for its stack
    uint32_t n = shader_fp_constants(out->bytes, out->length, &table);
    if (n == 0xFFFFFFFF) return LD_FP_CONSTANTS;
    out->constants = n;
    out->values = table.values;
    out->texture_mask = shader_fp_texture_mask(out->bytes, out->length);
    if (memo) {
        out->hash = shader_fp_hash64(out->bytes, out->length, LD_FP_HASH_SEED);
        if (out->length <= LD_FP_MEMO_BYTES && n <= LD_FP_MEMO_CONSTANTS && out->hash) {
            *e = {1, out->location, out->offset, out->length, n, out->hash, out->texture_mask, {}, {}};
            std::memcpy(e->values, table.values, sizeof e->values[0] * n);
            std::memcpy(e->bytes, out->bytes, out->length);
        }
    }
    return LD_FP_OK;
}

void ld_fp_empty_report(const RsxRegisterState* s, LdGuestResolver resolve, void* context,
                        std::atomic<bool>* once) {
    uint32_t in_main = 0;
    uint32_t offset = rsx_state_fp_address(s, &in_main);
    uint32_t words[4] = {};
    const void* head = resolve ? resolve(context, static_cast<int32_t>(in_main), offset, kProbe) : nullptr;
    if (head)
        for (uint32_t i = 0; i < 4; i++)
            words[i] = shader_fp_word(static_cast<const uint8_t*>(head) + 4 * i);
    char text[256];
    std::snprintf(text, sizeof text,
                  "fragment program size reads as zero: reg=0x%08X -> loc=%u off=0x%08X, first words %08X "
                  "%08X %08X %08X",
                  s->regs[RSX_RAW_FP_ADDRESS / 4], in_main, offset, words[0], words[1], words[2], words[3]);
    if (!ld_pso_bail_note(once, text)) return;
    const auto* all = resolve ? static_cast<const uint8_t*>(
                                    resolve(context, static_cast<int32_t>(in_main), offset, LD_FP_SEARCH))
                              : nullptr;
    if (!all) {
        std::fprintf(stderr, "[pso-bail]   (64 KB window not mapped)\n");
        return;
    }
    uint32_t first = 0;
    while (first < LD_FP_SEARCH && !all[first])
        first++;
    if (first == LD_FP_SEARCH)
        std::fprintf(stderr,
                     "[pso-bail]   64 KB from here is entirely zero -- nothing ever wrote this buffer\n");
    else
        std::fprintf(
            stderr,
            "[pso-bail]   first non-zero byte at +0x%X -- the region is populated, the offset is wrong\n",
            first);
}

uint64_t ld_program_hash(uint64_t vp_hash, bool buffered, uint64_t fp_hash, const uint8_t* bytes,
                         uint32_t length) {
    if (!buffered) return ld_fnv1a(vp_hash, bytes, length);
    if (!fp_hash) return 0;
    uint8_t le[8];
    for (int i = 0; i < 8; i++)
        le[i] = static_cast<uint8_t>(fp_hash >> (8 * i));
    return ld_fnv1a(vp_hash, le, sizeof le);
}

uint32_t ld_ps_constants_size(uint32_t n) {
    return ((n ? n : 1) + 1) * 16;
}

bool ld_ps_constants_place(PsConstantMemo* memo, bool cache_on, uint32_t generation, uint8_t* ring,
                           uint32_t capacity, uint32_t* ring_offset, const float (*values)[4], uint32_t n,
                           float alpha_ref, uint32_t* offset) {
    uint32_t alpha_bits;
    std::memcpy(&alpha_bits, &alpha_ref, 4);
    bool remembered = n <= LD_FP_MEMO_CONSTANTS;
    if (cache_on && remembered && memo->valid && memo->generation == generation && memo->count == n &&
        memo->alpha_bits == alpha_bits && (!n || !std::memcmp(memo->values, values, 16ull * n))) {
        *offset = memo->offset;
        return true;
    }
    uint32_t size = ld_ps_constants_size(n);
    uint32_t at = 0, rounded = 0;
    if (shader_cb_range_round256(*ring_offset, capacity, size, &at, &rounded) != 1) return false;
    uint8_t* block = ring + at;
    std::memset(block, 0, size);
    if (n) std::memcpy(block, values, 16ull * n);
    std::memcpy(block + (n ? n : 1) * 16, &alpha_ref, 4);
    *ring_offset = at + rounded;
    *offset = at;
    if (remembered) {
        memo->valid = true, memo->generation = generation, memo->offset = at, memo->count = n;
        if (n) std::memcpy(memo->values, values, 16ull * n);
        memo->alpha_bits = alpha_bits;
    }
    return true;
}

PostTransform ld_post_transform(const RsxViewportInfo& v, uint32_t w, uint32_t h) {
    PostTransform t{{1, 1, 1, 0}, {0, 0, 0, 0}};
    if (v.scale[0] == 0 && v.offset[0] == 0) return t;
    float hw = static_cast<float>(w) / 2, hh = static_cast<float>(h) / 2;
    t.posscale[0] = v.scale[0] / hw;
    t.posscale[1] = -v.scale[1] / hh;
    t.posscale[2] = v.scale[2];
    t.posoffset[0] = (v.offset[0] - hw) / hw;
    t.posoffset[1] = -(v.offset[1] - hh) / hh;
    t.posoffset[2] = v.offset[2];
    return t;
}
