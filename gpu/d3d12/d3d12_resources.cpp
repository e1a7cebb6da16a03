// Committed buffers and textures, their render-target and depth views, and timestamp heaps.
#include "gpu/d3d12/d3d12_internal.h"

namespace {

// Creates GPU memory as buffers, textures and timestamp heaps, each committed resource with a heap
// of its own. The seam's heap, format and state enums are mapped first, then the resource is made
// and wrapped in an object that owns it. Upload and readback buffers are mapped once and stay
// mapped until destroyed. Textures used as targets also get a one-entry descriptor heap holding
// their view. A failed step releases what was made before it and returns null.
D3D12_HEAP_TYPE heap_type(GpuHeap heap) {
    switch (heap) {
    case GPU_HEAP_UPLOAD:
        return D3D12_HEAP_TYPE_UPLOAD;
    case GPU_HEAP_READBACK:
        return D3D12_HEAP_TYPE_READBACK;
    default:
        return D3D12_HEAP_TYPE_DEFAULT;
    }
}

// Direct3D fixes the state for two of these: upload memory must start as generic read and readback
// memory as a copy destination, and neither may change later.
D3D12_RESOURCE_STATES heap_state(GpuHeap heap) {
    switch (heap) {
    case GPU_HEAP_UPLOAD:
        return D3D12_RESOURCE_STATE_GENERIC_READ;
    case GPU_HEAP_READBACK:
        return D3D12_RESOURCE_STATE_COPY_DEST;
    default:
        return D3D12_RESOURCE_STATE_COMMON;
    }
}

} // namespace

DXGI_FORMAT d3d_colour_format(GpuFormat format) {
    switch (format) {
    case GPU_FORMAT_RGBA16F:
        return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case GPU_FORMAT_RGBA32F:
        return DXGI_FORMAT_R32G32B32A32_FLOAT;
    case GPU_FORMAT_R32F:
        return DXGI_FORMAT_R32_FLOAT;
    case GPU_FORMAT_R8:
        return DXGI_FORMAT_R8_UNORM;
    case GPU_FORMAT_RG8:
        return DXGI_FORMAT_R8G8_UNORM;
    case GPU_FORMAT_BC1:
        return DXGI_FORMAT_BC1_UNORM;
    case GPU_FORMAT_BC2:
        return DXGI_FORMAT_BC2_UNORM;
    case GPU_FORMAT_BC3:
        return DXGI_FORMAT_BC3_UNORM;
    // Formats not listed become RGBA8. Depth does not come through here when a texture is made, as
    // gpu_texture_create_layers picks its format first.
    default:
        return DXGI_FORMAT_R8G8B8A8_UNORM;
    }
}

D3D12_RESOURCE_STATES d3d_state(GpuState state) {
    switch (state) {
    case GPU_STATE_RENDER_TARGET:
        return D3D12_RESOURCE_STATE_RENDER_TARGET;
    case GPU_STATE_DEPTH_WRITE:
        return D3D12_RESOURCE_STATE_DEPTH_WRITE;
    case GPU_STATE_PS_RESOURCE:
        return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    case GPU_STATE_COPY_SRC:
        return D3D12_RESOURCE_STATE_COPY_SOURCE;
    case GPU_STATE_COPY_DST:
        return D3D12_RESOURCE_STATE_COPY_DEST;
    case GPU_STATE_NPS_RESOURCE:
        return D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
    case GPU_STATE_UAV:
        return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    // PRESENT is the same value as COMMON, so this also serves as the neutral state.
    default:
        return D3D12_RESOURCE_STATE_PRESENT;
    }
}

GpuBuffer* gpu_buffer_create(GpuDevice* d, GpuHeap heap, uint64_t size, void** mapped) {
    D3D12_HEAP_PROPERTIES props{};
    props.Type = heap_type(heap);
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = size;
    // A buffer is described as one row of bytes, and Direct3D insists on 1 for these.
    desc.Height = desc.DepthOrArraySize = desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource* r = nullptr;
    if (FAILED(d->device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, heap_state(heap),
                                                  nullptr, IID_PPV_ARGS(&r))))
        return nullptr;
    void* host = nullptr;
    D3D12_RANGE nothing{0, 0};
    // The empty range says the CPU will not read upload memory; null for readback says it may read
    // all of it. Default memory cannot be mapped, so its host pointer stays null.
    if (heap != GPU_HEAP_DEFAULT && FAILED(r->Map(0, heap == GPU_HEAP_UPLOAD ? &nothing : nullptr, &host))) {
        r->Release();
        return nullptr;
    }
    if (mapped) *mapped = host;
    return new GpuBuffer{r, size};
}

void gpu_buffer_destroy(GpuBuffer* b) {
    if (!b) return;
    // Releasing the resource also ends the mapping, so the pointer given out at creation is dead
    // from here on.
    b->resource->Release();
    delete b;
}

