/*
 * Lets the same renderer code either drive a command list at once or have its calls carried out
 * later, by choosing one of two function tables. The recording functions ignore their list
 * argument, pack the other arguments into a small struct and publish it to the shared ring under
 * an opcode. The replay switches on that opcode, copies the same struct back out and makes the
 * call on the list it was given. Writer and reader share no type information beyond the opcode, so
 * a payload struct must change on both sides together.
 */
#include "live_draw/list_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Must be set before the first call through the recording table; the recorders use it without a
// check.
LdPacketRing* g_ring = nullptr;

// Payloads are copied byte for byte, so they hold plain values and raw pointers. No reference is
// taken here: whatever a packet points to has to outlive its replay.
struct Transition {
    GpuTexture* texture;
    GpuState from, to;
};
struct Clear {
    GpuTexture* texture;
    // The colour is held by value because the caller's array may be gone by the time the packet is
    // replayed.
    float rgba[4];
};
struct ClearDepth {
    GpuTexture* texture;
    float depth;
    uint32_t stencil;
};
struct CopyBox {
    GpuTexture *dst, *src;
    uint32_t dx, dy, x, y, w, h;
};
struct WriteView {
    GpuViewHeap* heap;
    uint32_t index;
    // A copy of the view description, not the caller's reference, for the same reason.
    GpuView view;
};
struct CopyToBuffer {
    GpuTexture* texture;
    GpuBuffer* buffer;
    uint64_t offset;
    uint32_t pitch;
};
// The whole colour array travels whatever the count; entries past `count` stay null.
struct Targets {
    uint32_t count;
    GpuTexture* colors[GPU_MAX_TARGETS];
    GpuTexture* depth;
};
struct TexturePair {
    GpuTexture *dst, *src;
};
struct RootTable {
    GpuViewHeap* heap;
    uint32_t param, base;
};
// The replay reads this one by offset: param and count are the first two words and the values
// start at byte 8. Keep that layout, since packets are cut short after the last used value.
struct RootConstants {
    uint32_t param, count;
    uint32_t values[LD_MAX_ROOT_CONSTANTS];
};
struct Viewport {
    float x, y, w, h;
};
struct Scissor {
    int32_t x, y;
    uint32_t w, h;
};
struct Draw {
    uint32_t vertices, first;
};
// A root buffer, a vertex buffer (`extra` its stride) or an index buffer (`extra` its format).
struct BufferAt {
    GpuBuffer* buffer;
    uint64_t offset;
    uint32_t param, extra;
};
struct DrawIndexed {
    uint32_t indices, first;
    int32_t base_vertex;
};
struct EndQuery {
    GpuQueryHeap* heap;
    uint32_t index;
};

// Reserves room in the ring, copies the payload in, then publishes; publishing has to come last so
// that the packet is complete when it is handed over. `bytes` may be less than the struct for a
// packet with a variable tail, but never more, as the copy reads from `args`.
template <typename T> void record(uint32_t opcode, const T& args, uint32_t bytes = sizeof(T)) {
    void* p = ld_ring_reserve(g_ring, opcode, bytes);
    std::memcpy(p, &args, bytes);
    ld_ring_publish(g_ring, false);
}
// The payload is the pointer value itself, not what it points to, and the replay reads it back as
// a pointer of the real type.
void record_pointer(uint32_t opcode, const void* pointer) {
    record(opcode, pointer);
}

