#pragma once
// The diagnostic lines of system-library calls, each behind its own environment switch or cap.
#include <cstdint>

#include "src/core/calls/ppu_context.h"
#include "src/core/process/env.h"

constexpr uint32_t NID_SYS_PROCESS_EXIT = 0xE6F2C1E7;
constexpr uint32_t NID_SYS_PRX_GET_MODULE_ID_BY_NAME = 0xE0998DBF;
constexpr uint32_t NID_CELL_GCM_SET_FLIP = 0xDC09357E;
constexpr uint32_t NID_CELL_GCM_SET_TILE = 0xD0B1D189;

// Switches read once, on the first library call.
struct HleDiagSettings {
    uint32_t bt_every; // HLE_BT_EVERY: stack and ring dumps on every Nth call per (tid & 7)
    uint32_t args_nid; // PS3_HLE_ARGS: the NID whose first calls print their arguments
    bool no_spill;     // DRIM_NOSPILL: r2 is not stored into the caller's frame before the call
    bool ptr_check;    // PS3_HLE_PTRCHECK: report results that look like host pointers
    bool net_offline;  // WYLO_NETOFFLINE: some unresolved network NIDs answer EINVAL
    bool entry_lines;  // PS3_HLE_TRACE or PS3_HLE_ARGS: lines before the lookup
    // Non-zero when a diagnostic of every call is on (the periodic dump, the entry lines): the
    // dispatcher's one test while they are off.
    bool per_call;
};
HleDiagSettings hle_diag_settings_read();
inline const HleDiagSettings& hle_diag_settings() {
    return env_cached<HleDiagSettings, hle_diag_settings_read>();
}

void hle_diag_periodic_dump(PpuContext* ctx, uint32_t nid);
// The lines printed before the lookup: call trace, arguments, the exit chain.
void hle_diag_entry(PpuContext* ctx, uint32_t nid);
// sys_prx_get_module_id_by_name answered without a lookup (WYLO_TUNERFIX).
void hle_diag_tuner_fix(PpuContext* ctx);
void hle_diag_register_call(const PpuContext* ctx, uint32_t nid, const char* name);
void hle_diag_register_result(uint32_t nid, const char* name, uint64_t result);
// Reports an unresolved NID and returns what the guest gets in r3.
uint64_t hle_diag_unresolved(const PpuContext* ctx, uint32_t nid);
