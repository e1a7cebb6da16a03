#pragma once
// A draw's identity: the fixed-function state that goes into its pipeline as one 32-word record,
// and a 64-bit fingerprint of its programs and that state by which diagnostics pick out one kind of
// draw across frames and runs; the bail notes and the fragment program's texture-mask check.
#include <atomic>
#include <cstdint>

#include "display/live_draw_slots.h"
#include "rsx/rsx_state.h"

constexpr uint32_t LD_PSO_STATE_WORDS = 32;

// Words in the order the record is filled (its layout is part of every key and fingerprint).
enum LdPsoWord : uint32_t {
    LD_PSO_ALPHA_TEST,
    LD_PSO_ALPHA_FUNC,
    LD_PSO_ALPHA_REF,
    LD_PSO_COLOR_FORMAT,
    LD_PSO_BLEND,
    LD_PSO_SRC_COLOR,
    LD_PSO_DST_COLOR,
    LD_PSO_SRC_ALPHA,
    LD_PSO_DST_ALPHA,
    LD_PSO_EQ_COLOR,
    LD_PSO_EQ_ALPHA,
    LD_PSO_DEPTH_TEST,
    LD_PSO_DEPTH_WRITE,
    LD_PSO_DEPTH_FUNC,
    LD_PSO_CULL,
    LD_PSO_CULL_FACE,
    LD_PSO_FRONT_FACE,
    LD_PSO_COLOR_MASK,
    LD_PSO_HALF_FLOAT,
    LD_PSO_TARGETS,
    LD_PSO_STENCIL,
    LD_PSO_TWO_SIDED,
    LD_PSO_STENCIL_FUNC,
    LD_PSO_STENCIL_READ,
    LD_PSO_STENCIL_WRITE,
    LD_PSO_STENCIL_FAIL,
    LD_PSO_STENCIL_ZFAIL,
    LD_PSO_STENCIL_ZPASS,
    LD_PSO_BACK_FUNC,
    LD_PSO_BACK_FAIL,
    LD_PSO_BACK_ZFAIL,
    LD_PSO_BACK_ZPASS,
};

struct PsoStateRecord {
    uint32_t w[LD_PSO_STATE_WORDS];
};
static_assert(sizeof(PsoStateRecord) == 128);

// The record of the registers now; depth test off whatever the registers say when `no_depth`
// (LD_NO_DEPTH). The stencil reference is dynamic state and stays out.
void ld_pso_state_record_of(const RsxRegisterState* state, bool no_depth, PsoStateRecord* out);
// The same with LD_NO_DEPTH as the environment has it.
void ld_pso_state_record(const RsxRegisterState* state, PsoStateRecord* out);

// 64-bit FNV-1a as the renderer's hashes use it, continued from `h`.
uint64_t ld_fnv1a(uint64_t h, const void* bytes, uint64_t size);
constexpr uint64_t LD_FNV_BASIS = 0x14650FB0739D0383ull;

// The fingerprint of the vertex program, the fragment program read through `resolve` and the
// record: 0 when no vertex program is uploaded, it has no instructions, or the fragment program
// cannot be read.
uint64_t ld_program_fingerprint(const RsxRegisterState* state, LdGuestResolver resolve, void* context,
                                const PsoStateRecord& record);

// One note a call site: with LD_PSO_DBG set, the first call for `flag` prints "[pso-bail] <text>".
// True when it printed.
bool ld_pso_bail_note(std::atomic<bool>* flag, const char* text);

// The texture units 0-15 a translated pixel shader's text reads ("rsx_tex[N]", or "rsx_texN"
// not followed by a digit nor by " : register", its declaration).
uint32_t ld_hlsl_texture_units(const char* hlsl);
struct LdTexMaskCheck {
    std::atomic<int64_t> examined{0}, wrong{0};
};
// With RSX_FP_TEX_MASK_CHECK "1": counts the program, and a read outside the program's texture
// mask as wrong, with its line (and every tenth program's line). 0 always: a diagnostic.
int32_t ld_fp_tex_mask_check(LdTexMaskCheck* counters, const void* fp, uint32_t length, const char* hlsl);
// The check itself, switch aside: the units read outside the mask.
uint32_t ld_fp_tex_mask_outside(LdTexMaskCheck* counters, uint32_t mask, uint32_t length, const char* hlsl,
                                bool print);
