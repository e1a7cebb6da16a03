#pragma once
// The validation layer's messages (D3D12_DBG) on standard error: each text once, when it is first
// seen, and at the end of the run how often those that came again came in all.
#include <cstdint>

struct GpuDevice;

constexpr uint32_t D3D12_VALIDATION_KINDS = 64; // different texts kept; more are counted only

struct D3d12Validation {
    uint32_t hashes[D3D12_VALIDATION_KINDS];
    uint32_t counts[D3D12_VALIDATION_KINDS];
    char texts[D3D12_VALIDATION_KINDS][120]; // the start of each, for the closing counts
    uint32_t kinds;
    uint64_t total, untracked;
};

// One message: printed when its text is new, counted.
void d3d12_validation_note(D3d12Validation* v, const char* line);
// Takes the device's queued messages into `v`, printing the new texts; the number taken.
uint32_t d3d12_validation_drain(D3d12Validation* v, GpuDevice* device);
// The closing counts of the texts that came more than once, and the total; nothing when none came.
void d3d12_validation_summary(const D3d12Validation* v);
// The renderer's own record: drained after every frame when the layer is on, summed up at the end.
void d3d12_validation_frame();
void d3d12_validation_end();
// The messages the renderer's record took so far.
uint64_t d3d12_validation_total();
