#pragma once
// A bound game library whose functions are callable fixtures at the guest addresses a case names,
// each running `body`, so the layers' detours go in as they do over the translated game.
#include <cstdint>
#include <vector>

#include "../platform/detour_fixture.h"
#include "src/core/calls/game_library.h"

namespace {

constexpr size_t FAKE_FUNCTION_BYTES = 64;

struct FakeLibrary {
    CodeBuffer code;
    std::vector<PpuLiftedFunction> rows;
    FakeLibrary(const std::vector<uint32_t>& guests, void (*body)(PpuContext*)) {
        for (size_t i = 0; code.bytes && i < guests.size(); ++i) {
            uint8_t* at = code.bytes + i * FAKE_FUNCTION_BYTES;
            put_callable(at, body);
            rows.push_back({guests[i], 0, reinterpret_cast<PpuHostFunction>(at), 0});
        }
        ppu_game = {};
        ppu_game.table = rows.data();
        ppu_game.count = rows.size();
    }
    PpuHostFunction fn(uint32_t guest) const {
        for (const PpuLiftedFunction& r : rows)
            if (r.guest_address == guest) return r.host_function;
        return nullptr;
    }
};

} // namespace
