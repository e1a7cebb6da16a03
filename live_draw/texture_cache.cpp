/*
 * Turns guest textures into GPU textures and returns the staging view place each is sampled
 * through. A lookup builds a key, probes a hash index over a fixed entry array, and on a hit
 * compares a hash of the guest bytes once a frame; on a miss it decodes into a new entry or the
 * least recently used one. Decoding writes into the frame's upload ring and records the copies, so
 * it needs ring space and an open list. Replaced textures go back to the pool with the fence of
 * the frame being recorded. Entries, index and counters are file-wide and take no lock, so lookups
 * must not overlap.
 */
#include "live_draw/texture_cache.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "display/renderer/guest_formats.h"
#include "live_draw/context.h"
#include "live_draw/fetch_draw.h"
#include "live_draw/frame_number.h"
#include "live_draw/recording.h"
#include "live_draw/render_thread.h"
#include "live_draw/texture_pool.h"
#include "live_draw/texture_source.h"
#include "src/core/process/env.h"

namespace {

constexpr uint64_t kHashA = 0x779B97F4A7C15ull, kHashB = 0x8476D1CE4E5B9ull;
constexpr uint32_t kHomeShift = 40, kHomeMask = LD_TEX_INDEX_SLOTS - 1;
constexpr uint32_t kRebuildAfter = 2048;
constexpr uint32_t kRemapBits = 0xFFFF;
constexpr uint32_t kRefreshLines = 64, kRefreshEvery = 256, kFailLines = 16, kFullLines = 16;

LdTexEntry g_entries[LD_TEX_ENTRIES];
uint32_t g_count = 0;
// Holds entry number plus one; 0 marks an empty slot.
uint16_t g_index[LD_TEX_INDEX_SLOTS];
uint32_t g_insertions = 0;
uint64_t g_use_counter = 0;
LdTexCacheStats g_stats;
LdTexSwitches g_switches;
bool g_switches_read = false;

bool first_is_0(const char* v) {
    return v && v[0] == '0';
}

bool report_now(uint64_t n, uint64_t lines) {
    // With lines at 16 this reports 1 to 16, then 32, 64, 128 and so on, so a lasting fault cannot
    // flood the log.
    return n <= lines || std::has_single_bit(n);
}

// The resource stays until the GPU has finished the frame being recorded.
void release_after_frame(LiveDrawContext* c, LdTexEntry& e) {
    if (!e.texture) return;
    uint64_t fence = c->fence_value + 1;
    if (!ld_tex_pool_return(e.texture, e.format, e.tex_w, e.tex_h, e.layers, fence)) {
        // The pool was full. Waiting for the submitted frames lets it free what they held before
        // the second try.
        if (c->fence) gpu_fence_wait(c->fence, c->fence_value, UINT32_MAX);
        ld_tex_pool_collect(c->fence ? gpu_fence_completed(c->fence) : 0);
        // Still full: every texture in it belongs to this frame; this one outlives the run.
        ld_tex_pool_return(e.texture, e.format, e.tex_w, e.tex_h, e.layers, fence);
    }
    e.texture = nullptr;
}

void index_insert(uint32_t i);

void index_rebuild() {
    std::memset(g_index, 0, sizeof g_index);
    // Zeroed before the reinsertion, because index_insert tests this counter and would start
    // another rebuild.
    g_insertions = 0;
    g_stats.index_rebuilds++;
    for (uint32_t i = 0; i < g_count; i++)
        index_insert(i);
}

// The first empty slot from the key's home. Slots still naming an entry whose key has changed
// stay until the next rebuild; lookups pass them by the key comparison.
void index_insert(uint32_t i) {
    if (g_insertions > kRebuildAfter) index_rebuild();
    g_insertions++;
    uint32_t h = ld_tex_home_slot(g_entries[i].key);
    for (uint32_t n = 0; n < LD_TEX_INDEX_SLOTS; n++, h = (h + 1) & kHomeMask) {
        if (g_index[h] == 0) {
            g_index[h] = static_cast<uint16_t>(i + 1);
            return;
        }
    }
}

int32_t index_find(const LdTexKey& k) {
    uint32_t h = ld_tex_home_slot(k);
    for (uint32_t n = 0; n < LD_TEX_INDEX_SLOTS; n++, h = (h + 1) & kHomeMask) {
        uint16_t v = g_index[h];
        // An empty slot ends the probe, which is why stale slots are left in place: emptying one
        // would cut off keys placed after it.
        if (v == 0) return -1;
        // The key decides, so a stale slot whose entry now holds another texture is stepped over.
        if (v - 1u < g_count && g_entries[v - 1].key == k) return v - 1;
    }
    return -1;
}

GpuView view_of(const LdTexEntry& e) {
    // Compressed blocks reach the GPU as they are, so their channel remap has to live in the view.
    // Other formats have it applied while decoding and keep the identity mapping.
    const bool dxt = e.format == GPU_FORMAT_BC1 || e.format == GPU_FORMAT_BC2 || e.format == GPU_FORMAT_BC3;
    uint32_t mapping = GPU_MAPPING_IDENTITY;
    if (dxt && (e.key.remap & kRemapBits) != RSX_TEX_REMAP_IDENTITY) {
        uint32_t sel[4]; // A, R, G, B
        rsx_tex_remap_mapping(e.key.remap, e.key.format, sel);
        // The selectors come with alpha first, while the mapping takes red, green, blue, alpha.
        mapping = gpu_mapping(sel[1], sel[2], sel[3], sel[0]);
    }
    return {e.texture, e.format, e.key.cube ? GPU_VIEW_CUBE : GPU_VIEW_2D, mapping};
}

void write_view(LiveDrawContext* c, uint32_t i) {
    if (!c->staging_views) return;
    ld_direct_enter();
    gpu_write_view(c->staging_views, LD_TEX_VIEW_BASE + i, view_of(g_entries[i]));
    ld_direct_leave();
}

uint32_t align_up(uint64_t v, uint64_t a) {
    // 260 aligned to 256 gives (260 + 255) / 256 x 256 = 512.
    return static_cast<uint32_t>((v + a - 1) / a * a);
}

struct Face {
    uint64_t offset; // in the upload ring
    uint32_t pitch;
};

// Decodes every face's level 0 straight into the upload ring and records the copies; none when a
// face does not fit the rest of the ring or cannot be decoded.
GpuTexture* decode_into(LiveDrawContext* c, const RsxTextureInfo& t, const uint8_t* src, uint64_t span,
                        GpuFormat format, uint32_t tw, uint32_t th, uint32_t* layers_out) {
    const uint32_t base = ld_tex_base(t.format);
    const uint32_t faces = t.cube_map ? LD_TEX_CUBE_FACES : 1;
    RsxTexLayout layout;
    if (rsx_tex_layout_pitched(t.format, t.width, t.height, t.pitch, &layout) != 0) return nullptr;
    const bool dxt = ld_tex_dxt(base);
    // Block formats copy rows of blocks; the rest are expanded to RGBA8, hence 4 bytes a texel
    // whatever the guest format.
    const uint32_t row_bytes = dxt ? layout.dst_row_bytes : t.width * 4;
    const uint32_t rows = dxt ? layout.rows : t.height;
    const uint32_t pitch = align_up(row_bytes, GPU_ROW_PITCH_ALIGN);
    if (uint64_t{layout.src_size} * faces > span) return nullptr;
    ld_begin_recording(c);
    LdUploadRing& ring = c->frame_sets[c->set].rings[LD_RING_UPLOAD];
    Face at[LD_TEX_CUBE_FACES];
    // Space is reserved in a local offset and written back to the ring only after decoding and the
    // texture both succeed, so a failed try uses none.
    uint64_t offset = ring.offset;
    for (uint32_t f = 0; f < faces; f++) {
        offset = align_up(offset, LD_TEX_UPLOAD_ALIGN);
        if (offset + uint64_t{pitch} * rows > ring.size) return nullptr;
        at[f] = {offset, pitch};
        offset += uint64_t{pitch} * rows;
    }
    const RsxTexDecodeOptions options{!dxt, t.control1 & kRemapBits, ld_tex_switches().a1_opaque,
                                      !ld_tex_switches().fast};
    // Faces lie at equal distances in the source: a span of 0x6000 over six faces puts face 2 at
    // 0x2000.
    for (uint32_t f = 0; f < faces; f++)
        if (!rsx_tex_convert_level_with(ring.mapped + at[f].offset, pitch, src + span / faces * f, t.width,
                                        t.height, &layout, options))
            return nullptr;
    // Taken last, so an undecodable source does not use up a pooled texture.
    LdPooledTexture p = ld_tex_pool_take(c->device, format, tw, th, faces, ld_tex_switches().pool);
    if (!p.texture) return nullptr;
    ring.offset = offset;
    ld_direct_enter();
    // A pooled texture was left ready for sampling by its previous use; a fresh one goes straight
    // to the copy.
    if (p.reused) gpu_transition(c->list, p.texture, GPU_STATE_PS_RESOURCE, GPU_STATE_COPY_DST);
    for (uint32_t f = 0; f < faces; f++)
        gpu_copy_buffer_to_layer(c->list, ring.buffer, at[f].offset, at[f].pitch, p.texture, f);
    gpu_transition(c->list, p.texture, GPU_STATE_COPY_DST, GPU_STATE_PS_RESOURCE);
    ld_direct_leave();
    *layers_out = faces;
    return p.texture;
}

void note_decode_failure(const RsxTextureInfo& t) {
    uint64_t n = ++g_stats.decode_failures;
    if (report_now(n, kFailLines))
        std::fprintf(stderr, "[texture-cache] decode failed n=%llu src=%u:0x%08X fmt=0x%02X %ux%u pitch=%u\n",
                     static_cast<unsigned long long>(n), t.in_main, t.offset, t.format, t.width, t.height,
                     t.pitch);
}

// Content check of a hit, once a frame: a changed hash decodes it again.
void refresh(LiveDrawContext* c, uint32_t i, const RsxTextureInfo& t) {
    LdTexEntry& e = g_entries[i];
    const uint32_t frame = ld_frame_number();
    // An entry without a texture is a remembered failure and is not tried again here.
    if (g_switches.no_refresh || !e.texture || e.checked_frame == frame) return;
    e.checked_frame = frame;
    bool readable = false;
    uint64_t hash = ld_texture_source_hash(t, ld_fetch_resolve, c, &readable);
    if (readable) g_stats.reads++, g_stats.read_bytes += ld_texture_source_span(t);
    if (!readable || hash == e.hash) return;
    GpuFormat format;
    uint32_t w, h, layers;
    GpuTexture* fresh = ld_decode_texture(c, t, &format, &w, &h, &layers);
    if (!fresh) {
        g_stats.refresh_failures++; // the old texture and hash stay: the next frame tries again
        return;
    }
    // The old texture is released only once its successor is decoded. The key has not changed, so
    // the entry keeps its index slot and its view place.
    release_after_frame(c, e);
    e.texture = fresh, e.format = format, e.tex_w = w, e.tex_h = h, e.layers = layers, e.hash = hash;
    write_view(c, i);
    uint64_t n = ++g_stats.refreshes;
    if (n <= kRefreshLines || n % kRefreshEvery == 0)
        std::fprintf(stderr, "[tex-refresh] n=%u frame=%u unit-src=%u:0x%08X fmt=0x%02X %ux%u\n",
                     static_cast<unsigned>(n), frame, t.in_main, t.offset, t.format, t.width, t.height);
}

// The scan over the whole table runs only for a miss with the table full. Each use takes a new
// counter value, so the smallest is the longest unused.
uint32_t lru_victim() {
    uint32_t v = 0;
    for (uint32_t i = 1; i < g_count; i++)
        if (g_entries[i].used < g_entries[v].used) v = i;
    return v;
}

} // namespace

