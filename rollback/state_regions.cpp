/*
 * Turns the constant tables of guest ranges into rb_tiers for the running edition, and answers
 * which state region holds an address and where its byte lies in the shadow. rb_tiers_build has to
 * run before rb_tiers is read; until then its ranges are all zero. The two lookups use just the
 * constant region table, so they work without it.
 */
#include "rollback/state_regions.h"

#include "src/platform/game_build.h"
#include "src/platform/qv_addr.h"

RbFixedTiers rb_tiers;

namespace {

// Marked entries go through the edition map; the others are the same on every edition.
struct TierRow {
    uint32_t address, length;
    bool mapped;
};

uint32_t place(const TierRow& row, uint32_t build) {
    if (!row.mapped) return row.address;
    uint32_t out = 0;
    // A mapped row without a translation must not enter a tier as address 0, so it goes to
    // game_addr_fatal.
    if (!game_addr_translate(build, row.address, 1, &out)) game_addr_fatal(row.address, 1);
    return out;
}

// N is deduced from both arrays, so a table and a tier of different sizes do not compile.
template <size_t N> void fill(RbRange (&out)[N], const TierRow (&rows)[N], uint32_t build) {
    for (size_t i = 0; i < N; i++)
        out[i] = {place(rows[i], build), rows[i].length};
}

constexpr TierRow kExcluded[RB_FIXED_EXCLUDED] = {
    {0x40100000, 0x400000, false}, {0x10114000, 0x58000, true}, {0x40000000, 0x100000, false},
    {0x45F00000, 0x100000, false}, {0x10750000, 0x2000, true},
};
constexpr TierRow kHashExcluded[RB_FIXED_HASH_EXCLUDED] = {
    {0x0FEF0000, 0x10000, false}, {0x10532000, 0x1000, true},    {0x10750000, 0x3000, true},
    {0x400CA000, 0x11000, false}, {0x40100000, 0x400000, false}, {0x43D00000, 0x340000, false},
    {0x444F9000, 0x6E000, false},
};
// Row 1 is a per-edition choice (below), not a mapping.
constexpr TierRow kZeroed[RB_FIXED_ZEROED] = {
    {0x106D4D90, 0x18, true}, {0x106D4520, 0xF0, false}, {0x105320C4, 4, true},     {0x10624720, 0x30, true},
    {0x1074F9F8, 8, true},    {0x0F800008, 4, false},    {0x106D4A44, 4, true},     {0x106D4BE0, 0x10, true},
    {0x106CF0F8, 0x10, true}, {0x1062E454, 8, true},     {0x10053800, 0x100, true}, {0x40049210, 4, false},
};
constexpr RbRange kZeroedOtherEditions = {0x106DC500, 0x100};
constexpr TierRow kKeptLive[RB_KEPT_LIVE] = {
    {0x106CECD0, 0x5B8, true}, {0x106D4C8C, 4, true}, {0x10752000, 0x40, true}};

} // namespace

void rb_tiers_build(uint32_t build) {
    fill(rb_tiers.excluded, kExcluded, build);
    fill(rb_tiers.hash_excluded, kHashExcluded, build);
    fill(rb_tiers.zeroed, kZeroed, build);
    // Has to follow the fill of zeroed, which puts the US address into row 1.
    if (build != GAME_BUILD_US && build != GAME_BUILD_NONE) rb_tiers.zeroed[1] = kZeroedOtherEditions;
    fill(rb_tiers.kept_live, kKeptLive, build);
    rb_tiers.phase_addr = place({RB_FIGHT_PHASE_US, 4, true}, build);
    rb_tiers.decided_addr = place({RB_FIGHT_DECIDED_US, 1, true}, build);
}

int rb_region_of(uint32_t address) {
    // The lower bound is tested first so that the subtraction cannot wrap.
    for (uint32_t i = 0; i < RB_REGION_COUNT; i++)
        if (address >= RB_STATE_REGIONS[i].address &&
            address - RB_STATE_REGIONS[i].address < RB_STATE_REGIONS[i].length)
            return static_cast<int>(i);
    return -1;
}

// 0x0F800008 lies 8 bytes into region 1, so its offset is 0x20008. On false, *offset is left
// untouched.
bool rb_shadow_offset(uint32_t address, uint32_t* offset) {
    int r = rb_region_of(address);
    if (r < 0) return false;
    *offset = address - RB_STATE_REGIONS[r].address + RB_STATE_REGIONS[r].shadow_offset;
    return true;
}
