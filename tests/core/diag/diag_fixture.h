#pragma once
// A function table of made-up host addresses (never called) for the report tests, and stderr
// captured around a report.
#include <cstdio>
#include <cstring>
#include <regex>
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
// body returns true and its standard error matches the pattern (POSIX extended, where `.` also
// matches a line end). The child matches the pattern itself, so every target reads it alike.
struct IsolatedCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool (*body)();
    const char* stderr_pattern;
};
// POSIX leaves an escaped `]` undefined; the patterns escape it for symmetry with `\[`.
inline std::regex posix_pattern(std::string p) {
    for (size_t at = p.find("\\]"); at != std::string::npos; at = p.find("\\]", at)) p.erase(at, 1);
    return std::regex(p, std::regex::extended);
}
inline bool isolated_case_child(const IsolatedCase& c) {
    test_guest_memory();
    testing::internal::CaptureStderr();
    bool ok = c.body();
    std::fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    if (!std::regex_search(err, posix_pattern(c.stderr_pattern))) {
        std::fprintf(stderr, "standard error does not match %s\n--- it was ---\n%s", c.stderr_pattern, err.c_str());
        return false;
    }
    if (!ok) std::fprintf(stderr, "%s", err.c_str());
    return ok;
}
inline void run_isolated_case(const IsolatedCase& c) {
    for (const auto& kv : c.env) host_setenv(kv.first, kv.second);
    EXPECT_EXIT(
        {
            bool ok = isolated_case_child(c);
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.name;
    for (const auto& kv : c.env) host_setenv(kv.first, nullptr);
}
