// Texture views of the replay's draws and the texture cache behind them. Guest words are checked
// before anything is read: a side above 4096, or bytes (every face) outside guest memory, give a
// null view and a count. Resources an entry lets go of wait on the retire list for their frame.
#include "display/renderer/texture_cache.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/renderer/dump.h"
#include "display/renderer/gpu_wait.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/perf.h"
#include "display/renderer/record_filters.h"
#include "display/renderer/render_targets.h"
#include "display/renderer/state.h"
#include "display/renderer/subviewport.h"
#include "display/renderer/texture_bind_diag.h"
#include "display/renderer/texture_diag.h"
#include "display/renderer/texture_switches.h"
#include "rsx/gcm_io.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Turns the four texture units of a draw record into views in the heap. For each unit choose tries
// the frame copy, a sub-viewport capture, a render target and last the cache, where lookup finds
// an entry and upload converts guest texels into it. d3d12_tex_frame_begin has to run before a
// frame's first lookup, because the validated marks it clears decide which entries are hashed
// again and which may be replaced. The glyph atlas has its own path outside the entries. The
// command list, view heap, retire list and counters are shared through d3d12_backend.
constexpr uint32_t kFnvBasis = 0x811C9DC5u, kFnvPrime = 16777619u;
constexpr uint32_t kHashWords = 1024, kHashFloor = 4096;
constexpr uint32_t kFaceAlign = 128;
constexpr uint32_t kTexB8 = 0x81, kTexDxt1 = 0x86, kTexDxt23 = 0x87, kTexDxt45 = 0x88;
constexpr uint32_t kBlockDxt1 = 8, kBlockDxt = 16;
constexpr uint32_t kGreyMapping = 0x1000;  // R in all four components
constexpr uint32_t kRemapIds[] = {GPU_MAPPING_IDENTITY, 0x10D1, 0x160A};
constexpr int kAtlasLines = 3;
constexpr uint32_t kRemapPairs = 32;
constexpr uint32_t kCubeChecksumStep = 97, kCubeChecksumMultiplier = 131;

constexpr int kScreenLines = 3, kSubvpLines = 8;

std::atomic<int> g_atlas_lines{0}, g_null_lines{0}, g_screen_lines{0}, g_subvp_lines{0};
EnvSwitch g_no_cache{"TEX_NOCACHE", ENV_SET_NOT_0};
EnvSwitch g_remap_dbg{"REMAPDBG", ENV_SET_NOT_0};

int read_cube_tex() { return env_int("RSX_CUBE_TEX", 1); }
int read_budget() { return env_int("TEX_BUDGET", 0); }
int read_remap_id() { return env_int("TEX_REMAP_ID", 0); }
int read_bind_dbg() { return env_int("TEX_BINDDBG", 0); }

// The six base formats the cache takes, with their texture formats.
struct CachedFormat {
    uint32_t base;
    GpuFormat format;
};
constexpr CachedFormat kCached[] = {{0x81, GPU_FORMAT_R8},  {0x85, GPU_FORMAT_RGBA8}, {0x86, GPU_FORMAT_BC1},
                                    {0x87, GPU_FORMAT_BC2}, {0x88, GPU_FORMAT_BC3},   {0x8B, GPU_FORMAT_RG8}};

// On a miss *out is left unset, so the caller must test the result before using the format.
bool cached_format(uint32_t base, GpuFormat* out) {
    for (const CachedFormat& c : kCached)
        if (c.base == base) return *out = c.format, true;
    return false;
}

// Works for an alignment that is not a power of two, but not for 0: 650 aligned to 256 is 905 /
// 256 * 256 = 768.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

D3d12TexCache& cache() { return d3d12_backend.tex; }

GpuView null_view(bool cube) {
    return {nullptr, GPU_FORMAT_RGBA8, cube ? GPU_VIEW_CUBE : GPU_VIEW_2D, GPU_MAPPING_IDENTITY};
}

// A bound unit that gets no texture: counted, and told with TEX_BINDDBG.
GpuView refuse_unit(const D3d12TexUnit& t, uint32_t unit, bool cube) {
    cache().stats.null_views++;
    // The value of TEX_BINDDBG is itself the line limit handed to report_turn.
    if (report_turn(g_null_lines, env_cached<int, read_bind_dbg>()))
        std::fprintf(stderr, "[TEXBIND] null SRV unit=%d raw=0x%X off=0x%X %ux%u fmt=0x%02X%c", static_cast<int>(unit),
                     t.raw, t.addr, t.width, t.height, t.fmt, '\n');
    return null_view(cube);
}

