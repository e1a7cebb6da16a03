// The guest framebuffer shown directly: for looking at what the game drew into RSX memory when
// the replay shows something else.
#include "display/renderer/guest_fb.h"

#include <cstdio>
#include <cstring>

#include "display/renderer/state.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kPixelBytes = 4, kOpaque = 0xFF;

struct GuestFb {
    // Set by the first call whatever comes of it, so the setting is read and the buffer made at
    // most once in a run; after a failure `upload` stays null and later frames do nothing.
    bool read;
    D3d12GuestFbSetting setting;
    uint32_t w, h, pitch; // cut to the back buffer
    GpuBuffer* upload;
    uint8_t* mapped;
};
GuestFb g_fb;

} // namespace

void d3d12_guest_fb_fill(uint8_t* dst, uint32_t pitch, const D3d12GuestFbSetting& s, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; y++) {
        uint8_t* out = dst + uint64_t{y} * pitch;
        // Summed in 64 bits, so a large offset or pitch cannot wrap round to a low guest address
        // and pass the range check below.
        uint64_t row = uint64_t{GCM_LOCAL_ADDRESS} + s.offset + uint64_t{y} * s.pitch;
        for (uint32_t x = 0; x < w; x++) {
            uint64_t at = row + uint64_t{kPixelBytes} * x;
            uint8_t* p = out + kPixelBytes * x;
            // Tested for each pixel and not for the row, so a row that runs off guest memory keeps
            // its valid left part and is black from there on.
            if (vm_base && vm_in_guest_space(at, kPixelBytes)) {
                const uint8_t* in = vm_base + at;
                p[0] = in[1], p[1] = in[2], p[2] = in[3];
            } else {
                p[0] = p[1] = p[2] = 0;
            }
            p[3] = kOpaque;
        }
    }
}

void d3d12_guest_fb_present(GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    if (!g_fb.read) {
        g_fb.read = true;
        if (!d3d12_parse_guest_fb(env_get("GCM_GUEST_FB"), &g_fb.setting)) return;
        const D3d12GuestFbSetting& s = g_fb.setting;
        g_fb.w = s.width < b.width ? s.width : b.width;
        g_fb.h = s.height < b.height ? s.height : b.height;
        // Rounded up to the row alignment a buffer-to-texture copy needs: were that 256, a width
        // of 1270 would give 5080 bytes and a pitch of 5120.
        g_fb.pitch =
            (g_fb.w * kPixelBytes + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
        void* mapped = nullptr;
        g_fb.upload = gpu_buffer_create(b.device, GPU_HEAP_UPLOAD, uint64_t{g_fb.pitch} * g_fb.h, &mapped);
        g_fb.mapped = static_cast<uint8_t*>(mapped);
        // Without a host address there is nowhere to write pixels, so the buffer is given back and
        // the null pointer marks the feature as off.
        if (!g_fb.mapped) {
            gpu_buffer_destroy(g_fb.upload);
            g_fb.upload = nullptr;
            return;
        }
        std::printf("[GUESTFB] presenting guest 0x%08X %ux%u pitch %u -> backbuffer%c", s.offset, s.width,
                    s.height, s.pitch, '\n');
    }
    if (!g_fb.upload) return;
    d3d12_guest_fb_fill(g_fb.mapped, g_fb.pitch, g_fb.setting, g_fb.w, g_fb.h);
    // The copy needs the back buffer as a copy destination; the second transition restores the
    // state that the caller handed it over in.
    gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_DST);
    gpu_copy_buffer_region(b.list, g_fb.upload, 0, g_fb.pitch, g_fb.w, g_fb.h, back);
    gpu_transition(b.list, back, GPU_STATE_COPY_DST, GPU_STATE_RENDER_TARGET);
}
