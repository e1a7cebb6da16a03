#pragma once
// The game's mode manager: the one object whose current- and next-mode words say where the game's
// screen flow is. Its heap address is not fixed: a scan finds the first word equal to the
// manager's vtable, and every 30 calls the poll checks the object is still there.
#include <cstdint>

constexpr uint32_t MODE_MANAGER_VTABLE_US = 0x10050054;
constexpr uint32_t MODE_MANAGER_CURRENT = 88, MODE_MANAGER_NEXT = 92;
constexpr int32_t MODE_TITLE = 1, MODE_FIGHT = 4, MODE_SELECT = 6, MODE_NO_CHANGE = 14;
constexpr uint32_t MODE_MANAGER_POLL_EVERY = 30;

// The first guest word equal to `vtable` in the data segment, then the heap; 0 when none. Pages
// that are closed or were never written are skipped.
uint32_t fight_find_vtable(uint32_t vtable);
// The first word equal to `value` in [from, to) (granule-aligned `from`), reading only pages the
// reservation says are open and resident; 0 when none.
uint32_t fight_scan_range(uint32_t from, uint32_t to, uint32_t value);
// `count` is the caller's call counter: the manager is looked for again on multiples of 30.
// The current-mode word, or -1 while no manager is known.
int32_t fight_poll_mode_manager(uint32_t count);
uint32_t fight_mode_manager_address();
int32_t fight_mode_manager_mode(); // -1 when not found
int32_t fight_mode_manager_next(); // -1 when not found
bool fight_in_battle_mode();
int32_t fight_next_mode();    // 14 when not found
int32_t fight_current_mode(); // 0 when not found
// A checkpoint restore puts back the address it was taken with (0: not found).
void fight_mode_manager_set(uint32_t address);
// Tests: forget the manager and the scan count.
void fight_mode_manager_reset();
