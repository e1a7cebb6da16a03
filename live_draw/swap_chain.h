#pragma once
// The swap chain kept in step with the window: exclusive fullscreen entered and left on request
// (where the back end has it) and noticed when the system takes it away, and the chain made again
// at the client area's size when that changed, with a new pacing epoch.
#include <cstdint>

// Exclusive fullscreen's state, and what the state machine asks of the chain.
struct LdFullscreen {
    int32_t state; // 0 windowed, 1 exclusive
    uint32_t checks;
};
struct LdFullscreenOps {
    void (*drain)(void* context); // the GPU finishes with the buffers
    bool (*set)(void* context, bool on, uint32_t* code);
    int32_t (*query)(void* context); // 0, 1, -1 unknown
    void (*windowed_again)();        // the window code hears the system ended it
};
// Exclusive fullscreen is checked on every 32nd flip it is on.
constexpr uint32_t LD_FULLSCREEN_CHECK_EVERY = 32;
// One flip's step: `request` (-1 none, 0 leave, 1 enter) carried out when it changes the state,
// and the system's ending noticed; true when the buffers must be made again.
bool ld_fullscreen_step(LdFullscreen* f, int32_t request, const LdFullscreenOps& ops, void* context);

struct LiveDrawContext;
// On the thread that asks for flips: the client area's size as the window has it now.
void ld_note_client_size(LiveDrawContext* c);
// On the thread that presents, before the frame's present pass.
void ld_resize_swap_chain(LiveDrawContext* c);
// The chain at `width` x `height` with the renderer's tearing and frame latency; null on failure.
struct GpuSwapChain;
GpuSwapChain* ld_make_swap_chain(LiveDrawContext* c, uint32_t width, uint32_t height, uint32_t* code);
