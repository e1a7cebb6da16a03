// The swap chain: RGBA8 back buffers of our own, scaled by a blit into the window's images (X11
// offers B8G8R8A8 only) or, off screen, left for tests and dumps to read back. The window's images
// follow its client size: X servers do not report a resized window as out of date, so the owner
// says when it changed. The window's chain belongs to a presenter with a device of its own
// (vk_presenter.cpp): presenting never waits for the window system on the renderer's thread.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "gpu/vulkan/vk_internal.h"

namespace {

constexpr uint32_t kMinImages = 3;
constexpr uint64_t kSlotWaitNs = 2000000000ull;

struct PresentSlot {
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence done;
    VkSemaphore acquired;
};

} // namespace

struct GpuSwapChain {
    GpuDevice* device;   // the window's: the presenter's own device; off screen the renderer's
    GpuDevice* renderer; // the back buffers'
    VkPresenter* presenter;
    std::atomic<uint32_t> wanted_interval; // interval | tearing << 8, as the renderer asked last
    SDL_Window* window;
    VkSurfaceKHR surface;
    void* connection; // the surface's own window-system connection, or null
    VkSwapchainKHR chain;
    VkFormat format;
    VkExtent2D extent;
    uint32_t interval;    // as wanted_interval
    bool allow_tearing;   // fixed at creation
    uint32_t max_latency; // 0: no latency wait
    std::vector<VkImage> images;
    std::vector<VkSemaphore> blitted; // one per window image
    std::vector<PresentSlot> slots;
    uint32_t slot;
    std::vector<GpuTexture*> buffers;
    uint32_t index;
    bool fitted;     // a resize gave the picture's place; before it the blit covers the window
    GpuRect picture; // where the back buffer goes in the client area
    // A resize comes from the renderer's thread while the presenter owns the chain: it is left here
    // and taken by the presenter before its next frame.
    std::mutex fit_lock;
    bool fit_pending;
    VkExtent2D fit_size;
    GpuRect fit_picture;
};

namespace {

constexpr uint32_t kTearingShift = 8, kIntervalMask = 0xff;

// Interval 0 does not wait for the refresh: it tears where allowed, else the newest frame waits
// in mailbox mode; a host with neither keeps vsync.
VkPresentModeKHR pick_mode(GpuSwapChain* s, uint32_t wanted) {
    if (wanted & kIntervalMask) return VK_PRESENT_MODE_FIFO_KHR;
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(s->device->adapter, s->surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(s->device->adapter, s->surface, &n, modes.data());
    bool tear = (wanted >> kTearingShift) != 0;
    const VkPresentModeKHR tearing[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR},
                           whole[] = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    for (VkPresentModeKHR m : tear ? tearing : whole)
        if (std::find(modes.begin(), modes.end(), m) != modes.end()) return m;
    return VK_PRESENT_MODE_FIFO_KHR;
}

void drop_images(GpuSwapChain* s) {
    VkDevice dev = s->device->device;
    for (VkSemaphore sem : s->blitted)
        vkDestroySemaphore(dev, sem, nullptr);
    s->blitted.clear();
    s->images.clear();
}

// The window's images at its current size; the old chain is handed over and then destroyed.
VkResult build_chain(GpuSwapChain* s) {
    GpuDevice* d = s->device;
    VkSurfaceCapabilitiesKHR caps;
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d->adapter, s->surface, &caps);
    if (r != VK_SUCCESS) return r;
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(d->adapter, s->surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(d->adapter, s->surface, &n, formats.data());
    if (!n) return VK_ERROR_FORMAT_NOT_SUPPORTED;
    VkSurfaceFormatKHR format = formats[0];
    for (const VkSurfaceFormatKHR& f : formats)
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) format = f;
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == UINT32_MAX) {
        int w = 0, h = 0;
        SDL_Vulkan_GetDrawableSize(s->window, &w, &h);
        extent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    }
    if (!extent.width || !extent.height) return VK_ERROR_OUT_OF_DATE_KHR; // minimised: nothing to show
    uint32_t count = std::max(kMinImages, caps.minImageCount);
    if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = s->surface;
    info.minImageCount = count;
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = pick_mode(s, s->interval);
    info.clipped = VK_TRUE;
    info.oldSwapchain = s->chain;
    VkSwapchainKHR chain;
    r = vkCreateSwapchainKHR(d->device, &info, nullptr, &chain);
    if (r != VK_SUCCESS) return r;
    vkDeviceWaitIdle(d->device);
    if (s->chain) vkDestroySwapchainKHR(d->device, s->chain, nullptr);
    drop_images(s);
    s->chain = chain;
    s->format = format.format;
    s->extent = extent;
    vkGetSwapchainImagesKHR(d->device, chain, &n, nullptr);
    s->images.resize(n);
    vkGetSwapchainImagesKHR(d->device, chain, &n, s->images.data());
    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    s->blitted.resize(n);
    for (VkSemaphore& b : s->blitted)
        vkCreateSemaphore(d->device, &sem, nullptr, &b);
    return VK_SUCCESS;
}

