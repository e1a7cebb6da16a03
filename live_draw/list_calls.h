#pragma once
// The command-list calls the renderer makes, as a table: the direct one calls gpu/ on the real
// list, the recording one writes a packet per call into the render thread's ring, and the replay
// makes the call a packet stands for. A call without a packet (Close through the recording
// table) stops the process: it could only come from a renderer bug.
#include <cstdint>

#include "gpu/gpu.h"
#include "live_draw/packet_ring.h"

enum LdListOpcode : uint32_t {
    LD_OP_TRANSITION = 2,
    LD_OP_END_QUERY = 13,
    LD_OP_COPY_BOX = 3,
    LD_OP_COPY_TEXTURE = 4,
    LD_OP_COPY_TO_BUFFER = 5,
    LD_OP_ROOT_TABLE = 6,
    LD_OP_PIPELINE = 8,
    LD_OP_ROOT_SIGNATURE = 10,
    LD_OP_VIEWPORT = 15,
    LD_OP_SCISSOR = 16,
    LD_OP_TARGETS = 17,
    LD_OP_TOPOLOGY = 20,
    LD_OP_DRAW = 23,
    LD_OP_CLEAR_RTV = 25,
    LD_OP_CLEAR_DSV = 26,
    LD_OP_ROOT_CONSTANTS = 29,
    LD_OP_ROOT_CBV = 33,
    LD_OP_VERTEX_BUFFER = 34,
    LD_OP_INDEX_BUFFER = 35,
    LD_OP_DRAW_INDEXED = 36,
    LD_OP_STENCIL_REF = 37,
    // Not a list call: the Vulkan side reads a view heap's places as the list records, so views the
    // list will read are written on the thread that records it.
    LD_OP_WRITE_VIEW = 32,
};
// Root constants a packet carries at most (the present pass takes 4; a draw's block fits).
constexpr uint32_t LD_MAX_ROOT_CONSTANTS = 64;

struct LdListCalls {
    void (*transition)(GpuCommandList* list, GpuTexture* texture, GpuState from, GpuState to);
    void (*clear_rtv)(GpuCommandList* list, GpuTexture* texture, const float rgba[4]);
    void (*clear_dsv)(GpuCommandList* list, GpuTexture* texture, float depth, uint8_t stencil);
    void (*copy_texture_box)(GpuCommandList* list, GpuTexture* dst, uint32_t dx, uint32_t dy, GpuTexture* src,
                             uint32_t x, uint32_t y, uint32_t w, uint32_t h);
    void (*copy_texture)(GpuCommandList* list, GpuTexture* dst, GpuTexture* src);
    void (*copy_texture_to_buffer)(GpuCommandList* list, GpuTexture* texture, GpuBuffer* buffer,
                                   uint64_t offset, uint32_t pitch);
    void (*set_render_targets)(GpuCommandList* list, GpuTexture* const* colors, uint32_t count,
                               GpuTexture* depth);
    void (*set_root_signature)(GpuCommandList* list, GpuRootSignature* root);
    void (*set_root_table)(GpuCommandList* list, uint32_t param, GpuViewHeap* heap, uint32_t base);
    void (*set_root_constants)(GpuCommandList* list, uint32_t param, const void* values, uint32_t count);
    void (*set_pipeline)(GpuCommandList* list, GpuPipeline* pipeline);
    void (*set_viewport)(GpuCommandList* list, float x, float y, float w, float h);
    void (*set_scissor)(GpuCommandList* list, int32_t x, int32_t y, uint32_t w, uint32_t h);
    void (*set_topology)(GpuCommandList* list, GpuTopology topology);
    void (*draw)(GpuCommandList* list, uint32_t vertices, uint32_t first);
    bool (*close)(GpuCommandList* list);
    void (*write_view)(GpuCommandList* list, GpuViewHeap* heap, uint32_t index, const GpuView& view);
    void (*set_root_cbv)(GpuCommandList* list, uint32_t param, GpuBuffer* buffer, uint64_t offset);
    void (*set_vertex_buffer)(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, uint32_t stride);
    void (*set_index_buffer)(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, GpuIndexFormat format);
    void (*draw_indexed)(GpuCommandList* list, uint32_t indices, uint32_t first, int32_t base_vertex);
    void (*set_stencil_ref)(GpuCommandList* list, uint32_t ref);
    void (*timestamp)(GpuCommandList* list, GpuQueryHeap* heap, uint32_t index);
};
extern const LdListCalls ld_direct_calls;
extern const LdListCalls ld_recording_calls;

// The ring the recording table writes into (the render thread's).
void ld_set_recording_ring(LdPacketRing* ring);
// Replays one packet on `list` (the consumer's callback takes the list as its context).
void ld_replay_packet(void* list, uint32_t opcode, const uint8_t* payload, uint32_t payload_bytes);
[[noreturn]] void ld_record_unknown_call();
