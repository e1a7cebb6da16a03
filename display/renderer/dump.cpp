// BMP frame dumps of the frame replay: the oracle of the renderer's tests.
#include "display/renderer/dump.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/pacing_clock.h"
#include "display/renderer/gpu_wait.h"
#include "display/renderer/state.h"
#include "host/fs.h"
#include "src/core/process/env.h"

namespace {

// Turns GPU pictures into 24-bit BMP files along two paths that share one encoder. For a replayed
// frame, d3d12_dump_due decides and creates the readback buffer kept in d3d12_backend,
// d3d12_dump_copy records the copy into the frame's list, and d3d12_dump_write waits for the GPU
// and saves. Those steps must run in that order, with the list executed before the last, because
// the mapped bytes hold the picture only once the copy has finished. d3d12_dump_resource_bmp
// instead reads one texture at once, blocking on a list, fence and buffer of its own.
constexpr uint32_t kHeaderBytes = 54, kInfoBytes = 40, kBitsPerPixel = 24;
constexpr uint32_t kPathBytes = 512;
constexpr uint32_t kWaitMs = 10000;
constexpr uint64_t kTexupWindowMs = 1000;
constexpr uint32_t kDxgiRgba32f = 2, kDxgiRgba16f = 10, kDxgiRgba8 = 28, kDxgiR32f = 41;

void put16(uint8_t* p, uint32_t v) { p[0] = v & 0xFF, p[1] = (v >> 8) & 0xFF; }
void put32(uint8_t* p, uint32_t v) { put16(p, v & 0xFFFF), put16(p + 2, v >> 16); }

float half_to_float(uint16_t h) {
    uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    // Zero and subnormal halves have no implicit leading one, so they are mantissa * 2^-24. The
    // sign is dropped here, which channel() would do anyway.
    if (!exponent) return std::ldexp(static_cast<float>(mantissa), -24);
    // Adding 112 moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, becomes 127 and
    // gives 1.0. Exponent 31 becomes 143, a value of at least 65536, which channel() caps to 255.
    uint32_t bits = static_cast<uint32_t>(h >> 15) << 31 | (exponent + 112) << 23 | mantissa << 13;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint8_t channel(float v) {
    v = std::fabs(v);
    // The cast truncates: 0.5 gives 127.5 and is stored as 127. Tests that compare dumps depend on
    // this rounding.
    return static_cast<uint8_t>((v > 1.0f ? 1.0f : v) * 255.0f);
}

// Channel c (red 0 to alpha 3) of one texel.
uint8_t texel_channel(const uint8_t* t, GpuFormat format, uint32_t c) {
    if (format == GPU_FORMAT_RGBA32F || format == GPU_FORMAT_R32F) {
        float f = 0;
        // An R32F texel is only 4 bytes long, so its other channels stay 0 instead of reading into
        // the next texel. The picture comes out red on black.
        if (format == GPU_FORMAT_RGBA32F || c == 0) std::memcpy(&f, t + 4 * c, 4);
        return channel(f);
    }
    if (format == GPU_FORMAT_RGBA16F) {
        uint16_t h;
        std::memcpy(&h, t + 2 * c, 2);
        return channel(half_to_float(h));
    }
    return t[c];
}

int read_min_draws() { return env_int("PRISMOTE_DUMP_MINDRAWS"); }
int read_every() { return env_int("PRISMOTE_DUMP_EVERY"); }

uint32_t pitch_of(uint32_t width, uint32_t bytes) {
    // Rounds the row size up to a multiple of the alignment that texture copies need. Were the
    // alignment 256, a row of 100 four-byte texels (400 bytes) would take 512.
    return (width * bytes + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
}

EnvSwitch g_texup_dbg{"TEXUP_DBG", ENV_SET};

// TEXUP_DBG: the transfers of the resource dumps, once a second.
void count_transfer(uint64_t bytes) {
    static long long calls = 0;
    static uint64_t total = 0, since = 0;
    if (!g_texup_dbg.on()) return;
    calls++;
    total += bytes;
    uint64_t now = display_clock_ms();
    // Zero means no window is open yet. The first counted transfer opens one, and the transfer
    // that closes a window is included in the line printed for it.
    if (!since) since = now;
    if (now - since < kTexupWindowMs) return;
    std::printf("[TEXUP] %lld uploads/s, %.1f MB/s\n", calls, static_cast<double>(total) / (1024.0 * 1024.0));
    calls = 0, total = 0, since = now;
}

} // namespace

std::vector<uint8_t> d3d12_bmp_encode(const uint8_t* texels, uint32_t pitch, uint32_t width, uint32_t height,
                                      GpuFormat format, bool alpha_as_red) {
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes and gets 16. The vector
    // starts zeroed, so the padding and the header fields not set below are 0.
    uint32_t row = (width * 3 + 3) / 4 * 4, image = row * height;
    std::vector<uint8_t> out(kHeaderBytes + uint64_t{image});
    uint8_t* h = out.data();
    h[0] = 'B', h[1] = 'M';
    put32(h + 2, kHeaderBytes + image);
    put32(h + 10, kHeaderBytes);
    put32(h + 14, kInfoBytes);
    put32(h + 18, width);
    put32(h + 22, height);
    put16(h + 26, 1);
    put16(h + 28, kBitsPerPixel);
    put32(h + 34, image);
    uint32_t bytes = gpu_format_bytes(format);
    for (uint32_t r = 0; r < height; r++) {
        // A positive height in the header means the bottom row is stored first, so file row 0
        // comes from source row height - 1.
        const uint8_t* src = texels + uint64_t{height - 1 - r} * pitch;
        uint8_t* dst = out.data() + kHeaderBytes + uint64_t{r} * row;
        for (uint32_t x = 0; x < width; x++) {
            const uint8_t* t = src + uint64_t{x} * bytes;
            // BMP stores blue, green, red, hence channels 2, 1 and then 0, or 3 when alpha takes
            // the place of red.
            dst[3 * x] = texel_channel(t, format, 2), dst[3 * x + 1] = texel_channel(t, format, 1);
            dst[3 * x + 2] = texel_channel(t, format, alpha_as_red ? 3 : 0);
        }
    }
    return out;
}

bool d3d12_bmp_save(const char* path, const uint8_t* texels, uint32_t pitch, uint32_t width, uint32_t height,
                    GpuFormat format, bool alpha_as_red) {
    std::vector<uint8_t> bmp = d3d12_bmp_encode(texels, pitch, width, height, format, alpha_as_red);
    FILE* f = host_fs_open(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bmp.data(), 1, bmp.size(), f) == bmp.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, because buffered bytes may only reach the disk there.
    return std::fclose(f) == 0 && ok;
}

void d3d12_dump_readback_bmp() {
    D3d12BackendState& b = d3d12_backend;
    if (!b.dump_readback) return;
    const char* dir = env_get("PRISMOTE_DUMP_DIR");
    char path[kPathBytes];
    // The counter advances before the save is tried, so a failed save leaves a gap in the numbers.
    // Frame dumps and screen copies draw on the same counter.
    std::snprintf(path, sizeof path, "%s%s%s_%03d.bmp", dir ? dir : "", dir ? "/" : "",
                  b.dump_name ? b.dump_name : "frame", static_cast<int>(b.dump_counter++));
    if (d3d12_bmp_save(path, b.dump_mapped, b.dump_pitch, b.width, b.height, GPU_FORMAT_RGBA8))
        std::printf("[D3D12] dumped %s (%ux%u)\n", path, b.width, b.height);
}

void d3d12_dump_resource_bmp(GpuTexture* texture, uint32_t width, uint32_t height, GpuFormat format, GpuState state,
                             const char* path) {
    D3d12BackendState& b = d3d12_backend;
    if (!texture || !width || !height || !b.device) return;
    uint32_t pitch = pitch_of(width, gpu_format_bytes(format));
    void* mapped = nullptr;
    GpuBuffer* readback = gpu_buffer_create(b.device, GPU_HEAP_READBACK, uint64_t{pitch} * height, &mapped);
    GpuCommandList* list = gpu_list_create(b.device, 1);
    GpuFence* fence = gpu_fence_create(b.device, 0);
    if (readback && list && fence && gpu_list_reset(list, 0)) {
        // The texture must be a copy source during the copy and is put back afterwards, so the
        // state its owner has on record stays true. Both transitions drop out if it is already
        // one.
        if (state != GPU_STATE_COPY_SRC) gpu_transition(list, texture, state, GPU_STATE_COPY_SRC);
        gpu_copy_texture_to_buffer(list, texture, readback, 0, pitch);
        count_transfer(uint64_t{pitch} * height);
        if (state != GPU_STATE_COPY_SRC) gpu_transition(list, texture, GPU_STATE_COPY_SRC, state);
        // The chain stops at the first failure, and the mapped memory is read only once the fence
        // has reached 1. After a timeout no file is written.
        if (gpu_list_close(list) && gpu_list_execute(b.device, list) && gpu_fence_signal(b.device, fence, 1) &&
            gpu_fence_wait(fence, 1, kWaitMs) == GPU_WAIT_DONE)
            d3d12_bmp_save(path, static_cast<uint8_t*>(mapped), pitch, width, height, format);
    }
    gpu_fence_destroy(fence);
    gpu_list_destroy(list);
    gpu_buffer_destroy(readback);
}

uint32_t d3d12_dxgi_number(GpuFormat format) {
    switch (format) {
    case GPU_FORMAT_RGBA16F:
        return kDxgiRgba16f;
    case GPU_FORMAT_RGBA32F:
        return kDxgiRgba32f;
    case GPU_FORMAT_R32F:
        return kDxgiR32f;
    default:
        return kDxgiRgba8;
    }
}

bool d3d12_dump_due() {
    D3d12BackendState& b = d3d12_backend;
    if (!b.dump_count) return false;
    if (!b.dump_readback) {
        // The pitch is fixed together with the buffer, at 4 bytes per RGBA8 texel. If creation
        // fails, the pointer stays null and the next call tries again.
        b.dump_pitch = pitch_of(b.width, 4);
        void* mapped = nullptr;
        b.dump_readback = gpu_buffer_create(b.device, GPU_HEAP_READBACK, uint64_t{b.dump_pitch} * b.height, &mapped);
        b.dump_mapped = static_cast<uint8_t*>(mapped);
    }
    int min_draws = env_cached<int, read_min_draws>();
    // Frames with too few draws are passed over before the skip is touched, so they don't use it
    // up. With a minimum of 50, a frame of 49 draws leaves dump_skip as it was. A minimum of 0 or
    // less turns the test off.
    bool counts = !(min_draws > 0 && b.last_draw_count < static_cast<uint32_t>(min_draws));
    if (!counts) return false;
    if (b.dump_skip) {
        b.dump_skip--;
        return false;
    }
    return b.dump_readback != nullptr;
}

void d3d12_dump_copy(GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    int every = env_cached<int, read_every>();
    // With a value of 3 the skip becomes 2, so d3d12_dump_due turns down the next two counting
    // frames and accepts the third.
    if (every > 1) b.dump_skip = static_cast<uint32_t>(every - 1);
    gpu_transition(b.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
    gpu_copy_texture_to_buffer(b.list, back, b.dump_readback, 0, b.dump_pitch);
    gpu_transition(b.list, back, GPU_STATE_COPY_SRC, GPU_STATE_PRESENT);
}

void d3d12_dump_write() {
    D3d12BackendState& b = d3d12_backend;
    // A failed wait returns before the count drops, so the frame isn't charged against dump_count.
    // A failed file write is.
    if (d3d12_wait_for_gpu() != GPU_WAIT_DONE) return;
    d3d12_dump_readback_bmp();
    b.dump_count--;
}

void d3d12_screen_copy_dump_write() {
    D3d12BackendState& b = d3d12_backend;
    if (!b.screen_copy_pending) return;
    // Cleared before the wait, so a copy whose wait fails is dropped and not tried again on a
    // later frame.
    b.screen_copy_pending = 0;
    if (d3d12_wait_for_gpu() != GPU_WAIT_DONE) return;
    b.dump_name = "screencopy";
    d3d12_dump_readback_bmp();
    // The name goes back to null so that later frame dumps are called "frame" again.
    b.dump_name = nullptr;
}
