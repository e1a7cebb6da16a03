#pragma once
// Gameplay clips in the live-draw frame: the freshly drawn back buffer copied into a readback slot
// in the frame's own list (after the present pass), its fence signalled once the list was
// submitted. The rules (hotkeys, 30 Hz grid, slots, size) are the renderers' shared ones.
struct ClipCapture;
struct GpuTexture;
struct LiveDrawContext;

// Phase 13: `back` is in the present state before and after.
void ld_clip_capture(LiveDrawContext* c, GpuTexture* back);
// Phase 14, after the frame's list was submitted.
void ld_clip_submitted(LiveDrawContext* c);
// The renderer's capture state (a test's seam: its media and input tables).
ClipCapture* ld_clip_state();
