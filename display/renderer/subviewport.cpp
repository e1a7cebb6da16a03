// Sub-viewport tracking, the mid-frame screen copy and the captures. Captures are never removed,
// only moved to the place of the newest draw of their size.
#include "display/renderer/subviewport.h"

#include <atomic>
#include <cstdio>

#include "display/renderer/dump.h"
#include "display/renderer/state.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Draws narrower than the back buffer go through d3d12_subview_draw, which files their rectangles
// by size in the backend's capture list. The next full-width draw without a render target of its
// own triggers the frame copy and, with SUBVP_RTT, the copies into the captures. At bind time
// d3d12_subview_for_unit offers such a picture to a texture unit. The list lives in d3d12_backend
// and outlasts the pass, whose progress is kept in D3d12SubviewPass.
constexpr int kCaptureLines = 8;
// At most 132 bytes are read (131072 / 997, rounded up). 997 leaves 1 when divided by 4, so the
// samples move through the bytes of a four-byte texel.
constexpr uint32_t kEmptyStep = 997, kEmptySpan = 131072;

std::atomic<int> g_capture_lines{0};
int read_subvp_rtt() {
    return env_int("SUBVP_RTT", 0);
}

void track(const D3d12DrawRecord& r) {
    D3d12BackendState& b = d3d12_backend;
    uint32_t w = r.vp[2], h = r.vp[3];
    for (uint32_t i = 0; i < b.capture_count; i++) {
        D3d12SubviewCapture& c = b.captures[i];
        if (c.width == w && c.height == h) {
            c.x = r.vp[0], c.y = r.vp[1];
            return;
        }
    }
    // The texture starts null and is made by the first capture. With the list full, a new size is
    // dropped.
    if (b.capture_count < D3D12_SUBVP_CAPTURES)
        b.captures[b.capture_count++] = {nullptr, r.vp[0], r.vp[1], w, h};
}

bool empty_guest(uint32_t addr, uint32_t width, uint32_t height) {
    uint64_t span = uint64_t{width} * height * 4;
    if (span > kEmptySpan) span = kEmptySpan;
    if (!vm_base || !vm_in_guest_space(addr, span)) return false;
    for (uint64_t k = 0; k < span; k += kEmptyStep)
        if (vm_base[addr + k]) return false;
    return true;
}

} // namespace

bool d3d12_subvp_dbg() {
    return env_rule_holds(env_get("SUBVP_DBG"), ENV_SET_NOT_0);
}

bool d3d12_subview_draw(D3d12SubviewPass& pass, const D3d12DrawRecord& r, GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    if (r.vp[2] && r.vp[2] < b.width) {
        // Set even for a height that track is not given, so such a draw still makes the copy due.
        pass.seen = true;
        if (r.vp[3] >= 1 && r.vp[3] <= b.height) track(r);
        return false;
    }
    if (!pass.seen || pass.copy_made || r.vp[2] != b.width || r.rt) return false;
    d3d12_screen_copy(b.frame_index, false);
    if (env_cached<int, read_subvp_rtt>()) d3d12_subview_capture(back);
    // The copies come first, while the draw has not been recorded; the capture has left the back
    // buffer a render target, so it can be bound here.
    gpu_set_render_targets(b.list, back, b.depth);
    pass.copy_made = true;
    return true;
}

void d3d12_subview_capture(GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    for (uint32_t i = 0; i < b.capture_count; i++) {
        D3d12SubviewCapture& c = b.captures[i];
        // Created in the pixel shader state, so a new texture takes the same transitions as an old
        // one. A failed creation is tried again at the next capture.
        if (!c.texture)
            c.texture = gpu_texture_create(b.device, GPU_FORMAT_RGBA8, c.width, c.height, GPU_USAGE_SAMPLED,
                                           GPU_STATE_PS_RESOURCE);
        if (!c.texture) continue;
        gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
        gpu_transition(b.list, c.texture, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_DST);
        gpu_copy_texture_box(b.list, c.texture, back, c.x, c.y, c.width, c.height);
        gpu_transition(b.list, back, GPU_STATE_COPY_SRC, GPU_STATE_RENDER_TARGET);
        gpu_transition(b.list, c.texture, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
        if (d3d12_subvp_dbg() && report_turn(g_capture_lines, kCaptureLines))
            std::fprintf(stderr, "[SUBVP] captured %ux%u from (%u,%u)%c", c.width, c.height, c.x, c.y, '\n');
    }
}

GpuTexture* d3d12_subview_for_unit(uint32_t addr, uint32_t width, uint32_t height) {
    D3d12BackendState& b = d3d12_backend;
    if (!addr) return nullptr;
    for (uint32_t i = 0; i < b.capture_count; i++) {
        const D3d12SubviewCapture& c = b.captures[i];
        if (!c.texture || c.width != width || c.height != height) continue;
        // Sizes are unique in the list, so the first match decides. Guest memory with data in it
        // wins over the capture.
        return empty_guest(addr, width, height) ? c.texture : nullptr;
    }
    return nullptr;
}
