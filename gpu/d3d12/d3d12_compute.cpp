// Compute: Direct3D 12's compute root bindings, dispatch and unordered-access barriers.
#include "gpu/d3d12/d3d12_internal.h"

void gpu_set_compute_root_signature(GpuCommandList* l, GpuRootSignature* root) {
    l->list->SetComputeRootSignature(root->root);
}

// Only remembers the pipeline; gpu_dispatch binds it.
void gpu_set_compute_pipeline(GpuCommandList* l, GpuPipeline* p) {
    l->compute_pipeline = p;
}

void gpu_set_compute_root_table(GpuCommandList* l, uint32_t param, GpuViewHeap* heap, uint32_t base) {
    // A missing heap or a base past its end leaves the earlier table bound.
    if (!heap || base >= heap->count) return;
    l->list->SetComputeRootDescriptorTable(param, d3d_table_at(l, heap, base));
}

void gpu_set_compute_root_constants(GpuCommandList* l, uint32_t param, const void* values, uint32_t count) {
    l->list->SetComputeRoot32BitConstants(param, count, values, 0);
}

// A list has one pipeline slot for graphics and compute, so the graphics pipeline is put back
// after the dispatch for later draws. Without a compute pipeline nothing is recorded.
void gpu_dispatch(GpuCommandList* l, uint32_t x, uint32_t y, uint32_t z) {
    if (!l->compute_pipeline) return;
    l->list->SetPipelineState(l->compute_pipeline->state);
    l->list->Dispatch(x, y, z);
    if (l->graphics_pipeline) l->list->SetPipelineState(l->graphics_pipeline->state);
}

void gpu_uav_barrier(GpuCommandList* l, GpuTexture* t) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    // A null resource makes the barrier cover all unordered accesses.
    b.UAV.pResource = t ? t->resource : nullptr;
    l->list->ResourceBarrier(1, &b);
}