uint32_t view_mapping(const D3d12TexUnit& t) {
    uint32_t base = t.fmt & RSX_TEX_BASE_MASK;
    // Decided before the remap is looked at, so neither TEX_REMAP_ID nor the unit's own remap
    // changes a B8 texture.
    if (base == kTexB8) return kGreyMapping;
    int id = env_cached<int, read_remap_id>();
    // Values 1 to 3 index kRemapIds from its start; others, the default 0 included, leave the
    // unit's own remap in force.
    if (id >= 1 && id <= 3) return kRemapIds[id - 1];
    uint32_t src[4];  // A, R, G, B
    rsx_tex_remap_mapping(t.remap, t.fmt, src);
    if (g_remap_dbg.on()) {
        static uint32_t seen[kRemapPairs], count = 0;
        if (d3d12_first_seen(seen, &count, kRemapPairs, base << 16 | (t.remap & 0xFFFF))) {
            std::fprintf(stderr, "[REMAP] basef=0x%02X c1=0x%04X -> destR=%u destG=%u destB=%u destA=%u%c", base,
                         t.remap & 0xFFFF, src[1], src[2], src[3], src[0], '\n');
        }
    }
    // src has alpha first while the mapping takes it last, hence index 0 at the end.
    return gpu_mapping(src[1], src[2], src[3], src[0]);
}

void report_face(uint32_t face, uint32_t addr, uint32_t bytes, const RsxTexLayout& l) {
    uint32_t c = 0;
    // Samples one byte in 97. The multiplication makes the sum depend on order, so the same bytes
    // in other places normally give another value.
    for (uint32_t k = 0; k < bytes; k += kCubeChecksumStep)
        c = vm_base[uint64_t{addr} + k] + c * kCubeChecksumMultiplier;
    std::fprintf(stderr, "[CUBEFACE] f=%u off=0x%X bytes=%u bpp=%u swz=%d csum=%08X%c", face, addr, bytes, l.src_bpp,
                 static_cast<int>(l.swizzled), c, '\n');
}

// Lets go of an entry's resources; false (nothing changed) when the retire list is full.
bool release(D3d12TexCacheEntry& e) {
    D3d12BackendState& b = d3d12_backend;
    if (!e.texture && !e.upload) return true;
    // Lists already recorded may still name these resources, so they are handed over with the
    // frame's fence rather than destroyed. The entry is cleared only after the hand-over worked,
    // or the pointers would be lost.
    if (!d3d12_retire_texture(&b.retire, e.texture, e.upload, d3d12_frame_fence())) return false;
    e = {};
    return true;
}

// What one upload reads, filled in by lookup. upload makes no range check of its own, so source,
// stride and faces must have passed lookup's check before.
struct Source {
    const D3d12TexUnit* unit;
    bool cube;
    GpuFormat format;
    RsxTexLayout layout;
    uint64_t stride;  // between faces
    uint32_t faces;
    uint32_t source;  // guest address of face 0
};

