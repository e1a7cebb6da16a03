#include "live_draw/dumps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "live_draw/context.h"
#include "live_draw/frame_number.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kShotPathBytes = 260;
constexpr uint32_t kDefaultDumpEvery = 300;
constexpr uint32_t kPathBytes = 1024;
constexpr uint32_t kNameBytes = kPathBytes + 32;

uint32_t aligned_pitch(uint32_t w, GpuFormat format) {
    uint32_t row = w * gpu_format_bytes(format);
    return (row + GPU_ROW_PITCH_ALIGN - 1) / GPU_ROW_PITCH_ALIGN * GPU_ROW_PITCH_ALIGN;
}

float half_to_float(uint16_t h) {
    uint32_t sign = h >> 15, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    float v = exp == 0    ? std::ldexp(static_cast<float>(man), -24)
              : exp == 31 ? (man ? NAN : INFINITY)
                          : std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

uint8_t to8(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

struct DumpSettings {
    bool read = false;
    char dir[kPathBytes] = "";
    uint32_t every = 0, from = 0, counter = 0;
};
DumpSettings g_dump;

void read_dump_settings() {
    if (g_dump.read) return;
    g_dump.read = true;
    const char* dir = env_get("LD_FRAME_DUMP");
    if (!dir || !*dir) return;
    std::snprintf(g_dump.dir, sizeof g_dump.dir, "%s", dir);
    long every = 0;
    if (const char* e = env_get("LD_FRAME_DUMP_EVERY")) every = std::strtol(e, nullptr, 10);
    g_dump.every = every > 0 ? static_cast<uint32_t>(every) : kDefaultDumpEvery;
    if (const char* f = env_get("LD_FRAME_DUMP_FROM"))
        g_dump.from = static_cast<uint32_t>(std::strtoul(f, nullptr, 10));
}

} // namespace

void ld_dump_pixel_rgb8(const uint8_t* texel, GpuFormat format, uint8_t out[3]) {
    if (format != GPU_FORMAT_RGBA16F) {
        std::memcpy(out, texel, 3);
        return;
    }
    for (int i = 0; i < 3; i++)
        out[i] = to8(half_to_float(static_cast<uint16_t>(texel[2 * i] | texel[2 * i + 1] << 8)));
}

int64_t ld_texture_dump(LiveDrawContext* c, GpuTexture* texture, GpuFormat format, GpuState state, uint32_t w,
                        uint32_t h, const char* path) {
    uint32_t pitch = aligned_pitch(w, format);
    void* mapped = nullptr;
    GpuBuffer* buffer =
        gpu_buffer_create(c->device, GPU_HEAP_READBACK, static_cast<uint64_t>(pitch) * h, &mapped);
    if (!buffer) return -1;
    ld_begin_recording(c);
    const LdListCalls& calls = ld_list_calls();
    if (state != GPU_STATE_COPY_SRC) calls.transition(c->list, texture, state, GPU_STATE_COPY_SRC);
    calls.copy_texture_to_buffer(c->list, texture, buffer, 0, pitch);
    if (state != GPU_STATE_COPY_SRC) calls.transition(c->list, texture, GPU_STATE_COPY_SRC, state);
    bool ok = ld_submit_frame(c, LD_SUBMIT_READBACK);
    ld_begin_recording(c);
    int64_t nonblack = -1;
    FILE* f = ok ? std::fopen(path, "wb") : nullptr;
    if (f) {
        std::fprintf(f, "P6\n%u %u\n255\n", w, h);
        std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
        nonblack = 0;
        uint32_t bytes = gpu_format_bytes(format);
        for (uint32_t y = 0; y < h; y++) {
            const uint8_t* src = static_cast<const uint8_t*>(mapped) + static_cast<size_t>(y) * pitch;
            for (uint32_t x = 0; x < w; x++) {
                ld_dump_pixel_rgb8(src + static_cast<size_t>(x) * bytes, format, &row[3 * x]);
                if (row[3 * x] | row[3 * x + 1] | row[3 * x + 2]) nonblack++;
            }
            std::fwrite(row.data(), 1, row.size(), f);
        }
        if (std::fclose(f) != 0) nonblack = -1;
    }
    gpu_buffer_destroy(buffer);
    return nonblack;
}

bool ld_take_shot_request(const char* request_file, char* path, uint32_t size) {
    if (!request_file || !*request_file) return false;
    FILE* f = std::fopen(request_file, "rb");
    if (!f) return false;
    char text[kShotPathBytes] = "";
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::remove(request_file);
    text[n] = '\0';
    size_t len = std::strlen(text);
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' '))
        text[--len] = '\0';
    if (!len) return false;
    std::snprintf(path, size, "%s", text);
    return true;
}

void ld_frame_dumps(LiveDrawContext* c, int32_t surface) {
    const LiveSurface& s = c->surfaces[surface];
    char path[kNameBytes];
    static const char* request = env_get("PS3_SHOT_REQ");
    if (request && ld_take_shot_request(request, path, sizeof path))
        ld_texture_dump(c, s.texture, s.format, s.state, s.host_w, s.host_h, path);
    read_dump_settings();
    if (g_dump.every == 0 || ld_frame_number() < g_dump.from) return;
    if (g_dump.counter++ % g_dump.every != 0) return;
    std::snprintf(path, sizeof path, "%s/frame_%06u.ppm", g_dump.dir, g_dump.counter - 1);
    int64_t nonblack = ld_texture_dump(c, s.texture, s.format, s.state, s.host_w, s.host_h, path);
    std::fprintf(stderr, "[frame-dump] %s %ux%u nonblack=%llu\n", path, s.host_w, s.host_h,
                 static_cast<unsigned long long>(nonblack < 0 ? 0 : nonblack));
    std::fflush(stderr);
}
