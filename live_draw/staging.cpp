/*
 * Builds the heap of staging views and uploads one white texel for its white place. The texel
 * travels from a mapped upload buffer through the recorded list into the texture, and the view is
 * written only once that submit has succeeded. The heap pointer in the context doubles as the mark
 * that bring-up is done.
 */
#include "live_draw/staging.h"

#include <cstring>

#include "live_draw/context.h"
#include "live_draw/recording.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;

} // namespace

bool ld_staging_init(LiveDrawContext* c) {
    if (c->staging_views) return true;
    void* mapped = nullptr;
    GpuBuffer* upload = gpu_buffer_create(c->device, GPU_HEAP_UPLOAD, GPU_ROW_PITCH_ALIGN, &mapped);
    c->white_texture =
        gpu_texture_create(c->device, GPU_FORMAT_RGBA8, 1, 1, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
    c->staging_views = gpu_view_heap_create(c->device, LD_STAGING_VIEWS);
    bool ok = upload && mapped && c->white_texture && c->staging_views;
    if (ok) {
        std::memcpy(mapped, &kWhite, sizeof kWhite);
        // Before the renderer thread starts: the calls go to the list directly.
        ld_begin_recording(c);
        gpu_copy_buffer_to_texture(c->list, upload, 0, GPU_ROW_PITCH_ALIGN, c->white_texture);
        gpu_transition(c->list, c->white_texture, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
        ok = ld_submit_frame(c, LD_SUBMIT_READBACK);
    }
    // The readback submit has let the GPU finish, so the copy no longer needs the buffer.
    gpu_buffer_destroy(upload);
    if (!ok) {
        gpu_texture_destroy(c->white_texture);
        gpu_view_heap_destroy(c->staging_views);
        c->white_texture = nullptr, c->staging_views = nullptr;
        return false;
    }
    gpu_write_view(c->staging_views, LD_WHITE_VIEW,
                   {c->white_texture, GPU_FORMAT_RGBA8, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    return true;
}
