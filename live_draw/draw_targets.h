#pragma once
// A draw's targets and texture sources: the colour target surfaces and the depth target, for each
// of the 16 fragment texture units the view and the sampler the shader reads (a live surface at the
// texture's address, the surface's own copy when a draw samples what it renders into, a depth
// snapshot, a cached texture, or white), and the transitions that let a draw sample what earlier
// draws rendered.
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_UNITS = 16;
constexpr uint32_t LD_SAMPLER_KEYS = 128;
// Places of the staging view heap.
constexpr uint32_t LD_VIEW_SURFACE = 1;        // 1 + s: live surface s
constexpr uint32_t LD_VIEW_SNAPSHOT = 65;      // 65 + j: depth record j's snapshot
constexpr uint32_t LD_VIEW_SELF_SAMPLE = 1345; // 1345 + s: surface s's self-sample copy
constexpr uint32_t LD_VIEW_VERTEX_TEXTURE = 1153;

struct LdDrawTargets {
    int32_t color;        // colour A's surface
    uint32_t color_count; // 1 to 4
    int32_t colors[4];
    uint32_t depth; // depth record 1..64, 0 for the shared target
};
struct LiveDrawContext;
// Phases 9 and 12: false when colour A has no surface ("drop_surface").
bool ld_choose_targets(LiveDrawContext* c, const RsxRegisterState* s, LdDrawTargets* out);
// COLOR_TARGET's count of colour targets: 0x13 two, 0x17 three, 0x1F four, anything else one.
uint32_t ld_color_target_count(uint32_t color_target);

// A sampler as the seam will make it.
struct LdSamplerDesc {
    uint32_t filter;     // 0x10 minification linear, 0x4 magnification linear, 0x1 mip linear
    uint32_t address[3]; // 1 wrap, 2 mirror, 3 clamp, 4 border, 5 mirror once
    float min_lod, max_lod;
};
uint32_t ld_sampler_key(const RsxTextureInfo& t);
LdSamplerDesc ld_sampler_desc(const RsxTextureInfo& t);
// The sampler place of a key: 1..128 in creation order, 0 (the default sampler) past 128 keys.
uint32_t ld_sampler_slot(uint32_t key, const LdSamplerDesc& desc);
const LdSamplerDesc* ld_sampler_made(uint32_t slot);

struct LdUnitBindings {
    uint32_t srv[LD_UNITS], sampler[LD_UNITS];
    int32_t sampled[LD_UNITS]; // surfaces the draw samples, each once
    uint32_t sampled_count;
    uint32_t depth_records[LD_UNITS];
    uint32_t depth_count;
    uint32_t given_mask; // units given a texture
    uint32_t vertex_srv[4];
};
struct LdSourceStats {
    uint64_t surface_binds, white_binds, real_binds, reject_z, depth_srv, enabled_not_sampled, implicit_z;
};
// Phase 13 over the units the binding mask names (all 16 off the tier-1 path).
void ld_bind_texture_units(LiveDrawContext* c, const RsxRegisterState* s, const RsxTextureUnits& units,
                           const LdDrawTargets& targets, uint32_t binding_mask, LdUnitBindings* out);
// Phase 13's vertex textures: each unit of `units` (the supported ones) at its place, 1153 + its
// cache entry, or 0.
void ld_bind_vertex_textures(LiveDrawContext* c, const RsxRegisterState* s, uint32_t units,
                             LdUnitBindings* out);
// The vertex units given a texture: those the vertex table must line up.
uint32_t ld_vertex_units_given(const LdUnitBindings& b);
// Phase 15's transitions (`before`: render target to shader resource) and, after the draw, back.
void ld_transition_sampled(LiveDrawContext* c, const LdUnitBindings& b, bool before);
// Phase 15's implicit clear: the first draw of a frame into a depth target nothing cleared yet.
void ld_implicit_depth_clear(LiveDrawContext* c, uint32_t depth);
LdSourceStats ld_source_stats();
