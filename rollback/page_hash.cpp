/*
 * Hashes one 4 KB guest page with its excluded byte ranges read as zero, and derives the weight
 * that ties a hash to a page index. The ranges are walked twice, first to learn whether any
 * touches the page and then to clear them, so an untouched page is hashed in place without a copy.
 */
#include "rollback/page_hash.h"

#include <algorithm>
#include <cstring>

namespace {

// Zeroes in `copy` (page `page`) the part of [a, a+n) that lies in the page; `from_start` takes a
// range only when it starts inside the page (the zeroed tier), otherwise any overlap counts.
bool clip(uint8_t* copy, uint32_t page, uint32_t a, uint32_t n, bool from_start) {
    uint64_t begin = a, end = uint64_t{a} + n, pb = page, pe = uint64_t{page} + RB_PAGE;
    // Ends are exclusive, so a range that stops exactly at the page start does not touch the page.
    if (from_start ? (begin < pb || begin >= pe) : (end <= pb || begin >= pe)) return false;
    begin = std::max(begin, pb);
    end = std::min(end, pe);
    if (copy) std::memset(copy + (begin - pb), 0, end - begin);
    return true;
}

template <typename Each> void each_sub_range(const std::vector<RbRange>& zero_extra, Each each) {
    for (const RbRange& r : rb_tiers.zeroed)
        each(r, true);
    for (const RbRange& r : zero_extra)
        each(r, true);
    for (const RbRange& r : rb_tiers.kept_live)
        each(r, false);
}

} // namespace

uint64_t rb_mix(uint64_t i) {
    // The + 1 keeps index 0 from getting weight 0, which would drop that page from the state hash.
    uint64_t t = i * RB_MIX_MUL + 1;
    t ^= t >> 31;
    t *= RB_PAGE_HASH_MUL;
    t ^= t >> 29;
    return t;
}

uint64_t rb_hash_page_bytes(const uint8_t* bytes) {
    uint64_t h = RB_PAGE_HASH_SEED;
    for (uint32_t k = 0; k < RB_PAGE; k += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + k, 8);
        h = (h ^ w) * RB_PAGE_HASH_MUL;
        // Multiplication carries only upwards, so the high half is folded back into the low bits.
        h ^= h >> 32;
    }
    return h;
}

uint64_t rb_page_hash_of_bytes(const uint8_t* bytes, uint32_t page, const std::vector<RbRange>& zero_extra) {
    bool touched = false;
    each_sub_range(zero_extra, [&](const RbRange& r, bool from_start) {
        touched = touched || clip(nullptr, page, r.address, r.length, from_start);
    });
    if (!touched) return rb_hash_page_bytes(bytes);
    alignas(8) uint8_t copy[RB_PAGE];
    std::memcpy(copy, bytes, RB_PAGE);
    each_sub_range(zero_extra, [&](const RbRange& r, bool from_start) {
        clip(copy, page, r.address, r.length, from_start);
    });
    return rb_hash_page_bytes(copy);
}
