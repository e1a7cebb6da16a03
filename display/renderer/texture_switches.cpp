// Texture switches that look at what an upload holds. Every guest read stays inside guest memory.
#include "display/renderer/texture_switches.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display/renderer/dump.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/record_diag.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Debug checks run on a texture level as it is uploaded. d3d12_tex_upload_switches first reports
// on the guest source bytes, then tests the converted rows of 512 x 512 textures by colour, and
// last searches memory around an empty movie plane. The tracker must see the rows before hilite,
// which may overwrite them with red. A match leaves its guest address in g_tracked, which
// d3d12_tex_unit_tracked later compares with bound units.
constexpr uint32_t kDuckSide = 512, kTexelBytes = 4;
// The tracked texture: 1243 sampled texels whose channel sums pass these bounds.
constexpr uint32_t kTrackStep = 1688, kTrackHalfStep = 844;
// These are averages multiplied out: 1243 x 201 = 249843, so a red sum above 249842 means an
// average of at least 201. Likewise green must average at least 141 and blue less than 90, the
// same limits that hilite uses.
constexpr uint64_t kTrackRed = 249842, kTrackGreen = 175262, kTrackBlue = 111869;
// TEX_HILITE: the average of 7085 sampled texels.
constexpr uint32_t kHiliteSamples = 7085, kHiliteRed = 200, kHiliteGreen = 140, kHiliteBlue = 89;
constexpr int kHiliteLines = 4;
constexpr uint8_t kMarkRed[kTexelBytes] = {0xFF, 0x00, 0x00, 0xFF};
// TEX_SRCDBG.
constexpr uint32_t kSrcStep = 16, kPageBytes = 4096, kNearWindow = 0x100000;
// MOVIE_FIND: a 640 x 360 plane of bytes, looked for within 16 MB either side in 64 KB steps.
constexpr uint32_t kPlaneW = 640, kPlaneH = 360, kPlaneBytes = kPlaneW * kPlaneH;
constexpr uint32_t kPlaneStep = 97, kScanWindow = 0x1000000, kScanStride = 0x10000;
// Comes to 593 of the 2376 samples taken in a block; a candidate must have more than that.
constexpr uint32_t kPlaneThreshold = kPlaneBytes / kPlaneStep / 4; // a quarter of the samples
constexpr int kScans = 3, kCandidateLines = 8;
constexpr uint32_t kB8 = 0x81;

std::atomic<int> g_src_lines{0}, g_hilite_lines{0}, g_scans{0};
uint32_t g_tracked; // guest address, 0 none
EnvSwitch g_hilite{"TEX_HILITE", ENV_SET_NOT_0};
// The value is the number of uploads to report, so the default of 0 turns the report off.
int read_src_dbg() {
    return env_int("TEX_SRCDBG", 0);
}
int read_track() {
    return env_int("RSX_DBG_TRACK", 0);
}

bool inside(uint64_t addr, uint64_t bytes) {
    return vm_base && vm_in_guest_space(addr, bytes);
}

// Outside guest memory both the count and the sample total are 0, which tells an unreadable range
// from one that was read and found empty.
uint32_t nonzero(uint64_t addr, uint64_t bytes, uint32_t step, uint32_t* samples = nullptr) {
    uint32_t n = 0, m = 0;
    if (inside(addr, bytes))
        for (uint64_t k = 0; k < bytes; k += step, m++)
            n += vm_base[addr + k] != 0;
    if (samples) *samples = m;
    return n;
}

// Both colour tests walk fixed rows of four-byte output texels. Checking the source size is
// enough, since each format with four guest bytes also converts to four.
bool duck_sized(const D3d12TexUnit& t, const RsxTexLayout& l) {
    return t.width == kDuckSide && t.height == kDuckSide && !l.compressed && l.src_bpp == kTexelBytes;
}

void track_by_content(const uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t) {
    // An address already tracked is not sampled again, and stays tracked even if its content
    // changes. Another texture that matches takes its place.
    if (!env_cached<int, read_track>() || t.addr == g_tracked) return;
    uint64_t sum[3] = {0, 0, 0};
    uint32_t level = kDuckSide * kDuckSide * kTexelBytes, row_bytes = kDuckSide * kTexelBytes;
    auto add = [&](uint32_t p) {
        // Here p is an offset into tightly packed rows of 2048 bytes, converted to the real pitch:
        // 3376 is row 1, byte 1328.
        const uint8_t* texel = rows + uint64_t{p / row_bytes} * pitch + p % row_bytes;
        for (uint32_t c = 0; c < 3; c++)
            sum[c] += texel[c];
    };
    for (uint32_t p = 0; p < level; p += kTrackStep) {
        add(p);
        // The half step is skipped after the last whole one, giving 622 + 621 = 1243 samples, the
        // number the bounds are built on.
        if (p + kTrackStep < level) add(p + kTrackHalfStep);
    }
    if (sum[0] <= kTrackRed || sum[1] <= kTrackGreen || sum[2] > kTrackBlue) return;
    g_tracked = t.addr;
    std::printf("[DUCKTEX] resolved=0x%08X identified by content%c", t.addr, '\n');
}

