// The retire list: destruction deferred to the fence of the frame that last named a resource.
#include "display/renderer/retire.h"

#include <atomic>
#include <cstdio>

#include "gpu/gpu.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kFullLines = 4;
std::atomic<int> g_full_lines{0};

// The list holds untyped pointers, so the kind stored with an entry must match the object's real
// type for these casts to hold.
void destroy(const D3d12Retired& r) {
    switch (r.kind) {
    case D3D12_RETIRE_TEXTURE: gpu_texture_destroy(static_cast<GpuTexture*>(r.object)); break;
    case D3D12_RETIRE_BUFFER: gpu_buffer_destroy(static_cast<GpuBuffer*>(r.object)); break;
    case D3D12_RETIRE_PIPELINE: gpu_pipeline_destroy(static_cast<GpuPipeline*>(r.object)); break;
    case D3D12_RETIRE_SHADER: gpu_shader_destroy(static_cast<GpuShader*>(r.object)); break;
    }
}

// Whether `n` more entries fit; counted and reported as a refusal when not.
bool room(D3d12RetireList* list, uint32_t n) {
    // The count never exceeds D3D12_RETIRE_MAX, so the subtraction cannot wrap.
    if (D3D12_RETIRE_MAX - list->count >= n) return true;
    list->refused++;
    if (report_turn(g_full_lines, kFullLines)) std::printf("[D3D12] retire list full (%u): resource kept\n", D3D12_RETIRE_MAX);
    return false;
}

} // namespace

bool d3d12_retire(D3d12RetireList* list, D3d12RetireKind kind, void* object, uint64_t fence) {
    if (!object) return true;
    if (!room(list, 1)) return false;
    list->entries[list->count++] = {object, kind, fence};
    return true;
}

bool d3d12_retire_texture(D3d12RetireList* list, GpuTexture* texture, GpuBuffer* upload, uint64_t fence) {
    // Room for two is asked once at the start, so neither call below can be refused and leave the
    // pair split.
    if (!room(list, 2)) return false;
    d3d12_retire(list, D3D12_RETIRE_TEXTURE, texture, fence);
    d3d12_retire(list, D3D12_RETIRE_BUFFER, upload, fence);
    return true;
}

// Compacts the list in place and keeps its order. With fences 5, 9, 6 and 6 completed, the first
// and third are destroyed, 9 moves to entry 0 and the count becomes 1. The write index never
// passes the read index, so no unread entry is overwritten.
void d3d12_retire_collect(D3d12RetireList* list, uint64_t completed) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->count; i++) {
        if (list->entries[i].fence <= completed)
            destroy(list->entries[i]);
        else
            list->entries[kept++] = list->entries[i];
    }
    list->count = kept;
}