void rec_transition(GpuCommandList*, GpuTexture* t, GpuState from, GpuState to) {
    record(LD_OP_TRANSITION, Transition{t, from, to});
}
void rec_clear_rtv(GpuCommandList*, GpuTexture* t, const float rgba[4]) {
    Clear c{t, {rgba[0], rgba[1], rgba[2], rgba[3]}};
    record(LD_OP_CLEAR_RTV, c);
}
// The stencil byte is widened to 32 bits in the packet and narrowed again at replay, which loses
// nothing.
void rec_clear_dsv(GpuCommandList*, GpuTexture* t, float depth, uint8_t stencil) {
    record(LD_OP_CLEAR_DSV, ClearDepth{t, depth, stencil});
}
void rec_copy_box(GpuCommandList*, GpuTexture* dst, uint32_t dx, uint32_t dy, GpuTexture* src, uint32_t x,
                  uint32_t y, uint32_t w, uint32_t h) {
    record(LD_OP_COPY_BOX, CopyBox{dst, src, dx, dy, x, y, w, h});
}
void rec_copy_texture(GpuCommandList*, GpuTexture* dst, GpuTexture* src) {
    record(LD_OP_COPY_TEXTURE, TexturePair{dst, src});
}
void rec_copy_to_buffer(GpuCommandList*, GpuTexture* t, GpuBuffer* b, uint64_t offset, uint32_t pitch) {
    record(LD_OP_COPY_TO_BUFFER, CopyToBuffer{t, b, offset, pitch});
}
void rec_targets(GpuCommandList*, GpuTexture* const* colors, uint32_t count, GpuTexture* depth) {
    // Checked before the loop, which would otherwise write past the fixed array. The handler does
    // not return, so no packet is made.
    if (count > GPU_MAX_TARGETS) ld_record_unknown_call();
    Targets t{count, {}, depth};
    for (uint32_t i = 0; i < count; i++)
        t.colors[i] = colors[i];
    record(LD_OP_TARGETS, t);
}
void rec_root_signature(GpuCommandList*, GpuRootSignature* root) {
    record_pointer(LD_OP_ROOT_SIGNATURE, root);
}
void rec_root_table(GpuCommandList*, uint32_t param, GpuViewHeap* heap, uint32_t base) {
    record(LD_OP_ROOT_TABLE, RootTable{heap, param, base});
}
void rec_root_constants(GpuCommandList*, uint32_t param, const void* values, uint32_t count) {
    // Counts past the packet's room come from a caller's bug: the call without a packet.
    if (count > LD_MAX_ROOT_CONSTANTS) ld_record_unknown_call();
    RootConstants r{param, count, {}};
    std::memcpy(r.values, values, count * sizeof(uint32_t));
    // Only the header and the used values are sent: 4 constants take 8 + 16 = 24 bytes, where the
    // full struct takes 264.
    record(LD_OP_ROOT_CONSTANTS, r, static_cast<uint32_t>(2 * sizeof(uint32_t) + count * sizeof(uint32_t)));
}
void rec_pipeline(GpuCommandList*, GpuPipeline* p) {
    record_pointer(LD_OP_PIPELINE, p);
}
void rec_viewport(GpuCommandList*, float x, float y, float w, float h) {
    record(LD_OP_VIEWPORT, Viewport{x, y, w, h});
}
void rec_scissor(GpuCommandList*, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    record(LD_OP_SCISSOR, Scissor{x, y, w, h});
}
void rec_topology(GpuCommandList*, GpuTopology t) {
    // Stored as a plain 32-bit word; the replay reads the same width and casts it back.
    record(LD_OP_TOPOLOGY, static_cast<uint32_t>(t));
}
void rec_draw(GpuCommandList*, uint32_t vertices, uint32_t first) {
    record(LD_OP_DRAW, Draw{vertices, first});
}
// Closing cannot be deferred through this table. There is no return value because the handler
// never comes back.
bool rec_close(GpuCommandList*) {
    ld_record_unknown_call();
}
void rec_root_cbv(GpuCommandList*, uint32_t param, GpuBuffer* b, uint64_t offset) {
    record(LD_OP_ROOT_CBV, BufferAt{b, offset, param, 0});
}
// Shares its struct with the root and index buffers; param is unused here and the stride goes into
// `extra`.
void rec_vertex_buffer(GpuCommandList*, GpuBuffer* b, uint64_t offset, uint32_t stride) {
    record(LD_OP_VERTEX_BUFFER, BufferAt{b, offset, 0, stride});
}
void rec_index_buffer(GpuCommandList*, GpuBuffer* b, uint64_t offset, GpuIndexFormat format) {
    record(LD_OP_INDEX_BUFFER, BufferAt{b, offset, 0, static_cast<uint32_t>(format)});
}
void rec_draw_indexed(GpuCommandList*, uint32_t indices, uint32_t first, int32_t base_vertex) {
    record(LD_OP_DRAW_INDEXED, DrawIndexed{indices, first, base_vertex});
}
void rec_stencil_ref(GpuCommandList*, uint32_t ref) {
    record(LD_OP_STENCIL_REF, ref);
}
// The query index is fixed when the call is recorded, while the timestamp is written into the list
// only at replay.
void rec_timestamp(GpuCommandList*, GpuQueryHeap* heap, uint32_t index) {
    record(LD_OP_END_QUERY, EndQuery{heap, index});
}
void rec_write_view(GpuCommandList*, GpuViewHeap* heap, uint32_t index, const GpuView& view) {
    record(LD_OP_WRITE_VIEW, WriteView{heap, index, view});
}
// Adapts gpu_write_view, which takes no list, to the signature the table needs.
void direct_write_view(GpuCommandList*, GpuViewHeap* heap, uint32_t index, const GpuView& view) {
    gpu_write_view(heap, index, view);
}