void hilite(uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t) {
    uint64_t sum[3] = {0, 0, 0};
    // The step is 36 texels, so the last sample is texel 255024 in row 498, and the rows below it
    // do not affect the average.
    uint32_t texels = kDuckSide * kDuckSide, step = texels / kHiliteSamples;
    for (uint32_t i = 0; i < kHiliteSamples; i++) {
        uint32_t at = i * step;
        const uint8_t* texel = rows + uint64_t{at / kDuckSide} * pitch + (at % kDuckSide) * kTexelBytes;
        for (uint32_t c = 0; c < 3; c++)
            sum[c] += texel[c];
    }
    uint32_t avg[3];
    for (uint32_t c = 0; c < 3; c++)
        avg[c] = static_cast<uint32_t>(sum[c] / kHiliteSamples);
    if (avg[0] <= kHiliteRed || avg[1] <= kHiliteGreen || avg[2] > kHiliteBlue) return;
    // Paints the upload rows, not guest memory. The line limit further down applies to the
    // message; painting goes on for each match.
    for (uint32_t y = 0; y < kDuckSide; y++)
        for (uint32_t x = 0; x < kDuckSide; x++)
            std::memcpy(rows + uint64_t{y} * pitch + x * kTexelBytes, kMarkRed, kTexelBytes);
    if (report_turn(g_hilite_lines, kHiliteLines))
        std::fprintf(stderr, "[TEXHILITE] duck texture off=0x%08X avg=(%u,%u,%u) -> red%c", t.raw, avg[0],
                     avg[1], avg[2], '\n');
}

// The nearest non-zero byte to `addr` within a megabyte either side, as a signed distance.
bool nearest_data(uint32_t addr, long* distance) {
    // Looks outward one byte at a time, forward first, so data at equal distances is reported as
    // after the address.
    for (uint32_t d = 1; d <= kNearWindow; d++) {
        if (inside(uint64_t{addr} + d, 1) && vm_base[uint64_t{addr} + d])
            return *distance = static_cast<long>(d), true;
        // The comparison keeps the subtraction from wrapping below guest address 0.
        if (d <= addr && vm_base[addr - d]) return *distance = -static_cast<long>(d), true;
    }
    return false;
}

void src_dbg(const D3d12TexUnit& t, const RsxTexLayout& l, uint32_t source) {
    if (!report_turn(g_src_lines, env_cached<int, read_src_dbg>())) return;
    uint32_t samples = 0, nz = nonzero(source, l.src_size, kSrcStep, &samples);
    long distance = 0;
    // The costly byte search runs only when the samples found nothing. They are 16 bytes apart, so
    // a small positive distance can mean data inside the block that fell between them.
    bool found = !nz && nearest_data(source, &distance);
    uint32_t page = nonzero(source & ~(kPageBytes - 1), kPageBytes, 1);
    std::fprintf(stderr,
                 "[TEXSRC] off=0x%08X %ux%u fmt=0x%02X bpp=%u nonzero=%u/%u%s%+ld (page nonzero=%u)\n",
                 source, t.width, t.height, t.fmt & 0xFF, l.src_bpp, nz, samples,
                 found ? " nearest=" : " nearest=none ", distance, page);
    if (nz) return;
    // Looks at the block just before the texture, if there is room for one above address 0, in
    // case the data ends where the bind begins.
    if (source >= l.src_size) {
        uint32_t below_samples = 0,
                 below = nonzero(source - l.src_size, l.src_size, kSrcStep, &below_samples);
        std::fprintf(stderr, "[TEXSRC]    block BELOW bind (off-%u): nonzero=%u/%u%c", l.src_size, below,
                     below_samples, '\n');
    }
    if (found)
        std::fprintf(stderr, "[TEXSRC]    data starts at off%+ld (level0=%u bytes)%c", distance, l.src_size,
                     '\n');
}