// On success the texture takes over the caller's reference to r. On failure r is left alone and
// still belongs to the caller, which has to release it.
GpuTexture* d3d_texture_wrap(GpuDevice* d, ID3D12Resource* r, bool depth) {
    D3D12_RESOURCE_DESC desc = r->GetDesc();
    // A depth texture made to be sampled is typeless underneath; its views name the format.
    DXGI_FORMAT format = depth ? DXGI_FORMAT_D24_UNORM_S8_UINT : desc.Format;
    auto* t = new GpuTexture{r, nullptr, {}, format, static_cast<uint32_t>(desc.Width), desc.Height};
    D3D12_DESCRIPTOR_HEAP_DESC heap{};
    heap.Type = depth ? D3D12_DESCRIPTOR_HEAP_TYPE_DSV : D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    heap.NumDescriptors = 1;
    if (FAILED(d->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&t->view_heap)))) {
        delete t;
        return nullptr;
    }
    t->view = t->view_heap->GetCPUDescriptorHandleForHeapStart();
    // A depth view has to name its format because the resource may be typeless. A colour view
    // takes the resource's own, hence the null description.
    if (depth) {
        D3D12_DEPTH_STENCIL_VIEW_DESC view{};
        view.Format = format;
        view.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
        d->device->CreateDepthStencilView(r, &view, t->view);
    } else
        d->device->CreateRenderTargetView(r, nullptr, t->view);
    return t;
}

GpuTexture* gpu_texture_create(GpuDevice* d, GpuFormat format, uint32_t width, uint32_t height,
                               uint32_t usage, GpuState initial) {
    return gpu_texture_create_layers(d, format, width, height, 1, usage, initial);
}

GpuTexture* gpu_texture_create_layers(GpuDevice* d, GpuFormat format, uint32_t width, uint32_t height,
                                      uint32_t layers, uint32_t usage, GpuState initial) {
    bool depth = format == GPU_FORMAT_D24S8;
    if (!width || !height || !layers) return nullptr;
    D3D12_HEAP_PROPERTIES props{};
    props.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = static_cast<UINT16>(layers);
    desc.MipLevels = 1;
    // A typed depth format cannot be read by a shader. The typeless form lets one resource have a
    // depth view and a shader view, each naming its own format.
    bool sampled_depth = depth && (usage & GPU_USAGE_SAMPLED);
    desc.Format = sampled_depth ? DXGI_FORMAT_R24G8_TYPELESS
                  : depth       ? DXGI_FORMAT_D24_UNORM_S8_UINT
                                : d3d_colour_format(format);
    desc.SampleDesc.Count = 1;
    if (usage & GPU_USAGE_RENDER_TARGET) desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    if (usage & GPU_USAGE_DEPTH_STENCIL) desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
    if (usage & GPU_USAGE_STORAGE) desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    D3D12_CLEAR_VALUE clear{};
    // The clear value needs a typed format, so sampled depth names its view's format and not the
    // resource's.
    clear.Format = depth ? DXGI_FORMAT_D24_UNORM_S8_UINT : desc.Format;
    clear.DepthStencil.Depth = 1.0f;
    // Direct3D refuses a clear value on a resource that is neither a render target nor depth, so
    // null is passed for those.
    bool cleared = usage & (GPU_USAGE_RENDER_TARGET | GPU_USAGE_DEPTH_STENCIL);
    ID3D12Resource* r = nullptr;
    if (FAILED(d->device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, d3d_state(initial),
                                                  cleared ? &clear : nullptr, IID_PPV_ARGS(&r))))
        return nullptr;
    // No target use means no view to make, so the view heap stays null.
    if (!cleared)
        return new GpuTexture{r, nullptr, {}, desc.Format, width, height, gpu_format_block(format), layers};
    GpuTexture* t = d3d_texture_wrap(d, r, depth);
    // The wrap leaves the resource to its caller when it fails, so it is released here.
    if (!t) r->Release();
    // The wrap sets one layer, whatever the resource has.
    if (t) t->layers = layers;
    return t;
}

void gpu_texture_size(const GpuTexture* t, uint32_t* width, uint32_t* height) {
    *width = t->width;
    *height = t->height;
}

void gpu_texture_destroy(GpuTexture* t) {
    if (!t) return;
    // Null for a texture made without a target view, which d3d_release accepts.
    d3d_release(t->view_heap);
    d3d_release(t->resource);
    delete t;
}

GpuQueryHeap* gpu_query_heap_create(GpuDevice* d, uint32_t count) {
    D3D12_QUERY_HEAP_DESC desc{};
    desc.Type = D3D12_QUERY_HEAP_TYPE_TIMESTAMP;
    desc.Count = count;
    ID3D12QueryHeap* h = nullptr;
    if (FAILED(d->device->CreateQueryHeap(&desc, IID_PPV_ARGS(&h)))) return nullptr;
    return new GpuQueryHeap{h, count};
}

void gpu_query_heap_destroy(GpuQueryHeap* h) {
    if (!h) return;
    h->heap->Release();
    delete h;
}

// Ticks per second of the direct queue's timestamps: at 10,000,000, a difference of 25,000 ticks
// is 2.5 ms. 0 means the query failed, so test it before dividing.
uint64_t gpu_timestamp_frequency(GpuDevice* d) {
    UINT64 f = 0;
    return SUCCEEDED(d->queue->GetTimestampFrequency(&f)) ? f : 0;
}