// Copies the bytes into a real object instead of casting the pointer, so the payload needs no
// particular alignment. T must be the type that was recorded under the opcode, as nothing checks
// it.
template <typename T> T args_of(const uint8_t* payload) {
    T t;
    std::memcpy(&t, payload, sizeof t);
    return t;
}

} // namespace

// Filled by position, so the entries must follow the member order of LdListCalls. A new member
// needs an entry at the same place in both tables.
const LdListCalls ld_direct_calls = {
    gpu_transition,           gpu_clear_rtv,          gpu_clear_dsv,
    gpu_copy_texture_box_to,  gpu_copy_texture,       gpu_copy_texture_to_buffer,
    gpu_set_render_targets_n, gpu_set_root_signature, gpu_set_root_table,
    gpu_set_root_constants,   gpu_set_pipeline,       gpu_set_viewport,
    gpu_set_scissor,          gpu_set_topology,       gpu_draw,
    gpu_list_close,           direct_write_view,      gpu_set_root_cbv,
    gpu_set_vertex_buffer,    gpu_set_index_buffer,   gpu_draw_indexed,
    gpu_set_stencil_ref,      gpu_timestamp,
};

// Same order as the direct table, one recorder for each call.
const LdListCalls ld_recording_calls = {
    rec_transition,     rec_clear_rtv,   rec_clear_dsv,      rec_copy_box,      rec_copy_texture,
    rec_copy_to_buffer, rec_targets,     rec_root_signature, rec_root_table,    rec_root_constants,
    rec_pipeline,       rec_viewport,    rec_scissor,        rec_topology,      rec_draw,
    rec_close,          rec_write_view,  rec_root_cbv,       rec_vertex_buffer, rec_index_buffer,
    rec_draw_indexed,   rec_stencil_ref, rec_timestamp,
};

void ld_set_recording_ring(LdPacketRing* ring) {
    g_ring = ring;
}

