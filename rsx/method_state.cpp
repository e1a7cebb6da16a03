/*
 * Carries out the registers that need more than a field store, and passes draws and clears to the
 * back end. rsx_method_apply hands such a method to rsx_method_code, whose switch updates
 * RsxMethodState, writes a guest label or calls a back-end slot. State changes only set dirty
 * words; BEGIN_END with a primitive sends the dirty groups, so it has to come before the draws
 * that depend on them. A state needs rsx_method_state_init before its first method. The back-end
 * table, semaphore offset and reference value are globals shared by all states.
 */
#include "rsx/method_state.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "src/core/memory/vm.h"
#include "src/core/diag/milestone.h"
#include "src/core/process/report_cap.h"

uint32_t rsx_semaphore_offset = 0;
uint32_t rsx_ref_value = 0;

namespace {

constexpr uint32_t kSemaphoreWindow = 0xFFFFFF;
constexpr uint32_t kTextureStride = 32;
constexpr uint32_t kDrawCountShift = 24;
constexpr uint32_t kDrawFirstMask = 0xFFFFFF;
// 2^24 - 1, so that the largest 24-bit depth becomes exactly 1.0.
constexpr double kDepthScale = 16777215.0;
constexpr int kDrawArraysLogs = 32, kDrawIndexedLogs = 8, kClearLogs = 12, kLabelLogs = 8;

// Holds the caller's pointer, not a copy, so the table must stay valid while methods run. The
// acquire loads pair with the release store in rsx_set_backend_ops, so a table filled before that
// call is seen whole.
std::atomic<const RsxBackendOps*> g_ops{nullptr};
std::atomic<int> g_draw_logs{0}, g_indexed_logs{0}, g_clear_logs{0}, g_label_logs{0};

// The back end sees the label's bytes 0 and 2 exchanged.
uint32_t swap_bytes_0_2(uint32_t v) { return (v & 0xFF00FF00) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16); }

void release_label(uint32_t value, uint32_t raw) {
    // Only the low 24 bits of the offset count: 0x01000010 writes at the base plus 0x10.
    uint32_t at = ppu_hle_inject_base + (rsx_semaphore_offset & kSemaphoreWindow);
    vm_write32(at, value);
    if (report_turn(g_label_logs, kLabelLogs))
        std::fprintf(stderr, "[RSX] label write @0x%08X = 0x%08X (sync fence, raw 0x%08X)\n", at, value, raw);
}

// Both levels are needed: begin looks at units only when textures_dirty is set, then binds only
// those with their own word set.
void mark_texture(RsxMethodState* s, RsxTextureRecord* t) {
    t->dirty = 1;
    s->textures_dirty = 1;
}

int fragment_texture(RsxMethodState* s, uint32_t m, uint32_t v) {
    if (m & 3) return -1;
    // Each unit owns eight consecutive words: 0x48 bytes past RSX_TEXTURE is unit 2, word 2, the
    // address in the list below.
    RsxTextureRecord* t = &s->textures[(m - RSX_TEXTURE) / kTextureStride];
    uint32_t* words[] = {&t->offset, &t->format,   &t->address,    &t->control0,
                         &t->control1, &t->filter, &t->image_rect, &t->border_color};
    *words[(m % kTextureStride) / 4] = v;
    mark_texture(s, t);
    return 0;
}

// Vertex units have their control3 where fragment units have control1.
int vertex_texture(RsxMethodState* s, uint32_t m, uint32_t v) {
    if (m & 3) return -1;
    // Vertex units follow the fragment units in the same array, so vertex unit 1 is record
    // RSX_FRAGMENT_UNITS + 1.
    RsxTextureRecord* t = &s->textures[RSX_FRAGMENT_UNITS + (m - RSX_VERTEX_TEXTURE) / kTextureStride];
    uint32_t* words[] = {&t->offset, &t->format,   &t->address,    &t->control0,
                         &t->control3, &t->filter, &t->image_rect, &t->border_color};
    *words[(m % kTextureStride) / 4] = v;
    mark_texture(s, t);
    return 0;
}

// 0x00011832 gives frequency 1, stride 24, size 3 and type 2. Size 0 disables the array.
void vertex_array_format(RsxVertexArray* a, uint32_t v) {
    a->format_raw = v;
    a->stride = (v >> 8) & 0xFF;
    a->size = (v >> 4) & 0xF;
    a->type = v & 0xF;
    a->frequency = v >> 16;
    a->enabled = a->size != 0;
}

