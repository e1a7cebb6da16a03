// Instance, adapters, device, queue, fences and the debug layer's messages.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/vulkan/vk_internal.h"

namespace {

// Bounds the memory used when nobody drains the messages with gpu_device_messages. Further ones
// are counted but their text is lost.
constexpr uint32_t kMessagesKept = 256;
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// Window-system surfaces the SDL window may need; each is enabled when the loader offers it.
constexpr const char* kSurfaceExtensions[] = {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                                              "VK_KHR_wayland_surface"};

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const VkExtensionProperties& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Asks for the count, then for the entries. The second call may return fewer than the first
// promised, so the list is trimmed to what was written. A null layer asks for what the loader and
// drivers offer; a name asks for that layer's own extensions.
std::vector<VkExtensionProperties> instance_extensions(const char* layer) {
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(layer, &n, nullptr);
    std::vector<VkExtensionProperties> list(n);
    vkEnumerateInstanceExtensionProperties(layer, &n, list.data());
    list.resize(n);
    return list;
}

bool has_layer(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    // Runs to n and not to the vector's size, since the second call may have filled in fewer
    // entries.
    for (uint32_t i = 0; i < n; i++)
        if (std::strcmp(layers[i].layerName, name) == 0) return true;
    return false;
}

// Called by the debug layer with the factory as its user pointer. It returns false every time,
// which lets the Vulkan call that caused the message go on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // Severity bits grow with importance, so a plain comparison drops verbose and informational
    // messages.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    auto* f = static_cast<GpuFactory*>(user);
    // The earliest messages are kept and later ones dropped, as the first error often explains
    // those that follow.
    if (f->messages.size() >= kMessagesKept) {
        f->messages_dropped++;
        return VK_FALSE;
    }
    // The text is valid only during the callback, so it is copied.
    f->messages.emplace_back(data->pMessage ? data->pMessage : "(no text)");
    return VK_FALSE;
}

// Rank of a device type: lower is preferred.
int rank(VkPhysicalDeviceType type, bool low_power) {
    // Low power swaps the ranks of integrated and discrete GPUs and changes nothing else. Unknown
    // types come before software rendering, which is the last resort.
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return low_power ? 1 : 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return low_power ? 0 : 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 4;
    default:
        return 3;
    }
}

// Sorts a copy, leaving the factory's own order alone. The sort is stable, so equal adapters keep
// the driver's order: integrated, discrete A, discrete B becomes A, B, integrated, or stays as it
// is for low power.
std::vector<VkPhysicalDevice> by_preference(const GpuFactory* f, bool low_power) {
    std::vector<VkPhysicalDevice> order = f->adapters;
    std::stable_sort(order.begin(), order.end(), [low_power](VkPhysicalDevice a, VkPhysicalDevice b) {
        VkPhysicalDeviceProperties pa, pb;
        vkGetPhysicalDeviceProperties(a, &pa);
        vkGetPhysicalDeviceProperties(b, &pb);
        return rank(pa.deviceType, low_power) < rank(pb.deviceType, low_power);
    });
    return order;
}

// Errors are negative in Vulkan, so they wrap: VK_ERROR_DEVICE_LOST, -4, becomes 4294967292.
// gpu_factory_failure casts back to recover the value.
uint32_t code_of(VkResult r) {
    return static_cast<uint32_t>(r);
}

// D24S8 when the device can render and sample it, else D32S8 (which Vulkan requires one of).
VkFormat depth_format(VkPhysicalDevice adapter) {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(adapter, VK_FORMAT_D24_UNORM_S8_UINT, &p);
    constexpr VkFormatFeatureFlags kNeeded =
        VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    // Compares against the full mask, since testing for a non-zero result would accept a format
    // with just one of the two features.
    return (p.optimalTilingFeatures & kNeeded) == kNeeded ? VK_FORMAT_D24_UNORM_S8_UINT
                                                          : VK_FORMAT_D32_SFLOAT_S8_UINT;
}

} // namespace

// Passes the result through and notes a lost device on the way. Calls that can report a loss
// should go through here, because gpu_device_removed_reason reads the flag and does not ask
// Vulkan.
VkResult vk_check(GpuDevice* device, VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST) device->lost = true;
    return result;
}

