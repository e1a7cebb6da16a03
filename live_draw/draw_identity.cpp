/*
 * Reduces the register state of a draw to a record of 32 words, then chains the bytes of both
 * shader programs and that record into one 64-bit hash. The hash takes its parts in a fixed order:
 * vertex microcode, fragment program, one shader control bit, record. Changing that order or the
 * record's layout changes the fingerprints. A result of 0 means that a program could not be read.
 * Separately, a scan of translated shader text feeds the texture-mask check, whose atomic counters
 * belong to the caller.
 */
#include "live_draw/draw_identity.h"

#include <cstdio>
#include <cstring>

#include "rsx/fp_analysis.h"
#include "rsx/vp_decode.h"
#include "src/core/process/env.h"

namespace {

// Register byte offsets of the state the record reads.
enum RecordRegister : uint32_t {
    REG_SURFACE_FORMAT = 0x208,
    REG_COLOR_TARGET = 0x220,
    REG_ALPHA_TEST_ENABLE = 0x304,
    REG_ALPHA_FUNC = 0x308,
    REG_ALPHA_REF = 0x30C,
    REG_BLEND_ENABLE = 0x310,
    REG_BLEND_SFACTOR = 0x314,
    REG_BLEND_DFACTOR = 0x318,
    REG_BLEND_EQUATION = 0x320,
    REG_COLOR_MASK = 0x324,
    REG_STENCIL_TEST_ENABLE = 0x328,
    REG_STENCIL_MASK = 0x32C,
    REG_STENCIL_FUNC = 0x330,
    REG_STENCIL_FUNC_MASK = 0x338,
    REG_STENCIL_OP_FAIL = 0x33C,
    REG_STENCIL_OP_ZFAIL = 0x340,
    REG_STENCIL_OP_ZPASS = 0x344,
    REG_TWO_SIDED_STENCIL = 0x348,
    REG_BACK_STENCIL_FUNC = 0x350,
    REG_BACK_STENCIL_OP_FAIL = 0x35C,
    REG_BACK_STENCIL_OP_ZFAIL = 0x360,
    REG_BACK_STENCIL_OP_ZPASS = 0x364,
    REG_DEPTH_FUNC = 0xA6C,
    REG_DEPTH_MASK = 0xA70,
    REG_DEPTH_TEST_ENABLE = 0xA74,
    REG_CULL_FACE = 0x1830,
    REG_FRONT_FACE = 0x1834,
    REG_CULL_FACE_ENABLE = 0x183C,
    REG_SHADER_CONTROL = 0x1D60,
};

constexpr uint32_t kHalfFloatFormat = 11;
constexpr uint32_t kTwoTargets = 0x13, kThreeTargets = 0x17, kFourTargets = 0x1F;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kControlMix = 0x9FFAAC085635BC91ull;
constexpr uint32_t kControlBit = 0x40;
// The fragment program's length is searched in a window that starts at this size and is halved
// until it resolves, down to kFpProbe bytes.
constexpr uint32_t kFpLimit = 65536;
constexpr uint32_t kFpProbe = 16;
constexpr uint32_t kUnits = 16;
constexpr int64_t kLineEvery = 10;

// The enum holds byte offsets while regs is an array of 32-bit words: 0x208 reads word 130.
uint32_t reg(const RsxRegisterState* s, uint32_t offset) {
    return s->regs[offset / 4];
}

EnvSwitch no_depth_switch{"LD_NO_DEPTH", ENV_SET};
EnvSwitch bail_switch{"LD_PSO_DBG", ENV_SET};
EnvSwitch tex_mask_switch{"RSX_FP_TEX_MASK_CHECK", ENV_FIRST_1};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Feeding the result back in as `h` gives the same hash as one run over the joined bytes, which is
// how the fingerprint chains its parts. A size of 0 returns `h` unchanged.
uint64_t ld_fnv1a(uint64_t h, const void* bytes, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < size; i++)
        h = (h ^ p[i]) * kFnvPrime;
    return h;
}

