#pragma once
// The texture cache: each fragment texture a draw samples is decoded once from guest memory (RGBA8,
// or DXT blocks as they are), uploaded through the frame set's upload ring into a texture from the
// pool, and found again by its key through a 4096-slot index. Its guest bytes are hashed at most
// once a frame; a changed hash decodes it again. 1024 entries, then the least recently used one
// makes room. A lookup answers the staging view place to bind (129 + entry), or 0 for none.
#include <cstdint>

#include "gpu/gpu.h"
#include "rsx/rsx_state.h"

constexpr uint32_t LD_TEX_ENTRIES = 1024;
constexpr uint32_t LD_TEX_VIEW_BASE = 129;
constexpr uint32_t LD_TEX_INDEX_SLOTS = 4096;
constexpr uint32_t LD_TEX_UPLOAD_ALIGN = 512;

struct LdTexKey {
    uint32_t location, offset, format, width, height, pitch, remap, cube;
    bool operator==(const LdTexKey&) const = default;
};
LdTexKey ld_tex_key(const RsxTextureInfo& t);
// The key's home slot in the index.
uint32_t ld_tex_home_slot(const LdTexKey& k);

struct LdTexEntry {
    LdTexKey key;
    GpuTexture* texture; // none after a failed decode
    GpuFormat format;
    uint32_t tex_w, tex_h, layers;
    uint64_t hash;
    uint32_t checked_frame;
    uint64_t used; // the lookup counter's value at the last use
};

struct LdTexCacheStats {
    uint64_t lookups, hits, misses, refreshes, refresh_failures, decode_failures, evictions, full, reads,
        read_bytes, index_rebuilds;
};

struct LdTexSwitches {
    bool no_refresh; // RSX_NO_TEX_REFRESH
    bool a1_opaque;  // LD_FORCE_A1_OPAQUE
    bool fast;       // RSX_TEX_FAST not '0...'
    bool pool;       // RSX_TEX_POOL not '0...'
};
// Read once; tests give their own.
const LdTexSwitches& ld_tex_switches();
void ld_tex_switches_set_for_test(const LdTexSwitches& s);

struct LiveDrawContext;
// The place to bind for texture unit `t` of the draw being translated, 0 when it has no texture.
uint32_t ld_texture_cache_lookup(LiveDrawContext* c, const RsxTextureInfo& t);
// A decoded texture in the pixel-shader-resource state, or none (counted by the caller).
GpuTexture* ld_decode_texture(LiveDrawContext* c, const RsxTextureInfo& t, GpuFormat* format, uint32_t* width,
                              uint32_t* height, uint32_t* layers);
const LdTexEntry* ld_tex_entry(uint32_t index);
uint32_t ld_tex_entry_count();
LdTexCacheStats ld_tex_cache_stats();
// Empties the cache (its textures back to the pool after the last submission): tests only.
void ld_tex_cache_reset_for_test(LiveDrawContext* c);
