#pragma once
// Flip and frame end: the scanout surface through the present pass and the overlay onto the back
// buffer, the submission, the Present and the frame's counters.
#include <cstdint>

// Shows display buffer `id` (0..7); nothing while the renderer is not ready.
void ld_flip(uint32_t id);
// Ends the frame that shows `id`, paced by its flip record (null: none).
struct PacingFrameRecord;
void ld_frame_end(uint32_t id, const PacingFrameRecord* record = nullptr);

// Presents per second over the recent presents; 0 when not measurable.
double ld_measured_fps();
uint32_t ld_draws_last_frame();
// The surface a flip of `id` shows; -1 when there is none.
struct LiveDrawContext;
int32_t ld_scanout_surface(const LiveDrawContext* c, uint32_t id);