// Makes at most one instance for each value of debug and returns the same factory on later calls,
// so callers share it and must not delete it. A failure is not stored, so the next call tries
// again. The code is written only on failure, and debug_on may be null.
GpuFactory* gpu_factory_create(bool debug, bool* debug_on, uint32_t* code) {
    static GpuFactory* made[2];
    static bool validated[2];
    if (made[debug]) {
        if (debug_on) *debug_on = validated[debug];
        return made[debug];
    }
    auto* f = new GpuFactory{};
    std::vector<const char*> extensions, layers;
    std::vector<VkExtensionProperties> offered = instance_extensions(nullptr);
    for (const char* name : kSurfaceExtensions)
        if (has_extension(offered, name)) extensions.push_back(name);
    // Validation needs the layer and the messenger extension as well as the request. Without them
    // the instance is still made, and debug_on tells the caller that validation is off.
    bool validation = debug && has_layer(kValidationLayer) && has_extension(offered, "VK_EXT_debug_utils");
    VkValidationFeatureEnableEXT sync_validation =
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &sync_validation;
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = on_message;
    // The callback writes into this factory, so it must stay at this address for as long as the
    // instance can send messages.
    messenger.pUserData = f;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "qvra";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (validation) {
        layers.push_back(kValidationLayer);
        extensions.push_back("VK_EXT_debug_utils");
        if (has_extension(instance_extensions(kValidationLayer), "VK_EXT_validation_features")) {
            extensions.push_back("VK_EXT_validation_features");
            // Chaining the messenger to the instance info catches messages from vkCreateInstance
            // itself, before a separate messenger can exist. The validation features go in front
            // when the layer supports them, to turn on synchronization checks.
            features.pNext = &messenger;
            info.pNext = &features;
        } else {
            info.pNext = &messenger;
        }
    }
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult r = vkCreateInstance(&info, nullptr, &f->instance);
    if (r != VK_SUCCESS) {
        *code = code_of(r);
        delete f;
        return nullptr;
    }
    if (validation) {
        // An extension function is looked up through the instance. This messenger takes over once
        // the instance exists; if the lookup fails, the factory still works without messages from
        // later calls.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(f->instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create) create(f->instance, &messenger, nullptr, &f->messenger);
    }
    if (debug_on) *debug_on = validation;
    made[debug] = f;
    validated[debug] = validation;
    uint32_t n = 0;
    // Runs after the factory is stored, so a machine with no adapters still gets a factory, with
    // an empty list. gpu_device_create then reports the failure.
    vkEnumeratePhysicalDevices(f->instance, &n, nullptr);
    f->adapters.resize(n);
    vkEnumeratePhysicalDevices(f->instance, &n, f->adapters.data());
    f->adapters.resize(n);
    return f;
}

