// Copies of part of a texture: a box of one texture to the corner of another, and a region of
// buffer rows to a texture's corner. Both are cut to the textures they touch.
#include "gpu/d3d12/d3d12_internal.h"

void gpu_copy_texture_box_to(GpuCommandList* l, GpuTexture* dst, uint32_t dx, uint32_t dy, GpuTexture* src,
                             uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    w = gpu_cut_extent(x, w, src->width), h = gpu_cut_extent(y, h, src->height);
    w = gpu_cut_extent(dx, w, dst->width), h = gpu_cut_extent(dy, h, dst->height);
    if (!w || !h) return;
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = dst->resource;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.pResource = src->resource;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_BOX box{x, y, 0, x + w, y + h, 1};
    l->list->CopyTextureRegion(&to, dx, dy, 0, &from, &box);
}

void gpu_copy_buffer_region(GpuCommandList* l, GpuBuffer* b, uint64_t offset, uint32_t pitch, uint32_t w,
                            uint32_t h, GpuTexture* t) {
    w = gpu_cut_extent(0, w, t->width), h = gpu_cut_extent(0, h, t->height);
    if (!w || !h || t->block != 1) return;
    D3D12_TEXTURE_COPY_LOCATION to{}, rows{};
    to.pResource = t->resource;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    rows.pResource = b->resource;
    rows.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    rows.PlacedFootprint.Offset = offset;
    rows.PlacedFootprint.Footprint = {t->format, w, h, 1, pitch};
    l->list->CopyTextureRegion(&to, 0, 0, 0, &rows, nullptr);
}