void transform_program_word(RsxMethodState* s, uint32_t v) {
    // The cursor alone decides where a word lands, not the method number. A word that would end
    // past the buffer is dropped and the cursor stays put.
    if (s->vp_upload_cursor + 4 > RSX_VP_UCODE_BYTES) return;
    s->vp_ucode[s->vp_upload_cursor / 4] = v;
    s->vp_upload_cursor += 4;
    // A high-water mark: loading again at a lower slot does not shrink it.
    if (s->vp_upload_cursor > s->vp_ucode_bytes) s->vp_ucode_bytes = static_cast<uint32_t>(s->vp_upload_cursor);
    s->vp_changed = 1;
    s->vp_generation++;
}

// BEGIN_END with a primitive: each dirty group to its slot, in table order, then every dirty word
// cleared whether its slot existed or not (a unit's own dirty word only once it went out).
void begin(RsxMethodState* s, uint32_t primitive) {
    s->primitive = primitive;
    s->in_begin = 1;
    s->begin_count++;
    const RsxBackendOps* ops = g_ops.load(std::memory_order_acquire);
    // Leaves before the clears, so the groups stay dirty until a BEGIN_END finds a table.
    if (!ops) return;
    using StateOp = void (*)(void*, const RsxMethodState*);
    // The flags are copied before any slot is called. Depth and stencil share one slot, so either
    // makes it run.
    const struct {
        bool dirty;
        StateOp op;
    } groups[] = {
        {s->surface_dirty != 0, ops->set_render_target},
        {s->viewport_dirty != 0, ops->set_viewport},
        {s->blend_dirty != 0, ops->set_blend},
        {s->depth_dirty || s->stencil_dirty, ops->set_depth_stencil},
        {s->color_mask_dirty != 0, ops->set_color_mask},
        {s->alpha_dirty != 0, ops->set_alpha_test},
        {s->shader_dirty != 0, ops->set_shader},
        {s->vertex_arrays_dirty != 0, ops->set_vertex_attribs},
    };
    for (const auto& g : groups)
        if (g.dirty && g.op) g.op(ops->user_data, s);
    // Without slot 17 the units stay dirty, and so does the group: they go out at the first
    // BEGIN_END of a table that has the slot.
    bool units_kept = s->textures_dirty && !ops->bind_texture;
    if (s->textures_dirty && ops->bind_texture)
        for (uint32_t unit = 0; unit < RSX_FRAGMENT_UNITS; unit++) {
            RsxTextureRecord* t = &s->textures[unit];
            if (!t->dirty) continue;
            ops->bind_texture(ops->user_data, unit, t);
            t->dirty = 0;
        }
    s->surface_dirty = s->viewport_dirty = s->blend_dirty = s->depth_dirty = s->stencil_dirty = 0;
    s->vertex_arrays_dirty = s->color_mask_dirty = s->alpha_dirty = s->shader_dirty = 0;
    s->textures_dirty = units_kept;
}

void draw(RsxMethodState* s, uint32_t m, uint32_t v) {
    // The top byte holds the count less one: 0x05000010 gives first 16 and count 6, and one method
    // covers 1 to 256.
    uint32_t first = v & kDrawFirstMask, count = (v >> kDrawCountShift) + 1;
    const RsxBackendOps* ops = g_ops.load(std::memory_order_acquire);
    if (m == RSX_DRAW_ARRAYS) {
        diag_milestone("rsx:draw_arrays");
        if (report_turn(g_draw_logs, kDrawArraysLogs))
            std::fprintf(stderr, "[RSX] DRAW_ARRAYS prim=%u first=%u count=%u\n", s->primitive, first, count);
        if (ops && ops->draw_arrays) ops->draw_arrays(ops->user_data, s->primitive, first, count);
        return;
    }
    diag_milestone("rsx:draw_indexed");
    if (report_turn(g_indexed_logs, kDrawIndexedLogs))
        std::fprintf(stderr, "[RSX] DRAW_INDEX_ARRAY prim=%u first=%u count=%u idxoff=0x%X dma=0x%X\n", s->primitive,
                     first, count, s->index_array_address, s->index_array_dma);
    if (ops && ops->draw_indexed) ops->draw_indexed(ops->user_data, s->primitive, first, count);
}

void clear(RsxMethodState* s, uint32_t mask) {
    if (report_turn(g_clear_logs, kClearLogs))
        std::fprintf(stderr, "[RSX] CLEAR_SURFACE mask=0x%X color=0x%08X\n", mask, s->color_clear_value);
    const RsxBackendOps* ops = g_ops.load(std::memory_order_acquire);
    if (!ops || !ops->clear) return;
    // Depth is the upper 24 bits and stencil the low byte: 0xFFFFFF80 clears to 1.0 and 0x80.
    float depth = static_cast<float>((s->zstencil_clear_value >> 8) / kDepthScale);
    ops->clear(ops->user_data, mask, s->color_clear_value, depth, s->zstencil_clear_value & 0xFF);
}

} // namespace