bool make_slots(GpuSwapChain* s) {
    VkDevice dev = s->device->device;
    s->slots.resize(kMinImages);
    for (PresentSlot& p : s->slots) {
        p = {};
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = s->device->queue_family;
        if (vkCreateCommandPool(dev, &pool, nullptr, &p.pool) != VK_SUCCESS) return false;
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = p.pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        if (vkAllocateCommandBuffers(dev, &info, &p.cb) != VK_SUCCESS ||
            vkCreateFence(dev, &fence, nullptr, &p.done) != VK_SUCCESS ||
            vkCreateSemaphore(dev, &sem, nullptr, &p.acquired) != VK_SUCCESS)
            return false;
    }
    return true;
}

// The picture's corners in the window image, kept inside it.
void picture_corners(const GpuSwapChain* s, VkOffset3D* from, VkOffset3D* to) {
    auto w = static_cast<int32_t>(s->extent.width), h = static_cast<int32_t>(s->extent.height);
    if (!s->fitted) {
        *from = {0, 0, 0}, *to = {w, h, 1};
        return;
    }
    const GpuRect& p = s->picture;
    *from = {std::clamp(p.x, 0, w), std::clamp(p.y, 0, h), 0};
    *to = {std::clamp(p.x + static_cast<int32_t>(p.w), 0, w),
           std::clamp(p.y + static_cast<int32_t>(p.h), 0, h), 1};
}

// Records the scaling of the back buffer into window image `image`, black around the picture.
void record_blit(GpuSwapChain* s, VkCommandBuffer cb, GpuTexture* back, uint32_t image) {
    GpuTexture target{
        s->device,      s->images[image], VK_NULL_HANDLE,   s->format,         VK_IMAGE_ASPECT_COLOR_BIT,
        VK_NULL_HANDLE, s->extent.width,  s->extent.height, GPU_STATE_PRESENT, true};
    VkStateInfo present = vk_state_info(GPU_STATE_PRESENT, false),
                src = vk_state_info(GPU_STATE_COPY_SRC, false),
                dst = vk_state_info(GPU_STATE_COPY_DST, false);
    vk_image_barrier(cb, back, present, src);
    vk_image_barrier(cb, &target, present, dst);
    VkImageBlit2 region{VK_STRUCTURE_TYPE_IMAGE_BLIT_2};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[1] = {static_cast<int32_t>(back->width), static_cast<int32_t>(back->height), 1};
    picture_corners(s, &region.dstOffsets[0], &region.dstOffsets[1]);
    if (region.dstOffsets[0].x > 0 || region.dstOffsets[0].y > 0 ||
        region.dstOffsets[1].x < static_cast<int32_t>(s->extent.width) ||
        region.dstOffsets[1].y < static_cast<int32_t>(s->extent.height)) {
        VkClearColorValue black{};
        black.float32[3] = 1.0f;
        VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, target.image, dst.layout, &black, 1, &all);
        VkMemoryBarrier2 cleared{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        cleared.srcStageMask = cleared.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
        cleared.srcAccessMask = cleared.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &cleared;
        vkCmdPipelineBarrier2(cb, &dep);
    }
    bool visible =
        region.dstOffsets[1].x > region.dstOffsets[0].x && region.dstOffsets[1].y > region.dstOffsets[0].y;
    VkBlitImageInfo2 blit{VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2};
    blit.srcImage = back->image;
    blit.srcImageLayout = src.layout;
    blit.dstImage = target.image;
    blit.dstImageLayout = dst.layout;
    blit.regionCount = 1;
    blit.pRegions = &region;
    blit.filter = VK_FILTER_LINEAR;
    if (visible) vkCmdBlitImage2(cb, &blit);
    vk_image_barrier(cb, back, src, present);
    VkStateInfo shown{VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                      VK_ACCESS_2_NONE};
    vk_image_barrier(cb, &target, dst, shown);
}