const LdTexSwitches& ld_tex_switches() {
    if (!g_switches_read) {
        // The first two count as set with any value, even 0; the last two are on unless the value
        // starts with 0.
        g_switches = {env_get("RSX_NO_TEX_REFRESH") != nullptr, env_get("LD_FORCE_A1_OPAQUE") != nullptr,
                      !first_is_0(env_get("RSX_TEX_FAST")), !first_is_0(env_get("RSX_TEX_POOL"))};
        g_switches_read = true;
    }
    return g_switches;
}

void ld_tex_switches_set_for_test(const LdTexSwitches& s) {
    g_switches = s;
    g_switches_read = true;
}

LdTexKey ld_tex_key(const RsxTextureInfo& t) {
    return {t.in_main, t.offset, t.format, t.width, t.height, t.pitch, t.control1 & kRemapBits, t.cube_map};
}

uint32_t ld_tex_home_slot(const LdTexKey& k) {
    uint64_t a =
        uint64_t{k.offset} * 2 ^ k.location ^ (uint64_t{k.format} << 32 | uint64_t{k.width} << 16 | k.height);
    uint64_t b = a * kHashA ^ (((uint64_t{k.pitch} << 20) + uint64_t{k.remap} * 2) | k.cube);
    return static_cast<uint32_t>((b * kHashB) >> kHomeShift) & kHomeMask;
}

