#pragma once
// lv2 event flags (system calls 82, 83, 85 to 87, 118 and 139): 64-bit patterns that guest
// threads wait on; SPU code sets them from host threads through the set handler.
#include <cstdint>

#include "src/core/syscall/syscall_table.h"

constexpr int LV2_EVENT_FLAG_SLOTS = 256;

// The handler of SYS_EVENT_FLAG_SET: r3 the flag id, r4 the bits to set.
int64_t lv2_event_flag_set(PpuContext* ctx, Lv2SyscallTable* t);
// Every active flag set to all ones, every waiter woken.
void lv2_event_flag_wake_all();
int32_t lv2_event_flag_waiters(uint32_t id); // threads waiting on the flag; -1 for a bad id
