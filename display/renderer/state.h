#pragma once
// The default renderer's one state record and the shapes of its parts (the shader and pipeline
// caches, the off-screen targets, the texture cache). Everything runs on the ticker thread, so the
// state takes no lock; CPU and GPU meet at the fence only. The parts' functions live in their own
// headers, which include this one.
#include <cstdint>

#include "display/game_window.h"
#include "display/renderer/records.h"
#include "display/renderer/retire.h"
#include "display/window_host.h"
#include "gpu/gpu.h"
#include "rsx/method_state.h"

constexpr uint32_t D3D12_VS_SLOTS = 16;
constexpr uint32_t D3D12_FAILED_HASHES = 64;

// Hashes of inputs that failed to compile, the oldest forgotten first: a failing input is not
// compiled again until its bytes change.
struct D3d12FailedHashes {
    uint32_t hashes[D3D12_FAILED_HASHES];
    uint32_t count;
};

struct D3d12VsCacheEntry {
    uint32_t hash; // never 0
    GpuShader* code;
    uint32_t reads_c0_3;
};

struct D3d12VsCache {
    D3d12VsCacheEntry entries[D3D12_VS_SLOTS];
    uint32_t count;
    uint32_t inserted; // insertions so far: the oldest entry is inserted % 16 once full
    D3d12FailedHashes failed;
    // The last program hashed: its state, generation, start and length; its hash and slot.
    const RsxMethodState* memo_state;
    uint32_t memo_generation, memo_start, memo_length, memo_hash, memo_slot;
    uint64_t misses;            // replayed draws whose slot had changed program: drawn with the fallback
    uint64_t lookups, compiles; // draws that asked for a shader; translations that were compiled
    // The VP pipeline.
    uint32_t vp_ready;
    GpuShader* fallback_vs;
    uint32_t generation;
    GpuPipeline* fallback_pso;
    GpuPipeline* colour_pso;
    uint32_t pipeline_failed_hash; // the store that last failed to build; retried when it changes
};

constexpr uint32_t D3D12_PSO_SLOTS = 256;

struct D3d12PsoKey {
    uint32_t fp;
    int32_t vs_idx;
    uint32_t vs_hash, gen, blend, nrt, rtfmt, shctl, ucode_hash, cmask, cull, cube_mask;
    uint32_t literal; // constants translated in place, not read from the slot
};

struct D3d12PsoCacheEntry {
    D3d12PsoKey key;
    GpuPipeline* pso;
};

struct D3d12PsoCache {
    D3d12PsoCacheEntry entries[D3D12_PSO_SLOTS];
    uint32_t count, inserted;
    D3d12FailedHashes failed;
    uint32_t requests, misses, bytes_hashed;
};

constexpr uint32_t D3D12_RT_SLOTS = 16;

struct D3d12RtSlot {
    GpuTexture* texture; // null: the slot is free
    GpuBuffer* upload;   // carried the initial content; kept until the slot is reused
    uint32_t offset, width, height;
    GpuFormat format;
    GpuState state; // as the replay last transitioned it
    uint32_t used;  // named by a record of the frame being replayed
};

constexpr uint32_t D3D12_TEX_CACHE_ENTRIES = 96;
// Places of the shader-visible view heap.
constexpr uint32_t D3D12_VIEW_GLYPH = 0;
constexpr uint32_t D3D12_VIEW_RT_FIRST = 5;    // off-screen slot s: place 5 + s (never bound)
constexpr uint32_t D3D12_VIEW_FIRST_DRAW = 32; // record i, unit u: place 32 + 4i + u
constexpr uint32_t D3D12_VIEWS_PER_DRAW = 4;
constexpr uint32_t D3D12_VIEW_PLACES = D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * D3D12_MAX_RECORDS;
// The VP table declares the translators' sixteen units; past the last draw's four places it
// reads null views, so the heap has that many more.
constexpr uint32_t D3D12_VP_TABLE_VIEWS = 16;
constexpr uint32_t D3D12_VIEW_HEAP_PLACES = D3D12_VIEW_PLACES + D3D12_VP_TABLE_VIEWS - D3D12_VIEWS_PER_DRAW;

