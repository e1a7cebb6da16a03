#pragma once
// The current vertex program's facts, computed once per program upload, and the upload of its
// constants into the ring of constant blocks: only the runs the program reads, and the last block
// again when nothing it reads changed.
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_VP_BLOCK_BYTES = 8448; // vp_c[512], vp_posscale, vp_posoffset; a multiple of 256
constexpr uint32_t LD_VP_POSSCALE_AT = 8192, LD_VP_POSOFFSET_AT = 8208;
constexpr uint32_t LD_VP_MASK_WORDS = 8; // 512 bits
constexpr uint32_t LD_VP_RUN_GAP = 3;    // constants outside the mask a run bridges
constexpr uint32_t LD_VP_TXL_OPCODE = 25;

struct VpProgramInfo {
    uint32_t writes, start; // the key: the program store's write counter and the start slot
    bool valid;
    uint32_t count;
    uint64_t hash;
    uint16_t input_mask; // 0xFFFF: all
    uint8_t txl_mask;    // vertex texture units read by TXL
    uint64_t const_mask[LD_VP_MASK_WORDS];
};

// The program hash over `n` bytes of microcode (64-bit words as they lie in memory).
uint64_t ld_vp_program_hash(const void* microcode, uint32_t n);
// Brings `info` up to date for the program now; with `memo` a current key is a hit (true).
bool ld_vp_memo_update(VpProgramInfo* info, const RsxRegisterState* state, bool memo);

// The constant reads of a program's basic translation outside its mask: each "vp_c[" after the
// first "float4 vp_c[512];", an index that is computed counting unless the mask is all ones, a
// literal one when above 511 or outside the mask.
uint32_t ld_vp_const_reads_outside(const char* hlsl, const uint64_t mask[LD_VP_MASK_WORDS]);
struct LdVpConstCheck {
    uint64_t examined, outside;
};
// With RSX_VP_CONST_CHECK "1": the check on a new program, its line for every program with a read
// outside and every 100th one examined.
void ld_vp_const_check(LdVpConstCheck* counters, const RsxRegisterState* state, const VpProgramInfo& info);

// Runs of constants to copy: each from a constant in the mask while gaps of at most
// LD_VP_RUN_GAP are followed by one in it. Their number (at most `max` written).
struct LdConstRun {
    uint32_t first, count;
};
uint32_t ld_vp_const_runs(const uint64_t mask[LD_VP_MASK_WORDS], LdConstRun* out, uint32_t max);

// Whether the range copy is on in `frame`: with `ab` > 0 on exactly when (frame / ab) is odd,
// else `range_on`.
bool ld_vp_const_range_on_at(uint32_t frame, int32_t ab, bool range_on);
// The same from RSX_VP_CONST_AB and RSX_VP_CONST_RANGE (on unless "0...").
bool ld_vp_const_range_on(uint32_t frame);
// RSX_VP_MEMO (on unless "0...").
bool ld_vp_memo_on();

struct VpConstantMemo {
    uint32_t last_start, last_end; // last_end 0: not reusable
    uint32_t const_writes;
    uint64_t mask[LD_VP_MASK_WORDS];
    float posscale[4], posoffset[4];
};
struct LdVpUpload {
    uint32_t start; // of the block the draw binds
    bool reused;
    uint32_t copied; // bytes written
};
// One draw's block at `*ring_offset` of `ring` (the caller made room), or the last one again.
// `deferred`: the draw is held back by always-left mirroring, so its block is never reused.
LdVpUpload ld_vp_const_upload(VpConstantMemo* memo, uint8_t* ring, uint32_t* ring_offset,
                              const RsxRegisterState* state, const uint64_t mask[LD_VP_MASK_WORDS],
                              const float posscale[4], const float posoffset[4], bool deferred);
