#pragma once
// Callable code for detour tests: executable bytes near this program's code, where a detour's
// pool is within reach, and a fixture function with an accepted prologue that calls a C++ body.
#include <cstdint>
#include <cstring>

#include "host/code.h"
#include "src/core/calls/ppu_context.h"
#include "src/platform/detour.h"

namespace {

constexpr uint8_t kFill = 0xCC; // int3: nothing runs past a fixture's bytes
constexpr size_t kCodeBufferBytes = 0x10000;

inline void anchor() {}

// Executable bytes near this program's code, where a detour's pool is within reach.
struct CodeBuffer {
    uint8_t* bytes;
    size_t size;
    explicit CodeBuffer(size_t n = kCodeBufferBytes) : size(n) {
        bytes = static_cast<uint8_t*>(hook_code_reserve_near(reinterpret_cast<const void*>(&anchor), n));
        if (bytes) std::memset(bytes, kFill, n);
    }
    ~CodeBuffer() {
        if (bytes) host_code_release(bytes, size);
    }
};

// A callable fixture at `at`: push rbx; sub rsp, 0x20 (the accepted prologue, 53 48 83 EC 20);
// call `body` through rax; add rsp, 0x20; pop rbx; ret. The argument register is left alone, so
// `body` receives the context under either calling convention.
inline void put_callable(uint8_t* at, void (*body)(PpuContext*)) {
    const uint8_t head[] = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8};
    const uint8_t tail[] = {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3};
    uint64_t target = reinterpret_cast<uint64_t>(body);
    std::memcpy(at, head, sizeof head);
    std::memcpy(at + sizeof head, &target, sizeof target);
    std::memcpy(at + sizeof head + sizeof target, tail, sizeof tail);
}

} // namespace
