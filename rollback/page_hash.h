#pragma once
// The page hash of one 4 KB guest page and the page weight of the state hash: the state hash is the
// sum, modulo 2^64, of page hash × mix(page index) over every hashed page.
#include <cstdint>
#include <vector>

#include "rollback/state_regions.h"

constexpr uint64_t RB_PAGE_HASH_SEED = 0x243F6A8885A308D3ull;
constexpr uint64_t RB_PAGE_HASH_MUL = 0x9E3779B97F4A7C15ull;
constexpr uint64_t RB_MIX_MUL = 0xD6E8FEB86659FD93ull;

uint64_t rb_mix(uint64_t page_index);
// The hash of 4096 bytes as they lie, words read in host order.
uint64_t rb_hash_page_bytes(const uint8_t* bytes);
// The page hash of guest page `page` whose bytes lie at `bytes`: the zeroed sub-ranges (the fixed
// ones, then `zero_extra`) and the kept-live ones are set to zero in a private copy first.
uint64_t rb_page_hash_of_bytes(const uint8_t* bytes, uint32_t page, const std::vector<RbRange>& zero_extra);
