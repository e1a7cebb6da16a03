#pragma once
// Local-store watch and SPU diagnostics: a watch on up to four 16-byte lines, reports of low
// reads and of stores into code, the PC histogram and the branch-trace switches. All off unless
// the environment switches them on.
#include <cstdint>

#include "spu/context.h"

constexpr int SPU_LS_WATCH_LINES = 4;
constexpr uint32_t SPU_LS_WATCH_RING_SIZE = 4096;
constexpr int SPU_LS_LOWREAD_KEYS = 24;

// Which accessors a report counts against: each family has its own report lists and caps.
enum SpuLsFamily { SPU_LS_RUNTIME, SPU_LS_INTERP, SPU_LS_FAMILIES };

// Reads the switches into g_spu_ls_dbg, g_spu_ls_watch_n and the watch's settings. Runs among the
// program's static initialisers, before the game library is bound; tests call it again.
void spu_ls_watch_read_switches();

// A write by DMA over a watched line (ring mode only): `value` goes in the record's lr field.
// True when it recorded.
bool spu_ls_watch_dma(SpuContext* ctx, uint32_t ls_addr, uint32_t value, const uint8_t* bytes);
// Prints the rings (ring mode only).
void spu_ls_watch_dump(const char* reason);
void spu_ls_lowread_check(SpuContext* ctx, uint32_t ls_addr, SpuLsFamily family = SPU_LS_RUNTIME);
void spu_ls_code_write_check(SpuContext* ctx, uint32_t ls_addr, const uint8_t* bytes,
                             SpuLsFamily family = SPU_LS_RUNTIME);
void spu_wws_code_dump(SpuContext* ctx, uint32_t code_ls);

// The checks of one quadword access while g_spu_ls_dbg is set, in the accessors' order: a load's
// before it loads; a store's before and after it stores (`first_word`: word 0 of the stored value).
void spu_ls_debug_load(SpuContext* ctx, uint32_t ls_addr, SpuLsFamily family = SPU_LS_INTERP);
void spu_ls_debug_before_store(SpuContext* ctx, uint32_t line, uint32_t first_word);
void spu_ls_debug_after_store(SpuContext* ctx, uint32_t line, SpuLsFamily family = SPU_LS_INTERP);

// Counts a hooked step in the PC histogram.
void spu_pc_histogram_step(SpuContext* ctx);
// True when a branch-trace switch routes every dispatch through the branch-miss handler.
bool spu_branch_trace_on();
