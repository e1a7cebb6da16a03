// Factory, adapters, device with its direct queue, fences and the info queue's messages.
#include <cstdio>

#include "gpu/d3d12/d3d12_internal.h"

namespace {

// Picks a graphics card, opens a Direct3D 12 device on it with one direct queue, and reports the
// device's health. A factory is made once per debug setting and handed out again on later calls;
// adapters are listed from it, and a device keeps a pointer to it. Fences tie the queue to the
// CPU: either side signals a value, and a wait compares against it. Loss shows in the removed
// reason, which gpu_fence_wait also consults, so a lost device ends a wait as GPU_WAIT_LOST.
IDXGIAdapter1* adapter_at(GpuFactory* f, uint32_t index, bool low_power) {
    IDXGIFactory6* f6 = nullptr;
    if (FAILED(f->factory->QueryInterface(IID_PPV_ARGS(&f6)))) return nullptr;
    IDXGIAdapter1* a = nullptr;
    DXGI_GPU_PREFERENCE pref =
        low_power ? DXGI_GPU_PREFERENCE_MINIMUM_POWER : DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE;
    // Index 0 is the best match for the preference; an index past the last adapter fails, so
    // counting up until null lists them all.
    if (FAILED(f6->EnumAdapterByGpuPreference(index, pref, IID_PPV_ARGS(&a)))) a = nullptr;
    f6->Release();
    return a;
}

} // namespace

GpuFactory* gpu_factory_create(bool debug, bool* debug_on, uint32_t* code) {
    // Slot 0 is for no debug layer, slot 1 for one asked for. Callers share the pointer, so none
    // of them may delete it.
    static GpuFactory* made[2];
    static bool layered[2];
    if (made[debug]) {
        if (debug_on) *debug_on = layered[debug];
        return made[debug];
    }
    bool on = false;
    // The layer must be on before a device exists, as enabling it later removes the device.
    // Failing to get it is not fatal: the factory is still made and debug_on says false.
    if (debug) {
        ID3D12Debug* d = nullptr;
        HRESULT hr = D3D12GetDebugInterface(IID_PPV_ARGS(&d));
        if (SUCCEEDED(hr)) {
            d->EnableDebugLayer();
            d->Release();
            on = true;
        } else {
            *code = d3d12_code(hr);
        }
    }
    IDXGIFactory4* factory = nullptr;
    HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) {
        *code = d3d12_code(hr);
        return nullptr;
    }
    if (debug_on) *debug_on = on;
    made[debug] = new GpuFactory{factory, on};
    layered[debug] = on;
    return made[debug];
}

bool gpu_factory_adapter(GpuFactory* f, uint32_t index, bool low_power, GpuAdapterInfo* out) {
    IDXGIAdapter1* a = adapter_at(f, index, low_power);
    if (!a) return false;
    DXGI_ADAPTER_DESC1 d{};
    a->GetDesc1(&d);
    a->Release();
    *out = {};
    // The size leaves out the last byte, which the zeroing above keeps at 0, so the name stays
    // terminated.
    WideCharToMultiByte(CP_UTF8, 0, d.Description, -1, out->name, sizeof out->name - 1, nullptr, nullptr);
    out->dedicated_memory = d.DedicatedVideoMemory;
    out->software = (d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
    out->vendor = d.VendorId;
    return true;
}

GpuDevice* gpu_device_create(GpuFactory* f, int32_t index, bool low_power, uint32_t* code) {
    IDXGIAdapter1* a = index < 0 ? nullptr : adapter_at(f, static_cast<uint32_t>(index), low_power);
    ID3D12Device* device = nullptr;
    // A null adapter, as a negative index gives, means the system's default one.
    HRESULT hr = D3D12CreateDevice(a, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device));
    d3d_release(a);
    if (FAILED(hr)) {
        *code = d3d12_code(hr);
        return nullptr;
    }
    D3D12_COMMAND_QUEUE_DESC q{};
    q.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ID3D12CommandQueue* queue = nullptr;
    hr = device->CreateCommandQueue(&q, IID_PPV_ARGS(&queue));
    if (FAILED(hr)) {
        *code = d3d12_code(hr);
        device->Release();
        return nullptr;
    }
    auto* d = new GpuDevice{f, device, queue, nullptr, 0, 0, false};
    // Here debug means the layer really came on, not that it was asked for.
    if (f->debug && FAILED(device->QueryInterface(IID_PPV_ARGS(&d->info)))) d->info = nullptr;
    d->rtv_step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    d->dsv_step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);
    return d;
}

uint32_t gpu_device_binding_tier(GpuDevice* d) {
    D3D12_FEATURE_DATA_D3D12_OPTIONS o{};
    if (FAILED(d->device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &o, sizeof o))) return 0;
    return static_cast<uint32_t>(o.ResourceBindingTier);
}

void gpu_device_destroy(GpuDevice* d) {
    if (!d) return;
    d3d_release(d->info);
    d3d_release(d->queue);
    d3d_release(d->device);
    delete d;
}

