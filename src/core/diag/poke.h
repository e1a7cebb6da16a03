#pragma once
// Guest memory pinned from the environment: bytes and words held at values, a region kept at its
// loaded contents, one word forced while breaking reservations on it. Each runs on a host thread
// of its own for the rest of the run.
#include <cstdint>

constexpr int POKE_MAX = 8;
struct PokeList {
    int count;
    uint32_t address[POKE_MAX];
    uint32_t value[POKE_MAX];
};
// Parses "addr[:value]" pairs (hexadecimal) into `out`, printing one holding line per pair with
// `line` (one %08X, one value conversion and %c). Returns the number of pairs.
int poke_parse_pairs(const char* text, uint32_t value_mask, const char* line, PokeList* out);
struct KeepRegion {
    uint32_t address;
    uint32_t length;
};
// Parses "addr[:length]"; false when the region is empty or leaves guest memory.
bool keep_parse(const char* text, KeepRegion* out);

// The loader's step after the segments are in guest memory: PPU_POKE8, PPU_POKE and PPU_KEEP_EA.
void poke_loader_step();
// Started by the sampler set-up when PPU_POKE_ADDR is non-zero.
void poke_addr_start(uint32_t address);
// Restores of the keep region so far.
uint32_t keep_restores();
// Refusal lines so far: targets found on a closed page.
uint32_t poke_refusals();
