#pragma once
// Replay-time texture switches: where an upload reads from, empty textures marked, averages,
// reports of draws sampling screen-sized or empty textures, uploads saved as BMP files.
#include <cstdint>

#include "display/renderer/records.h"

// Where an upload of `t` reads from: its address unless TEX_OFF_BIAS or TEX_REMAP move it.
uint64_t d3d12_tex_source(const D3d12TexUnit& t, uint32_t level_bytes, uint64_t chain_bytes);
struct RsxTexLayout;
// TEX_MARKEMPTY: an uncompressed four-byte face whose guest bytes are empty is filled with the
// marking word instead; true when it was.
bool d3d12_tex_mark_empty(uint8_t* dst, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l,
                          uint32_t source);
// TEX_AVGDBG: the average of an uploaded four-byte level, once for each of the first 64 textures.
void d3d12_tex_report_average(const uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t,
                              const RsxTexLayout& l);
// TEX_SAVE (looked up each time): an upload at least 256 wide, face `face`, as BMP files in the
// working folder: a B8 plane, or an A8R8G8B8 texture's colour and alpha (first 8 of each).
void d3d12_tex_save(const uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t, uint32_t face, bool cube,
                    uint32_t source);
// SCREENTEX and EMPTYTEX: reports of a draw whose bound unit has the screen's size or empty bytes.
void d3d12_tex_draw_reports(const D3d12DrawRecord& r, const D3d12TexUnit& t, uint32_t unit, uint32_t screen_w,
                            uint32_t screen_h);
// Remembers `key` among the first `cap` distinct ones of a report; true when it is new and fits.
bool d3d12_first_seen(uint32_t* seen, uint32_t* count, uint32_t cap, uint32_t key);
// Non-zero bytes among every `step`th of `bytes` at guest `addr`; 0 outside guest memory.
uint32_t d3d12_tex_nonzero(uint64_t addr, uint64_t bytes, uint32_t step);