struct D3d12TexCacheEntry {
    GpuTexture* texture; // null: the entry is empty
    GpuBuffer* upload;
    uint8_t* mapped;
    uint32_t source, width, height, format, hash, cube, key, validated;
};

// What the cache did, for reports and hit rates.
struct D3d12TexStats {
    uint64_t lookups;    // units that reached the cache
    uint64_t hashes;     // content hashes of entries not yet validated in their frame
    uint64_t uploads;    // textures converted and copied (new, changed or replaced)
    uint64_t creations;  // texture and upload buffer pairs made
    uint64_t null_views; // bound units that got a null view
    uint64_t refused;    // texture words outside guest memory or above the largest side
};

struct D3d12TexCache {
    D3d12TexCacheEntry entries[D3D12_TEX_CACHE_ENTRIES];
    D3d12TexStats stats;
    uint32_t frame_units; // units through the cache in this frame (TEX_BUDGET)
};

constexpr uint32_t D3D12_BACK_BUFFERS = 2;
constexpr uint32_t D3D12_DEPTH_SIDE = 2048;
constexpr uint32_t D3D12_TEX_UNITS = 4;
constexpr uint32_t D3D12_WAIT_MS = 2000;
constexpr uint32_t D3D12_WAIT_TRIES = 3;

constexpr uint32_t D3D12_SUBVP_CAPTURES = 4;

// A viewport narrower than the back buffer that draws were made into, and on request its picture.
struct D3d12SubviewCapture {
    GpuTexture* texture; // null until captured
    uint32_t x, y, width, height;
};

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
    GpuCommandList* list; // one recording slot per back buffer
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
    GpuBuffer* host_vb; // two halves, chosen by the parity like the VP buffers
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
    uint32_t vp_fallback_reads_c0_3; // the fallback vertex shader names c0-c3
    D3d12GlyphAtlas glyph;
    D3d12TexUnit tex_units[D3D12_TEX_UNITS];
    // Recording.
    uint32_t record_count;
    D3d12DrawRecord records[D3D12_MAX_RECORDS];
    const RsxMethodState* method_state; // the last one a state callback got
    uint64_t draws_seen;                // draw calls of the frame
    uint64_t records_dropped;           // past the frame's record limit
    uint64_t vertices_dropped;          // indexed vertices outside guest memory: their primitive is not drawn
    uint32_t merge_end, merge_allowed;  // where the last VP triangle list ended, in guest vertices
    uint32_t largest_frame;             // the most records seen in one frame
    uint32_t flips_at_clear_present;
    uint64_t vp_requested, vp_draws, vp_truncated; // VP triangle lists of the frame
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
    GpuTexture* frame_copy; // the last finished back buffer, sampled as the screen
    uint8_t screen_copy_pending; // the screen copy also filled the dump readback buffer
    const char* dump_name;       // the next dump's name; null: "frame"
    D3d12SubviewCapture captures[D3D12_SUBVP_CAPTURES];
    uint32_t capture_count;
    // Replay.
    uint32_t present_flag; // 1 outside a gate call
    uint32_t last_draw_count;
    uint64_t title_frames, title_tick_ms;
    uint32_t seen_content;
    uint32_t clears_since_present, clear_presents;
    uint32_t lost_reported;
    bool debug_on; // the validation layer is up (D3D12_DBG): its messages are printed
    // Off-screen render targets and the resources waiting for their frame's fence.
    D3d12RtSlot rt_slots[D3D12_RT_SLOTS];
    uint32_t rt_slots_made;
    uint64_t uploads; // copies of guest bytes into GPU resources
    D3d12RetireList retire;
    D3d12VsCache vs;
    D3d12PsoCache pso;
    // Texture views: the shader-visible heap and the texture cache.
    GpuViewHeap* views;
    D3d12TexCache tex;
};
extern D3d12BackendState d3d12_backend;
