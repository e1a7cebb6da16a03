#pragma once
// Raw SPUs: SPUs that the guest drives through memory-mapped registers in its raw SPU windows
// (0xE0000000 + n * 1 MB; local store from +0, problem-state registers from +0x40000), and the
// PPU interrupt threads that serve them.
#include <cstdint>

#include "spu/context.h"
#include "src/core/syscall/syscall_table.h"

constexpr uint32_t SPU_RAW_COUNT = 6;
constexpr uint32_t SPU_RAW_WINDOW = 0x100000;

// 1 and the register's value when the address is a register that is emulated; else 0, and the
// caller reads guest memory.
int spu_raw_mmio_read(uint32_t address, uint32_t* value);
// A register write, made after the value was already stored into guest memory.
void spu_raw_mmio_write(uint32_t address, uint32_t value, int width);

// The image the next raw SPU start runs: the translated entry that matched the latest import (null
// when none matched), its image id and the ELF's entry point.
struct SpuRawPending {
    SpuLiftedFn entry;
    int32_t image_id;
    uint32_t entry_point;
};
SpuRawPending spu_raw_pending_get();
void spu_raw_pending_set(const SpuRawPending& p);
// Offers an imported SPU ELF in guest memory to the raw SPUs: its fingerprint picks the pending
// image. An ELF whose extent is outside 1 byte to 1 MB leaves the pending image as it was.
void spu_raw_image_import(uint32_t elf, uint32_t entry);

// The mailbox-delivery hook once a raw SPU exists: words of raw SPUs go to their windows and
// interrupt status, all others to the hook it replaced.
void spu_raw_mbox_deliver(uint32_t group_id, uint32_t spu_id, uint32_t is_interrupt, uint32_t word);
// The PPU interrupt threads: whether a guest thread serves an interrupt tag, and its wait for the
// next interrupt (1), or 0 once it serves none.
bool spu_intr_is_handler_thread(uint64_t tid);
int32_t spu_intr_wait(uint64_t tid);

// The raw SPU system calls, the interrupt-thread calls and the image-load context handler.
void spu_raw_register_syscalls(Lv2SyscallTable* t);
