#pragma once
// One texel of a renderer texture, read back through a list and fence of its own.
#include <cstring>

#include "display/renderer/renderer.h"

// Read-back pixels, R8G8B8A8 as one word.
inline constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000, kWhite = 0xFFFFFFFF,
                          kBlack = 0xFF000000;

// The texel at (x, y) of `texture` (width x height, `state` before and after) into `out`; false
// when it cannot be read.
inline bool read_texel(GpuTexture* texture, GpuState state, uint32_t width, uint32_t height, uint32_t texel_bytes,
                       uint32_t x, uint32_t y, void* out) {
    GpuDevice* d = d3d12_backend.device;
    uint32_t pitch = (width * texel_bytes + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
    void* mapped = nullptr;
    GpuBuffer* readback = gpu_buffer_create(d, GPU_HEAP_READBACK, uint64_t{pitch} * height, &mapped);
    GpuCommandList* list = gpu_list_create(d, 1);
    GpuFence* fence = gpu_fence_create(d, 0);
    bool ok = false;
    if (readback && list && fence && gpu_list_reset(list, 0)) {
        gpu_transition(list, texture, state, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(list, texture, readback, 0, pitch);
        gpu_transition(list, texture, GPU_STATE_COPY_SRC, state);
        ok = gpu_list_close(list) && gpu_list_execute(d, list) && gpu_fence_signal(d, fence, 1) &&
             gpu_fence_wait(fence, 1, 10000) == GPU_WAIT_DONE;
        if (ok) std::memcpy(out, static_cast<uint8_t*>(mapped) + uint64_t{y} * pitch + x * texel_bytes, texel_bytes);
    }
    gpu_fence_destroy(fence);
    gpu_list_destroy(list);
    gpu_buffer_destroy(readback);
    return ok;
}

// The back buffer last presented, as 0xAABBGGRR at (x, y); 0 when it cannot be read.
inline uint32_t presented_pixel(uint32_t x, uint32_t y) {
    D3d12BackendState& b = d3d12_backend;
    GpuTexture* shown = b.back_buffers[(b.frame_index + D3D12_BACK_BUFFERS - 1) % D3D12_BACK_BUFFERS];
    uint32_t p = 0;
    read_texel(shown, GPU_STATE_PRESENT, b.width, b.height, 4, x, y, &p);
    return p;
}
