#pragma once
// lv2 kernel mutexes (system calls 100 to 104). Ownership is by guest thread id; the lock under
// it is re-entrant for the holding host thread, which is what recursive mutexes and a trylock by
// the holder rely on. Condition variables (lv2_cond.cpp) release and retake it around a wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr int LV2_MUTEX_SLOTS = 8192;

struct Lv2Mutex {
    std::atomic<int32_t> active; // also read without the guard by a condition's creation
    char name[8];
    uint32_t protocol;
    int32_t recursive;
    uint64_t owner; // guest thread id of the holder, 0 when free
    int32_t count;  // the holder's lock depth
    // The host lock: the holding host thread and its depth. Destroy moves the generation and wakes
    // every waiter, which then answers ESRCH; the slot itself lives for the process.
    uintptr_t holder;
    int32_t depth;
    uint32_t generation;
    int32_t waiters; // host threads asleep on cv
    std::mutex lock; // guards every field above
    std::condition_variable cv;
};

extern Lv2Mutex (&lv2_mutex_table)[LV2_MUTEX_SLOTS];

Lv2Mutex* lv2_mutex_slot(uint32_t id);  // null outside 1..8192
int32_t lv2_mutex_waiters(uint32_t id); // threads asleep waiting for the mutex; -1 outside 1..8192
// With `s->lock` held: the host lock taken `times` more by the calling host thread, waiting for it
// when another holds it. False when the mutex was destroyed meanwhile.
bool lv2_mutex_enter(Lv2Mutex* s, std::unique_lock<std::mutex>& held, int32_t times);
// With `s->lock` held: the host lock left `times` times.
void lv2_mutex_leave(Lv2Mutex* s, int32_t times);
