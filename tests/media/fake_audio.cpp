/*
 * Replaces the host's sound calls with functions that work on one shared record, g_fake, so that
 * the mixer and the device code run without hardware. The fake device has no thread: what it has
 * played is worked out from the clock whenever padding or write is called. The fake waits move
 * that clock forward, so time passes only when the code under test waits or a test advances it.
 * FakeAudioScope puts the fakes in place and resets the shared state, and its destructor restores
 * what was there; code that opens a fake client must run inside such a scope.
 */
#include "fake_audio.h"

#include <algorithm>

#include "test_support.h"

struct HostAudioClient {
    int serial;
};

std::atomic<int64_t> fake_now_ns{1000000000};

namespace {

constexpr uint32_t kUnsupportedFormat = 0x88890008;

FakeAudio g_fake;

int64_t fake_clock_now() {
    return fake_now_ns.load();
}
void fake_sleep(uint64_t us) {
    fake_advance_us(us);
}
// Widened before the multiplication so that a long wait can't overflow 32 bits.
void fake_device_wait(uint32_t ms) {
    fake_advance_us(uint64_t{ms} * 1000);
}
// Even a pause has to move the clock, or a loop that polls until some time is reached would never
// end.
void fake_pause() {
    fake_advance_us(1000);
}
bool fake_shown() {
    return true;
}

// Frames the fake device has played since it opened.
uint64_t played_frames(const FakeAudio& f) {
    if (!f.consuming) return 0;
    // 10 ms after the open this is 10,000,000 * 48,000 / 1,000,000,000 = 480 frames. Callers hold
    // g_fake.lock.
    return static_cast<uint64_t>(audio_clock_now() - f.open_time) * HOST_AUDIO_RATE / 1000000000;
}

uint32_t thread_start() {
    return 0;
}
void thread_end() {}
uint32_t default_endpoint(HostAudioEndpoint* out) {
    std::lock_guard hold(g_fake.lock);
    if (g_fake.endpoint_hr) return g_fake.endpoint_hr;
    std::snprintf(out->id, sizeof out->id, "%s", g_fake.id.c_str());
    std::snprintf(out->name, sizeof out->name, "Fake Speakers");
    return 0;
}
uint32_t open(const HostAudioEndpoint*, bool event_driven, HostEvent*, HostAudioStream* out) {
    void (*hook)();
    {
        std::lock_guard hold(g_fake.lock);
        // Failures return before the counter changes, so `opens` counts successful opens only.
        if (g_fake.open_hr) return g_fake.open_hr;
        if (event_driven && g_fake.event_open_fails) return kUnsupportedFormat;
        g_fake.opens++;
        g_fake.open_time = audio_clock_now();
        g_fake.written_frames = 0;
        *out = {new HostAudioClient{g_fake.opens}, g_fake.buffer_frames, 44100, event_driven};
        hook = g_fake.on_open;
    }
    // Called after the lock is released, because the mutex isn't recursive and the hook may itself
    // use the fake.
    if (hook) hook();
    return 0;
}
uint32_t padding(HostAudioClient*, uint32_t* frames) {
    std::lock_guard hold(g_fake.lock);
    if (g_fake.padding_hr) return g_fake.padding_hr;
    // With 2400 frames written and 480 played, 1920 are still queued. After an underrun the result
    // is 0, not a wrapped difference.
    uint64_t played = played_frames(g_fake);
    *frames = static_cast<uint32_t>(g_fake.written_frames > played ? g_fake.written_frames - played : 0);
    return 0;
}
uint32_t write(HostAudioClient*, const float* samples, uint32_t frames, const char**) {
    std::lock_guard hold(g_fake.lock);
    uint64_t played = played_frames(g_fake);
    if (g_fake.written_frames < played) g_fake.written_frames = played; // an underrun: the gap was silence
    g_fake.written_frames += frames;
    g_fake.writes++;
    g_fake.played.insert(g_fake.played.end(), samples, samples + 2 * frames);
    return 0;
}
void close(HostAudioClient* client) {
    // fake_install_client passes on the previous client, which may be null, and that must not
    // count as a close.
    if (!client) return;
    std::lock_guard hold(g_fake.lock);
    g_fake.closes++;
    delete client;
}
uint32_t watch(void (*)()) {
    return 0;
}
void unwatch() {}

// Filled by position, so the order must match the fields of HostAudioOps.
const HostAudioOps kFakeOps = {thread_start, thread_end, default_endpoint, open, padding, write,
                               close,        watch,      unwatch};

} // namespace

