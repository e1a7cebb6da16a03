#pragma once
// Flip and frame end: the scanout surface through the present pass and the overlay onto the back
// buffer, the submission, the Present and the frame's counters.
#include <cstdint>

// Shows display buffer `id` (0..7); nothing while the renderer is not ready.
void ld_flip(uint32_t id);
void ld_frame_end(uint32_t id);

// Presents per second over the recent presents; 0 when not measurable.
double ld_measured_fps();
uint32_t ld_draws_last_frame();
// The surface a flip of `id` shows; -1 when there is none.
struct LiveDrawContext;
int32_t ld_scanout_surface(const LiveDrawContext* c, uint32_t id);

constexpr uint32_t LD_PRESENT_RECORDS = 16384;
struct LdPresentRecord {
    uint64_t number; // counted from 1
    int64_t qpc;
};
// The present-time ring's record of present `number`, and the count of presents.
void ld_note_present(uint64_t number, int64_t qpc);
double ld_fps_from_records(uint64_t presents, int64_t frequency);
