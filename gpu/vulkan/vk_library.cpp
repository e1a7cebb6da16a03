// The pipeline library as a Vulkan pipeline cache: the driver finds pipelines by their
// description, not by name, so a hit is what creation feedback reports.
#include <cstring>

#include "gpu/vulkan/vk_internal.h"

namespace {

// Data another driver or device wrote is refused here, as Direct3D refuses a foreign library:
// Vulkan would take it silently and start empty.
bool header_fits(GpuDevice* d, const void* bytes, uint64_t size) {
    VkPipelineCacheHeaderVersionOne h{};
    if (size < sizeof h) return false;
    std::memcpy(&h, bytes, sizeof h);
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(d->adapter, &p);
    return h.headerSize >= sizeof h && h.headerSize <= size &&
           h.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && h.vendorID == p.vendorID &&
           h.deviceID == p.deviceID && !std::memcmp(h.pipelineCacheUUID, p.pipelineCacheUUID, VK_UUID_SIZE);
}

} // namespace

GpuPipelineLibrary* gpu_pipeline_library_create(GpuDevice* d, const void* bytes, uint64_t size,
                                                uint32_t* code) {
    if (size && (!bytes || !header_fits(d, bytes, size))) {
        *code = static_cast<uint32_t>(VK_ERROR_INCOMPATIBLE_DRIVER);
        return nullptr;
    }
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = size;
    info.pInitialData = size ? bytes : nullptr;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult r = vkCreatePipelineCache(d->device, &info, nullptr, &cache);
    if (r != VK_SUCCESS) {
        *code = static_cast<uint32_t>(r);
        return nullptr;
    }
    return new GpuPipelineLibrary{d, cache};
}

void gpu_pipeline_library_destroy(GpuPipelineLibrary* lib) {
    if (!lib) return;
    vkDestroyPipelineCache(lib->device->device, lib->cache, nullptr);
    delete lib;
}

GpuPipeline* gpu_pipeline_create_in(GpuPipelineLibrary* lib, const GpuPipelineDesc& desc, const char*,
                                    GpuLibraryHit* hit, uint32_t* code) {
    return vk_pipeline_create(lib->device, desc, lib->cache, hit, code);
}

uint64_t gpu_pipeline_library_size(GpuPipelineLibrary* lib) {
    size_t size = 0;
    return vkGetPipelineCacheData(lib->device->device, lib->cache, &size, nullptr) == VK_SUCCESS ? size : 0;
}

bool gpu_pipeline_library_serialize(GpuPipelineLibrary* lib, void* out, uint64_t size) {
    size_t n = static_cast<size_t>(size);
    return vkGetPipelineCacheData(lib->device->device, lib->cache, &n, out) == VK_SUCCESS;
}
