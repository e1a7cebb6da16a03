#pragma once
// The draws the scene switches leave out (draws into shadow maps with shadows off, see-through
// effects with effects off, glow composites with stage blur off), the facts they are decided by
// (the shadow maps noted, the surfaces drawn small while filtering) and the check
// that names the game's world-ready draw. Translation thread only, but for the flag.
#include <atomic>
#include <cstdint>

#include "rsx/rsx_state.h"

struct LiveDrawContext;

constexpr uint32_t LD_SHADOW_NOTES = 4;
constexpr uint32_t LD_SHADOW_NOTE_FRAMES = 120; // a map sampled longer ago no longer skips draws
constexpr uint32_t LD_GLOW_SKIP_LINES = 4;
constexpr uint32_t LD_FILTER_NOTES = 32;
constexpr uint32_t LD_WORLD_READY_COUNT = 270;
constexpr uint32_t LD_WORLD_READY_SURFACE = 0x1800000;
constexpr uint64_t LD_WORLD_READY_FINGERPRINT = 0x7D9F528329F20C52ull;

struct LdShadowNote {
    uint32_t location, offset, frame;
};
struct LdFilterNote {
    uint64_t key;
    uint32_t source, target;
};
struct LdSceneRules {
    LdShadowNote notes[LD_SHADOW_NOTES];
    uint32_t note_count;
    uint64_t shadow_skips, effect_skips, glow_skips;
    LdFilterNote filters[LD_FILTER_NOTES];
    uint32_t filter_count;
    std::atomic<uint32_t> world_ready;
};
extern LdSceneRules ld_scene_rules;

// Phase 3, shadows off: a draw smaller than the display into a shadow map noted within 120 frames
// that writes depth.
bool ld_skip_shadow_draw(LdSceneRules* r, const LiveDrawContext* c, const RsxRegisterState* s,
                         uint32_t frame);
// Blending and depth test on, depth writes off, a clip at least the display's, not into a display
// buffer.
bool ld_is_see_through_effect(const LiveDrawContext* c, const RsxRegisterState* s);
// Phase 3, effects off.
bool ld_skip_effect_draw(LdSceneRules* r, const LiveDrawContext* c, const RsxRegisterState* s,
                         uint32_t frame);
// A depth texture sampled as a shadow map with shadows off: noted (the fourth replaced when full).
void ld_shadow_map_note(LdSceneRules* r, const RsxTextureInfo& t, uint32_t frame);
// Location and offset of one of the registered display buffers.
bool ld_is_display_buffer(const LiveDrawContext* c, uint32_t location, uint32_t offset);
// Phase 11, stage blur off: a blended full-size draw sampling a surface drawn small while filtering.
// `sampled` is the fragment program's sampled-unit mask.
bool ld_skip_glow_draw(LdSceneRules* r, const LiveDrawContext* c, const RsxRegisterState* s, int32_t color,
                       uint32_t sampled, uint64_t key);

// Filter reads: each unit of the multi-tap mask that reads a live surface reads its guest-size
// view where one is made (its place in `srv`, the 16 units' places, replaced) and is noted once for
// its pipeline, source and target; true when the draw read any. Afterwards the target's
// blur-target flag says whether it was a filter read into a target smaller than the display.
bool ld_filter_reads(LdSceneRules* r, LiveDrawContext* c, const RsxRegisterState* s, int32_t color,
                     uint32_t multi_tap, uint64_t key, uint32_t* srv);
void ld_note_blur_target(LiveDrawContext* c, int32_t color, bool filter_read);
bool ld_any_blur_target(const LiveDrawContext* c);

// Phase 5: a strip of 270 indices is looked at further.
bool ld_world_ready_candidate(uint32_t primitive, uint32_t count);
// The world-ready draw: into the surface at 0x1800000 with the world-ready fingerprint.
bool ld_world_ready_draw(uint32_t surface_offset, uint64_t fingerprint);
// True the first time the draw into `surface_offset` has the world-ready fingerprint (with its line).
bool ld_world_ready_note(LdSceneRules* r, uint32_t surface_offset, uint64_t fingerprint, uint32_t frame);
