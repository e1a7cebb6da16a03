#include "live_draw/recording.h"

#include <cstdio>

#include "display/pacing_clock.h"
#include "live_draw/always_left.h"
#include "live_draw/context.h"
#include "live_draw/device_loss.h"
#include "live_draw/frame_number.h"
#include "live_draw/gpu_hold.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/gpu_time.h"
#include "live_draw/render_thread.h"
#include "live_draw/trace_gate.h"
#include "live_draw/vertex_jobs.h"

namespace {

void open_list(LiveDrawContext* c) {
    if (c->recording) return;
    if (c->frames_in_flight > 1) c->set = (c->set + 1) % c->frames_in_flight;
    if (c->set_fence[c->set] != 0) ld_wait_fence(c, c->set_fence[c->set], "begin-recording");
    if (!gpu_list_reset(c->list, c->set)) ld_on_device_lost(c, "Reset", gpu_device_removed_reason(c->device));
    c->recording = true;
    c->list_opens++;
    // The set's last frame is done: its rings are free again.
    for (LdUploadRing& r : c->frame_sets[c->set].rings)
        r.offset = 0;
    ld_gpu_time_frame_start(c);
    ld_gpu_passes_frame_start(c);
}

} // namespace

void ld_begin_recording(LiveDrawContext* c) {
    if (ld_overlap_mode() == 0 || ld_on_render_thread()) {
        open_list(c);
        return;
    }
    // The translation thread: the list is the render thread's until everything handed over ran.
    if (c->translation_open) return;
    ld_direct_enter();
    open_list(c);
    c->translation_open = true;
    ld_direct_leave();
}

namespace {

bool submit(LiveDrawContext* c, LdSubmitReason reason) {
    if (!c->recording) return true;
    // The GPU reads the vertex and index rings: every job writing them is done first. The render
    // thread's submissions come after the flip, which drained on the translating thread.
    if (!ld_on_render_thread()) ld_vertex_jobs_drain();
    // Deferred HUD draws get their places before the GPU reads their constants.
    always_left_place(&always_left_state, &hud_defer_list, &hud_group_table, reason, ld_trace_gate());
    c->recording = false;
    ld_gpu_time_frame_end(c);
    ld_gpu_pass_list_close(&ld_gpu_passes(), c);
    if (!gpu_list_close(c->list)) {
        std::fprintf(stderr, "[d3d-fail] command-list Close hr=0x%08lX frame=%u\n", 0ul, ld_frame_number());
        if (uint32_t r = gpu_device_removed_reason(c->device)) ld_on_device_lost(c, "Close", r);
        ld_note_gpu_result(c, "Close", 0, false);
        return false;
    }
    ld_gpu_hold_submit(c);
    if (!gpu_list_execute(c->device, c->list)) {
        if (uint32_t r = gpu_device_removed_reason(c->device)) ld_on_device_lost(c, "ExecuteCommandLists", r);
        ld_note_gpu_result(c, "ExecuteCommandLists", 0, false);
        return false;
    }
    uint64_t value = c->fence_value + 1;
    if (!gpu_fence_signal(c->device, c->fence, value)) {
        std::fprintf(stderr, "[d3d-fail] queue Signal hr=0x%08lX frame=%u\n", 0ul, ld_frame_number());
        if (uint32_t r = gpu_device_removed_reason(c->device)) ld_on_device_lost(c, "Signal", r);
        ld_note_gpu_result(c, "Signal", 0, false);
        return false;
    }
    c->fence_value = value;
    c->set_fence[c->set] = value;
    ld_gpu_time_submitted(value, reason == LD_SUBMIT_FRAME_END, pacing_counter.now());
    ld_gpu_pass_list_submitted(&ld_gpu_passes(), value);
    // With one frame in flight, and for read-backs, the GPU finishes before recording goes on.
    if (reason != LD_SUBMIT_FRAME_END || c->frames_in_flight == 1) ld_wait_fence(c, value, "flush");
    return true;
}

} // namespace

bool ld_submit_frame(LiveDrawContext* c, LdSubmitReason reason) {
    ld_direct_enter();
    bool ok = submit(c, reason);
    if (!ld_on_render_thread()) c->translation_open = false;
    ld_direct_leave();
    return ok;
}
