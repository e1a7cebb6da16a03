/*
 * Implements event flags whose state lives in guest memory, while a host-side slot per flag
 * supplies the mutex and condition variable that host threads sleep on. A set merges its bits into
 * the events, satisfies and signals the SPU tasks waiting in the flag's wait slots, then wakes the
 * host waiters, which read the events again and decide for themselves. SPU code can also change a
 * flag by storing its line directly, and the line hook turns such stores into wakes. A slot is
 * claimed by Initialize or by the first call that needs one, and kept until
 * spurs_event_flags_release.
 */
#include "spu/spurs/event_flag.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/process.h"
#include "spu/mfc.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_layout.h"
#include "spu/spurs/spurs_waits.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

// Byte offsets into the guest object. The per-slot arrays fill their gaps: sixteen 16-bit patterns
// from 0x10 end at 0x30, sixteen received values end at 0x50, and the task numbers take one byte
// each.
constexpr uint32_t EF_EVENTS = 0x00, EF_PENDING = 0x02, EF_USED = 0x08, EF_MODE = 0x0A, EF_ZERO_BYTE = 0x0D,
                   EF_DIRECTION = 0x0E, EF_CLEAR_MODE = 0x0F, EF_WAIT_PATTERN = 0x10, EF_RECEIVED = 0x30,
                   EF_WAIT_TASK = 0x50, EF_TASKSET = 0x70;
constexpr uint32_t kWaitSlots = 16;
constexpr uint32_t kObjectOffset = 0x80;
constexpr uint32_t kDirectionAnyToAny = 2;
constexpr int kSetLinesMax = 40;
constexpr int kSetLinesEvery = 1000;
constexpr int kBlockedLinesMax = 24;
constexpr int kBlockedTicks = 500;
constexpr int kWakeLinesMax = 40;
constexpr int kParkedLinesMax = 12;

struct SyncSlot {
    uint32_t flag = 0; // 0: free; claimed and freed under g_slots_lock
    std::mutex lock;
    std::condition_variable cv;
};

std::atomic<uint32_t> g_waiters{0};
std::mutex g_slots_lock;
// Never destroyed: a waiter may still sleep on a slot at exit.
SyncSlot (&g_slots)[SPURS_SYNC_SLOTS] = *new SyncSlot[1][SPURS_SYNC_SLOTS];
std::atomic<int> g_set_count{0};
std::atomic<int> g_blocked_lines{0};
std::atomic<int> g_wake_lines{0};
std::atomic<int> g_parked_lines{0};

bool flag_aligned(uint32_t a) {
    return aligned(a, SPURS_EVENT_FLAG_SIZE);
}
bool flag_in_guest(uint32_t flag) {
    return in_guest(flag & ~(SPURS_EVENT_FLAG_SIZE - 1), SPURS_EVENT_FLAG_SIZE);
}

// Every committed SPU line store comes here: two loads while nobody waits.
void line_committed(uint32_t line) {
    if (g_waiters.load(std::memory_order_seq_cst)) spurs_ef_line_committed(line);
    if (spurs_parked_tasks.load(std::memory_order_seq_cst)) spurs_signal_line_committed(line);
}

// Caller holds g_slots_lock. Since 0 marks a free slot, asking for flag 0 finds one to claim.
SyncSlot* find_locked(uint32_t flag) {
    for (SyncSlot& s : g_slots)
        if (s.flag == flag) return &s;
    return nullptr;
}

// The flag's slot, claimed when it has none (with the message of a flag used before Initialize).
SyncSlot* find_or_claim(uint32_t flag) {
    // Search and claim share one hold of the lock, or two threads could claim two slots for one
    // flag and wait on different condition variables.
    std::lock_guard<std::mutex> hold(g_slots_lock);
    if (SyncSlot* s = find_locked(flag)) return s;
    SyncSlot* s = find_locked(0);
    if (!s) return nullptr;
    s->flag = flag;
    spurs_install_line_hook();
    std::fprintf(stderr, "[cellSpurs] event flag 0x%08X used before Initialize -- sync slot auto-allocated\n",
                 flag);
    return s;
}

bool verbose() {
    static const bool on = [] {
        const char* v = env_get("PS3_VERBOSE");
        return v ? v[0] != '0' : !host_stderr_is_terminal();
    }();
    return on;
}

bool satisfied(uint16_t events, uint16_t pattern, uint32_t mode) {
    // Any mode other than SPURS_EF_AND means OR. Events 0x0005 against pattern 0x0007 fail AND,
    // since the overlap is only 0x0005, and pass OR.
    return mode == SPURS_EF_AND ? (events & pattern) == pattern : (events & pattern) != 0;
}

