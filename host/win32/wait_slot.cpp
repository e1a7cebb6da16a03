/*
 * Implements the lock and condition slots by using their storage in place as Win32 objects, so a
 * zeroed slot is ready for use and none needs destroying.
 */
#include "host/wait_slot.h"

#include <windows.h>

// SRWLOCK and CONDITION_VARIABLE are one pointer each, and zero is their initial state.
static_assert(sizeof(SRWLOCK) == sizeof(HostLockSlot) && sizeof(CONDITION_VARIABLE) == sizeof(HostCondSlot));

namespace {
PSRWLOCK srw(HostLockSlot* lock) { return reinterpret_cast<PSRWLOCK>(lock); }
PCONDITION_VARIABLE cv(HostCondSlot* cond) { return reinterpret_cast<PCONDITION_VARIABLE>(cond); }
} // namespace

void host_slot_lock(HostLockSlot* lock) { AcquireSRWLockExclusive(srw(lock)); }
void host_slot_unlock(HostLockSlot* lock) { ReleaseSRWLockExclusive(srw(lock)); }

// The caller must hold the lock; it is released during the sleep and held again on return, after a
// timeout too. Wakes can be spurious, so the caller has to recheck its condition.
void host_slot_wait(HostCondSlot* cond, HostLockSlot* lock, uint32_t timeout_ms) {
    SleepConditionVariableSRW(cv(cond), srw(lock), timeout_ms, 0);
}

void host_slot_wake_all(HostCondSlot* cond) { WakeAllConditionVariable(cv(cond)); }