// Converts every face into entry e and records its copies; false leaves e empty or as it was.
bool upload(D3d12TexCacheEntry& e, const Source& s) {
    D3d12BackendState& b = d3d12_backend;
    const D3d12TexUnit& t = *s.unit;
    // Direct3D 12 wants aligned rows in a buffer that is copied to a texture, so converted rows
    // may have padding behind them.
    uint32_t pitch = align_up(s.layout.dst_row_bytes, GPU_ROW_PITCH_ALIGN);
    uint64_t face_bytes = uint64_t{s.layout.rows} * pitch;
    // Compares the shape and not the address: an entry taken over for another texture of the same
    // size and format keeps its texture and buffer.
    bool reused = e.texture && e.width == t.width && e.height == t.height && e.format == t.fmt && e.cube == s.cube;
    if (!reused) {
        if (!release(e)) return false;
        e.texture = gpu_texture_create_layers(b.device, s.format, t.width, t.height, s.faces, GPU_USAGE_SAMPLED,
                                              GPU_STATE_COPY_DST);
        if (!e.texture) return false;
        void* mapped = nullptr;
        // One buffer holds the faces back to back, face f starting at f * face_bytes; it stays
        // mapped for later uploads into this entry.
        e.upload = gpu_buffer_create(b.device, GPU_HEAP_UPLOAD, face_bytes * s.faces, &mapped);
        e.mapped = static_cast<uint8_t*>(mapped);
        if (!e.upload || !e.mapped) {
            gpu_texture_destroy(e.texture);  // never named by a list
            gpu_buffer_destroy(e.upload);
            e = {};
            return false;
        }
        cache().stats.creations++;
    }
    for (uint32_t f = 0; f < s.faces; f++) {
        uint32_t from = static_cast<uint32_t>(s.source + f * s.stride);
        uint8_t* to = e.mapped + f * face_bytes;
        // When d3d12_tex_mark_empty returns true the conversion is skipped, and what the buffer
        // then holds is uploaded.
        if (!d3d12_tex_mark_empty(to, pitch, t, s.layout, from))
            rsx_tex_convert_level(to, pitch, vm_base + from, t.width, t.height, &s.layout, tex_rgba_mode());
        if (s.cube && d3d12_cube_dbg()) report_face(f, from, s.layout.src_size, s.layout);
        d3d12_tex_save(to, pitch, t, f, s.cube, from);
    }
    d3d12_tex_report_average(e.mapped, pitch, t, s.layout);
    d3d12_rtt_dump_upload(t.raw, t.fmt, s.source, s.layout.src_size, s.layout.src_pitch, s.layout.src_bpp);
    d3d12_tex_upload_switches(e.mapped, pitch, t, s.layout, s.source);
    // A new texture was created as a copy target, while a reused one was left in the pixel shader
    // state by its last upload. Both end in that state below, which the next reuse counts on.
    if (reused) gpu_transition(b.list, e.texture, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_DST);
    for (uint32_t f = 0; f < s.faces; f++)
        gpu_copy_buffer_to_layer(b.list, e.upload, f * face_bytes, pitch, e.texture, f);
    gpu_transition(b.list, e.texture, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    // key is the address the unit gave and is what lookup matches; source is where the bytes were
    // read and is what gets hashed again. d3d12_tex_source chooses the latter, so the two are kept
    // apart.
    e.source = s.source, e.key = t.addr;
    e.width = t.width, e.height = t.height, e.format = t.fmt, e.cube = s.cube;
    e.validated = 1;
    // Taken over src_size bytes from face 0, the same length lookup uses when it compares.
    e.hash = d3d12_tex_hash(vm_base + s.source, s.layout.src_size);
    cache().stats.uploads++;
    d3d12_backend.uploads++;
    return true;
}

// The cache's view for a unit with a cached base format, or a null view.
GpuView lookup(const D3d12TexUnit& t, uint32_t unit, bool cube, GpuFormat format) {
    D3d12TexCache& c = cache();
    int budget = env_cached<int, read_budget>();
    // Counts units that reach the cache, hits as well as uploads, and only while a budget is set.
    // With TEX_BUDGET=2 the first two units see 0 and 1 and go on; the third sees 2 and gets a
    // null view.
    if (budget > 0 && c.frame_units++ >= static_cast<uint32_t>(budget)) return refuse_unit(t, unit, cube);
    Source s{&t, cube, format, {}, 0, cube ? D3D12_TEX_CUBE_FACES : 1, 0};
    if (rsx_tex_layout(t.fmt, t.width, t.height, &s.layout) != 0) {
        c.stats.refused++;
        return refuse_unit(t, unit, cube);
    }
    uint64_t chain = d3d12_tex_face_stride(t.fmt, t.width, t.height, t.mips);
    if (cube) s.stride = chain;
    // The last face needs only its level 0, not a whole stride. Six faces of 16384 bytes with a
    // stride of 16384 give 5 * 16384 + 16384 = 98304.
    uint64_t span = (s.faces - 1) * s.stride + s.layout.src_size;
    uint64_t source = d3d12_tex_source(t, s.layout.src_size, chain);
    s.source = static_cast<uint32_t>(source);
    // A stride of 0 is d3d12_tex_face_stride's failure answer; with it the faces would all be read
    // from one address. The check uses the 64-bit source, not the value cut to 32 bits above.
    if ((cube && !s.stride) || !vm_in_guest_space(source, span)) {
        c.stats.refused++;
        return refuse_unit(t, unit, cube);
    }
    c.stats.lookups++;
    D3d12TexCacheEntry* victim = nullptr;
    // One walk does two jobs: it looks for the matching entry and remembers the first one not yet
    // used this frame as the victim.
    for (D3d12TexCacheEntry& e : c.entries) {
        if (e.texture && e.key == t.addr && e.width == t.width && e.height == t.height && e.format == t.fmt &&
            e.cube == cube) {
            // The guest bytes are compared at the first use in a frame; later uses in that frame
            // take the texture as it is.
            if (!e.validated) {
                bool same = false;
                // With TEX_NOCACHE `same` stays false, so the first use in a frame uploads again
                // without hashing.
                if (!g_no_cache.on()) {
                    c.stats.hashes++;
                    same = d3d12_tex_hash(vm_base + e.source, s.layout.src_size) == e.hash;
                }
                if (same)
                    e.validated = 1;
                else if (!upload(e, s))
                    return refuse_unit(t, unit, cube);
            }
            return {e.texture, format, cube ? GPU_VIEW_CUBE : GPU_VIEW_2D, view_mapping(t)};
        }
        // A validated entry already serves a draw of this frame and must keep its picture. Entries
        // never filled are not validated either, so they qualify.
        if (!victim && !e.validated) victim = &e;
    }
    // With every entry in use this frame there is no victim, and the unit gets a null view.
    if (!victim || !upload(*victim, s)) return refuse_unit(t, unit, cube);
    return {victim->texture, format, cube ? GPU_VIEW_CUBE : GPU_VIEW_2D, view_mapping(t)};
}

// Compares slots rather than addresses, over the main target and the additional ones; an address
// of 0 names no target and is skipped.
bool targets_slot(const D3d12DrawRecord& r, int32_t slot) {
    if (r.rt && d3d12_rt_slot_find(r.rt) == slot) return true;
    for (uint32_t m : r.mrt)
        if (m && d3d12_rt_slot_find(m) == slot) return true;
    return false;
}

GpuView choose(D3d12DrawRecord& r, const D3d12TexUnit& t, uint32_t unit, bool cube) {
    D3d12BackendState& b = d3d12_backend;
    // A unit that is not bound gets its null view without being counted; refuse_unit is for bound
    // ones.
    if (!t.valid) return null_view(cube);
    d3d12_tex_draw_reports(r, t, unit, b.width, b.height);
    d3d12_tex_unit_tracked(t);
    // Size alone decides here: the unit's address is not compared.
    if (b.frame_copy && t.width == b.width && t.height == b.height && d3d12_screen_as_tex()) {
        if (report_turn(g_screen_lines, kScreenLines))
            std::printf("[SCREENTEX] bound frame copy at unit %d for fp=0x%X (%ux%u)%c",
                        static_cast<int>(unit), r.fp, t.width, t.height, '\n');
        return {b.frame_copy, GPU_FORMAT_RGBA8, GPU_VIEW_2D, GPU_MAPPING_IDENTITY};
    }
    if (GpuTexture* capture = d3d12_subview_for_unit(t.addr, t.width, t.height)) {
        if (d3d12_subvp_dbg() && report_turn(g_subvp_lines, kSubvpLines))
            std::fprintf(stderr, "[SUBVP] unit %d fp=0x%X <- captured %ux%u%c", static_cast<int>(unit), r.fp,
                         t.width, t.height, '\n');
        return {capture, GPU_FORMAT_RGBA8, GPU_VIEW_2D, GPU_MAPPING_IDENTITY};
    }
    // Slots are looked up by the raw offset, not the resolved address. Raw 0 skips the search, and
    // a negative slot means none was found.
    int32_t slot = t.raw ? d3d12_rt_slot_find(t.raw) : -1;
    if (slot >= 0) {
        // A target the draw also renders to cannot be read: it stays a target.
        if (cube || targets_slot(r, slot)) return refuse_unit(t, unit, cube);
        // Tells the record which slot this unit reads; d3d12_tex_write_views has set it to -1
        // beforehand.
        r.tex_rt[unit] = slot;
        return {b.rt_slots[slot].texture, b.rt_slots[slot].format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY};
    }
    GpuFormat format;
    // cached_format comes last, so passing this test also means `format` has been set.
    if (!t.addr || !t.width || !t.height || !vm_base || !cached_format(t.fmt & RSX_TEX_BASE_MASK, &format))
        return refuse_unit(t, unit, cube);
    // Tested before the layout and stride are worked out, which bounds the sizes they are given.
    if (t.width > RSX_TEX_MAX_SIDE || t.height > RSX_TEX_MAX_SIDE) {
        cache().stats.refused++;
        return refuse_unit(t, unit, cube);
    }
    return lookup(t, unit, cube, format);
}

} // namespace

