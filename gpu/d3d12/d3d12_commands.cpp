// Command lists: one allocator per frame slot and one list, recorded straight through.
#include <algorithm>

#include "gpu/d3d12/d3d12_internal.h"

namespace {

// A value outside the five cases gives UNDEFINED.
D3D12_PRIMITIVE_TOPOLOGY topology_of(GpuTopology t) {
    switch (t) {
    case GPU_TOPOLOGY_POINT_LIST:
        return D3D_PRIMITIVE_TOPOLOGY_POINTLIST;
    case GPU_TOPOLOGY_LINE_LIST:
        return D3D_PRIMITIVE_TOPOLOGY_LINELIST;
    case GPU_TOPOLOGY_LINE_STRIP:
        return D3D_PRIMITIVE_TOPOLOGY_LINESTRIP;
    case GPU_TOPOLOGY_TRIANGLE_LIST:
        return D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
    case GPU_TOPOLOGY_TRIANGLE_STRIP:
        return D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
    default:
        return D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
    }
}

} // namespace

// The caller owns the result and gets null on failure. A list that is only partly built goes
// through gpu_list_destroy, which releases the allocators gathered so far.
GpuCommandList* gpu_list_create(GpuDevice* d, uint32_t slots) {
    auto* l = new GpuCommandList{d, {}, nullptr, {}, nullptr, nullptr, nullptr, nullptr};
    for (uint32_t i = 0; i < slots; i++) {
        ID3D12CommandAllocator* a = nullptr;
        if (FAILED(d->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&a)))) {
            gpu_list_destroy(l);
            return nullptr;
        }
        l->allocators.push_back(a);
    }
    // The test for zero slots comes first, so allocators[0] is not read from an empty vector.
    if (slots == 0 || FAILED(d->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, l->allocators[0],
                                                          nullptr, IID_PPV_ARGS(&l->list)))) {
        gpu_list_destroy(l);
        return nullptr;
    }
    // Direct3D 12 creates a list open for recording, while the Reset in gpu_list_reset needs a
    // closed one.
    l->list->Close();
    return l;
}

// Accepts null. It does not wait for the GPU, so work recorded from these allocators must have
// finished before the call.
void gpu_list_destroy(GpuCommandList* l) {
    if (!l) return;
    d3d_release(l->list);
    for (ID3D12CommandAllocator*& a : l->allocators)
        d3d_release(a);
    delete l;
}

// A copy of the tallies since the last gpu_list_reset that got past its allocator; only pipeline,
// topology and draw calls add to them.
GpuListCounts gpu_list_counts(const GpuCommandList* l) {
    return l->counts;
}

// Opens the list for recording on the slot's allocator. The GPU must be done with what that
// allocator last recorded, since the reset reuses its memory. A bad slot or a failed allocator
// reset returns false with the counts and remembered bindings untouched.
bool gpu_list_reset(GpuCommandList* l, uint32_t slot) {
    if (slot >= l->allocators.size() || FAILED(l->allocators[slot]->Reset())) return false;
    l->counts = {};
    // A reset list has no descriptor heaps or pipeline bound, so the remembered ones must go too;
    // a stale graphics pipeline would be put back by gpu_dispatch.
    l->heap = l->sampler_heap = nullptr;
    l->graphics_pipeline = l->compute_pipeline = nullptr;
    return SUCCEEDED(l->list->Reset(l->allocators[slot], nullptr));
}

// Direct3D 12 reports errors made while recording here, so a list that returns false must not be
// executed.
bool gpu_list_close(GpuCommandList* l) {
    return SUCCEEDED(l->list->Close());
}

// Takes a closed list. ExecuteCommandLists returns nothing, so failure is read from the device's
// removal reason; true does not mean that the GPU has finished.
bool gpu_list_execute(GpuDevice* d, GpuCommandList* l) {
    ID3D12CommandList* lists[] = {l->list};
    d->queue->ExecuteCommandLists(1, lists);
    return gpu_device_removed_reason(d) == 0;
}

