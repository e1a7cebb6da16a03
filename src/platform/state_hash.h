#pragma once
// The state hash the two PCs compare each lockstep frame: FNV-1a 64 over the game's state ranges
// with the hash-skip bytes zeroed, one 32-bit fold per range for the frame's "H" line, and the
// dump slots that keep the hashed bytes of the last 64 frames for desync dumps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/platform/hook_ranges.h"

constexpr uint64_t HOOK_FNV_BASIS = 0x14650FB0739D0383ull, HOOK_FNV_PRIME = 0x100000001B3ull;
constexpr uint32_t HOOK_PAGE_BYTES = 4096;

uint64_t hook_fnv1a64(const uint8_t* bytes, size_t count, uint64_t h = HOOK_FNV_BASIS);
// (h >> 32) ^ h, low 32 bits.
inline uint32_t hook_fold(uint64_t h) {
    return static_cast<uint32_t>((h >> 32) ^ h);
}
// Zeroes the bytes of `bytes` (a copy of guest `address`, `length` long) that lie in a skip range.
void hook_zero_skips(uint8_t* bytes, uint32_t address, uint32_t length, const std::vector<HashRange>& skips);
// Continues `*running` over the range's bytes and returns the range's own FNV-1a 64: both chains
// in one pass.
uint64_t hook_fnv1a64_pair(const uint8_t* bytes, size_t count, uint64_t* running);

// Rebuilds the hash and skip lists when the cross-program choice changed (none when QV_NET_HASH
// is set).
void hook_state_hash_choose();
// The state hash of frame `frame` over the unit's lists; `line` gets "H" and one " %08x" per item.
// Fills dump slot frame mod 64 when dumps are on or the frame is in the QV_NET_HASH_DUMP_AT window,
// and counts the cross-program items left unresolved in the unit's state.
uint64_t hook_state_hash(uint32_t frame, std::string* line);
// The page-hash line for the frame when the page-hash range is due: "P %08X" then one " %08x" per
// 4,096-byte page. Empty when not due.
std::string hook_page_hash_line(uint32_t frame);
