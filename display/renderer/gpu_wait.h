#pragma once
// The frame fence and the one blocking GPU wait. A wait answers done, timed out or lost: what the
// GPU may still read is reused only after done; a lost device stops the renderer and leaves the
// methods to the null backend, so flips still complete.
#include <cstdint>

#include "gpu/gpu.h"

// How the backend reaches its fence; tests put a fence of their own in its place.
struct D3d12FenceOps {
    bool (*signal)(GpuDevice* device, GpuFence* fence, uint64_t value);
    uint64_t (*completed)(GpuFence* fence);
    GpuWait (*wait)(GpuFence* fence, uint64_t value, uint32_t timeout_ms);
    uint32_t (*removed_reason)(GpuDevice* device);
};
extern D3d12FenceOps d3d12_fence_ops;

// The fence value the frame being recorded is signalled with: what it names is free past it.
uint64_t d3d12_frame_fence();
// Signals that value for the current back buffer: the value, 0 when the signal failed.
uint64_t d3d12_signal_frame();
// Done, or timed out after three waits of two seconds, or lost.
GpuWait d3d12_wait_for_gpu();
// A lost device: the stop line once, the backend off, the null backend taking the methods.
void d3d12_device_lost(uint32_t reason);
