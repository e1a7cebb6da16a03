#pragma once
// What the system-utility cases share: handler calls with r3 upward, guest strings, and guest
// functions whose code is a host function of the case.
#include <cstring>
#include <string>
#include <vector>

#include "core/calls/guest_fixture.h"
#include "kernel/kernel_test_support.h"
#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_registry.h"

inline uint64_t hle(HleHandler h, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                    uint64_t a7 = 0, uint64_t a8 = 0, uint64_t a9 = 0, uint64_t a10 = 0) {
    return h(a3, a4, a5, a6, a7, a8, a9, a10);
}

// A NUL-terminated copy of `text` in fresh guest memory.
inline uint32_t guest_str(const std::string& text) {
    uint32_t at = test_scratch(static_cast<uint32_t>(text.size() + 16));
    std::memcpy(vm_base + at, text.c_str(), text.size() + 1);
    return at;
}
inline std::string str_at(uint32_t at) {
    return reinterpret_cast<const char*>(vm_base + at);
}

// A guest function descriptor whose code runs `fn`; `n` picks a code address of its own.
inline uint32_t guest_fn(uint32_t n, PpuHostFunction fn) {
    constexpr uint32_t kCodeBase = 0x00E40000;
    uint32_t code = kCodeBase + 4 * n, opd = test_scratch(8);
    ppu_function_insert(code, fn);
    test_write_opd(opd, code, 0x12340000);
    return opd;
}

// Standard output of `body`, as the libraries log their lines there.
template <typename Body> std::string stdout_of(Body body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// A binary PARAM.SFO image of string entries.
inline std::vector<uint8_t> sfo_image(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<uint8_t> keys, data;
    std::vector<uint8_t> index;
    auto le = [](std::vector<uint8_t>& v, uint32_t x, int bytes) {
        for (int i = 0; i < bytes; i++)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    for (auto& [k, v] : entries) {
        le(index, static_cast<uint32_t>(keys.size()), 2);
        le(index, 0x0204, 2);
        le(index, static_cast<uint32_t>(v.size() + 1), 4);
        le(index, static_cast<uint32_t>(v.size() + 1), 4);
        le(index, static_cast<uint32_t>(data.size()), 4);
        keys.insert(keys.end(), k.begin(), k.end());
        keys.push_back(0);
        data.insert(data.end(), v.begin(), v.end());
        data.push_back(0);
    }
    std::vector<uint8_t> out = {0x00, 'P', 'S', 'F', 1, 1, 0, 0};
    uint32_t key_at = static_cast<uint32_t>(20 + index.size());
    le(out, key_at, 4);
    le(out, static_cast<uint32_t>(key_at + keys.size()), 4);
    le(out, static_cast<uint32_t>(entries.size()), 4);
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), keys.begin(), keys.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
