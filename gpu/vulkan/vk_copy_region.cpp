// Copies of part of a texture: a box of one texture to the corner of another, and a region of
// buffer rows to a texture's corner. Both are cut to the textures they touch.
#include "gpu/vulkan/vk_internal.h"

// Copies without scaling or changing layouts: the source must be in the copy source state and the
// destination in the copy destination state. A box left with no width or height records nothing.
void gpu_copy_texture_box_to(GpuCommandList* l, GpuTexture* dst, uint32_t dx, uint32_t dy, GpuTexture* src,
                             uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // The size is cut to the source first and what remains to the destination, so one size fits
    // both. For example, x = 48 and w = 32 in a source 64 wide leaves 16; at dx = 100 in a
    // destination 104 wide, 4 remain.
    w = gpu_cut_extent(x, w, src->width), h = gpu_cut_extent(y, h, src->height);
    w = gpu_cut_extent(dx, w, dst->width), h = gpu_cut_extent(dy, h, dst->height);
    if (!w || !h) return;
    vk_settle(l, src);
    vk_settle(l, dst);
    // vk_settle ends rendering only for a fresh texture, so it is ended explicitly for the others.
    vk_end_rendering(l);
    VkImageCopy2 region{VK_STRUCTURE_TYPE_IMAGE_COPY_2};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), 0};
    region.dstOffset = {static_cast<int32_t>(dx), static_cast<int32_t>(dy), 0};
    region.extent = {w, h, 1};
    VkCopyImageInfo2 info{VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2};
    info.srcImage = src->image;
    info.srcImageLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    info.dstImage = dst->image;
    info.dstImageLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    info.regionCount = 1;
    info.pRegions = &region;
    vkCmdCopyImage2(vk_current(l), &info);
}

// Writes to the texture's top left corner. Block-compressed textures are skipped without an error,
// since the sizes and the row length here are worked out in single texels.
void gpu_copy_buffer_region(GpuCommandList* l, GpuBuffer* b, uint64_t offset, uint32_t pitch, uint32_t w,
                            uint32_t h, GpuTexture* t) {
    w = gpu_cut_extent(0, w, t->width), h = gpu_cut_extent(0, h, t->height);
    if (!w || !h || t->block != 1) return;
    VkBufferImageCopy2 region{VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
    region.bufferOffset = offset;
    // The pitch describes the buffer's rows, not the copied width: a pitch of 512 with 4-byte
    // texels is 128 texels, even when w is smaller.
    region.bufferRowLength = pitch / t->texel_bytes;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vk_copy_rows_to_image(l, b, t, region);
}

// The shared end of the buffer-to-texture copies. The region is used as given, so callers must
// have cut it to the texture and checked the layer. The texture must be in the copy destination
// state.
void vk_copy_rows_to_image(GpuCommandList* l, GpuBuffer* b, GpuTexture* t, const VkBufferImageCopy2& region) {
    vk_settle(l, t);
    vk_end_rendering(l);
    VkCopyBufferToImageInfo2 info{VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2};
    info.srcBuffer = b->buffer;
    info.dstImage = t->image;
    info.dstImageLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    info.regionCount = 1;
    info.pRegions = &region;
    vkCmdCopyBufferToImage2(vk_current(l), &info);
}