// Moves all subresources at once, so each of them must be in `from` beforehand, and the two states
// must map to different Direct3D 12 states.
void gpu_transition(GpuCommandList* l, GpuTexture* t, GpuState from, GpuState to) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = t->resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = d3d_state(from);
    b.Transition.StateAfter = d3d_state(to);
    l->list->ResourceBarrier(1, &b);
}

void gpu_clear_rtv(GpuCommandList* l, GpuTexture* t, const float rgba[4]) {
    l->list->ClearRenderTargetView(t->view, rgba, 0, nullptr);
}

// Clears both planes of the whole view; depth and stencil cannot be cleared apart through this
// call.
void gpu_clear_dsv(GpuCommandList* l, GpuTexture* t, float depth, uint8_t stencil) {
    l->list->ClearDepthStencilView(t->view, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth, stencil,
                                   0, nullptr);
}

void gpu_clear_dsv_rect(GpuCommandList* l, GpuTexture* t, float depth, uint8_t stencil, uint32_t x,
                        uint32_t y, uint32_t w, uint32_t h) {
    // A rectangle that starts outside the texture or is empty records nothing.
    if (x >= t->width || y >= t->height || !w || !h) return;
    // The sums are 64-bit so that a huge extent is cut, not wrapped: x = 100 with w = 0xFFFFFFFF
    // ends at the texture's width, where a 32-bit sum would give 99.
    D3D12_RECT r{static_cast<LONG>(x), static_cast<LONG>(y),
                 static_cast<LONG>(std::min(uint64_t{x} + w, uint64_t{t->width})),
                 static_cast<LONG>(std::min(uint64_t{y} + h, uint64_t{t->height}))};
    l->list->ClearDepthStencilView(t->view, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth, stencil,
                                   1, &r);
}

namespace {

// The buffer side (rows `pitch` bytes apart at `offset`) and the texture side of a whole-slice
// copy; a block-compressed footprint covers whole blocks.
void copy_locations(GpuTexture* t, GpuBuffer* b, uint64_t offset, uint32_t pitch,
                    D3D12_TEXTURE_COPY_LOCATION* rows, D3D12_TEXTURE_COPY_LOCATION* texture,
                    uint32_t layer = 0) {
    // Rounds up to whole blocks: a width of 130 with blocks of 4 becomes 132, and a block of 1
    // leaves it as it is.
    uint32_t w = (t->width + t->block - 1) / t->block * t->block,
             h = (t->height + t->block - 1) / t->block * t->block;
    *rows = {};
    rows->pResource = b->resource;
    rows->Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    rows->PlacedFootprint.Offset = offset;
    // Direct3D 12's standard rules want the pitch a multiple of 256 and the offset a multiple of
    // 512; neither is checked here.
    rows->PlacedFootprint.Footprint = {t->format, w, h, 1, pitch};
    *texture = {};
    texture->pResource = t->resource;
    texture->Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    // The layer serves as the subresource index, which holds for the top level of a texture with
    // one mip level.
    texture->SubresourceIndex = layer;
}

} // namespace

// Reads layer 0 only, the default of copy_locations.
void gpu_copy_texture_to_buffer(GpuCommandList* l, GpuTexture* t, GpuBuffer* b, uint64_t offset,
                                uint32_t pitch) {
    D3D12_TEXTURE_COPY_LOCATION rows, texture;
    copy_locations(t, b, offset, pitch, &rows, &texture);
    l->list->CopyTextureRegion(&rows, 0, 0, 0, &texture, nullptr);
}

void gpu_copy_buffer_to_texture(GpuCommandList* l, GpuBuffer* b, uint64_t offset, uint32_t pitch,
                                GpuTexture* t) {
    gpu_copy_buffer_to_layer(l, b, offset, pitch, t, 0);
}

