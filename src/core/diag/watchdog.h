#pragma once
// The watchdog thread, started by the boot sequence; it ends after its second check.
struct WatchdogTimes {
    int first, second;  // seconds after start
};
// WATCHDOG_AT as "first,second"; anything else keeps 8 and 15 seconds.
WatchdogTimes watchdog_times(const char* at);
void watchdog_thread(void*);
// A guest frame the default renderer presented; the live-draw renderer's frames are counted by its own
// counter (live_draw_slots.h).
void watchdog_note_frame_presented();
