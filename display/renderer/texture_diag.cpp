// Replay-time texture switches: where an upload reads from (TEX_OFF_BIAS, TEX_REMAP), empty
// textures marked (TEX_MARKEMPTY), the average colour of uploads (TEX_AVGDBG), and reports of
// draws sampling screen-sized (SCREENTEX) or empty (EMPTYTEX) textures, uploads saved as BMP
// files (TEX_SAVE).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/renderer/dump.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/texture_diag.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_tables.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Debug hooks for texture uploads and draws, each controlled by an environment variable. An upload
// can pass through three stages: d3d12_tex_source picks the guest address, d3d12_tex_mark_empty
// may fill the destination itself, and the average and BMP reports read the converted rows.
// d3d12_tex_draw_reports works from a draw's bound unit and samples guest memory directly.
// Emptiness tests go through d3d12_tex_nonzero, which looks at spaced bytes, so "empty" means that
// no sampled byte was set. Output is limited by atomic counters or by small static lists of keys
// already reported; those lists have no lock and expect one calling thread.
constexpr uint32_t kEmptyStep = 97, kMarkStep = 61, kEmptySpan = 131072;
// On a little-endian host the bytes in memory are FF 00 00 FF, which an RGBA8 texel shows as
// opaque red.
constexpr uint32_t kMagenta = 0xFF0000FFu;  // the marking word, in host order
constexpr int kRemapLines = 8, kEmptyLines = 8;
constexpr uint32_t kAverageTextures = 64;

std::atomic<int> g_remap_lines{0}, g_empty_lines{0};
EnvSwitch g_mark_empty{"TEX_MARKEMPTY", ENV_SET_NOT_0};
EnvSwitch g_average{"TEX_AVGDBG", ENV_SET_NOT_0};

int read_bias() {
    return env_int("TEX_OFF_BIAS");
}
int read_remap() {
    return env_int("TEX_REMAP");
}

// Every `step`th byte of the first `bytes` (at most 128 KB) lies in guest memory and is zero.
bool empty(uint32_t addr, uint32_t bytes, uint32_t step) {
    // Only the first 128 KB count, so a larger texture whose data begins later still tests as
    // empty. At step 97 a full span takes 1352 samples.
    if (bytes > kEmptySpan) bytes = kEmptySpan;
    // The range test has to stand here because d3d12_tex_nonzero also returns 0 outside guest
    // memory, which would otherwise pass for an empty texture.
    return vm_base && vm_in_guest_space(addr, bytes) && !d3d12_tex_nonzero(addr, bytes, step);
}

constexpr uint32_t kScreenPrograms = 16, kEmptyPrograms = 24;
// The steps are odd so that samples move through the bytes of a texel: 997 leaves 1 when divided
// by 4, so successive samples of a four-byte format hit each channel in turn.
constexpr uint32_t kDrawSampleStep = 997, kScanStep = 1021, kScanMegabytes = 4, kMegabyte = 1 << 20;
EnvSwitch g_screen_tex{"SCREENTEX", ENV_SET_NOT_0};
EnvSwitch g_empty_tex{"EMPTYTEX", ENV_SET_NOT_0};

