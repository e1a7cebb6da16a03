/*
 * Works out what a draw needs before it is issued: the 64-bit key of its pipeline, the pipeline
 * held under that key, and its extent, viewport and scissor. ld_pso_memo_key packs the state into
 * fixed words, ld_pipeline_key_memo turns those into a key and runs the full ld_pipeline_key hash
 * only on a miss, and the key then serves ld_pso_cache_find and ld_pso_cache_add. The geometry
 * functions are separate and work from their arguments alone. Nothing here keeps state of its own:
 * the memo and the cache belong to the caller.
 */
#include "live_draw/draw_translate_state.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;
constexpr uint64_t kMix = 0x9FFAAC085635BC91ull;
constexpr uint32_t kControlBit = 0x40;
constexpr uint32_t kAvalanche = 31;
constexpr uint8_t kTapTag[4] = {0x53, 0x54, 0x50, 0x31};
constexpr uint8_t kMaskTag[4] = {0x4D, 0x53, 0x4B, 0x31};
// The alpha reference and colour format words are bytes 8-15 of the record.
constexpr uint32_t kBufferedGapStart = 8, kBufferedGapEnd = 16;
constexpr uint32_t kOriginMask = 0xFFFF, kSizeShift = 16;

// Xor first, then a multiply that wraps at 64 bits, so the result depends on the order of the
// bytes.
uint64_t fold_byte(uint64_t h, uint8_t b) {
    return (h ^ b) * kPrime;
}
uint64_t fold_bytes(uint64_t h, const void* p, uint32_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (uint32_t i = 0; i < n; i++)
        h = fold_byte(h, b[i]);
    return h;
}
// Takes the low byte first by shifting, so the result does not depend on the host's byte order.
uint64_t fold_u32(uint64_t h, uint32_t v) {
    for (int i = 0; i < 4; i++)
        h = fold_byte(h, static_cast<uint8_t>(v >> (8 * i)));
    return h;
}
uint64_t fold_words(uint64_t h, const uint32_t* w, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        h = fold_u32(h, w[i]);
    return h;
}

// Folds the high half into the low one before masking; the mask needs LD_PSO_INDEX_SLOTS to be a
// power of two.
uint32_t home_slot(uint64_t key) {
    return static_cast<uint32_t>((key >> 32) ^ key) & (LD_PSO_INDEX_SLOTS - 1);
}

// Rounds to nearest for edges of zero and up, but keeps a nonzero edge off zero: edge 1 at scale
// 0.25 gives 0.75, truncates to 0 and comes back as 1.
int32_t scale_edge(int32_t edge, float s) {
    if (s == 1.0f) return edge;
    auto e = static_cast<int32_t>(s * static_cast<float>(edge) + 0.5f);
    return e == 0 && edge != 0 ? 1 : e;
}

} // namespace

// One running hash, so the order of the folds is part of the key: moving a step changes the keys.
// Optional parts are folded only when their mask or flag is set, so leftover values in unused
// fields cannot split one pipeline into several keys.
uint64_t ld_pipeline_key(const LdKeyInputs& in, const PsoStateRecord& record) {
    uint64_t h = in.program_hash;
    h = (h ^ (in.shader_control & kControlBit)) * kMix;
    h = fold_u32(h, in.cube_mask);
    h = (h ^ in.vtex_mask) * kMix;
    h = fold_u32(h, in.unnormalized_mask);
    if (in.unnormalized_mask) h = fold_words(h, &in.size[0][0], 32);
    if (in.shadow_mask) {
        h = fold_u32(h, in.shadow_mask);
        h = fold_u32(h, in.linear_shadow_mask);
        h = fold_words(h, in.shadow_code, 16);
    }
    if (in.tap_mask) {
        // The tags set the optional blocks apart, so that the tap bytes and the vertex input words
        // do not enter the hash in the same form.
        h = fold_bytes(h, kTapTag, 4);
        for (int i = 0; i < 4; i++)
            h = (h ^ ((in.tap_mask >> (8 * i)) & 0xFF)) * kPrime;
    }
    if (in.vp_inputs) {
        h = fold_bytes(h, kMaskTag, 4);
        h = fold_u32(h, in.input_mask);
        h = fold_u32(h, in.vertex_stride);
        h = (h ^ in.packed) * kMix;
    }
    const auto* r = reinterpret_cast<const uint8_t*>(record.w);
    // A buffered draw leaves the gap bytes out, so draws that differ only there share one key.
    if (in.buffered) {
        h = fold_bytes(h, r, kBufferedGapStart);
        h = fold_bytes(h, r + kBufferedGapEnd, sizeof record - kBufferedGapEnd);
    } else {
        h = fold_bytes(h, r, sizeof record);
    }
    return h;
}

