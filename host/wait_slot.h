#pragma once
// A lock and a condition variable that each fit an 8-byte slot of a record shared with code built
// outside this program. A zero-filled slot is a free lock, or a condition nobody waits on.
#include <cstdint>

struct HostLockSlot {
    alignas(8) uint32_t word[2];
};
struct HostCondSlot {
    alignas(8) uint32_t word[2];
};
static_assert(sizeof(HostLockSlot) == 8 && sizeof(HostCondSlot) == 8);

void host_slot_lock(HostLockSlot* lock);
void host_slot_unlock(HostLockSlot* lock);
// With `lock` held: releases it, sleeps until a wake or at most `timeout_ms`, and takes it again.
// May also return early without a wake; callers test their condition again.
void host_slot_wait(HostCondSlot* cond, HostLockSlot* lock, uint32_t timeout_ms);
// Wakes every thread waiting on `cond`; a waiter that has not slept yet does not sleep.
void host_slot_wake_all(HostCondSlot* cond);
