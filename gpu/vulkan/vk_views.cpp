// View heaps: arrays of sampling views (and unordered-access views) that table parameters read;
// sampler heaps: arrays of samplers. A draw gets one descriptor set per table, written from the
// heap's places when they changed; a place whose texture has been destroyed, or past the heap's
// end, reads as a null view (a zero texture of its dimension).
#include <cstring>

#include "gpu/vulkan/vk_internal.h"

namespace {

constexpr uint32_t kCubeFaces = 6;
// Ten seconds in nanoseconds, which does not fit in 32 bits.
constexpr uint64_t kWaitNs = 10000000000ull;

// Zero is the only constant with a case of its own; any other value above 3 reads as one.
VkComponentSwizzle swizzle_of(uint32_t source) {
    switch (source) {
    case 0:
        return VK_COMPONENT_SWIZZLE_R;
    case 1:
        return VK_COMPONENT_SWIZZLE_G;
    case 2:
        return VK_COMPONENT_SWIZZLE_B;
    case 3:
        return VK_COMPONENT_SWIZZLE_A;
    case GPU_MAPPING_ZERO:
        return VK_COMPONENT_SWIZZLE_ZERO;
    default:
        return VK_COMPONENT_SWIZZLE_ONE;
    }
}

// The texture's view of that dimension and mapping, made on first use and kept with the texture.
constexpr uint32_t kStorageKey = 1u << 16;

VkImageView sampled_view(GpuTexture* t, GpuViewDimension dimension, uint32_t mapping,
                         VkFormat format = VK_FORMAT_UNDEFINED) {
    // Mapping takes the low 13 bits, the dimension starts at bit 13 and bit 16 marks a view with
    // an explicit format. The dimension must therefore stay below 8 to keep clear of that mark.
    uint32_t key = dimension << 13 | (mapping & 0x1FFF) | (format != VK_FORMAT_UNDEFINED ? kStorageKey : 0);
    for (const VkSampledView& v : t->sampled)
        if (v.key == key) return v.view;
    bool cube = dimension == GPU_VIEW_CUBE;
    // A cube view needs six layers; a texture with fewer yields a null view, which the heap
    // writers store as an empty place.
    if (cube && t->layers < kCubeFaces) return VK_NULL_HANDLE;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = t->image;
    info.viewType = cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
    info.format = format != VK_FORMAT_UNDEFINED ? format : t->format;
    // Three bits per component, red lowest. A mapping of 1672 splits into 0, 1, 2 and 3, which
    // leaves the channels in their own order.
    info.components = {swizzle_of(mapping & 7), swizzle_of(mapping >> 3 & 7), swizzle_of(mapping >> 6 & 7),
                       swizzle_of(mapping >> 9 & 7)};
    // A depth-stencil texture is sampled through its depth alone.
    VkImageAspectFlags aspect =
        t->aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT) : t->aspect;
    // Views cover the top mip only, and the first layer or the first six.
    info.subresourceRange = {aspect, 0, 1, 0, cube ? kCubeFaces : 1};
    VkImageView view = VK_NULL_HANDLE;
    // A failure is not cached, so the next request tries again.
    if (vkCreateImageView(t->device->device, &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
    t->sampled.push_back({key, view});
    return view;
}

// Zero textures of both dimensions, cleared and left readable by one submission of their own.
bool make_null_textures(GpuDevice* d) {
    // Testing the first entry is enough because a failed attempt ends in vk_destroy_null_textures,
    // which clears both.
    if (d->null_textures[0]) return true;
    d->null_textures[0] =
        gpu_texture_create_layers(d, GPU_FORMAT_RGBA8, 1, 1, 1, GPU_USAGE_SAMPLED, GPU_STATE_PS_RESOURCE);
    d->null_textures[1] = gpu_texture_create_layers(d, GPU_FORMAT_RGBA8, 1, 1, kCubeFaces, GPU_USAGE_SAMPLED,
                                                    GPU_STATE_PS_RESOURCE);
    GpuCommandList* list = gpu_list_create(d, 1);
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    // The chain stops at the first failure; cleanup is shared below and a fence that was not
    // created stays null.
    bool ok = d->null_textures[0] && d->null_textures[1] && list && gpu_list_reset(list, 0) &&
              vkCreateFence(d->device, &fence_info, nullptr, &fence) == VK_SUCCESS;
    if (ok) {
        VkClearColorValue colour{};
        for (GpuTexture* t : d->null_textures) {
            // Starting from the undefined layout discards the old contents, which is fine as the
            // clear overwrites every texel.
            VkStateInfo from{VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE};
            VkStateInfo dst = vk_state_info(GPU_STATE_COPY_DST, false);
            vk_image_barrier(vk_current(list), t, from, dst);
            // The range takes in all layers, so each of the cube's six faces is cleared.
            VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, t->layers};
            vkCmdClearColorImage(vk_current(list), t->image, dst.layout, &colour, 1, &range);
            vk_image_barrier(vk_current(list), t, dst, vk_state_info(GPU_STATE_PS_RESOURCE, false));
        }
        // Waiting for the fence means the GPU has finished with the command buffer before the list
        // and the fence are destroyed below.
        ok = vkEndCommandBuffer(vk_current(list)) == VK_SUCCESS &&
             vk_submit(d, vk_current(list), VK_NULL_HANDLE, 0, VK_NULL_HANDLE, fence) == VK_SUCCESS &&
             vkWaitForFences(d->device, 1, &fence, VK_TRUE, kWaitNs) == VK_SUCCESS;
    }
    if (fence) vkDestroyFence(d->device, fence, nullptr);
    gpu_list_destroy(list);
    if (!ok) vk_destroy_null_textures(d);
    return ok;
}

// Relies on make_null_textures having succeeded, which gpu_view_heap_create ensures before it
// returns a heap.
VkImageView null_view(GpuDevice* d, GpuViewDimension dimension) {
    GpuTexture* t = d->null_textures[dimension == GPU_VIEW_CUBE ? 1 : 0];
    return sampled_view(t, dimension, GPU_MAPPING_IDENTITY);
}

// Equal descriptions share one sampler within a heap. Samplers stay in the heap's list until it is
// destroyed, even after their place is overwritten, so descriptor sets already written keep a
// valid handle.
VkSampler sampler_of(GpuViewHeap* h, const GpuSampler& desc) {
    // Compared byte for byte: a description that differs in any byte gets a sampler of its own.
    for (const VkHeapSampler& m : h->made)
        if (!std::memcmp(&m.desc, &desc, sizeof desc)) return m.sampler;
    VkSampler sampler = vk_make_sampler(h->device, desc);
    if (sampler) h->made.push_back({desc, sampler});
    return sampler;
}

} // namespace

