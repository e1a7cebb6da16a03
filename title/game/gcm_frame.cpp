// One frame of the title's RSX commands: its scene (surface, viewport, clear, programs, constants,
// texture, the stage and two fighters as quads; with the post option off screen, then copied), its
// display commands, two label releases and a report.
#include "title/game/gcm.h"
#include "title/game/gcm_monitor.h"
#include "title/game/gcm_post.h"
#include "title/game/gcm_scene.h"
#include "title/game/title_flash.h"
#include "title/game/title_fighters.h"
#include "title/game/title_movie_draw.h"

namespace title {

namespace {

constexpr uint32_t kReportIndexShift = 4, kReportTypeShift = 24;

uint32_t label_offset(uint32_t index) {
    return index * 16;
}

// The occlusion report of this frame's slot, then the back end's release of label 1 and the FIFO's
// of label 2, both with the frame number: the FIFO's label comes last, so that once the title sees
// it the frame's report is written too.
void frame_end(GcmCommands& c, uint32_t frame) {
    c.method(TM_GET_REPORT, {kReportZpass << kReportTypeShift | (frame % kGcmReports) << kReportIndexShift});
    c.method(TM_SEMAPHORE_OFFSET, {label_offset(kGcmBackendLabel)});
    c.method(TM_BACKEND_RELEASE, {frame});
    c.method(TM_FIFO_SEMAPHORE_OFFSET, {label_offset(kGcmFifoLabel)});
    c.method(TM_FIFO_SEMAPHORE_RELEASE, {frame});
}

// The context's callback wraps the ring to its start and returns once the RSX has followed.
uint32_t wrap(PpuContext* ctx, uint32_t context) {
    uint32_t begin = vm_read32(context);
    set_gcm_word(GX_WRAPS, gcm_word(GX_WRAPS) + 1);
    ctx->gpr[3] = context;
    ctx->gpr[4] = kGcmRingSlack;
    call_through_opd(ctx, vm_read32(context + 12));
    ctx->gpr[2] = kToc;
    uint32_t current = vm_read32(context + 8);
    uint32_t io_begin = gcm_word(GX_IO_BEGIN);
    // The callback returns once the walker is there; the control register's get follows it.
    if (current == begin && gcm_wait(ctx, [&] { return gcm_get() == io_begin; }))
        set_gcm_word(GX_WRAPS_FOLLOWED, gcm_word(GX_WRAPS_FOLLOWED) + 1);
    return current;
}

} // namespace

void gcm_frame(PpuContext* ctx, uint32_t frame, bool again) {
    gcm_display_frame_begin(ctx, frame);
    // The labels count passes, so a re-simulated pass would wait here behind the last shown
    // frame's flip, which the display holds until its vblank.
    if (frame > 1 && !again) gcm_wait(ctx, [&] { return gcm_label(ctx, kGcmFifoLabel) >= frame - 1; });
    uint32_t context = gcm_word(GX_CONTEXT_PTR);
    uint32_t begin = vm_read32(context), end = vm_read32(context + 4), current = vm_read32(context + 8);
    if (end - current < kGcmRingSlack) current = wrap(ctx, context);
    GcmCommands c{current};
    float fighters[2] = {pad_fighter_x(0), pad_fighter_x(1)};
    if (gcm_post_enabled())
        gcm_post_commands(c, gcm_display_buffer(frame), frame == 1, fighters, flash_clear_colour(frame));
    else
        scene_commands(c, gcm_display_buffer(frame), frame == 1, fighters, flash_clear_colour(frame));
    if (gcm_monitor_enabled()) gcm_monitor_commands(c, gcm_display_buffer(frame));
    movie_draw_commands(c, gcm_display_buffer(frame));
    gcm_display_commands(c, frame);
    frame_end(c, frame);
    vm_write32(context + 8, c.at);
    gcm_set_put(gcm_word(GX_IO_BEGIN) + (c.at - begin));
    gcm_display_frame_end(ctx, frame);
}

} // namespace title
