// Window presentation off the renderer's thread. Mesa's software X11 path writes the whole image
// to the X server inside vkQueuePresentKHR; a busy server makes that call wait for tens of
// milliseconds, holding the queue and the thread that paces the game. So the renderer only copies
// each frame into host memory and goes on; a thread of its own, with a device and queue of its
// own, takes the newest copied frame, uploads it and presents it. A frame that a newer one
// overtakes before the presenter took it is not shown (the newest frame wins, as in mailbox mode).
#include <cstring>
#include <thread>

#include "gpu/present_mailbox.h"
#include "gpu/vulkan/vk_internal.h"

namespace {

constexpr uint64_t kWaitNs = 2000000000ull;

// Host memory of the renderer's device that one frame is copied into.
struct FrameSlot {
    GpuBuffer* buffer = nullptr;
    void* mapped = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence copied = VK_NULL_HANDLE;
};

bool make_commands(GpuDevice* d, VkCommandPool* pool, VkCommandBuffer* cb, VkFence* fence) {
    VkCommandPoolCreateInfo p{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    p.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    p.queueFamilyIndex = d->queue_family;
    if (vkCreateCommandPool(d->device, &p, nullptr, pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo a{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    a.commandPool = *pool;
    a.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    a.commandBufferCount = 1;
    VkFenceCreateInfo f{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    f.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    return vkAllocateCommandBuffers(d->device, &a, cb) == VK_SUCCESS &&
           vkCreateFence(d->device, &f, nullptr, fence) == VK_SUCCESS;
}

void drop_commands(GpuDevice* d, VkCommandPool pool, VkFence fence) {
    if (pool) vkDestroyCommandPool(d->device, pool, nullptr);
    if (fence) vkDestroyFence(d->device, fence, nullptr);
}

void begin(VkCommandBuffer cb) {
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &info);
}

VkBufferImageCopy2 whole(const GpuTexture* t) {
    VkBufferImageCopy2 r{VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {t->width, t->height, 1};
    return r;
}

} // namespace

struct VkPresenter {
    GpuDevice* renderer;
    GpuDevice* device; // the presenter's own
    GpuTexture* frame; // the frame taken, on the presenter's device
    GpuBuffer* upload;
    void* upload_mapped;
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence uploaded;
    uint64_t bytes;
    FrameSlot slots[GpuPresentMailbox::SLOTS];
    VkShowFrame show;
    void* context;
    GpuPresentMailbox mailbox;
    std::thread thread;
};

namespace {

// The taken slot's bytes become the presenter's frame; false when the renderer's copy or the
// upload did not finish.
bool upload(VkPresenter* p, FrameSlot& slot) {
    // The renderer's device is the renderer's to mark lost: its result here only ends this frame.
    GpuDevice* r = p->renderer;
    if (vkWaitForFences(r->device, 1, &slot.copied, VK_TRUE, kWaitNs) != VK_SUCCESS) return false;
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = slot.buffer->memory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(r->device, 1, &range);
    std::memcpy(p->upload_mapped, slot.mapped, p->bytes);
    GpuDevice* d = p->device;
    if (vk_check(d, vkWaitForFences(d->device, 1, &p->uploaded, VK_TRUE, kWaitNs)) != VK_SUCCESS)
        return false;
    vkResetFences(d->device, 1, &p->uploaded);
    begin(p->cb);
    VkStateInfo present = vk_state_info(GPU_STATE_PRESENT, false),
                dst = vk_state_info(GPU_STATE_COPY_DST, false);
    vk_image_barrier(p->cb, p->frame, present, dst);
    VkBufferImageCopy2 region = whole(p->frame);
    VkCopyBufferToImageInfo2 copy{VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2};
    copy.srcBuffer = p->upload->buffer;
    copy.dstImage = p->frame->image;
    copy.dstImageLayout = dst.layout;
    copy.regionCount = 1;
    copy.pRegions = &region;
    vkCmdCopyBufferToImage2(p->cb, &copy);
    vk_image_barrier(p->cb, p->frame, dst, present);
    vkEndCommandBuffer(p->cb);
    if (vk_submit(d, p->cb, VK_NULL_HANDLE, 0, VK_NULL_HANDLE, p->uploaded) != VK_SUCCESS) return false;
    // The window's blit reads the frame in a later submission: it starts after the upload ends.
    return vk_check(d, vkWaitForFences(d->device, 1, &p->uploaded, VK_TRUE, kWaitNs)) == VK_SUCCESS;
}

void run(VkPresenter* p) {
    for (int slot; (slot = p->mailbox.take()) >= 0;) {
        bool ok = upload(p, p->slots[slot]);
        p->mailbox.release(slot);
        if (ok && !p->show(p->context, p->frame) && p->device->lost) p->mailbox.mark_lost();
    }
}

} // namespace

VkPresenter* vk_presenter_start(GpuDevice* renderer, GpuDevice* device, uint32_t width, uint32_t height,
                                VkShowFrame show, void* context) {
    auto* p = new VkPresenter{};
    p->renderer = renderer;
    p->device = device;
    p->show = show;
    p->context = context;
    p->bytes = uint64_t{width} * height * 4;
    p->frame =
        gpu_texture_create(device, GPU_FORMAT_RGBA8, width, height, GPU_USAGE_SAMPLED, GPU_STATE_PRESENT);
    p->upload = gpu_buffer_create(device, GPU_HEAP_UPLOAD, p->bytes, &p->upload_mapped);
    bool ok = p->frame && p->upload && make_commands(device, &p->pool, &p->cb, &p->uploaded);
    for (FrameSlot& s : p->slots) {
        if (!ok) break;
        s.buffer = gpu_buffer_create(renderer, GPU_HEAP_READBACK, p->bytes, &s.mapped);
        ok = s.buffer && make_commands(renderer, &s.pool, &s.cb, &s.copied);
    }
    if (!ok) {
        vk_presenter_stop(p);
        return nullptr;
    }
    p->thread = std::thread(run, p);
    return p;
}

void vk_presenter_stop(VkPresenter* p) {
    if (!p) return;
    if (p->thread.joinable()) {
        p->mailbox.close();
        p->thread.join();
    }
    vkDeviceWaitIdle(p->renderer->device);
    vkDeviceWaitIdle(p->device->device);
    for (FrameSlot& s : p->slots) {
        drop_commands(p->renderer, s.pool, s.copied);
        gpu_buffer_destroy(s.buffer);
    }
    drop_commands(p->device, p->pool, p->uploaded);
    gpu_buffer_destroy(p->upload);
    gpu_texture_destroy(p->frame);
    delete p;
}

bool vk_presenter_hand(VkPresenter* p, GpuTexture* back) {
    GpuDevice* r = p->renderer;
    int at = p->mailbox.free_slot();
    if (at < 0) return false;
    FrameSlot& slot = p->slots[at];
    // A slot that was overtaken may still have its copy running.
    if (vk_check(r, vkWaitForFences(r->device, 1, &slot.copied, VK_TRUE, kWaitNs)) != VK_SUCCESS)
        return !r->lost;
    vkResetFences(r->device, 1, &slot.copied);
    begin(slot.cb);
    VkStateInfo present = vk_state_info(GPU_STATE_PRESENT, false),
                src = vk_state_info(GPU_STATE_COPY_SRC, false);
    vk_image_barrier(slot.cb, back, present, src);
    VkBufferImageCopy2 region = whole(back);
    VkCopyImageToBufferInfo2 copy{VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2};
    copy.srcImage = back->image;
    copy.srcImageLayout = src.layout;
    copy.dstBuffer = slot.buffer->buffer;
    copy.regionCount = 1;
    copy.pRegions = &region;
    vkCmdCopyImageToBuffer2(slot.cb, &copy);
    vk_image_barrier(slot.cb, back, src, present);
    vkEndCommandBuffer(slot.cb);
    if (vk_submit(r, slot.cb, VK_NULL_HANDLE, 0, VK_NULL_HANDLE, slot.copied) != VK_SUCCESS) return false;
    p->mailbox.publish(at);
    return true;
}

bool vk_presenter_wait_taken(VkPresenter* p, uint32_t timeout_ms) {
    return p->mailbox.wait_taken(timeout_ms);
}