bool present_window(GpuSwapChain* s, GpuTexture* back) {
    GpuDevice* d = s->device;
    if (!s->chain && build_chain(s) != VK_SUCCESS) return !d->lost; // no surface to show on now
    PresentSlot& p = s->slots[s->slot];
    s->slot = (s->slot + 1) % s->slots.size();
    if (vk_check(d, vkWaitForFences(d->device, 1, &p.done, VK_TRUE, kSlotWaitNs)) != VK_SUCCESS)
        return !d->lost;
    uint32_t image = 0;
    VkResult r = vk_check(
        d, vkAcquireNextImageKHR(d->device, s->chain, kSlotWaitNs, p.acquired, VK_NULL_HANDLE, &image));
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        build_chain(s); // the window changed: only the chain is made again; this frame is skipped
        return !d->lost;
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return !d->lost;
    vkResetFences(d->device, 1, &p.done);
    vkResetCommandBuffer(p.cb, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(p.cb, &begin);
    record_blit(s, p.cb, back, image);
    vkEndCommandBuffer(p.cb);
    if (vk_submit(d, p.cb, p.acquired, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, s->blitted[image], p.done) !=
        VK_SUCCESS)
        return false;
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &s->blitted[image];
    info.swapchainCount = 1;
    info.pSwapchains = &s->chain;
    info.pImageIndices = &image;
    r = vk_check(d, vkQueuePresentKHR(d->queue, &info));
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) build_chain(s);
    return !d->lost;
}

// On the presenter's thread: the interval asked for last, then the frame into the window.
// The picture's place and the window's size as the last resize gave them; the chain follows the size.
void take_fit(GpuSwapChain* s) {
    VkExtent2D size;
    {
        std::lock_guard<std::mutex> hold(s->fit_lock);
        if (!s->fit_pending) return;
        s->fit_pending = false;
        s->fitted = true;
        s->picture = s->fit_picture;
        size = s->fit_size;
    }
    if (!s->chain || s->extent.width != size.width || s->extent.height != size.height) build_chain(s);
}

bool show_frame(void* context, GpuTexture* frame) {
    auto* s = static_cast<GpuSwapChain*>(context);
    take_fit(s);
    uint32_t interval = s->wanted_interval.load(std::memory_order_relaxed);
    if (interval != s->interval && s->chain) {
        s->interval = interval;
        build_chain(s);
    }
    return present_window(s, frame);
}

} // namespace

GpuSwapChain* gpu_swapchain_create(GpuDevice* d, uintptr_t window, uint32_t width, uint32_t height,
                                   uint32_t buffers, uint32_t* code) {
    return gpu_swapchain_create_paced(d, window, width, height, buffers, GpuSwapChainPacing{}, code);
}

GpuSwapChain* gpu_swapchain_create_paced(GpuDevice* d, uintptr_t window, uint32_t width, uint32_t height,
                                         uint32_t buffers, const GpuSwapChainPacing& pacing, uint32_t* code) {
    auto* s = new GpuSwapChain{};
    s->allow_tearing = pacing.allow_tearing;
    s->max_latency = pacing.max_latency;
    s->device = s->renderer = d;
    s->window = reinterpret_cast<SDL_Window*>(window);
    s->interval = 1;
    s->wanted_interval.store(1);
    for (uint32_t i = 0; i < buffers; i++) {
        GpuTexture* t = gpu_texture_create(d, GPU_FORMAT_RGBA8, width, height,
                                           GPU_USAGE_RENDER_TARGET | GPU_USAGE_SAMPLED, GPU_STATE_PRESENT);
        if (!t) {
            *code = static_cast<uint32_t>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
            gpu_swapchain_destroy(s);
            return nullptr;
        }
        s->buffers.push_back(t);
    }
    if (!s->window) return s;
    s->device = vk_device_on(d->factory, d->adapter, code);
    if (!s->device) {
        s->device = d;
        gpu_swapchain_destroy(s);
        return nullptr;
    }
    VkResult r = VK_ERROR_INITIALIZATION_FAILED;
    if (!(s->surface = vk_window_surface(d->factory->instance, s->window, &s->connection)) ||
        !make_slots(s) || (r = build_chain(s)) != VK_SUCCESS ||
        !(s->presenter = vk_presenter_start(d, s->device, width, height, show_frame, s))) {
        *code = static_cast<uint32_t>(r == VK_SUCCESS ? VK_ERROR_OUT_OF_DEVICE_MEMORY : r);
        gpu_swapchain_destroy(s);
        return nullptr;
    }
    return s;
}

