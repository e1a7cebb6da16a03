#pragma once
// The 2D engine's copies between live surfaces, made on the GPU: 1:1 blits, scaled blits into a
// display buffer, and the copy between two surfaces of different host scales.
#include <cstdint>

struct LiveDrawContext;

// What a 1:1 blit came to.
enum LdBlitResult : int32_t {
    LD_BLIT_NOT_COPIED = 0, // nothing to copy, or the renderer is not up
    LD_BLIT_COPIED = 1,     // copied on the GPU
    LD_BLIT_NO_SOURCE = -1, // no live surface holds the source: the command front's business
    LD_BLIT_NO_DESTINATION = -2,
    LD_BLIT_DESTINATION_SMALL = -3,
    LD_BLIT_SAME_SURFACE = -4,
    LD_BLIT_FORMATS_DIFFER = -5,
    LD_BLIT_COPY_FAILED = -6,
};

// A rectangle in host pixels, x0..x1 and y0..y1 exclusive.
struct LdHostRect {
    uint32_t x0, y0, x1, y1;
};
// Guest (x, y, w, h) at `scale` on a host side of host_w x host_h; false when it comes out empty.
bool ld_host_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, float scale, uint32_t host_w,
                  uint32_t host_h, LdHostRect* out);

// The live surface of `in_main` holding the w x h rectangle at guest `offset` (rows `pitch` bytes
// apart, 4 bytes a pixel), with the rectangle's place in it; -1 when none.
int32_t ld_blit_find_surface(const LiveDrawContext* c, uint32_t in_main, uint32_t offset, uint32_t pitch,
                             uint32_t w, uint32_t h, uint32_t* x, uint32_t* y);

// The copy pipeline, made at bring-up; false when it cannot be (copies then stay unscaled).
bool ld_copy_pipeline_init(LiveDrawContext* c);
// The next place of the copy view heap for the list's frame set, submitting the frame early when
// its places are spent; UINT32_MAX when the renderer stopped. Passes drawn outside the translator
// take one, which also tells the translator its remembered bindings are gone.
uint32_t ld_copy_view_take(LiveDrawContext* c);
// Guest rectangle (sx, sy, w, h) of surface `src` to (dx, dy) of surface `dst`, on the list; 1
// copied, 0 not (an empty rectangle, the renderer stopped).
int32_t ld_scaled_copy(LiveDrawContext* c, int32_t src, uint32_t sx, uint32_t sy, int32_t dst, uint32_t dx,
                       uint32_t dy, uint32_t w, uint32_t h);

int32_t ld_blit_from_live_surface(LiveDrawContext* c, uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                  uint32_t dst_main, uint32_t dst, uint32_t dst_pitch, uint32_t w,
                                  uint32_t h);
// A blit stepped `ds_dx`, `dt_dy` (12.20 fixed point, equal, at least 1) into a display buffer; 1
// when copied.
int32_t ld_blit_resolve_to_display(LiveDrawContext* c, uint32_t src_main, uint32_t src, uint32_t src_pitch,
                                   uint32_t ds_dx, uint32_t dt_dy, uint32_t dst_main, uint32_t dst,
                                   uint32_t dst_pitch, uint32_t out_x, uint32_t out_y, uint32_t out_w,
                                   uint32_t out_h);
// Notes the surface at the source place as what the display buffer at the destination shows.
void ld_display_buffer_track_surface(LiveDrawContext* c, uint32_t src_main, uint32_t src, uint32_t dst_main,
                                     uint32_t dst);

// The forms the command front calls, on the renderer's context.
void ld_blit_from_live_surface_slot(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t dst_main,
                                    uint32_t dst, uint32_t dst_pitch, uint32_t w, uint32_t h);
int ld_blit_resolve_slot(uint32_t src_main, uint32_t src, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                         uint32_t dst_main, uint32_t dst, uint32_t dst_pitch, uint32_t x, uint32_t y,
                         uint32_t w, uint32_t h);
void ld_track_surface_slot(uint32_t src_main, uint32_t src, uint32_t dst_main, uint32_t dst);
