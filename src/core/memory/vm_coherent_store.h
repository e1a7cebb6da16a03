#pragma once
// The coherent-store contract that every host store into guest memory follows: test the line's
// coherency bit, store, test again; when either test found it set, tell the reservation holders
// under the coherency lock. A multi-byte store is one host store of its width, never split.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "src/core/memory/coherency.h"
#include "src/core/memory/vm.h"

// vm_coh_bitmap is published when tracking starts, so this is the tracker's own test in one load.
// The word and the bitmap are shared with the game library's own inline test: atomic builtins.
inline bool vm_coh_bit(uint32_t a) {
    const uint8_t* bitmap = __atomic_load_n(&vm_coh_bitmap, __ATOMIC_ACQUIRE);
    return bitmap && ((__atomic_load_n(&bitmap[a >> 10], __ATOMIC_ACQUIRE) >> ((a >> 7) & 7)) & 1);
}

template <typename T> inline T vm_to_be(T v) {
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
    else return __builtin_bswap64(v);
}

template <typename T> inline void vm_store_raw(uint32_t a, T host_value) {
    T be = vm_to_be(host_value);
    std::memcpy(vm_base + a, &be, sizeof be);
}

template <typename T> inline T vm_load_raw(uint32_t a) {
    T be;
    std::memcpy(&be, vm_base + a, sizeof be);
    return vm_to_be(be);
}

// One atomic access of an aligned guest word, for words that other host threads read or write at
// the same time (a lock record's owner).
template <typename T> inline void vm_store_atomic(uint32_t a, T host_value) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(vm_base + a)).store(vm_to_be(host_value), std::memory_order_relaxed);
}
template <typename T> inline T vm_load_atomic(uint32_t a) {
    return vm_to_be(std::atomic_ref<T>(*reinterpret_cast<T*>(vm_base + a)).load(std::memory_order_relaxed));
}

void vm_coherent_notify_locked(uint32_t a);

// `reserved` tests the bit: the bitmap pointer on the fast path, the tracker's own test elsewhere.
// `raw` is the store itself.
// Forced inline: with nothing reserved it is two loads and the store, less than a call.
template <typename T, bool (*reserved)(uint32_t), void (*raw)(uint32_t, T) = vm_store_raw<T>>
[[gnu::always_inline]] inline void vm_coherent_store(uint32_t a, T host_value) {
    if (reserved(a)) {
        spu_coh_lock();
        raw(a, host_value);
        spu_coh_note_store(a);
        spu_coh_unlock();
        return;
    }
    raw(a, host_value);
    if (reserved(a)) vm_coherent_notify_locked(a);
}

inline bool vm_coh_tracked(uint32_t a) { return spu_coh_line_reserved(a) != 0; }

// The accessor (watches, null page, devices), kept out of line so that the fast path stays small
// enough to inline.
template <typename T> [[gnu::noinline, gnu::cold]] void vm_write_through_accessor(uint32_t a, T v) {
    if constexpr (sizeof(T) == 1)
        vm_write8(a, v);
    else if constexpr (sizeof(T) == 2)
        vm_write16(a, v);
    else if constexpr (sizeof(T) == 4)
        vm_write32(a, v);
    else
        vm_write64(a, v);
}

// A store through the access layer with its fast path inline: the coherent store when the store is
// plain, the accessor otherwise.
template <typename T> [[gnu::always_inline]] inline void vm_write_inline(uint32_t a, T v) {
    if (__builtin_expect(vm_store_plain<T>(a), 1)) return vm_coherent_store<T, vm_coh_bit>(a, v);
    vm_write_through_accessor<T>(a, v);
}