void dump_plane(uint32_t addr, const char* what) {
    std::vector<uint8_t> rgba(uint64_t{kPlaneBytes} * kTexelBytes);
    // Every channel, alpha included, gets the plane's byte. The reads are unchecked, so the caller
    // must pass an address whose whole plane lies in guest memory.
    for (uint32_t i = 0; i < kPlaneBytes; i++)
        std::memset(&rgba[uint64_t{i} * kTexelBytes], vm_base[uint64_t{addr} + i], kTexelBytes);
    char path[64];
    std::snprintf(path, sizeof path, "binkscan_%s_%08X.bmp", what, addr);
    if (d3d12_bmp_save(path, rgba.data(), kPlaneW * kTexelBytes, kPlaneW, kPlaneH, GPU_FORMAT_RGBA8))
        std::fprintf(stderr, "[movie-find]   dumped %s\n", path);
}

// An empty movie plane: blocks of its size with content, 64 KB apart within 16 MB of it.
void movie_find(uint32_t addr) {
    // The content test comes first, so planes that hold data do not use up one of the three scans.
    if (nonzero(addr, kPlaneBytes, kPlaneStep) || !report_turn(g_scans, kScans)) return;
    std::fprintf(stderr, "[movie-find] bound plane ea=0x%X is ZERO; full scan...\n", addr);
    uint64_t from = addr > kScanWindow ? addr - kScanWindow : 0, to = uint64_t{addr} + kScanWindow;
    // Lowers the end so that a whole plane fits after each scanned address; the reads in the loop
    // have no check of their own.
    if (to + kPlaneBytes > VM_GUEST_SPACE) to = VM_GUEST_SPACE - kPlaneBytes;
    int total = 0, near = 0;
    uint32_t best = 0, best_nz = 0, best_span = 0;
    // Steps of 64 KB are shorter than the 230400-byte plane, so neighbouring blocks overlap and
    // one plane in memory can count as several candidates.
    for (uint64_t at = from & ~uint64_t{kScanStride - 1}; at <= to; at += kScanStride) {
        // On a hit `last` moves to it, while `first` is set just once, when the count was still 0.
        // Their difference shows how widely the content is spread.
        uint32_t nz = 0, first = 0, last = 0;
        for (uint32_t k = 0; k < kPlaneBytes; k += kPlaneStep)
            if (vm_base[at + k]) last = k, first = nz++ ? first : k;
        if (nz <= kPlaneThreshold) continue;
        bool close = (at > addr ? at - addr : addr - at) < kNearWindow;
        total++, near += close;
        uint32_t span = last - first;
        if (total <= kCandidateLines)
            std::fprintf(stderr, "[movie-find]   CONTENT @0x%08X (%s) nz=%u span=%u%s\n",
                         static_cast<uint32_t>(at), at >= GCM_LOCAL_ADDRESS ? "local" : "main", nz, span,
                         close ? " near plane" : "");
        // Strictly greater, so the lowest address wins a tie. This goes on after the eight
        // candidate lines have been printed.
        if (nz > best_nz) best = static_cast<uint32_t>(at), best_nz = nz, best_span = span;
    }
    if (!total) {
        std::fprintf(stderr, "[movie-find]   no 640x360 content block (>thresh) found anywhere\n");
        return;
    }
    bool best_near = (best > addr ? best - addr : addr - best) < kNearWindow;
    std::fprintf(stderr, "[movie-find]   %s best @0x%08X nz=%u span=%u%s\n",
                 best >= GCM_LOCAL_ADDRESS ? "local" : "main", best, best_nz, best_span,
                 best_near ? " near plane" : "");
    dump_plane(best, "best");
    std::fprintf(stderr, "[movie-find]   total=%d near-plane=%d (window 0x%X..0x%X)\n", total, near,
                 static_cast<uint32_t>(from), static_cast<uint32_t>(to));
}

} // namespace

void d3d12_tex_upload_switches(uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l,
                               uint32_t source) {
    src_dbg(t, l, source);
    if (duck_sized(t, l)) {
        track_by_content(rows, pitch, t);
        if (g_hilite.on()) hilite(rows, pitch, t);
    }
    // Being set at all turns this on, even as 0. The vm_base test is needed because the scan reads
    // guest memory without checking it.
    if (env_get("MOVIE_FIND") && t.width == kPlaneW && t.height == kPlaneH &&
        (t.fmt & RSX_TEX_BASE_MASK) == kB8 && vm_base)
        movie_find(source);
}

void d3d12_tex_unit_tracked(const D3d12TexUnit& t) {
    // A zero address means that nothing is tracked yet, so the first test stops units at address 0
    // from matching. What is passed on is the raw offset, not the resolved address.
    if (g_tracked && t.valid && t.addr == g_tracked) d3d12_track_content_offset(t.raw);
}

uint32_t d3d12_tex_tracked_address() {
    return g_tracked;
}
