// A DXGI flip-model swap chain on the window, or, off screen, back buffers of our own.
#include "gpu/d3d12/d3d12_internal.h"

struct GpuSwapChain {
    IDXGISwapChain3* chain;  // null off screen
    std::vector<GpuTexture*> buffers;
    uint32_t index;
};

GpuSwapChain* gpu_swapchain_create(GpuDevice* d, uintptr_t window, uint32_t width, uint32_t height, uint32_t buffers,
                                   uint32_t* code) {
    auto* s = new GpuSwapChain{nullptr, {}, 0};
    if (!window) {
        for (uint32_t i = 0; i < buffers; i++) {
            GpuTexture* t = gpu_texture_create(d, GPU_FORMAT_RGBA8, width, height, GPU_USAGE_RENDER_TARGET,
                                               GPU_STATE_PRESENT);
            if (!t) {
                *code = static_cast<uint32_t>(E_OUTOFMEMORY);
                gpu_swapchain_destroy(s);
                return nullptr;
            }
            s->buffers.push_back(t);
        }
        return s;
    }
    HWND hwnd = reinterpret_cast<HWND>(window);
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = buffers;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    IDXGISwapChain1* one = nullptr;
    HRESULT hr = d->factory->factory->CreateSwapChainForHwnd(d->queue, hwnd, &desc, nullptr, nullptr, &one);
    if (FAILED(hr)) {
        *code = static_cast<uint32_t>(hr);
        delete s;
        return nullptr;
    }
    d->factory->factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
    hr = one->QueryInterface(IID_PPV_ARGS(&s->chain));
    one->Release();
    for (uint32_t i = 0; SUCCEEDED(hr) && i < buffers; i++) {
        ID3D12Resource* r = nullptr;
        hr = s->chain->GetBuffer(i, IID_PPV_ARGS(&r));
        GpuTexture* t = SUCCEEDED(hr) ? d3d_texture_wrap(d, r, false) : nullptr;
        if (!t) {
            d3d_release(r);
            hr = FAILED(hr) ? hr : E_FAIL;
            break;
        }
        s->buffers.push_back(t);
    }
    if (FAILED(hr)) {
        *code = static_cast<uint32_t>(hr);
        gpu_swapchain_destroy(s);
        return nullptr;
    }
    s->index = s->chain->GetCurrentBackBufferIndex();
    return s;
}

void gpu_swapchain_destroy(GpuSwapChain* s) {
    if (!s) return;
    for (GpuTexture* t : s->buffers)
        gpu_texture_destroy(t);
    d3d_release(s->chain);
    delete s;
}

GpuTexture* gpu_swapchain_buffer(GpuSwapChain* s, uint32_t index) {
    return index < s->buffers.size() ? s->buffers[index] : nullptr;
}

uint32_t gpu_swapchain_index(GpuSwapChain* s) { return s->index; }

bool gpu_swapchain_present(GpuDevice* d, GpuSwapChain* s, uint32_t interval) {
    if (!s->chain) {
        s->index = (s->index + 1) % s->buffers.size();
        return gpu_device_removed_reason(d) == 0;
    }
    HRESULT hr = s->chain->Present(interval, 0);
    s->index = s->chain->GetCurrentBackBufferIndex();
    return hr != DXGI_ERROR_DEVICE_REMOVED && hr != DXGI_ERROR_DEVICE_RESET;
}
