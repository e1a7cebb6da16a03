#include "host/audio.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "host/sdl_start.h"

// SDL's audio in queue mode. The queue has no size of its own: the 50 ms buffer is a cap of ours,
// and padding is what is queued. Pulse and PipeWire move a stream to a new default themselves, so
// there is nothing to watch.
struct HostAudioClient {
    SDL_AudioDeviceID device;
};

namespace {

constexpr uint32_t kFrameBytes = HOST_AUDIO_CHANNELS * sizeof(float);
constexpr uint16_t kDeviceFrames = 256;  // SDL's own period: one block of the mixer

uint32_t thread_start() { return HOST_AUDIO_OK; }
void thread_end() {}

void copy_text(char* out, uint32_t size, const char* text) {
    std::snprintf(out, size, "%s", text && text[0] ? text : "?");
}

uint32_t default_endpoint(HostAudioEndpoint* out) {
    if (!host_sdl_start(SDL_INIT_AUDIO)) return HOST_AUDIO_E_NOTFOUND;
    const char* driver = SDL_GetCurrentAudioDriver();
    if (!driver) return HOST_AUDIO_E_NOTFOUND;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) {
        copy_text(out->name, sizeof out->name, name);
        SDL_free(name);
    } else {
        copy_text(out->name, sizeof out->name, driver);
    }
    std::snprintf(out->id, sizeof out->id, "%s:%s", driver, out->name);
    return HOST_AUDIO_OK;
}

uint32_t open(const HostAudioEndpoint*, bool event_driven, HostEvent*, HostAudioStream* out) {
    if (event_driven) return HOST_AUDIO_E_NOINTERFACE;  // queue mode is polled
    if (!host_sdl_start(SDL_INIT_AUDIO)) return HOST_AUDIO_E_NOTFOUND;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(HOST_AUDIO_RATE);
    want.format = AUDIO_F32SYS;
    want.channels = HOST_AUDIO_CHANNELS;
    want.samples = kDeviceFrames;
    SDL_AudioSpec have{};
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) return HOST_AUDIO_E_NOTFOUND;
    SDL_PauseAudioDevice(device, 0);
    out->client = new HostAudioClient{device};
    out->buffer_frames = HOST_AUDIO_RATE * HOST_AUDIO_BUFFER_MS / 1000;
    out->device_rate = static_cast<uint32_t>(have.freq);
    out->event_driven = false;
    return HOST_AUDIO_OK;
}

uint32_t padding(HostAudioClient* client, uint32_t* frames) {
    if (SDL_GetAudioDeviceStatus(client->device) == SDL_AUDIO_STOPPED) return HOST_AUDIO_E_DEVICE_INVALIDATED;
    *frames = SDL_GetQueuedAudioSize(client->device) / kFrameBytes;
    return HOST_AUDIO_OK;
}

uint32_t write(HostAudioClient* client, const float* samples, uint32_t frames, const char** call) {
    if (SDL_QueueAudio(client->device, samples, frames * kFrameBytes) != 0) {
        *call = "SDL_QueueAudio";
        return HOST_AUDIO_E_DEVICE_INVALIDATED;
    }
    return HOST_AUDIO_OK;
}

void close(HostAudioClient* client) {
    if (!client) return;
    SDL_CloseAudioDevice(client->device);
    delete client;
}

uint32_t watch(void (*)()) { return HOST_AUDIO_OK; }
void unwatch() {}

} // namespace

HostAudioOps host_audio_ops = {thread_start, thread_end, default_endpoint, open, padding, write, close, watch, unwatch};
