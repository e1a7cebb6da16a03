#pragma once
// The frontier ring: the live-draw renderer reports events of its frame to it and asks for a dump
// at its frame end. The ring is never armed here, so reports record nothing and the one dump of
// the process writes an empty ring.
#include <cstdint>

constexpr uint32_t FRONTIER_RECORD_SIZE = 56;
constexpr uint32_t FRONTIER_CAPACITY = 0x20000;
constexpr uint32_t FRONTIER_HEADER_SIZE = 48;

void rsx_frontier_note(uint32_t type, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                       uint32_t a5, uint32_t a6, uint32_t a7);
// 1 for the first call of the process (which writes scratch/frontier_ring.bin and .tsv), else 0.
int32_t rsx_frontier_dump(uint32_t reason);
