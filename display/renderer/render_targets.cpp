// Render-target resolution at record time and the off-screen slots the replay draws into.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/render_targets.h"
#include "display/renderer/state.h"
#include "rsx/gcm_flip.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kTargetFormatMask = 0x1F, kTargetHalf4 = 0x0B, kFloat4 = 0x0C, kFloat1 = 0x0D;
constexpr int kSeqLines = 400000;
constexpr uint32_t kOffCombinations = 32;

EnvSwitch g_display_by_size{"RT_DISPLAY_BY_SIZE", ENV_SET};
EnvSwitch g_seq_dbg{"RT_SEQDBG", ENV_SET};
EnvSwitch g_off_dbg{"RT_OFFDBG", ENV_SET};

int read_force_rgba8() {
    return env_int("RT_FORCE_RGBA8");
}

bool side_ok(uint32_t v) { return v >= D3D12_RT_MIN_SIDE && v <= D3D12_RT_MAX_SIDE; }

// Prints an offset when it differs from the one before, up to kSeqLines lines. any marks the first
// call, as an offset of 0 would otherwise match the initial last.
void report_sequence(uint32_t off_a) {
    static uint32_t last = 0, lines = 0;
    static bool any = false;
    if (any && off_a == last) return;
    any = true, last = off_a;
    if (lines < kSeqLines) std::fprintf(stderr, "[RTSEQ] #%d -> 0x%X%c", static_cast<int>(lines++), off_a, '\n');
}

void report_offsets(const RsxMethodState* s, uint32_t display, uint32_t answer) {
    static uint32_t seen[kOffCombinations], count = 0;
    // A folded key, not a full comparison: two combinations that fold to the same value print
    // once, and a change of clip height, zeta or the second offset alone prints nothing.
    uint32_t key = s->surface_format ^ s->color_target << 24 ^ s->color_offset[0] ^ s->clip_width << 8;
    for (uint32_t i = 0; i < count; i++)
        if (seen[i] == key) return;
    if (count == kOffCombinations) return;
    seen[count++] = key;
    std::fprintf(stderr, "[RTOFF] fmt=0x%X tgt=0x%X off[0]=0x%X off[1]=0x%X zeta=0x%X clip=%ux%u disp=%d -> 0x%X\n",
                 s->surface_format, s->color_target, s->color_offset[0], s->color_offset[1], s->zeta_offset,
                 s->clip_width, s->clip_height, static_cast<int>(display), answer);
}

// Frees slot s: its resources wait for the frame that names them. False when the retire list is full.
bool release(D3d12BackendState& b, D3d12RtSlot& slot) {
    if (!d3d12_retire_texture(&b.retire, slot.texture, slot.upload, d3d12_frame_fence())) return false;
    slot = {};
    return true;
}

// Records the copy of guest rows into the slot's texture, which must be in the copy-destination
// state. Each early return leaves the slot in place but without guest contents.
void seed(D3d12BackendState& b, D3d12RtSlot& slot, uint32_t pitch) {
    uint32_t bpp = gpu_format_bytes(slot.format);
    uint32_t row_bytes = slot.width * bpp;
    // Rounded up to the row alignment: were that 256, a 1000-byte row would take 1024.
    uint32_t upload_pitch = (row_bytes + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
    uint32_t stride = pitch >= row_bytes ? pitch : row_bytes;
    // The last row counts just its own bytes, so a surface that ends at the edge of memory still
    // passes: 64x32 RGBA8 at pitch 512 needs 512 * 31 + 256 = 16128 bytes. height must be at least
    // 1.
    uint64_t span = uint64_t{stride} * (slot.height - 1) + row_bytes;
    if (span > UINT32_MAX) return;
    const uint8_t* src = rsx_guest_bytes(0, slot.offset, static_cast<uint32_t>(span), "render target");
    if (!src) return;
    void* mapped = nullptr;
    // The buffer stays in the slot because the recorded copy reads it when the list runs; release
    // hands it on with the texture.
    slot.upload = gpu_buffer_create(b.device, GPU_HEAP_UPLOAD, uint64_t{upload_pitch} * slot.height, &mapped);
    if (!slot.upload) return;
    d3d12_rt_seed_rows(static_cast<uint8_t*>(mapped), upload_pitch, src, stride, slot.width, slot.height, slot.format);
    gpu_copy_buffer_to_texture(b.list, slot.upload, 0, upload_pitch, slot.texture);
    b.uploads++;
}

} // namespace

GpuFormat d3d12_rt_format(uint32_t surface_format) {
    // The low five bits choose: 0x12B gives 0x0B, so RGBA16F.
    switch (surface_format & kTargetFormatMask) {
    case kTargetHalf4: return GPU_FORMAT_RGBA16F;
    case kFloat4: return GPU_FORMAT_RGBA32F;
    case kFloat1: return GPU_FORMAT_R32F;
    default: return GPU_FORMAT_RGBA8;
    }
}