// Sets `bits`, satisfies the waiting SPU slots and signals their tasks. Caller holds the slot lock.
void deliver(uint32_t flag, uint16_t bits) {
    uint32_t satisfied_mask = 0;
    uint8_t tasks[kWaitSlots];
    // Held from the first load to the store of the events: that store writes a value computed
    // here, and would erase a change made in between.
    spu_coh_lock();
    uint16_t ev = static_cast<uint16_t>(load16(flag + EF_EVENTS) | bits);
    const uint16_t used = load16(flag + EF_USED), pending = load16(flag + EF_PENDING),
                   mode = load16(flag + EF_MODE);
    uint16_t consumed = 0;
    for (uint32_t s = 0; s < kWaitSlots; s++) {
        // Slot 0 is the top bit, so slot 3 gives 0x1000. A slot already pending is passed over and
        // keeps what it received.
        const uint16_t bit = static_cast<uint16_t>(0x8000u >> s);
        if (!(used & bit) || (pending & bit)) continue;
        const uint16_t pattern = load16(flag + EF_WAIT_PATTERN + 2 * s);
        const uint16_t g = pattern & ev;
        // A set mode bit asks for the whole pattern, a clear one for any part of it. With pattern
        // 0x0006 and events 0x0002, the first goes on waiting and the second receives 0x0002.
        if (g != pattern && ((mode & bit) || g == 0)) continue;
        update_locked<uint16_t>(flag + EF_RECEIVED + 2 * s, [g](uint16_t) { return g; });
        satisfied_mask |= bit;
        consumed |= g;
        tasks[s] = load8(flag + EF_WAIT_TASK + s);
    }
    if (satisfied_mask) {
        update_locked<uint16_t>(flag + EF_PENDING, [&](uint16_t o) { return uint16_t(o | satisfied_mask); });
        // Consumed bits go only after the loop, so one bit can satisfy several slots: slots 0 and
        // 2 both waiting for 0x0001 both receive it, giving mask 0xA000. A nonzero clear mode
        // leaves the events set.
        if (load8(flag + EF_CLEAR_MODE) == 0) ev = static_cast<uint16_t>(ev & ~consumed);
    }
    update_locked<uint16_t>(flag + EF_EVENTS, [ev](uint16_t) { return ev; });
    spu_coh_unlock();
    const uint32_t taskset = static_cast<uint32_t>(load64(flag + EF_TASKSET));
    for (uint32_t s = 0; s < kWaitSlots; s++) {
        if (!(satisfied_mask & (0x8000u >> s))) continue;
        if (verbose())
            std::fprintf(
                stderr,
                "[cellSpurs] EventFlagSet 0x%08X satisfies SPU task slot %d (taskset=0x%08X task=%u)\n", flag,
                s, taskset, tasks[s]);
        spurs_task_signal(taskset, tasks[s]);
    }
    if (flag > kObjectOffset) spurs_ef_post_bits(flag - kObjectOffset, bits);
    // The variable only has to exist: even a value of 0 turns this on. It is read once.
    static const bool wake_parked = env_get("SPURS_EF_WAKE_PARKED") != nullptr;
    if (!satisfied_mask && wake_parked && load8(flag + EF_DIRECTION) == kDirectionAnyToAny) {
        uint32_t woken = spurs_taskset_wake_parked(taskset, flag - kObjectOffset);
        if (!woken) woken = spurs_taskset_wake_parked(taskset, 0);
        if (!woken)
            spurs_taskset_note_wake(taskset);
        else if (report_turn(g_parked_lines, kParkedLinesMax))
            std::fprintf(
                stderr,
                "[cellSpurs] EventFlagSet 0x%08X woke %d parked task(s) on taskset 0x%08X (no wait slot)\n",
                flag, woken, taskset);
    }
}

// The waiters are woken once the slot's lock is free: one woken under it would only block on it again.
void deliver_and_wake(SyncSlot* s, uint32_t flag, uint16_t bits) {
    {
        std::lock_guard<std::mutex> hold(s->lock);
        deliver(flag, bits);
    }
    // No wake is lost with the lock free: the bits were stored under it, and a waiter holds it
    // from its check until it sleeps.
    s->cv.notify_all();
}

// Clears `bits` of the events, breaking the line's reservations.
void clear_events(uint32_t flag, uint16_t bits) {
    spu_coh_lock();
    // Works on the current value, so bits set since the caller read the events survive: 0x0005
    // less 0x0001 leaves 0x0004.
    update_locked<uint16_t>(flag + EF_EVENTS, [bits](uint16_t o) { return uint16_t(o & ~bits); });
    spu_coh_unlock();
}

} // namespace

void spurs_install_line_hook() {
    spu_lockline_store_hook.store(line_committed);
}

