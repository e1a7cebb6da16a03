// View heaps: shader-visible descriptor heaps of shader-resource and unordered-access views, or of
// samplers; table parameters point into them and a heap is set on a list when a table first names it.
#include "gpu/d3d12/d3d12_internal.h"

namespace {

constexpr uint32_t kCubeFaces = 6;

// Makes no range check; the callers keep `index` below the heap's count. The product is widened to
// 64 bits before it is added to the handle.
D3D12_CPU_DESCRIPTOR_HANDLE place(GpuViewHeap* h, uint32_t index) {
    D3D12_CPU_DESCRIPTOR_HANDLE at = h->cpu;
    at.ptr += uint64_t{index} * h->step;
    return at;
}

// A null `resource` writes a null descriptor, which reads as zeros. Direct3D still needs the
// format and dimension for it, so the description is filled in either way.
void write(GpuViewHeap* h, uint32_t index, ID3D12Resource* resource, DXGI_FORMAT format,
           GpuViewDimension dimension, uint32_t mapping) {
    D3D12_SHADER_RESOURCE_VIEW_DESC desc{};
    // A depth texture's view reads its depth.
    desc.Format = format == DXGI_FORMAT_D24_UNORM_S8_UINT ? DXGI_FORMAT_R24_UNORM_X8_TYPELESS : format;
    desc.Shader4ComponentMapping = mapping;
    if (dimension == GPU_VIEW_CUBE) {
        desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
        desc.TextureCube.MipLevels = 1;
    } else {
        desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
        desc.Texture2D.MipLevels = 1;
    }
    h->device->device->CreateShaderResourceView(resource, &desc, place(h, index));
}

// Clamp also covers any value outside the enum.
D3D12_TEXTURE_ADDRESS_MODE address(GpuAddress a) {
    switch (a) {
    case GPU_ADDRESS_WRAP:
        return D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    case GPU_ADDRESS_MIRROR:
        return D3D12_TEXTURE_ADDRESS_MODE_MIRROR;
    case GPU_ADDRESS_MIRROR_ONCE:
        return D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE;
    case GPU_ADDRESS_BORDER:
        return D3D12_TEXTURE_ADDRESS_MODE_BORDER;
    default:
        return D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    }
}

void write_sampler(GpuViewHeap* h, uint32_t index, const GpuSampler& s) {
    // Zeroing also sets the border colour, which gives GPU_ADDRESS_BORDER its transparent black.
    D3D12_SAMPLER_DESC desc{};
    // Direct3D's filter number: mip bit 0, magnification bit 2, minification bit 4, anisotropic
    // 0x55, comparison bit 7.
    uint32_t filter = (s.mip == GPU_FILTER_LINEAR ? 1 : 0) | (s.mag == GPU_FILTER_LINEAR ? 4 : 0) |
                      (s.min == GPU_FILTER_LINEAR ? 0x10 : 0);
    // Replaces the bits chosen above, so anisotropy overrides the point and linear settings. It
    // has to come before the comparison bit, which it would otherwise erase: anisotropic with
    // comparison is 0x55 | 0x80 = 0xD5.
    if (s.anisotropy > 1) filter = 0x55;
    if (s.compare) filter |= 0x80;
    desc.Filter = static_cast<D3D12_FILTER>(filter);
    desc.AddressU = address(s.u);
    desc.AddressV = address(s.v);
    desc.AddressW = address(s.w);
    desc.MipLODBias = s.lod_bias;
    // Kept within 1 to 16: 0 becomes 1 and 32 becomes 16.
    desc.MaxAnisotropy = s.anisotropy > 16 ? 16 : s.anisotropy > 1 ? s.anisotropy : 1;
    desc.ComparisonFunc = d3d_compare(s.compare, D3D12_COMPARISON_FUNC_ALWAYS);
    desc.MinLOD = s.min_lod;
    // Keeps the range from being inverted: a minimum of 2 with a maximum of 0 becomes 2 to 2.
    desc.MaxLOD = s.max_lod < s.min_lod ? s.min_lod : s.max_lod;
    h->device->device->CreateSampler(&desc, place(h, index));
}

// Returns null for a count of zero as well as on failure. The last field records the heap's kind,
// which the write functions and d3d_table_at rely on to keep samplers and views apart.
GpuViewHeap* make_heap(GpuDevice* d, uint32_t count, D3D12_DESCRIPTOR_HEAP_TYPE type) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{};
    desc.Type = type;
    desc.NumDescriptors = count;
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    if (!count || FAILED(d->device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap)))) return nullptr;
    return new GpuViewHeap{d,
                           heap,
                           heap->GetCPUDescriptorHandleForHeapStart(),
                           heap->GetGPUDescriptorHandleForHeapStart(),
                           d->device->GetDescriptorHandleIncrementSize(type),
                           count,
                           type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER};
}

} // namespace

