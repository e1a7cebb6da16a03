// The record passes of the frame replay. Every pipeline the frame needs is made in the prepass;
// the passes only look them up and draw.
#include "display/renderer/replay.h"

#include <cstring>

#include "display/renderer/gpu_wait.h"
#include "display/renderer/perf.h"
#include "display/renderer/pipeline_choice.h"
#include "display/renderer/record_filters.h"
#include "display/renderer/render_targets.h"
#include "display/renderer/replay_diag.h"
#include "display/renderer/state.h"
#include "display/renderer/subviewport.h"
#include "display/renderer/texture_cache.h"

namespace {

constexpr uint32_t kMvpFloats = 16;
constexpr float kIdentity[kMvpFloats] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Clamping here means a loop over the records never runs past the records array, even when
// record_count is above D3D12_MAX_RECORDS.
uint32_t kept() { return d3d12_backend.record_count < D3D12_MAX_RECORDS ? d3d12_backend.record_count : D3D12_MAX_RECORDS; }

// Walks the VP records, clears included, and asks for a slot for each target they name.
// Host-vertex records are skipped, since host_pass binds no target of its own.
void ensure_targets(D3d12BackendState& b) {
    // Every mark goes before the first slot is ensured, so a mark left by the last frame cannot
    // pass for one of this frame.
    for (D3d12RtSlot& s : b.rt_slots)
        s.used = 0;
    for (uint32_t i = 0; i < kept(); i++) {
        const D3d12DrawRecord& r = b.records[i];
        if (!r.is_vp) continue;
        // The colour target takes pitch 0 and MRT k takes pitch k + 1; all of a record's targets
        // share its size and format.
        if (r.rt) d3d12_rt_slot_ensure(r.rt, r.rt_w, r.rt_h, r.rt_fmt, r.rt_pitch[0]);
        for (uint32_t k = 0; k < 3; k++)
            if (r.mrt[k]) d3d12_rt_slot_ensure(r.mrt[k], r.rt_w, r.rt_h, r.rt_fmt, r.rt_pitch[k + 1]);
    }
}

// Fills the view places of every kept record and has each draw's pipeline made, adding the time
// spent to the perf counters when they are on.
void prepass(D3d12BackendState& b) {
    bool perf = d3d12_perf_on();
    int64_t start = perf ? d3d12_perf_now() : 0;
    d3d12_tex_frame_begin();
    for (uint32_t i = 0; i < kept(); i++) {
        D3d12DrawRecord& r = b.records[i];
        if (!r.is_vp || r.is_clear) {
            // A VP draw's table spans sixteen places, four of its own and twelve of the records
            // after it: record 2 starts at place 40 and reaches place 55, which belongs to record
            // 5. Records that sample nothing therefore still need null views in their places.
            d3d12_tex_null_views(D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * i, D3D12_VIEWS_PER_DRAW);
            continue;
        }
        int64_t views = perf ? d3d12_perf_now() : 0;
        d3d12_tex_write_views(i);
        int64_t pso = perf ? d3d12_perf_now() : 0;
        if (perf) d3d12_perf.srv += pso - views;
        // The returned pipeline is not used here; the call has it made now, so that vp_pass finds
        // it when it asks for the same record.
        d3d12_record_pso(r);
        if (perf) d3d12_perf.pso += d3d12_perf_now() - pso;
    }
    // The last record's table reaches twelve places past its own four. With 5 records kept, its
    // table covers places 48 to 63 and this fills 52 to 63.
    d3d12_tex_null_views(D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * kept(),
                         D3D12_VP_TABLE_VIEWS - D3D12_VIEWS_PER_DRAW);
    if (perf) d3d12_perf.prepass += d3d12_perf_now() - start;
}

// Draws the records that are not VP records, in record order, all with one transform, and sets a
// pipeline or topology just when it changes from the previous draw.
void host_pass(D3d12BackendState& b) {
    if (!b.pso_triangle || !b.record_count) return;
    gpu_set_root_signature(b.list, b.host_root);
    // The low bit of the parity picks the half of the buffer; the start vertices below count from
    // the beginning of that half.
    gpu_set_vertex_buffer(b.list, b.host_vb, uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES, D3D12_HOST_VERTEX_BYTES);
    float mvp[kMvpFloats];
    d3d12_host_mvp(mvp);
    gpu_set_root_constants(b.list, 0, mvp, kMvpFloats);
    if (b.glyph.uploaded && b.views) gpu_set_root_table(b.list, 1, b.views, D3D12_VIEW_GLYPH);
    GpuPipeline* last = nullptr;
    uint32_t topo = UINT32_MAX;
    for (uint32_t i = 0; i < kept(); i++) {
        const D3d12DrawRecord& r = b.records[i];
        if (r.is_vp) continue;
        GpuPipeline* p = d3d12_host_pso(r);
        if (p != last) gpu_set_pipeline(b.list, last = p);
        // Topologies 1 to 5 pass through and any other value, such as 7, becomes 0. The remembered
        // value is the record's own, not the mapped one.
        if (r.topo != topo)
            gpu_set_topology(b.list, static_cast<GpuTopology>((topo = r.topo) >= 1 && r.topo <= 5 ? r.topo : 0));
        gpu_draw(b.list, r.cnt, r.vbofs / D3D12_HOST_VERTEX_BYTES);
    }
}

// The VP pass's bound targets: the colour slot (-1 the back buffer) and MRT slots 1-3 (-1 none).
struct Bound {
    int32_t slots[4];
    // Size of the bound colour target, which d3d12_draw_viewport measures each draw's viewport
    // against.
    uint32_t w, h;
};

// Offset 0 names no target and gives -1: the back buffer in the colour place, nothing in an MRT
// place.
int32_t find_target(uint32_t offset) { return offset ? d3d12_rt_slot_find(offset) : -1; }

// The slot's state is the "before" side of its next transition, so it must be updated together
// with every barrier recorded here or in sample_targets.
GpuTexture* as_target(D3d12BackendState& b, int32_t slot) {
    D3d12RtSlot& s = b.rt_slots[slot];
    if (s.state != GPU_STATE_RENDER_TARGET) gpu_transition(b.list, s.texture, s.state, GPU_STATE_RENDER_TARGET);
    s.state = GPU_STATE_RENDER_TARGET;
    return s.texture;
}

// Rebinds when a record's targets differ from the bound ones: the colour target, then MRT
// targets while they exist, one depth buffer, a whole-target viewport and a cleared depth.
void bind_targets(D3d12BackendState& b, GpuTexture* back, Bound& bound, const D3d12DrawRecord& r,
                  bool drawable) {
    int32_t want[4] = {find_target(r.rt), find_target(r.mrt[0]), find_target(r.mrt[1]), find_target(r.mrt[2])};
    // Unchanged targets stay bound and their depth is kept. With the RT_REBIND switch on, a draw
    // goes through the whole rebinding anyway, depth clear included; a clear record does not.
    if (!std::memcmp(want, bound.slots, sizeof want) && !(d3d12_rt_rebind() && !r.is_clear)) return;
    GpuTexture* targets[GPU_MAX_TARGETS];
    targets[0] = want[0] < 0 ? back : as_target(b, want[0]);
    uint32_t n = 1;
    // Binding stops at the first gap: slots {2, -1, 5, -1} bind slot 2 alone.
    while (n < GPU_MAX_TARGETS && want[n] >= 0) {
        targets[n] = as_target(b, want[n]);
        n++;
    }
    gpu_set_render_targets_n(b.list, targets, n, b.depth);
    bound.w = want[0] < 0 ? b.width : b.rt_slots[want[0]].width;
    bound.h = want[0] < 0 ? b.height : b.rt_slots[want[0]].height;
    gpu_set_viewport(b.list, 0, 0, static_cast<float>(bound.w), static_cast<float>(bound.h));
    // Draws stay inside the colour target (their viewports and scissors do), so the rest of the
    // shared depth buffer is never seen before the next rebinding clears it in turn.
    gpu_clear_dsv_rect(b.list, b.depth, 1.0f, 0, 0, 0, bound.w, bound.h);
    std::memcpy(bound.slots, want, sizeof want);
    // Comes last, so that the diagnostics draw into the new target. They may change the pipeline
    // and the constant view, which vp_pass sets again before its next draw.
    if (want[0] >= 0) d3d12_offscreen_bound(want[0], targets[0], drawable);
}

// Off-screen targets the draw samples become shader resources, unless they are bound as targets.
void sample_targets(D3d12BackendState& b, const Bound& bound, const D3d12DrawRecord& r) {
    for (int32_t s : r.tex_rt) {
        // A slot that is also bound as a target keeps its render-target state, because moving it
        // would break the binding the draw is about to use.
        if (s < 0 || s == bound.slots[0] || s == bound.slots[1] || s == bound.slots[2] || s == bound.slots[3]) continue;
        D3d12RtSlot& slot = b.rt_slots[s];
        if (slot.state != GPU_STATE_PS_RESOURCE) gpu_transition(b.list, slot.texture, slot.state, GPU_STATE_PS_RESOURCE);
        slot.state = GPU_STATE_PS_RESOURCE;
    }
}

// Clears of off-screen targets need no pipeline: they are made even before the VP pipeline is
// ready, when its draws are not.
void vp_pass(D3d12BackendState& b, GpuTexture* back) {
    GpuPipeline* fallback = d3d12_vp_default_pso();
    bool drawable = b.vs.vp_ready && fallback;
    bool any = false;
    // Looks for one record that can be carried out, so that a frame without any leaves the command
    // list untouched.
    for (uint32_t i = 0; i < kept() && !any; i++)
        any = b.records[i].is_vp && (drawable || b.records[i].is_clear);
    if (!any) return;
    uint64_t half = b.vp_parity & 1;
    if (drawable) {
        gpu_set_root_signature(b.list, b.vp_root);
        gpu_set_pipeline(b.list, fallback);
        gpu_set_topology(b.list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(b.list, b.vp_vb, half * D3D12_VP_HALF_BYTES, D3D12_VP_VERTEX_BYTES);
    }
    // Starts out as the frame shell left the list, with the back buffer bound, so a first record
    // for the display causes no rebinding.
    Bound bound{{-1, -1, -1, -1}, b.width, b.height};
    D3d12SubviewPass subview{};
    for (uint32_t i = 0; i < kept(); i++) {
        const D3d12DrawRecord& r = b.records[i];
        if (!r.is_vp || !(drawable || r.is_clear)) continue;
        if (!r.is_clear) d3d12_subview_draw(subview, r, back);
        bind_targets(b, back, bound, r, drawable);
        if (r.is_clear) {
            // The magenta of RT_CLEARDBG replaces the colour of an off-screen colour target only;
            // the back buffer and the MRT targets keep the record's colour.
            bool magenta = bound.slots[0] >= 0 && d3d12_rt_clear_dbg() >= 1;
            gpu_clear_rtv(b.list, bound.slots[0] >= 0 ? b.rt_slots[bound.slots[0]].texture : back,
                          magenta ? D3D12_MAGENTA : r.cc);
            for (uint32_t k = 1; k < 4; k++)
                if (bound.slots[k] >= 0) gpu_clear_rtv(b.list, b.rt_slots[bound.slots[k]].texture, r.cc);
            continue;
        }
        GpuPipeline* p = d3d12_record_pso(r);
        // A record without a pipeline of its own is drawn with the fallback rather than left out.
        gpu_set_pipeline(b.list, p ? p : fallback);
        D3d12Viewport v = d3d12_draw_viewport(r.vp, bound.w, bound.h);
        gpu_set_viewport(b.list, static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.w),
                         static_cast<float>(v.h));
        const uint32_t shown[4] = {v.x, v.y, v.w, v.h};
        d3d12_drawargs(r, bound.slots[0], shown);
        sample_targets(b, bound, r);
        if (b.views) gpu_set_root_table(b.list, 1, b.views, D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * i);
        // Each half holds D3D12_MAX_RECORDS constant slots, so in half 1 a record with cb_slot 3
        // reads slot D3D12_MAX_RECORDS + 3. The vertex and fragment buffers share this index but
        // differ in slot size.
        uint64_t slot_index = half * D3D12_MAX_RECORDS + r.cb_slot;
        gpu_set_root_cbv(b.list, 0, b.vp_cb, slot_index * D3D12_VP_CONST_SLOT_BYTES);
        if (b.fp_cb) gpu_set_root_cbv(b.list, 2, b.fp_cb, slot_index * D3D12_FRAG_CONST_SLOT_BYTES);
        gpu_draw(b.list, r.cnt, r.vbofs / D3D12_VP_VERTEX_BYTES);
    }
    // Gives the back buffer and its full viewport back to whatever is recorded next. Testing slots
    // 0 and 1 is enough, since bind_targets binds slots 2 and 3 only when slot 1 is there.
    if (bound.slots[0] >= 0 || bound.slots[1] >= 0) {
        gpu_set_render_targets(b.list, back, b.depth);
        gpu_set_viewport(b.list, 0, 0, static_cast<float>(b.width), static_cast<float>(b.height));
    }
}

} // namespace

