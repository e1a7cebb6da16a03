#pragma once
// The six guest areas that make up the game's simulation state, and the exclusion tiers that shape
// what of them is copied, restored and hashed. The fixed tiers are built once by the start-up list
// (their game addresses are translated for the running edition); the run-time additions belong to
// the store.
#include <cstddef>
#include <cstdint>
#include <vector>

struct RbRange {
    uint32_t address;
    uint32_t length;
};

constexpr uint32_t RB_PAGE = 0x1000;
constexpr uint32_t RB_PAGE_SHIFT = 12;
constexpr uint32_t RB_REGION_COUNT = 6;
constexpr uint32_t RB_GUEST_PAGES = 0x100000; // pages of the whole 4 GB space

struct RbRegion {
    uint32_t address;
    uint32_t length;
    uint32_t shadow_offset;
};
constexpr RbRegion RB_STATE_REGIONS[RB_REGION_COUNT] = {
    {0x0E000000, 0x20000, 0x0},      {0x0F800000, 0x10000, 0x20000},  {0x0FEF0000, 0x10000, 0x30000},
    {0x10000000, 0x770000, 0x40000}, {0x10F00000, 0xF0000, 0x7B0000}, {0x40000000, 0x5F00000, 0x8A0000},
};
constexpr uint32_t RB_SHADOW_BYTES = 0x67A0000;
constexpr uint32_t RB_STATE_PAGES = RB_SHADOW_BYTES / RB_PAGE; // 26,528

// The first bytes of region 1 keep their live value through every restore and capsule load.
constexpr uint32_t RB_LIVE_HEAD = 0x0F800000;
constexpr uint32_t RB_LIVE_HEAD_BYTES = 16;

// The heap's GCM FIFO, the draw lists and the render scratch (counted apart in the statistics).
constexpr RbRange RB_GCM_FIFO = {0x40100000, 0x400000};
constexpr RbRange RB_DRAW_LISTS = {0x43D00000, 0x340000};
constexpr RbRange RB_RENDER_SCRATCH = {0x444F9000, 0x6E000};

// Game words the commit's fight phase reads (reference addresses, translated at start-up).
constexpr uint32_t RB_FIGHT_PHASE_US = 0x1008F070;
constexpr uint32_t RB_FIGHT_DECIDED_US = 0x1008EBD5;
constexpr uint32_t RB_PHASE_FIGHT = 17;

constexpr uint32_t RB_FIXED_EXCLUDED = 5;
constexpr uint32_t RB_FIXED_HASH_EXCLUDED = 7;
constexpr uint32_t RB_FIXED_ZEROED = 12;
constexpr uint32_t RB_KEPT_LIVE = 3;

// The fixed tiers as the running edition has them.
struct RbFixedTiers {
    RbRange excluded[RB_FIXED_EXCLUDED];
    RbRange hash_excluded[RB_FIXED_HASH_EXCLUDED];
    RbRange zeroed[RB_FIXED_ZEROED];
    RbRange kept_live[RB_KEPT_LIVE]; // in increasing address order
    uint32_t phase_addr;
    uint32_t decided_addr;
};
extern RbFixedTiers rb_tiers;

// Builds rb_tiers for `build` (a GameBuildId), mapping the marked entries with game_addr. The
// start-up list calls it once the build is known; tests call it again for another build.
void rb_tiers_build(uint32_t build);

inline bool rb_range_holds(const RbRange& r, uint32_t address) {
    return address >= r.address && address - r.address < r.length;
}
template <size_t N> bool rb_ranges_hold(const RbRange (&table)[N], uint32_t address) {
    for (const RbRange& r : table)
        if (rb_range_holds(r, address)) return true;
    return false;
}
inline bool rb_ranges_hold(const std::vector<RbRange>& list, uint32_t address) {
    for (const RbRange& r : list)
        if (rb_range_holds(r, address)) return true;
    return false;
}

// The region that holds `address`, or -1.
int rb_region_of(uint32_t address);
// The shadow offset of a guest byte inside the regions; false outside them.
bool rb_shadow_offset(uint32_t address, uint32_t* offset);