// Index counts in order of preference, the same order gpu_device_create uses for a non-negative
// index, so an adapter found here can be opened with the same index and low_power. False past the
// end lets a caller loop until it stops.
bool gpu_factory_adapter(GpuFactory* f, uint32_t index, bool low_power, GpuAdapterInfo* out) {
    std::vector<VkPhysicalDevice> order = by_preference(f, low_power);
    if (index >= order.size()) return false;
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(order[index], &p);
    VkPhysicalDeviceMemoryProperties m;
    vkGetPhysicalDeviceMemoryProperties(order[index], &m);
    *out = {};
    std::snprintf(out->name, sizeof out->name, "%.127s", p.deviceName);
    // Adds up all device-local heaps, as an adapter may expose more than one: heaps of 8 GB and
    // 256 MB are reported as their sum.
    for (uint32_t h = 0; h < m.memoryHeapCount; h++)
        if (m.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            out->dedicated_memory += m.memoryHeaps[h].size;
    out->software = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    out->vendor = p.vendorID;
    return true;
}

// A negative index takes the driver's first adapter and ignores low_power; any other index counts
// in order of preference. On failure it returns null with the reason in code.
GpuDevice* gpu_device_create(GpuFactory* f, int32_t index, bool low_power, uint32_t* code) {
    std::vector<VkPhysicalDevice> order = index < 0 ? f->adapters : by_preference(f, low_power);
    uint32_t at = index < 0 ? 0 : static_cast<uint32_t>(index);
    if (at >= order.size()) {
        *code = code_of(VK_ERROR_INITIALIZATION_FAILED);
        return nullptr;
    }
    return vk_device_on(f, order[at], code);
}

// Opens a logical device with one queue and fills in the limits the rest of the backend reads from
// GpuDevice. It returns null with a code if a required feature is missing or Vulkan refuses.
GpuDevice* vk_device_on(GpuFactory* f, VkPhysicalDevice adapter, uint32_t* code) {
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(adapter, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(adapter, &families, props.data());
    uint32_t family = UINT32_MAX;
    // Takes the first family that does both graphics and compute, since draws, dispatches and
    // copies all share one queue. UINT32_MAX marks that none has been found and ends the loop once
    // one has.
    for (uint32_t i = 0; i < families && family == UINT32_MAX; i++)
        if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT && props[i].queueFlags & VK_QUEUE_COMPUTE_BIT)
            family = i;
    VkPhysicalDeviceVulkan13Features has13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features has12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &has13};
    VkPhysicalDeviceFeatures2 has{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &has12};
    vkGetPhysicalDeviceFeatures2(adapter, &has);
    // These are required outright: rendering has no render pass objects, barriers and submits use
    // the synchronization2 calls, and GpuFence is a timeline semaphore.
    if (family == UINT32_MAX || !has13.dynamicRendering || !has13.synchronization2 ||
        !has12.timelineSemaphore) {
        *code = code_of(VK_ERROR_FEATURE_NOT_PRESENT);
        return nullptr;
    }
    VkPhysicalDeviceVulkan13Features want13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    want13.dynamicRendering = want13.synchronization2 = VK_TRUE;
    // Optional features are copied from what the adapter reports, because asking for one it lacks
    // would make vkCreateDevice fail. The same goes for maintenance4, mirror clamp, depth clamp
    // and BC textures below.
    want13.shaderDemoteToHelperInvocation = has13.shaderDemoteToHelperInvocation; // HLSL discard
    want13.maintenance4 = has13.maintenance4; // glslang gives compute shaders their group size by id
    VkPhysicalDeviceVulkan12Features want12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &want13};
    want12.timelineSemaphore = VK_TRUE;
    want12.samplerMirrorClampToEdge = has12.samplerMirrorClampToEdge;
    VkPhysicalDeviceFeatures2 want{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &want12};
    want.features.depthClamp = has.features.depthClamp;
    want.features.textureCompressionBC = has.features.textureCompressionBC;
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char* swapchain = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &want};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    // The swapchain extension is requested without a check, so an adapter that lacks it fails in
    // vkCreateDevice and its code reaches the caller.
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &swapchain;
    auto* d = new GpuDevice{};
    d->factory = f;
    d->adapter = adapter;
    d->queue_family = family;
    VkResult r = vkCreateDevice(adapter, &info, nullptr, &d->device);
    if (r != VK_SUCCESS) {
        *code = code_of(r);
        delete d;
        return nullptr;
    }
    vkGetDeviceQueue(d->device, family, 0, &d->queue);
    // Kept on the device so that vk_memory_type can search it without asking the driver at each
    // allocation.
    vkGetPhysicalDeviceMemoryProperties(adapter, &d->memory);
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(adapter, &p);
    // Nanoseconds per timestamp tick, needed to turn the raw values from gpu_resolve_timestamps
    // into time.
    d->timestamp_period = p.limits.timestampPeriod;
    d->max_side = p.limits.maxImageDimension2D;
    d->depth_format = depth_format(adapter);
    return d;
}

uint32_t gpu_device_binding_tier(GpuDevice*) {
    return 0;
}

// Waits for the queue to drain, then destroys the device's own null textures while the device
// still exists. Anything else made from the device must be destroyed before this. The factory is
// shared and stays. Null is accepted.
void gpu_device_destroy(GpuDevice* d) {
    if (!d) return;
    vkDeviceWaitIdle(d->device);
    vk_destroy_null_textures(d);
    vkDestroyDevice(d->device, nullptr);
    delete d;
}