void report_empty(const D3d12DrawRecord& r, const D3d12TexUnit& t, uint32_t unit, uint32_t bytes) {
    // Resolves the same raw offset in both memories, to show whether the data sits in the one the
    // unit did not name. A count of 0 can also mean that the address lies outside guest memory.
    uint64_t local = cellGcmResolveLocated64(1, t.raw), main = cellGcmResolveLocated64(0, t.raw);
    std::fprintf(stderr, "[TEXLOC] raw=0x%08X LOCAL@0x%08llX nz=%u  MAIN@0x%08llX nz=%u%c", t.raw,
                 static_cast<unsigned long long>(local), d3d12_tex_nonzero(local, bytes, kDrawSampleStep),
                 static_cast<unsigned long long>(main), d3d12_tex_nonzero(main, bytes, kDrawSampleStep), '\n');
    // Rounds down to a megabyte, so 0x12345678 scans from 0x12300000, and the four megabytes may
    // begin before the texture.
    uint64_t base = t.addr & ~uint64_t{kMegabyte - 1};
    for (uint32_t m = 0; m < kScanMegabytes; m++)
        std::fprintf(stderr, "[EMPTYSCAN] 0x%08llX..+1MB nonzero %u/1027%c",
                     static_cast<unsigned long long>(base + uint64_t{m} * kMegabyte),
                     d3d12_tex_nonzero(base + uint64_t{m} * kMegabyte, kMegabyte, kScanStep), '\n');
    std::fprintf(stderr, "[EMPTYTEX] fp=0x%X unit=%d raw=0x%08X res=0x%08X %ux%u fmt=0x%02X verts=%u vp=%u,%u %ux%u%c",
                 r.fp, static_cast<int>(unit), t.raw, t.addr, t.width, t.height, t.fmt, r.cnt, r.vp[0], r.vp[1],
                 r.vp[2], r.vp[3], '\n');
}

constexpr uint32_t kSaveMinWidth = 256;
constexpr int kSaveFiles = 8;
std::atomic<int> g_saved_planes{0}, g_saved_textures{0};

bool save_on() {
    const char* v = env_get("TEX_SAVE");
    // Only the first character decides, so "0" and "01" both leave the switch off.
    return v && v[0] && v[0] != '0';
}

// One picture of RGBA8 rows as a BMP file, told on standard error.
void save_bmp(const char* name, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    if (d3d12_bmp_save(name, rgba.data(), width * 4, width, height, GPU_FORMAT_RGBA8))
        std::fprintf(stderr, "[TEX_SAVE] %s\n", name);
}

// The picture of one converted level: each texel's bytes through `pick` (R, G, B, A out).
template <typename Pick>
std::vector<uint8_t> picture(const uint8_t* rows, uint32_t pitch, uint32_t width, uint32_t height, uint32_t bpp,
                             Pick pick) {
    // The output is packed at width x 4 bytes a row, whatever the source pitch, which is the pitch
    // save_bmp passes on. The 64-bit products keep large pictures from wrapping.
    std::vector<uint8_t> out(uint64_t{width} * height * 4);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            pick(rows + uint64_t{y} * pitch + uint64_t{x} * bpp, &out[(uint64_t{y} * width + x) * 4]);
    return out;
}

} // namespace

void d3d12_tex_save(const uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t, uint32_t face, bool cube,
                    uint32_t source) {
    uint32_t base = t.fmt & RSX_TEX_BASE_MASK;
    constexpr uint32_t kB8 = 0x81, kArgb8 = 0x85;
    // The cheap width and format tests come first, so that most uploads skip the environment
    // lookup in save_on.
    if (t.width < kSaveMinWidth || (base != kB8 && base != kArgb8) || !save_on()) return;
    char name[96];
    if (base == kB8) {
        if (!report_turn(g_saved_planes, kSaveFiles)) return;
        // Low starts at 255 and high at 0, so the first texel sets both.
        uint32_t nz = 0, low = 255, high = 0;
        for (uint32_t y = 0; y < t.height; y++)
            for (uint32_t x = 0; x < t.width; x++) {
                uint8_t v = rows[uint64_t{y} * pitch + x];
                nz += v != 0, low = v < low ? v : low, high = v > high ? v : high;
            }
        std::fprintf(stderr, "[TEXB8] off=0x%X %ux%u nz=%u/%u min=%u max=%u\n", source, t.width, t.height, nz,
                     t.width * t.height, low, high);
        std::snprintf(name, sizeof name, "texb8_%08X_%ux%u_%d.bmp", source, t.width, t.height,
                      g_saved_planes.load() - 1);
        save_bmp(name, picture(rows, pitch, t.width, t.height, 1, [](const uint8_t* p, uint8_t* o) {
                     o[0] = o[1] = o[2] = p[0], o[3] = 255;
                 }),
                 t.width, t.height);
        return;
    }
    // One turn covers both files of a call, so the limit of 8 allows up to 16 files. Faces of a
    // cube passed in separate calls use up a turn each.
    if (!report_turn(g_saved_textures, kSaveFiles)) return;
    const char* kinds[2] = {"rgb", "a"};
    for (int k = 0; k < 2; k++) {
        if (cube)
            std::snprintf(name, sizeof name, "cube_%08X_%ux%u_f%u_%s.bmp", source, t.width, t.height, face, kinds[k]);
        else
            std::snprintf(name, sizeof name, "tex_%08X_%ux%u_%s.bmp", source, t.width, t.height, kinds[k]);
        // The first pass writes colour, the second spreads alpha over R, G and B as grey. Both
        // files get alpha 255, so texels that were transparent stay visible.
        save_bmp(name, picture(rows, pitch, t.width, t.height, 4, [k](const uint8_t* p, uint8_t* o) {
                     for (int c = 0; c < 3; c++)
                         o[c] = k ? p[3] : p[c];
                     o[3] = 255;
                 }),
                 t.width, t.height);
    }
}