// The last stop for calls that cannot be recorded, including counts beyond a packet's room. Going
// on would leave the list missing a call, so the process ends.
void ld_record_unknown_call() {
    std::fprintf(
        stderr, "[xlat-overlap] a command-list call the recorder does not know: stopping (RSX_XLAT_OVERLAP=1 "
                "records on the translation thread)\n");
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// Makes one call per packet, so the list sees the calls in the order packets are handed in.
// `context` has to be the list being recorded. An opcode without a case is passed over and makes
// no call.
void ld_replay_packet(void* context, uint32_t opcode, const uint8_t* p, uint32_t) {
    auto* l = static_cast<GpuCommandList*>(context);
    switch (opcode) {
    case LD_OP_TRANSITION: {
        auto a = args_of<Transition>(p);
        gpu_transition(l, a.texture, a.from, a.to);
        break;
    }
    case LD_OP_CLEAR_RTV: {
        auto a = args_of<Clear>(p);
        gpu_clear_rtv(l, a.texture, a.rgba);
        break;
    }
    case LD_OP_CLEAR_DSV: {
        auto a = args_of<ClearDepth>(p);
        gpu_clear_dsv(l, a.texture, a.depth, static_cast<uint8_t>(a.stencil));
        break;
    }
    case LD_OP_COPY_BOX: {
        auto a = args_of<CopyBox>(p);
        gpu_copy_texture_box_to(l, a.dst, a.dx, a.dy, a.src, a.x, a.y, a.w, a.h);
        break;
    }
    case LD_OP_WRITE_VIEW: {
        auto a = args_of<WriteView>(p);
        // Touches the heap and not the list, yet it goes through the ring to keep its place: the
        // view is written before later packets that draw with it.
        gpu_write_view(a.heap, a.index, a.view);
        break;
    }
    case LD_OP_COPY_TEXTURE: {
        auto a = args_of<TexturePair>(p);
        gpu_copy_texture(l, a.dst, a.src);
        break;
    }
    case LD_OP_COPY_TO_BUFFER: {
        auto a = args_of<CopyToBuffer>(p);
        gpu_copy_texture_to_buffer(l, a.texture, a.buffer, a.offset, a.pitch);
        break;
    }
    case LD_OP_TARGETS: {
        auto a = args_of<Targets>(p);
        // The colour array passed on lives in the local copy, so the pointer is good only during
        // this call.
        gpu_set_render_targets_n(l, a.colors, a.count, a.depth);
        break;
    }
    case LD_OP_ROOT_SIGNATURE:
        gpu_set_root_signature(l, args_of<GpuRootSignature*>(p));
        break;
    case LD_OP_ROOT_TABLE: {
        auto a = args_of<RootTable>(p);
        gpu_set_root_table(l, a.param, a.heap, a.base);
        break;
    }
    case LD_OP_ROOT_CONSTANTS: {
        // Not read through args_of: the packet may be shorter than RootConstants, and copying the
        // full struct would read past its end. The values are passed straight from the payload,
        // with head[0] the parameter and head[1] the count.
        uint32_t head[2];
        std::memcpy(head, p, sizeof head);
        gpu_set_root_constants(l, head[0], p + sizeof head, head[1]);
        break;
    }
    case LD_OP_PIPELINE:
        gpu_set_pipeline(l, args_of<GpuPipeline*>(p));
        break;
    case LD_OP_VIEWPORT: {
        auto a = args_of<Viewport>(p);
        gpu_set_viewport(l, a.x, a.y, a.w, a.h);
        break;
    }
    case LD_OP_SCISSOR: {
        auto a = args_of<Scissor>(p);
        gpu_set_scissor(l, a.x, a.y, a.w, a.h);
        break;
    }
    case LD_OP_TOPOLOGY:
        gpu_set_topology(l, static_cast<GpuTopology>(args_of<uint32_t>(p)));
        break;
    case LD_OP_DRAW: {
        auto a = args_of<Draw>(p);
        gpu_draw(l, a.vertices, a.first);
        break;
    }
    case LD_OP_ROOT_CBV: {
        auto a = args_of<BufferAt>(p);
        gpu_set_root_cbv(l, a.param, a.buffer, a.offset);
        break;
    }
    case LD_OP_VERTEX_BUFFER: {
        auto a = args_of<BufferAt>(p);
        // `extra` is the stride here; in the index buffer case below it is the format.
        gpu_set_vertex_buffer(l, a.buffer, a.offset, a.extra);
        break;
    }
    case LD_OP_INDEX_BUFFER: {
        auto a = args_of<BufferAt>(p);
        gpu_set_index_buffer(l, a.buffer, a.offset, static_cast<GpuIndexFormat>(a.extra));
        break;
    }
    case LD_OP_DRAW_INDEXED: {
        auto a = args_of<DrawIndexed>(p);
        gpu_draw_indexed(l, a.indices, a.first, a.base_vertex);
        break;
    }
    case LD_OP_STENCIL_REF:
        gpu_set_stencil_ref(l, args_of<uint32_t>(p));
        break;
    case LD_OP_END_QUERY: {
        auto a = args_of<EndQuery>(p);
        gpu_timestamp(l, a.heap, a.index);
        break;
    }
    default:
        break;
    }
}