// An FNV-1a hash fed with 32-bit words instead of bytes, so its values differ from the usual
// bytewise ones. Large textures are sampled, and fewer than four bytes give the start value.
uint32_t d3d12_tex_hash(const uint8_t* src, uint32_t size) {
    uint32_t h = kFnvBasis;
    if (size < 4) return h;
    // Up to 4096 bytes the step is 4 and words are read back to back; 1 MiB gives a step of 1024,
    // one word in each 1024 bytes. The step need not be a multiple of four (6000 bytes give 5),
    // hence the memcpy.
    uint32_t step = (size > kHashFloor ? size : kHashFloor) / kHashWords;
    for (uint64_t p = 0;; p += step) {
        uint32_t w;
        std::memcpy(&w, src + p, 4);
        h = (h ^ w) * kFnvPrime;
        // p + step + 3 is the last byte of the next word, so no read passes the end. With 10
        // bytes, words are read at 0 and 4, then 4 + 4 + 3 = 11 ends the loop.
        if (p + step + 3 >= size) break;
    }
    return h;
}

// Adds up the mip chain of one face and pads it to 128 bytes, where the next face starts. 4x4
// texels of 4 bytes with 5 levels: 64 + 16 + 3 * 4 = 92, padded to 128. A mip count of 0 is taken
// as 1.
uint64_t d3d12_tex_face_stride(uint32_t format, uint32_t width, uint32_t height, uint32_t mips) {
    uint32_t base = format & RSX_TEX_BASE_MASK;
    RsxTexLayout l;
    if (rsx_tex_layout(format, width, height, &l) != 0) return 0;
    bool compressed = base == kTexDxt1 || base == kTexDxt23 || base == kTexDxt45;
    uint32_t block = base == kTexDxt1 ? kBlockDxt1 : kBlockDxt;
    uint64_t sum = 0, w = width, h = height;
    for (uint32_t level = 0; level < (mips ? mips : 1); level++) {
        // Compressed levels count whole 4x4 blocks, rounded up: 6x6 in DXT1 is 2 * 2 * 8 = 32
        // bytes.
        uint64_t bytes = compressed ? (h + 3) / 4 * ((w + 3) / 4) * block : w * h * l.src_bpp;
        // Ends the loop early, so a huge mip count in a guest word costs no more turns than the
        // size has halvings.
        if (w == 1 && h == 1) {  // the rest of the chain: the same one-texel level
            sum += bytes * ((mips ? mips : 1) - level);
            break;
        }
        sum += bytes;
        w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1;
    }
    sum = (sum + kFaceAlign - 1) / kFaceAlign * kFaceAlign;
    return sum > UINT32_MAX ? 0 : sum;
}

