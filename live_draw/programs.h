#pragma once
// A draw's programs: the fragment program found in guest memory (through the memo of programs
// already seen at an address), the program hash that starts the pipeline key, the fragment
// constant block and the position transform.
#include <atomic>
#include <cstdint>

#include "display/live_draw_slots.h"
#include "rsx/rsx_state.h"

constexpr uint32_t LD_FP_MEMO_SLOTS = 64;
constexpr uint32_t LD_FP_MEMO_CONSTANTS = 64;
constexpr uint32_t LD_FP_MEMO_BYTES = 4096;
constexpr uint32_t LD_FP_SEARCH = 65536;
constexpr uint64_t LD_FP_HASH_SEED = 0x31535046;

struct FpMemoEntry {
    uint32_t valid, location, offset, length, constants;
    uint64_t hash;
    uint32_t texture_mask;
    float values[LD_FP_MEMO_CONSTANTS][4];
    uint8_t bytes[LD_FP_MEMO_BYTES];
};

struct LdFpMemo {
    FpMemoEntry slots[LD_FP_MEMO_SLOTS];
    uint64_t hits, misses;
};
uint32_t ld_fp_memo_slot(uint32_t location, uint32_t offset);

// One draw's fragment program: its bytes in guest memory, length, constants and hash.
struct LdFragmentProgram {
    uint32_t location, offset, length;
    const uint8_t* bytes;
    uint32_t constants;
    // The `constants` values: the memo entry's or the translating thread's constant table, which
    // hold up to the table's limit. Valid until the next call.
    const float (*values)[4];
    uint64_t hash;
    uint32_t texture_mask;
    bool memo_hit;
};
enum LdFpResult : uint32_t {
    LD_FP_OK,
    LD_FP_UNRESOLVED, // "fragment program address does not resolve to guest memory"
    LD_FP_EMPTY,      // no END within the search: length 0
    LD_FP_UNMAPPED,   // "fragment program is not fully mapped in guest memory"
    LD_FP_CONSTANTS,  // "fragment program constant collection failed"
};
// Finds the program now bound (buffered constants mode: with the memo when `memo` is given).
LdFpResult ld_fragment_program(const RsxRegisterState* state, LdGuestResolver resolve, void* context,
                               LdFpMemo* memo, LdFragmentProgram* out);
// The zero-size report for the first empty program of a run (LD_PSO_DBG): where it points and what
// the 64 KiB there hold.
void ld_fp_empty_report(const RsxRegisterState* state, LdGuestResolver resolve, void* context,
                        std::atomic<bool>* once);

// The program hash: the fragment hash's eight bytes (buffered) or the program bytes (literal)
// FNV-1a'd onto the vertex program's hash; 0 when the fragment hash is 0 in the buffered mode.
uint64_t ld_program_hash(uint64_t vp_hash, bool buffered, uint64_t fp_hash, const uint8_t* bytes,
                         uint32_t length);

// PSConstants: (max(n, 1) + 1) float4, the constants then the alpha reference's x.
struct PsConstantMemo {
    bool valid;
    uint32_t generation, offset, count;
    float values[LD_FP_MEMO_CONSTANTS][4];
    uint32_t alpha_bits;
};
uint32_t ld_ps_constants_size(uint32_t n);
// Writes the block at `*ring_offset` (256-byte steps) of a ring of `capacity` bytes, or binds the
// memo's block again; false when there is no room (the caller submits and starts the ring again).
bool ld_ps_constants_place(PsConstantMemo* memo, bool cache_on, uint32_t generation, uint8_t* ring,
                           uint32_t capacity, uint32_t* ring_offset, const float (*values)[4], uint32_t n,
                           float alpha_ref, uint32_t* offset);

// Program variant masks over the units whose CONTROL0 bit 31 is set.
struct LdVariantMasks {
    uint32_t cube, unnormalized, shadow, linear_shadow, tap;
    uint32_t size[16][2];     // of the unnormalised units
    uint32_t shadow_code[16]; // of the shadow units
};
// `live_surface` (may be null) says whether a unit's texture is a live surface with a resource; the
// tap mask is made only with stage blur off.
using LdLiveSurfaceTest = bool (*)(void* context, uint32_t in_main, uint32_t offset);
LdVariantMasks ld_variant_masks(const RsxTextureUnits& units, const uint8_t* fp, uint32_t length,
                                bool shadows_off, bool blur_off, LdLiveSurfaceTest live_surface,
                                void* context);

constexpr uint32_t LD_HLSL_TEXT_BYTES = 0x40000;
// The translated texts of one pipeline miss: the vertex program from its start slot, the fragment
// program with its constants buffered (`buffered`) or literal, alpha-tested when the record says,
// then the unnormalised, shadow and tap patches. False when either text fails.
struct LdProgramTexts {
    char vs[LD_HLSL_TEXT_BYTES];
    char ps[LD_HLSL_TEXT_BYTES];
    bool vs_ok, ps_ok; // which text stands (the dump of a failed one says so)
};
struct LdTranslateInputs {
    uint32_t vp_start, vp_count;
    uint32_t vtex_mask; // vertex texture units bound
    bool vp_inputs;     // vertex feature bit 1: declare only the attributes read, within `attr_mask`
    uint32_t attr_mask;
    uint32_t shader_control; // all ones: the translator decides
    bool buffered;
    uint32_t constants; // the constant table's count (buffered)
    bool alpha_test;
    uint32_t alpha_func;
    float alpha_ref;
};
bool ld_translate_programs(const RsxRegisterState* state, const LdFragmentProgram& fp,
                           const LdVariantMasks& masks, const LdTranslateInputs& in, LdProgramTexts* out);

// The position transform: the viewport's scale and offset in clip space over a colour clip of
// w x h (the identity when the viewport's x scale and offset are both 0).
struct PostTransform {
    float posscale[4], posoffset[4];
};
PostTransform ld_post_transform(const RsxViewportInfo& viewport, uint32_t w, uint32_t h);

// RSX_FP_MEMO (on unless "0..."), RSX_FP_CTRL_AUTO (set: the translator decides SHADER_CONTROL).
bool ld_fp_memo_on();
bool ld_fp_ctrl_auto();
