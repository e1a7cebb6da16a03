#pragma once
// Reports on the program the game runs in emulation on its SPUs (PS1_PC and the switches beside
// it): its fixed guest words, its display-packet ring and its 1 MiB video memory, every 5 s just
// before the "[fps]" line. Every guest read is checked: a closed page reads 0, never faults.
#include <cstdint>
#include <cstdio>

#include "display/live_draw_slots.h"

constexpr uint32_t LD_EMU_VRAM_BYTES = 0x100000;
constexpr uint32_t LD_EMU_VRAM_OFFSET = 0x400000; // in RSX main memory
constexpr uint32_t LD_EMU_DEFAULT_READY = 20000;  // non-zero words

struct LdEmuSettings {
    bool on, events, gp0hist, ringdump;
    uint32_t vram_ready, fbdump_min;
    const char* fbdump; // null: no picture
};
// The switches as the environment holds them now; a count that is not a whole decimal number is
// said on `log` and left at its default.
LdEmuSettings ld_emu_settings_read(FILE* log);

struct LdEmuState {
    uint32_t reports;
    uint32_t ring_dumps;
    bool vram_seen, events_done, fbdump_done;
    bool vram_ready; // the mark LD_SURF_DUMP_ON_VRAM waits for
};

// One report on `out`, the video memory found through `resolve` (location 1).
void ld_emu_report(const LdEmuSettings& s, LdEmuState* state, LdGuestResolver resolve, void* context,
                   FILE* out);
// The frame end's report, with the switches read once; nothing unless PS1_PC is set.
void ld_emu_report_step(LdGuestResolver resolve, void* context);
// Whether the frame end's reports have seen the video memory ready.
bool ld_emu_vram_ready();

// The picture of the video memory: 1024 x 512 pixels of 5-bit channels, little-endian 16-bit.
bool ld_emu_write_picture(const char* path, const uint8_t* vram);