uint32_t spurs_event_flags_release(uint32_t first, uint32_t last) {
    std::lock_guard<std::mutex> hold(g_slots_lock);
    uint32_t freed = 0;
    for (SyncSlot& s : g_slots) {
        // Both ends of the range are included. Only the host slot is given up; guest memory is not
        // touched.
        if (!s.flag || s.flag < first || s.flag > last) continue;
        s.flag = 0;
        freed++;
    }
    return freed;
}

uint32_t spurs_ef_waiter_count() {
    return g_waiters.load();
}

uint32_t cellSpursEventFlagInitialize(uint32_t taskset, uint32_t flag, uint32_t clear_mode,
                                      uint32_t direction) {
    if (!flag) return TASK_ENULL;
    if (!flag_aligned(flag)) return TASK_EALIGN;
    if (!flag_in_guest(flag)) return TASK_ENULL;
    SyncSlot* s;
    {
        std::lock_guard<std::mutex> hold(g_slots_lock);
        s = find_locked(flag);
        if (!s) s = find_locked(0);
        if (!s) {
            std::printf("[cellSpurs] EventFlagInitialize: no free sync slots!\n");
            return TASK_EAGAIN;
        }
        s->flag = flag;
        spurs_install_line_hook();
    }
    {
        // A flag initialised again keeps its slot: its waiters see the reset and wait on.
        std::lock_guard<std::mutex> hold(s->lock);
        // Zeroing empties the events, used, pending and mode bits together, so it must come before
        // the fields stored below.
        zero_bytes(flag, SPURS_EVENT_FLAG_SIZE);
        hle_store_u8(flag + EF_DIRECTION, static_cast<uint8_t>(direction));
        hle_store_u8(flag + EF_CLEAR_MODE, static_cast<uint8_t>(clear_mode));
        hle_store_u8(flag + EF_ZERO_BYTE, 0);
        hle_store_be64(flag + EF_TASKSET, taskset);
        s->cv.notify_all();
    }
    std::printf("[cellSpurs] EventFlagInitialize(clearMode=%u, direction=%u) flagEA=0x%08X taskset=0x%08X\n",
                clear_mode, direction, flag, taskset);
    return 0;
}

uint32_t _cellSpursEventFlagInitialize(uint32_t, uint32_t taskset, uint32_t flag, uint32_t clear_mode,
                                       uint32_t direction) {
    std::printf("[cellSpurs] _EventFlagInitialize(clearMode=%u, dir=%u)\n", clear_mode, direction);
    if (!flag) return TASK_ENULL;
    return cellSpursEventFlagInitialize(taskset, flag, clear_mode, direction);
}

uint32_t cellSpursEventFlagSet(uint32_t flag, uint16_t bits) {
    if (!flag || !flag_in_guest(flag)) return TASK_ENULL;
    SyncSlot* s = find_or_claim(flag);
    if (!s) return TASK_ESTAT;
    int n = g_set_count.fetch_add(1) + 1;
    // Prints sets 1 to 40, then 1000, 2000 and so on. The loads precede the delivery, so the line
    // shows the flag as it was before this set.
    if (n <= kSetLinesMax || n % kSetLinesEvery == 0)
        std::fprintf(
            stderr,
            "[cellSpurs] EventFlagSet#%d flagEA=0x%08X bits=0x%04X events=0x%04X used=0x%04X pend=0x%04X "
            "mode=0x%04X\n",
            n, flag, bits, load16(flag + EF_EVENTS), load16(flag + EF_USED), load16(flag + EF_PENDING),
            load16(flag + EF_MODE));
    deliver_and_wake(s, flag, bits);
    return 0;
}

void spurs_event_flag_set_from_spu(uint32_t flag, uint16_t bits) {
    if (!flag || !flag_in_guest(flag)) return;
    SyncSlot* s = find_or_claim(flag);
    if (!s) return;
    deliver_and_wake(s, flag, bits);
}

uint32_t cellSpursEventFlagClear(uint32_t flag, uint16_t bits) {
    if (!flag || !flag_in_guest(flag)) return TASK_ENULL;
    SyncSlot* s = find_or_claim(flag);
    if (!s) return TASK_ESTAT;
    // No notify follows, since removing bits cannot satisfy a waiter.
    std::lock_guard<std::mutex> hold(s->lock);
    clear_events(flag, bits);
    return 0;
}

