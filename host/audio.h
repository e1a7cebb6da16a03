#pragma once
// The sound output device: the default endpoint, opened as a 48 kHz stereo float stream in shared
// mode with a 50 ms buffer, written block by block. Failures come back as HRESULT values on both
// hosts, so that the device thread's messages read alike everywhere.
#include <cstdint>

struct HostEvent;
struct HostAudioClient;

// HRESULTs the device thread names in its messages.
enum HostAudioResult : uint32_t {
    HOST_AUDIO_OK = 0,
    HOST_AUDIO_E_FAIL = 0x80004005,
    HOST_AUDIO_E_NOINTERFACE = 0x80004002,
    HOST_AUDIO_E_NOTFOUND = 0x80070490,
    HOST_AUDIO_E_DEVICE_INVALIDATED = 0x88890004,
    HOST_AUDIO_E_STOPPED_CONSUMING = 0x800705B4,
    HOST_AUDIO_E_CHANGED_MODE = 0x80010106, // COM already started in another mode: usable
};

constexpr uint32_t HOST_AUDIO_RATE = 48000;
constexpr uint32_t HOST_AUDIO_CHANNELS = 2;
constexpr uint32_t HOST_AUDIO_BUFFER_MS = 50;
constexpr uint32_t HOST_AUDIO_ID_CHARS = 192;
constexpr uint32_t HOST_AUDIO_NAME_BYTES = 128;

struct HostAudioEndpoint {
    char id[HOST_AUDIO_ID_CHARS];     // UTF-8; empty when it cannot be read
    char name[HOST_AUDIO_NAME_BYTES]; // UTF-8 friendly name, "?" when it has none
};

struct HostAudioStream {
    HostAudioClient* client;
    uint32_t buffer_frames;
    uint32_t device_rate; // the device's own mix rate, for the message only
    bool event_driven;    // the client sets the event given to open whenever it wants data
};

struct HostAudioOps {
    // The calling thread's start and end of the host's component model (nothing on Linux).
    uint32_t (*thread_start)();
    void (*thread_end)();
    uint32_t (*default_endpoint)(HostAudioEndpoint* out);
    // Opens the endpoint's client, event-driven (setting `event`) or polled; gets its buffer, its
    // render service and starts it. A failed open leaves nothing behind.
    uint32_t (*open)(const HostAudioEndpoint* endpoint, bool event_driven, HostEvent* event,
                     HostAudioStream* out);
    // Frames queued and not yet played.
    uint32_t (*padding)(HostAudioClient* client, uint32_t* frames);
    // Queues `frames` interleaved stereo frames; on failure `*call` names the failing call.
    uint32_t (*write)(HostAudioClient* client, const float* samples, uint32_t frames, const char** call);
    // Stops and frees the client; null does nothing.
    void (*close)(HostAudioClient* client);
    // Asks for `changed` whenever the default endpoint may have changed, on any thread; the
    // result of the registration. `unwatch` ends it.
    uint32_t (*watch)(void (*changed)());
    void (*unwatch)();
};
// Not const: tests put a fake device in its place.
extern HostAudioOps host_audio_ops;
