// The draw path: targets, dynamic rendering begun lazily, root parameters and draws.
#include <algorithm>

#include "gpu/vulkan/vk_internal.h"

namespace {

// Records draws into a command list and puts off work until a draw needs it. The setters either
// record a Vulkan command at once or just note a value in the list; prepare then begins rendering,
// binds set 0 and the table sets and fixes primitive restart before the draw itself goes in.
// Changing targets ends the open rendering, and the next draw or depth clear begins another over
// the new ones. A change of root signature forgets the buffers and tables bound, so they have to
// be given again after it. A draw without a pipeline, a root signature or a colour target is
// dropped.
constexpr uint32_t kCbvRange = 65536; // the most a root constant buffer is read past its address

// Set 0 written for the root constant buffers bound now; a new one only when a buffer changed.
void bind_root_set(GpuCommandList* l) {
    GpuRootSignature* r = l->root;
    const GpuRootSignatureDesc& d = r->desc;
    if (!r->cbv_count && r->desc.sampler_count == 0) return;
    // An offset change alone keeps the set: the buffers are dynamic descriptors, so their offsets
    // go in at bind time below. Moving a buffer from offset 0 to 256 costs one bind and no
    // allocation.
    bool same = l->set0 != VK_NULL_HANDLE;
    for (uint32_t i = 0; i < d.param_count; i++)
        if (vk_root_buffer(d.params[i].kind) && l->cbv[i].buffer != l->bound_cbv[i].buffer) same = false;
    if (!same) {
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = l->sets[l->slot];
        info.descriptorSetCount = 1;
        info.pSetLayouts = &r->sets[0];
        if (vkAllocateDescriptorSets(l->device->device, &info, &l->set0) != VK_SUCCESS) return;
        std::vector<VkDescriptorBufferInfo> buffers(r->cbv_count);
        std::vector<VkWriteDescriptorSet> writes;
        for (uint32_t i = 0; i < d.param_count; i++) {
            if (!vk_root_buffer(d.params[i].kind)) continue;
            uint32_t b = r->cbv_binding[i];
            GpuBuffer* buffer = l->cbv[i].buffer;
            if (!buffer) return; // a draw with a root constant buffer never set: nothing to bind
            uint64_t range = d.params[i].count ? d.params[i].count : kCbvRange;
            buffers[b] = {buffer->buffer, 0, range < buffer->size ? range : buffer->size};
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = l->set0;
            w.dstBinding = b;
            w.descriptorCount = 1;
            w.descriptorType = vk_root_buffer_type(d.params[i].kind);
            w.pBufferInfo = &buffers[b];
            writes.push_back(w);
            l->bound_cbv[i] = l->cbv[i];
        }
        vkUpdateDescriptorSets(l->device->device, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                               nullptr);
    }
    // Vulkan takes dynamic offsets in binding order, so each goes to its parameter's binding and
    // not to its parameter index. With parameters constants, CBV, table, SRV the bindings are 0
    // and 1, filled from parameters 1 and 3.
    uint32_t offsets[GPU_MAX_ROOT_PARAMS];
    for (uint32_t i = 0; i < d.param_count; i++)
        if (vk_root_buffer(d.params[i].kind)) offsets[r->cbv_binding[i]] = l->cbv[i].offset;
    vkCmdBindDescriptorSets(vk_current(l), VK_PIPELINE_BIND_POINT_GRAPHICS, r->layout, 0, 1, &l->set0,
                            r->cbv_count, offsets);
}

// Does nothing while a rendering is open, so draws in a row share one.
void begin_rendering(GpuCommandList* l) {
    if (l->rendering || !l->color_count) return;
    VkRenderingAttachmentInfo colours[GPU_MAX_TARGETS];
    for (uint32_t i = 0; i < l->color_count; i++) {
        VkRenderingAttachmentInfo& colour = colours[i];
        colour = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colour.imageView = l->colors[i]->view;
        colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Loaded, not cleared: rendering can end and begin again over the same targets, and what
        // was drawn before has to survive.
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    // Copied for the structure type and the load and store operations; view and layout are
    // replaced below when a depth texture is bound.
    VkRenderingAttachmentInfo depth = colours[0];
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    // The first target gives the area, so the other targets and the depth texture must be at least
    // as large.
    info.renderArea = {{0, 0}, {l->colors[0]->width, l->colors[0]->height}};
    info.layerCount = 1;
    info.colorAttachmentCount = l->color_count;
    info.pColorAttachments = colours;
    if (l->depth) {
        depth.imageView = l->depth->view;
        depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        info.pDepthAttachment = info.pStencilAttachment = &depth;
    }
    vkCmdBeginRendering(vk_current(l), &info);
    l->rendering = true;
}

VkPrimitiveTopology topology_of(GpuTopology t) {
    switch (t) {
    case GPU_TOPOLOGY_POINT_LIST:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case GPU_TOPOLOGY_LINE_LIST:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case GPU_TOPOLOGY_LINE_STRIP:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case GPU_TOPOLOGY_TRIANGLE_STRIP:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

} // namespace

void vk_end_rendering(GpuCommandList* l) {
    if (!l->rendering) return;
    vkCmdEndRendering(vk_current(l));
    l->rendering = false;
}

void gpu_set_render_targets_n(GpuCommandList* l, GpuTexture* const* colors, uint32_t count,
                              GpuTexture* depth) {
    // Ended first, since settling a texture can change its layout, which may not happen inside
    // dynamic rendering.
    vk_end_rendering(l);
    l->color_count = count < GPU_MAX_TARGETS ? count : GPU_MAX_TARGETS;
    for (uint32_t i = 0; i < l->color_count; i++)
        vk_settle(l, l->colors[i] = colors[i]);
    if (depth) vk_settle(l, depth);
    l->depth = depth;
    // New targets reset viewport and scissor to the whole first target; a caller with its own sets
    // them after this call.
    if (l->color_count)
        gpu_set_viewport(l, 0, 0, static_cast<float>(colors[0]->width),
                         static_cast<float>(colors[0]->height));
}

// Inside the rendering of the bound targets, so the clear needs no layout change and the next
// draw no new rendering.
void gpu_clear_dsv_rect(GpuCommandList* l, GpuTexture* t, float depth, uint8_t stencil, uint32_t x,
                        uint32_t y, uint32_t w, uint32_t h) {
    if (l->depth != t || !l->color_count) return;
    // Added in 64 bits so x + w cannot wrap, then cut to the depth texture and the first colour
    // target, because the clear must lie inside the render area. With x 100, w 200, a depth
    // texture 256 wide and a target 1920 wide, right is 256 and the cleared width 156.
    auto right =
        static_cast<uint32_t>(std::min({uint64_t{x} + w, uint64_t{t->width}, uint64_t{l->colors[0]->width}}));
    auto bottom = static_cast<uint32_t>(
        std::min({uint64_t{y} + h, uint64_t{t->height}, uint64_t{l->colors[0]->height}}));
    if (x >= right || y >= bottom) return;
    begin_rendering(l);
    VkClearAttachment clear{t->aspect, 0, {}};
    clear.clearValue.depthStencil = {depth, stencil};
    VkClearRect rect{{{static_cast<int32_t>(x), static_cast<int32_t>(y)}, {right - x, bottom - y}}, 0, 1};
    vkCmdClearAttachments(vk_current(l), 1, &clear, 1, &rect);
}

void gpu_set_render_targets(GpuCommandList* l, GpuTexture* color, GpuTexture* depth) {
    gpu_set_render_targets_n(l, &color, color ? 1 : 0, depth);
}

void gpu_set_viewport(GpuCommandList* l, float x, float y, float w, float h) {
    // Negative height: y grows downwards as in Direct3D.
    VkViewport v{x, y + h, w, -h, 0.0f, 1.0f};
    // A viewport of height 1080 at y 0 becomes y 1080 with height -1080, which puts clip-space y
    // +1 at row 0.
    vkCmdSetViewport(vk_current(l), 0, 1, &v);
    // The scissor follows the viewport, cut at 0 because Vulkan allows no negative scissor offset:
    // x -10 with w 100 gives offset 0 and width 90. A narrower scissor has to be set after the
    // viewport.
    float x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    VkRect2D scissor{{static_cast<int32_t>(x0), static_cast<int32_t>(y0)},
                     {static_cast<uint32_t>(x + w - x0 > 0 ? x + w - x0 : 0),
                      static_cast<uint32_t>(y + h - y0 > 0 ? y + h - y0 : 0)}};
    vkCmdSetScissor(vk_current(l), 0, 1, &scissor);
}

void gpu_set_scissor(GpuCommandList* l, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    VkRect2D scissor{{x < 0 ? 0 : x, y < 0 ? 0 : y}, {w, h}};
    vkCmdSetScissor(vk_current(l), 0, 1, &scissor);
}

void gpu_set_root_signature(GpuCommandList* l, GpuRootSignature* root) {
    if (l->root == root) return;
    l->root = root;
    // Set 0 was allocated with the old signature's layout, and the arrays below are indexed by its
    // parameters, so neither can serve the new one.
    l->set0 = VK_NULL_HANDLE;
    for (uint32_t i = 0; i < GPU_MAX_ROOT_PARAMS; i++) {
        l->cbv[i] = l->bound_cbv[i] = {};
        l->tables[i] = l->bound_tables[i] = {};
    }
}

void gpu_set_pipeline(GpuCommandList* l, GpuPipeline* p) {
    l->counts.pipelines++;
    // Binding the same pipeline again costs as much as a change on some drivers.
    if (l->pipeline == p) return;
    l->pipeline = p;
    vkCmdBindPipeline(vk_current(l), VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
}

void gpu_set_topology(GpuCommandList* l, GpuTopology t) {
    l->counts.topologies++;
    // Kept in the list too: prepare needs it to tell strips from lists.
    l->topology = t;
    vkCmdSetPrimitiveTopology(vk_current(l), topology_of(t));
}

// The parameter index is not needed, as a root signature has at most one constants parameter and
// its range starts at offset 0. `count` is in 32-bit values: 4 constants push 16 bytes.
void gpu_set_root_constants(GpuCommandList* l, uint32_t, const void* values, uint32_t count) {
    if (!l->root || !l->root->push_stages) return;
    vkCmdPushConstants(vk_current(l), l->root->layout, l->root->push_stages, 0, 4 * count, values);
}

// Only noted here; bind_root_set reads it at the next draw, so the last call before the draw
// counts.
void gpu_set_root_cbv(GpuCommandList* l, uint32_t param, GpuBuffer* buffer, uint64_t offset) {
    if (param >= GPU_MAX_ROOT_PARAMS) return;
    l->cbv[param] = {buffer, static_cast<uint32_t>(offset)};
}

void gpu_set_root_srv(GpuCommandList* l, uint32_t param, GpuBuffer* buffer, uint64_t offset) {
    gpu_set_root_cbv(l, param, buffer, offset); // both are dynamic buffers of set 0
}

// The stride argument is ignored, because the pipeline's vertex binding already holds it.
void gpu_set_vertex_buffer(GpuCommandList* l, GpuBuffer* buffer, uint64_t offset, uint32_t) {
    VkDeviceSize at = offset;
    vkCmdBindVertexBuffers(vk_current(l), 0, 1, &buffer->buffer, &at);
}

void gpu_set_index_buffer(GpuCommandList* l, GpuBuffer* buffer, uint64_t offset, GpuIndexFormat format) {
    vkCmdBindIndexBuffer(vk_current(l), buffer->buffer, offset,
                         format == GPU_INDEX_16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
}

void gpu_set_stencil_ref(GpuCommandList* l, uint32_t ref) {
    vkCmdSetStencilReference(vk_current(l), VK_STENCIL_FACE_FRONT_AND_BACK, ref & 0xFF);
}

void gpu_set_blend_factor(GpuCommandList* l, const float rgba[4]) {
    vkCmdSetBlendConstants(vk_current(l), rgba);
}

namespace {
// False when the draw cannot be made; the draw's state bound otherwise.
bool prepare(GpuCommandList* l) {
    // Counted before the checks, so dropped draws are in the number too.
    l->counts.draws++;
    if (!l->pipeline || !l->root || !l->color_count) return false;
    begin_rendering(l);
    bind_root_set(l);
    if (!vk_bind_tables(l)) return false;
    // Strips cut where the pipeline says; lists never restart (Direct3D ignores the cut there).
    bool strip = l->topology == GPU_TOPOLOGY_TRIANGLE_STRIP || l->topology == GPU_TOPOLOGY_LINE_STRIP;
    int32_t restart = l->pipeline->strip_cut && strip ? 1 : 0;
    // The list's -1 differs from both 0 and 1, so its first draw records the state, which is
    // dynamic in the pipelines and has no value until set.
    if (restart != l->restart) {
        vkCmdSetPrimitiveRestartEnable(vk_current(l), restart);
        l->restart = restart;
    }
    return true;
}
void draw(GpuCommandList* l, uint32_t vertices, uint32_t instances, uint32_t first) {
    if (prepare(l)) vkCmdDraw(vk_current(l), vertices, instances, first, 0);
}
} // namespace

void gpu_draw_indexed(GpuCommandList* l, uint32_t indices, uint32_t first, int32_t base_vertex) {
    if (prepare(l)) vkCmdDrawIndexed(vk_current(l), indices, 1, first, base_vertex, 0);
}

void gpu_draw(GpuCommandList* l, uint32_t vertices, uint32_t first) {
    draw(l, vertices, 1, first);
}

void gpu_draw_instanced(GpuCommandList* l, uint32_t vertices, uint32_t instances) {
    draw(l, vertices, instances, 0);
}
