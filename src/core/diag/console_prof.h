#pragma once
// The console's one-thread profiler: the hottest functions of one host thread, by samples.
#include <cstdint>

constexpr uint32_t PROF_SLOTS = 4096;
struct ProfTable {
    uint64_t key[PROF_SLOTS];
    uint32_t count[PROF_SLOTS];
};
// Counts `key` once: probing from its home slot, a full table drops it.
void prof_table_add(ProfTable* t, uint64_t key);
