// The SPUs' answers to what the core below them asks. A constant table: whole before the first
// static initialiser runs, so guest memory never sees it half filled.
#include "spu/coherency.h"
#include "spu/raw_spu.h"
#include "spu/registry.h"
#include "src/core/spu_slots.h"

constinit const CoreSpuSlots core_spu_slots = {
    .break_spu_reservations = spu_coh_break_spu_reservations,
    .raw_mmio_read = spu_raw_mmio_read,
    .raw_mmio_write = spu_raw_mmio_write,
    .fn_registry_count = spu_fn_registry_count,
    .fn_registry_entry = spu_fn_registry_entry,
};