uint32_t cellSpursEventFlagWait(uint32_t flag, uint32_t pattern_address, uint32_t mode) {
    if (!flag || !pattern_address || !flag_in_guest(flag) || !in_guest(pattern_address, 2)) return TASK_ENULL;
    SyncSlot* s = find_or_claim(flag);
    if (!s) return TASK_ESTAT;
    // The address is both input and output: the wanted bits are read once here, and the bits
    // obtained replace them on return.
    const uint16_t pattern = load16(pattern_address);
    std::unique_lock<std::mutex> hold(s->lock);
    // Counted before the first read of the events. Counted after it, an SPU store between the two
    // would find no waiter, send no wake and go unseen until the poll timed out.
    g_waiters.fetch_add(1);
    uint32_t ticks = 0;
    uint16_t events;
    for (;;) {
        events = load16(flag + EF_EVENTS);
        if (satisfied(events, pattern, mode)) break;
        auto poll = std::chrono::milliseconds(spurs_waits().flag_poll_ms.load());
        // Only timeouts advance ticks, and the tests run in this order so that report_turn is
        // asked just once per 500 of them.
        if (s->cv.wait_for(hold, poll) == std::cv_status::timeout && ++ticks % kBlockedTicks == 0 &&
            report_turn(g_blocked_lines, kBlockedLinesMax)) {
            std::fprintf(stderr,
                         "[cellSpurs] EventFlagWait BLOCKED %us on pattern 0x%04X (mode=%s, bits=0x%04X) "
                         "flagEA=0x%08X "
                         "-- waiting for an SPU workload to cellSpursEventFlagSet it\n",
                         ticks / kBlockedTicks, pattern, mode == SPURS_EF_AND ? "AND" : "OR",
                         load16(flag + EF_EVENTS), flag);
            std::fflush(stderr);
        }
    }
    g_waiters.fetch_sub(1);
    const uint16_t got = mode == SPURS_EF_AND ? pattern : static_cast<uint16_t>(pattern & events);
    hle_store_be16(pattern_address, got);
    if (report_turn(g_wake_lines, kWakeLinesMax))
        std::fprintf(stderr,
                     "[cellSpurs] EventFlagWait WAKE flagEA=0x%08X pattern=0x%04X got=0x%04X (waits=%u)\n",
                     flag, pattern, events, ticks);
    // Still under the slot's lock, so of two host threads waiting for 0x0001 with clear mode 0,
    // only the first to wake gets it; the other finds it gone and sleeps again.
    if (load8(flag + EF_CLEAR_MODE) == 0) clear_events(flag, got);
    return 0;
}

uint32_t cellSpursEventFlagTryWait(uint32_t flag, uint32_t pattern_address, uint32_t mode) {
    if (!flag || !pattern_address || !flag_in_guest(flag) || !in_guest(pattern_address, 2)) return TASK_ENULL;
    SyncSlot* s = find_or_claim(flag);
    if (!s) return TASK_ESTAT;
    std::lock_guard<std::mutex> hold(s->lock);
    const uint16_t events = load16(flag + EF_EVENTS), pattern = load16(pattern_address);
    // On failure neither the guest's pattern nor the events change. This call never sleeps, so it
    // leaves g_waiters alone.
    if (!satisfied(events, pattern, mode)) return TASK_EBUSY;
    hle_store_be16(pattern_address, events);
    if (load8(flag + EF_CLEAR_MODE) == 0)
        clear_events(flag, mode == SPURS_EF_AND ? pattern : static_cast<uint16_t>(pattern & events));
    return 0;
}

uint32_t cellSpursEventFlagGetDirection(uint32_t flag, uint32_t out) {
    if (!flag || !out || !flag_in_guest(flag) || !in_guest(out, 4)) return TASK_ENULL;
    // The stored byte is widened to a 32-bit value. Only that byte is read, so no slot is claimed
    // or locked.
    hle_store_be32(out, load8(flag + EF_DIRECTION));
    return 0;
}

uint32_t cellSpursEventFlagAttachLv2EventQueue(uint32_t flag) {
    if (!flag) return TASK_ENULL;
    std::printf("[cellSpurs] EventFlagAttachLv2EventQueue()\n");
    return 0;
}

uint32_t cellSpursEventFlagDetachLv2EventQueue(uint32_t flag) {
    if (!flag) return TASK_ENULL;
    std::printf("[cellSpurs] EventFlagDetachLv2EventQueue()\n");
    return 0;
}

void spurs_ef_line_committed(uint32_t line) {
    if (g_waiters.load(std::memory_order_relaxed) == 0) return;
    // Lock order is g_slots_lock, then a slot's own lock. Code holding a slot's lock must not take
    // g_slots_lock, or two threads could block each other.
    std::lock_guard<std::mutex> slots(g_slots_lock);
    for (SyncSlot& s : g_slots)
        if (s.flag && (s.flag & ~(SPURS_EVENT_FLAG_SIZE - 1)) == (line & ~(SPURS_EVENT_FLAG_SIZE - 1))) {
            // Taking the lock lets a waiter that has read old events but not yet slept reach its
            // wait first, so the notify finds it.
            std::lock_guard<std::mutex> hold(s.lock);
            s.cv.notify_all();
        }
}