// With RSX_CUBE_TEX=0 a cube unit is treated as a plain 2D texture, and one face is uploaded.
bool d3d12_tex_unit_cube(const D3d12TexUnit& t) { return t.valid && t.cube && env_cached<int, read_cube_tex>(); }

// Textures and hashes are kept; an unchanged texture then costs a hash in the new frame and no
// upload.
void d3d12_tex_frame_begin() {
    for (D3d12TexCacheEntry& e : cache().entries)
        e.validated = 0;
    cache().frame_units = 0;
}

// Bit u stands for unit u: cubes in t0 and t2 give 1 | 4 = 5.
uint32_t d3d12_record_cube_mask(const D3d12DrawRecord& r) {
    const D3d12TexUnit* units[4] = {&r.t0, &r.t1, &r.t2, &r.t3};
    uint32_t mask = 0;
    for (uint32_t u = 0; u < 4; u++)
        if (d3d12_tex_unit_cube(*units[u])) mask |= 1u << u;
    return mask;
}

void d3d12_tex_write_views(uint32_t index) {
    D3d12BackendState& b = d3d12_backend;
    D3d12DrawRecord& r = b.records[index];
    const D3d12TexUnit* units[D3D12_VIEWS_PER_DRAW] = {&r.t0, &r.t1, &r.t2, &r.t3};
    uint32_t cubes = d3d12_record_cube_mask(r);
    bool perf = d3d12_perf_on();
    for (uint32_t u = 0; u < D3D12_VIEWS_PER_DRAW; u++) {
        // Reset before the test for a heap, so a slot from an earlier use of the record cannot
        // remain.
        r.tex_rt[u] = -1;
        if (!b.views) continue;
        int64_t start = perf ? d3d12_perf_now() : 0;
        GpuView v = choose(r, *units[u], u, (cubes >> u & 1) != 0);
        if (perf && units[u]->valid) {
            d3d12_perf.tex += d3d12_perf_now() - start;
            d3d12_perf.tex_calls++;
        }
        // Each record owns four places in a row: record 3, unit 2 lands 3 * 4 + 2 = 14 places
        // after the first. A refused unit is written too, so no older view stays there.
        gpu_write_view(b.views, D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * index + u, v);
    }
}

