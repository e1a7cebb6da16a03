#pragma once
// Raw SPU problem-state registers, reached through the guest's 32-bit accesses to the raw SPU
// windows (0xE0000000 + n * 1 MB, registers from +0x40000).
#include <cstdint>

// 1 and the register's value when the address is a register that is emulated; else 0, and the
// caller reads guest memory.
int spu_raw_mmio_read(uint32_t address, uint32_t* value);
// A register write, made after the value was already stored into guest memory.
void spu_raw_mmio_write(uint32_t address, uint32_t value, int width);