void ld_pso_state_record_of(const RsxRegisterState* s, bool no_depth, PsoStateRecord* out) {
    // Every one of the 32 words is written below: nothing is cleared first.
    static_assert(LD_PSO_BACK_ZPASS + 1 == LD_PSO_STATE_WORDS);
    uint32_t* w = out->w;
    w[LD_PSO_ALPHA_TEST] = reg(s, REG_ALPHA_TEST_ENABLE) & 1;
    w[LD_PSO_ALPHA_FUNC] = reg(s, REG_ALPHA_FUNC);
    w[LD_PSO_ALPHA_REF] = reg(s, REG_ALPHA_REF);
    w[LD_PSO_COLOR_FORMAT] = reg(s, REG_SURFACE_FORMAT) & 0x1F;
    w[LD_PSO_BLEND] = reg(s, REG_BLEND_ENABLE) & 1;
    // Each blend register packs two 16-bit halves, colour low and alpha high: 0x00010302 gives
    // 0x302 for colour and 1 for alpha.
    w[LD_PSO_SRC_COLOR] = reg(s, REG_BLEND_SFACTOR) & 0xFFFF;
    w[LD_PSO_DST_COLOR] = reg(s, REG_BLEND_DFACTOR) & 0xFFFF;
    w[LD_PSO_SRC_ALPHA] = reg(s, REG_BLEND_SFACTOR) >> 16;
    w[LD_PSO_DST_ALPHA] = reg(s, REG_BLEND_DFACTOR) >> 16;
    w[LD_PSO_EQ_COLOR] = reg(s, REG_BLEND_EQUATION) & 0xFFFF;
    w[LD_PSO_EQ_ALPHA] = reg(s, REG_BLEND_EQUATION) >> 16;
    // Only the test word is forced to 0. The depth write and depth function words still follow the
    // registers.
    w[LD_PSO_DEPTH_TEST] = no_depth ? 0 : reg(s, REG_DEPTH_TEST_ENABLE) & 1;
    w[LD_PSO_DEPTH_WRITE] = reg(s, REG_DEPTH_MASK) & 1;
    w[LD_PSO_DEPTH_FUNC] = reg(s, REG_DEPTH_FUNC);
    w[LD_PSO_CULL] = reg(s, REG_CULL_FACE_ENABLE) & 1;
    w[LD_PSO_CULL_FACE] = reg(s, REG_CULL_FACE);
    w[LD_PSO_FRONT_FACE] = reg(s, REG_FRONT_FACE);
    w[LD_PSO_COLOR_MASK] = reg(s, REG_COLOR_MASK);
    // Reads the colour format word back from the record, so it must stay after the line that fills
    // it.
    w[LD_PSO_HALF_FLOAT] = w[LD_PSO_COLOR_FORMAT] == kHalfFloatFormat;
    uint32_t target = reg(s, REG_COLOR_TARGET);
    // The same mapping as ld_color_target_count in draw_targets.cpp. The two must agree, because
    // the draw is dropped unless the surfaces bound match that count.
    w[LD_PSO_TARGETS] = target == kTwoTargets     ? 2
                        : target == kThreeTargets ? 3
                        : target == kFourTargets  ? 4
                                                  : 1;
    w[LD_PSO_STENCIL] = reg(s, REG_STENCIL_TEST_ENABLE) & 1;
    w[LD_PSO_TWO_SIDED] = reg(s, REG_TWO_SIDED_STENCIL) & 1;
    w[LD_PSO_STENCIL_FUNC] = reg(s, REG_STENCIL_FUNC);
    w[LD_PSO_STENCIL_READ] = reg(s, REG_STENCIL_FUNC_MASK) & 0xFF;
    w[LD_PSO_STENCIL_WRITE] = reg(s, REG_STENCIL_MASK) & 0xFF;
    w[LD_PSO_STENCIL_FAIL] = reg(s, REG_STENCIL_OP_FAIL);
    w[LD_PSO_STENCIL_ZFAIL] = reg(s, REG_STENCIL_OP_ZFAIL);
    w[LD_PSO_STENCIL_ZPASS] = reg(s, REG_STENCIL_OP_ZPASS);
    w[LD_PSO_BACK_FUNC] = reg(s, REG_BACK_STENCIL_FUNC);
    w[LD_PSO_BACK_FAIL] = reg(s, REG_BACK_STENCIL_OP_FAIL);
    w[LD_PSO_BACK_ZFAIL] = reg(s, REG_BACK_STENCIL_OP_ZFAIL);
    w[LD_PSO_BACK_ZPASS] = reg(s, REG_BACK_STENCIL_OP_ZPASS);
}

void ld_pso_state_record(const RsxRegisterState* s, PsoStateRecord* out) {
    ld_pso_state_record_of(s, no_depth_switch.on(), out);
}

