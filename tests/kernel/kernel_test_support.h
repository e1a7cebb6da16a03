#pragma once
// Kernel test fixtures: the system-call table filled as the boot fills it, system calls made the
// way translated code makes them, scratch guest memory, and guest threads whose "translated"
// entry functions are host functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "test_support.h"

// System call `number` on `ctx` as translated code makes it: r3, r4, ... from `args`, the number
// in r11, through the system-call entry; returns r3. The number must have a handler (a case about
// numbers without one calls lv2_syscall itself).
int64_t test_sc(PpuContext* ctx, int number, std::initializer_list<uint64_t> args = {});

// A guest context with guest thread id `tid`, made current on the calling host thread.
struct TestGuest {
    PpuContext ctx{};
    explicit TestGuest(uint64_t tid = 1000);
    ~TestGuest();
    int64_t sc(int number, std::initializer_list<uint64_t> args = {}) { return test_sc(&ctx, number, args); }
};

// A fresh, zeroed block of guest memory for out-values and records.
uint32_t test_scratch(uint32_t bytes = 256);

// Guest memory in big-endian order, as the handlers read and store it. No test stores at 0.
inline uint32_t be32_at(uint32_t addr) { return lv2_in_be32(addr); }
inline uint64_t be64_at(uint32_t addr) { return lv2_in_be64(addr); }
inline void put_be32(uint32_t addr, uint32_t v) { lv2_out_be32(addr, v); }
// A guest word as the host reads it, without a byte swap.
inline uint32_t host_word(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, vm_base + addr, 4);
    return v;
}
inline float float_at(uint32_t addr) {
    uint32_t bits = be32_at(addr);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
// -1 in r3: how a library call says it failed.
constexpr uint64_t kCallFailed = ~uint64_t{0};

// Create call `number` with r3 a fresh out-address and `rest` in r4 onwards: the id stored there.
// Without `result` the call must succeed; with it, r3 lands there unchecked.
uint32_t test_create(TestGuest& g, int number, std::initializer_list<uint64_t> rest = {},
                     int64_t* result = nullptr);
// Create call `number` repeated until the kernel refuses: the ids in order. The refusal stays in r3.
std::vector<uint32_t> test_create_all(TestGuest& g, int number, std::initializer_list<uint64_t> rest = {});
// Joins guest thread `id` from `g`; its exit value into `exit_value` when asked.
int64_t test_join(TestGuest& g, uint64_t id, uint64_t* exit_value = nullptr);

// A guest entry function: an OPD in guest memory whose code address runs `fn` when a guest thread
// starts there. Returns the OPD address.
uint32_t test_guest_function(void (*fn)(PpuContext*));
// Starts a guest thread at once (no start call needed) running `opd` with `arg` in r3; its id.
// Without `result` the create must succeed; with it, its answer lands there unchecked.
uint64_t test_guest_thread(uint32_t opd, uint64_t arg, int32_t priority = 1000, int64_t* result = nullptr);

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// How long a call may stall on a loaded machine. An upper bound on a call's time adds it: such a
// bound catches a call that waits for what it should not (a unit mistaken, a wake-up lost), and
// never asserts speed.
constexpr double TEST_STALL_MS = 2000.0;

// A kernel error as the harness returns it.
constexpr int64_t ERR(uint32_t code) {
    return lv2_error(code);
}