// Hands over the stored messages and empties the store, even when sink is null. The count includes
// dropped ones: 256 kept and 10 dropped returns 266, while the sink gets 257 lines. Messages
// belong to the factory, so devices sharing it drain the same store.
uint32_t gpu_device_messages(GpuDevice* d, void (*sink)(void*, const char*), void* context) {
    GpuFactory* f = d->factory;
    uint32_t n = static_cast<uint32_t>(f->messages.size()) + f->messages_dropped;
    if (sink) {
        for (const std::string& m : f->messages)
            sink(context, m.c_str());
        if (f->messages_dropped) {
            char line[64];
            std::snprintf(line, sizeof line, "(%u more messages dropped)", f->messages_dropped);
            sink(context, line);
        }
    }
    f->messages.clear();
    f->messages_dropped = 0;
    return n;
}

// Zero means the device has not been seen as lost. Any other value can be passed to gpu_loss_text.
uint32_t gpu_device_removed_reason(GpuDevice* d) {
    return d->lost ? code_of(VK_ERROR_DEVICE_LOST) : 0;
}

// Vulkan has no call that loses a device: the mark makes every later wait and present say so.
bool gpu_device_remove_for_test(GpuDevice* d) {
    d->lost = true;
    return true;
}

// Returns null for every other code, so the caller must check before printing.
const char* gpu_loss_text(uint32_t code) {
    return code == code_of(VK_ERROR_DEVICE_LOST) ? "VK_ERROR_DEVICE_LOST: the graphics device was lost"
                                                 : nullptr;
}

uint32_t gpu_device_max_texture_side(GpuDevice* d) {
    return d->max_side;
}

const char* gpu_api_name() {
    return "Vulkan";
}

void gpu_factory_failure(uint32_t code, char* out, uint32_t size) {
    // Undoes code_of, so the message shows the familiar negative number: 4294967287 prints as -9.
    auto r = static_cast<VkResult>(code);
    // The loader answers so when it finds no driver manifest, or none whose driver loads.
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER || r == VK_ERROR_INITIALIZATION_FAILED)
        std::snprintf(out, size,
                      "no Vulkan driver was found (VkResult %d) -- install one: on Debian and Ubuntu "
                      "'apt install mesa-vulkan-drivers'",
                      static_cast<int>(r));
    else
        std::snprintf(out, size, "the Vulkan instance could not be made (VkResult %d)", static_cast<int>(r));
}

