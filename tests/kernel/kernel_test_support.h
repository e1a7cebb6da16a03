#pragma once
// Kernel test fixtures: a system-call table with every family installed, guest contexts that
// call its handlers the way the system-call entry does, scratch guest memory, and guest threads
// whose "translated" entry functions are host functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>

#include "src/core/ppu_context.h"
#include "src/core/vm.h"
#include "src/kernel/lv2_syscall.h"
#include "test_support.h"

Lv2SyscallTable& test_kernel_table();

// System call `no` on `ctx` with r3, r4, ... from `args`; returns r3 as the entry stores it.
int64_t guest_sc(PpuContext* ctx, int no, std::initializer_list<uint64_t> args = {});

// A guest context with guest thread id `tid`, made current on the calling host thread.
struct TestGuest {
    PpuContext ctx{};
    explicit TestGuest(uint64_t tid = 1000);
    ~TestGuest();
    int64_t sc(int no, std::initializer_list<uint64_t> args = {}) { return guest_sc(&ctx, no, args); }
};

// A fresh, zeroed block of guest memory for out-values and records.
uint32_t test_scratch(uint32_t bytes = 256);

inline uint32_t be32_at(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, vm_base + addr, 4);
    return __builtin_bswap32(v);
}
inline uint64_t be64_at(uint32_t addr) {
    uint64_t v;
    std::memcpy(&v, vm_base + addr, 8);
    return __builtin_bswap64(v);
}
inline void put_be32(uint32_t addr, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(vm_base + addr, &v, 4);
}

// A guest entry function: an OPD in guest memory whose code address runs `fn` when a guest thread
// starts there. Returns the OPD address.
uint32_t test_guest_function(void (*fn)(PpuContext*));
// Starts a guest thread at once (no start call needed) running `opd` with `arg` in r3; its id.
uint64_t test_guest_thread(uint32_t opd, uint64_t arg, int32_t priority = 1000);

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// How long a call may stall on a loaded machine. An upper bound on a call's time adds it: such a
// bound catches a call that waits for what it should not (a unit mistaken, a wake-up lost), and
// never asserts speed.
constexpr double TEST_STALL_MS = 2000.0;

constexpr int64_t ERR(uint32_t code) {
    return lv2_error(code);
}
