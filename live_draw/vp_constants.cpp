/*
 * Turns vertex microcode into a small record of facts and uses a constant mask to keep uploads
 * short. ld_vp_memo_update fills the record, and ld_vp_const_check can test its mask against
 * translated shader text. ld_vp_const_upload takes a mask, has ld_vp_const_runs turn it into copy
 * runs, and either writes a block at the ring offset or returns the block before it. What must
 * survive between draws sits in the caller's VpProgramInfo and VpConstantMemo, so the same objects
 * have to be passed each time for a hit or a reuse to happen.
 */
#include "live_draw/vp_constants.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rsx/vp_decode.h"
#include "rsx/vp_translate.h"
#include "src/core/process/env.h"

namespace {

constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kLanes[4] = {0x243F6A8885A35E83ull, 0x13198A2E03702514ull, 0xA4093822299F6780ull,
                                0x082EFA98EC4E3AD9ull};
constexpr uint64_t kShort = 0x1015368629CDAFD0ull;
constexpr uint64_t kFinal = 0xBF58476D1CE4E5B9ull;
constexpr uint32_t kConstants = 512;

// Bit c % 64 of word c / 64: constant 467 is bit 19 of word 7.
bool in_mask(const uint64_t* m, uint32_t c) {
    return m[c / 64] >> (c % 64) & 1;
}

EnvSwitch memo_switch{"RSX_VP_MEMO", ENV_NOT_0};
EnvSwitch range_switch{"RSX_VP_CONST_RANGE", ENV_NOT_0};
int32_t read_ab() {
    return env_int("RSX_VP_CONST_AB", 0);
}

EnvSwitch check_switch{"RSX_VP_CONST_CHECK", ENV_FIRST_1};
constexpr uint32_t kCheckText = 1u << 20;
constexpr char kConstDecl[] = "float4 vp_c[512];";
constexpr uint64_t kCheckLineEvery = 100;

bool all_ones(const uint64_t* m) {
    for (uint32_t i = 0; i < LD_VP_MASK_WORDS; i++)
        if (~m[i]) return false;
    return true;
}
uint32_t mask_count(const uint64_t* m) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < LD_VP_MASK_WORDS; i++)
        n += static_cast<uint32_t>(__builtin_popcountll(m[i]));
    return n;
}

} // namespace

uint64_t ld_vp_program_hash(const void* microcode, uint32_t n) {
    const auto* p = static_cast<const uint8_t*>(microcode);
    uint64_t m = kShort;
    uint32_t at = 0;
    if (n >= 32) {
        uint64_t lane[4] = {kLanes[0], kLanes[1], kLanes[2], kLanes[3]};
        for (; at + 32 <= n; at += 32)
            for (int i = 0; i < 4; i++) {
                uint64_t w;
                std::memcpy(&w, p + at + 8 * i, 8);
                lane[i] = (lane[i] ^ w) * kMix;
                lane[i] ^= lane[i] >> 31;
            }
        // Multiplication binds tighter than xor here, so the lanes enter with weights 1, 3, 5 and
        // 7; exchanging two lanes therefore changes the mix.
        m = lane[0] ^ 3 * lane[1] ^ 5 * lane[2] ^ 7 * lane[3];
    }
    // Puts the tail length, at most 31, in the top byte, so a tail padded with zeros below differs
    // from one that really holds those zeros.
    m ^= uint64_t{n - at} << 56;
    while (at < n) {
        uint64_t w = 0;
        uint32_t take = n - at < 8 ? n - at : 8;
        std::memcpy(&w, p + at, take);
        at += take;
        m = (m ^ w) * kMix;
        m ^= m >> 29;
    }
    // Zero becomes 1, and the multiply by an odd number and the xor shift keep a nonzero value
    // nonzero. A hash of 0 thus marks a record whose program was not hashed.
    if (!m) return 1;
    uint64_t o = m * kFinal;
    return o ^ (o >> 32);
}

