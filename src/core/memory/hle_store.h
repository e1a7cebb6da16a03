#pragma once
// Big-endian stores by host code into guest memory: how system calls and library functions hand
// results to the guest, coherent with the reservations PPU and SPU code hold on the same line.
// No range, null-page or raw SPU checks: the bytes land at vm_base + address.
#include <cstdint>

void hle_store_be16(uint32_t addr, uint16_t value);
void hle_store_be32(uint32_t addr, uint32_t value);
void hle_store_be64(uint32_t addr, uint64_t value);
void hle_store_be32_u8(uint32_t addr, uint8_t value);
// A zero word, for the out-parameters of stub libraries.
void hle_store_be32_zero(uint32_t addr);
// `count` 16-bit values from `addr` on, with the steps of as many hle_store_be16 calls but one
// coherency test per 128-byte line: for records that a library writes whole.
void hle_store_be16_run(uint32_t addr, const uint16_t* values, uint32_t count);
// The same for 32-bit values, with the reservation break of as many hle_store_be32 calls.
void hle_store_be32_run(uint32_t addr, const uint32_t* values, uint32_t count);
// The same as one atomic store, for an aligned word that other host threads read meanwhile.
void hle_store_be32_atomic(uint32_t addr, uint32_t value);
void hle_store_u8(uint32_t addr, uint8_t value);
void vm_note_hle_write(uint32_t addr, uint64_t value, int width);
