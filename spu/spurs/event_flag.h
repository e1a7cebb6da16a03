#pragma once
// SPURS event flags: 16 event bits in a 128-byte guest line shared by PPU threads and SPU tasks.
// PPU waiters sleep on the flag's host sync slot; sets through this library and SPU line stores to
// the flag's line wake them.
#include <cstdint>

constexpr uint32_t SPURS_EVENT_FLAG_SIZE = 128;
constexpr uint32_t SPURS_SYNC_SLOTS = 64;
enum SpursEventFlagMode : uint32_t { SPURS_EF_OR = 0, SPURS_EF_AND = 1 };

uint32_t cellSpursEventFlagInitialize(uint32_t taskset, uint32_t flag, uint32_t clear_mode,
                                      uint32_t direction);
uint32_t _cellSpursEventFlagInitialize(uint32_t instance, uint32_t taskset, uint32_t flag,
                                       uint32_t clear_mode, uint32_t direction);
uint32_t cellSpursEventFlagSet(uint32_t flag, uint16_t bits);
uint32_t cellSpursEventFlagClear(uint32_t flag, uint16_t bits);
uint32_t cellSpursEventFlagWait(uint32_t flag, uint32_t pattern_address, uint32_t mode);
uint32_t cellSpursEventFlagTryWait(uint32_t flag, uint32_t pattern_address, uint32_t mode);
uint32_t cellSpursEventFlagGetDirection(uint32_t flag, uint32_t out);
// No event of the queue is defined: the flag is checked, nothing is attached, the answer is 0.
uint32_t cellSpursEventFlagAttachLv2EventQueue(uint32_t flag);
uint32_t cellSpursEventFlagDetachLv2EventQueue(uint32_t flag);
void spurs_event_flag_set_from_spu(uint32_t flag, uint16_t bits);
void spurs_ef_line_committed(uint32_t line);
// PPU threads inside EventFlagWait now (tests wait for a waiter).
uint32_t spurs_ef_waiter_count();
// The sync slots of the flags in [first, last] are free again; how many were freed.
uint32_t spurs_event_flags_release(uint32_t first, uint32_t last);
// Installs the line-commit hook of flags and task signals (once; it stays).
void spurs_install_line_hook();
