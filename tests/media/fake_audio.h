#pragma once
// A fake sound device and a fake clock for the mixer and device-thread cases: the device plays at
// 48 kHz of the fake clock, the mixer's waits move the clock, and every call is counted.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/audio.h"
#include "media/audio_device.h"
#include "media/audio_mix.h"
#include "media/audio_ports.h"
#include "media/audio_settings.h"

struct FakeAudio {
    std::mutex lock; // the mixer's and the device thread's calls may overlap
    uint32_t buffer_frames = 2400;
    uint32_t endpoint_hr = 0;
    uint32_t open_hr = 0;          // the result of every open
    bool event_open_fails = false; // event-driven opens fail with AUDCLNT_E_UNSUPPORTED_FORMAT
    uint32_t padding_hr = 0;
    bool consuming = true; // false: the device takes nothing (a stall)
    std::string id = "fake-1";
    int opens = 0, closes = 0, writes = 0;
    std::vector<float> played; // every frame written, in order
    int64_t open_time = 0;
    uint64_t written_frames = 0;
    void (*on_open)() = nullptr; // runs inside open, before it returns
};
FakeAudio& fake_audio();

// Fake time in nanoseconds, starting at 1 s.
extern std::atomic<int64_t> fake_now_ns;
inline void fake_advance_us(uint64_t us) {
    fake_now_ns += static_cast<int64_t>(us * 1000);
}

// Installs the fakes and clears cellAudio's shared state; the destructor puts the real ones back.
struct FakeAudioScope {
    HostAudioOps saved_ops;
    int64_t (*saved_clock)();
    AudioMixWaits saved_waits;
    bool (*saved_shown)();
    // With `fake_clock` false the real clock and waits stay: for the library's own threads.
    explicit FakeAudioScope(bool fake_clock = true);
    ~FakeAudioScope();
};

// Installs a fake client as the device thread would, `buffer_frames` big.
void fake_install_client(uint32_t buffer_frames = 2400);
// The mixer settings with the defaults of the Part.
AudioMixSettings fake_mix_settings();
