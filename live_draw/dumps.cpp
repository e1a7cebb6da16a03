/*
 * Reads a texture back from the GPU within the call and writes it as a PPM to a path or an open
 * stream. The shared path is read_back, which records the copy, submits the frame's list, opens it
 * again and passes the mapped bytes to a callback; there emit_ppm converts them row by row while
 * counting non-black pixels and hashing. A surface dump only picks the texture and size, then
 * takes the same path. Dumps to a path leave their hash in a file-wide variable, while dumps to a
 * stream do not touch it.
 */
#include "live_draw/dumps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fs.h"
#include "live_draw/context.h"
#include "live_draw/frame_number.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "src/core/process/env.h"

namespace {

constexpr int kReplaceTries = 3;

uint32_t aligned_pitch(uint32_t w, GpuFormat format) {
    uint32_t row = w * gpu_format_bytes(format);
    return (row + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
}

constexpr float kHalfLargest = 65504.0f; // infinity and NaN count as the largest half
// The prime is that of 64-bit FNV-1a but the basis is not the standard one, so an ordinary FNV-1a
// tool gives other values for the same bytes.
constexpr uint64_t kHashBasis = 0x14650fb0739d0383ull, kHashPrime = 0x100000001b3ull;
constexpr uint32_t kRawBytes = 16;

// Zero until a first picture has been read back. It is a plain variable, so the dump and the call
// that asks for its hash must be ordered by the caller.
uint64_t g_last_hash = 0;

// Exponent 0 (zero and subnormals) is man * 2^-24; otherwise the hidden bit is added and the value
// is (1024 + man) * 2^(exp - 25). 0x3C00 has exponent 15 and mantissa 0: 1024 * 2^-10 = 1. The
// sign is kept for infinity too, so negative infinity ends as 0 in to8.
float half_to_float(uint16_t h) {
    uint32_t sign = h >> 15, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    float v = exp == 0    ? std::ldexp(static_cast<float>(man), -24)
              : exp == 31 ? kHalfLargest
                          : std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

// Tone-mapped so that values above 1 keep their differences.
uint8_t to8(float v) {
    if (!(v > 0)) return 0;
    // 1.0 gives 0.5 * 255 + 0.5 = 128 and 3.0 gives 191. The largest half, 65504, comes to just
    // under 255.5, so the cast cannot pass 255.
    return static_cast<uint8_t>(v / (1 + v) * 255.0f + 0.5f);
}

} // namespace

void ld_dump_pixel_rgb8(const uint8_t* texel, GpuFormat format, uint8_t out[3]) {
    // Every format but RGBA16F takes this branch, its first three bytes being used as red, green
    // and blue.
    if (format != GPU_FORMAT_RGBA16F) {
        std::memcpy(out, texel, 3);
        return;
    }
    for (int i = 0; i < 3; i++)
        out[i] = to8(half_to_float(static_cast<uint16_t>(texel[2 * i] | texel[2 * i + 1] << 8)));
}

namespace {

// Reads the texture back and hands its mapped bytes to `use`; false when it could not.
template <typename Use>
bool read_back(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state, uint32_t w,
               uint32_t h, Use use) {
    uint32_t pitch = aligned_pitch(w, format);
    void* mapped = nullptr;
    GpuBuffer* buffer =
        gpu_buffer_create(c->device, GPU_HEAP_READBACK, static_cast<uint64_t>(pitch) * h, &mapped);
    if (!buffer) return false;
    ld_begin_recording(c);
    const LdListCalls& calls = ld_list_calls();
    if (state != GPU_STATE_COPY_SRC) calls.transition(c->list, texture, state, GPU_STATE_COPY_SRC);
    calls.copy_texture_to_buffer(c->list, texture, buffer, 0, pitch);
    if (state != GPU_STATE_COPY_SRC) calls.transition(c->list, texture, GPU_STATE_COPY_SRC, state);
    // The mapped bytes are read straight after this call, so it must not report success before the
    // GPU has run the copy.
    bool ok = ld_submit_frame(c, LD_SUBMIT_READBACK);
    // Opened again even when the submit failed, so the caller can go on recording either way.
    ld_begin_recording(c);
    if (ok) use(static_cast<const uint8_t*>(mapped), pitch);
    // The mapping goes with the buffer: `use` must not keep the pointer it was given.
    gpu_buffer_destroy(buffer);
    return ok;
}

// Writes the PPM of the mapped picture to `f` (may be null); counts non-black pixels and hashes.
bool emit_ppm(FILE* f, const uint8_t* bytes, uint32_t pitch, GpuFormat format, uint32_t w, uint32_t h,
              int64_t* nonblack, uint64_t* hash) {
    uint32_t texel = gpu_format_bytes(format);
    if (f) std::fprintf(f, "P6\n%u %u\n255\n", w, h);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    // A null stream makes the result false but does not stop the loop. After a short write only
    // the writing stops, so the count and the hash still cover the whole picture.
    bool ok = f != nullptr;
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* src = bytes + static_cast<size_t>(y) * pitch;
        for (uint32_t x = 0; x < w; x++) {
            ld_dump_pixel_rgb8(src + static_cast<size_t>(x) * texel, format, &row[3 * x]);
            // Tested after the conversion to 8 bits: a half too small to round up to 1 counts as
            // black.
            if (row[3 * x] | row[3 * x + 1] | row[3 * x + 2]) (*nonblack)++;
        }
        // Only the converted RGB bytes are hashed, not the header or the row padding, so the pitch
        // does not change the hash.
        for (uint8_t b : row)
            *hash = (*hash ^ b) * kHashPrime;
        if (f && ok) ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    return ok;
}

} // namespace

int64_t ld_texture_dump(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state, uint32_t w,
                        uint32_t h, const char* path, uint32_t flags) {
    int64_t nonblack = 0;
    bool written = false;
    bool read = read_back(c, texture, format, state, w, h, [&](const uint8_t* bytes, uint32_t pitch) {
        uint32_t texel = gpu_format_bytes(format);
        if (flags & LD_DUMP_RAW_LINE) {
            std::fprintf(stderr, "[dump-raw] %s fmt=%d texel=%u bytes:", path, static_cast<int>(format),
                         texel);
            // Shows up to 16 bytes from the texel a quarter of the way across and down, which is
            // four RGBA8 pixels or two RGBA16F ones; the loop stops at the buffer's end.
            size_t at = static_cast<size_t>(h / 4) * pitch + static_cast<size_t>(w / 4) * texel;
            for (uint32_t i = 0; i < kRawBytes && at + i < static_cast<size_t>(pitch) * h; i++)
                std::fprintf(stderr, " %02X", bytes[at + i]);
            std::fprintf(stderr, "\n");
        }
        uint64_t hash = kHashBasis;
        auto emit = [&](FILE* f) { return emit_ppm(f, bytes, pitch, format, w, h, &nonblack, &hash); };
        if (flags & LD_DUMP_REPLACE) {
            written = host_fs_replace(path, emit, kReplaceTries);
        } else {
            FILE* f = host_fs_open(path, "wb");
            emit(f);
            written = f && std::fclose(f) == 0;
        }
        g_last_hash = hash;
        if (written && (flags & LD_DUMP_RAW_LINE)) std::fprintf(stderr, "[live-draw] wrote %s\n", path);
        // Looked up at the first picture read back and kept, so a later change of the variable has
        // no effect.
        static const bool alpha = env_get("LD_DUMP_ALPHA") != nullptr;
        if (written && alpha && (flags & LD_DUMP_RAW_LINE) && format == GPU_FORMAT_RGBA8) {
            std::string name = std::string(path) + ".a.pgm";
            if (FILE* a = host_fs_open(name.c_str(), "wb")) {
                std::fprintf(a, "P5\n%u %u\n255\n", w, h);
                for (uint32_t y = 0; y < h; y++)
                    for (uint32_t x = 0; x < w; x++)
                        std::fputc(bytes[static_cast<size_t>(y) * pitch + 4 * x + 3], a);
                std::fclose(a);
            }
        }
    });
    if (!read) return -1;
    // Counted and hashed though the file could not be written; a frame-end dump says it failed.
    return written || (flags & LD_DUMP_RAW_LINE) ? nonblack : -1;
}

int64_t ld_texture_dump_to(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state,
                           uint32_t w, uint32_t h, FILE* stream) {
    int64_t nonblack = 0;
    bool written = false;
    bool read = read_back(c, texture, format, state, w, h, [&](const uint8_t* bytes, uint32_t pitch) {
        uint64_t hash = kHashBasis;
        written = emit_ppm(stream, bytes, pitch, format, w, h, &nonblack, &hash);
    });
    return read && written ? nonblack : -1;
}

int64_t ld_surface_dump(LiveDrawContext* c, const char* path, int32_t surface) {
    if (c->ready.load(std::memory_order_acquire)) ld_begin_recording(c);
    if (surface < 0 || static_cast<uint32_t>(surface) >= c->surface_count) return -1;
    const LiveSurface& s = c->surfaces[surface];
    // Each side falls back to the guest size on its own when its host size is 0.
    uint32_t w = s.host_w ? s.host_w : s.width, h = s.host_h ? s.host_h : s.height;
    if (!s.texture || w == 0 || h == 0) return -1;
    // With this flag a file that cannot be written still returns the count, so -1 here means a
    // missing or empty surface or a failed readback.
    return ld_texture_dump(c, s.texture, s.format, s.state, w, h, path, LD_DUMP_RAW_LINE);
}

uint64_t ld_last_dump_hash() {
    return g_last_hash;
}
