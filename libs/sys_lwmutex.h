#pragma once
// The guest's lightweight mutexes, spinlocks and conditions, served natively: a mutex keeps its
// owner and recursion in the guest's record and its exclusion in a host lock found by the record's
// address. Each handler reads the caller's registers and answers in r3.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

// The guest record of a lightweight mutex (big-endian words).
enum LwmRecord : uint32_t {
    LWM_OWNER = 0,      // guest thread id of the holder, 0 when free
    LWM_WAITER = 4,
    LWM_ATTRIBUTE = 8,  // first word of the creation attribute
    LWM_RECURSION = 12,
    LWM_SLEEP_QUEUE = 16,
    LWM_LAST = 20,
    LWM_RECORD_SIZE = 24,
};
// The guest record of a lightweight condition: its mutex's record, then its id.
enum LwcondRecord : uint32_t {
    LWCOND_MUTEX = 0,
    LWCOND_ID = 4,
    LWCOND_RECORD_SIZE = 8,
};

constexpr uint32_t LWM_HOST_ENTRIES = 65536;
// Locks shared by address once the host table is full.
constexpr uint32_t LWM_OVERFLOW_LOCKS = 1024;
constexpr uint32_t LWCOND_ID_BASE = 0x4C000000;
// A time-out in milliseconds that stands for "no limit".
constexpr uint32_t LWM_NO_LIMIT = 0;
constexpr uint32_t LWM_LONGEST_WAIT_MS = 0xFFFFFFFE;

// A guest time-out in microseconds (0: none) as the milliseconds waited, rounded up.
uint32_t lwm_timeout_ms(uint64_t us);

// r3 record, r4 attribute or 0.
void sys_lwmutex_create(PpuContext* ctx);
void sys_lwmutex_destroy(PpuContext* ctx);
// r3 record, r4 time-out in microseconds (0: none). ETIMEDOUT when it passes.
void sys_lwmutex_lock(PpuContext* ctx);
// ETIMEDOUT (not EBUSY) when another thread holds it.
void sys_lwmutex_trylock(PpuContext* ctx);
void sys_lwmutex_unlock(PpuContext* ctx);

// r3 the lock word: 0 free, 1 held.
void sys_spinlock_initialize(PpuContext* ctx);
void sys_spinlock_lock(PpuContext* ctx);
void sys_spinlock_trylock(PpuContext* ctx);  // EBUSY when held or for address 0
void sys_spinlock_unlock(PpuContext* ctx);

// r3 condition record, r4 mutex record.
void sys_lwcond_create(PpuContext* ctx);
// Wakes the oldest waiter (signal), or all of them.
void sys_lwcond_signal(PpuContext* ctx);
void sys_lwcond_signal_all(PpuContext* ctx);
// r3 condition record, r4 time-out in microseconds (0: none): releases the mutex, waits for a
// signal, takes the mutex back with its owner and recursion. ETIMEDOUT when the time-out passed.
void sys_lwcond_wait(PpuContext* ctx);

// For tests: how many threads wait on conditions, on the mutex at `record` in its slow path, and
// how often a spinlock was reported stuck.
uint32_t lwcond_waiter_count();
int32_t lwm_slow_waiters(uint32_t record);
int spinlock_stuck_reports();
