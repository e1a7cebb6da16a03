#pragma once
// A device of the host's GPU back end with a 1280 x 720 back buffer of the test's own holding a
// known picture: the overlay is drawn over it and read back.
#include <cstdint>

#include "display/overlay_pass.h"
#include "gpu/gpu.h"

inline constexpr uint32_t kBackW = 1280, kBackH = 720;
inline constexpr float kBackPicture[4] = {0.25f, 0.5f, 0.75f, 1.0f}; // the picture under the overlay
inline constexpr uint32_t kBackPitch = kBackW * 4;

struct Rgba {
    int r, g, b, a;
};

// One device with a back buffer holding the picture; renders the overlay and reads it back.
struct OverlayOnGpu {
    GpuFactory* factory = nullptr;
    GpuDevice* device = nullptr;
    GpuCommandList* list = nullptr;
    GpuFence* fence = nullptr;
    GpuTexture* back = nullptr;
    GpuBuffer* readback = nullptr;
    const uint8_t* pixels = nullptr;
    uint64_t fence_value = 0;
    bool up = false;

    explicit OverlayOnGpu(bool debug = false) {
        uint32_t code = 0;
        factory = gpu_factory_create(debug, nullptr, &code);
        device = factory ? gpu_device_create(factory, -1, false, &code) : nullptr;
        if (!device) return;
        list = gpu_list_create(device, 1);
        fence = gpu_fence_create(device, 0);
        back = gpu_texture_create(device, GPU_FORMAT_RGBA8, kBackW, kBackH, GPU_USAGE_RENDER_TARGET,
                                  GPU_STATE_RENDER_TARGET);
        void* mapped = nullptr;
        readback = gpu_buffer_create(device, GPU_HEAP_READBACK, uint64_t{kBackPitch} * kBackH, &mapped);
        pixels = static_cast<const uint8_t*>(mapped);
        up = list && fence && back && readback && pixels;
    }
    ~OverlayOnGpu() {
        if (fence) gpu_fence_wait(fence, fence_value, 10000);
        overlay_release();
        gpu_buffer_destroy(readback);
        gpu_texture_destroy(back);
        gpu_fence_destroy(fence);
        gpu_list_destroy(list);
        gpu_device_destroy(device);
    }
    // The picture, the overlay over it, and the back buffer read back.
    bool draw(uint32_t picture_w = kBackW, uint32_t picture_h = kBackH) {
        if (!gpu_list_reset(list, 0)) return false;
        gpu_clear_rtv(list, back, kBackPicture);
        overlay_render(device, list, back, GPU_STATE_RENDER_TARGET, picture_w, picture_h);
        gpu_transition(list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(list, back, readback, 0, kBackPitch);
        gpu_transition(list, back, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
        return gpu_list_close(list) && gpu_list_execute(device, list) &&
               gpu_fence_signal(device, fence, ++fence_value) &&
               gpu_fence_wait(fence, fence_value, 10000) == GPU_WAIT_DONE;
    }
    Rgba at(uint32_t x, uint32_t y) const {
        const uint8_t* p = pixels + uint64_t{y} * kBackPitch + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};
