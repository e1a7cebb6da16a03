/*
 * Carries window changes into the swap chain. The flip-requesting thread stores the client size in
 * an atomic, and the presenting thread picks it up together with a fullscreen request, runs the
 * fullscreen step, and replaces the chain when the size differs. Both a fullscreen change and a
 * new size restart the pacing clock. Replacement submits the open list first and opens a new one
 * at the end, so recording can go on afterwards.
 */
#include "live_draw/swap_chain.h"

#include <cstdio>
#include <mutex>

#include "display/game_window.h"
#include "display/pacing_clock.h"
#include "live_draw/bring_up.h"
#include "live_draw/context.h"
#include "live_draw/device_loss.h"
#include "live_draw/recording.h"

void ld_note_client_size(LiveDrawContext* c) {
    uint32_t w = 0, h = 0;
    ld_client_size(c->window, c->client_w, c->client_h, &w, &h);
    // Both sides share one 64-bit value so that the presenting thread cannot pair a new width with
    // an old height: 1280 x 720 is 0x00000500000002D0.
    c->wanted_size.store(static_cast<uint64_t>(w) << 32 | h, std::memory_order_relaxed);
}

namespace {

void drain(void* context) {
    auto* c = static_cast<LiveDrawContext*>(context);
    ld_submit_frame(c, LD_SUBMIT_READBACK);
    // The submit closed the list, so a new one is opened for the rest of the frame.
    ld_begin_recording(c);
}
bool set_exclusive(void* context, bool on, uint32_t* code) {
    return gpu_swapchain_set_exclusive(static_cast<LiveDrawContext*>(context)->swap_chain, on, code);
}
int32_t exclusive_state(void* context) {
    return gpu_swapchain_exclusive_state(static_cast<LiveDrawContext*>(context)->swap_chain);
}
constexpr LdFullscreenOps kChainOps = {drain, set_exclusive, exclusive_state, display_clear_fullscreen_flag};

} // namespace

bool ld_fullscreen_step(LdFullscreen* f, int32_t request, const LdFullscreenOps& ops, void* context) {
    bool forced = false;
    if (request >= 0 && request != f->state) {
        ops.drain(context);
        uint32_t code = 0;
        bool ok = ops.set(context, request != 0, &code);
        std::fprintf(stderr, "[display] exclusive fullscreen %s hr=0x%08lX\n", request ? "on" : "off",
                     static_cast<unsigned long>(code));
        if (ok) f->state = request, forced = true;
    }
    // The order matters: checks advances only while exclusive, and the query runs on every 32nd
    // such step. An unknown answer of -1 changes nothing.
    if (f->state == 1 && ++f->checks % LD_FULLSCREEN_CHECK_EVERY == 0 && ops.query(context) == 0) {
        f->state = 0;
        ops.windowed_again();
        std::fprintf(stderr, "[display] exclusive fullscreen ended by the system (Alt+Tab); windowed now\n");
        forced = true;
    }
    return forced;
}

void ld_resize_swap_chain(LiveDrawContext* c) {
    if (!c->swap_chain || !c->window) return;
    // Taking the request puts -1 back, so it is acted on once.
    int32_t request = c->fullscreen_wanted.exchange(-1);
    // Without exclusive modes a request is dropped.
    if (!gpu_swapchain_exclusive_available(c->swap_chain)) request = -1;
    bool forced = ld_fullscreen_step(&c->fullscreen, request, kChainOps, c);
    uint64_t wanted = c->wanted_size.load(std::memory_order_relaxed);
    auto w = static_cast<uint32_t>(wanted >> 32), h = static_cast<uint32_t>(wanted);
    // A window without a client area, such as a minimised one, keeps the current chain.
    if (w == 0 || h == 0) w = c->client_w, h = c->client_h;
    bool resize = w != c->client_w || h != c->client_h;
    if (!forced && !resize) return;
    {
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        pacing_clock_reset(pacing_counter.now());
    }
    // A change of fullscreen state at the same size keeps the chain.
    if (!resize) return;
    // No buffer of the old chain may be in use: the open list goes first and the GPU finishes.
    ld_submit_frame(c, LD_SUBMIT_READBACK);
    // A window takes one chain at a time: the old one goes before the new one is made, windowed.
    uint32_t code = 0;
    if (c->fullscreen.state == 1) gpu_swapchain_set_exclusive(c->swap_chain, false, &code);
    gpu_swapchain_destroy(c->swap_chain);
    c->swap_chain = ld_make_swap_chain(c, w, h, &code);
    if (c->swap_chain) {
        c->client_w = w, c->client_h = h;
    } else {
        // If the new size fails, the old one is tried before the device is given up as lost.
        c->swap_chain = ld_make_swap_chain(c, c->client_w, c->client_h, &code);
        if (!c->swap_chain) ld_on_device_lost(c, "ResizeBuffers", code);
    }
    // Kept for the log, since the fullscreen call below overwrites code.
    uint32_t made = code;
    if (c->fullscreen.state == 1 && !gpu_swapchain_set_exclusive(c->swap_chain, true, &code))
        c->fullscreen.state = 0;
    // The stored pointers still name the destroyed chain's buffers.
    for (uint32_t i = 0; i < LD_BACK_BUFFERS; i++)
        c->back_buffers[i] = gpu_swapchain_buffer(c->swap_chain, i);
    std::fprintf(stderr, "[display] swap chain %ux%u (hr=0x%08lX)\n", c->client_w, c->client_h,
                 static_cast<unsigned long>(made));
    ld_begin_recording(c);
}

GpuSwapChain* ld_make_swap_chain(LiveDrawContext* c, uint32_t width, uint32_t height, uint32_t* code) {
    GpuSwapChainPacing pacing{c->present.chain_tearing, c->present.waitable ? c->present.max_latency : 0};
    return gpu_swapchain_create_paced(c->device, c->window, width, height, LD_BACK_BUFFERS, pacing, code);
}
