#pragma once
// The ports' reader-writer lock: one word, as the Windows SRW lock is, so an uncontended lock and
// unlock cost one atomic each (a consumer read is one lock and a copy). Waiters spin briefly, then
// sleep on a condition variable of their own (not the atomic's wait, which this mingw runtime's
// library can miss a wake-up of).
#include <atomic>
#include <cstdint>

class PadSrwLock {
  public:
    void lock() {
        uint32_t free = 0;
        if (!word_.compare_exchange_weak(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
            lock_slow();
    }
    void unlock() {
        if (word_.exchange(0, std::memory_order_release) & kWaiters) wake();
    }
    bool try_lock_shared() {
        uint32_t e = word_.load(std::memory_order_relaxed);
        while (!(e & kWriter))
            if (word_.compare_exchange_weak(e, e + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    void lock_shared() {
        if (!try_lock_shared()) lock_shared_slow();
    }
    void unlock_shared() {
        uint32_t prev = word_.fetch_sub(1, std::memory_order_release);
        if ((prev & kReaders) == 1 && (prev & kWaiters)) {
            uint32_t waiting = kWaiters;
            if (word_.compare_exchange_strong(waiting, 0, std::memory_order_relaxed)) wake();
        }
    }

  private:
    static constexpr uint32_t kWriter = 1u << 31, kWaiters = 1u << 30, kReaders = kWaiters - 1;
    static constexpr int kSpins = 64;
    void lock_slow();
    void lock_shared_slow();
    // Marks the word as waited on and sleeps while it holds e.
    void wait_while(uint32_t e);
    void wake();
    std::atomic<uint32_t> word_{0};
};
