// The frame copy: the finished back buffer copied into a texture of its own, so that a draw of
// the next frame that samples the screen finds the last picture there.
#include <cstdlib>

#include "display/renderer/dump.h"
#include "display/renderer/renderer.h"
#include "src/core/process/env.h"

namespace {

int read_screen_as_tex() {
    return env_int("SCREEN_AS_TEX", 1);
}
int read_screencopy_dump() {
    return env_int("SCREENCOPY_DUMP", 0);
}

} // namespace

bool d3d12_screen_as_tex() {
    return env_cached<int, read_screen_as_tex>() != 0;
}

void d3d12_screen_copy(uint32_t index, bool feed_dump) {
    D3d12BackendState& b = d3d12_backend;
    if (!d3d12_screen_as_tex() || !b.device || index >= D3D12_BACK_BUFFERS) return;
    if (!b.frame_copy)
        b.frame_copy = gpu_texture_create(b.device, GPU_FORMAT_RGBA8, b.width, b.height, GPU_USAGE_SAMPLED,
                                          GPU_STATE_PS_RESOURCE);
    if (!b.frame_copy) return;  // tried again at the next copy
    GpuTexture* back = b.back_buffers[index];
    gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
    gpu_transition(b.list, b.frame_copy, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_DST);
    gpu_copy_texture(b.list, b.frame_copy, back);
    gpu_transition(b.list, back, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
    gpu_transition(b.list, b.frame_copy, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    if (!feed_dump || !env_cached<int, read_screencopy_dump>() || !b.dump_readback) return;
    gpu_transition(b.list, b.frame_copy, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_SRC);
    gpu_copy_texture_to_buffer(b.list, b.frame_copy, b.dump_readback, 0, b.dump_pitch);
    gpu_transition(b.list, b.frame_copy, GPU_STATE_COPY_SRC, GPU_STATE_PS_RESOURCE);
    b.screen_copy_pending = 1;
}
