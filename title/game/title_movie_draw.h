#pragma once
// The intro's picture on screen: the latest ARGB picture, a linear texture in local memory, drawn
// 1:1 at its place over the frame's scene.
#include <cstdint>

namespace title {

struct GcmCommands;

// Before the first frame: nothing is shown until a picture is.
void movie_draw_begin();
// From now on frames draw the w x h ARGB picture at local offset `texture`.
void movie_draw_show(uint32_t texture, uint32_t w, uint32_t h);
// The picture's commands after the scene of a frame drawn into display buffer `buffer`; none
// before a picture is shown.
void movie_draw_commands(GcmCommands& c, uint32_t buffer);

} // namespace title
