#pragma once
// The sampling profiler: host threads stopped at a fixed period, each sample mapped to the lifted
// guest function (PPU or SPU) that holds its instruction pointer, or else counted by host module
// or by address in this program.
#include <cstdint>

struct SamplerEntry {
    uint64_t host;
    uint32_t guest;
    uint32_t kind;  // 0 PPU (guest code address), 1 SPU (local-store address)
};
void sampler_start();
void sampler_build_map();
// The key of a host address: the guest address (OR 0x80000000 for SPU code); false when no lifted
// function covers it.
bool sampler_guest_key(uint64_t host, uint32_t* key);
void sampler_thread(void* period_ms);
// Reports written so far.
uint32_t sampler_reports();