void ld_pso_memo_key(const LdKeyInputs& in, uint64_t vp_hash, uint64_t fp_hash, const PsoStateRecord& record,
                     LdPsoMemoKey* out) {
    // Word positions of the memo key's parts.
    constexpr uint32_t kHashes = 0, kMasks = 4, kInputs = 10, kShadowCodes = 14, kRecord = 30;
    constexpr uint32_t kGapWord = kBufferedGapStart / 4,
                       kGapWords = (kBufferedGapEnd - kBufferedGapStart) / 4;
    static_assert(kRecord + sizeof record / 4 == LD_PSO_MEMO_KEY_WORDS);
    // Every word written once, the parts that do not apply as zeros.
    uint32_t* w = out->w;
    w[kHashes] = static_cast<uint32_t>(vp_hash), w[kHashes + 1] = static_cast<uint32_t>(vp_hash >> 32);
    w[kHashes + 2] = static_cast<uint32_t>(fp_hash), w[kHashes + 3] = static_cast<uint32_t>(fp_hash >> 32);
    const uint32_t masks[] = {in.shader_control & kControlBit, in.cube_mask, in.vtex_mask, in.shadow_mask,
                              in.linear_shadow_mask,           in.tap_mask};
    std::memcpy(w + kMasks, masks, sizeof masks);
    // The leading 1 marks the block as present, so inputs that are all zero still differ from no
    // inputs at all.
    const uint32_t inputs[] = {1, in.input_mask, in.vertex_stride, in.packed};
    static_assert(kMasks + sizeof masks / 4 == kInputs && kInputs + sizeof inputs / 4 == kShadowCodes);
    if (in.vp_inputs)
        std::memcpy(w + kInputs, inputs, sizeof inputs);
    else
        std::memset(w + kInputs, 0, sizeof inputs);
    if (in.shadow_mask)
        std::memcpy(w + kShadowCodes, in.shadow_code, sizeof in.shadow_code);
    else
        std::memset(w + kShadowCodes, 0, sizeof in.shadow_code);
    std::memcpy(w + kRecord, record.w, sizeof record);
    // Clears the gap after the whole record is copied, so records that differ only there share a
    // memo entry. This matches keys made with buffered set, which skip the same bytes.
    std::memset(w + kRecord + kGapWord, 0, kGapWords * 4);
}

// Direct mapped: each memo key has one slot, and a miss overwrites what the slot held. The hash
// only picks the slot; a hit needs every word to match, so a collision costs a recomputation and
// not a wrong key.
uint64_t ld_pipeline_key_memo(LdPsoKeyMemo* memo, const LdPsoMemoKey& memo_key, const LdKeyInputs& in,
                              const PsoStateRecord& record, bool* hit) {
    constexpr uint32_t kWords = LD_PSO_MEMO_KEY_WORDS / 2, kLanes = 2;
    // The loop below takes words in pairs and stops before the last, which seeds the first chain;
    // an even count would leave a word out of the hash.
    static_assert(kWords % kLanes == 1);
    uint64_t words[kWords];
    std::memcpy(words, memo_key.w, sizeof words);
    // Two independent chains, so that the multiplies overlap; the odd word goes into the first.
    uint64_t a = words[kWords - 1], b = 0;
    for (uint32_t i = 0; i + 1 < kWords; i += kLanes) {
        a = (a ^ words[i]) * kMix;
        b = (b ^ words[i + 1]) * kMix;
    }
    uint64_t h = a ^ (b * kPrime);
    // Products only carry upwards: the high bits come down before the slot is taken.
    h ^= h >> kAvalanche;
    h *= kMix;
    h ^= h >> kAvalanche;
    LdPsoKeyMemoEntry& e = memo->slots[((h >> 32) ^ h) & (LD_PSO_KEY_MEMO_SLOTS - 1)];
    *hit = e.valid != 0;
    if (*hit) {
        uint64_t held[kWords];
        std::memcpy(held, e.memo.w, sizeof held);
        uint64_t diff = 0;
        for (uint32_t i = 0; i < kWords; i++)
            diff |= held[i] ^ words[i];
        *hit = diff == 0;
    }
    if (*hit) return e.key;
    e.memo = memo_key;
    e.key = ld_pipeline_key(in, record);
    e.valid = 1;
    return e.key;
}

