/*
 * Gives vertex shaders a host copy of guest float textures. A scan picks the units that can be
 * used; binding a unit looks for an entry with the same place, format, size and pitch, and makes
 * one if there is none. On an entry's first bind in a frame its guest bytes are hashed again, and
 * a changed hash replaces the texture behind the same view place. Entries are not evicted, so an
 * index, once given, keeps its meaning for the run. The cache and its statistics are plain globals
 * without a lock.
 */
#include "live_draw/vertex_textures.h"

#include "live_draw/context.h"
#include "live_draw/fetch_draw.h"
#include "live_draw/frame_number.h"
#include "live_draw/render_thread.h"
#include "live_draw/texture_cache.h"
#include "live_draw/texture_pool.h"
#include "rsx/method_state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull, kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kGuestSpace = uint64_t{1} << 32;
constexpr uint32_t kMaxSide = 4096;

// The fields from location to pitch are the key that bind compares. `frame` is the frame of the
// last content check, and a null texture marks an entry whose content could not be made.
struct Entry {
    uint32_t location, offset, format, width, height, pitch, frame;
    GpuTexture* texture;
    GpuFormat gformat;
    uint64_t hash;
};
Entry g_entries[LD_VERTEX_TEXTURE_ENTRIES];
uint32_t g_count = 0;
LdVertexTextureStats g_stats;
EnvSwitch trace_switch{"RSX_VTEX_TRACE", ENV_SET};
constexpr uint32_t kUnitBytes = 32;
// Register offsets within a vertex texture unit.
enum VtexRegister : uint32_t {
    VTEX_OFFSET = 0x0,
    VTEX_FORMAT = 0x4,
    VTEX_ADDRESS = 0x8,
    VTEX_CONTROL0 = 0xC,
    VTEX_CONTROL3 = 0x10,
    VTEX_FILTER = 0x14,
    VTEX_RECT = 0x18,
};

uint32_t unit_reg(const RsxRegisterState* s, uint32_t unit, uint32_t at) {
    // Offsets are in bytes and the register array in 32-bit words: unit 2's filter lies at 64 +
    // 0x14 = 84 bytes, word 21 past the base.
    return s->regs[(RSX_VERTEX_TEXTURE + kUnitBytes * unit + at) / 4];
}

bool supported(const RsxVertexTextureInfo& t) {
    LdVertexTextureFormat f;
    return t.dimension == LD_TEX_DIMENSION_2D && !t.cube_map &&
           ld_vertex_texture_format(ld_tex_base(t.format), &f);
}

// Uploads leave a texture readable by pixel shaders, as the pool takes it back; the vertex
// shader reads it in between.
void set_read_by_vertices(LiveDrawContext* c, GpuTexture* t, bool on) {
    ld_direct_enter();
    gpu_transition(c->list, t, on ? GPU_STATE_PS_RESOURCE : GPU_STATE_NPS_RESOURCE,
                   on ? GPU_STATE_NPS_RESOURCE : GPU_STATE_PS_RESOURCE);
    ld_direct_leave();
}

// A new texture of the unit's content; none when it cannot be read, converted or made.
GpuTexture* create(LiveDrawContext* c, const RsxVertexTextureInfo& t, GpuFormat* format, uint64_t* hash) {
    LdVertexTextureFormat f;
    if (!ld_vertex_texture_format(ld_tex_base(t.format), &f)) return nullptr;
    const uint8_t* src = nullptr;
    uint64_t pitch = 0;
    *hash = ld_vertex_texture_source(t, ld_fetch_resolve, c, &src, &pitch);
    if (!src) return nullptr;
    LdTexUpload up;
    if (!ld_tex_upload_reserve(c, t.width * f.texel_bytes, t.height, 1, &up)) return nullptr;
    ld_vertex_texture_convert(t, src, pitch, up.rows[0], up.pitch);
    *format = f.format;
    GpuTexture* made = ld_tex_upload_finish(c, up, f.format, t.width, t.height);
    if (made) set_read_by_vertices(c, made, true);
    return made;
}

