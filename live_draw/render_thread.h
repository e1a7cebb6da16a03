#pragma once
// The render thread: with RSX_XLAT_OVERLAP 1 the present, with 2 (the default) also the
// command-list calls of the translation thread, go through the packet ring to the "rsx-render"
// thread, so that the game's next frame overlaps them. 0: no thread, all on the translation thread.
#include <cstdint>

#include "display/pacing_clock.h"
#include "live_draw/list_calls.h"

struct LiveDrawContext;
// Once, at the end of bring-up; later calls answer the mode.
uint32_t ld_overlap_init(LiveDrawContext* c);
uint32_t ld_overlap_mode();
bool ld_on_render_thread();
int64_t ld_ring_write_position();
// Returns once the render thread has executed everything up to `position`; at once on it.
void ld_wait_render_idle(int64_t position);
// The present hand-off's payload: the flip and its pacing record.
struct LdPresentPacket {
    uint32_t id;
    uint32_t pad;
    PacingFrameRecord record;
};
// Hands the flip of display buffer `id` to the render thread.
void ld_present_handoff(uint32_t id, const PacingFrameRecord& record);
// The calls the calling thread makes now: recorded on the translation thread in mode 2 outside a
// direct section, else made on the real list.
const LdListCalls& ld_list_calls();
// A direct section: the render thread has consumed everything, and calls go to the real list.
void ld_direct_enter();
void ld_direct_leave();
