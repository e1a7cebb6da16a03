#pragma once
// lv2 counting semaphores: system calls 90 to 94 and 114 over a table of 256, and the value
// accessors through which the practice, replay and rollback layers save and restore them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr int LV2_SEMAPHORE_SLOTS = 256;

struct Lv2Semaphore {
    std::atomic<int32_t> active; // also read without the guard by the wait's quick check
    char name[8];
    uint32_t protocol;
    std::atomic<int32_t> value; // 0 <= value <= max; changed under the guard, peeked at while spinning
    int32_t max;
    int32_t waiters;
    int32_t posted_in_callback;
    uint32_t generation;        // moves at destroy, so that woken waiters see their semaphore gone
    std::condition_variable cv; // waiters sleep here with `lock` released
    std::mutex lock;            // guards value, waiters, posted_in_callback and generation
};

extern Lv2Semaphore (&lv2_semaphore_table)[LV2_SEMAPHORE_SLOTS];

int32_t practice_sem_get_value(uint32_t id);            // -1 for a bad or free id
int32_t practice_sem_set_value(uint32_t id, int32_t v); // 1 done, 0 refused
// Threads waiting on the semaphore, read under its lock; -1 for a bad or free id.
int32_t practice_sem_waiters(uint32_t id);