bool ld_vp_memo_update(VpProgramInfo* info, const RsxRegisterState* s, bool memo) {
    uint32_t start = rsx_state_vp_start(s);
    if (memo && info->valid && info->writes == s->vp_changes && info->start == start) return true;
    *info = {};
    info->writes = s->vp_changes;
    info->start = start;
    info->valid = true;
    info->input_mask = 0xFFFF;
    // The widest masks go in first, so that the early returns below leave "reads everything" with
    // a count and hash of 0 instead of a mask that would drop constants.
    std::memset(info->const_mask, 0xFF, sizeof info->const_mask);
    if (start >= RSX_VP_INSTRUCTIONS) return false;
    const uint32_t* words = s->vp_ucode[start];
    // Bytes left in the store from the start slot, which bounds the length scan: in a store of
    // 544, start 540 leaves 64 bytes, or four instructions.
    uint32_t bytes = (RSX_VP_INSTRUCTIONS - start) * 16;
    info->count = shader_vp_length(words, bytes);
    if (!info->count) return false;
    info->hash = ld_vp_program_hash(words, 16 * info->count);
    for (uint32_t i = 0; i < info->count; i++) {
        VpInstr in;
        vp_decode(words + 4 * i, in);
        if (in.vec_op == LD_VP_TXL_OPCODE) info->txl_mask |= static_cast<uint8_t>(1u << (in.tex_unit & 3));
    }
    uint64_t inputs = 0;
    int walked = shader_vp_input_mask(words, 16 * info->count, &inputs);
    // If the walk did not cover every instruction, its mask may lack inputs, so all 16 are
    // assumed.
    info->input_mask = walked == static_cast<int>(info->count) ? static_cast<uint16_t>(inputs) : 0xFFFF;
    shader_vp_const_mask(words, 16 * info->count, info->const_mask);
    return false;
}

uint32_t ld_vp_const_reads_outside(const char* hlsl, const uint64_t mask[LD_VP_MASK_WORDS]) {
    const char* p = hlsl ? std::strstr(hlsl, kConstDecl) : nullptr;
    if (!p) return 0;
    uint32_t outside = 0;
    bool all = all_ones(mask);
    // The search begins behind the declaration, because its own "vp_c[512]" would otherwise count
    // as a read above 511.
    for (p = std::strstr(p + sizeof kConstDecl - 1, "vp_c["); p; p = std::strstr(p + 5, "vp_c[")) {
        const char* i = p + 5;
        if (*i == '(') {
            outside += all ? 0 : 1;
            continue;
        }
        char* end = nullptr;
        unsigned long c = std::strtoul(i, &end, 10);
        // No digits after the bracket means there is no literal index to judge.
        if (end == i) continue;
        if (c > 511 || !in_mask(mask, static_cast<uint32_t>(c))) outside++;
    }
    return outside;
}

void ld_vp_const_check(LdVpConstCheck* c, const RsxRegisterState* s, const VpProgramInfo& info) {
    if (!check_switch.on() || !info.count || info.start >= RSX_VP_INSTRUCTIONS) return;
    static std::vector<char> text(kCheckText); // translation thread only
    if (shader_vp_to_hlsl_basic(s->vp_ucode[info.start], 16 * info.count, text.data(), kCheckText) < 1)
        return;
    uint32_t outside = ld_vp_const_reads_outside(text.data(), info.const_mask);
    c->examined++;
    if (outside) c->outside++;
    // Programs without an outside read print only as the 1st, 101st, 201st and so on; one with
    // such a read gets past this test.
    if (!outside && c->examined % kCheckLineEvery != 1) return;
    bool all = all_ones(info.const_mask);
    std::fprintf(stderr,
                 "[vp-const] check: %" PRIu64 " program(s), %" PRIu64
                 " with a read outside the mask%s (this one: %u instructions, %d constant(s)%s)\n",
                 c->examined, c->outside, outside ? " -- WRONG" : "", info.count,
                 static_cast<int>(mask_count(info.const_mask)), all ? ", indexed: all" : "");
}

