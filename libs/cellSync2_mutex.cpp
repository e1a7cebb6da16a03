// cellSync2's mutex and condition variable: a recursive mutex owned by the host thread that
// entered it, and a condition that releases it whole while it sleeps.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/cellSync2_records.h"
#include "libs/hle_args.h"

namespace {

// Builds guest mutexes and conditions from host primitives found through the tag in each guest
// record. A guest mutex is the owner and depth pair, not the host lock beside it, which is held
// just long enough to read or change that pair; threads waiting for ownership sleep on freed. A
// condition wait gives up the pair, sleeps on the condition with that same host lock, then takes
// the pair back at its old depth. Records must be initialised before use, and a condition
// remembers the address of its mutex.
constexpr uint32_t kAttributeVersion = 32;
// Beyond this a time-out is no limit: steady_clock's point would overflow.
constexpr uint64_t kLongestWaitMs = uint64_t{1} << 40;

struct Mutex2 : SyncSlot {
    std::mutex lock; // guards owner and depth
    std::condition_variable freed;
    // A default-constructed id means nobody holds the mutex.
    std::thread::id owner;
    uint32_t depth = 0;
};

struct Cond2 : SyncSlot {
    std::condition_variable_any cv;
    std::atomic<uint32_t> mutex_at{0};
};

SyncTable<Mutex2, SYNC2_OBJECTS> g_mutexes;
SyncTable<Cond2, SYNC2_OBJECTS> g_conds;

uint32_t find_mutex(uint32_t at, Mutex2** m) {
    return sync2_find(g_mutexes, at, SYNC2_MUTEX_BYTES, SYNC2_MUTEX_TAG_AT, m);
}

// Caller holds m->lock.
uint32_t enter(Mutex2* m, std::unique_lock<std::mutex>& hold, uint64_t timeout_us) {
    std::thread::id me = std::this_thread::get_id();
    // The owner re-enters without waiting, whatever the time-out; three locks then need three
    // unlocks.
    if (m->owner == me) {
        m->depth++;
        return 0;
    }
    auto free_ = [m] { return m->owner == std::thread::id(); };
    Sync2Deadline d = sync2_deadline(timeout_us, false);
    if (timeout_us == 0) {
        if (!free_()) return SYNC2_EBUSY;
    } else if (timeout_us == SYNC2_WAIT_FOREVER || !d.limited) {
        // The wait drops hold while asleep and has it again when free_ is tested, so no other
        // thread can claim the mutex between that test and the assignment below.
        m->freed.wait(hold, free_);
    } else if (!m->freed.wait_until(hold, d.at, free_)) {
        return SYNC2_EBUSY;
    }
    m->owner = me;
    m->depth = 1;
    return 0;
}

uint32_t lock_mutex(uint32_t at, uint64_t timeout_us) {
    Mutex2* m;
    if (uint32_t e = find_mutex(at, &m)) return e;
    std::unique_lock<std::mutex> hold(m->lock);
    return enter(m, hold, timeout_us);
}

} // namespace

uint64_t sync2_timeout_ms(uint64_t us) {
    // Other values round down: 1500 gives 1 and 2999 gives 2.
    return us && us < 1000 ? 1 : us / 1000;
}

Sync2Deadline sync2_deadline(uint64_t us, bool zero_means_forever) {
    uint64_t ms = sync2_timeout_ms(us);
    // Zero is a single try for a mutex but no limit for a condition, hence the flag. The cap, 2^40
    // ms, is about 34 years.
    if ((zero_means_forever && us == 0) || ms > kLongestWaitMs) return {false, {}};
    return {true, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
}

uint64_t cellSync2MutexAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at || !vm_base || !vm_in_guest_space(at, 8)) return SYNC2_ENULL;
    sync2_put(at, kAttributeVersion);
    vm_base[at + SYNC2_MUTEX_RECURSIVE_AT] = 0;
    return 0;
}

