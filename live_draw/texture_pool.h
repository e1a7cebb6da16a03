#pragma once
// The texture pool: textures the cache lets go of wait until the GPU is done with their frame, then
// are kept by size and format and handed out again before a new one is made. The translation thread
// takes and returns textures while the frame end (on the render thread by default) collects the
// finished ones: one lock guards both lists.
#include <cstdint>

#include "gpu/gpu.h"

constexpr uint32_t LD_TEX_POOL_FREE = 8192;
constexpr uint32_t LD_TEX_POOL_PENDING = 4096;

struct LdTexPoolStats {
    uint64_t created, reused, committed_only, destroyed;
    uint32_t free, pending;
};

struct LdPooledTexture {
    GpuTexture* texture;
    bool reused; // in the shader-resource state it was left in, else new in the copy destination state
};
// A sampled texture of this size, format and slice count (1, or 6 for a cube); `pool` false makes
// a new one whatever is free (RSX_TEX_POOL=0).
LdPooledTexture ld_tex_pool_take(GpuDevice* device, GpuFormat format, uint32_t width, uint32_t height,
                                 uint32_t layers, bool pool);
// `texture` is read by lists up to the one that signals `fence`; false when the pending list is full
// (nothing kept: the caller waits for the GPU, collects and returns it again).
bool ld_tex_pool_return(GpuTexture* texture, GpuFormat format, uint32_t width, uint32_t height,
                        uint32_t layers, uint64_t fence);
// The same for a texture the pool does not keep (a depth target): destroyed once its frame is done.
bool ld_tex_pool_retire(GpuTexture* texture, uint64_t fence);
// Moves the textures whose fence is at most `completed` to the free list (destroying what it cannot hold).
void ld_tex_pool_collect(uint64_t completed);
LdTexPoolStats ld_tex_pool_stats();
