#include "host/audio.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/posix/audio_queue.h"
#include "host/sdl_start.h"

// SDL's audio, fed from a queue of our own: SDL's built-in queue runs its thread on a 64 KB stack,
// which the runtime's thread-local storage does not fit in, so the device thread pulls from this one.
// The queue holds the 50 ms buffer; padding is what it holds. Pulse and PipeWire move a stream to a
// new default themselves, so there is nothing to watch.
// One writer (the device layer serialises its writes) and one reader (SDL's thread): each side owns
// its position and the shared count hands frames over, so a write takes no lock.
struct HostAudioClient {
    std::atomic<SDL_AudioDeviceID> device;
    float samples[HOST_AUDIO_RATE * HOST_AUDIO_BUFFER_MS / 1000 * HOST_AUDIO_CHANNELS];
    uint32_t write_at, read_at; // in frames, each its side's own
    std::atomic<uint32_t> count;
};

namespace {

constexpr uint32_t kFrameBytes = HOST_AUDIO_CHANNELS * sizeof(float);
constexpr uint16_t kDeviceFrames = 256; // SDL's own period: one block of the mixer
constexpr uint32_t kQueueFrames = HOST_AUDIO_RATE * HOST_AUDIO_BUFFER_MS / 1000;

// SDL's drivers that have one device take one stream of it at a time: a reopen ends the stream
// before it makes the new one. The old client keeps its queue, unplayed, until it is closed.
std::mutex g_streams_lock;
HostAudioClient* g_stream;

// Copies `frames` frames between the ring at frame `at` and `flat`, in at most two pieces.
// Returns the position after them.
uint32_t ring_copy(float* ring, uint32_t at, float* flat, uint32_t frames, bool into_ring) {
    uint32_t first = frames < kQueueFrames - at ? frames : kQueueFrames - at;
    float* ring_part[2] = {ring + 2 * at, ring};
    float* flat_part[2] = {flat, flat + 2 * first};
    uint32_t sizes[2] = {first, frames - first};
    for (int i = 0; i < 2; i++) {
        if (!sizes[i]) continue;
        if (into_ring)
            std::memcpy(ring_part[i], flat_part[i], sizes[i] * kFrameBytes);
        else
            std::memcpy(flat_part[i], ring_part[i], sizes[i] * kFrameBytes);
    }
    return at + frames < kQueueFrames ? at + frames : at + frames - kQueueFrames;
}

// SDL's device thread: what is queued, then silence.
void pull(void* user, Uint8* out, int bytes) {
    host_audio_queue_take(static_cast<HostAudioClient*>(user), reinterpret_cast<float*>(out),
                          static_cast<uint32_t>(bytes) / kFrameBytes);
}

uint32_t thread_start() {
    return HOST_AUDIO_OK;
}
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
    if (event_driven) return HOST_AUDIO_E_NOINTERFACE; // queue mode is polled
    if (!host_sdl_start(SDL_INIT_AUDIO)) return HOST_AUDIO_E_NOTFOUND;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(HOST_AUDIO_RATE);
    want.format = AUDIO_F32SYS;
    want.channels = HOST_AUDIO_CHANNELS;
    want.samples = kDeviceFrames;
    std::lock_guard streams(g_streams_lock);
    if (g_stream) SDL_CloseAudioDevice(g_stream->device.exchange(0));
    auto* client = new HostAudioClient{};
    want.callback = pull;
    want.userdata = client;
    SDL_AudioSpec have{};
    client->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (client->device.load() == 0) {
        delete client;
        return HOST_AUDIO_E_NOTFOUND;
    }
    SDL_PauseAudioDevice(client->device, 0);
    g_stream = client;
    out->client = client;
    out->buffer_frames = kQueueFrames;
    out->device_rate = static_cast<uint32_t>(have.freq);
    out->event_driven = false;
    return HOST_AUDIO_OK;
}

uint32_t padding(HostAudioClient* client, uint32_t* frames) {
    if (SDL_AudioDeviceID device = client->device.load();
        device && SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED)
        return HOST_AUDIO_E_DEVICE_INVALIDATED;
    *frames = client->count.load(std::memory_order_acquire);
    return HOST_AUDIO_OK;
}

uint32_t write(HostAudioClient* client, const float* samples, uint32_t frames, const char** call) {
    if (client->count.load(std::memory_order_acquire) + frames > kQueueFrames) {
        *call = "write";
        return HOST_AUDIO_E_FAIL; // more than the padding left room for
    }
    client->write_at =
        ring_copy(client->samples, client->write_at, const_cast<float*>(samples), frames, true);
    client->count.fetch_add(frames, std::memory_order_release);
    return HOST_AUDIO_OK;
}

void close(HostAudioClient* client) {
    if (!client) return;
    std::lock_guard streams(g_streams_lock);
    if (SDL_AudioDeviceID device = client->device.load()) SDL_CloseAudioDevice(device);
    if (g_stream == client) g_stream = nullptr;
    delete client;
}

uint32_t watch(void (*)()) {
    return HOST_AUDIO_OK;
}
void unwatch() {}

} // namespace

void host_audio_queue_take(HostAudioClient* c, float* out, uint32_t frames) {
    uint32_t queued = c->count.load(std::memory_order_acquire);
    uint32_t n = frames < queued ? frames : queued;
    c->read_at = ring_copy(c->samples, c->read_at, out, n, false);
    c->count.fetch_sub(n, std::memory_order_release);
    std::memset(out + 2 * n, 0, (frames - n) * kFrameBytes);
}

HostAudioOps host_audio_ops = {thread_start, thread_end, default_endpoint, open, padding, write,
                               close,        watch,      unwatch};
