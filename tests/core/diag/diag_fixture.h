#pragma once
// A function table of made-up host addresses (never called) for the report tests, and stderr
// captured around a report.
#include <cstring>
#include <string>
#include <vector>

#include "src/core/calls/game_library.h"
#include "test_support.h"

struct TestLifted {
    uint32_t guest;
    uint64_t host;
};

// Installs rows as the game library's function table for as long as it lives.
struct TestFunctionTable {
    std::vector<PpuLiftedFunction> rows;
    PpuGameLibrary saved = ppu_game;
    explicit TestFunctionTable(std::initializer_list<TestLifted> lifted) {
        for (const TestLifted& l : lifted)
            rows.push_back({l.guest, 0, reinterpret_cast<PpuHostFunction>(l.host), 0});
        ppu_game.table = rows.data();
        ppu_game.count = rows.size();
    }
    ~TestFunctionTable() { ppu_game = saved; }
};

template <typename Fn> std::string captured_stderr(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

inline void* test_frame(uint64_t address) { return reinterpret_cast<void*>(address); }

// Big-endian words into guest memory.
inline void test_put32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    __builtin_memcpy(vm_base + a, &v, 4);
}

// One case of a table run in a fresh process with its own environment switches: passes when the
// body returns true and standard error matches the pattern.
struct IsolatedCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool (*body)();
    const char* stderr_pattern;
};
inline void run_isolated_case(const IsolatedCase& c) {
    for (const auto& kv : c.env) host_setenv(kv.first, kv.second);
    EXPECT_EXIT(
        {
            test_guest_memory();
            bool ok = c.body();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), c.stderr_pattern)
        << c.name;
    for (const auto& kv : c.env) host_setenv(kv.first, nullptr);
}
