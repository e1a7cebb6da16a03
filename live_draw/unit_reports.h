#pragma once
// Reports on the texture units a draw binds: which units found no live surface to alias and which
// did (LD_ALIAS_DBG), and the unit configurations of draws sampling the main-memory window of the
// game's PS1 video memory (LD_UNITS), and the draws that read the PS1 frame buffer at the window's
// start (LD_UVDBG). Each report is capped for the run.
#include <cstdint>
#include <cstdio>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_ALIAS_REPORTS = 24; // misses, and hits, a run prints
constexpr uint32_t LD_UNIT_CONFIGS = 8;   // distinct configurations LD_UNITS prints
constexpr uint32_t LD_PS1_VRAM_FROM = 0x400000, LD_PS1_VRAM_END = 0x480000;
constexpr uint32_t LD_UV_UNITS = 4;    // units LD_UVDBG reports
constexpr uint32_t LD_UV_VERTICES = 4; // vertices of each
constexpr uint32_t LD_UV_TEXCOORD = 8; // the attribute of texture coordinate 0

struct LdUnitReports {
    uint32_t misses, hits;
    uint32_t configs;
    uint64_t seen[LD_UNIT_CONFIGS];
    uint32_t uv_units;
};
// LD_ALIAS_DBG, LD_UNITS and LD_UVDBG set, read once.
bool ld_alias_report_on();
bool ld_units_report_on();
bool ld_uvdbg_on();

struct LiveDrawContext;
// A unit of texture `t` bound to live surface `surface` (-1: none) while drawing into `target`.
void ld_alias_report(LdUnitReports* r, FILE* out, const LiveDrawContext* c, const RsxTextureInfo& t,
                     int32_t surface, int32_t target);
// A draw's units: one line for each new configuration while fewer than LD_UNIT_CONFIGS were seen,
// when any enabled unit lies in main memory within the window.
void ld_units_report(LdUnitReports* r, FILE* out, const RsxRegisterState* state);
// One draw as LD_UVDBG shows it.
struct LdUvDraw {
    const RsxRegisterState* state;
    int32_t target;                // the colour surface's index
    uint32_t surface_w, surface_h; // its guest size
    uint32_t fp_constants;
    bool buffered;               // constants from the buffer, else patched into the program
    const float (*fp_values)[4]; // the first fp_constants of them
    const uint8_t* vertices;     // the synchronous fetch's vertices, or none
    uint32_t fetched, stride;
    int32_t position_at, texcoord_at; // within a vertex; -1: the attribute's constant value
};
// Each enabled unit in main memory at the window's start, while fewer than LD_UV_UNITS were shown:
// the unit, the draw's state, its first two fragment constants and its first vertices ("(const)"
// after a name whose attribute was not fetched).
void ld_uvdbg_report(LdUnitReports* r, FILE* out, const LdUvDraw& d);
// The run's reports.
LdUnitReports* ld_unit_reports();
