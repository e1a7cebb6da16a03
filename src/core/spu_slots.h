#pragma once
// What the core asks of the SPUs above it: the SPU contexts' side of a broken reservation, the raw
// SPUs' problem-state registers behind guest memory, and the translated SPU functions the sampler
// names. The SPU defines `core_spu_slots` (a constant table,
// whole before the first static initialiser runs); the core never names an SPU file. A null slot
// does nothing: no SPU context holds a reservation, no raw SPU register is emulated (guest memory
// answers), and no SPU function is registered.
#include <cstdint>

struct SpuContext;

struct CoreSpuSlots {
    // Caller holds the coherency lock. Raises the lock-line-lost event in every context reserving
    // `line` but `spared`; counts the event when asked to.
    void (*break_spu_reservations)(uint32_t line, const SpuContext* spared, bool counted);
    // A raw SPU register read (1 and its value when emulated) and write (after the store).
    int (*raw_mmio_read)(uint32_t address, uint32_t* value);
    void (*raw_mmio_write)(uint32_t address, uint32_t value, int width);
    // The registered translated SPU functions: how many, and entry `index` (1 when it exists).
    uint32_t (*fn_registry_count)();
    int (*fn_registry_entry)(uint32_t index, uint64_t (**fn)(SpuContext*), uint32_t* ls_addr);
};
extern const CoreSpuSlots core_spu_slots;
