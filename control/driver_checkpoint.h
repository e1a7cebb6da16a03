#pragma once
// The driver's block in replay checkpoints: its fight-time state and the per-frame unit's block,
// little-endian. Restores run in two passes: the checks alone, then (guest state back) the restore.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t DRIVER_BLOCK_VERSION = 1, DRIVER_BLOCK_BYTES = 140, DRIVER_FLAGS_LIMIT = 1024;
constexpr uint32_t UNIT_BLOCK_VERSION = 1, UNIT_BLOCK_BYTES = 24;

enum DriverFlag : uint32_t {
    DRIVER_FLAG_RESULT_TAKEN = 1u << 0,
    DRIVER_FLAG_FIGHT_STARTED = 1u << 1,
    DRIVER_FLAG_DECIDED = 1u << 2,
    DRIVER_FLAG_INTRO_HOLD = 1u << 3,
    DRIVER_FLAG_RESULT_AVAILABLE = 1u << 4,
    DRIVER_FLAG_END_ON_PREDICTION = 1u << 5,
    DRIVER_FLAG_PAUSE_REQUESTED = 1u << 6,
    DRIVER_FLAG_FIGHT_MODE_SEEN = 1u << 7,
    DRIVER_FLAG_LOADING_ENTERED = 1u << 8,
    DRIVER_FLAG_COVER_LATCH = 1u << 9,
};

// Fills `out` when the driver is armed and in fight or over; false (out untouched) otherwise.
bool fight_driver_block_save(std::vector<uint8_t>* out);
// Checks the block; with `apply` also restores it once every check passed.
bool fight_driver_block_restore(const uint8_t* bytes, size_t size, bool apply);
bool fight_unit_block_save(std::vector<uint8_t>* out);
bool fight_unit_block_restore(const uint8_t* bytes, size_t size, bool apply);