void d3d12_tex_null_views(uint32_t first, uint32_t count) {
    D3d12BackendState& b = d3d12_backend;
    if (!b.views) return;
    // Stops at the end of the heap, so a count that reaches beyond it is cut short.
    for (uint32_t p = first; p < first + count && p < D3D12_VIEW_HEAP_PLACES; p++)
        gpu_write_view(b.views, p, null_view(false));
}

void d3d12_glyph_upload() {
    D3d12BackendState& b = d3d12_backend;
    D3d12GlyphAtlas& g = b.glyph;
    // An atlas already uploaded and not changed since ends here.
    if (!g.bound || (g.uploaded && !g.changed) || !b.views || !b.pso_textured || !vm_base) return;
    if (!g.width || !g.height || g.width > RSX_TEX_MAX_SIDE || g.height > RSX_TEX_MAX_SIDE ||
        !vm_in_guest_space(g.addr, uint64_t{g.width} * g.height)) {
        cache().stats.refused++;
        // Cleared so that an atlas uploaded before is not refused again at each call; its old
        // texture stays in use until the next change.
        g.changed = 0;
        return;
    }
    // If the retire list is full nothing has been altered, so a later call can try again.
    if (!d3d12_retire_texture(&b.retire, g.texture, g.upload, d3d12_frame_fence())) return;
    // The old pair now belongs to the retire list. Dropping the pointers before the creations,
    // which may fail, avoids retiring it twice, and uploaded = 0 makes the next call try again.
    g.texture = nullptr, g.upload = nullptr, g.uploaded = 0;
    GpuTexture* t = gpu_texture_create(b.device, GPU_FORMAT_R8, g.width, g.height, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
    if (!t) return;
    uint32_t pitch = align_up(g.width, GPU_ROW_PITCH_ALIGN);
    void* mapped = nullptr;
    GpuBuffer* buffer = gpu_buffer_create(b.device, GPU_HEAP_UPLOAD, uint64_t{pitch} * g.height, &mapped);
    if (!buffer || !mapped) {
        gpu_texture_destroy(t);
        gpu_buffer_destroy(buffer);
        return;
    }
    // Guest rows are packed at one byte per texel while buffer rows lie a pitch apart, so they are
    // copied one by one.
    for (uint32_t r = 0; r < g.height; r++)
        std::memcpy(static_cast<uint8_t*>(mapped) + uint64_t{r} * pitch, vm_base + g.addr + uint64_t{r} * g.width,
                    g.width);
    gpu_copy_buffer_to_texture(b.list, buffer, 0, pitch, t);
    gpu_transition(b.list, t, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    gpu_write_view(b.views, D3D12_VIEW_GLYPH, {t, GPU_FORMAT_R8, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
    g.texture = t, g.upload = buffer;
    g.uploaded = 1, g.changed = 0;
    if (report_turn(g_atlas_lines, kAtlasLines))
        std::printf("[D3D12] atlas uploaded (%ux%u R8) -> textured\n", g.width, g.height);
}

uint32_t d3d12_tex_resolve(uint32_t local, uint32_t offset, bool through_io) {
    uint64_t addr = through_io ? cellGcmResolveIO(offset) : 0;
    // A failed IO lookup falls back to the located one, the same path as without through_io.
    if (!addr) addr = cellGcmResolveLocated64(local, offset);
    // Tested at 64 bits, before the cast could turn a too large address into a valid looking one.
    // 0 means failure, and choose refuses a unit whose addr is 0.
    if (addr < VM_GUEST_SPACE) return static_cast<uint32_t>(addr);
    cache().stats.refused++;
    return 0;
}
