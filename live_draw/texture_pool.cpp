/*
 * Hands out sampled textures and takes them back through two fixed arrays. A returned texture
 * waits in the pending array with its fence, the collect call moves it on once that fence has
 * completed, and a take searches the free array before it creates anything. Neither array keeps an
 * order, so an entry may change its slot. Both arrays and the counters are touched only under the
 * lock, which is not held while a new texture is created.
 */
#include "live_draw/texture_pool.h"

#include <mutex>

namespace {

struct Kept {
    GpuTexture* texture;
    GpuFormat format;
    uint32_t width, height, layers;
    uint64_t fence;
};

std::mutex g_lock; // both lists and the counters
Kept g_free[LD_TEX_POOL_FREE];
Kept g_pending[LD_TEX_POOL_PENDING];
uint32_t g_free_count = 0, g_pending_count = 0;
LdTexPoolStats g_stats;

} // namespace

LdPooledTexture ld_tex_pool_take(GpuDevice* device, GpuFormat format, uint32_t width, uint32_t height,
                                 uint32_t layers, bool pool) {
    if (pool && layers) {
        std::lock_guard<std::mutex> hold(g_lock);
        for (uint32_t i = 0; i < g_free_count; i++) {
            const Kept& k = g_free[i];
            if (k.format != format || k.width != width || k.height != height || k.layers != layers) continue;
            GpuTexture* t = k.texture;
            // The last entry fills the gap: with 5 free and a match at 2, entry 4 moves to slot 2
            // and 4 remain. `k` refers to that slot, so the texture pointer has to be read out
            // first.
            g_free[i] = g_free[--g_free_count];
            g_stats.reused++;
            return {t, true};
        }
    }
    GpuTexture* t =
        layers > 1 ? gpu_texture_create_layers(device, format, width, height, layers, GPU_USAGE_SAMPLED,
                                               GPU_STATE_COPY_DST)
                   : gpu_texture_create(device, format, width, height, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
    std::lock_guard<std::mutex> hold(g_lock);
    if (t) (pool ? g_stats.created : g_stats.committed_only)++;
    return {t, false};
}

bool ld_tex_pool_return(GpuTexture* texture, GpuFormat format, uint32_t width, uint32_t height,
                        uint32_t layers, uint64_t fence) {
    if (!texture) return true;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_pending_count == LD_TEX_POOL_PENDING) return false;
    g_pending[g_pending_count++] = {texture, format, width, height, layers, fence};
    return true;
}

bool ld_tex_pool_retire(GpuTexture* texture, uint64_t fence) {
    // No slices: never handed out again.
    return ld_tex_pool_return(texture, GPU_FORMAT_RGBA8, 0, 0, 0, fence);
}

void ld_tex_pool_collect(uint64_t completed) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The pending list is compacted in place: `kept` never passes `i`, so a waiting entry is only
    // written to a slot that has already been read.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_pending_count; i++) {
        const Kept& k = g_pending[i];
        if (k.fence > completed) {
            g_pending[kept++] = k;
        } else if (k.layers != 0 && g_free_count < LD_TEX_POOL_FREE) {
            g_free[g_free_count++] = k;
        } else {
            gpu_texture_destroy(k.texture);
            g_stats.destroyed++;
        }
    }
    g_pending_count = kept;
}

LdTexPoolStats ld_tex_pool_stats() {
    std::lock_guard<std::mutex> hold(g_lock);
    LdTexPoolStats s = g_stats;
    s.free = g_free_count, s.pending = g_pending_count;
    return s;
}
