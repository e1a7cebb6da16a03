/*
 * Connects the shared clip-capture rules to the live-draw device and command list. ld_clip_capture
 * notes the context and back buffer, and the capture code calls back through kOps to make its
 * fence and buffers and to record the copy. ld_clip_submitted comes after the list's submission.
 */
#include "live_draw/clip_copy.h"

#include "display/clip_capture.h"
#include "live_draw/context.h"
#include "live_draw/render_thread.h"

namespace {

struct LiveClip {
    ClipCapture capture{};
    GpuFence* fence = nullptr;
    GpuTexture* back = nullptr; // of the frame being recorded
    LiveDrawContext* ctx = nullptr;
};
// The callbacks are passed a null context and work from this one instance, so ctx and back must be
// set before the capture code runs.
LiveClip g_clip;

uint64_t completed(void*) {
    return gpu_fence_completed(g_clip.fence);
}

bool make_fence(void*, uint32_t* code) {
    return clip_fence_make(g_clip.ctx->device, &g_clip.fence, code);
}

bool make_buffer(void*, ClipReadbackSlot* slot, uint64_t bytes, uint32_t* code) {
    return clip_readback_buffer(g_clip.ctx->device, slot, bytes, code);
}

// The back buffer is returned to the present state, as the rest of the frame expects.
void record_copy(void*, ClipReadbackSlot* slot, uint32_t pitch) {
    const LdListCalls& calls = ld_list_calls();
    GpuCommandList* list = g_clip.ctx->list;
    calls.transition(list, g_clip.back, GPU_STATE_PRESENT, GPU_STATE_COPY_SRC);
    calls.copy_texture_to_buffer(list, g_clip.back, static_cast<GpuBuffer*>(slot->buffer), 0, pitch);
    calls.transition(list, g_clip.back, GPU_STATE_COPY_SRC, GPU_STATE_PRESENT);
}

bool signal(void*, uint64_t value) {
    // Once the renderer is no longer ready, the fence is not touched and the signal counts as
    // failed.
    return g_clip.ctx->ready.load(std::memory_order_acquire) &&
           gpu_fence_signal(g_clip.ctx->device, g_clip.fence, value);
}

constexpr ClipCaptureOps kOps = {completed, make_fence, make_buffer, record_copy, signal};

} // namespace

void ld_clip_capture(LiveDrawContext* c, GpuTexture* back) {
    g_clip.ctx = c;
    g_clip.back = back;
    g_clip.capture.signal_line = "[clips] live GPU capture signal failed\n";
    clip_capture_frame(&g_clip.capture, kOps, nullptr, c->client_w, c->client_h, false, true);
}

void ld_clip_submitted(LiveDrawContext* c) {
    g_clip.ctx = c;
    clip_capture_submitted(&g_clip.capture, kOps, nullptr);
}

ClipCapture* ld_clip_state() {
    return &g_clip.capture;
}
