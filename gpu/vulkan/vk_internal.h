#pragma once
// The Vulkan back end's objects. Resources own their memory (one allocation each); every texture
// knows its current layout only through the states the callers name, as Direct3D 12 does.
#include <vulkan/vulkan.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "gpu/gpu.h"

struct GpuFactory {
    VkInstance instance;
    VkDebugUtilsMessengerEXT messenger;
    std::vector<VkPhysicalDevice> adapters; // in enumeration order
    std::vector<std::string> messages;      // debug-layer lines not yet drained
    uint32_t messages_dropped;
};

struct GpuDevice {
    GpuFactory* factory;
    VkPhysicalDevice adapter;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    VkPhysicalDeviceMemoryProperties memory;
    VkFormat depth_format;
    double timestamp_period; // ns a tick
    uint32_t max_side;       // of a 2D image
    std::atomic<bool> lost;  // set by whichever thread's call found the loss
    // Sampled views: the textures alive (by id), and the zero textures null views read.
    uint64_t next_texture_id;
    std::unordered_set<uint64_t> live_textures; // under textures_lock: made beside a replay
    std::mutex textures_lock;
    GpuTexture* null_textures[2]; // 2D, cube
    // Queue waits a later submission takes on: a wait holds only its own batch in Vulkan, while the
    // seam's queue wait holds everything after it.
    std::vector<std::pair<VkSemaphore, uint64_t>> queue_waits;
};

struct GpuFence {
    GpuDevice* device;
    VkSemaphore semaphore; // a timeline
};

struct GpuBuffer {
    GpuDevice* device;
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t size;
};

// A sampling view of a texture: a dimension and a component mapping.
struct VkSampledView {
    uint32_t key;
    VkImageView view;
};

struct GpuTexture {
    GpuDevice* device;
    VkImage image;
    VkDeviceMemory memory; // null for images the swap chain owns
    VkFormat format;
    VkImageAspectFlags aspect;
    VkImageView view; // for drawing into or sampling; null for copies only
    uint32_t width, height;
    GpuState initial;
    bool fresh; // contents undefined: the first barrier starts from VK_IMAGE_LAYOUT_UNDEFINED
    uint32_t texel_bytes = 4;
    uint32_t block = 1; // texels a side of a block
    uint32_t layers = 1;
    uint64_t id = 0; // 0: never sampled through a view heap
    std::vector<VkSampledView> sampled;
};

// A place of a view heap: the view and the texture it belongs to, checked alive when a set is written.
// A sampler heap's places hold samplers instead, made once per description and kept with the heap.
struct VkHeapPlace {
    uint64_t texture_id;
    VkImageView view;
    GpuViewDimension dimension;
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkSampler sampler = VK_NULL_HANDLE;
    GpuTexture* storage = nullptr; // of an unordered-access view: settled before a dispatch writes it
};

struct VkHeapSampler {
    GpuSampler desc;
    VkSampler sampler;
};

struct GpuViewHeap {
    GpuDevice* device;
    std::vector<VkHeapPlace> places;
    uint64_t generation; // +1 a write: a set made from the heap is good while it stays
    bool samplers = false;
    std::vector<VkHeapSampler> made; // a sampler heap's distinct samplers
};

// A table parameter's places and the set last made from them.
struct VkRootTable {
    GpuViewHeap* heap;
    uint32_t base;
    uint64_t generation;
    VkDescriptorSet set;
};

// Root constant buffers bound for the next draw.
struct VkRootCbv {
    GpuBuffer* buffer;
    uint32_t offset;
};

struct GpuCommandList {
    GpuDevice* device;
    std::vector<VkCommandPool> pools;
    std::vector<VkCommandBuffer> buffers;
    std::vector<VkDescriptorPool> sets; // per slot, emptied by reset
    uint32_t slot;
    bool recording;
    // Drawing: rendering begins at the first draw after the targets change and ends before
    // anything that is not a draw.
    GpuTexture* colors[GPU_MAX_TARGETS];
    uint32_t color_count;
    GpuTexture* depth;
    bool rendering;
    GpuPipeline* pipeline;
    GpuRootSignature* root;
    VkRootCbv cbv[GPU_MAX_ROOT_PARAMS];
    VkRootCbv bound_cbv[GPU_MAX_ROOT_PARAMS]; // what the set in use was written with
    VkDescriptorSet set0;
    VkRootTable tables[GPU_MAX_ROOT_PARAMS];
    VkRootTable bound_tables[GPU_MAX_ROOT_PARAMS];
    std::vector<VkDescriptorImageInfo> table_images; // kept between draws: no allocation per table
    float viewport[4];
    GpuListCounts counts;
    GpuTopology topology;
    int32_t restart; // primitive restart as last set, -1 not yet in this list
    // Compute bindings, apart from the draws'.
    GpuRootSignature* compute_root;
    GpuPipeline* compute_pipeline;
    VkRootTable compute_tables[GPU_MAX_ROOT_PARAMS];
};

struct GpuQueryHeap {
    GpuDevice* device;
    VkQueryPool pool;
    uint32_t count;
};

