#pragma once
// The registration table generated at build time from src/gen/ppu_hle_nids.list: one register
// handler per system-library function, then one context row.
#include <atomic>
#include <cstdint>

#include "src/core/hle/hle_registry.h"

struct HleTableRow {
    uint32_t nid;
    const char* name;
    HleHandler handler;
};

struct HleCtxTableRow {
    uint32_t nid;
    const char* name;
    HleCtxHandler handler;
};

struct HleTable {
    const HleTableRow* rows;
    uint32_t count;
    const HleCtxTableRow* context_row;
};

// A row whose library is not built yet: answered by hle_pending, logged once under its library.
struct HlePendingRow {
    uint32_t nid;
    const char* name;
    const char* library;
    std::atomic<bool> logged{false};
};

// Generated.
HleTable ppu_hle_table();
HlePendingRow* ppu_hle_pending_rows(uint32_t* count); // sorted by NID

// Registers every row in table order (hle_register), then the context row (hle_register_ctx).
void ppu_hle_register_all();
