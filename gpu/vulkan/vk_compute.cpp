// Compute: bindings of their own (Vulkan's compute bind point), sets written at each dispatch.
#include "gpu/vulkan/vk_internal.h"

namespace {
// Textures first written here leave their undefined layout for the state they were made in.
void settle_storage(GpuCommandList* l, const VkRootTable& t, uint32_t count) {
    GpuDevice* d = l->device;
    // Held for the whole walk, so a texture found in live_textures stays there while its barrier
    // is recorded.
    std::lock_guard<std::mutex> hold(d->textures_lock);
    for (uint32_t k = 0; k < count; k++) {
        // Widened to 64 bits so that a large base cannot wrap: 4294967295 + 1 gives 4294967296,
        // which the test below rejects, instead of 0.
        uint64_t at = uint64_t{t.base} + k;
        if (at >= t.heap->places.size()) break;
        const VkHeapPlace& p = t.heap->places[at];
        // A heap place can outlive the texture it points to. The id is looked up among the live
        // textures first, and the pointer is followed only when the id is found.
        if (p.storage && d->live_textures.count(p.texture_id)) vk_settle(l, p.storage);
    }
}
} // namespace

// Setting the same signature again keeps the tables. A different one clears them, because they are
// indexed by the signature's own parameters and would mean something else under it.
void gpu_set_compute_root_signature(GpuCommandList* l, GpuRootSignature* root) {
    if (l->compute_root == root) return;
    l->compute_root = root;
    for (VkRootTable& t : l->compute_tables)
        t = {};
}

// Only remembered here; gpu_dispatch does the binding.
void gpu_set_compute_pipeline(GpuCommandList* l, GpuPipeline* p) {
    l->compute_pipeline = p;
}

// Stores the table for gpu_dispatch to write out, along with the heap's generation at this moment.
// A null heap empties the parameter, and a parameter out of range is ignored.
void gpu_set_compute_root_table(GpuCommandList* l, uint32_t param, GpuViewHeap* heap, uint32_t base) {
    if (param >= GPU_MAX_ROOT_PARAMS) return;
    l->compute_tables[param] = {heap, base, heap ? heap->generation : 0, VK_NULL_HANDLE};
}

// The parameter index is unused: the values go to the start of the signature's single push
// constant block. Each value is 4 bytes, so a count of 4 pushes 16. They are recorded at once, so
// the root signature must be set first, and the call does nothing if its constants are not visible
// to compute.
void gpu_set_compute_root_constants(GpuCommandList* l, uint32_t, const void* values, uint32_t count) {
    GpuRootSignature* r = l->compute_root;
    if (!r || !(r->push_stages & VK_SHADER_STAGE_COMPUTE_BIT)) return;
    vk_end_rendering(l);
    vkCmdPushConstants(vk_current(l), r->layout, r->push_stages, 0, 4 * count, values);
}

// Writes and binds a descriptor set for each table in use, then binds the pipeline and dispatches.
// Without a root signature or pipeline nothing is recorded. Rendering is ended first because a
// dispatch is not allowed inside it.
void gpu_dispatch(GpuCommandList* l, uint32_t x, uint32_t y, uint32_t z) {
    GpuRootSignature* r = l->compute_root;
    if (!r || !l->compute_pipeline) return;
    vk_end_rendering(l);
    VkCommandBuffer cb = vk_current(l);
    uint32_t set_index = 1;
    for (uint32_t i = 0; i < r->desc.param_count; i++) {
        if (r->desc.params[i].kind != GPU_ROOT_TABLE) continue;
        // Set numbers count tables, starting at 1. With parameters constants, table, table, the
        // tables become sets 1 and 2. The number advances before the empty-heap test, so a table
        // left unset does not shift those after it.
        uint32_t at = set_index++;
        const VkRootTable& t = l->compute_tables[i];
        if (!t.heap) continue;
        // Storage writes need a defined layout, so new textures get their first barrier here,
        // ahead of the dispatch.
        if (r->desc.params[i].reg_class == GPU_REG_UAV) settle_storage(l, t, r->desc.params[i].count);
        VkDescriptorSet set = vk_write_table(l, r, l->compute_tables[i], i, at);
        if (!set) return; // the frame's sets are spent: the dispatch is dropped
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r->layout, at, 1, &set, 0, nullptr);
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, l->compute_pipeline->pipeline);
    vkCmdDispatch(cb, x, y, z);
}

// The texture is ignored: a global barrier covers all storage writes. It orders compute against
// compute only; sampling the result or reading it in a fragment shader needs gpu_transition.
void gpu_uav_barrier(GpuCommandList* l, GpuTexture*) {
    vk_end_rendering(l);
    vk_memory_barrier(vk_current(l), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}