uint64_t ld_program_fingerprint(const RsxRegisterState* s, LdGuestResolver resolve, void* context,
                                const PsoStateRecord& record) {
    uint32_t start = rsx_state_vp_start(s);
    // Guards the index into vp_ucode below, and keeps the remaining size from wrapping below zero.
    if (start >= RSX_VP_INSTRUCTIONS) return 0;
    uint32_t n = shader_vp_length(s->vp_ucode[start], (RSX_VP_INSTRUCTIONS - start) * 16);
    if (!n || !resolve) return 0;
    uint32_t in_main = 0;
    uint32_t offset = rsx_state_fp_address(s, &in_main);
    auto io = static_cast<int32_t>(in_main);
    // A 16-byte read settles early whether the address resolves at all, before the larger windows
    // are tried.
    const void* probe = resolve(context, io, offset, kFpProbe);
    if (!probe) return 0;
    // The length is searched within what resolves: the program may sit near the end of a mapping.
    uint32_t limit = kFpLimit;
    const void* window = nullptr;
    // With 5000 readable bytes, the sizes 65536 down to 8192 fail and 4096 resolves. `limit` then
    // holds the size that did resolve, and the length search must not go past it.
    while (limit >= kFpProbe && !(window = resolve(context, io, offset, limit)))
        limit /= 2;
    uint32_t length = window ? shader_fp_length(window, limit) : 0;
    // Resolved again for the exact length, so the hash covers the program's own bytes and not the
    // rest of the window.
    const void* fp = length ? resolve(context, io, offset, length) : nullptr;
    if (!fp) return 0;
    uint64_t h = ld_fnv1a(LD_FNV_BASIS, s->vp_ucode[start], uint64_t{16} * n);
    h = ld_fnv1a(h, fp, length);
    // Only bit 0x40 of the shader control word takes part. Draws that differ in its other bits
    // keep the same fingerprint.
    h = (h ^ (reg(s, REG_SHADER_CONTROL) & kControlBit)) * kControlMix;
    // All 128 bytes are hashed, so a record word left unwritten would make the fingerprint vary
    // between equal draws.
    return ld_fnv1a(h, record.w, sizeof record.w);
}

bool ld_pso_bail_note(std::atomic<bool>* flag, const char* text) {
    // The switch is tested first, so a call made while it is off does not use up the flag. The
    // exchange lets a single thread print when several arrive together.
    if (!bail_switch.on() || flag->exchange(true)) return false;
    std::fprintf(stderr, "[pso-bail] %s\n", text);
    std::fflush(stderr);
    return true;
}

uint32_t ld_hlsl_texture_units(const char* hlsl) {
    uint32_t read = 0;
    if (!hlsl) return 0;
    // Each search resumes one character after the last match, so a rejected occurrence does not
    // end the scan.
    for (const char* p = std::strstr(hlsl, "rsx_tex"); p; p = std::strstr(p + 1, "rsx_tex")) {
        const char* q = p + 7;
        bool indexed = *q == '[';
        if (indexed) q++;
        // Longer names that merely begin with rsx_tex have no digit here and are passed over.
        if (!digit(*q)) continue;
        uint32_t unit = 0;
        // Stops as soon as the number reaches 16, so a long run of digits cannot overflow:
        // "rsx_tex123" goes 1, 12, 123 and is then rejected.
        while (digit(*q) && unit < kUnits)
            unit = unit * 10 + static_cast<uint32_t>(*q++ - '0');
        if (unit >= kUnits || digit(*q)) continue;
        // The indexed form counts only when its bracket closes right after the number. The plain
        // form is skipped when it is the declaration, which " : register" (11 characters) gives
        // away.
        if (indexed ? *q != ']' : !std::strncmp(q, " : register", 11)) continue;
        read |= 1u << unit;
    }
    return read;
}

uint32_t ld_fp_tex_mask_outside(LdTexMaskCheck* c, uint32_t mask, uint32_t length, const char* hlsl,
                                bool print) {
    // If the text reads units 0 and 2 (0x5) and the mask is 0x1, the result is 0x4.
    uint32_t outside = ld_hlsl_texture_units(hlsl) & ~mask & 0xFFFF;
    // The incremented value is kept in a local, so the printed count belongs to this program even
    // if another thread counts in between.
    int64_t examined = ++c->examined;
    int64_t wrong = outside ? ++c->wrong : c->wrong.load();
    if (!print) return outside;
    // A mismatch prints its line each time. Matching programs print only at counts 1, 10, 20 and
    // so on.
    if (outside)
        std::fprintf(
            stderr,
            "[fp-texmask] check: %lld program(s), %lld with a texture read outside the mask -- WRONG "
            "(this one: %u bytes, mask 0x%04X, read outside 0x%04X)\n",
            static_cast<long long>(examined), static_cast<long long>(wrong), length, mask, outside);
    else if (examined == 1 || examined % kLineEvery == 0)
        std::fprintf(
            stderr,
            "[fp-texmask] check: %lld program(s), %lld with a texture read outside the mask (this one: %u "
            "bytes, mask 0x%04X, outside 0x0000)\n",
            static_cast<long long>(examined), static_cast<long long>(wrong), length, mask);
    return outside;
}

int32_t ld_fp_tex_mask_check(LdTexMaskCheck* c, const void* fp, uint32_t length, const char* hlsl) {
    if (!tex_mask_switch.on()) return 0;
    // The mask comes from the program's bytes and the units from its translated text, so the check
    // compares two separate readings of one program.
    ld_fp_tex_mask_outside(c, shader_fp_texture_mask(fp, length), length, hlsl, true);
    return 0;
}
