#pragma once
// Keeping the guest's null page harmless: reads below 64 KB are reported, stores below 4 KB are
// dropped, and a guest loop that clears memory upward from a null pointer is contained.
#include <cstdint>

void vm_null_read_report(uint32_t addr, uint32_t width, const void* return_address);
// 1 when the store is dropped.
int vm_null_write_drop(uint32_t addr, uint64_t value, uint32_t width, const void* return_address);
int vm_null_sweep_step(uint32_t addr);
// True while a sweep is being contained; read by the stores' slow path.
bool vm_null_sweep_active();
