#pragma once
// The sound settings read from the environment: numbers through one reader with bounds, and the
// test hooks' time lists.
#include <cstdint>

constexpr uint32_t AUDIO_HOOK_TIMES = 16;

// `text` as a whole number in [lo, hi]; `fallback` when it is unset, not a number or out of bounds.
int64_t audio_setting_number(const char* text, int64_t lo, int64_t hi, int64_t fallback);
// `text` as seconds in [0, hi]; `fallback` likewise.
double audio_setting_seconds(const char* text, double hi, double fallback);

// A sorted list of times in seconds with the position of the next one due.
struct AudioTimeList {
    double times[AUDIO_HOOK_TIMES];
    uint32_t count;
    uint32_t next;
};
// Numbers read one after another (where none can be read one character is skipped), at most 16,
// each inserted in order. Times that are not finite are dropped.
void audio_parse_times(const char* text, AudioTimeList* out);
// True (and the list advances) when its next time is at or before `now_s`.
bool audio_time_due(AudioTimeList* list, double now_s);
// The next pending time, or a negative value when none is left.
double audio_time_pending(const AudioTimeList* list);

// The device test hooks, set by cellAudioInit from PS3_AUDIO_FAKE_*.
struct AudioHooks {
    double no_device_until;
    AudioTimeList loss, change, stall;
    bool forced_change;
    bool stall_active;
    uint32_t stall_open_count;
};
extern AudioHooks audio_hooks;
// Reads the four hooks and prints the line of each that is set.
void audio_hooks_read();
