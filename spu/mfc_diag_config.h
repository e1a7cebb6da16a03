#pragma once
// The MFC's diagnostic settings, read from the environment together on first use and kept for
// the process, and the small helpers the diagnostic rows share.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "spu/context.h"

struct MfcDiagRange {
    bool set;
    uint32_t lo, hi;
    bool overlaps(uint32_t ea, uint32_t size) const { return set && ea < hi && uint64_t{ea} + size > lo; }
};

struct MfcDiagConfig {
    // Command issue.
    bool cmdhist, watchea_set, watchlsa_set, rowcov_set, vrampc, h2lsrc, putea, puthist;
    uint32_t watchea, watchlsa, rowcov;
    long repeat_limit;
    bool dmatrace, dmatrace_all_images, dmatrace_all, dmatrace_raw;
    int32_t dmatrace_image;
    bool ls_dump_list_set, cmddump, tagprobe, cri_chain, no_cri_r4;
    uint32_t ls_dump_list;
    bool trace_n_set;
    int32_t trace_n;  // SPU_TRACE_N: lines of the interpreter's instruction trace after the dump
    std::string ls_dump_file;
    // Transfers.
    bool dma_watch_set, img_dma_set, img_dma_code, img_dma_heap, lax, dmachk, gethist, mfc_trace_set, skip_dump,
        stackea, wylo_dma_img_set, dump_get_set, null_dma, ovl_diag, stack_check, smc_set, get_has_set, poison;
    uint32_t dma_watch, dump_get, get_has, smc_lo, smc_hi;
    int32_t img_dma, wylo_dma_img, smc_image;
    long mfc_trace;
    MfcDiagRange dma_range, get_ea, put_ea, put_range, get_range;
    // GET post-processing.
    bool dump_ovl_set;
    std::string dump_ovl_dir;
    uint32_t dump_ovl_ls;
    // Lock-line commands.
    bool polltrace, atomtrace_set, atom_ea_set, putllc_why, llarwatch_set, lockguard_set;
    long atomtrace, atom_ea_max, atom_full;
    uint32_t atom_ea, llarwatch, lockguard;
    // Whether any row of a path is on: the hot paths test only these.
    bool any_command, any_transfer, any_get, any_put, any_atomic, any_putllc;
};

const MfcDiagConfig& mfc_diag_config();

// A first-N limit over the whole run: true for the first `max` calls.
inline bool mfc_diag_first(std::atomic<int>& count, int max) {
    return count.fetch_add(1, std::memory_order_relaxed) < max;
}
inline uint32_t mfc_diag_pc(const SpuContext* ctx) { return ctx->pc & SPU_LS_MASK; }
// True when [ea, ea + size) lies in guest memory that a copy may read.
bool mfc_diag_guest_readable(uint32_t ea, uint32_t size);
// " %02X" per byte (format " %02X"), or groups of four bytes (" %02X%02X%02X%02X").
void mfc_diag_bytes(const uint8_t* p, uint32_t n);
void mfc_diag_quads(const uint8_t* p, uint32_t n);
uint32_t mfc_diag_be32(const uint8_t* p);
