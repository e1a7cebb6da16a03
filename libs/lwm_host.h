#pragma once
// The host locks behind the guest's lightweight mutexes: one entry per record address, claimed on
// first use and kept for the process. Fast mode locks an entry by its state word and blocks only
// under contention; semaphore mode (PS3_LWM_FAST=0) gives each entry a semaphore of one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "libs/sys_lwmutex.h"
#include "src/core/process/env.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm_coherent_store.h"

// A semaphore of at most one: a release at one changes nothing.
struct LwmSemaphore {
    std::mutex lock;
    std::condition_variable posted;
    int count = 0;
};

struct LwmHostEntry {
    std::atomic<uint32_t> key;  // the record's guest address, 0 while free
    std::atomic<LwmSemaphore*> semaphore;
    // What the trace records of the holder.
    std::atomic<uint32_t> holder_tid;
    std::atomic<int64_t> hold_start_us;
    std::atomic<int64_t> hold_start_fences;
    std::atomic<int64_t> hold_start_cpu_us;
    std::atomic<int32_t> state;  // 0 free, 1 locked, 2 locked with possible waiters
    int32_t waiters;             // under the slow-path lock
    int32_t tokens;              // hand-overs not yet taken; under the slow-path lock
};

bool lwm_fast_mode_read();
// Read once; afterwards one load and a branch, as the uncontended path wants.
inline bool lwm_fast_mode() { return env_cached<bool, lwm_fast_mode_read>(); }
// The entry of a nonzero record address. Once the table is full, after one report line, the
// address shares one of the overflow locks by its hash: exclusion still holds.
LwmHostEntry* lwm_host_entry(uint32_t address);
// The entry already claimed for the address, or null.
LwmHostEntry* lwm_host_entry_find(uint32_t address);
// Takes the lock without waiting.
bool lwm_try_acquire(LwmHostEntry* e);
// Takes the lock, waiting at most `limit_ms` (LWM_NO_LIMIT: for ever).
bool lwm_acquire(LwmHostEntry* e, uint32_t limit_ms);
// Releases the lock, handing it to a waiter when there is one. Releasing a free lock leaves it free.
void lwm_release(LwmHostEntry* e);

// A mutex record the handlers accept: nonzero, word-aligned, inside the guest space.
inline bool lwm_record_ok(uint32_t record) {
    return record && record % 4 == 0 && vm_in_guest_space(record, LWM_RECORD_SIZE);
}
// A word of an accepted record. The owner and recursion are read before the lock is held, while the
// holder writes them: each access is one atomic access.
inline uint32_t lwm_word(uint32_t record, LwmRecord at) { return vm_load_atomic<uint32_t>(record + at); }
inline void lwm_set_word(uint32_t record, LwmRecord at, uint32_t value) { hle_store_be32_atomic(record + at, value); }