bool d3d12_host_mvp(float mvp[16]) {
    // The identity is written first, so that both ways of returning false leave a usable matrix.
    std::memcpy(mvp, kIdentity, sizeof kIdentity);
    const RsxMethodState* s = d3d12_backend.method_state;
    if (!s) return false;
    float c[kMvpFloats];
    std::memcpy(c, s->constants, sizeof c);
    // Negative zero compares equal to 0 and does not count as set, while a NaN does.
    for (float v : c)
        if (v != 0) {
            std::memcpy(mvp, c, sizeof c);
            return true;
        }
    return false;
}

D3d12Viewport d3d12_draw_viewport(const uint32_t vp[4], uint32_t target_w, uint32_t target_h) {
    // The sums are made in 64 bits because x = 0xFFFFFFFF with w = 2 would wrap to 1 in 32 bits
    // and pass as inside. In a 1280 wide target, x = 640 with w = 640 ends at 1280 and is kept; x
    // = 641 ends at 1281 and gives the whole target.
    uint64_t right = uint64_t{vp[0]} + vp[2], bottom = uint64_t{vp[1]} + vp[3];
    bool own = vp[2] >= 2 && vp[3] >= 2 && static_cast<double>(right) <= target_w + 0.5 &&
               static_cast<double>(bottom) <= target_h + 0.5;
    return own ? D3d12Viewport{vp[0], vp[1], vp[2], vp[3]} : D3d12Viewport{0, 0, target_w, target_h};
}

// The order matters: vp_pass only looks up target slots and binds views, so ensure_targets and
// prepass must have run. The VP draws are recorded after the host-vertex draws and so land on top
// of them.
void d3d12_replay_records(GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    d3d12_glyph_upload();
    d3d12_filter_records();
    ensure_targets(b);
    prepass(b);
    host_pass(b);
    vp_pass(b, back);
}