// Linear probing from the home slot. The index holds the entry number plus one, so 0 means a free
// slot and ends the search.
const LdPsoEntry* ld_pso_cache_find(const LdPsoCache& cache, uint64_t key) {
    uint32_t slot = home_slot(key);
    for (uint32_t probe = 0; probe < LD_PSO_INDEX_SLOTS; probe++) {
        uint32_t v = cache.index[slot];
        if (!v) return nullptr;
        if (cache.entries[v - 1].key == key) return &cache.entries[v - 1];
        slot = (slot + 1) & (LD_PSO_INDEX_SLOTS - 1);
    }
    return nullptr;
}

// Returns false when the cache is full. It does not look for an existing key: with a duplicate,
// find keeps returning the earlier entry. The probe ends only at a free slot, so the index needs
// at least LD_MAX_PSOS slots.
bool ld_pso_cache_add(LdPsoCache* cache, uint64_t key, GpuPipeline* pipeline) {
    if (cache->count >= LD_MAX_PSOS) return false;
    uint32_t slot = home_slot(key);
    while (cache->index[slot])
        slot = (slot + 1) & (LD_PSO_INDEX_SLOTS - 1);
    cache->entries[cache->count] = {key, pipeline};
    // The count is raised before it is stored, which gives the plus-one form that find expects.
    cache->index[slot] = ++cache->count;
    return true;
}

void ld_draw_extent(uint32_t clip_w, uint32_t clip_h, uint32_t guest_w, uint32_t guest_h, uint32_t* w,
                    uint32_t* h) {
    // The clip size counts only as a pair: 640 by 0 falls back to the guest size on both axes.
    bool clip = clip_w && clip_h;
    *w = clip ? clip_w : guest_w;
    *h = clip ? clip_h : guest_h;
}

LdViewport ld_draw_viewport(uint32_t w, uint32_t h, float s, uint32_t gw, uint32_t gh, uint32_t iw,
                            uint32_t ih) {
    // An exact match returns the given size itself, free of any rounding in the scaled product.
    if (gw == w && gh == h) return {static_cast<float>(iw), static_cast<float>(ih)};
    return {s * static_cast<float>(w), s * static_cast<float>(h)};
}

// The steps run in order: clip to the draw, mirror or shift in unscaled units, then scale. Mirror
// wins when both are set.
LdRect ld_draw_scissor(const LdScissorInputs& in) {
    auto W = static_cast<int32_t>(in.w), H = static_cast<int32_t>(in.h);
    LdRect r{0, 0, W, H};
    if (in.written) {
        // Each word has the origin in its low half and the size in its high half: 0x02800010 is
        // origin 16, size 640.
        auto x = static_cast<int32_t>(in.horizontal & kOriginMask);
        auto w = static_cast<int32_t>(in.horizontal >> kSizeShift);
        auto y = static_cast<int32_t>(in.vertical & kOriginMask);
        auto h = static_cast<int32_t>(in.vertical >> kSizeShift);
        if (x) r.left = x;
        if (y) r.top = y;
        if (x + w < W) r.right = x + w;
        if (y + h < H) r.bottom = y + h;
        // An origin beyond the draw gives an empty rectangle, not an inverted one: with W 1280 and
        // x 1300, both edges end at 1300.
        if (r.right < r.left) r.right = r.left;
        if (r.bottom < r.top) r.bottom = r.top;
    }
    // A full-width scissor stays as it is, since a shift would cut a strip off one side.
    bool spans = r.left <= 0 && r.right >= W;
    if ((in.mirror || in.shift != 0) && !spans) {
        if (in.mirror) {
            // Mirroring swaps the edges' roles: with W 1280, 100 to 300 becomes 980 to 1180. Both
            // are computed before either is stored.
            int32_t l = W - r.right, rr = W - r.left;
            r.left = l, r.right = rr;
        } else {
            // Floor rounds negative shifts to nearest too, where a plain cast would cut towards
            // zero: -2.6 gives -3.
            auto c = static_cast<int32_t>(std::floor(in.shift + 0.5f));
            r.left += c, r.right += c;
        }
        r.left = r.left < 0 ? 0 : (r.left > W ? W : r.left);
        r.right = r.right < 0 ? 0 : (r.right > W ? W : r.right);
        if (r.right < r.left) r.right = r.left;
    }
    if (in.s != 1.0f) {
        r.left = scale_edge(r.left, in.s), r.top = scale_edge(r.top, in.s);
        r.right = scale_edge(r.right, in.s), r.bottom = scale_edge(r.bottom, in.s);
        // When scaling down, the far edges gain one pixel if there is room, so rounding does not
        // trim partly covered pixels: 101 at 0.5 rounds to 51 and becomes 52.
        if (in.s < 1.0f) {
            if (r.right < static_cast<int32_t>(in.iw)) r.right++;
            if (r.bottom < static_cast<int32_t>(in.ih)) r.bottom++;
        }
    }
    return r;
}
