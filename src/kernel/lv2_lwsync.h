#pragma once
// Read-only looks into the kernel side of lightweight mutexes and conditions (lv2_lwsync.cpp),
// for whoever must know that a thread sleeps in one before it goes on.
#include <cstdint>

int32_t lv2_lwmutex_waiters(uint32_t id);      // threads queued on the mutex; -1 for a bad id
int32_t lv2_lwcond_waiters(uint32_t id);       // threads waiting on the condition; -1 for a bad id
bool lv2_lwmutex_destroy_waiting(uint32_t id); // a destroy waits for the mutex's waits to end
