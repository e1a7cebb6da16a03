// One render target saved as a BMP file, for comparing an off-screen pass against a reference.
#include "display/renderer/rt_save.h"

#include <chrono>
#include <cstdio>

#include "display/renderer/dump.h"
#include "display/renderer/gpu_wait.h"
#include "display/renderer/render_targets.h"
#include "display/renderer/replay_settings.h"
#include "display/renderer/state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kFramesBeforeDue = 60;
constexpr const char* kFile = "rt_save.bmp";

struct RtSave {
    // The due line is printed once (announced), the copy is recorded once (saved), and queued
    // holds from the copy until d3d12_rt_save_write takes it up.
    bool clock_started, announced, saved, queued;
    std::chrono::steady_clock::time_point first_check;
    // Created at the first copy and not released here afterwards; mapped is the CPU's view of it.
    GpuBuffer* readback;
    uint8_t* mapped;
    uint32_t width, height, pitch;
    GpuFormat format;
};
RtSave g_save;

// A non-zero RTT_SAVERT_AFTER decides alone and the frame count is then ignored.
bool due(const D3d12BackendState& b) {
    uint32_t after = d3d12_parse_number(env_get("RTT_SAVERT_AFTER"), 0);
    auto now = std::chrono::steady_clock::now();
    if (!g_save.clock_started) g_save.clock_started = true, g_save.first_check = now;
    if (after) return now - g_save.first_check >= std::chrono::seconds(after);
    uint64_t skip = d3d12_parse_number(env_get("RTT_SAVERT_SKIP"), 0);
    // The sum is made in 64 bits, so a large skip cannot wrap. With a skip of 100 the target is
    // first due at frame 161.
    return b.frame_counter > skip + kFramesBeforeDue;
}

} // namespace

void d3d12_rt_save_check() {
    D3d12BackendState& b = d3d12_backend;
    uint32_t want;
    // due() is tested last, so its clock starts at the first check that finds a readable
    // RTT_SAVERT, not at program start.
    if (!d3d12_parse_hex(env_get("RTT_SAVERT"), &want) || g_save.saved || !due(b)) return;
    int32_t slot = d3d12_rt_slot_find(want);
    if (!g_save.announced) {
        g_save.announced = true;
        std::printf("[RTT_SAVERT] due: want=0x%lX found_rt=%d frame=%u\n", static_cast<unsigned long>(want),
                    slot, static_cast<uint32_t>(b.frame_counter));
        std::fflush(stdout);
    }
    // Nothing is marked as saved, so the next check looks for the target again.
    if (slot < 0) {
        std::printf("[RTT_SAVERT] rt=%d res=%p\n", -1, static_cast<void*>(nullptr));
        return;
    }
    D3d12RtSlot& s = b.rt_slots[slot];
    uint32_t bytes = gpu_format_bytes(s.format);
    // Rounds the row up to the alignment that copies into a buffer need: 100 pixels of 4 bytes are
    // 400 bytes, which become 512 at an alignment of 256.
    uint32_t pitch = (s.width * bytes + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
    std::printf("[RTT_SAVERT] rt=%d res=%p\n", slot, static_cast<void*>(s.texture));
    std::printf("[RTT_SAVERT] rt=%d w=%u h=%u bpp=%u pitch=%u dxgi=%d bytes=%llu\n", slot, s.width, s.height,
                bytes, pitch, static_cast<int>(d3d12_dxgi_number(s.format)),
                static_cast<unsigned long long>(uint64_t{pitch} * s.height));
    if (!g_save.readback) {
        void* mapped = nullptr;
        g_save.readback = gpu_buffer_create(b.device, GPU_HEAP_READBACK, uint64_t{pitch} * s.height, &mapped);
        g_save.mapped = static_cast<uint8_t*>(mapped);
        // Without a mapping the picture could not be read, so the buffer is dropped and the
        // pointer reset; the next check then tries to create it again.
        if (!g_save.mapped) {
            gpu_buffer_destroy(g_save.readback);
            g_save.readback = nullptr;
            std::printf("[RTT_SAVERT] readback buffer alloc FAILED\n");
            return;
        }
    }
    if (s.state != GPU_STATE_COPY_SRC) gpu_transition(b.list, s.texture, s.state, GPU_STATE_COPY_SRC);
    gpu_copy_texture_to_buffer(b.list, s.texture, g_save.readback, 0, pitch);
    // The target is left as a shader resource and the slot records that, so the next replay starts
    // its transition from the right state.
    gpu_transition(b.list, s.texture, GPU_STATE_COPY_SRC, GPU_STATE_PS_RESOURCE);
    s.state = GPU_STATE_PS_RESOURCE;
    // The picture's shape is copied now because the file is written later from these values,
    // without looking at the slot again.
    g_save.width = s.width, g_save.height = s.height, g_save.pitch = pitch, g_save.format = s.format;
    g_save.queued = true;
    std::printf("[RTT_SAVERT] copy queued: rt=%d %ux%u pitch=%u\n", slot, s.width, s.height, pitch);
    // Set as soon as the copy is recorded, so a wait or a write that fails later is not followed
    // by a second attempt.
    g_save.saved = true;
}

void d3d12_rt_save_write(bool waited) {
    if (!g_save.queued) return;
    g_save.queued = false;
    std::printf("[RTT_SAVERT] writing %s %ux%u\n", kFile, g_save.width, g_save.height);
    // The mapped bytes are valid only after the GPU has run the copy. If the wait does not finish,
    // the file is given up, since queued is already cleared.
    if (!waited && d3d12_wait_for_gpu() != GPU_WAIT_DONE) return;
    bool alpha = env_get("RTT_SAVEA") != nullptr;
    if (d3d12_bmp_save(kFile, g_save.mapped, g_save.pitch, g_save.width, g_save.height, g_save.format, alpha))
        std::printf("[D3D12] wrote %s (%ux%u dxgi=%u)\n", kFile, g_save.width, g_save.height,
                    d3d12_dxgi_number(g_save.format));
}
