#include "host/wait_slot.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

// A futex lock (0 free, 1 held, 2 held with sleepers) and a condition that is a wake counter:
// a waiter sleeps only while the counter still has the value it saw before releasing the lock.
namespace {

constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

} // namespace

void host_slot_lock(HostLockSlot* lock) {
    std::atomic_ref<uint32_t> w(lock->word[0]);
    uint32_t c = kFree;
    if (w.compare_exchange_strong(c, kHeld, std::memory_order_acquire)) return;
    if (c != kContended) c = w.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
        futex(&lock->word[0], FUTEX_WAIT_PRIVATE, kContended, nullptr);
        c = w.exchange(kContended, std::memory_order_acquire);
    }
}

void host_slot_unlock(HostLockSlot* lock) {
    std::atomic_ref<uint32_t> w(lock->word[0]);
    if (w.exchange(kFree, std::memory_order_release) == kContended)
        futex(&lock->word[0], FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void host_slot_wait(HostCondSlot* cond, HostLockSlot* lock, uint32_t timeout_ms) {
    uint32_t seen = std::atomic_ref<uint32_t>(cond->word[0]).load(std::memory_order_acquire);
    host_slot_unlock(lock);
    timespec t{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000};
    futex(&cond->word[0], FUTEX_WAIT_PRIVATE, seen, &t);  // EINTR, EAGAIN, ETIMEDOUT: all mean go on
    host_slot_lock(lock);
}

void host_slot_wake_all(HostCondSlot* cond) {
    std::atomic_ref<uint32_t>(cond->word[0]).fetch_add(1, std::memory_order_release);
    futex(&cond->word[0], FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}
