#pragma once
// Textures in the frame replay: the view each texture unit of a draw gets (an off-screen target,
// a cached texture or a null view), the 96-entry cache that uploads guest textures and finds them
// again by a sampled hash, and the glyph atlas of the host-vertex pass.
#include <cstdint>

#include "display/renderer/records.h"
#include "gpu/gpu.h"

constexpr uint32_t D3D12_TEX_CACHE_ENTRIES = 96;
constexpr uint32_t D3D12_VIEW_GLYPH = 0;
constexpr uint32_t D3D12_VIEW_RT_FIRST = 5;     // off-screen slot s: place 5 + s (never bound)
constexpr uint32_t D3D12_VIEW_FIRST_DRAW = 32;  // record i, unit u: place 32 + 4i + u
constexpr uint32_t D3D12_VIEWS_PER_DRAW = 4;
constexpr uint32_t D3D12_VIEW_PLACES = D3D12_VIEW_FIRST_DRAW + D3D12_VIEWS_PER_DRAW * D3D12_MAX_RECORDS;
// The VP table declares the translators' sixteen units; past the last draw's four places it
// reads null views, so the heap has that many more.
constexpr uint32_t D3D12_VP_TABLE_VIEWS = 16;
constexpr uint32_t D3D12_VIEW_HEAP_PLACES = D3D12_VIEW_PLACES + D3D12_VP_TABLE_VIEWS - D3D12_VIEWS_PER_DRAW;
constexpr uint32_t D3D12_TEX_CUBE_FACES = 6;

struct D3d12TexCacheEntry {
    GpuTexture* texture;  // null: the entry is empty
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
    uint32_t frame_units;  // units through the cache in this frame (TEX_BUDGET)
};

// FNV-1a over about 1024 words sampled from `size` bytes at `src` (host byte order).
uint32_t d3d12_tex_hash(const uint8_t* src, uint32_t size);
// Guest bytes between the faces of a cube: its mip chain, rounded up to 128 bytes. 0 for a size
// past 32 bits.
uint64_t d3d12_tex_face_stride(uint32_t format, uint32_t width, uint32_t height, uint32_t mips);
// The unit's cube flag for the cache and the shaders: bound, a cube, and RSX_CUBE_TEX not 0.
bool d3d12_tex_unit_cube(const D3d12TexUnit& unit);
// Clears every entry's validated flag: the start of a replay's texture work.
void d3d12_tex_frame_begin();
// Writes the views of record `index`'s four units into its heap places and its `tex_rt` entries.
void d3d12_tex_write_views(uint32_t index);
// Null views into places first..first+count-1: the places of records that are no VP draw and the
// ones past the last record, which the VP table's upper units read, never name a released texture.
void d3d12_tex_null_views(uint32_t first, uint32_t count);
// Uploads the glyph atlas into view place 0 when it is bound and changed or not yet uploaded.
void d3d12_glyph_upload();
// Bind-time switches (CUBEDBG, TEXFMTDBG, MOVIE_BIND, TEX_PROBE) for a texture the unit took at
// `addr`; the address to use (TEX_PROBE may move it to the other memory).
uint32_t d3d12_tex_bind_checks(uint32_t unit, uint32_t offset, uint32_t format_word, uint32_t width, uint32_t height,
                               uint32_t local, uint32_t addr);
// Where an upload of `t` reads from: its address unless TEX_OFF_BIAS or TEX_REMAP move it.
uint64_t d3d12_tex_source(const D3d12TexUnit& t, uint32_t level_bytes, uint64_t chain_bytes);
struct RsxTexLayout;
// TEX_MARKEMPTY: an uncompressed four-byte face whose guest bytes are empty is filled with the
// marking word instead; true when it was.
bool d3d12_tex_mark_empty(uint8_t* dst, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l, uint32_t source);
// TEX_AVGDBG: the average of an uploaded four-byte level, once for each of the first 64 textures.
void d3d12_tex_report_average(const uint8_t* rows, uint32_t pitch, const D3d12TexUnit& t, const RsxTexLayout& l);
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
// CUBEDBG, looked up each time: a non-zero integer.
bool d3d12_cube_dbg();
// CUBEKEYDBG: each new (fp, cube mask) pair of a pipeline-cache miss, up to 64.
void d3d12_cube_key_report(uint32_t fp, uint32_t cube_mask);
// A texture unit's guest address, 0 when the texture's offset resolves outside guest memory
// (counted as refused).
uint32_t d3d12_tex_resolve(uint32_t local, uint32_t offset, bool through_io);
