#pragma once
// Game addresses are written as addresses of the reference build and translated once, at start-up,
// into the running build; the feature gates say whether a layer may switch on for that build.
#include <cstdint>

// The `length` reference bytes at `us_start` lie, in order, at `eu_start` in the EU Online build.
// Rows are sorted by `us_start` and never overlap.
struct GameAddrRow {
    uint32_t us_start;
    uint32_t length;
    uint32_t eu_start;
};
constexpr uint32_t GAME_ADDR_ROWS = 160;
extern const GameAddrRow game_addr_map[GAME_ADDR_ROWS];

// Reference addresses every layer's start-up maps first.
constexpr uint32_t GAME_FRAME_SEM_ID_US = 0x106D4A30;
constexpr uint32_t GAME_CLOCK_US = 0x106D4D88;

// The translation for build `build`: true with the address in `*out`, false when the running build
// has no counterpart for the whole access.
bool game_addr_translate(uint32_t build, uint32_t address, uint32_t length, uint32_t* out);
// Number of map rows whose start is at or below `address` (the row holding it is that one less).
uint32_t game_addr_rows_at_or_below(uint32_t address);

// The same bytes in the running build; ends the process when there are none.
uint32_t game_addr(uint32_t address, uint32_t length);
// Names the missing counterpart on standard error and ends the process with exit code 3.
[[noreturn]] void game_addr_fatal(uint32_t address, uint32_t length);

// A feature whose addresses all go through `game_addr` may switch on.
bool hook_feature_gate(const char* feature);
// A feature that uses reference addresses directly: the reference build only.
bool hook_feature_gate_us(const char* feature);
// The gates' answers and lines for a given build, for tests.
bool hook_feature_gate_for(uint32_t build, const char* label, const char* feature);
bool hook_feature_gate_us_for(uint32_t build, const char* label, const char* feature);

// Set by the start-up mappings: the running-build addresses of the frame semaphore's id word and
// of the two 64-bit game counters.
extern uint32_t game_frame_sem_id_addr;
extern uint32_t game_clock_addr;
