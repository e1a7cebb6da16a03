#pragma once
// The kernel's large guest memory: sys_memory blocks from a 256 MB window, memory containers,
// memory-mapper objects and virtual-memory areas, all under one memory lock.
#include <cstdint>
#include <mutex>

#include "src/kernel/lv2_syscall.h"

constexpr uint32_t LV2_MEM_DEFAULT_BASE = 0x40000000;
constexpr uint32_t LV2_MEM_WINDOW_SIZE = 0x10000000;
constexpr int LV2_MEM_RANGES = 1088;
constexpr int LV2_MEM_RECORDS = 1024;
constexpr int LV2_MEM_CONTAINERS = 16;
constexpr uint32_t LV2_MEM_CONTAINER_FIRST_ID = 0x3F000001;
constexpr int LV2_MMAPPER_OBJECTS = 64;
constexpr int LV2_VM_AREAS = 8;
constexpr uint32_t LV2_VM_AREA_BASE = 0x60000000;
constexpr uint32_t LV2_VM_AREA_END = 0x70000000;

// The system's own guest range (the sound rings): a window moved over it skips it.
constexpr uint32_t LV2_MEM_SYSTEM_BASE = 0x58000000;
constexpr uint32_t LV2_MEM_SYSTEM_END = 0x59000000;

// The window's base: PS3_MEM_ALLOC_BASE (hexadecimal, a non-zero multiple of 1 MB), read once.
uint32_t lv2_mem_window_base();

// Guards every table of this family: blocks, ranges, containers, mapper objects and areas. Held
// only for table changes; commits, clears, stores and log lines happen after it is released.
extern std::mutex lv2_memory_lock;

// True when [addr, addr + bytes) overlaps a sys_memory block in use.
bool lv2_memory_block_overlap(uint64_t addr, uint64_t bytes);

// The memory-mapper objects (332 allocate, 334 map); the sys_memory registrar clears them.
void lv2_mmapper_reset();
int64_t lv2_mmapper_allocate(PpuContext* ctx, Lv2SyscallTable* t);
int64_t lv2_mmapper_map(PpuContext* ctx, Lv2SyscallTable* t);
