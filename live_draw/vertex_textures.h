#pragma once
// Vertex textures: the four vertex texture units in float formats, their guest elements byte-
// reversed into a one-level texture the vertex shader reads, checked once a frame by an FNV-1a hash
// of their bytes, in a 63-entry cache whose entry i is viewed at staging place 1153 + i.
#include <cstdint>
#include <cstdio>

#include "gpu/gpu.h"
#include "live_draw/texture_source.h"
#include "rsx/rsx_state.h"

constexpr uint32_t LD_VERTEX_TEXTURE_UNITS = 4;
constexpr uint32_t LD_VERTEX_TEXTURE_ENTRIES = 63;
constexpr uint32_t LD_VERTEX_TEXTURE_VIEW_BASE = 1153;

struct LdVertexTextureFormat {
    uint32_t element_bytes, texel_bytes;
    GpuFormat format;
};
// The float formats the seam can hold (0x9A, 0x9B, 0x9C); false for any other.
bool ld_vertex_texture_format(uint32_t format, LdVertexTextureFormat* out);
// Bit u of the mask: vertex texture unit u is enabled, 2D, not a cube and in a format above; each
// enabled unit that fails counts as unsupported. In two steps, so that a draw can take an earlier
// draw's scan: the scan reads the registers and counts nothing; the count adds a draw's units to
// the statistics and gives the mask.
struct LdVertexUnits {
    uint32_t mask, enabled, unsupported;
};
LdVertexUnits ld_vertex_texture_scan(const RsxRegisterState* s);
uint32_t ld_vertex_texture_count(const LdVertexUnits& units);
// FNV-1a over the unit's guest bytes (*pitch: the register's, or a row; rejected when smaller than
// a row), 0 when it cannot be read.
uint64_t ld_vertex_texture_source(const RsxVertexTextureInfo& t, LdTexResolve resolve, void* context,
                                  const uint8_t** bytes, uint64_t* pitch);
// Every element of every texel byte-reversed into `out` (height rows `out_pitch` apart).
void ld_vertex_texture_convert(const RsxVertexTextureInfo& t, const uint8_t* src, uint64_t pitch,
                               uint8_t* out, uint32_t out_pitch);

struct LiveDrawContext;
// The place unit `unit` reads: 1153 + its cache entry, or 0 (the cache full, or no texture).
uint32_t ld_vertex_texture_bind(LiveDrawContext* c, const RsxRegisterState* s, uint32_t unit);
struct LdVertexTextureStats {
    uint64_t enabled, unsupported, uploads, refreshes, binds, views, missing_txl;
    uint32_t cached; // entries made
};
constexpr uint32_t LD_VTEX_TRACE_DRAWS = 32;
// RSX_VTEX_TRACE set: the missing-texture lines of the first 32 such draws and each upload's line.
bool ld_vtex_trace_on();
// A vertex program whose TXL units (`txl`) read none of the `bound` units: counted, and with the
// trace its lines (the program's start slot and instruction count, each read unit's registers).
// True when the draw was one.
bool ld_vertex_texture_missing(const RsxRegisterState* s, uint32_t txl, uint32_t bound, uint32_t start,
                               uint32_t instructions, FILE* out);
LdVertexTextureStats ld_vertex_texture_stats();
