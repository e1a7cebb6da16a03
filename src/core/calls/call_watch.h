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
};
constexpr uint32_t CALL_WATCH_HLE_CAUSES =
    CALL_WATCH_HLE_UNREAD | CALL_WATCH_HLE | CALL_WATCH_MILESTONE | CALL_WATCH_SCHED | CALL_WATCH_PUMP;
constexpr uint32_t CALL_WATCH_SYSCALL_CAUSES =
    CALL_WATCH_SYSCALL_UNREAD | CALL_WATCH_SYSCALL | CALL_WATCH_MILESTONE | CALL_WATCH_SCHED;

extern constinit std::atomic<uint32_t> call_watch;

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
