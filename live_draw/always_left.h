#pragma once
// Always-left mirroring: when the local player is the game's second player the picture is shown
// mirrored. Only the draw that copies the finished 3D picture into a display buffer is mirrored;
// HUD draws after it are moved to the other side (their content stays readable), or mirrored when
// the game drew them with a flipped texture. Each HUD draw's screen box comes from running its
// vertex program on the processor; draws whose place depends on their neighbours are deferred and
// placed together when the frame's command list is submitted.
#include <cstdint>
#include <mutex>

#include "live_draw/callbacks.h"
#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"

struct LiveDrawContext;

constexpr uint32_t AL_MAX_VERTICES = 64;
constexpr uint32_t AL_DEFER_MAX = 512;
constexpr uint32_t AL_GROUP_MAX = 512;
constexpr uint32_t AL_FLUSH_REASONS = 16;
constexpr uint32_t AL_MAX_SOURCES = 16;
constexpr uint32_t AL_STATS_EVERY = 600; // frames between the statistics lines
constexpr uint64_t AL_HASH_SEED = 0x14650FB0739D0383ull;
constexpr uint64_t AL_HASH_PRIME = 0x100000001B3ull;

struct AlwaysLeftBox {
    float x0, x1, y0, y1; // normalised device units, y up
};

struct AlwaysLeftStats {
    uint64_t frames, pictures, moved, mirrored, kept, left, placed_early;
    uint64_t placed_by_reason[AL_FLUSH_REASONS];
};

// What the last handled draw left for its trace line.
struct AlwaysLeftTrace {
    bool open; // the trace window was open for the draw
    uint32_t frame, draw;
    const char* outcome;
    int32_t request;
    int32_t target;
    uint32_t target_location, target_offset;
    float vw, vh;
    uint32_t vp_start, vertices, arrays, indices;
    bool has_box;
    AlwaysLeftBox box;
    uint64_t hash;
    float u_left, u_right;
    int32_t uflip;
};

struct AlwaysLeftState {
    int32_t active, copy_seen;
    uint32_t copy_frame;
    int32_t hud_since_copy;
    AlwaysLeftStats stats;
    AlwaysLeftTrace trace;
};

// One deferred HUD draw: what its placement is decided by, and where its constants lie.
struct HudDeferEntry {
    uint64_t hash;
    AlwaysLeftBox box;
    int32_t uflip;
    float u_left, u_right;
};
struct HudDeferList {
    std::mutex lock;
    uint32_t count;
    HudDeferEntry entries[AL_DEFER_MAX];
    uint8_t culling_off[AL_DEFER_MAX];
    float* posscale_at[AL_DEFER_MAX]; // vp_posscale in the mapped constant ring; vp_posoffset 4 floats on
    float scale_x[AL_DEFER_MAX], offset_x[AL_DEFER_MAX];
    uint32_t frame[AL_DEFER_MAX];
    // Recorded by always_left_apply for the always_left_defer that follows it.
    HudDeferEntry pending;
    uint8_t pending_culling_off;
};

struct HudGroup {
    uint64_t hash;
    AlwaysLeftBox box;
    float shift;
    int32_t mirrored;
};
struct HudGroupTable {
    uint32_t count;
    HudGroup groups[AL_GROUP_MAX];
    bool keep; // the last submission was a mid-frame one: its groups hold for the rest of the frame
};

extern AlwaysLeftState always_left_state;
extern HudDeferList hud_defer_list;
extern HudGroupTable hud_group_table;

// The HUD rule: code 1 centre or low (stays), 2 across the top (stays), 3 a batch with pieces on
// both sides (left as drawn), 4 half the screen towards the other side, 5 reflected about the centre.
struct AlwaysLeftRule {
    uint32_t code;
    float shift;
};
AlwaysLeftRule always_left_hud_rule(const AlwaysLeftBox& box, uint32_t vertex_count);

// The texture identity of the draw: its enabled fragment units' (offset, location) in unit order.
uint64_t always_left_texture_hash(const RsxRegisterState* s);

struct AlwaysLeftDraw {
    const LiveDrawContext* c; // display buffers and live surfaces
    const RsxRegisterState* s;
    const LdDrawLists* lists;
    RsxVertexResolve resolve;
    void* resolve_context;
    uint32_t frame;
    int32_t target;         // colour surface index
    const int32_t* sampled; // live surfaces the draw samples
    uint32_t sampled_count;
    float vw, vh;            // viewport (the display size when the viewport is 0)
    bool request;            // the netplay layer asks for the mirrored picture
    bool trace;              // the trace window is open for this draw
    const uint8_t* fp_bytes; // the fragment program in guest memory; null: not resolved
    uint32_t fp_length;
};
struct AlwaysLeftResult {
    bool mirrored;
    float pixel_shift;
    bool deferred;
    const char* outcome;
};
// Decides the draw; may change posscale[0] and posoffset[0].
AlwaysLeftResult always_left_apply(AlwaysLeftState* st, HudDeferList* list, const AlwaysLeftDraw& d,
                                   float posscale[4], float posoffset[4]);
// For a deferred draw once its constant block is written at `posscale_at`: kept for the placement
// (0 returned) when the scissor covers the viewport and the list has room; else moved at once, and
// the pixel shift of its scissor returned.
float always_left_defer(AlwaysLeftState* st, HudDeferList* list, float* posscale_at, float scale_x,
                        float offset_x, bool scissor_covers, float vw, uint32_t frame);
// The placement of the deferred draws at a submission with `reason` (0 the frame end): groups of one
// texture on one row move by one shift; the list is emptied.
void always_left_place(AlwaysLeftState* st, HudDeferList* list, HudGroupTable* groups, uint32_t reason,
                       bool trace);

// The display buffer registered at (location, offset) drawn with a viewport of exactly its size.
bool ld_is_display_view(const LiveDrawContext* c, int32_t surface, float w, float h);
// A draw into a display view that reads a surface larger than the view both ways (`further`, or a
// sampled one that is not a display buffer): the copy of the 3D picture.
bool picture_widen_test(const LiveDrawContext* c, int32_t target, const int32_t* sampled, uint32_t count,
                        int32_t further, float w, float h);

// The draw's trace line, with its scissor before and after (left, top, right, bottom).
struct AlwaysLeftScissor {
    long x0, y0, x1, y1;
};
void always_left_trace_line(const AlwaysLeftState* st, const AlwaysLeftDraw& d, AlwaysLeftScissor before,
                            AlwaysLeftScissor after, bool mirrored, float shift);
// The on/off line and the statistics lines, as printed.
void always_left_switch_line(const AlwaysLeftState* st, bool on, uint32_t frame);
void always_left_stats_lines(const AlwaysLeftState* st, uint32_t frame);
