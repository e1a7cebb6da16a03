#pragma once
// The match state areas kept at the first start from the title and put back for each later
// opponent, and the areas only compared at each restore.
#include <cstdint>
#include <vector>

constexpr uint32_t BOOT_STATE_LOG_LINES = 400, BOOT_STATE_SCAN_RUNS = 400;
constexpr uint32_t BOOT_STATE_RUN_GAP = 3; // equal words in a row that end a run of differences

struct FreshRange {
    uint32_t address = 0, length = 0;
    std::vector<uint8_t> saved; // empty until kept
};

struct BootState {
    std::vector<FreshRange> boot, scan;
    bool kept = false;
};
extern BootState fight_boot_state;

// The two lists from QV_DF_FRESH_RANGES and QV_DF_FRESH_SCAN (the configuration's step).
void fight_boot_ranges_config();
// "address:length" pairs (hexadecimal); a pair that leaves guest memory is dropped with a line
// naming `variable`.
std::vector<FreshRange> fight_parse_fresh_ranges(const char* text, const char* variable);
// The ranges with the area [from, to) cut out of each; parts of length 0 dropped.
std::vector<FreshRange> fight_cut_area(const std::vector<FreshRange>& ranges, uint32_t from, uint32_t to);
void fight_boot_state_keep(uint32_t frame);
void fight_boot_state_restore(uint32_t frame);