// A layer past the texture's last is ignored without a report.
void gpu_copy_buffer_to_layer(GpuCommandList* l, GpuBuffer* b, uint64_t offset, uint32_t pitch, GpuTexture* t,
                              uint32_t layer) {
    if (layer >= t->layers) return;
    D3D12_TEXTURE_COPY_LOCATION rows, texture;
    copy_locations(t, b, offset, pitch, &rows, &texture, layer);
    l->list->CopyTextureRegion(&texture, 0, 0, 0, &rows, nullptr);
}

// Ranges are not cut here: both must lie inside their buffers.
void gpu_copy_buffer(GpuCommandList* l, GpuBuffer* dst, uint64_t dst_offset, GpuBuffer* src,
                     uint64_t src_offset, uint64_t size) {
    l->list->CopyBufferRegion(dst->resource, dst_offset, src->resource, src_offset, size);
}

// Copies every subresource, so the two textures must match in size and have compatible formats.
void gpu_copy_texture(GpuCommandList* l, GpuTexture* dst, GpuTexture* src) {
    l->list->CopyResource(dst->resource, src->resource);
}

// Timestamp queries have no begin, only an end. An index outside the heap is ignored.
void gpu_timestamp(GpuCommandList* l, GpuQueryHeap* h, uint32_t index) {
    if (index < h->count) l->list->EndQuery(h->heap, D3D12_QUERY_TYPE_TIMESTAMP, index);
}

void gpu_resolve_timestamps(GpuCommandList* l, GpuQueryHeap* h, uint32_t first, uint32_t count, GpuBuffer* b,
                            uint64_t offset) {
    // Subtracting avoids a wrapped sum: with 8 queries and first = 4, a count of 6 is refused
    // because only 4 remain.
    if (first >= h->count || count > h->count - first) return;
    l->list->ResolveQueryData(h->heap, D3D12_QUERY_TYPE_TIMESTAMP, first, count, b->resource, offset);
}

// Targets beyond GPU_MAX_TARGETS are dropped, and each remaining entry must be non-null. A null
// depth binds none.
void gpu_set_render_targets_n(GpuCommandList* l, GpuTexture* const* colors, uint32_t count,
                              GpuTexture* depth) {
    D3D12_CPU_DESCRIPTOR_HANDLE views[GPU_MAX_TARGETS];
    if (count > GPU_MAX_TARGETS) count = GPU_MAX_TARGETS;
    for (uint32_t i = 0; i < count; i++)
        views[i] = colors[i]->view;
    l->list->OMSetRenderTargets(count, count ? views : nullptr, FALSE, depth ? &depth->view : nullptr);
    // Viewport and scissor follow the first colour target, so a caller's own must be set
    // afterwards. With depth alone they stay as they were.
    if (count)
        gpu_set_viewport(l, 0, 0, static_cast<float>(colors[0]->width),
                         static_cast<float>(colors[0]->height));
}

// A null colour gives a count of 0, so the pointer is never followed.
void gpu_set_render_targets(GpuCommandList* l, GpuTexture* color, GpuTexture* depth) {
    gpu_set_render_targets_n(l, &color, color ? 1 : 0, depth);
}

// Also replaces the scissor, so a narrower gpu_set_scissor must come after it. The scissor edges
// are truncated: x = 0.5 and w = 99.8 give 0 to 100.
void gpu_set_viewport(GpuCommandList* l, float x, float y, float w, float h) {
    D3D12_VIEWPORT v{x, y, w, h, 0.0f, 1.0f};
    l->list->RSSetViewports(1, &v);
    D3D12_RECT r{static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(x + w),
                 static_cast<LONG>(y + h)};
    l->list->RSSetScissorRects(1, &r);
}

// A negative x stays signed in the 64-bit sum: x = -10 with w = 100 ends at 90.
void gpu_set_scissor(GpuCommandList* l, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    D3D12_RECT r{x, y, static_cast<LONG>(x + static_cast<int64_t>(w)),
                 static_cast<LONG>(y + static_cast<int64_t>(h))};
    l->list->RSSetScissorRects(1, &r);
}