uint64_t cellSync2MutexInit(HLE_ARGS) {
    uint32_t at = hle_u32(r3), attribute = hle_u32(r4);
    if (!at || !vm_base || !vm_in_guest_space(at, SYNC2_MUTEX_BYTES)) return SYNC2_ENULL;
    if (attribute && !vm_in_guest_space(attribute, 8)) return SYNC2_ENULL;
    uint8_t recursive = attribute ? vm_base[attribute + SYNC2_MUTEX_RECURSIVE_AT] : 0;
    Mutex2* m = sync2_bind(g_mutexes, at, SYNC2_MUTEX_BYTES, SYNC2_MUTEX_TAG_AT);
    if (!m) return SYNC2_ENOMEM;
    {
        std::lock_guard<std::mutex> hold(m->lock);
        m->owner = {};
        m->depth = 0;
    }
    // The reset may have freed a mutex that threads were waiting for, so they all test it again.
    m->freed.notify_all();
    sync2_put(at + SYNC2_MUTEX_RECURSIVE_AT, recursive);
    return 0;
}

uint64_t cellSync2MutexLock(HLE_ARGS) {
    return lock_mutex(hle_u32(r3), r4);
}

uint64_t cellSync2MutexTryLock(HLE_ARGS) {
    return lock_mutex(hle_u32(r3), 0);
}

uint64_t cellSync2MutexUnlock(HLE_ARGS) {
    Mutex2* m;
    if (uint32_t e = find_mutex(hle_u32(r3), &m)) return e;
    std::unique_lock<std::mutex> hold(m->lock);
    if (m->owner != std::this_thread::get_id()) return SYNC2_EPERM;
    if (--m->depth == 0) {
        m->owner = {};
        // Released before the notify so that the woken thread does not at once block on this lock.
        hold.unlock();
        m->freed.notify_one();
    }
    return 0;
}

uint64_t cellSync2CondAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at || !vm_base || !vm_in_guest_space(at, 4)) return SYNC2_ENULL;
    sync2_put(at, kAttributeVersion);
    return 0;
}

uint64_t cellSync2CondInit(HLE_ARGS) {
    uint32_t at = hle_u32(r3), mutex = hle_u32(r4);
    if (!at || !mutex || !vm_base || !vm_in_guest_space(at, SYNC2_COND_BYTES)) return SYNC2_ENULL;
    Cond2* c = sync2_bind(g_conds, at, SYNC2_COND_BYTES, SYNC2_COND_TAG_AT);
    if (!c) return SYNC2_ENOMEM;
    // CondWait reads this host copy, not the address written to the guest record below.
    c->mutex_at.store(mutex);
    const uint64_t mutex_at = mutex;
    std::memcpy(vm_base + at + SYNC2_COND_MUTEX_AT, &mutex_at, sizeof mutex_at);
    return 0;
}

uint64_t cellSync2CondWait(HLE_ARGS) {
    Cond2* c;
    if (uint32_t e = sync2_find(g_conds, hle_u32(r3), SYNC2_COND_BYTES, SYNC2_COND_TAG_AT, &c)) return e;
    Mutex2* m;
    if (find_mutex(c->mutex_at.load(), &m)) return SYNC2_ESTAT;
    std::unique_lock<std::mutex> hold(m->lock);
    if (m->owner != std::this_thread::get_id()) return SYNC2_EPERM;
    // The full depth is saved because the mutex is released whole, however often it was entered.
    uint32_t depth = m->depth;
    m->owner = {};
    m->depth = 0;
    // hold is still locked here and is released only as the sleep on cv begins. A thread that
    // takes the mutex before signalling therefore cannot signal too early to be noticed.
    m->freed.notify_one();
    Sync2Deadline d = sync2_deadline(r4, true);
    bool timed_out = false;
    if (d.limited)
        timed_out = c->cv.wait_until(hold, d.at) == std::cv_status::timeout;
    else
        c->cv.wait(hold);
    // The time-out does not cover this wait: even a timed-out call returns owning the mutex.
    m->freed.wait(hold, [m] { return m->owner == std::thread::id(); });
    m->owner = std::this_thread::get_id();
    m->depth = depth;
    return timed_out ? SYNC2_ETIMEDOUT : 0;
}

uint64_t cellSync2CondSignal(HLE_ARGS) {
    Cond2* c;
    if (uint32_t e = sync2_find(g_conds, hle_u32(r3), SYNC2_COND_BYTES, SYNC2_COND_TAG_AT, &c)) return e;
    c->cv.notify_one();
    return 0;
}

uint64_t cellSync2CondSignalAll(HLE_ARGS) {
    Cond2* c;
    if (uint32_t e = sync2_find(g_conds, hle_u32(r3), SYNC2_COND_BYTES, SYNC2_COND_TAG_AT, &c)) return e;
    // The woken threads leave CondWait one at a time, as each must find the mutex free first.
    c->cv.notify_all();
    return 0;
}
