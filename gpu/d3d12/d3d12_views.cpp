// View heaps: one shader-visible descriptor heap of shader-resource views; table parameters point
// into it and the heap is set on a list when a table first names it.
#include "gpu/d3d12/d3d12_internal.h"

namespace {

constexpr uint32_t kCubeFaces = 6;

void write(GpuViewHeap* h, uint32_t index, ID3D12Resource* resource, DXGI_FORMAT format, GpuViewDimension dimension,
           uint32_t mapping) {
    D3D12_SHADER_RESOURCE_VIEW_DESC desc{};
    desc.Format = format;
    desc.Shader4ComponentMapping = mapping;
    if (dimension == GPU_VIEW_CUBE) {
        desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
        desc.TextureCube.MipLevels = 1;
    } else {
        desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
        desc.Texture2D.MipLevels = 1;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE at = h->cpu;
    at.ptr += uint64_t{index} * h->step;
    h->device->device->CreateShaderResourceView(resource, &desc, at);
}

} // namespace

GpuViewHeap* gpu_view_heap_create(GpuDevice* d, uint32_t count) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{};
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    desc.NumDescriptors = count;
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    if (!count || FAILED(d->device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap)))) return nullptr;
    auto* h = new GpuViewHeap{d, heap, heap->GetCPUDescriptorHandleForHeapStart(),
                              heap->GetGPUDescriptorHandleForHeapStart(),
                              d->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV), count};
    for (uint32_t i = 0; i < count; i++)
        write(h, i, nullptr, DXGI_FORMAT_R8_UNORM, GPU_VIEW_2D, GPU_MAPPING_IDENTITY);
    return h;
}

void gpu_view_heap_destroy(GpuViewHeap* h) {
    if (!h) return;
    d3d_release(h->heap);
    delete h;
}

void gpu_write_view(GpuViewHeap* h, uint32_t index, const GpuView& v) {
    if (index >= h->count) return;
    bool usable = v.texture && (v.dimension != GPU_VIEW_CUBE || v.texture->layers >= kCubeFaces);
    write(h, index, usable ? v.texture->resource : nullptr, d3d_colour_format(v.format), v.dimension, v.mapping);
}

void gpu_set_root_table(GpuCommandList* l, uint32_t param, GpuViewHeap* heap, uint32_t base) {
    if (!heap || base >= heap->count) return;
    if (l->heap != heap->heap) {
        l->list->SetDescriptorHeaps(1, &heap->heap);
        l->heap = heap->heap;
    }
    D3D12_GPU_DESCRIPTOR_HANDLE at = heap->gpu;
    at.ptr += uint64_t{base} * heap->step;
    l->list->SetGraphicsRootDescriptorTable(param, at);
}