// Empties the store after passing it on, so the next call reports new messages. A null sink still
// counts and clears. The text lives for the callback alone, since its buffer goes after each
// round.
uint32_t gpu_device_messages(GpuDevice* d, void (*sink)(void*, const char*), void* context) {
    if (!d->info) return 0;
    UINT64 n = d->info->GetNumStoredMessages();
    for (UINT64 i = 0; i < n && sink; i++) {
        SIZE_T bytes = 0;
        // A null buffer asks for the length, which varies because the text is stored with the
        // struct.
        d->info->GetMessage(i, nullptr, &bytes);
        std::vector<char> raw(bytes);
        auto* m = reinterpret_cast<D3D12_MESSAGE*>(raw.data());
        if (bytes && SUCCEEDED(d->info->GetMessage(i, m, &bytes))) sink(context, m->pDescription);
    }
    d->info->ClearStoredMessages();
    return static_cast<uint32_t>(n);
}

// 0 is S_OK, a working device. The test flag changes this report alone; the real device keeps
// running.
uint32_t gpu_device_removed_reason(GpuDevice* d) {
    if (d->removed_for_test) return d3d12_code(DXGI_ERROR_DEVICE_REMOVED);
    return d3d12_code(d->device->GetDeviceRemovedReason());
}

bool gpu_device_remove_for_test(GpuDevice* d) {
    d->removed_for_test = true;
    return true;
}

namespace {
struct LossText {
    HRESULT code;
    const char* text;
};
const LossText kLossTexts[] = {
    {E_OUTOFMEMORY, "E_OUTOFMEMORY: out of video memory"},
    {DXGI_ERROR_DEVICE_REMOVED,
     "DXGI_ERROR_DEVICE_REMOVED: the graphics card was removed, or its driver was updated or restarted"},
    {DXGI_ERROR_DEVICE_HUNG, "DXGI_ERROR_DEVICE_HUNG: the graphics card stopped responding"},
    {DXGI_ERROR_DEVICE_RESET, "DXGI_ERROR_DEVICE_RESET: the graphics card was reset"},
    {DXGI_ERROR_DRIVER_INTERNAL_ERROR, "DXGI_ERROR_DRIVER_INTERNAL_ERROR: the graphics driver failed"},
};
} // namespace

const char* gpu_loss_text(uint32_t code) {
    for (const LossText& t : kLossTexts)
        if (d3d12_code(t.code) == code) return t.text;
    return nullptr;
}

// The same for each device, since feature level 11_0, the least gpu_device_create accepts,
// guarantees it.
uint32_t gpu_device_max_texture_side(GpuDevice*) {
    return D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION;
}

const char* gpu_api_name() {
    return "Direct3D 12";
}

void gpu_factory_failure(uint32_t code, char* out, uint32_t size) {
    std::snprintf(out, size, "CreateDXGIFactory1 failed (0x%08lX)", static_cast<unsigned long>(code));
}

GpuFence* gpu_fence_create(GpuDevice* d, uint64_t initial) {
    ID3D12Fence* fence = nullptr;
    if (FAILED(d->device->CreateFence(initial, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)))) return nullptr;
    // Auto-reset: a satisfied wait clears the event, leaving it ready for the next one.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        fence->Release();
        return nullptr;
    }
    return new GpuFence{d, fence, event};
}

void gpu_fence_destroy(GpuFence* f) {
    if (!f) return;
    CloseHandle(f->event);
    f->fence->Release();
    delete f;
}

// Queued behind the work already submitted, so the value is reached when the GPU gets there, not
// on return.
bool gpu_fence_signal(GpuDevice* d, GpuFence* f, uint64_t value) {
    return SUCCEEDED(d->queue->Signal(f->fence, value));
}

bool gpu_queue_wait(GpuDevice* d, GpuFence* f, uint64_t value) {
    return SUCCEEDED(d->queue->Wait(f->fence, value));
}

bool gpu_fence_signal_cpu(GpuFence* f, uint64_t value) {
    return SUCCEEDED(f->fence->Signal(value));
}

uint64_t gpu_fence_completed(GpuFence* f) {
    uint64_t v = f->fence->GetCompletedValue();
    return v == UINT64_MAX ? 0 : v; // all ones: the device is gone
}

GpuWait gpu_fence_wait(GpuFence* f, uint64_t value, uint32_t timeout_ms) {
    // A removed device sets its fences to all ones, which passes any comparison, so the value is
    // looked at again. Waiting for 5 with 7 completed is done; with all ones it is lost.
    if (f->fence->GetCompletedValue() >= value)
        return f->fence->GetCompletedValue() == UINT64_MAX ? GPU_WAIT_LOST : GPU_WAIT_DONE;
    if (FAILED(f->fence->SetEventOnCompletion(value, f->event))) return GPU_WAIT_LOST;
    DWORD r = WaitForSingleObject(f->event, timeout_ms);
    // Checked before the wait's result, because removal also sets the event and would look like
    // success.
    if (gpu_device_removed_reason(f->device) != 0) return GPU_WAIT_LOST;
    return r == WAIT_OBJECT_0 ? GPU_WAIT_DONE : GPU_WAIT_TIMED_OUT;
}