FakeAudio& fake_audio() {
    return g_fake;
}

FakeAudioScope::FakeAudioScope(bool fake_clock)
    : saved_ops(host_audio_ops), saved_clock(audio_clock_now), saved_waits(audio_mix_waits),
      saved_shown(audio_window_shown) {
    test_guest_memory();
    {
        std::lock_guard hold(g_fake.lock);
        g_fake.buffer_frames = 2400;
        g_fake.endpoint_hr = g_fake.open_hr = g_fake.padding_hr = 0;
        g_fake.event_open_fails = false;
        g_fake.consuming = true;
        g_fake.id = "fake-1";
        g_fake.opens = g_fake.closes = g_fake.writes = 0;
        g_fake.played.clear();
        g_fake.open_time = 0;
        g_fake.written_frames = 0;
        g_fake.on_open = nullptr;
    }
    host_audio_ops = kFakeOps;
    if (fake_clock) {
        audio_clock_now = fake_clock_now;
        audio_mix_waits = {fake_sleep, fake_device_wait, fake_pause};
    }
    audio_window_shown = fake_shown;
    audio_device_events_create();
    // Read after the clock is swapped, so the start time and later readings come from the same
    // clock.
    audio_library.clock_start = audio_clock_now();
    audio_hooks = {};
    audio_change_requested = 0;
    std::lock_guard ports(audio_port_lock);
    std::memset(audio_ports, 0, sizeof audio_ports);
    std::memset(audio_notify_slots, 0, sizeof audio_notify_slots);
}

FakeAudioScope::~FakeAudioScope() {
    // Must come before the real calls are restored: the clients still open were allocated by the
    // fake and have to be closed by it.
    audio_device_release_all();
    {
        std::lock_guard hold(audio_device_lock);
        audio_device.queue_min = AUDIO_QUEUE_MIN_UNSET;
        audio_device.last_padding = 0;
    }
    host_audio_ops = saved_ops;
    audio_clock_now = saved_clock;
    audio_mix_waits = saved_waits;
    audio_window_shown = saved_shown;
    audio_hooks = {};
    std::lock_guard ports(audio_port_lock);
    std::memset(audio_ports, 0, sizeof audio_ports);
    std::memset(audio_notify_slots, 0, sizeof audio_notify_slots);
}

void fake_install_client(uint32_t buffer_frames) {
    HostAudioStream s{};
    {
        std::lock_guard hold(g_fake.lock);
        g_fake.buffer_frames = buffer_frames;
    }
    // Opened before the device lock is taken, then swapped in under it; the old client is closed
    // after it is released. The fake's own lock is already free here, as open takes it again.
    host_audio_ops.open(nullptr, false, nullptr, &s);
    HostAudioClient* old;
    {
        std::lock_guard hold(audio_device_lock);
        old = audio_device.client;
        audio_device.client = s.client;
        audio_device.buffer_frames = s.buffer_frames;
        audio_device.event_driven = false;
        audio_device.frames_written = 0;
        audio_device.open_count.fetch_add(1);
    }
    host_audio_ops.close(old);
}

AudioMixSettings fake_mix_settings() {
    AudioMixSettings s{};
    s.wait_us = 4000;
    s.lead = 3;
    return s;
}
