#pragma once
// System calls as translated code makes them: the number in r11, arguments from r3.
#include <initializer_list>

#include "src/core/syscall/lv2_syscall_entry.h"
#include "src/kernel/lv2_syscall.h"
#include "test_support.h"

// The table, filled once per test process as the boot fills it.
inline void test_syscall_table() {
    [[maybe_unused]] static const bool filled = (lv2_init_syscalls(), true);
}

inline PpuContext test_syscall(uint64_t number, std::initializer_list<uint64_t> args = {}) {
    test_syscall_table();
    PpuContext c = test_guest_context();
    c.gpr[11] = number;
    int r = 3;
    for (uint64_t a : args)
        c.gpr[r++] = a;
    lv2_syscall(&c);
    return c;
}

constexpr uint64_t test_cell_error(uint32_t code) {
    return static_cast<uint64_t>(lv2_error(code));
}
