#include "input/pad_lock.h"

#include "host/sched.h"

void PadSrwLock::wait_while(uint32_t e) {
    if (!(e & kWaiters) &&
        !word_.compare_exchange_weak(e, e | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
        return;
    word_.wait(e | kWaiters, std::memory_order_relaxed);
}

void PadSrwLock::lock_slow() {
    for (int spin = 0;; spin++) {
        uint32_t e = word_.load(std::memory_order_relaxed);
        if ((e & ~kWaiters) == 0) {
            // Taken with the waiters mark kept, so this unlock wakes them.
            if (word_.compare_exchange_weak(e, e | kWriter, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return;
            continue;
        }
        if (spin < kSpins)
            host_cpu_relax();
        else
            wait_while(e);
    }
}

void PadSrwLock::lock_shared_slow() {
    for (int spin = 0;; spin++) {
        if (try_lock_shared()) return;
        uint32_t e = word_.load(std::memory_order_relaxed);
        if (!(e & kWriter)) continue;
        if (spin < kSpins)
            host_cpu_relax();
        else
            wait_while(e);
    }
}
