#pragma once
// What every lv2 handler needs: its arguments from the guest registers, out-values stored
// big-endian straight into guest memory (an address of 0 means the caller wants none), attribute
// bytes read from guest memory, and the caps of its log lines.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_table.h"

inline uint32_t lv2_arg32(const PpuContext* ctx, int reg) {
    return static_cast<uint32_t>(ctx->gpr[reg]);
}

inline void lv2_out_be32(uint32_t addr, uint32_t v) {
    if (addr) vm_store_raw<uint32_t>(addr, v);
}
inline void lv2_out_be64(uint32_t addr, uint64_t v) {
    if (addr) vm_store_raw<uint64_t>(addr, v);
}

// The same for addresses a guest hands over unchecked: skipped when the value would pass the top
// of the guest space.
inline void lv2_out_be32_inside(uint64_t addr, uint32_t v) {
    if (addr && vm_in_guest_space(addr, 4)) vm_store_raw<uint32_t>(static_cast<uint32_t>(addr), v);
}
inline void lv2_out_be64_inside(uint64_t addr, uint64_t v) {
    if (addr && vm_in_guest_space(addr, 8)) vm_store_raw<uint64_t>(static_cast<uint32_t>(addr), v);
}

inline uint32_t lv2_in_be32(uint32_t addr) {
    return vm_load_raw<uint32_t>(addr);
}
inline uint64_t lv2_in_be64(uint32_t addr) {
    return vm_load_raw<uint64_t>(addr);
}
// The 8 name bytes of a creation attribute (not terminated).
inline void lv2_in_name8(uint32_t addr, char out[8]) {
    std::memcpy(out, vm_base + addr, 8);
}

// A guest text up to its terminating zero, cut to `size` - 1 characters and at the top of the
// guest space; always terminated. True when the text came whole (its zero within the cut).
inline bool lv2_in_cstring(uint32_t addr, char* out, size_t size) {
    size_t n = 0;
    uint64_t at = addr;
    for (; n + 1 < size && at < VM_GUEST_SPACE && vm_base[at]; at++)
        out[n++] = static_cast<char>(vm_base[at]);
    out[n] = 0;
    return at < VM_GUEST_SPACE && !vm_base[at];
}

// PS3_VERBOSE: on when its first character is neither '0' nor the end; unset, on when standard
// error is not a terminal.
bool lv2_verbose();

// One system call of a family and its handler; a registrar installs a list of them.
struct Lv2Entry {
    uint16_t number;
    Lv2SyscallHandler handler;
};
template <size_t N> inline void lv2_register_entries(Lv2SyscallTable* t, const Lv2Entry (&entries)[N]) {
    for (const Lv2Entry& e : entries)
        t->entry[e.number] = e.handler;
}

// The first slot of a table whose `active` is 0, lowest id first; null when all are in use. Runs
// under the table's lock, as every change of `active` does.
template <typename T, int N> inline T* lv2_first_free(T (&table)[N]) {
    for (T& s : table)
        if (!s.active) return &s;
    return nullptr;
}

// Destroy, with the object's guard held: the slot is free, and every waiter wakes to find its
// generation moved and answers ESRCH. The host objects live on, so nobody touches freed memory.
template <typename T> inline void lv2_retire(T* s) {
    s->active.store(0, std::memory_order_release); // read without the guard by quick checks
    s->generation++;
    s->cv.notify_all();
}

// A table of `N` kernel objects addressed by id = slot + 1: the slot of an id, null when outside.
template <typename T, int N> inline T* lv2_slot_of(T (&table)[N], uint32_t id) {
    return id >= 1 && id <= uint32_t(N) ? &table[id - 1] : nullptr;
}

// Takes the first free slot under `table_lock`, fills it with its own guard `lock` held and marks
// it active; null when every slot is in use.
template <typename T, int N, typename Fill>
inline T* lv2_take_free(T (&table)[N], std::mutex& table_lock, Fill fill) {
    std::lock_guard<std::mutex> hold_table(table_lock);
    T* s = lv2_first_free(table);
    if (!s) return nullptr;
    std::lock_guard<std::mutex> hold(s->lock);
    fill(s);
    s->active.store(1, std::memory_order_release);
    return s;
}

// Adds to a word that only its object's guard changes, though quick checks read it without the
// guard: a load and a store, no locked instruction.
template <typename T>
inline void lv2_guarded_add(std::atomic<T>& word, T delta,
                            std::memory_order order = std::memory_order_relaxed) {
    word.store(word.load(std::memory_order_relaxed) + delta, order);
}

// A sleeper woken with the object's guard held leaves the object's count of sleepers. The count
// is the object's, not the slot's: after a destroy the sleeper gives nothing back, as a later
// object in the slot counts its own sleepers from 0. False when the object is gone.
template <typename T> inline bool lv2_sleeper_leaves(T* s, uint32_t generation, int32_t& count) {
    if (s->generation != generation) return false;
    count--;
    return true;
}

// Threads asleep on an object's condition variable (its `waiters`, read under its guard); -1 for
// an id outside the table.
template <typename T, int N> inline int32_t lv2_waiters_of(T (&table)[N], uint32_t id) {
    T* s = lv2_slot_of(table, id);
    if (!s) return -1;
    std::lock_guard<std::mutex> hold(s->lock);
    return s->waiters;
}

template <typename T, int N> inline uint32_t lv2_id_of(T (&table)[N], const T* s) {
    return static_cast<uint32_t>(s - table) + 1;
}

// The slot of an active object with its guard `lock` taken into `held`; null for a bad id or a
// free slot.
template <typename T, int N>
inline T* lv2_lock_active(T (&table)[N], uint32_t id, std::unique_lock<std::mutex>& held) {
    T* s = lv2_slot_of(table, id);
    if (!s) return nullptr;
    held = std::unique_lock<std::mutex>(s->lock);
    return s->active ? s : nullptr;
}

// Destroy by id: ESRCH for a bad id or a free slot.
template <typename T, int N> inline int64_t lv2_destroy_in(T (&table)[N], std::mutex& table_lock, uint32_t id) {
    std::lock_guard<std::mutex> hold_table(table_lock);
    std::unique_lock<std::mutex> held;
    T* s = lv2_lock_active(table, id, held);
    if (!s) return lv2_error(CELL_ESRCH);
    lv2_retire(s);
    return 0;
}

// Kernel tables live for the process and are never destroyed: guest threads may still sleep on
// their host objects while the process ends, and destroying a condition variable with sleepers
// would block the exit.
template <typename T> union Lv2Forever {
    T value;
    Lv2Forever() : value() {}
    ~Lv2Forever() {}
};
