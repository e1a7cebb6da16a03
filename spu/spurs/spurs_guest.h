#pragma once
// Guest SPURS bytes as the host reaches them. Policy modules and tasks change the same lines with
// lock-line commands, so every host read-modify-write is one atomic operation on the guest bytes,
// made under the host-store contract: a module's PUTLLC on that line then fails instead of
// overwriting what the host wrote.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "src/core/memory/coherency.h"
#include "src/core/memory/vm.h"

namespace spurs {

template <typename T> inline T to_be(T v) {
    if constexpr (sizeof(T) == 1)
        return v;
    else if constexpr (sizeof(T) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <typename T> inline std::atomic_ref<T> guest_ref(uint32_t a) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(vm_base + a));
}

// An aligned big-endian guest field, read in one access.
template <typename T> inline T load(uint32_t a) {
    return to_be(guest_ref<T>(a).load(std::memory_order_acquire));
}
inline uint8_t load8(uint32_t a) {
    return load<uint8_t>(a);
}
inline uint16_t load16(uint32_t a) {
    return load<uint16_t>(a);
}
inline uint32_t load32(uint32_t a) {
    return load<uint32_t>(a);
}
inline uint64_t load64(uint32_t a) {
    return load<uint64_t>(a);
}

// The one read-modify-write of guest SPURS bytes: `next(old)` is stored atomically (a compare-
// exchange loop) and the line's reservations are broken as the host-store contract says; a
// `next` that answers the old value stores nothing. Returns the old value.
template <typename T, typename Next> T update_raw(uint32_t a, Next next, bool* changed) {
    std::atomic_ref<T> ref = guest_ref<T>(a);
    T old_be = ref.load(std::memory_order_acquire);
    for (;;) {
        T want = static_cast<T>(next(to_be(old_be)));
        *changed = want != to_be(old_be);
        if (!*changed || ref.compare_exchange_weak(old_be, to_be(want), std::memory_order_acq_rel)) break;
    }
    return to_be(old_be);
}
// The same for a caller that holds the coherency lock.
template <typename T, typename Next> T update_locked(uint32_t a, Next next) {
    bool changed = false;
    T old = update_raw<T>(a, next, &changed);
    if (changed && spu_coh_line_reserved(a)) spu_coh_note_store_all(a);
    return old;
}
template <typename T, typename Next> T update(uint32_t a, Next next) {
    bool changed = false;
    if (spu_coh_line_reserved(a)) {
        spu_coh_lock();
        T old = update_raw<T>(a, next, &changed);
        if (changed) spu_coh_note_store_all(a);
        spu_coh_unlock();
        return old;
    }
    T old = update_raw<T>(a, next, &changed);
    if (changed && spu_coh_line_reserved(a)) {
        spu_coh_lock();
        spu_coh_note_store_all(a);
        spu_coh_unlock();
    }
    return old;
}

// The common shapes of that one function.
template <typename T> inline T store(uint32_t a, T v) {
    return update<T>(a, [v](T) { return v; });
}
template <typename T> inline T fetch_or(uint32_t a, T bits) {
    return update<T>(a, [bits](T o) { return T(o | bits); });
}
template <typename T> inline T fetch_and(uint32_t a, T bits) {
    return update<T>(a, [bits](T o) { return T(o & bits); });
}
template <typename T> inline T fetch_add(uint32_t a, T d) {
    return update<T>(a, [d](T o) { return T(o + d); });
}
// True when the field held `expected` and now holds `desired`; *found (may be null) the old value.
template <typename T> inline bool compare_exchange(uint32_t a, T expected, T desired, T* found = nullptr) {
    T old = update<T>(a, [&](T o) { return o == expected ? desired : o; });
    if (found) *found = old;
    return old == expected;
}

// Bulk bytes (zero fills, copies of structures no other agent changes yet): plain stores, with the
// line's reservations broken afterwards.
void store_bytes(uint32_t a, const void* bytes, uint32_t size);
void zero_bytes(uint32_t a, uint32_t size);

inline bool aligned(uint32_t a, uint32_t n) {
    return (a & (n - 1)) == 0;
}

// Big-endian words of a local store.
inline void ls_store32(uint8_t* ls, uint32_t at, uint32_t v) {
    uint32_t be = __builtin_bswap32(v);
    std::memcpy(ls + at, &be, 4);
}
inline uint32_t ls_load32(const uint8_t* ls, uint32_t at) {
    uint32_t be;
    std::memcpy(&be, ls + at, 4);
    return __builtin_bswap32(be);
}

// True when [a, a + size) lies inside guest memory (the top of guest memory included).
inline bool in_guest(uint32_t a, uint64_t size) {
    return a != 0 && uint64_t{a} + size <= vm_guest_top();
}

} // namespace spurs
