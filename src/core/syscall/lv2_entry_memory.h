#pragma once
// The address-space system calls that the system-call entry answers itself: address allocation
// (SYS_ALLOCATE_ADDRESS), mapping at the next address (SYS_MAP_NEXT) and the user-memory size
// (SYS_USER_MEMORY_SIZE), and the memory sizes the memory-mapper functions record for them.
#include <cstdint>

#include "src/core/syscall/syscall_table.h"

int64_t lv2_entry_allocate_address(PpuContext* ctx, Lv2SyscallTable* t);
int64_t lv2_entry_map_next(PpuContext* ctx, Lv2SyscallTable* t);
int64_t lv2_entry_user_memory_size(PpuContext* ctx, Lv2SyscallTable* t);

constexpr uint32_t MMAPPER_MEMORY_ID_FIRST = 0x1000;
constexpr uint32_t MMAPPER_MEMORY_IDS = 256;

// The size recorded for a memory id (0x1000 to 0x10FF), 0 when none was recorded or for other ids.
uint32_t mmapper_memory_size(uint32_t id);
// Written by the memory-mapper allocations; other ids are ignored.
void mmapper_memory_size_record(uint32_t id, uint32_t size);