GpuTexture* ld_decode_texture(LiveDrawContext* c, const RsxTextureInfo& t, GpuFormat* format, uint32_t* width,
                              uint32_t* height, uint32_t* layers) {
    const uint32_t base = ld_tex_base(t.format);
    if (t.width < 1 || t.width > RSX_TEX_MAX_SIDE || t.height < 1 || t.height > RSX_TEX_MAX_SIDE ||
        t.dimension != LD_TEX_DIMENSION_2D)
        return nullptr;
    if (!c->device) return nullptr;
    uint64_t span = 0;
    // Past guest memory, or not mapped: nothing is read.
    const uint8_t* src = ld_texture_source_bytes(t, ld_fetch_resolve, c, &span);
    if (!src) return nullptr;
    // Sides of block textures are rounded up to whole 4 x 4 blocks: 30 becomes 32.
    if (ld_tex_dxt(base)) {
        *format = base == LD_TEX_DXT1    ? GPU_FORMAT_BC1
                  : base == LD_TEX_DXT23 ? GPU_FORMAT_BC2
                                         : GPU_FORMAT_BC3;
        *width = (t.width + 3) & ~3u, *height = (t.height + 3) & ~3u;
    } else {
        if (!rsx_tex_rgba8_format(base)) return nullptr;
        // Swizzled textures have power-of-two sides.
        if (!ld_tex_linear(t.format) && !(std::has_single_bit(t.width) && std::has_single_bit(t.height)))
            return nullptr;
        *format = GPU_FORMAT_RGBA8, *width = t.width, *height = t.height;
    }
    return decode_into(c, t, src, span, *format, *width, *height, layers);
}

