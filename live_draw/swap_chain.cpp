#include "live_draw/swap_chain.h"

#include <cstdio>
#include <mutex>

#include "display/pacing_clock.h"
#include "live_draw/bring_up.h"
#include "live_draw/context.h"
#include "live_draw/device_loss.h"
#include "live_draw/recording.h"

void ld_note_client_size(LiveDrawContext* c) {
    uint32_t w = 0, h = 0;
    ld_client_size(c->window, c->client_w, c->client_h, &w, &h);
    c->wanted_size.store(static_cast<uint64_t>(w) << 32 | h, std::memory_order_relaxed);
}

void ld_resize_swap_chain(LiveDrawContext* c) {
    if (!c->swap_chain || !c->window) return;
    c->fullscreen_wanted.exchange(-1);
    uint64_t wanted = c->wanted_size.load(std::memory_order_relaxed);
    auto w = static_cast<uint32_t>(wanted >> 32), h = static_cast<uint32_t>(wanted);
    if (w == 0 || h == 0 || (w == c->client_w && h == c->client_h)) return;
    {
        std::lock_guard<std::mutex> hold(pacing_clock.lock);
        pacing_clock_reset(pacing_counter.now());
    }
    // No buffer of the old chain may be in use: the open list goes first and the GPU finishes.
    ld_submit_frame(c, LD_SUBMIT_READBACK);
    // A window takes one chain at a time: the old one goes before the new one is made.
    gpu_swapchain_destroy(c->swap_chain);
    uint32_t code = 0;
    c->swap_chain = ld_make_swap_chain(c, w, h, &code);
    if (c->swap_chain) {
        c->client_w = w, c->client_h = h;
    } else {
        c->swap_chain = ld_make_swap_chain(c, c->client_w, c->client_h, &code);
        if (!c->swap_chain) ld_on_device_lost(c, "ResizeBuffers", code);
    }
    for (uint32_t i = 0; i < LD_BACK_BUFFERS; i++)
        c->back_buffers[i] = gpu_swapchain_buffer(c->swap_chain, i);
    std::fprintf(stderr, "[display] swap chain %ux%u (hr=0x%08lX)\n", c->client_w, c->client_h,
                 static_cast<unsigned long>(code));
    ld_begin_recording(c);
}

GpuSwapChain* ld_make_swap_chain(LiveDrawContext* c, uint32_t width, uint32_t height, uint32_t* code) {
    GpuSwapChainPacing pacing{c->present.chain_tearing, c->present.waitable ? c->present.max_latency : 0};
    return gpu_swapchain_create_paced(c->device, c->window, width, height, LD_BACK_BUFFERS, pacing, code);
}
