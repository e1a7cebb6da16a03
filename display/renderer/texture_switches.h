#pragma once
// Upload-time texture switches: TEX_SRCDBG (where a texture's data lies), TEX_HILITE (a yellow
// 512 x 512 texture turned red), MOVIE_FIND (an empty movie plane looked for nearby), and the
// texture tracked by content for RSX_DBG_TRACK.
#include <cstdint>

#include "display/renderer/records.h"

struct RsxTexLayout;

// After face 0 of unit `t` was converted into `rows` (`pitch` apart) from guest `source`.
void d3d12_tex_upload_switches(uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l,
                               uint32_t source);
// A unit bound in the prepass: when it samples the tracked texture, its offset is tracked.
void d3d12_tex_unit_tracked(const D3d12TexUnit& t);
// The guest address of the texture tracked by content, 0 for none.
uint32_t d3d12_tex_tracked_address();
