#pragma once
// The sound device as the mixer sees it and the "audio-device" thread that owns it: the thread opens
// the default endpoint, follows changes of the default, notices lost devices and reopens them with
// a back-off; the mixer writes each block with `audio_device_write` and reports failures back
// through a loss report. While no device is open the game runs silent and unaffected.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/audio.h"

struct HostEvent;

constexpr uint32_t AUDIO_MIX_SAMPLES = 512; // 256 stereo frames
// The mixed block that the device write copies from: host floats, left and right interleaved.
extern float audio_mix_block[AUDIO_MIX_SAMPLES];

struct AudioLossReport {
    HostAudioClient* client; // the client taken out of service; null when no report is pending
    uint32_t hr;
    const char* call;
    bool simulated;
    uint64_t frames;
};

struct AudioDeviceState {
    HostAudioClient* client; // null when no device is open
    uint32_t buffer_frames;
    bool event_driven;
    uint64_t frames_written;
    std::atomic<uint32_t> open_count; // successful opens since the process started
    AudioLossReport loss;
    // Written only by the device write, read by the mixer's reports.
    uint32_t queue_min; // 0xFFFFFFFF while unset
    uint32_t starved;
    uint32_t last_padding;
    uint64_t underruns_total;
    uint64_t dropped_frames_total;
};
constexpr uint32_t AUDIO_QUEUE_MIN_UNSET = 0xFFFFFFFF;

// Guards `audio_device`; lives for the process. Never held together with the port lock, nor
// across opening or stopping a client, nor across printing.
extern std::mutex audio_device_lock;
extern AudioDeviceState audio_device;
// Auto-reset events made once: the device thread's wake, and the client's "wants data".
extern HostEvent* audio_wake_event;
extern HostEvent* audio_device_event;
extern std::atomic<uint32_t> audio_change_requested;

void audio_device_events_create();
const char* audio_hresult_text(uint32_t hr);
// With the device lock held: moves the active client into a loss report and wakes the thread.
// Nothing when no client is active.
void audio_device_record_loss(uint32_t hr, const char* call, bool simulated);
// Writes `audio_mix_block` into the active client: the frames written (0..256), 0 when nothing
// could be written, -1 when no client is active or its padding cannot be read.
int32_t audio_device_write();
// Takes the active client and a pending report's client out (under the lock) and closes both
// (outside it): what cellAudioQuit does last.
void audio_device_release_all();

// The device thread's own state, one iteration of it at a time for tests.
struct AudioDeviceThread {
    bool open;
    int backoff;
    uint32_t last_error;
    bool waiting_printed;
    double next_attempt, next_check, last_open;
    char current_id[HOST_AUDIO_ID_CHARS];
    bool quit; // the library was ended while a device was being opened
};
void audio_device_thread_init(AudioDeviceThread* t);
// One iteration at `v` seconds since the clock start, for the thread started with `generation`;
// the milliseconds to wait on the wake event before the next.
uint32_t audio_device_step(AudioDeviceThread* t, uint32_t generation, double v);
// The thread's body; `arg` carries its generation.
void audio_device_thread(uint32_t generation);
// What the notification client does: asks the thread for a new look at the default.
void audio_device_request_change();
