#pragma once
// Frame recording and submission: one command list with a recording target per frame set; a
// frame-end submission with two frames in flight returns without waiting for the GPU.
#include <cstdint>

// The numbers are the ones the flush-reason counts print.
enum LdSubmitReason : uint32_t {
    LD_SUBMIT_FRAME_END = 0,
    LD_SUBMIT_RINGS_FULL = 2,   // a draw's vertices or indices do not fit the rest of a ring
    LD_SUBMIT_RELEASE_FULL = 4, // a release list is full: the GPU finishes what it holds
    LD_SUBMIT_READBACK = 7,     // a CPU read of GPU results, or a swap-chain change, follows
    LD_SUBMIT_VIEWS_SPENT = 9,  // the frame set's copy views are all taken
};

struct LiveDrawContext;
// Makes sure the list is recording; waits for the set it reuses.
void ld_begin_recording(LiveDrawContext* c);
// Closes, executes and signals; false when it failed (the renderer then stops drawing).
bool ld_submit_frame(LiveDrawContext* c, LdSubmitReason reason);
