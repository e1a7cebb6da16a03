#pragma once
// The netplay hook unit's set-up and its cellPad overrides: at start-up it decides which
// overrides the game gets; at each cellPadInit it reads the settings and, once, installs the slot
// hooks through which every frame reaches the frame boundary; the pad reads then hand the game the
// inputs the boundary settled.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t NID_PAD_INIT = 0x1CF98800, NID_PAD_GET_INFO = 0x3AAAD464, NID_PAD_GET_DATA = 0x8B72CDA1;
constexpr uint32_t HOOK_PAD_NO_RECORD = 0x80121104; // cellPadGetData with no record
constexpr uint16_t HOOK_PAD_START = 0x8;

// Start-up step of the unit (one of the ordered list).
void hook_net_init();
// The overrides (r3 onwards as the game calls them).
void hook_pad_init(PpuContext* ctx);
void hook_pad_get_info(PpuContext* ctx);
void hook_pad_get_data(PpuContext* ctx);
// What answers the NID apart from the overrides (0 when nothing does), with r3 onwards.
uint64_t hook_pad_ordinary(uint32_t nid, const PpuContext* ctx);
// The pad record at `a` (big-endian: len 8, then the 64 words) for one input.
struct NetInput;
void hook_pad_write_record(uint32_t a, const NetInput& in);
// The info record at `a` with `connected` standard pads, the others absent.
void hook_pad_info_fill(uint32_t a, uint32_t connected);
// The settings the netplay branch reads at each cellPadInit.
void hook_read_pad_init_settings();
