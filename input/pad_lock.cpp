#include "input/pad_lock.h"

#include <condition_variable>
#include <mutex>

#include "host/sched.h"

namespace {

// Where the waiters of every lock sleep: contention is rare, and a waker wakes them all to look.
struct Parking {
    std::mutex lock;
    std::condition_variable sleep;
};

Parking& parking() {
    static Parking p;
    return p;
}

} // namespace

void PadSrwLock::wait_while(uint32_t e) {
    Parking& p = parking();
    std::unique_lock lock(p.lock);
    if (!(e & kWaiters) &&
        !word_.compare_exchange_strong(e, e | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
        return;
    // The waker changes the word before it takes the parking lock, so a change after this check wakes us.
    p.sleep.wait(lock, [&] { return word_.load(std::memory_order_relaxed) != (e | kWaiters); });
}

void PadSrwLock::wake() {
    Parking& p = parking();
    std::lock_guard lock(p.lock);
    p.sleep.notify_all();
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
