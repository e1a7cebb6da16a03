#pragma once
// What a filter reads when its target lives at another size than the guest drew it: a guest-size
// copy of the surface made by a box-filter downsample (also for a native surface drawn only in
// part this frame, whose taps past the drawn part read its edge), and the snapshot a draw reads
// when it samples its own target. Translation thread only.
#include <cstdint>

struct LiveDrawContext;
struct LiveSurface;

constexpr uint32_t LD_VIEW_GUEST = 1409; // 1409 + s: surface s's guest-size view
// An edge limit: this bit, the last drawn guest column in bits 16-30 and row in bits 0-15.
constexpr uint32_t LD_EDGE_LIMITED = 1u << 31;
constexpr uint32_t LD_GVIEW_CONSTANTS = 7;

// 0 (none) when RSX_KERNEL_EDGE begins with "0", the surface was not drawn this frame or its
// drawn part is empty or whole; else the packed last drawn column and row.
uint32_t ld_kernel_edge_limit(const LiveSurface& v);
// A draw into `v` this frame reaching guest column `right` and row `bottom` (exclusive).
void ld_note_drawn_extent(LiveSurface& v, uint32_t right, uint32_t bottom);

// The downsample's shortcuts: 0 the box loop only, 1 plain loads at ratios 2, 3 and 4, 2 also
// bilinear samples. The first character of `value` when it is 0, 1 or 2, else 2 on PCI vendor
// 0x1002 and 1 elsewhere.
uint32_t ld_gview_fast_choice(const char* value, uint32_t vendor);
// RSX_GVIEW_FAST for this adapter, read once.
uint32_t gview_fast_mode(const LiveDrawContext* c);

// The downsample's constants, in the shader's order: ratio, host size, fast, lim.
struct GuestViewConstants {
    float ratio_x, ratio_y, host_x, host_y, fast, lim_x, lim_y;
};
static_assert(sizeof(GuestViewConstants) == LD_GVIEW_CONSTANTS * 4, "seven root constants");
GuestViewConstants ld_gview_constants(const LiveSurface& v, uint32_t limit, uint32_t fast);

// The guest-size view of surface `v` (LD_VIEW_GUEST + v), drawn again when v was written or its
// edge limit changed since; 0 when v cannot have one (no texture, not scaled and not limited,
// a format other than RGBA8 or RGBA16F, no pipeline).
uint32_t stage_blur_guest_view(LiveDrawContext* c, int32_t v);
// The snapshot of target `t` as it is now (LD_VIEW_SELF_SAMPLE + t), copied on the list; 0 when t
// has no texture or no snapshot can be made.
uint32_t ld_self_sample_copy(LiveDrawContext* c, int32_t t);

struct LdStageBlurStats {
    uint64_t views_made, view_failures, snapshots;
};
LdStageBlurStats ld_stage_blur_stats();
