// Command lists: one pool and buffer per frame slot, barriers from one state table, clears,
// copies and timestamps.
#include "gpu/vulkan/vk_internal.h"

namespace {

// Caps the descriptor sets one slot can hand out between two resets. It also scales the pool sizes
// in gpu_list_create, so raising it grows every slot's pool.
constexpr uint32_t kSetsPerFrame = 4096;
// With 4096 sets per frame this gives 65536 sampled image descriptors per slot. One table may hold
// more than 16 views as long as the slot's total stays within that.
constexpr uint32_t kViewsPerSet = 16; // on average: a table's views

// Covers mip level 0 and all array layers in the texture's own aspect, so the barriers and clears
// here touch every layer at once.
VkImageSubresourceRange whole(const GpuTexture* t) {
    return {t->aspect, 0, 1, 0, t->layers};
}

// Copies, image clears and layout changes are not allowed inside dynamic rendering, so any open
// rendering is ended before the buffer is handed out. A draw that follows has to begin rendering
// again.
VkCommandBuffer current(GpuCommandList* l) {
    vk_end_rendering(l);
    return vk_current(l);
}

} // namespace

// Gives a texture its first real layout. A new image starts undefined, while callers assume it is
// already in the state it was created with, so this moves it to t->initial before its first use.
// The barrier waits on nothing, because no earlier work can have touched the image.
// vk_image_barrier clears the fresh flag, so a second call returns at once.
void vk_settle(GpuCommandList* l, GpuTexture* t) {
    if (!t->fresh) return;
    bool depth = t->aspect != VK_IMAGE_ASPECT_COLOR_BIT;
    VkStateInfo from{VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE};
    vk_image_barrier(current(l), t, from, vk_state_info(t->initial, depth));
}

// Turns a state into the layout, stages and accesses that serve for either side of a barrier. The
// depth flag matters for the two shader-read states, where depth images need their own read-only
// layout; the other states ignore it.
VkStateInfo vk_state_info(GpuState state, bool depth) {
    switch (state) {
    case GPU_STATE_RENDER_TARGET:
        return {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    // Depth can be tested and written either before or after the fragment shader runs, so both
    // test stages are named. With one missing, a barrier would leave part of the depth work
    // unordered.
    case GPU_STATE_DEPTH_WRITE:
        return {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    // Names the fragment stage alone. A texture also read by vertex or compute shaders needs
    // GPU_STATE_NPS_RESOURCE for that use, even though the layout is the same.
    case GPU_STATE_PS_RESOURCE:
        return {depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                      : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    case GPU_STATE_COPY_SRC:
        return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT};
    case GPU_STATE_COPY_DST:
        return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT};
    case GPU_STATE_NPS_RESOURCE:
        return {depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                      : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    // Storage images are accessed in the general layout. The stage is compute alone, so this state
    // does not order storage writes made by fragment shaders.
    case GPU_STATE_UAV:
        return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT};
    default:
        // Present and the common state: whatever comes next may read or write it.
        return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
    }
}

// Records one layout change for the whole texture. The command buffer comes in raw, so the caller
// must have ended rendering; current() does that for the callers in this file. The fresh flag
// drops when the barrier is recorded, not when it runs, so the list holding a texture's first
// barrier must be submitted before other lists that use the texture.
void vk_image_barrier(VkCommandBuffer cb, GpuTexture* t, VkStateInfo from, VkStateInfo to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = from.stages;
    b.srcAccessMask = from.access;
    b.dstStageMask = to.stages;
    b.dstAccessMask = to.access;
    // An undefined old layout lets the driver discard the contents, which is right only while
    // nothing has been written. For a fresh texture it overrides the layout the caller named,
    // since the image is not in that layout yet; the caller's stages and accesses still apply.
    b.oldLayout = t->fresh ? VK_IMAGE_LAYOUT_UNDEFINED : from.layout;
    b.newLayout = to.layout;
    // One queue family does all the work, so ownership of the image is not transferred.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t->image;
    b.subresourceRange = whole(t);
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
    t->fresh = false;
}

// Builds a command pool, a primary buffer and a descriptor pool for each slot, so one slot can be
// reset and recorded while the GPU still reads another. Returns null if any creation fails, after
// freeing what was already made.
GpuCommandList* gpu_list_create(GpuDevice* d, uint32_t slots) {
    auto* l = new GpuCommandList{};
    l->device = d;
    for (uint32_t i = 0; i < slots; i++) {
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.queueFamilyIndex = d->queue_family;
        VkCommandPool p;
        if (vkCreateCommandPool(d->device, &pool, nullptr, &p) != VK_SUCCESS) {
            gpu_list_destroy(l);
            return nullptr;
        }
        // Stored before the next creation can fail, so that gpu_list_destroy finds and frees this
        // pool on the error path. The descriptor pool below is stored at once for the same reason.
        l->pools.push_back(p);
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = p;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkCommandBuffer cb;
        if (vkAllocateCommandBuffers(d->device, &info, &cb) != VK_SUCCESS) {
            gpu_list_destroy(l);
            return nullptr;
        }
        l->buffers.push_back(cb);
        // Totals for the whole slot, not limits per set. Uniform and storage buffers are sized for
        // a set that fills every root parameter, samplers for one that uses every static sampler,
        // and storage images for one per set.
        VkDescriptorPoolSize sizes[] = {
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kSetsPerFrame * GPU_MAX_ROOT_PARAMS},
            {VK_DESCRIPTOR_TYPE_SAMPLER, kSetsPerFrame * GPU_MAX_STATIC_SAMPLERS},
            {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kSetsPerFrame},
            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSetsPerFrame * kViewsPerSet},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, kSetsPerFrame * GPU_MAX_ROOT_PARAMS}};
        // No flag for freeing single sets is given, so sets come back only when gpu_list_reset
        // resets the whole pool.
        VkDescriptorPoolCreateInfo sets{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        sets.maxSets = kSetsPerFrame;
        sets.poolSizeCount = sizeof sizes / sizeof sizes[0];
        sets.pPoolSizes = sizes;
        VkDescriptorPool dp;
        if (vkCreateDescriptorPool(d->device, &sets, nullptr, &dp) != VK_SUCCESS) {
            gpu_list_destroy(l);
            return nullptr;
        }
        l->sets.push_back(dp);
    }
    return l;
}