// Out of line, so that a field store stays a few instructions wherever the processor is inlined.
int rsx_method_code(RsxMethodState* s, uint32_t m, uint32_t v) {
    // The ranges end at LAST + 3 because their rules let unaligned methods through; the two
    // texture handlers refuse those, the other ranges accept them.
    switch (m) {
    case RSX_SEMAPHORE_OFFSET: rsx_semaphore_offset = v; return 0;
    // The guest gets the exchanged value: 0x11223344 is written as 0x11443322, and the raw one is
    // only logged.
    case RSX_BACKEND_RELEASE: release_label(swap_bytes_0_2(v), v); return 0;
    case RSX_TEXTURE_RELEASE: release_label(v, v); return 0;
    case RSX_TEXTURE ... RSX_TEXTURE_LAST + 3: return fragment_texture(s, m, v);
    case RSX_TEXTURE_CONTROL3 ... RSX_TEXTURE_CONTROL3_LAST + 3:
        s->textures[(m - RSX_TEXTURE_CONTROL3) / 4].control3 = v;
        mark_texture(s, &s->textures[(m - RSX_TEXTURE_CONTROL3) / 4]);
        return 0;
    case RSX_VERTEX_TEXTURE ... RSX_VERTEX_TEXTURE_LAST + 3: return vertex_texture(s, m, v);
    case RSX_VERTEX_ARRAY_FORMAT ... RSX_VERTEX_ARRAY_FORMAT_LAST + 3:
        // The low six bits pick the array, 0x08 being array 2; this relies on the block starting
        // on a 64-byte boundary.
        vertex_array_format(&s->vertex_arrays[(m & 0x3F) / 4], v);
        s->vertex_arrays_dirty = 1;
        return 0;
    case RSX_SHADER_PROGRAM: s->shader_program = v, s->fp_address = v & ~3u, s->shader_dirty = 1; return 0;
    case RSX_TRANSFORM_PROGRAM_LOAD:
        // A slot is 16 bytes, so slot 3 starts at byte 48. The value is widened first, as
        // 0x10000000 * 16 would wrap to 0 in 32 bits.
        s->vp_load = v, s->vp_upload_cursor = uint64_t{v} * 16, s->shader_dirty = 1;
        return 0;
    case RSX_TRANSFORM_PROGRAM_START:
        // Only a different start counts as a changed program; shader_dirty is set either way.
        if (v != s->vp_start) s->vp_changed = 1, s->vp_generation++;
        s->vp_start = v, s->shader_dirty = 1;
        return 0;
    case RSX_TRANSFORM_PROGRAM ... RSX_TRANSFORM_PROGRAM_LAST + 3: transform_program_word(s, v); return 0;
    case RSX_SET_REFERENCE: rsx_ref_value = v; return 0;
    case RSX_BEGIN_END:
        if (v == 0)
            s->in_begin = 0;
        else
            begin(s, v);
        return 0;
    case RSX_DRAW_ARRAYS:
    case RSX_DRAW_INDEX_ARRAY: draw(s, m, v); return 0;
    case RSX_CLEAR_SURFACE: clear(s, v); return 0;
    default: return -1;
    }
}

void rsx_method_state_init(RsxMethodState* s) {
    // Zeroing also leaves the constant range empty and each texture's own dirty word clear.
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->viewport_width = 1280;
    s->viewport_height = 720;
    s->depth_near = 0.0f;
    s->depth_far = 1.0f;
    s->scissor_width = s->scissor_height = 4096;
    s->depth_func = 1;
    s->depth_mask = 1;
    s->stencil_func = 0x207;
    s->stencil_mask = 0xFF;
    s->stencil_op_fail = s->stencil_op_zfail = s->stencil_op_zpass = 0x1E00;
    s->cull_face = 1;
    s->color_mask = 0x01010101;
    s->alpha_func = 0x207;
    for (float* a : s->immediate_attrs) a[3] = 1.0f;
    s->shader_control = 0x40;
    // The first BEGIN_END that finds a table thus sends each group that has a slot, but binds only
    // texture units written since.
    s->surface_dirty = s->viewport_dirty = s->blend_dirty = s->depth_dirty = s->stencil_dirty = 1;
    s->textures_dirty = s->vertex_arrays_dirty = s->color_mask_dirty = s->alpha_dirty = s->shader_dirty = 1;
}

// Null is allowed: begin, draw and clear test for it. Nothing is marked dirty here, so a
// replacement table gets only what is still dirty at the next BEGIN_END.
void rsx_set_backend_ops(const RsxBackendOps* ops) { g_ops.store(ops, std::memory_order_release); }