// Finds the first memory type that the resource allows and that has all the wanted flags. Bit i of
// bits stands for type i: with bits = 6, type 0 is skipped and types 1 and 2 are tried in order.
// Returns UINT32_MAX when none fits, which must be checked before allocating.
uint32_t vk_memory_type(const GpuDevice* d, uint32_t bits, VkMemoryPropertyFlags flags) {
    for (uint32_t i = 0; i < d->memory.memoryTypeCount; i++)
        if ((bits >> i & 1) && (d->memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
    return UINT32_MAX;
}

namespace {

// The seam's queue waits so far, for the batch about to be submitted.
void take_queue_waits(GpuDevice* d, std::vector<VkSemaphoreSubmitInfo>* waits) {
    // Moves the stored waits into the caller's batch and empties the store, so each wait goes into
    // one submission. Waiting at all stages holds back the whole batch.
    for (const auto& q : d->queue_waits) {
        VkSemaphoreSubmitInfo h{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        h.semaphore = q.first;
        h.value = q.second;
        h.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        waits->push_back(h);
    }
    d->queue_waits.clear();
}

} // namespace

// Submits one batch, in which a null command buffer, wait or signal is simply left out. No value
// is set for the two semaphores, so they must be binary ones; timeline waits come in through
// gpu_queue_wait. A lost device is noted by vk_check.
VkResult vk_submit(GpuDevice* d, VkCommandBuffer cb, VkSemaphore wait, VkPipelineStageFlags2 wait_stages,
                   VkSemaphore signal, VkFence fence) {
    VkCommandBufferSubmitInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    buffer.commandBuffer = cb;
    VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
        s{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    w.semaphore = wait;
    w.stageMask = wait_stages;
    s.semaphore = signal;
    s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    std::vector<VkSemaphoreSubmitInfo> waits;
    if (wait) waits.push_back(w);
    take_queue_waits(d, &waits);
    VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    info.commandBufferInfoCount = cb ? 1 : 0;
    info.pCommandBufferInfos = &buffer;
    info.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
    info.pWaitSemaphoreInfos = waits.data();
    info.signalSemaphoreInfoCount = signal ? 1 : 0;
    info.pSignalSemaphoreInfos = &s;
    return vk_check(d, vkQueueSubmit2(d->queue, 1, &info, fence));
}

// A timeline semaphore holds a counter that only rises, so one object serves many frames: signal a
// higher value for each and wait for the one needed. The fence keeps the device pointer and must
// be destroyed before the device.
GpuFence* gpu_fence_create(GpuDevice* d, uint64_t initial) {
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = initial;
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    VkSemaphore s;
    if (vkCreateSemaphore(d->device, &info, nullptr, &s) != VK_SUCCESS) return nullptr;
    return new GpuFence{d, s};
}

void gpu_fence_destroy(GpuFence* f) {
    if (!f) return;
    vkDestroySemaphore(f->device->device, f->semaphore, nullptr);
    delete f;
}

// Submits a batch without commands. Its signal comes after everything submitted to the queue
// before it, so reaching the value means that earlier work is done. The value must be higher than
// any signalled so far. Pending queue waits are attached here too, which delays the signal until
// they are met.
bool gpu_fence_signal(GpuDevice* d, GpuFence* f, uint64_t value) {
    VkSemaphoreSubmitInfo s{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    s.semaphore = f->semaphore;
    s.value = value;
    s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    std::vector<VkSemaphoreSubmitInfo> waits;
    take_queue_waits(d, &waits);
    VkSubmitInfo2 info{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    info.waitSemaphoreInfoCount = static_cast<uint32_t>(waits.size());
    info.pWaitSemaphoreInfos = waits.data();
    info.signalSemaphoreInfoCount = 1;
    info.pSignalSemaphoreInfos = &s;
    return vk_check(d, vkQueueSubmit2(d->queue, 1, &info, VK_NULL_HANDLE)) == VK_SUCCESS;
}

// Sends nothing to the queue: the wait is stored and joins the next vk_submit or gpu_fence_signal.
// Work submitted earlier is not held back. The result is false once the device is known to be
// lost, though the wait is stored all the same.
bool gpu_queue_wait(GpuDevice* d, GpuFence* f, uint64_t value) {
    d->queue_waits.emplace_back(f->semaphore, value);
    return !d->lost.load();
}

// Raises the counter from the CPU at once, without waiting for the queue. The value must be above
// the current one and below any signal still pending.
bool gpu_fence_signal_cpu(GpuFence* f, uint64_t value) {
    VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    info.semaphore = f->semaphore;
    info.value = value;
    return vk_check(f->device, vkSignalSemaphore(f->device->device, &info)) == VK_SUCCESS;
}

// Returns 0 when the query fails, which callers comparing against a target see as work not yet
// finished.
uint64_t gpu_fence_completed(GpuFence* f) {
    uint64_t v = 0;
    if (vk_check(f->device, vkGetSemaphoreCounterValue(f->device->device, f->semaphore, &v)) != VK_SUCCESS)
        return 0;
    return v;
}

// Done means the counter has reached the value or gone past it. A timeout of 0 checks without
// blocking.
GpuWait gpu_fence_wait(GpuFence* f, uint64_t value, uint32_t timeout_ms) {
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &f->semaphore;
    info.pValues = &value;
    VkResult r =
        vk_check(f->device, vkWaitSemaphores(f->device->device, &info, uint64_t{timeout_ms} * 1000000));
    if (r == VK_SUCCESS) return GPU_WAIT_DONE;
    // Every error other than a timeout is reported as lost, so GPU_WAIT_LOST can be returned
    // without the device's lost flag being set.
    return r == VK_TIMEOUT ? GPU_WAIT_TIMED_OUT : GPU_WAIT_LOST;
}
