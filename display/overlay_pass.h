#pragma once
// The overlay's GPU pass: the combined list (or the test pattern) placed on the back buffer and
// drawn with one instanced draw of a small pipeline of its own, alpha-blended over the picture.
// Only the live-draw renderer calls it, at every present, on the thread that records the present.
#include <cstdint>

#include "display/overlay_place.h"
#include "gpu/gpu.h"

struct OverlaySettings {
    bool off;          // RSX_OVERLAY starts with '0'
    bool test_pattern; // RSX_OVERLAY_TEST=1
    bool stats;        // RSX_OVERLAY_STATS=1
};
// Read once; tests put their own in place.
OverlaySettings overlay_settings();
void overlay_set_settings(const OverlaySettings& settings);

// Draws into `back_buffer`, which is in `state` and is left in it.
void overlay_render(GpuDevice* device, GpuCommandList* list, GpuTexture* back_buffer, GpuState state,
                    uint32_t picture_width, uint32_t picture_height);
// 0 when the pipeline is ready for the device, -1 when not (and never again after a failure). A
// device other than the last one gets its own pipeline and buffers; the old ones are released
// (their device must still be alive and idle: overlay_release before destroying a device).
int32_t overlay_pipeline_init(GpuDevice* device, GpuFormat format);
// Why the pass is off for good: the compiler's message, or empty.
const char* overlay_failure_reason();
// Releases the pipeline and buffers of the device they belong to.
void overlay_release();
void overlay_prepare();
int32_t overlay_ready();
