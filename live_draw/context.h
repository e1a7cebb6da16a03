#pragma once
// The live-draw renderer's one context: what bring-up creates and every other part works on.
#include <atomic>
#include <cstdint>

#include "display/live_draw_slots.h"
#include "gpu/gpu.h"
#include "live_draw/bring_up_settings.h"
#include "live_draw/pass_pipeline.h"
#include "live_draw/swap_chain.h"
#include "live_draw/upload_rings.h"
#include "rsx/rsx_state.h"

constexpr uint32_t LD_BACK_BUFFERS = 2;
constexpr uint32_t LD_MAX_FRAMES_IN_FLIGHT = 2;
constexpr uint32_t LD_MAX_SURFACES = 64;
constexpr uint32_t LD_DISPLAY_BUFFERS = 8;
constexpr uint32_t LD_MAX_SURFACE_SIDE = 8192;
constexpr uint32_t LD_COPY_VIEWS = 64; // scaled copies a frame set holds before it is submitted

// A colour target the guest draws into, kept on the GPU at the internal scale.
struct LiveSurface {
    uint32_t offset, in_main;
    uint32_t width, height;  // guest size
    uint32_t host_w, host_h; // texture size
    GpuFormat format;
    GpuTexture* texture;
    GpuState state;
    float scale;     // host / guest
    uint32_t epoch;  // the surface epoch its scale was last confirmed in
    uint32_t serial; // content serial: a new one at each creation, clear, 2D copy or draw
    uint32_t content_kind;
    uint32_t cleared;
    uint32_t blur_target; // last drawn at below the display's size by a draw filtering a surface
    // This frame's drawn part: the frame number + 1 it was drawn in, the largest right and bottom
    // guest edges of its draws.
    uint32_t drawn_mark, drawn_x, drawn_y;
    // The guest-size copy filters read, with the texture, content serial and edge limit it was made from.
    GpuTexture* guest_view;
    GpuTexture* guest_view_source;
    uint32_t guest_view_serial, guest_view_limit;
    // What a draw sampling its own target reads, with the texture it was copied from.
    GpuTexture* snapshot;
    GpuTexture* snapshot_source;
};
// What last gave a surface its content.
enum LdContentKind : uint32_t { LD_CONTENT_CREATED = 1, LD_CONTENT_CLEARED = 3, LD_CONTENT_COPIED = 4 };

struct DisplayBufferSlot {
    uint32_t location, offset, pitch, width, height, valid;
    uint32_t resolve_source; // 0 none, else live surface index + 1
};

struct LiveDrawContext {
    std::atomic<uint32_t> ready;
    GpuFactory* factory;
    GpuDevice* device;
    GpuAdapterInfo adapter;
    uint32_t binding_tier; // the device's resource binding tier; 0 where its API has none
    int32_t integrated; // -1 undecided, 0 dedicated, 1 integrated or software
    GpuCommandList* list;
    GpuFence* fence;
    uint64_t fence_value;                        // last value signalled
    uint64_t set_fence[LD_MAX_FRAMES_IN_FLIGHT]; // each frame set's last submission
    uint32_t frames_in_flight, set;
    LdFrameSet frame_sets[LD_MAX_FRAMES_IN_FLIGHT]; // each set's upload rings
    bool recording;        // the list records: read and written by the thread that owns the list
    bool translation_open; // modes 1 and 2: the translation thread's frame is open on the list
    GpuSwapChain* swap_chain;
    GpuTexture* back_buffers[LD_BACK_BUFFERS];
    uint32_t client_w, client_h;       // the swap chain's size
    std::atomic<uint64_t> wanted_size; // the window's client area (w << 32 | h), noted at each flip
    LiveSurface surfaces[LD_MAX_SURFACES];
    uint32_t surface_count;
    uint32_t surface_epoch;  // advanced when a display buffer is defined: scales are checked again
    uint32_t content_serial; // the renderer-wide counter surfaces take their serials from
    // The scaled 2D copy: made at bring-up; absent, copies between scales fall back to plain ones.
    LdPassPipeline copy;
    GpuViewHeap* copy_heap;        // LD_COPY_VIEWS places for each frame set
    uint32_t copy_views_used;      // places taken since the list opened copy_views_list
    uint32_t copy_views_list;
    uint32_t list_opens;     // counts the list's openings for recording
    uint32_t passes_outside; // passes recorded outside the translator: its bindings are stale after one
    DisplayBufferSlot display_buffers[LD_DISPLAY_BUFFERS];
    GpuTexture* depth_buffer; // may be absent
    uint32_t main_depth_cleared;
    GpuRootSignature* root_signature;
    GpuViewHeap* staging_views; // place 0 the white texture's view
    GpuTexture* white_texture;  // 1 x 1 opaque white, in the shader-resource state
    // The present pipeline; absent: the present pass copies unscaled.
    GpuRootSignature* present_root;
    GpuShader* present_vs;
    GpuShader* present_ps;
    GpuPipeline* present_pipeline;
    GpuViewHeap* present_heap;
    // The depth snapshot's compute pass; absent: no snapshots.
    GpuRootSignature* snapshot_root;
    GpuShader* snapshot_cs;
    GpuPipeline* snapshot_pipeline;
    // Settings fixed at bring-up.
    uintptr_t window;
    uint32_t guest_w, guest_h;
    float scale;
    LdGuestResolver resolve;
    void* resolve_context;
    LdPresentMode present;
    uint32_t vertex_features; // RSX_VERTEX_MODE: bit 0 hoist, 1 mask, 2 compact
    bool vsync, exclusive, point_filter, debug_on;
    bool stage_blur, shadows, effects; // PS3_STAGE_BLUR, PS3_SHADOWS, PS3_EFFECTS
    std::atomic<int32_t> fullscreen_wanted; // -1 no request, 0 leave, 1 enter
    LdFullscreen fullscreen;
    // Frame counters.
    uint32_t draws_this_frame, draws_last_frame;
    uint32_t last_flipped, last_presented;
    uint32_t present_failures_in_row;
    uint64_t presents;
    int64_t swapchain_wait_ticks; // the frame-latency waits' total
    int64_t last_present_pos;     // the ring's write position after the last present hand-off
};
extern LiveDrawContext ld_ctx;
// The renderer's image of the RSX registers; its callbacks point at ld_ctx.
extern RsxRegisterState ld_rsx_state;