// Layout, stages and access of a resource state.
struct VkStateInfo {
    VkImageLayout layout;
    VkPipelineStageFlags2 stages;
    VkAccessFlags2 access;
};
// Root buffers, constant and structured, sit in set 0 as dynamic buffers in parameter order.
inline bool vk_root_buffer(GpuRootKind kind) {
    return kind == GPU_ROOT_CBV || kind == GPU_ROOT_SRV;
}
inline VkDescriptorType vk_root_buffer_type(GpuRootKind kind) {
    return kind == GPU_ROOT_SRV ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC
                                : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
}

struct GpuRootSignature {
    GpuDevice* device;
    GpuRootSignatureDesc desc;
    VkPipelineLayout layout;
    std::vector<VkDescriptorSetLayout> sets; // set 0, then one per table
    std::vector<VkSampler> samplers;
    uint32_t cbv_count;
    uint32_t cbv_binding[GPU_MAX_ROOT_PARAMS]; // per parameter
    VkShaderStageFlags push_stages;
    uint64_t key; // of the description: shaders bound through it carry it in their bytecode
};

struct GpuShader {
    GpuStage stage;
    std::vector<uint32_t> words; // bound to its root signature, semantics still in
    uint64_t root_key;           // of that root signature
};

struct GpuPipeline {
    GpuDevice* device;
    VkPipeline pipeline;
    GpuRootSignature* root;
    bool strip_cut = false;
};

struct GpuPipelineLibrary {
    GpuDevice* device;
    VkPipelineCache cache;
};
// A graphics pipeline through `cache` (may be null), with what creation feedback said of it.
GpuPipeline* vk_pipeline_create(GpuDevice* device, const GpuPipelineDesc& desc, VkPipelineCache cache,
                                GpuLibraryHit* hit, uint32_t* code);
VkShaderStageFlags vk_stages_of(uint32_t visibility);
VkSampler vk_make_sampler(GpuDevice* device, const GpuSampler& sampler);
// The set of table parameter `param` of `root` over `table`'s places, or null when the pool is spent.
VkDescriptorSet vk_write_table(GpuCommandList* list, GpuRootSignature* root, const VkRootTable& table,
                               uint32_t param, uint32_t set_index);

// Ends dynamic rendering before a command that may not run inside it.
void vk_end_rendering(GpuCommandList* list);
// A texture used for the first time leaves VK_IMAGE_LAYOUT_UNDEFINED for the state it was made in.
void vk_settle(GpuCommandList* list, GpuTexture* texture);
VkFormat vk_colour_format(GpuFormat format);
// Buffer rows into `texture` (transfer destination) as `region` says, outside dynamic rendering.
void vk_copy_rows_to_image(GpuCommandList* list, GpuBuffer* buffer, GpuTexture* texture,
                           const VkBufferImageCopy2& region);
// Writes and binds a set for every table parameter whose places changed since the last draw;
// false when the frame's sets are spent (the draw is then dropped).
bool vk_bind_tables(GpuCommandList* list);
// The null textures' views; made once a device.
void vk_destroy_null_textures(GpuDevice* device);
// The command buffer being recorded.
inline VkCommandBuffer vk_current(GpuCommandList* list) {
    return list->buffers[list->slot];
}
VkStateInfo vk_state_info(GpuState state, bool depth);
void vk_image_barrier(VkCommandBuffer cb, GpuTexture* texture, VkStateInfo from, VkStateInfo to);
// A memory barrier from `src` stages and access to `dst` ones.
void vk_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                       VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
// A device of its own on `adapter`, made as gpu_device_create makes one.
GpuDevice* vk_device_on(GpuFactory* factory, VkPhysicalDevice adapter, uint32_t* code);
// A surface on the SDL window `window`; *connection: a window-system connection of its own, closed
// with vk_window_surface_close after the surface (null when the window's own one is used).
struct SDL_Window;
VkSurfaceKHR vk_window_surface(VkInstance instance, SDL_Window* window, void** connection);
void vk_window_surface_close(void* connection);
// Window presentation on a thread and device of its own (vk_presenter.cpp). `show` runs on that
// thread with the newest frame handed over, a texture of the presenter's device; false: not shown.
struct VkPresenter;
using VkShowFrame = bool (*)(void* context, GpuTexture* frame);
VkPresenter* vk_presenter_start(GpuDevice* renderer, GpuDevice* device, uint32_t width, uint32_t height,
                                VkShowFrame show, void* context);
void vk_presenter_stop(VkPresenter* presenter);
// Copies `back` (in the present state, on the renderer's device) for the presenter and returns at
// once; false once a device was lost.
bool vk_presenter_hand(VkPresenter* presenter, GpuTexture* back);
// Waits at most `timeout_ms` until the presenter took the frame handed last; false on a timeout.
bool vk_presenter_wait_taken(VkPresenter* presenter, uint32_t timeout_ms);
// The memory type for `bits` with `flags`, or UINT32_MAX.
uint32_t vk_memory_type(const GpuDevice* device, uint32_t bits, VkMemoryPropertyFlags flags);
// Notes a lost device from a result; the result unchanged.
VkResult vk_check(GpuDevice* device, VkResult result);
// Submits `cb` after waiting for `wait` (may be null) and signalling `signal` (may be null).
VkResult vk_submit(GpuDevice* device, VkCommandBuffer cb, VkSemaphore wait, VkPipelineStageFlags2 wait_stages,
                   VkSemaphore signal, VkFence fence);
