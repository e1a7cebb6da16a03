#pragma once
// The "audio-mix" thread, the console's audio clock: one 256-frame block of every running port 187.5
// times a second, mixed to stereo for the device, with the read indices published and the notify
// queues woken. It keeps a small lead queued in the device and nudges its clock by the device's
// padding, so the queue neither drains nor grows.
#include <cstdint>
#include <cstdio>

#include "media/audio_ports.h"

// Adds one port block (big-endian floats, 2 or 8 channels) into the 512 host floats of `out` at unit
// gain, 8 channels down-mixed; the block is then zeroed and tagged as waiting again.
void audio_mix_add_block(float* out, uint8_t* block, uint64_t channels);
// The same without the vector path, for comparison.
void audio_mix_add_block_scalar(float* out, uint8_t* block, uint64_t channels);

struct AudioMixSettings {
    int64_t wait_us;        // PS3_AUDIO_WAIT_US
    int64_t lead;           // PS3_AUDIO_LEAD, at least 1
    bool device_pace;       // PS3_AUDIO_DEVICE_PACE
    bool mute;              // PS3_AUDIO_MUTE
    bool mute_hidden;       // PS3_AUDIO_MUTE_HIDDEN
    const char* wav;        // AUDIO_WAV
    const char* device_wav; // PS3_AUDIO_DEVICE_WAV
    bool peak;              // AUDIO_PEAK
    bool rate;              // AUDIO_RATE
};
// Read once per process.
const AudioMixSettings& audio_mix_settings();

// How the thread waits; tests put a fake clock's waits in place.
struct AudioMixWaits {
    void (*sleep_us)(uint64_t us);    // a timer wait of at most 6 ms
    void (*device_wait)(uint32_t ms); // the device asks for data, or the time is up
    void (*pause)();                  // 1 ms
};
extern AudioMixWaits audio_mix_waits;
// Whether the window the game is shown in is visible and not minimised (PS3_AUDIO_MUTE_HIDDEN).
extern bool (*audio_window_shown)();

struct AudioMixReport {
    int64_t window_start;
    uint64_t blocks, silent, waited, not_written, no_device;
    double max_wait_ms;
    uint64_t dropped_mark;
};
struct AudioGlitchReport {
    int64_t window_start; // 0 before the first block
    uint64_t blocks;
    uint64_t nw_start, ur_start;
    uint64_t nw_acc, ur_acc, windows;
    uint32_t printed;
    int64_t last_print;
};

struct AudioMixer {
    AudioMixSettings set;
    int64_t start;
    uint64_t blocks;
    bool primed;
    double avg_padding; // < 0 while unset
    uint32_t last_open_count;
    int64_t full_since;
    int64_t wait_ticks, full_limit, max_step;
    uint64_t not_written_total;
    AudioMixReport rate;
    AudioGlitchReport glitch;
    uint32_t peak_blocks;
    uint32_t ring_maps;
};
void audio_mixer_init(AudioMixer* m, const AudioMixSettings& set);
// One pass of the loop.
void audio_mix_iteration(AudioMixer* m);
// The thread's body: runs while the library's mixer_running is 1.
void audio_mix_thread();