// Needed whenever an entry's texture changes, since the view names the texture itself; the place
// stays the same.
void write_view(LiveDrawContext* c, uint32_t i) {
    if (!c->staging_views) return;
    g_stats.views++;
    ld_direct_enter();
    gpu_write_view(c->staging_views, LD_VERTEX_TEXTURE_VIEW_BASE + i,
                   {g_entries[i].texture, g_entries[i].gformat, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    ld_direct_leave();
}

} // namespace

// element_bytes is the unit of byte reversal and texel_bytes the step along a row: the first
// format holds four 2-byte elements in 8 bytes, the last a single 4-byte one.
bool ld_vertex_texture_format(uint32_t format, LdVertexTextureFormat* out) {
    switch (format) {
    case LD_TEX_W16Z16Y16X16:
        *out = {2, 8, GPU_FORMAT_RGBA16F};
        return true;
    case 0x9B:
        *out = {4, 16, GPU_FORMAT_RGBA32F};
        return true;
    case 0x9C:
        *out = {4, 4, GPU_FORMAT_R32F};
        return true;
    default:
        return false; // Y16X16 float has no two-channel half format in the seam
    }
}

LdVertexUnits ld_vertex_texture_scan(const RsxRegisterState* s) {
    // With units 0 and 2 enabled and unit 2 a cube map, the result is mask 1, enabled 2,
    // unsupported 1.
    LdVertexUnits out{};
    for (uint32_t u = 0; u < LD_VERTEX_TEXTURE_UNITS; u++) {
        RsxVertexTextureInfo t = rsx_state_vertex_texture(s, u);
        if (!t.enabled) continue;
        out.enabled++;
        if (supported(t))
            out.mask |= 1u << u;
        else
            out.unsupported++;
    }
    return out;
}

uint32_t ld_vertex_texture_count(const LdVertexUnits& units) {
    g_stats.enabled += units.enabled;
    g_stats.unsupported += units.unsupported;
    return units.mask;
}

// A caller tells failure by *bytes, which is null on every early return; *pitch may then be unset.
uint64_t ld_vertex_texture_source(const RsxVertexTextureInfo& t, LdTexResolve resolve, void* context,
                                  const uint8_t** bytes, uint64_t* pitch) {
    *bytes = nullptr;
    LdVertexTextureFormat f;
    if (!ld_vertex_texture_format(ld_tex_base(t.format), &f) || !resolve) return 0;
    if (t.width < 1 || t.width > kMaxSide || t.height < 1 || t.height > kMaxSide) return 0;
    const uint64_t row = uint64_t{t.width} * f.texel_bytes;
    *pitch = t.pitch ? t.pitch : row;
    if (*pitch < row) return 0;
    // The span covers whole rows with their padding, so a change in the padding alters the hash
    // too. A 64x64 texture of 16-byte texels and pitch 0 has rows of 1024 bytes and a span of
    // 65536. The sums are 64-bit, so a texture running past the 4 GiB guest space is rejected
    // rather than wrapped.
    const uint64_t span = uint64_t{t.height} * *pitch;
    if (span >= kGuestSpace || t.offset + span > kGuestSpace) return 0;
    const uint8_t* p = resolve(context, t.in_main, t.offset, static_cast<uint32_t>(span));
    if (!p) return 0;
    uint64_t h = kFnvBasis;
    for (uint64_t i = 0; i < span; i++)
        h = (h ^ p[i]) * kFnvPrime;
    *bytes = p;
    return h;
}

void ld_vertex_texture_convert(const RsxVertexTextureInfo& t, const uint8_t* src, uint64_t pitch,
                               uint8_t* out, uint32_t out_pitch) {
    LdVertexTextureFormat f;
    if (!ld_vertex_texture_format(ld_tex_base(t.format), &f)) return;
    const uint64_t row = uint64_t{t.width} * f.texel_bytes;
    for (uint32_t y = 0; y < t.height; y++) {
        const uint8_t* s = src + y * pitch;
        uint8_t* d = out + uint64_t{y} * out_pitch;
        // Bytes are reversed within an element while the elements keep their order: a 4-byte
        // element's output bytes 0 to 3 come from source bytes 3, 2, 1, 0. The source and output
        // must not overlap.
        for (uint64_t e = 0; e < row; e += f.element_bytes)
            for (uint32_t k = 0; k < f.element_bytes; k++)
                d[e + k] = s[e + f.element_bytes - 1 - k];
    }
}

uint32_t ld_vertex_texture_bind(LiveDrawContext* c, const RsxRegisterState* s, uint32_t unit) {
    RsxVertexTextureInfo t = rsx_state_vertex_texture(s, unit);
    const uint32_t frame = ld_frame_number();
    for (uint32_t i = 0; i < g_count; i++) {
        Entry& e = g_entries[i];
        if (e.location != t.in_main || e.offset != t.offset || e.format != t.format || e.width != t.width ||
            e.height != t.height || e.pitch != t.pitch)
            continue;
        if (e.frame != frame) {
            // Marked before the check, so an entry is hashed at most once a frame, even when the
            // refresh fails.
            e.frame = frame;
            const uint8_t* bytes = nullptr;
            uint64_t pitch = 0, hash = ld_vertex_texture_source(t, ld_fetch_resolve, c, &bytes, &pitch);
            // A hash of 0 means the bytes could not be read; the old texture then stays in use.
            if (hash && hash != e.hash) {
                GpuFormat format;
                uint64_t fresh_hash = 0;
                // The new texture is made before the old one is given up, so a failure keeps both
                // the old texture and its hash, and the next frame's check tries again.
                if (GpuTexture* fresh = create(c, t, &format, &fresh_hash)) {
                    // The pool expects the pixel shader state, so the old texture is put back into
                    // it first. It is handed over under the next fence value, because draws
                    // already recorded may still read it; if the pool does not take it, it is
                    // retired under the same value.
                    if (e.texture) set_read_by_vertices(c, e.texture, false);
                    if (e.texture &&
                        !ld_tex_pool_return(e.texture, e.gformat, e.width, e.height, 1, c->fence_value + 1))
                        ld_tex_pool_retire(e.texture, c->fence_value + 1);
                    e.texture = fresh, e.gformat = format, e.hash = fresh_hash;
                    write_view(c, i);
                    g_stats.refreshes++;
                }
            }
        }
        // The entry was made but its texture was not. If its source could not be read its hash is
        // 0, so a later frame in which the bytes can be read makes the texture.
        if (!e.texture) return 0;
        g_stats.binds++;
        return LD_VERTEX_TEXTURE_VIEW_BASE + i;
    }
    // With all 63 entries used, the last place being 1215, new textures get none, while known ones
    // still bind.
    if (g_count == LD_VERTEX_TEXTURE_ENTRIES) return 0;
    Entry& e = g_entries[g_count];
    e = {t.in_main, t.offset, t.format, t.width, t.height, t.pitch, frame, nullptr, GPU_FORMAT_RGBA8, 0};
    e.texture = create(c, t, &e.gformat, &e.hash);
    // The entry counts even when its texture failed, so further binds in this frame find it and do
    // not repeat the attempt.
    uint32_t i = g_count++;
    if (!e.texture) {
        g_stats.unsupported++;
        return 0;
    }
    g_stats.uploads++;
    if (ld_vtex_trace_on())
        std::fprintf(stderr, "[vtex] upload unit-data %u:0x%08X fmt=0x%02X %ux%u pitch=%u\n", t.in_main,
                     t.offset, t.format, t.width, t.height, t.pitch);
    write_view(c, i);
    g_stats.binds++;
    return LD_VERTEX_TEXTURE_VIEW_BASE + i;
}

LdVertexTextureStats ld_vertex_texture_stats() {
    LdVertexTextureStats s = g_stats;
    s.cached = g_count;
    return s;
}

bool ld_vtex_trace_on() {
    return trace_switch.on();
}

bool ld_vertex_texture_missing(const RsxRegisterState* s, uint32_t txl, uint32_t bound, uint32_t start,
                               uint32_t instructions, FILE* out) {
    // One bound unit among those read is enough: txl 0x5 with bound 0x4 is not missing, with bound
    // 0x2 it is.
    if (!txl || (txl & bound)) return false;
    // The count is raised first in the condition, so draws past the 32 printed ones, or without an
    // output, are still counted.
    if (g_stats.missing_txl++ >= LD_VTEX_TRACE_DRAWS || !out) return true;
    std::fprintf(out, "[vtex] TXL shader has no supported binding txl=0x%X bound=0x%X start=%u instrs=%u\n",
                 txl, bound, start, instructions);
    for (uint32_t u = 0; u < LD_VERTEX_TEXTURE_UNITS; u++) {
        if (!((txl >> u) & 1)) continue;
        std::fprintf(out,
                     "[vtex] raw u%u off=%08X fmt=%08X wrap=%08X ctl0=%08X ctl3=%08X filter=%08X rect=%08X\n",
                     u, unit_reg(s, u, VTEX_OFFSET), unit_reg(s, u, VTEX_FORMAT),
                     unit_reg(s, u, VTEX_ADDRESS), unit_reg(s, u, VTEX_CONTROL0),
                     unit_reg(s, u, VTEX_CONTROL3), unit_reg(s, u, VTEX_FILTER), unit_reg(s, u, VTEX_RECT));
    }
    return true;
}