// The caller owns the list, which needs room for `cap` keys and a count starting at 0. A full list
// answers false for new keys too: with cap 2, the keys 5, 7, 5, 9 give true, true, false, false.
bool d3d12_first_seen(uint32_t* seen, uint32_t* count, uint32_t cap, uint32_t key) {
    for (uint32_t i = 0; i < *count; i++)
        if (seen[i] == key) return false;
    if (*count == cap) return false;
    seen[(*count)++] = key;
    return true;
}

// Samples offsets 0, step, 2 x step and so on below `bytes`; 100 bytes at step 97 reads offsets 0
// and 97. The step must not be 0, or the loop would not end.
uint32_t d3d12_tex_nonzero(uint64_t addr, uint64_t bytes, uint32_t step) {
    if (!vm_base || !vm_in_guest_space(addr, bytes)) return 0;
    uint32_t n = 0;
    for (uint64_t k = 0; k < bytes; k += step)
        n += vm_base[addr + k] != 0;
    return n;
}

void d3d12_tex_draw_reports(const D3d12DrawRecord& r, const D3d12TexUnit& t, uint32_t unit, uint32_t screen_w,
                            uint32_t screen_h) {
    if (!t.valid) return;
    if (g_screen_tex.on() && t.width == screen_w && t.height == screen_h) {
        // Keyed by the fragment program value `fp`, so a program is reported once even if it later
        // samples other textures of that size.
        static uint32_t seen[kScreenPrograms], count = 0;
        if (d3d12_first_seen(seen, &count, kScreenPrograms, r.fp))
            std::fprintf(stderr, "[SCREENTEX] unit=%d raw=0x%08X %ux%u fmt=0x%02X fp=0x%X verts=%u vp=%u,%u %ux%u%c",
                         static_cast<int>(unit), t.raw, t.width, t.height, t.fmt, r.fp, r.cnt, r.vp[0], r.vp[1],
                         r.vp[2], r.vp[3], '\n');
    }
    if (g_empty_tex.on() && t.addr) {
        RsxTexLayout l;
        // The layout is computed without a pitch, so the size assumes tightly packed rows. A range
        // outside guest memory must leave here, since its count of 0 would look like an empty
        // texture.
        if (rsx_tex_layout(t.fmt, t.width, t.height, &l) != 0 || !vm_in_guest_space(t.addr, l.src_size)) return;
        // This sampling runs before the seen list is consulted, so with the switch on it is paid
        // for on every draw that binds an addressed texture.
        if (d3d12_tex_nonzero(t.addr, l.src_size, kDrawSampleStep)) return;
        static uint32_t seen[kEmptyPrograms], count = 0;
        if (d3d12_first_seen(seen, &count, kEmptyPrograms, r.fp)) report_empty(r, t, unit, l.src_size);
    }
}

