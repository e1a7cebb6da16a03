// Direct3D 12's pipeline library: pipelines found by name, stored under it when missing.
#include <cstring>
#include <mutex>

#include "gpu/d3d12/d3d12_internal.h"

// mingw-w64 10 declares ID3D12Device1::CreatePipelineLibrary but not the interface it makes; its
// methods in their documented order.
struct D3dPipelineLibrary : public ID3D12DeviceChild {
    // Calls go through the vtable by position, after the slots inherited from ID3D12DeviceChild.
    // Adding, dropping or reordering a method, even one not called here, would send the later
    // calls to the wrong function.
    virtual HRESULT STDMETHODCALLTYPE StorePipeline(LPCWSTR name, ID3D12PipelineState* pipeline) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadGraphicsPipeline(LPCWSTR name,
                                                           const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc,
                                                           REFIID riid, void** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadComputePipeline(LPCWSTR name,
                                                          const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                                          REFIID riid, void** out) = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetSerializedSize() = 0;
    virtual HRESULT STDMETHODCALLTYPE Serialize(void* data, SIZE_T size) = 0;
};

namespace {

// Passed by hand because D3dPipelineLibrary has no uuid attached for __uuidof to find.
const GUID kLibraryIid = {0xc64226a8, 0x9201, 0x46af, {0xb4, 0xcc, 0x53, 0xfb, 0x9f, 0xf7, 0x41, 0x4f}};

// Counts the terminator, so a name is known by its first 127 characters and must differ from
// others within them.
constexpr uint32_t kMaxName = 128;

} // namespace

struct GpuPipelineLibrary {
    GpuDevice* device;
    D3dPipelineLibrary* library;
    std::vector<uint8_t> bytes; // Direct3D reads the serialised library for the library's whole life
    // Held around loads, stores and serialising, but not while a pipeline is compiled.
    std::mutex lock;
};

GpuPipelineLibrary* gpu_pipeline_library_create(GpuDevice* d, const void* bytes, uint64_t size,
                                                uint32_t* code) {
    ID3D12Device1* device1 = nullptr;
    HRESULT hr = d->device->QueryInterface(__uuidof(ID3D12Device1), reinterpret_cast<void**>(&device1));
    if (FAILED(hr) || !device1) {
        *code = static_cast<uint32_t>(hr);
        return nullptr;
    }
    auto* lib = new GpuPipelineLibrary{d, nullptr, {}, {}};
    // Copied, so the caller may free its bytes after the call.
    if (size)
        lib->bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
    void* made = nullptr;
    // Null with size 0 makes an empty library. Bytes the driver refuses, such as those from
    // another driver version, fail here; the code is passed on and no empty library is tried
    // instead.
    hr = device1->CreatePipelineLibrary(lib->bytes.empty() ? nullptr : lib->bytes.data(), lib->bytes.size(),
                                        kLibraryIid, &made);
    device1->Release();
    if (FAILED(hr) || !made) {
        *code = static_cast<uint32_t>(hr);
        delete lib;
        return nullptr;
    }
    lib->library = static_cast<D3dPipelineLibrary*>(made);
    return lib;
}

void gpu_pipeline_library_destroy(GpuPipelineLibrary* lib) {
    if (!lib) return;
    // Before the delete, because the library still reads from bytes until it is released.
    lib->library->Release();
    delete lib;
}

// Tries the library first and compiles on a miss, then stores the result for next time. The caller
// owns the pipeline either way, and hit tells which way it came.
GpuPipeline* gpu_pipeline_create_in(GpuPipelineLibrary* lib, const GpuPipelineDesc& desc, const char* name,
                                    GpuLibraryHit* hit, uint32_t* code) {
    *hit = GPU_LIBRARY_MISS;
    wchar_t wide[kMaxName];
    uint32_t n = 0;
    // Stops at n = 127 at the latest, leaving room for the terminator. Each byte becomes one wide
    // character; the unsigned cast keeps 0xE9 as 0x00E9 instead of a sign-extended 0xFFE9.
    for (; name && name[n] && n + 1 < kMaxName; n++)
        wide[n] = static_cast<unsigned char>(name[n]);
    wide[n] = 0;
    D3D12_INPUT_ELEMENT_DESC inputs[GPU_MAX_INPUTS]{};
    char names[GPU_MAX_INPUTS][D3D_MAX_SEMANTIC];
    D3D12_GRAPHICS_PIPELINE_STATE_DESC p = d3d_pipeline_desc(desc, inputs, names);
    ID3D12PipelineState* state = nullptr;
    {
        std::lock_guard<std::mutex> hold(lib->lock);
        // Fails for an unknown name and also when the stored pipeline does not match the
        // description.
        if (SUCCEEDED(lib->library->LoadGraphicsPipeline(wide, &p, __uuidof(ID3D12PipelineState),
                                                         reinterpret_cast<void**>(&state)))) {
            *hit = GPU_LIBRARY_HIT;
            return new GpuPipeline{state};
        }
    }
    // Outside the lock, so a slow compile does not hold up other threads' loads.
    HRESULT hr = lib->device->device->CreateGraphicsPipelineState(&p, IID_PPV_ARGS(&state));
    if (FAILED(hr)) {
        *code = static_cast<uint32_t>(hr);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(lib->lock);
    // The result is not needed: the pipeline works whether or not it was stored.
    lib->library->StorePipeline(wide, state); // a name stored by another thread meanwhile stays
    return new GpuPipeline{state};
}

uint64_t gpu_pipeline_library_size(GpuPipelineLibrary* lib) {
    std::lock_guard<std::mutex> hold(lib->lock);
    return lib->library->GetSerializedSize();
}

// Another thread may store a pipeline after the caller asked for the size, so it is read again
// under the same lock. A buffer of 4096 bytes for a library grown to 5000 gives false with nothing
// written.
bool gpu_pipeline_library_serialize(GpuPipelineLibrary* lib, void* out, uint64_t size) {
    std::lock_guard<std::mutex> hold(lib->lock);
    return size >= lib->library->GetSerializedSize() && SUCCEEDED(lib->library->Serialize(out, size));
}