uint32_t ld_vp_const_runs(const uint64_t mask[LD_VP_MASK_WORDS], LdConstRun* out, uint32_t max) {
    uint32_t n = 0;
    uint32_t c = 0;
    while (c < kConstants) {
        // The skip needs c on a word boundary; after a run ends inside a word, the rest of that
        // word is stepped bit by bit.
        if (!mask[c / 64] && c % 64 == 0) {
            c += 64; // a whole empty word
            continue;
        }
        if (!in_mask(mask, c)) {
            c++;
            continue;
        }
        uint32_t first = c, last = c;
        // The distance is measured from the last constant in the mask. With a gap limit of 3,
        // constants 10 and 14 join into the run {10, 5}, while 10 and 15 give two runs.
        for (uint32_t next = c + 1; next < kConstants && next - last <= LD_VP_RUN_GAP + 1; next++)
            if (in_mask(mask, next)) last = next;
        // Counting goes on past max, so a result above max tells the caller that the list was cut
        // short.
        if (n < max) out[n] = {first, last - first + 1};
        n++;
        c = last + 1;
    }
    return n;
}

bool ld_vp_const_range_on_at(uint32_t frame, int32_t ab, bool range_on) {
    // With ab 60, frames 0 to 59 are off and 60 to 119 are on, whatever range_on says.
    if (ab > 0) return (frame / static_cast<uint32_t>(ab)) & 1;
    return range_on;
}

bool ld_vp_const_range_on(uint32_t frame) {
    return ld_vp_const_range_on_at(frame, env_cached<int32_t, read_ab>(), range_switch.on());
}

bool ld_vp_memo_on() {
    return memo_switch.on();
}

LdVpUpload ld_vp_const_upload(VpConstantMemo* memo, uint8_t* ring, uint32_t* ring_offset,
                              const RsxRegisterState* s, const uint64_t mask[LD_VP_MASK_WORDS],
                              const float posscale[4], const float posoffset[4], bool deferred) {
    bool inside = true;
    // The draw's mask must be a subset of the one the last block was filled for; a constant
    // outside it was not copied there.
    for (uint32_t i = 0; i < LD_VP_MASK_WORDS; i++)
        inside = inside && !(mask[i] & ~memo->mask[i]);
    // The offset still at last_end shows the ring has not moved since that block. The test for
    // nonzero keeps a zeroed memo from matching offset 0. A hit leaves the memo alone, so its mask
    // stays the one the block was filled with.
    if (memo->last_end && *ring_offset == memo->last_end && !deferred &&
        s->const_writes == memo->const_writes && inside && !std::memcmp(posscale, memo->posscale, 16) &&
        !std::memcmp(posoffset, memo->posoffset, 16))
        return {memo->last_start, true, 0};
    uint32_t start = *ring_offset;
    uint8_t* block = ring + start;
    // Each run holds at least one constant, so 512 entries cannot overflow.
    LdConstRun runs[kConstants];
    uint32_t n = ld_vp_const_runs(mask, runs, kConstants);
    uint32_t copied = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Constants keep their own slots, so shader indices need no remapping: constant 100 goes
        // to byte 1600. Bytes between the runs are not written and hold whatever the ring had
        // there.
        std::memcpy(block + 16 * runs[i].first, s->vp_constants[runs[i].first], 16 * runs[i].count);
        copied += 16 * runs[i].count;
    }
    std::memcpy(block + LD_VP_POSSCALE_AT, posscale, 16);
    std::memcpy(block + LD_VP_POSOFFSET_AT, posoffset, 16);
    memo->last_start = start;
    *ring_offset += LD_VP_BLOCK_BYTES;
    // Zero stops the next draw from reusing a deferred draw's block.
    memo->last_end = deferred ? 0 : *ring_offset;
    memo->const_writes = s->const_writes;
    std::memcpy(memo->mask, mask, sizeof memo->mask);
    std::memcpy(memo->posscale, posscale, 16);
    std::memcpy(memo->posoffset, posoffset, 16);
    return {start, false, copied + 32};
}