GpuViewHeap* gpu_view_heap_create(GpuDevice* d, uint32_t count) {
    GpuViewHeap* h = make_heap(d, count, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    if (!h) return nullptr;
    // Descriptors in a new heap are undefined. Filling every place means a table may span places
    // nobody has written yet.
    for (uint32_t i = 0; i < count; i++)
        write(h, i, nullptr, DXGI_FORMAT_R8_UNORM, GPU_VIEW_2D, GPU_MAPPING_IDENTITY);
    return h;
}

// Does not wait for the GPU: lists that use the heap must have finished before this is called.
void gpu_view_heap_destroy(GpuViewHeap* h) {
    if (!h) return;
    d3d_release(h->heap);
    delete h;
}

GpuViewHeap* gpu_sampler_heap_create(GpuDevice* d, uint32_t count) {
    GpuViewHeap* h = make_heap(d, count, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    if (!h) return nullptr;
    for (uint32_t i = 0; i < count; i++)
        write_sampler(h, i, GPU_SAMPLER_POINT_CLAMP);
    return h;
}

void gpu_write_sampler(GpuViewHeap* h, uint32_t index, const GpuSampler& s) {
    // A view heap or an index past the end is ignored without a report, since writing there would
    // corrupt descriptors of another kind or memory outside the heap.
    if (h->samplers && index < h->count) write_sampler(h, index, s);
}

void gpu_write_uav(GpuViewHeap* h, uint32_t index, GpuTexture* t, GpuFormat format) {
    if (h->samplers || index >= h->count) return;
    D3D12_UNORDERED_ACCESS_VIEW_DESC desc{};
    desc.Format = d3d_colour_format(format);
    desc.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    // A null texture gives a null view, for which the description must still name a format and
    // dimension. The second argument is a counter buffer, which textures do not have.
    h->device->device->CreateUnorderedAccessView(t ? t->resource : nullptr, nullptr, &desc, place(h, index));
}

void gpu_write_view(GpuViewHeap* h, uint32_t index, const GpuView& v) {
    if (h->samplers || index >= h->count) return;
    // A cube view over fewer than six slices would be invalid, so it becomes a null view of the
    // same dimension.
    bool usable = v.texture && (v.dimension != GPU_VIEW_CUBE || v.texture->layers >= kCubeFaces);
    // For a depth texture the requested format is ignored. Its own format is passed on, and
    // write() turns that into the one that reads depth.
    bool depth = usable && v.texture->format == DXGI_FORMAT_D24_UNORM_S8_UINT;
    write(h, index, usable ? v.texture->resource : nullptr,
          depth ? v.texture->format : d3d_colour_format(v.format), v.dimension, v.mapping);
}

D3D12_GPU_DESCRIPTOR_HANDLE d3d_table_at(GpuCommandList* l, GpuViewHeap* heap, uint32_t base) {
    // A reference to the list's record for this kind of heap, so the assignment below updates the
    // list itself.
    ID3D12DescriptorHeap*& set = heap->samplers ? l->sampler_heap : l->heap;
    if (set != heap->heap) {
        set = heap->heap;
        ID3D12DescriptorHeap* both[2];
        UINT n = 0;
        // SetDescriptorHeaps replaces the whole set, so the heap of the other kind is passed
        // again; leaving it out would unbind it. The comparison above avoids the call when nothing
        // changes, as switching heaps can be costly.
        if (l->heap) both[n++] = l->heap;
        if (l->sampler_heap) both[n++] = l->sampler_heap;
        l->list->SetDescriptorHeaps(n, both);
    }
    D3D12_GPU_DESCRIPTOR_HANDLE at = heap->gpu;
    at.ptr += uint64_t{base} * heap->step;
    return at;
}

void gpu_set_root_table(GpuCommandList* l, uint32_t param, GpuViewHeap* heap, uint32_t base) {
    // Only the first place is checked. The caller must see to it that the table's whole range fits
    // in the heap. When ignored, the parameter keeps its earlier table.
    if (!heap || base >= heap->count) return;
    // d3d_table_at runs before the call it is an argument of, so the heap is already set on the
    // list when the table is, as Direct3D requires.
    l->list->SetGraphicsRootDescriptorTable(param, d3d_table_at(l, heap, base));
}