uint32_t ld_texture_cache_lookup(LiveDrawContext* c, const RsxTextureInfo& t) {
    // Loads the switches, since refresh reads g_switches directly.
    ld_tex_switches();
    g_stats.lookups++;
    const LdTexKey key = ld_tex_key(t);
    int32_t found = index_find(key);
    if (found >= 0) {
        g_stats.hits++;
        refresh(c, static_cast<uint32_t>(found), t);
        LdTexEntry& e = g_entries[found];
        e.used = ++g_use_counter;
        // A remembered failure returns 0, which is the white texture's place in the same heap.
        return e.texture ? LD_TEX_VIEW_BASE + static_cast<uint32_t>(found) : 0;
    }
    g_stats.misses++;
    uint32_t i;
    bool evicting = g_count == LD_TEX_ENTRIES;
    if (!evicting) {
        i = g_count;
    } else {
        g_stats.full++;
        uint64_t n = ++g_stats.evictions;
        if (report_now(n, kFullLines))
            std::fprintf(stderr, "[texture-cache] FULL cap=%u lru-evictions=%llu\n", LD_TEX_ENTRIES,
                         static_cast<unsigned long long>(n));
        i = lru_victim();
    }
    bool readable = false;
    // Hashed before decoding: if the guest writes in between, the stored hash is the older one and
    // the next check decodes again. The other order could miss the change.
    uint64_t hash = ld_texture_source_hash(t, ld_fetch_resolve, c, &readable);
    if (readable) g_stats.reads++, g_stats.read_bytes += ld_texture_source_span(t);
    LdTexEntry fresh{};
    fresh.key = key;
    fresh.texture = ld_decode_texture(c, t, &fresh.format, &fresh.tex_w, &fresh.tex_h, &fresh.layers);
    fresh.hash = hash;
    fresh.checked_frame = ld_frame_number();
    fresh.used = ++g_use_counter;
    if (!fresh.texture) {
        note_decode_failure(t);
        // A new entry remembers the failure, so the texture is not decoded again every draw; an
        // evicted one is left as it was.
        if (!evicting) {
            g_entries[i] = fresh;
            g_count++;
            index_insert(i);
        }
        return 0;
    }
    release_after_frame(c, g_entries[i]);
    g_entries[i] = fresh;
    if (!evicting) g_count++;
    write_view(c, i);
    index_insert(i);
    return LD_TEX_VIEW_BASE + i;
}

const LdTexEntry* ld_tex_entry(uint32_t index) {
    // The pointer leads into the live array, so a later lookup may change what it shows.
    return index < g_count ? &g_entries[index] : nullptr;
}

uint32_t ld_tex_entry_count() {
    return g_count;
}

LdTexCacheStats ld_tex_cache_stats() {
    return g_stats;
}

void ld_tex_cache_reset_for_test(LiveDrawContext* c) {
    // The textures go through the pool like evicted ones; switches and the use counter keep their
    // values.
    for (uint32_t i = 0; i < g_count; i++)
        release_after_frame(c, g_entries[i]);
    g_count = 0;
    std::memset(g_index, 0, sizeof g_index);
    g_insertions = 0;
    g_stats = {};
}
