#pragma once
// Bind-time texture switches: reports of cube maps, formats and movie planes as the game binds
// them, and TEX_PROBE's move to the other memory.
#include <cstdint>

// Bind-time switches (CUBEDBG, TEXFMTDBG, MOVIE_BIND, TEX_PROBE) for a texture the unit took at
// `addr`; the address to use (TEX_PROBE may move it to the other memory).
uint32_t d3d12_tex_bind_checks(uint32_t unit, uint32_t offset, uint32_t format_word, uint32_t width,
                               uint32_t height, uint32_t local, uint32_t addr);
// CUBEDBG, looked up each time: a non-zero integer.
bool d3d12_cube_dbg();
// CUBEKEYDBG: each new (fp, cube mask) pair of a pipeline-cache miss, up to 64.
void d3d12_cube_key_report(uint32_t fp, uint32_t cube_mask);