// Changing to another root signature invalidates the graphics root arguments, so set it before
// constants and buffers.
void gpu_set_root_signature(GpuCommandList* l, GpuRootSignature* root) {
    l->list->SetGraphicsRootSignature(root->root);
}

// Remembers the pipeline so that gpu_dispatch can restore it. Repeated calls with the same
// pipeline count again.
void gpu_set_pipeline(GpuCommandList* l, GpuPipeline* p) {
    l->counts.pipelines++;
    l->graphics_pipeline = p;
    l->list->SetPipelineState(p->state);
}

void gpu_set_topology(GpuCommandList* l, GpuTopology t) {
    l->counts.topologies++;
    l->list->IASetPrimitiveTopology(topology_of(t));
}

// `count` is in 32-bit values, not bytes.
void gpu_set_root_constants(GpuCommandList* l, uint32_t param, const void* values, uint32_t count) {
    l->list->SetGraphicsRoot32BitConstants(param, count, values, 0);
}

// Direct3D 12 needs the resulting address on a 256-byte boundary.
void gpu_set_root_cbv(GpuCommandList* l, uint32_t param, GpuBuffer* buffer, uint64_t offset) {
    l->list->SetGraphicsRootConstantBufferView(param, buffer->resource->GetGPUVirtualAddress() + offset);
}

void gpu_set_root_srv(GpuCommandList* l, uint32_t param, GpuBuffer* buffer, uint64_t offset) {
    l->list->SetGraphicsRootShaderResourceView(param, buffer->resource->GetGPUVirtualAddress() + offset);
}

// Binds slot 0 to the rest of the buffer: size 65536 at offset 1024 leaves 64512 bytes. The offset
// must not exceed the size.
void gpu_set_vertex_buffer(GpuCommandList* l, GpuBuffer* buffer, uint64_t offset, uint32_t stride) {
    D3D12_VERTEX_BUFFER_VIEW v{buffer->resource->GetGPUVirtualAddress() + offset,
                               static_cast<UINT>(buffer->size - offset), stride};
    l->list->IASetVertexBuffers(0, 1, &v);
}

void gpu_draw(GpuCommandList* l, uint32_t vertices, uint32_t first) {
    l->counts.draws++;
    l->list->DrawInstanced(vertices, 1, first, 0);
}

// Counts as one draw, however many instances it has.
void gpu_draw_instanced(GpuCommandList* l, uint32_t vertices, uint32_t instances) {
    l->counts.draws++;
    l->list->DrawInstanced(vertices, instances, 0, 0);
}

// The view runs from the offset to the buffer's end; any format but GPU_INDEX_16 is read as
// 32-bit.
void gpu_set_index_buffer(GpuCommandList* l, GpuBuffer* buffer, uint64_t offset, GpuIndexFormat format) {
    D3D12_INDEX_BUFFER_VIEW v{buffer->resource->GetGPUVirtualAddress() + offset,
                              static_cast<UINT>(buffer->size - offset),
                              format == GPU_INDEX_16 ? DXGI_FORMAT_R16_UINT : DXGI_FORMAT_R32_UINT};
    l->list->IASetIndexBuffer(&v);
}

// `base_vertex` is added to each index read: index 5 with a base of 100 fetches vertex 105.
void gpu_draw_indexed(GpuCommandList* l, uint32_t indices, uint32_t first, int32_t base_vertex) {
    l->counts.draws++;
    l->list->DrawIndexedInstanced(indices, 1, first, base_vertex, 0);
}

// Only eight bits are kept: 0x1FF becomes 0xFF.
void gpu_set_stencil_ref(GpuCommandList* l, uint32_t ref) {
    l->list->OMSetStencilRef(ref & 0xFF);
}

void gpu_set_blend_factor(GpuCommandList* l, const float rgba[4]) {
    l->list->OMSetBlendFactor(rgba);
}
