#pragma once
// The present pass: the finished picture placed on the back buffer by the picture mode, copied
// when it fits exactly, else drawn once through the present pipeline with a scaler for the ratio.
#include <cstdint>

#include "gpu/gpu.h"

enum LdPictureMode : uint32_t { LD_PICTURE_FIT, LD_PICTURE_FILL, LD_PICTURE_STRETCH, LD_PICTURE_4_3 };

// PS3_PICTURE's value, compared lower-cased over its first 15 characters.
LdPictureMode ld_picture_mode(const char* value);
// The mode of this run (PS3_PICTURE, read once).
LdPictureMode ld_picture_mode_setting();
const char* ld_picture_mode_name(LdPictureMode mode);

struct LdPlacement {
    float x, y, w, h;                 // the picture on screen
    int32_t left, top, right, bottom; // the visible rectangle, clipped to the window
    bool covers;                      // the visible rectangle is the whole window
};
// A w x h picture (0 takes the resource's size rw x rh) in a W x H window.
LdPlacement ld_place_picture(LdPictureMode mode, uint32_t window_w, uint32_t window_h, uint32_t w, uint32_t h,
                             uint32_t rw, uint32_t rh);

struct LdScaler {
    uint32_t taps;
    bool exact;
    float tap_step[2];
};
// The scaler for a rw x rh resource shown as `p`.
LdScaler ld_choose_scaler(const LdPlacement& p, uint32_t rw, uint32_t rh, bool point_filter, bool fast);

// The vertex shader of one triangle over the viewport, uv 0..1 across it (the present pass and the
// scaled copy).
extern const char ld_full_screen_vs[];

// The present pipeline of bring-up: false when it cannot be made (the pass then copies unscaled).
struct LiveDrawContext;
bool ld_present_pipeline_init(LiveDrawContext* c);
// Records the pass in `mode`: `picture` (of `format`) in the copy-source state, `back` in the
// copy-destination state, as it leaves them; `w` x `h` the picture's logical size.
void ld_present_picture(LiveDrawContext* c, LdPictureMode mode, GpuTexture* back, uint32_t back_index,
                        GpuTexture* picture, GpuFormat format, uint32_t w, uint32_t h);
