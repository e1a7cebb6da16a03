// The default renderer's GPU work for clip capture: a fence of its own, mapped readback buffers
// and the copy of the back buffer, which is in the present state before and after it. Its back
// buffers are RGBA8 on both targets.
#include "display/renderer/clip_readback.h"

#include "display/clip_capture.h"
#include "display/renderer/state.h"

namespace {

struct Readback {
    ClipCapture capture{};
    GpuFence* fence = nullptr;
    GpuTexture* back = nullptr; // of the frame being recorded
};

Readback g_clip;

uint64_t completed(void*) {
    return gpu_fence_completed(g_clip.fence);
}

bool make_fence(void*, uint32_t* code) {
    return clip_fence_make(d3d12_backend.device, &g_clip.fence, code);
}

bool make_buffer(void*, ClipReadbackSlot* slot, uint64_t bytes, uint32_t* code) {
    return clip_readback_buffer(d3d12_backend.device, slot, bytes, code);
}

void record_copy(void*, ClipReadbackSlot* slot, uint32_t pitch) {
    GpuCommandList* list = d3d12_backend.list;
    gpu_transition(list, g_clip.back, GPU_STATE_PRESENT, GPU_STATE_COPY_SRC);
    gpu_copy_texture_to_buffer(list, g_clip.back, static_cast<GpuBuffer*>(slot->buffer), 0, pitch);
    gpu_transition(list, g_clip.back, GPU_STATE_COPY_SRC, GPU_STATE_PRESENT);
}

bool signal(void*, uint64_t value) {
    return gpu_fence_signal(d3d12_backend.device, g_clip.fence, value);
}

constexpr ClipCaptureOps kOps = {completed, make_fence, make_buffer, record_copy, signal};

} // namespace

void d3d12_clip_capture(GpuTexture* back) {
    const D3d12BackendState& b = d3d12_backend;
    g_clip.back = back;
    clip_capture_frame(&g_clip.capture, kOps, nullptr, b.width, b.height, false, b.present_flag != 0);
}

void d3d12_clip_submitted() {
    clip_capture_submitted(&g_clip.capture, kOps, nullptr);
}