// Accepts null and a half-built list from gpu_list_create. Destroying a command pool frees its
// buffers too, so they are not freed one by one. The GPU must have finished with every slot before
// this call.
void gpu_list_destroy(GpuCommandList* l) {
    if (!l) return;
    for (VkCommandPool p : l->pools)
        vkDestroyCommandPool(l->device->device, p, nullptr);
    for (VkDescriptorPool p : l->sets)
        vkDestroyDescriptorPool(l->device->device, p, nullptr);
    delete l;
}

// Counts cover the recording since the last gpu_list_reset, which zeroes them.
GpuListCounts gpu_list_counts(const GpuCommandList* l) {
    return l->counts;
}

// Empties a slot and starts recording into it. The GPU must have finished the slot's previous
// work, because both pools are reset under it; nothing here waits, so the caller has to check a
// fence first. A slot out of range returns false and leaves the list as it was.
bool gpu_list_reset(GpuCommandList* l, uint32_t slot) {
    if (slot >= l->buffers.size()) return false;
    l->slot = slot;
    if (vkResetCommandPool(l->device->device, l->pools[slot], 0) != VK_SUCCESS ||
        vkResetDescriptorPool(l->device->device, l->sets[slot], 0) != VK_SUCCESS)
        return false;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // The buffer is submitted once per recording and then reset, which the driver may use to skip
    // work needed for resubmission.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    l->rendering = false;
    l->counts = {};
    l->recording = vkBeginCommandBuffer(vk_current(l), &begin) == VK_SUCCESS;
    // A new command buffer inherits no bindings, so everything the list remembers about the last
    // recording is dropped. A stale pipeline or table kept here could make a later call believe it
    // was already bound.
    l->color_count = 0;
    l->depth = nullptr;
    l->pipeline = nullptr;
    l->root = nullptr;
    l->set0 = VK_NULL_HANDLE;
    for (uint32_t i = 0; i < GPU_MAX_ROOT_PARAMS; i++)
        l->tables[i] = l->bound_tables[i] = l->compute_tables[i] = {};
    l->compute_root = nullptr;
    l->compute_pipeline = nullptr;
    l->topology = GPU_TOPOLOGY_TRIANGLE_LIST;
    l->restart = -1;
    // Dynamic states the pipelines declare but the renderers rarely set.
    const float no_blend[4] = {0, 0, 0, 0};
    // A pipeline that declares a dynamic state needs it set in the same command buffer before the
    // draw, so defaults are recorded up front.
    vkCmdSetBlendConstants(vk_current(l), no_blend);
    vkCmdSetStencilReference(vk_current(l), VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    // Matches l->topology as set above, so the remembered value and the buffer's real state start
    // out equal.
    vkCmdSetPrimitiveTopology(vk_current(l), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    return l->recording;
}

// Returns false when the list is not recording, which covers a failed reset and a second close.
bool gpu_list_close(GpuCommandList* l) {
    if (!l->recording) return false;
    // Whatever the list wrote is visible to the CPU once a fence behind it completes.
    VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    host.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    host.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &host;
    // Recorded last and outside rendering, so it covers every earlier write in the list. Buffers
    // filled by gpu_copy_texture_to_buffer or gpu_resolve_timestamps rely on it for reading back
    // on the CPU.
    vkCmdPipelineBarrier2(current(l), &dep);
    l->recording = false;
    return vkEndCommandBuffer(current(l)) == VK_SUCCESS;
}

// Submits without a semaphore or fence of its own. To learn when the work is done, follow it with
// gpu_fence_signal on the same queue. Waits queued by gpu_queue_wait are attached inside
// vk_submit.
bool gpu_list_execute(GpuDevice* d, GpuCommandList* l) {
    return vk_submit(d, current(l), VK_NULL_HANDLE, 0, VK_NULL_HANDLE, VK_NULL_HANDLE) == VK_SUCCESS;
}

// The texture's current state is not tracked, so the caller must name the true old state. A fresh
// texture is the exception: its old layout is taken as undefined whatever is passed.
void gpu_transition(GpuCommandList* l, GpuTexture* t, GpuState from, GpuState to) {
    bool depth = t->aspect != VK_IMAGE_ASPECT_COLOR_BIT;
    vk_image_barrier(current(l), t, vk_state_info(from, depth), vk_state_info(to, depth));
}

// Clears with a transfer command, which needs no bound target but must run outside rendering and
// in a transfer layout. The texture is therefore expected in the render target state, moved to
// copy destination for the clear, and put back.
void gpu_clear_rtv(GpuCommandList* l, GpuTexture* t, const float rgba[4]) {
    vk_settle(l, t);
    VkStateInfo rt = vk_state_info(GPU_STATE_RENDER_TARGET, false),
                dst = vk_state_info(GPU_STATE_COPY_DST, false);
    vk_image_barrier(current(l), t, rt, dst);
    VkClearColorValue colour;
    for (int i = 0; i < 4; i++)
        colour.float32[i] = rgba[i];
    VkImageSubresourceRange range = whole(t);
    vkCmdClearColorImage(current(l), t->image, dst.layout, &colour, 1, &range);
    // Hands the texture back in the state it came in, and makes later rendering wait for the
    // clear.
    vk_image_barrier(current(l), t, dst, rt);
}

// The depth counterpart of gpu_clear_rtv: the texture must be in the depth write state and returns
// to it. The range uses the texture's own aspect, so stencil is cleared along with depth when the
// aspect includes it.
void gpu_clear_dsv(GpuCommandList* l, GpuTexture* t, float depth, uint8_t stencil) {
    vk_settle(l, t);
    VkStateInfo ds = vk_state_info(GPU_STATE_DEPTH_WRITE, true),
                dst = vk_state_info(GPU_STATE_COPY_DST, true);
    vk_image_barrier(current(l), t, ds, dst);
    VkClearDepthStencilValue value{depth, stencil};
    VkImageSubresourceRange range = whole(t);
    vkCmdClearDepthStencilImage(current(l), t->image, dst.layout, &value, 1, &range);
    vk_image_barrier(current(l), t, dst, ds);
}

namespace {

// A whole-slice copy to or from rows `pitch` bytes apart at `offset` (rows of blocks when compressed).
VkBufferImageCopy2 whole_rows(GpuTexture* t, uint64_t offset, uint32_t pitch, uint32_t layer = 0) {
    VkBufferImageCopy2 region{VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
    region.bufferOffset = offset;
    // Vulkan wants the row length in texels, not bytes. With a pitch of 1024, 4-byte texels and
    // block 1 it is 256; with 8-byte blocks 4 texels wide it is 1024 / 8 * 4 = 512. The division
    // truncates, so the pitch must be a multiple of texel_bytes.
    region.bufferRowLength = pitch / t->texel_bytes * t->block;
    // One layer of mip level 0, colour aspect. The image height in the buffer stays zero, which
    // means the rows follow each other with no gap beyond the pitch.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    region.imageExtent = {t->width, t->height, 1};
    return region;
}

} // namespace

// The texture must already be in the copy source state; vk_settle only helps a fresh one, by
// moving it to the state it was created in. The buffer needs room from offset for every row at the
// given pitch, since nothing is cut here.
void gpu_copy_texture_to_buffer(GpuCommandList* l, GpuTexture* t, GpuBuffer* b, uint64_t offset,
                                uint32_t pitch) {
    vk_settle(l, t);
    VkBufferImageCopy2 region = whole_rows(t, offset, pitch);
    VkCopyImageToBufferInfo2 info{VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2};
    info.srcImage = t->image;
    info.srcImageLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    info.dstBuffer = b->buffer;
    info.regionCount = 1;
    info.pRegions = &region;
    vkCmdCopyImageToBuffer2(current(l), &info);
}

void gpu_copy_buffer_to_texture(GpuCommandList* l, GpuBuffer* b, uint64_t offset, uint32_t pitch,
                                GpuTexture* t) {
    gpu_copy_buffer_to_layer(l, b, offset, pitch, t, 0);
}

// A layer past the texture's last is ignored without an error. The texture must be in the copy
// destination state, as vk_copy_rows_to_image records the copy for that layout.
void gpu_copy_buffer_to_layer(GpuCommandList* l, GpuBuffer* b, uint64_t offset, uint32_t pitch, GpuTexture* t,
                              uint32_t layer) {
    if (layer >= t->layers) return;
    vk_copy_rows_to_image(l, b, t, whole_rows(t, offset, pitch, layer));
}

// Takes the box from the source's corner at its full width and height, so the source sets the size
// of the copy.
void gpu_copy_texture(GpuCommandList* l, GpuTexture* dst, GpuTexture* src) {
    gpu_copy_texture_box(l, dst, src, 0, 0, src->width, src->height);
}

// Offsets and size go to Vulkan unchecked, so both ranges must lie inside their buffers and the
// size must not be zero.
void gpu_copy_buffer(GpuCommandList* l, GpuBuffer* dst, uint64_t dst_offset, GpuBuffer* src,
                     uint64_t src_offset, uint64_t size) {
    VkBufferCopy2 region{VK_STRUCTURE_TYPE_BUFFER_COPY_2};
    region.srcOffset = src_offset;
    region.dstOffset = dst_offset;
    region.size = size;
    VkCopyBufferInfo2 info{VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2};
    info.srcBuffer = src->buffer;
    info.dstBuffer = dst->buffer;
    info.regionCount = 1;
    info.pRegions = &region;
    vkCmdCopyBuffer2(current(l), &info);
    // Later copies and reads in the list see the bytes, as copies on a Direct3D queue do.
    vk_memory_barrier(current(l), VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                      VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Orders memory accesses without changing any image layout; use vk_image_barrier for that. It
// takes a raw command buffer, so callers end rendering first.
void vk_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                       VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = src_stages;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst_stages;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &dep);
}

// A query must be reset before it is written again, and the reset has to happen outside rendering,
// which current() sees to. The time is taken once all earlier commands have finished. An index
// past the heap is ignored.
void gpu_timestamp(GpuCommandList* l, GpuQueryHeap* h, uint32_t index) {
    if (index >= h->count) return;
    vkCmdResetQueryPool(current(l), h->pool, index, 1);
    vkCmdWriteTimestamp2(current(l), VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, h->pool, index);
}

void gpu_resolve_timestamps(GpuCommandList* l, GpuQueryHeap* h, uint32_t first, uint32_t count, GpuBuffer* b,
                            uint64_t offset) {
    // Written as a subtraction because first + count could wrap. With 8 queries and first = 6, a
    // count of 2 passes and 3 is refused; the first test keeps h->count - first from going below
    // zero.
    if (first >= h->count || count > h->count - first) return;
    // Result k lands at offset + 8 * k as a 64-bit tick count. The wait flag makes the GPU hold
    // the copy until every result is available, so each query in the range must have been written
    // by gpu_timestamp.
    vkCmdCopyQueryPoolResults(current(l), h->pool, first, count, b->buffer, offset, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
}
