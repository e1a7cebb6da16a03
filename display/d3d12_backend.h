#pragma once
// The default renderer: its one state record, bring-up, the ops the method processor calls, the
// present gate, the GPU wait and the frame replay. Everything runs on the ticker thread, so the
// state takes no lock; CPU and GPU meet at the fence only.
#include <cstdint>

#include "display/d3d12_records.h"
#include "display/d3d12_pso_cache.h"
#include "display/d3d12_retire.h"
#include "display/d3d12_rt.h"
#include "display/d3d12_textures.h"
#include "display/d3d12_vs_cache.h"
#include "display/game_window.h"
#include "display/window_host.h"
#include "gpu/gpu.h"
#include "rsx/method_state.h"

constexpr uint32_t D3D12_BACK_BUFFERS = 2;
constexpr uint32_t D3D12_DEPTH_SIDE = 2048;
constexpr uint32_t D3D12_TEX_UNITS = 4;
constexpr uint32_t D3D12_WAIT_MS = 2000;
constexpr uint32_t D3D12_WAIT_TRIES = 3;

struct D3d12GlyphAtlas {
    uint32_t width, height, uploaded, addr, bound, changed;
    GpuTexture* texture;
    GpuBuffer* upload;
};

struct D3d12BackendState {
    // Window.
    DisplayWindow* window;
    uint32_t width, height;
    uint32_t window_closed;
    uint32_t client_w, client_h; // the window's client area, when it changed since the last present
    uint32_t resize_pending;
    char title[DISPLAY_TITLE_MAX];
    DisplayEscState esc;
    // Device objects.
    GpuDevice* device;
    GpuSwapChain* swapchain;
    GpuTexture* back_buffers[D3D12_BACK_BUFFERS];
    GpuCommandList* list;  // one recording slot per back buffer
    GpuFence* fence;
    uint64_t fence_values[D3D12_BACK_BUFFERS];
    uint32_t frame_index;
    // Host-vertex path.
    GpuRootSignature* host_root;
    GpuPipeline* pso_triangle;
    GpuPipeline* pso_line;
    GpuPipeline* pso_point;
    GpuPipeline* pso_textured;
    uint32_t pipeline_ready;
    GpuTexture* depth;
    GpuBuffer* host_vb;  // two halves, chosen by the parity like the VP buffers
    uint8_t* host_vertices;
    uint32_t host_write_offset;
    // VP path: its root signature and mapped buffers, each in two halves chosen by the parity.
    GpuRootSignature* vp_root;
    GpuBuffer* vp_vb;
    uint8_t* vp_vertices;
    uint32_t vp_write_offset;
    GpuBuffer* vp_cb;
    uint8_t* vp_constants;
    GpuBuffer* fp_cb;
    uint8_t* fp_constants;
    uint32_t vp_parity;
    uint32_t vp_fallback_reads_c0_3;  // the fallback vertex shader names c0-c3
    D3d12GlyphAtlas glyph;
    D3d12TexUnit tex_units[D3D12_TEX_UNITS];
    // Recording.
    uint32_t record_count;
    D3d12DrawRecord records[D3D12_MAX_RECORDS];
    const RsxMethodState* method_state;  // the last one a state callback got
    uint64_t draws_seen;                 // draw calls of the frame
    uint64_t records_dropped;            // past the frame's record limit
    uint64_t vertices_dropped;           // indexed vertices outside guest memory: their primitive is not drawn
    uint32_t merge_end, merge_allowed;   // where the last VP triangle list ended, in guest vertices
    uint32_t largest_frame;              // the most records seen in one frame
    uint32_t flips_at_clear_present;
    uint64_t vp_requested, vp_draws, vp_truncated;  // VP triangle lists of the frame
    // Frame.
    float clear_color[4];
    uint64_t frame_counter;
    uint64_t fps_tick_ms;
    uint32_t fps;
    uint32_t ready;
    uint32_t dump_count, dump_skip;
    GpuBuffer* dump_readback;
    uint8_t* dump_mapped;
    uint32_t dump_pitch, dump_counter;
    GpuTexture* frame_copy;  // the last finished back buffer, sampled as the screen
    // Replay.
    uint32_t present_flag;  // 1 outside a gate call
    uint32_t last_draw_count;
    uint64_t title_frames, title_tick_ms;
    uint32_t seen_content;
    uint32_t clears_since_present, clear_presents;
    uint32_t lost_reported;
    bool debug_on; // the validation layer is up (D3D12_DBG): its messages are printed
    // Off-screen render targets and the resources waiting for their frame's fence.
    D3d12RtSlot rt_slots[D3D12_RT_SLOTS];
    uint32_t rt_slots_made;
    uint64_t uploads;  // copies of guest bytes into GPU resources
    D3d12RetireList retire;
    D3d12VsCache vs;
    D3d12PsoCache pso;
    // Texture views: the shader-visible heap and the texture cache.
    GpuViewHeap* views;
    D3d12TexCache tex;
};
extern D3d12BackendState d3d12_backend;

// How the backend reaches its fence; tests put a fence of their own in its place.
struct D3d12FenceOps {
    bool (*signal)(GpuDevice* device, GpuFence* fence, uint64_t value);
    uint64_t (*completed)(GpuFence* fence);
    GpuWait (*wait)(GpuFence* fence, uint64_t value, uint32_t timeout_ms);
    uint32_t (*removed_reason)(GpuDevice* device);
};
extern D3d12FenceOps d3d12_fence_ops;

// 0, or -1 when the window or a required device object cannot be made.
int32_t d3d12_backend_init(uint32_t width, uint32_t height, const char* title);
// The window's event handler: the close button and Esc close it; other keys are swallowed.
void d3d12_window_proc(void* owner, const DisplayEvent& event);
// 0 while the window is open, -1 once it is closed.
int32_t d3d12_pump_messages();
// A client area that changed since the last present: the swap chain follows it and the picture
// is fitted into it. Between presents, on the ticker thread.
void d3d12_fit_window();
void d3d12_present_gate();
// Done, or timed out after three waits of two seconds, or lost.
GpuWait d3d12_wait_for_gpu();
// The fence value the frame being recorded is signalled with: what it names is free past it.
uint64_t d3d12_frame_fence();
void d3d12_replay_frame();
// Some record of the frame draws to the display (not a clear, no off-screen target).
bool d3d12_onscreen_draw();
// The ops table, filled by init.
extern RsxBackendOps d3d12_backend_ops;
void d3d12_backend_present();
// A clear of colour `rgba`: a clear record for an off-screen target, else the frame's clear colour
// and perhaps the end of the frame.
void d3d12_backend_clear(const float rgba[4]);
void d3d12_backend_draw_arrays(uint32_t prim, uint32_t first, uint32_t count);
void d3d12_backend_draw_indexed(uint32_t prim, uint32_t first, uint32_t count);
// A lost device: the stop line once, the backend off, the null backend taking the methods.
void d3d12_device_lost(uint32_t reason);
