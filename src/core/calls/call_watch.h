#pragma once
// What takes the library-call and system-call entries off their plain path, as one word with a
// bit per cause: each entry tests it once per call and reads no switch, map or clock while its
// causes are clear. A cause holds its bit while it is switched on, or not yet read.
#include <atomic>
#include <cstdint>

enum CallWatchBit : uint32_t {
    CALL_WATCH_HLE_UNREAD = 1u << 0,     // the library entry's switches are still to be read
    CALL_WATCH_HLE = 1u << 1,            // a diagnostic of every library call is on
    CALL_WATCH_SYSCALL_UNREAD = 1u << 2, // the system-call entry's switches are still to be read
    CALL_WATCH_SYSCALL = 1u << 3,        // a diagnostic of every system call is on
    CALL_WATCH_MILESTONE = 1u << 4,      // the milestone log is undecided or on
    CALL_WATCH_SCHED = 1u << 5,          // the scheduling trace records
    CALL_WATCH_PUMP = 1u << 6,           // the game's vblank, flip or user handler may be pending
    CALL_WATCH_PLAIN_KEY = 1u << 7, // always set: the mark of a library-call entry the plain path may run
};
constexpr uint32_t CALL_WATCH_CAUSE_BITS = CALL_WATCH_PLAIN_KEY - 1;
// Above the causes the word counts the library resolution epoch, so that the library entry's one
// compare with its cached entry tests the causes, the epoch and the entry's mark together.
constexpr uint32_t CALL_WATCH_EPOCH_ONE = 1u << 8;
constexpr uint32_t CALL_WATCH_EPOCH_BITS = ~(CALL_WATCH_EPOCH_ONE - 1);
constexpr uint32_t CALL_WATCH_HLE_CAUSES =
    CALL_WATCH_HLE_UNREAD | CALL_WATCH_HLE | CALL_WATCH_MILESTONE | CALL_WATCH_SCHED | CALL_WATCH_PUMP;
constexpr uint32_t CALL_WATCH_SYSCALL_CAUSES =
    CALL_WATCH_SYSCALL_UNREAD | CALL_WATCH_SYSCALL | CALL_WATCH_MILESTONE | CALL_WATCH_SCHED;

extern constinit std::atomic<uint32_t> call_watch;

// What a library-call entry that the plain path may run holds as its key: the current epoch and
// the mark; any library cause set makes it match no entry.
inline uint32_t call_watch_hle_key() {
    return call_watch.load(std::memory_order_acquire) &
           (CALL_WATCH_EPOCH_BITS | CALL_WATCH_PLAIN_KEY | CALL_WATCH_HLE_CAUSES);
}
inline uint32_t call_watch_hle_epoch() {
    return call_watch.load(std::memory_order_acquire) & CALL_WATCH_EPOCH_BITS;
}
// The epoch moves on whenever what some NID resolves to may have changed; it never comes back to
// 0, the epoch of an entry never filled.
inline void call_watch_hle_epoch_next() {
    uint32_t after =
        call_watch.fetch_add(CALL_WATCH_EPOCH_ONE, std::memory_order_acq_rel) + CALL_WATCH_EPOCH_ONE;
    if (!(after & CALL_WATCH_EPOCH_BITS))
        call_watch.fetch_add(CALL_WATCH_EPOCH_ONE, std::memory_order_acq_rel);
}

inline bool call_watched(uint32_t causes) {
    return (call_watch.load(std::memory_order_relaxed) & causes) != 0;
}
// Sets `bits` after the caller's writes that they stand for: a thread that takes them down (below)
// sees those writes. Always written, so that no raise is lost to a take in between.
inline void call_watch_raise(uint32_t bits) {
    call_watch.fetch_or(bits, std::memory_order_acq_rel);
}
// Clears `bits` before the caller reads what they stand for; true when they were set.
inline bool call_watch_take(uint32_t bits) {
    if (!(call_watch.load(std::memory_order_relaxed) & bits)) return false;
    return (call_watch.fetch_and(~bits, std::memory_order_acq_rel) & bits) != 0;
}

// Sets or clears `bits` of settings read once; a word already so is not written, so watched calls
// share no line.
inline void call_watch_set(uint32_t bits, bool on) {
    uint32_t now = call_watch.load(std::memory_order_relaxed) & bits;
    if (now == (on ? bits : 0)) return;
    if (on)
        call_watch.fetch_or(bits, std::memory_order_relaxed);
    else
        call_watch.fetch_and(~bits, std::memory_order_relaxed);
}
