// Buffers, textures and query pools, each with memory of its own.
#include "gpu/vulkan/vk_internal.h"

namespace {

// Upload memory is coherent, so CPU writes need no flush before a submit. Readback asks for cached
// memory, which makes CPU reads fast but does not promise coherence: a reader must invalidate the
// mapped range first, as the presenter's upload() does before its memcpy.
VkMemoryPropertyFlags heap_flags(GpuHeap heap) {
    switch (heap) {
    case GPU_HEAP_UPLOAD:
        return VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    case GPU_HEAP_READBACK:
        return VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    default:
        return VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
}

// Picks a memory type and allocates; despite the name, the caller does the actual
// vkBindBufferMemory or vkBindImageMemory. UINT32_MAX from vk_memory_type means no type fits. A
// readback request then drops the cached bit and tries again with host-visible alone, while other
// heaps fail at once.
bool bind_memory(GpuDevice* d, VkMemoryRequirements req, VkMemoryPropertyFlags flags, VkDeviceMemory* out) {
    uint32_t type = vk_memory_type(d, req.memoryTypeBits, flags);
    // Readback without a cached type still works, only slower to read.
    if (type == UINT32_MAX && flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT)
        type = vk_memory_type(d, req.memoryTypeBits, flags & ~VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (type == UINT32_MAX) return false;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = req.size;
    info.memoryTypeIndex = type;
    return vk_check(d, vkAllocateMemory(d->device, &info, nullptr, out)) == VK_SUCCESS;
}

} // namespace

// Colour formats only: gpu_texture_create_layers takes depth from the device instead. Any value
// without a case, GPU_FORMAT_D24S8 included, falls through to RGBA8. The 8-bit and block formats
// are UNORM, so sampling applies no sRGB conversion.
VkFormat vk_colour_format(GpuFormat format) {
    switch (format) {
    case GPU_FORMAT_RGBA16F:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case GPU_FORMAT_RGBA32F:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case GPU_FORMAT_R32F:
        return VK_FORMAT_R32_SFLOAT;
    case GPU_FORMAT_R8:
        return VK_FORMAT_R8_UNORM;
    case GPU_FORMAT_RG8:
        return VK_FORMAT_R8G8_UNORM;
    case GPU_FORMAT_BC1:
        return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case GPU_FORMAT_BC2:
        return VK_FORMAT_BC2_UNORM_BLOCK;
    case GPU_FORMAT_BC3:
        return VK_FORMAT_BC3_UNORM_BLOCK;
    default:
        return VK_FORMAT_R8G8B8A8_UNORM;
    }
}

// Upload and readback buffers are mapped once, here, and stay mapped for life. For
// GPU_HEAP_DEFAULT the caller's pointer is set to null, and on failure it is left untouched. The
// size must be above zero, as Vulkan requires.
GpuBuffer* gpu_buffer_create(GpuDevice* d, GpuHeap heap, uint64_t size, void** mapped) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                 VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    auto* b = new GpuBuffer{d, VK_NULL_HANDLE, VK_NULL_HANDLE, size};
    if (vkCreateBuffer(d->device, &info, nullptr, &b->buffer) != VK_SUCCESS) {
        delete b;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, b->buffer, &req);
    void* host = nullptr;
    // The order matters: memory must exist before it can be bound or mapped, and the short-circuit
    // stops at the first failure. Default-heap memory skips the map because its type need not be
    // host-visible.
    if (!bind_memory(d, req, heap_flags(heap), &b->memory) ||
        vkBindBufferMemory(d->device, b->buffer, b->memory, 0) != VK_SUCCESS ||
        (heap != GPU_HEAP_DEFAULT &&
         vkMapMemory(d->device, b->memory, 0, VK_WHOLE_SIZE, 0, &host) != VK_SUCCESS)) {
        gpu_buffer_destroy(b);
        return nullptr;
    }
    if (mapped) *mapped = host;
    return b;
}

// Freeing the memory also ends its mapping, so the host pointer dies with the buffer. Null handles
// are ignored by Vulkan, which lets a half-built buffer from gpu_buffer_create come through here.
void gpu_buffer_destroy(GpuBuffer* b) {
    if (!b) return;
    vkDestroyBuffer(b->device->device, b->buffer, nullptr);
    vkFreeMemory(b->device->device, b->memory, nullptr);
    delete b;
}

GpuTexture* gpu_texture_create(GpuDevice* d, GpuFormat format, uint32_t width, uint32_t height,
                               uint32_t usage, GpuState initial) {
    return gpu_texture_create_layers(d, format, width, height, 1, usage, initial);
}

GpuTexture* gpu_texture_create_layers(GpuDevice* d, GpuFormat format, uint32_t width, uint32_t height,
                                      uint32_t layers, uint32_t usage, GpuState initial) {
    constexpr uint32_t kCubeFaces = 6;
    bool depth = format == GPU_FORMAT_D24S8;
    if (!width || !height || !layers) return nullptr;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Six layers are taken as a cube map, whose faces Vulkan requires to be square. Other counts
    // give a plain array.
    if (layers == kCubeFaces) info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = depth ? d->depth_format : vk_colour_format(format);
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (usage & GPU_USAGE_RENDER_TARGET) info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (usage & GPU_USAGE_DEPTH_STENCIL) info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (usage & GPU_USAGE_SAMPLED) info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (usage & GPU_USAGE_STORAGE) info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Creation records no commands, so the image starts with undefined contents and layout; the
    // initial state is only stored in the texture, not applied to the image here.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto* t =
        new GpuTexture{d,
                       VK_NULL_HANDLE,
                       VK_NULL_HANDLE,
                       info.format,
                       depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                             : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                       VK_NULL_HANDLE,
                       width,
                       height,
                       initial,
                       true,
                       gpu_format_bytes(format),
                       gpu_format_block(format),
                       layers,
                       0,
                       {}};
    if (vkCreateImage(d->device, &info, nullptr, &t->image) != VK_SUCCESS) {
        delete t;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, t->image, &req);
    if (!bind_memory(d, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &t->memory) ||
        vkBindImageMemory(d->device, t->image, t->memory, 0) != VK_SUCCESS) {
        gpu_texture_destroy(t);
        return nullptr;
    }
    {
        // Registration waits until the image has memory. The lock must be released before the view
        // is made, because a failure there calls gpu_texture_destroy, which takes this same
        // non-recursive mutex. The counter is incremented first, so a counter at 0 hands out 1,
        // keeping 0 free to mean unregistered.
        std::lock_guard<std::mutex> hold(d->textures_lock);
        t->id = ++d->next_texture_id;
        d->live_textures.insert(t->id);
    }
    // With no usage bits the image has transfer usage alone, and Vulkan does not allow a view of
    // such an image.
    if (usage) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = t->image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        // The view covers mip 0 of layer 0 only, even for arrays and cubes. For depth textures it
        // carries both depth and stencil, which suits an attachment; a shader can read just one
        // aspect through a view.
        view.subresourceRange = {t->aspect, 0, 1, 0, 1};
        if (vkCreateImageView(d->device, &view, nullptr, &t->view) != VK_SUCCESS) {
            gpu_texture_destroy(t);
            return nullptr;
        }
    }
    return t;
}

