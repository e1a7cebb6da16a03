// Bind-time texture switches: reports of cube maps, formats and movie planes as the game binds
// them, and TEX_PROBE's move to the other memory when the resolved one holds only zeros.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "display/renderer/guest_formats.h"
#include "display/renderer/texture_bind_diag.h"
#include "display/renderer/texture_diag.h"
#include "rsx/gcm_io.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Reports what a texture unit is being bound to and may replace its address. d3d12_tex_bind_checks
// handles cubes and formats first, then, for movie planes and the probe, compares the resolved
// memory with the place the same offset has in the other one. Its result is the address the caller
// should go on with. The seen tables are plain statics without a lock; the movie line counter is
// atomic.
constexpr uint32_t kCubeOffsets = 8, kProbeOffsets = 32, kFormatCombinations = 64;
constexpr int kMovieLines = 24;
constexpr uint32_t kMovieSizes[2][2] = {{640, 360}, {320, 180}};
constexpr uint32_t kSampleStep = 997, kSampleSpan = 131072;

std::atomic<int> g_movie_lines{0};
EnvSwitch g_fmt_dbg{"TEXFMTDBG", ENV_SET};
EnvSwitch g_movie_bind{"MOVIE_BIND", ENV_SET};
EnvSwitch g_probe{"TEX_PROBE", ENV_SET};

// Guest bytes of level 0, or 0 for a size the layout refuses.
uint32_t level_bytes(uint32_t format, uint32_t width, uint32_t height) {
    RsxTexLayout l;
    return rsx_tex_layout(format, width, height, &l) == 0 ? l.src_size : 0;
}

} // namespace

bool d3d12_cube_dbg() {
    // Read at the first call and kept, so a later change of the environment has no effect.
    static const bool on = env_int("CUBEDBG") != 0;
    return on;
}

void d3d12_cube_key_report(uint32_t fp, uint32_t cube_mask) {
    constexpr uint32_t kPairs = 64;
    static const bool on = env_int("CUBEKEYDBG") != 0;
    static uint64_t seen[kPairs];
    static uint32_t count = 0;
    if (!on || !cube_mask) return;
    // The program fills the high half and the mask the low half, so two pairs cannot share a key:
    // fp 0x1200 with mask 5 gives 0x0000120000000005.
    uint64_t key = uint64_t{fp} << 32 | cube_mask;
    for (uint32_t i = 0; i < count; i++)
        if (seen[i] == key) return;
    if (count == kPairs) return;
    seen[count++] = key;
    std::fprintf(stderr, "[CUBEKEY] fp=0x%X cube_mask=0x%X (distinct pairs=%d)%c", fp, cube_mask,
                 static_cast<int>(count), '\n');
}

uint32_t d3d12_tex_bind_checks(uint32_t unit, uint32_t offset, uint32_t format_word, uint32_t width, uint32_t height,
                               uint32_t local, uint32_t addr) {
    // The word holds the cube flag in bit 2, the format in bits 8 to 15 and the mip count from bit
    // 16: 0x00018504 is a cube of format 0x85 with one level.
    uint32_t format = (format_word >> 8) & 0xFF;
    if ((format_word >> 2 & 1) && d3d12_cube_dbg()) {
        static uint32_t seen[kCubeOffsets], count = 0;
        if (d3d12_first_seen(seen, &count, kCubeOffsets, offset))
            std::fprintf(stderr, "[CUBE] unit=%u off=0x%X fmt=0x%02X %ux%u mips=%u%c", unit, offset, format, width,
                         height, format_word >> 16, '\n');
    }
    if (g_fmt_dbg.on()) {
        static uint32_t seen[kFormatCombinations], count = 0;
        // Unit 1, format 0x85, width 640 gives 0x10850280. Height is not in the key, so textures
        // that differ only in height share one line.
        if (d3d12_first_seen(seen, &count, kFormatCombinations, unit << 28 ^ format << 16 ^ width))
            std::fprintf(stderr, "[TEXFMT] unit=%u fmt=0x%02X %ux%u off=0x%X%c", unit, format, width, height, offset,
                         '\n');
    }
    // Without these two switches the layout and the second resolve are not needed.
    if (!g_movie_bind.on() && !g_probe.on()) return addr;
    uint32_t bytes = level_bytes(format, width, height);
    if (bytes > kSampleSpan) bytes = kSampleSpan;
    uint64_t other = cellGcmResolveLocated64(!local, offset);
    if (g_movie_bind.on()) {
        // The two addresses swap places by `local`, so the local count is printed first whichever
        // memory the unit uses.
        for (const auto& size : kMovieSizes)
            if (width == size[0] && height == size[1] && report_turn(g_movie_lines, kMovieLines))
                std::printf("[mv-bind] unit=%u off=0x%X %ux%u local nz=%u main nz=%u\n", unit, offset, width, height,
                            d3d12_tex_nonzero(local ? addr : other, bytes, 1), d3d12_tex_nonzero(local ? other : addr, bytes, 1));
    }
    // Both memories are sampled at the same step. If both look empty, or the layout was refused
    // and bytes is 0, the address stays.
    if (g_probe.on() && addr && bytes && !d3d12_tex_nonzero(addr, bytes, kSampleStep) && d3d12_tex_nonzero(other, bytes, kSampleStep)) {
        static uint32_t seen[kProbeOffsets], count = 0;
        if (d3d12_first_seen(seen, &count, kProbeOffsets, offset))
            std::fprintf(stderr, "[TEX_PROBE] off=0x%X 0x%08X is empty -> 0x%08llX%c", offset, addr,
                         static_cast<unsigned long long>(other), '\n');
        // The report depends on the seen table, the move does not: it is made again at later binds
        // of the offset.
        return static_cast<uint32_t>(other);
    }
    return addr;
}
