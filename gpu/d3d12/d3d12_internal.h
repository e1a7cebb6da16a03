#pragma once
// The Direct3D 12 back end's objects: thin holders of the interfaces they pass through to.
#include <d3d12.h>
#include <d3d12sdklayers.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>
#include <windows.h>

#include <vector>

#include "gpu/gpu.h"

// A failed call's HRESULT as the seam's 32-bit code.
inline uint32_t d3d12_code(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

struct GpuFactory {
    IDXGIFactory4* factory;
    bool debug;
};

struct GpuDevice {
    GpuFactory* factory;
    ID3D12Device* device;
    ID3D12CommandQueue* queue;
    ID3D12InfoQueue* info; // with the debug layer only
    UINT rtv_step, dsv_step;
    bool removed_for_test; // the headers we build with lack ID3D12Device5::RemoveDevice
};

struct GpuFence {
    GpuDevice* device;
    ID3D12Fence* fence;
    HANDLE event;
};

struct GpuBuffer {
    ID3D12Resource* resource;
    uint64_t size;
};

struct GpuTexture {
    ID3D12Resource* resource;
    ID3D12DescriptorHeap* view_heap; // one render-target or depth-stencil view
    D3D12_CPU_DESCRIPTOR_HANDLE view;
    DXGI_FORMAT format;
    uint32_t width, height;
    uint32_t block = 1; // texels a side of a block
    uint32_t layers = 1;
};

DXGI_FORMAT d3d_colour_format(GpuFormat format);

struct GpuCommandList {
    GpuDevice* device;
    std::vector<ID3D12CommandAllocator*> allocators;
    ID3D12GraphicsCommandList* list;
    GpuListCounts counts;
    ID3D12DescriptorHeap* heap; // the shader-visible heaps set on the list, null after a reset
    ID3D12DescriptorHeap* sampler_heap;
    // Direct3D 12 has one pipeline slot for both kinds: a dispatch sets its own and puts the draws' back.
    GpuPipeline* graphics_pipeline;
    GpuPipeline* compute_pipeline;
};

struct GpuViewHeap {
    GpuDevice* device;
    ID3D12DescriptorHeap* heap;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    UINT step;
    uint32_t count;
    bool samplers;
};
// Sets `heap` on the list (with the other kind's heap kept) when it is not set already; the
// table's GPU handle at `base`.
D3D12_GPU_DESCRIPTOR_HANDLE d3d_table_at(GpuCommandList* list, GpuViewHeap* heap, uint32_t base);
D3D12_COMPARISON_FUNC d3d_compare(uint32_t func, D3D12_COMPARISON_FUNC none);

struct GpuQueryHeap {
    ID3D12QueryHeap* heap;
    uint32_t count;
};

struct GpuRootSignature {
    ID3D12RootSignature* root;
};

struct GpuShader {
    ID3DBlob* code;
};

struct GpuPipeline {
    ID3D12PipelineState* state;
};
// The description Direct3D takes for `desc`, pointing into `inputs` and `names`.
constexpr uint32_t D3D_MAX_SEMANTIC = 64;
D3D12_GRAPHICS_PIPELINE_STATE_DESC d3d_pipeline_desc(const GpuPipelineDesc& desc,
                                                     D3D12_INPUT_ELEMENT_DESC* inputs,
                                                     char (*names)[D3D_MAX_SEMANTIC]);

template <typename T> void d3d_release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}
D3D12_RESOURCE_STATES d3d_state(GpuState state);
// A texture over a resource made elsewhere (a swap chain's buffer), with its view; null on failure.
GpuTexture* d3d_texture_wrap(GpuDevice* device, ID3D12Resource* resource, bool depth);