uint32_t d3d12_rt_resolve(uint32_t* width, uint32_t* height, uint32_t mrt[3], uint32_t pitch[4]) {
    // Results gather in locals, so null outputs matter just at the end, and without a method state
    // everything answered is 0.
    uint32_t w = 0, h = 0, m[3] = {}, p[4] = {};
    uint32_t offset = 0;
    const D3d12BackendState& b = d3d12_backend;
    if (const RsxMethodState* s = b.method_state) {
        uint32_t target = s->color_target;
        uint32_t first = target == RSX_TARGET_B ? 1 : 0;
        offset = s->color_offset[first];
        p[0] = s->color_pitch[first];
        // The target values grow with the number of surfaces: 0x17 passes the first two
        // thresholds, which fills the entries for B and C and leaves D at 0.
        for (uint32_t i = 0; i < 3; i++)
            if (target >= (i == 0 ? RSX_TARGET_AB : i == 1 ? RSX_TARGET_ABC : RSX_TARGET_ABCD))
                m[i] = s->color_offset[i + 1], p[i + 1] = s->color_pitch[i + 1];
        uint32_t display = cellGcmOffsetIsDisplay(offset);
        bool by_size = g_display_by_size.on() && target <= RSX_TARGET_SINGLE_MAX && s->clip_width == b.width &&
                       s->clip_height == b.height;
        if (display || by_size) {
            // w and h stay 0 here, as they do for a clip side out of range; d3d12_rt_slot_ensure
            // reads 0 as the window's size.
            offset = 0;
        } else if (side_ok(s->clip_width) && side_ok(s->clip_height)) {
            w = s->clip_width, h = s->clip_height;
        }
        if (g_seq_dbg.on()) report_sequence(s->color_offset[0]);
        if (g_off_dbg.on()) report_offsets(s, display, offset);
    }
    if (width) *width = w;
    if (height) *height = h;
    if (mrt) std::memcpy(mrt, m, sizeof m);
    if (pitch) std::memcpy(pitch, p, sizeof p);
    return offset;
}

int32_t d3d12_rt_slot_find(uint32_t offset) {
    if (!offset) return -1;
    for (uint32_t s = 0; s < D3D12_RT_SLOTS; s++)
        if (d3d12_backend.rt_slots[s].texture && d3d12_backend.rt_slots[s].offset == offset) return static_cast<int32_t>(s);
    return -1;
}

void d3d12_rt_slot_ensure(uint32_t offset, uint32_t width, uint32_t height, uint32_t format_word, uint32_t pitch) {
    D3d12BackendState& b = d3d12_backend;
    if (!b.device || !b.list) return;
    if (!width) width = b.width;
    if (!height) height = b.height;
    GpuFormat format = env_cached<int, read_force_rgba8>() ? GPU_FORMAT_RGBA8 : d3d12_rt_format(format_word);
    int32_t s = d3d12_rt_slot_find(offset);
    if (s >= 0) {
        D3d12RtSlot& slot = b.rt_slots[s];
        if (slot.width == width && slot.height == height && slot.format == format) {
            slot.used = 1;
            return;
        }
        if (!release(b, slot)) return;  // the old slot stays, at its old size
    } else {
        // An empty slot comes first, then the lowest one not marked used. With all slots in use
        // nothing is made, and d3d12_rt_slot_find goes on answering -1 for this offset.
        for (s = 0; s < static_cast<int32_t>(D3D12_RT_SLOTS) && b.rt_slots[s].texture; s++) {}
        if (s == static_cast<int32_t>(D3D12_RT_SLOTS)) {
            for (s = 0; s < static_cast<int32_t>(D3D12_RT_SLOTS) && b.rt_slots[s].used; s++) {}
            if (s == static_cast<int32_t>(D3D12_RT_SLOTS) || !release(b, b.rt_slots[s])) return;
        }
    }
    D3d12RtSlot& slot = b.rt_slots[s];
    // Created as a copy destination so that seed can copy without a transition. If creation fails
    // the slot stays empty and can be taken again.
    slot.texture = gpu_texture_create(b.device, format, width, height, GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED,
                                      GPU_STATE_COPY_DST);
    if (!slot.texture) return;
    // Set before seed, which reads offset, size and format from the slot.
    slot.offset = offset, slot.width = width, slot.height = height, slot.format = format;
    slot.state = GPU_STATE_COPY_DST;
    slot.used = 1;
    seed(b, slot, pitch);
    gpu_transition(b.list, slot.texture, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    slot.state = GPU_STATE_PS_RESOURCE;
    // The view's place follows from the slot number, so a replacement in the same slot overwrites
    // the old view.
    if (b.views)
        gpu_write_view(b.views, D3D12_VIEW_RT_FIRST + s, {slot.texture, format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    if (b.rt_slots_made++ < D3D12_RT_REPORTED)
        std::printf("[D3D12] offscreen RT %d: off=0x%X %ux%u (render-to-texture)\n", static_cast<int>(s), offset, width,
                    height);
}

void d3d12_rt_seed_rows(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t src_pitch, uint32_t width,
                        uint32_t height, GpuFormat format) {
    // Padding between row_bytes and dst_pitch is not written. dst and src must not overlap, as
    // each group of bytes is written while its source is still being read.
    uint32_t row_bytes = width * gpu_format_bytes(format);
    for (uint32_t r = 0; r < height; r++) {
        uint8_t* d = dst + uint64_t{r} * dst_pitch;
        const uint8_t* g = src + uint64_t{r} * src_pitch;
        switch (format) {
        case GPU_FORMAT_RGBA16F:
            // 3C 00 becomes 00 3C, the little-endian half 1.0.
            for (uint32_t i = 0; i < row_bytes; i += 2)
                d[i] = g[i + 1], d[i + 1] = g[i];
            break;
        case GPU_FORMAT_RGBA32F:
        case GPU_FORMAT_R32F:
            for (uint32_t i = 0; i < row_bytes; i += 4)
                d[i] = g[i + 3], d[i + 1] = g[i + 2], d[i + 2] = g[i + 1], d[i + 3] = g[i];
            break;
        default:
            // A, R, G, B of FF 10 20 30 becomes 10 20 30 FF.
            for (uint32_t i = 0; i < row_bytes; i += 4)
                d[i] = g[i + 1], d[i + 1] = g[i + 2], d[i + 2] = g[i + 3], d[i + 3] = g[i];
            break;
        }
    }
}
