#pragma once
// Resources the renderer let go of while a submitted or still open command list may name them:
// each waits here until the fence of the frame that last used it has passed, so replacing one
// never needs a GPU drain in the middle of recording.
#include <cstdint>

// Entries the list holds at most; past them a release is refused and the caller keeps its resource.
constexpr uint32_t D3D12_RETIRE_MAX = 1024;

enum D3d12RetireKind : uint32_t {
    D3D12_RETIRE_TEXTURE,
    D3D12_RETIRE_BUFFER,
    D3D12_RETIRE_PIPELINE,
    D3D12_RETIRE_SHADER,
};

struct D3d12Retired {
    void* object;
    D3d12RetireKind kind;
    uint64_t fence;  // destroyed once the fence has completed this value
};

struct D3d12RetireList {
    D3d12Retired entries[D3D12_RETIRE_MAX];
    uint32_t count;
    uint64_t refused;
};

struct GpuTexture;
struct GpuBuffer;

// False when the list is full. A null object is taken and dropped.
bool d3d12_retire(D3d12RetireList* list, D3d12RetireKind kind, void* object, uint64_t fence);
// A texture and its upload buffer, both or neither: false (nothing taken) when they do not fit.
bool d3d12_retire_texture(D3d12RetireList* list, GpuTexture* texture, GpuBuffer* upload, uint64_t fence);
// Destroys every entry whose fence value is at most `completed`.
void d3d12_retire_collect(D3d12RetireList* list, uint64_t completed);