// A set for table parameter `param` from its heap places; null when the pool is spent.
VkDescriptorSet vk_write_table(GpuCommandList* l, GpuRootSignature* root, const VkRootTable& t,
                               uint32_t param, uint32_t set_index) {
    GpuDevice* d = l->device;
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    // The set comes from the pool of the list's current slot and is not freed on its own here.
    info.descriptorPool = l->sets[l->slot];
    info.descriptorSetCount = 1;
    info.pSetLayouts = &root->sets[set_index];
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(d->device, &info, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    const GpuRootParam& p = root->desc.params[param];
    uint32_t count = p.count;
    std::vector<VkDescriptorImageInfo>& images = l->table_images;
    // Scratch storage kept on the list to save an allocation per table. Vulkan reads it during the
    // update call, so the next table may overwrite it.
    images.resize(count);
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    if (p.reg_class == GPU_REG_SAMPLER) {
        type = VK_DESCRIPTOR_TYPE_SAMPLER;
        for (uint32_t k = 0; k < count; k++) {
            // Added in 64 bits so that a huge base stays past the end: in 32 bits, base 0xFFFFFFFF
            // plus 1 would wrap round to place 0.
            uint64_t at = uint64_t{t.base} + k;
            // A view heap bound to a sampler table, or a place past the end, falls back to a
            // point-clamp sampler.
            bool held = t.heap->samplers && at < t.heap->places.size();
            images[k] = {held ? t.heap->places[at].sampler : sampler_of(t.heap, GPU_SAMPLER_POINT_CLAMP),
                         VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        }
    } else {
        bool storage = p.reg_class == GPU_REG_UAV;
        if (storage) type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        // Held over the whole loop so that every place is judged against the same set of live
        // textures. null_view runs under it and so must not take this lock itself.
        std::lock_guard<std::mutex> hold(d->textures_lock);
        for (uint32_t k = 0; k < count; k++) {
            uint64_t at = uint64_t{t.base} + k;
            const VkHeapPlace* place = at < t.heap->places.size() ? &t.heap->places[at] : nullptr;
            // The texture is looked up by id and its pointer is not followed, so a place may
            // outlast its texture. Empty places fail on the null view before the lookup.
            bool alive = place && place->view && d->live_textures.count(place->texture_id);
            if (alive)
                images[k] = {VK_NULL_HANDLE, place->view, place->layout};
            else
                images[k] = {VK_NULL_HANDLE, null_view(d, place ? place->dimension : GPU_VIEW_2D),
                             storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        }
    }
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = count;
    w.descriptorType = type;
    w.pImageInfo = images.data();
    vkUpdateDescriptorSets(d->device, 1, &w, 0, nullptr);
    return set;
}

// Entries are nulled as well as destroyed, so make_null_textures can start afresh. It also runs
// after a partial failure, when an entry may already be null.
void vk_destroy_null_textures(GpuDevice* d) {
    for (GpuTexture*& t : d->null_textures) {
        gpu_texture_destroy(t);
        t = nullptr;
    }
}

// The null textures come first because any unwritten place depends on them. Places start with id 0
// and no view, so they read as a 2D null view.
GpuViewHeap* gpu_view_heap_create(GpuDevice* d, uint32_t count) {
    if (!make_null_textures(d)) return nullptr;
    auto* h = new GpuViewHeap{d, {}, 0};
    h->places.assign(count, VkHeapPlace{0, VK_NULL_HANDLE, GPU_VIEW_2D});
    return h;
}

// Only samplers are owned here; image views belong to their textures. The GPU must have finished
// with sets that use these samplers.
void gpu_view_heap_destroy(GpuViewHeap* h) {
    if (!h) return;
    for (const VkHeapSampler& m : h->made)
        vkDestroySampler(h->device->device, m.sampler, nullptr);
    delete h;
}

// All places start out sharing one point-clamp sampler, so a table never meets an unset one. The
// samplers flag then decides which write functions accept the heap.
GpuViewHeap* gpu_sampler_heap_create(GpuDevice* d, uint32_t count) {
    auto* h = new GpuViewHeap{d, {}, 0};
    h->samplers = true;
    VkSampler start = sampler_of(h, GPU_SAMPLER_POINT_CLAMP);
    if (!start) {
        delete h;
        return nullptr;
    }
    VkHeapPlace place{0, VK_NULL_HANDLE, GPU_VIEW_2D};
    place.sampler = start;
    h->places.assign(count, place);
    return h;
}

void gpu_write_sampler(GpuViewHeap* h, uint32_t index, const GpuSampler& s) {
    if (!h->samplers || index >= h->places.size()) return;
    VkSampler sampler = sampler_of(h, s);
    // If the sampler cannot be made the place keeps its previous one. The generation still rises,
    // which costs no more than a rewritten set.
    if (sampler) h->places[index].sampler = sampler;
    h->generation++;
}

void gpu_write_uav(GpuViewHeap* h, uint32_t index, GpuTexture* t, GpuFormat format) {
    if (h->samplers || index >= h->places.size()) return;
    // The explicit format selects the storage variant of the view. A null texture or a failed view
    // empties the place.
    VkImageView view =
        t ? sampled_view(t, GPU_VIEW_2D, GPU_MAPPING_IDENTITY, vk_colour_format(format)) : VK_NULL_HANDLE;
    VkHeapPlace place{view ? t->id : 0, view, GPU_VIEW_2D};
    // Vulkan accesses storage images in the general layout, and the descriptor has to name it.
    place.layout = VK_IMAGE_LAYOUT_GENERAL;
    place.storage = view ? t : nullptr;
    h->places[index] = place;
    h->generation++;
}

void gpu_write_view(GpuViewHeap* h, uint32_t index, const GpuView& v) {
    if (h->samplers || index >= h->places.size()) return;
    VkImageView view = v.texture ? sampled_view(v.texture, v.dimension, v.mapping) : VK_NULL_HANDLE;
    // The dimension is stored even without a view, since vk_write_table needs it to pick the
    // matching null texture.
    VkHeapPlace place{view ? v.texture->id : 0, view, v.dimension};
    if (view && (v.texture->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        place.layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    h->places[index] = place;
    // A new generation tells vk_bind_tables that sets written from this heap are out of date.
    h->generation++;
}

// Only records the choice; the set is written and bound later by vk_bind_tables. A null heap is
// allowed and leaves the table unbound, and the heap must outlive that later call.
void gpu_set_root_table(GpuCommandList* l, uint32_t param, GpuViewHeap* heap, uint32_t base) {
    if (param >= GPU_MAX_ROOT_PARAMS) return;
    l->tables[param] = {heap, base, heap ? heap->generation : 0, VK_NULL_HANDLE};
}

// Brings the list's bound sets in line with the tables asked for, writing new sets only where the
// heap, the base or the heap's contents changed.
bool vk_bind_tables(GpuCommandList* l) {
    const GpuRootSignatureDesc& d = l->root->desc;
    uint32_t set_index = 1;
    for (uint32_t i = 0; i < d.param_count; i++) {
        if (d.params[i].kind != GPU_ROOT_TABLE) continue;
        // Advanced before the null-heap test, so an unset table still uses up its number and later
        // ones match what resolve gave the shader.
        uint32_t at = set_index++;
        VkRootTable& want = l->tables[i];
        VkRootTable& bound = l->bound_tables[i];
        if (!want.heap) continue;
        // Read again here because the heap may have been written after gpu_set_root_table.
        want.generation = want.heap->generation;
        // If a table was bound at generation 7 and one write makes it 8, the next call takes a new
        // set. The old one is left alone because draws already recorded still refer to it.
        if (bound.set && bound.heap == want.heap && bound.base == want.base &&
            bound.generation == want.generation)
            continue;
        VkDescriptorSet set = vk_write_table(l, l->root, want, i, at);
        // The pool is spent: tables handled earlier in the loop stay bound, and this one's record
        // is unchanged, so a later call tries it again.
        if (!set) return false;
        vkCmdBindDescriptorSets(vk_current(l), VK_PIPELINE_BIND_POINT_GRAPHICS, l->root->layout, at, 1, &set,
                                0, nullptr);
        bound = want;
        bound.set = set;
    }
    return true;
}
