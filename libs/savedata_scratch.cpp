/*
 * Hands out zeroed guest memory for callback arguments by moving one shared cursor through a
 * region, and supplies the lock that guards it. A reset makes earlier blocks reusable, so their
 * contents must be read before it.
 */
#include "libs/savedata_scratch.h"

#include <cstring>

#include "libs/cellSaveData.h"
#include "libs/hle_args.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/vm.h"

namespace {
constexpr uint32_t kAlign = 16;
constexpr uint64_t kTop = 1ull << 32;
} // namespace

SaveScratch& savedata_scratch() {
    static SaveScratch s{SAVEDATA_SCRATCH_BASE, SAVEDATA_SCRATCH_SIZE, SAVEDATA_SCRATCH_BASE};
    return s;
}

void savedata_scratch_reset() {
    savedata_scratch().cursor = savedata_scratch().base;
}

uint32_t savedata_carve(uint32_t bytes) {
    SaveScratch& s = savedata_scratch();
    // Summed in 64 bits so that a large request cannot wrap. A refused request leaves the cursor
    // alone. Sizes are not rounded, so callers pass multiples of 16 to keep later blocks aligned.
    if (uint64_t{s.cursor} + bytes > uint64_t{s.base} + s.size) return 0;
    uint32_t at = s.cursor;
    s.cursor += bytes;
    std::memset(vm_base + at, 0, bytes);
    return at;
}

uint32_t cellSaveData_set_scratch_region(uint32_t base, uint32_t size) {
    // The end must stay below 4 GB: base 0xFFFF0000 with size 0x10000 reaches it exactly and is
    // refused.
    if (!base || base % kAlign || size < SAVEDATA_SCRATCH_SIZE || uint64_t{base} + size >= kTop)
        return SAVEDATA_E_PARAM;
    std::lock_guard<std::recursive_mutex> hold(savedata_protocol_lock());
    savedata_scratch() = {base, size, base};
    return 0;
}

uint64_t cellSaveData_set_scratch_region(HLE_ARGS) {
    return cellSaveData_set_scratch_region(hle_u32(r3), hle_u32(r4));
}

std::recursive_mutex& savedata_protocol_lock() {
    static std::recursive_mutex lock;
    return lock;
}

bool savedata_guest_calls_ready() {
    return ppu_game.tramp_slot != nullptr;
}
