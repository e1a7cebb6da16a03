#pragma once
// Reports on the texture units a draw binds: which units found no live surface to alias and which
// did (LD_ALIAS_DBG), and the unit configurations of draws sampling the main-memory window of the
// game's PS1 video memory (LD_UNITS). Each report is capped for the run.
#include <cstdint>
#include <cstdio>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_ALIAS_REPORTS = 24; // misses, and hits, a run prints
constexpr uint32_t LD_UNIT_CONFIGS = 8;   // distinct configurations LD_UNITS prints
constexpr uint32_t LD_PS1_VRAM_FROM = 0x400000, LD_PS1_VRAM_END = 0x480000;

struct LdUnitReports {
    uint32_t misses, hits;
    uint32_t configs;
    uint64_t seen[LD_UNIT_CONFIGS];
};
// LD_ALIAS_DBG and LD_UNITS set, read once.
bool ld_alias_report_on();
bool ld_units_report_on();

struct LiveDrawContext;
// A unit of texture `t` bound to live surface `surface` (-1: none) while drawing into `target`.
void ld_alias_report(LdUnitReports* r, FILE* out, const LiveDrawContext* c, const RsxTextureInfo& t,
                     int32_t surface, int32_t target);
// A draw's units: one line for each new configuration while fewer than LD_UNIT_CONFIGS were seen,
// when any enabled unit lies in main memory within the window.
void ld_units_report(LdUnitReports* r, FILE* out, const RsxRegisterState* state);
// The run's reports.
LdUnitReports* ld_unit_reports();
