#pragma once
// The live-draw renderer's one context: what bring-up creates and every other part works on.
#include <atomic>
#include <cstdint>

#include "display/live_draw_slots.h"
#include "gpu/gpu.h"
#include "live_draw/bring_up_settings.h"
#include "rsx/rsx_state.h"

constexpr uint32_t LD_BACK_BUFFERS = 2;
constexpr uint32_t LD_MAX_FRAMES_IN_FLIGHT = 2;
constexpr uint32_t LD_MAX_SURFACES = 64;
constexpr uint32_t LD_DISPLAY_BUFFERS = 8;
constexpr uint32_t LD_MAX_SURFACE_SIDE = 8192;

// A colour target the guest draws into, kept on the GPU at the internal scale.
struct LiveSurface {
    uint32_t offset, in_main;
    uint32_t width, height;  // guest size
    uint32_t host_w, host_h; // texture size
    GpuFormat format;
    GpuTexture* texture;
    GpuState state;
    uint32_t serial; // content serial: a new one at each clear or draw
    uint32_t cleared;
};

struct DisplayBufferSlot {
    uint32_t location, offset, pitch, width, height, valid;
    uint32_t resolve_source; // 0 none, else live surface index + 1
};

struct LiveDrawContext {
    std::atomic<uint32_t> ready;
    GpuFactory* factory;
    GpuDevice* device;
    GpuAdapterInfo adapter;
    int32_t integrated; // -1 undecided, 0 dedicated, 1 integrated or software
    GpuCommandList* list;
    GpuFence* fence;
    uint64_t fence_value;                        // last value signalled
    uint64_t set_fence[LD_MAX_FRAMES_IN_FLIGHT]; // each frame set's last submission
    uint32_t frames_in_flight, set;
    bool recording;        // the list records: read and written by the thread that owns the list
    bool translation_open; // modes 1 and 2: the translation thread's frame is open on the list
    GpuSwapChain* swap_chain;
    GpuTexture* back_buffers[LD_BACK_BUFFERS];
    uint32_t client_w, client_h;       // the swap chain's size
    std::atomic<uint64_t> wanted_size; // the window's client area (w << 32 | h), noted at each flip
    LiveSurface surfaces[LD_MAX_SURFACES];
    uint32_t surface_count;
    DisplayBufferSlot display_buffers[LD_DISPLAY_BUFFERS];
    GpuTexture* depth_buffer; // may be absent
    uint32_t main_depth_cleared;
    GpuRootSignature* root_signature;
    // The present pipeline; absent: the present pass copies unscaled.
    GpuRootSignature* present_root;
    GpuShader* present_vs;
    GpuShader* present_ps;
    GpuPipeline* present_pipeline;
    GpuViewHeap* present_heap;
    // Settings fixed at bring-up.
    uintptr_t window;
    uint32_t guest_w, guest_h;
    float scale;
    LdGuestResolver resolve;
    void* resolve_context;
    LdPresentMode present;
    bool vsync, exclusive, point_filter, debug_on;
    std::atomic<int32_t> fullscreen_wanted; // -1 no request, 0 leave, 1 enter
    // Frame counters.
    uint32_t draws_this_frame, draws_last_frame;
    uint32_t last_flipped, last_presented;
    uint32_t present_failures_in_row;
    uint64_t presents;
    int64_t swapchain_wait_ticks; // the frame-latency waits' total
    int64_t last_present_pos; // the ring's write position after the last present hand-off
};
extern LiveDrawContext ld_ctx;
// The renderer's image of the RSX registers; its callbacks point at ld_ctx.
extern RsxRegisterState ld_rsx_state;