void gpu_swapchain_destroy(GpuSwapChain* s) {
    if (!s) return;
    vk_presenter_stop(s->presenter); // its thread ends before the chain goes
    VkDevice dev = s->device->device;
    vkDeviceWaitIdle(dev);
    vkDeviceWaitIdle(s->renderer->device);
    for (GpuTexture* t : s->buffers)
        gpu_texture_destroy(t);
    for (PresentSlot& p : s->slots) {
        if (p.pool) vkDestroyCommandPool(dev, p.pool, nullptr);
        if (p.done) vkDestroyFence(dev, p.done, nullptr);
        if (p.acquired) vkDestroySemaphore(dev, p.acquired, nullptr);
    }
    drop_images(s);
    if (s->chain) vkDestroySwapchainKHR(dev, s->chain, nullptr);
    if (s->surface) vkDestroySurfaceKHR(s->device->factory->instance, s->surface, nullptr);
    vk_window_surface_close(s->connection);
    if (s->device != s->renderer) gpu_device_destroy(s->device);
    delete s;
}

void gpu_swapchain_stop(GpuSwapChain* s) {
    if (!s) return;
    vk_presenter_stop(s->presenter);
    s->presenter = nullptr;
}

GpuTexture* gpu_swapchain_buffer(GpuSwapChain* s, uint32_t index) {
    return index < s->buffers.size() ? s->buffers[index] : nullptr;
}

uint32_t gpu_swapchain_index(GpuSwapChain* s) {
    return s->index;
}

bool gpu_swapchain_present(GpuDevice* d, GpuSwapChain* s, uint32_t interval) {
    return gpu_swapchain_present_flags(d, s, interval, 0);
}

bool gpu_swapchain_present_flags(GpuDevice* d, GpuSwapChain* s, uint32_t interval, uint32_t flags) {
    if (d->lost) return false;
    bool ok = true;
    if (s->presenter) {
        bool tear = interval == 0 && (flags & GPU_PRESENT_TEARING) && s->allow_tearing;
        s->wanted_interval.store((interval & kIntervalMask) | (tear ? 1u << kTearingShift : 0),
                                 std::memory_order_relaxed);
        ok = vk_presenter_hand(s->presenter, s->buffers[s->index]);
    }
    s->index = (s->index + 1) % s->buffers.size();
    return ok;
}

bool gpu_swapchain_resize(GpuDevice* d, GpuSwapChain* s, uint32_t width, uint32_t height,
                          const GpuRect& picture) {
    if (d->lost) return false;
    std::lock_guard<std::mutex> hold(s->fit_lock);
    if (!s->window) {
        s->fitted = true;
        s->picture = picture;
        return true;
    }
    s->fit_pending = true;
    s->fit_size = {width, height};
    s->fit_picture = picture;
    return true;
}

bool gpu_swapchain_latency_wait(GpuSwapChain* s, uint32_t timeout_ms) {
    return !s->presenter || !s->max_latency || vk_presenter_wait_taken(s->presenter, timeout_ms);
}

bool gpu_swapchain_statistics(GpuSwapChain*, GpuPresentStatistics*) {
    return false;
}

// The window system shows a window; exclusive modes are not offered.
bool gpu_swapchain_exclusive_available(GpuSwapChain*) {
    return false;
}

bool gpu_swapchain_set_exclusive(GpuSwapChain*, bool, uint32_t* code) {
    *code = 0;
    return false;
}

int32_t gpu_swapchain_exclusive_state(GpuSwapChain*) {
    return 0;
}
