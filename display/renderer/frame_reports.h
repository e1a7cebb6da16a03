#pragma once
// Reports of the frame replay after its passes: MEMPEEK (floats at a guest address), VRAMSCAN
// (which 64 KB blocks of memory changed), FRAME_BUDGET (vertices asked for against the buffer),
// and D3D12_IQ (the frame's first records, then the device's queued messages).
#include <cstdint>

// Before the frame's counters are cleared.
void d3d12_frame_reports();
// After the frame's list was submitted: D3D12_IQ's messages.
void d3d12_iq_messages();
// VRAMSCAN's hash of one 64 KB block at guest `addr`: FNV-1a over every 61st byte; 0 for a block
// not wholly inside guest memory.
uint32_t d3d12_vram_block_hash(uint64_t addr);