void gpu_texture_size(const GpuTexture* t, uint32_t* width, uint32_t* height) {
    *width = t->width;
    *height = t->height;
}

// Nothing here waits for the GPU, so work using the texture must have finished first;
// vk_presenter_stop idles both devices for that reason. The id leaves the live set before any
// handle is destroyed, and views go before the image they refer to.
void gpu_texture_destroy(GpuTexture* t) {
    if (!t) return;
    if (t->id) {
        std::lock_guard<std::mutex> hold(t->device->textures_lock);
        t->device->live_textures.erase(t->id);
    }
    for (const VkSampledView& v : t->sampled)
        vkDestroyImageView(t->device->device, v.view, nullptr);
    if (t->view) vkDestroyImageView(t->device->device, t->view, nullptr);
    if (t->memory) {
        vkDestroyImage(t->device->device, t->image, nullptr);
        vkFreeMemory(t->device->device, t->memory, nullptr);
    }
    delete t;
}

// Every query in the pool is a timestamp. Vulkan leaves new queries undefined, so each must be
// reset before its first write.
GpuQueryHeap* gpu_query_heap_create(GpuDevice* d, uint32_t count) {
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = count;
    auto* h = new GpuQueryHeap{d, VK_NULL_HANDLE, count};
    if (vkCreateQueryPool(d->device, &info, nullptr, &h->pool) != VK_SUCCESS) {
        delete h;
        return nullptr;
    }
    return h;
}

void gpu_query_heap_destroy(GpuQueryHeap* h) {
    if (!h) return;
    vkDestroyQueryPool(h->device->device, h->pool, nullptr);
    delete h;
}

// The period is in nanoseconds per tick, so a period of 40 gives 1e9 / 40 = 25000000 ticks per
// second; fractions are cut off. A period of zero yields 0, which callers must check before
// dividing by it.
uint64_t gpu_timestamp_frequency(GpuDevice* d) {
    return d->timestamp_period > 0 ? static_cast<uint64_t>(1e9 / d->timestamp_period) : 0;
}