uint64_t d3d12_tex_source(const D3d12TexUnit& t, uint32_t level_bytes, uint64_t chain_bytes) {
    uint64_t a = t.addr;
    int bias = env_cached<int, read_bias>();
    // Bias 1 reads one level lower, and the comparison stops the subtraction from wrapping:
    // address 0x1000000 with a level of 0x40000 bytes reads from 0xFC0000.
    if (bias == 1 && a > level_bytes) a -= level_bytes;
    // Bias 2 skips one mip chain unconditionally; 3 and above do so only when the bound address
    // samples as empty.
    if (bias == 2 || (bias >= 3 && empty(t.addr, level_bytes, kEmptyStep))) a += chain_bytes;
    // Tests the bound address, not the biased one, and a remap that is found replaces the bias. A
    // result of 0 means there is no remap, and the address stays as it was.
    if (env_cached<int, read_remap>() && empty(t.addr, level_bytes, kEmptyStep)) {
        if (uint32_t moved = gcm_texremap_take(t.addr)) {
            if (report_turn(g_remap_lines, kRemapLines))
                std::fprintf(stderr, "[TEXREMAP] 0x%08X (%ux%u, %u bytes) -> 0x%08X%c", t.addr, t.width, t.height,
                             level_bytes, moved, '\n');
            a = moved;
        }
    }
    return a;
}

bool d3d12_tex_mark_empty(uint8_t* dst, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l,
                          uint32_t source) {
    // The marking word is four bytes, so other texel sizes and block formats are left to the
    // normal conversion. Four-byte formats that are not RGBA8, such as depth, are filled with the
    // same bytes.
    if (!g_mark_empty.on() || l.compressed || l.dst_bpp != 4 || !empty(source, l.src_size, kMarkStep)) return false;
    for (uint32_t y = 0; y < t.height; y++)
        for (uint32_t x = 0; x < t.width; x++)
            std::memcpy(dst + uint64_t{y} * pitch + 4 * x, &kMagenta, 4);
    if (report_turn(g_empty_lines, kEmptyLines))
        std::fprintf(stderr, "[TEXEMPTY] off=0x%08X %ux%u fmt=0x%02X -> magenta%c", source, t.width, t.height, t.fmt,
                     '\n');
    return true;
}

void d3d12_tex_report_average(const uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l) {
    if (!g_average.on() || l.compressed || l.dst_bpp != 4) return;
    static uint32_t seen[kAverageTextures], count = 0;
    // Keyed by the raw offset, so a texture uploaded again with new contents is not reported a
    // second time.
    for (uint32_t i = 0; i < count; i++)
        if (seen[i] == t.raw) return;
    if (count == kAverageTextures) return;
    seen[count++] = t.raw;
    // 64-bit sums, because a 32-bit one could hold no more than 16,843,009 texels of value 255.
    uint64_t sum[4] = {};
    uint32_t low = 255, high = 0;
    for (uint32_t y = 0; y < t.height; y++)
        for (uint32_t x = 0; x < t.width; x++) {
            const uint8_t* p = rows + uint64_t{y} * pitch + 4 * x;
            for (int c = 0; c < 4; c++)
                sum[c] += p[c];
            low = p[3] < low ? p[3] : low;
            high = p[3] > high ? p[3] : high;
        }
    // Divides the sums below, so the level must have at least one texel.
    uint64_t n = uint64_t{t.width} * t.height;
    std::fprintf(stderr, "[TEXAVG] raw=0x%08X %4ux%-4u fmt=0x%02X avgRGBA=(%3u,%3u,%3u,%3u) alpha[%u..%u]%c", t.raw,
                 t.width, t.height, t.fmt, static_cast<unsigned>(sum[0] / n), static_cast<unsigned>(sum[1] / n),
                 static_cast<unsigned>(sum[2] / n), static_cast<unsigned>(sum[3] / n), low, high, '\n');
}
