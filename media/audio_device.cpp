/*
 * Opens, replaces and closes the sound client in `audio_device` and writes mixed blocks into it.
 * The lock settles ownership: a failed client moves from `client` to `loss` in one hold, and
 * whoever takes a pointer out closes it after letting go. A step of the device thread first clears
 * up a loss, then gathers requests for a new look at the default, and only then may open and
 * install a stream. Losses and requests set `audio_wake_event`, which ends the thread's wait
 * early.
 */
#include "media/audio_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/kick_wait.h"
#include "media/audio_ports.h"
#include "media/audio_settings.h"
#include "src/core/sched/sched.h"

float audio_mix_block[AUDIO_MIX_SAMPLES];
std::mutex audio_device_lock;
AudioDeviceState audio_device{nullptr, 0, false, 0, {0}, {}, AUDIO_QUEUE_MIN_UNSET, 0, 0, 0, 0};
HostEvent* audio_wake_event;
HostEvent* audio_device_event;
std::atomic<uint32_t> audio_change_requested;

namespace {

constexpr double kQuickRetryS = 0.5;
constexpr double kSlowRetryS = 2.0;
constexpr int kQuickRetries = 2;
constexpr double kCheckEveryS = 1.0;
constexpr uint32_t kWaitMaxMs = 1000;

struct HresultName {
    uint32_t hr;
    const char* text;
};
constexpr HresultName kHresultNames[] = {
    {0x80004005, "E_FAIL"},
    {0x80010108, "RPC_E_DISCONNECTED"},
    {0x800401F0, "CO_E_NOTINITIALIZED"},
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED"},
    {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
    {0x88890011, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED"},
    {0x80070490, "no audio device (E_NOTFOUND)"},
    {0x800705B4, "device stopped consuming audio"},
};

// The top bit of an HRESULT marks failure, so success codes other than 0, such as 1, pass.
bool failed(uint32_t hr) {
    return (hr & 0x80000000u) != 0;
}

// A report taken out under the lock, printed and closed outside it.
bool take_loss(AudioLossReport* out) {
    std::lock_guard hold(audio_device_lock);
    if (!audio_device.loss.client) return false;
    *out = audio_device.loss;
    audio_device.loss = {};
    return true;
}

void handle_loss(AudioDeviceThread* t, double v) {
    AudioLossReport r;
    if (!take_loss(&r)) return;
    std::fprintf(stderr,
                 "[cellAudio] audio device lost: %s (0x%08lX) in %s after %.1f s of sound%s [t=%.2fs]\n",
                 audio_hresult_text(r.hr), static_cast<unsigned long>(r.hr), r.call,
                 static_cast<double>(r.frames) / AUDIO_RATE, r.simulated ? " (simulated)" : "", v);
    host_audio_ops.close(r.client);
    t->current_id[0] = 0;
    // Keeps a device that dies right after opening from being reopened in a tight loop: opened at
    // 10.0 and lost at 10.2, it is tried again at 10.7, while a loss at 15.0 is retried at 15.0.
    t->next_attempt = v - t->last_open < kQuickRetryS ? v + kQuickRetryS : v;
    t->backoff = kQuickRetries;
    t->last_error = 0;
    t->waiting_printed = false;
    t->open = false;
}

// While open, a due time asks for a look at the default as a notification would, and forces a
// reopen of the same device; while closed, due times pass without effect.
void change_hook(bool open, double v) {
    while (audio_time_due(&audio_hooks.change, v)) {
        if (!open) continue;
        audio_hooks.forced_change = true;
        audio_device_request_change();
        return;
    }
}

// Prints when the error changes, not at each retry, so a device missing for an hour with one error
// gives one line.
void note_failure(AudioDeviceThread* t, uint32_t hr, double v) {
    if (t->open) {
        if (hr != t->last_error)
            std::fprintf(
                stderr,
                "[cellAudio] new default audio device could not be opened: %s (0x%08lX); keeping the "
                "current one [t=%.2fs]\n",
                audio_hresult_text(hr), static_cast<unsigned long>(hr), v);
    } else if (!t->waiting_printed || hr != t->last_error) {
        std::fprintf(
            stderr,
            "[cellAudio] audio device waiting: %s (0x%08lX); the game runs silent, retrying every %d s "
            "[t=%.2fs]\n",
            audio_hresult_text(hr), static_cast<unsigned long>(hr), static_cast<int>(kSlowRetryS), v);
        t->waiting_printed = true;
    }
    t->last_error = hr;
    // From a `backoff` of 2 the failures wait 0.5 s, 0.5 s and then 2 s each, as it goes 2, 1, 0
    // and stays there. A fresh thread starts at 0 and waits 2 s from its first failure.
    t->next_attempt = v + (t->backoff > 0 ? kQuickRetryS : kSlowRetryS);
    t->backoff = t->backoff < kQuickRetries ? 0 : t->backoff - 1;
}

// Installs the new stream; false (stream closed) when the library ended meanwhile.
bool install(const HostAudioStream& s, uint32_t generation, double v) {
    HostAudioClient* old_client;
    HostAudioClient* report_client;
    {
        std::lock_guard hold(audio_device_lock);
        // The open ran without the lock, so the library may have ended or restarted meanwhile. The
        // new stream then takes the old one's place in the closes below and the mixer never sees
        // it.
        if (audio_library.generation.load() != generation) {
            old_client = s.client;
            report_client = nullptr;
        } else {
            old_client = audio_device.client;
            // The mixer may have lost the old client during the open. Its report is dropped and
            // its client closed here; otherwise the next step would treat that loss as one of the
            // new stream.
            report_client = audio_device.loss.client;
            audio_device.client = s.client;
            audio_device.buffer_frames = s.buffer_frames;
            audio_device.event_driven = s.event_driven;
            audio_device.frames_written = 0;
            audio_device.loss = {};
            // Uses up the hook times already past, so they do not strike the new stream.
            while (audio_time_due(&audio_hooks.loss, v)) {
            }
            audio_device.open_count.fetch_add(1);
        }
    }
    host_audio_ops.close(old_client);
    host_audio_ops.close(report_client);
    return old_client != s.client;
}

// The open of the default endpoint; the result, with the stream in `s` on success. `same` is set
// when the default is the device already open and nothing is to change.
uint32_t attempt(AudioDeviceThread* t, HostAudioEndpoint* ep, HostAudioStream* s, bool* same) {
    *same = false;
    if (audio_hooks.no_device_until > 0 && audio_seconds_since_start() < audio_hooks.no_device_until)
        return HOST_AUDIO_E_NOTFOUND;
    if (uint32_t hr = host_audio_ops.default_endpoint(ep); failed(hr)) return hr;
    if (t->open && ep->id[0] && std::strcmp(ep->id, t->current_id) == 0) {
        if (!audio_hooks.forced_change) {
            *same = true;
            return HOST_AUDIO_OK;
        }
        // Used up here; left set, it would make the next periodic check reopen the same device
        // again.
        audio_hooks.forced_change = false;
    }
    uint32_t hr = host_audio_ops.open(ep, true, audio_device_event, s);
    if (failed(hr)) hr = host_audio_ops.open(ep, false, audio_device_event, s);
    return hr;
}

uint32_t wait_ms(const AudioDeviceThread* t) {
    double deadline = t->open ? t->next_check : t->next_attempt;
    double change = audio_time_pending(&audio_hooks.change);
    if (change >= 0 && change < deadline) deadline = change;
    double left = deadline - audio_seconds_since_start();
    if (left <= 0) return 1;
    // The extra millisecond makes up for the truncation, so the thread does not wake just short of
    // its deadline: 0.5 s left gives 501. Longer waits are cut to 1000 and the next step works out
    // the rest.
    double ms = left * 1000 + 1;
    return ms >= kWaitMaxMs ? kWaitMaxMs : static_cast<uint32_t>(ms);
}

} // namespace

void audio_device_events_create() {
    if (!audio_wake_event) audio_wake_event = host_event_create();
    if (!audio_device_event) audio_device_event = host_event_create();
}

const char* audio_hresult_text(uint32_t hr) {
    for (const HresultName& n : kHresultNames)
        if (n.hr == hr) return n.text;
    return "audio error";
}

void audio_device_record_loss(uint32_t hr, const char* call, bool simulated) {
    if (!audio_device.client) return;
    // The report keeps the `call` pointer and not a copy, so the string must outlive the report.
    audio_device.loss = {audio_device.client, hr, call, simulated, audio_device.frames_written};
    audio_device.client = nullptr;
    host_event_set(audio_wake_event);
}

int32_t audio_device_write() {
    // Held through the host calls below: a client is taken out under this lock before it is
    // closed, so it cannot be closed in mid-write.
    std::lock_guard hold(audio_device_lock);
    AudioDeviceState& d = audio_device;
    if (!d.client) return -1;
    uint32_t padding = 0;
    if (uint32_t hr = host_audio_ops.padding(d.client, &padding); failed(hr)) {
        audio_device_record_loss(hr, "GetCurrentPadding", false);
        return -1;
    }
    d.queue_min = std::min(d.queue_min, padding);
    if (padding == 0) {
        d.starved++;
        d.underruns_total++;
    }
    d.last_padding = padding;
    // With 1000 buffer frames and 900 queued, 100 of the block's 256 frames are written and 156
    // count as dropped; they are not kept for the next call.
    uint32_t free = padding < d.buffer_frames ? d.buffer_frames - padding : 0;
    uint32_t n = std::min(free, AUDIO_BLOCK_FRAMES);
    if (free < AUDIO_BLOCK_FRAMES) d.dropped_frames_total += AUDIO_BLOCK_FRAMES - free;
    if (n == 0) return 0;
    const char* call = "write";
    if (uint32_t hr = host_audio_ops.write(d.client, audio_mix_block, n, &call); failed(hr)) {
        audio_device_record_loss(hr, call, false);
        return 0;
    }
    d.frames_written += n;
    return static_cast<int32_t>(n);
}

void audio_device_release_all() {
    HostAudioClient* client;
    HostAudioClient* report;
    {
        std::lock_guard hold(audio_device_lock);
        // Recording a loss empties `client`, so the two pointers are not the same client and
        // nothing is closed twice.
        client = audio_device.client;
        report = audio_device.loss.client;
        audio_device.client = nullptr;
        audio_device.loss = {};
    }
    host_audio_ops.close(client);
    host_audio_ops.close(report);
}

void audio_device_request_change() {
    // The flag goes first, so the woken thread finds it. A request that lands after the step's
    // exchange leaves the event set and ends the next wait at once.
    audio_change_requested.store(1);
    host_event_set(audio_wake_event);
}

void audio_device_thread_init(AudioDeviceThread* t) {
    *t = {};
    // Far in the past, so a loss found before this thread's own first open is retried without
    // delay.
    t->last_open = -1e9;
}

uint32_t audio_device_step(AudioDeviceThread* t, uint32_t generation, double v) {
    handle_loss(t, v);
    change_hook(t->open, v);
    bool change = audio_change_requested.exchange(0) != 0;
    if (change) {
        t->next_attempt = v;
        t->backoff = kQuickRetries;
    }
    bool periodic = false;
    if (t->open && v >= t->next_check) {
        t->next_check = v + kCheckEveryS;
        periodic = true;
    }
    // A closed device is tried once `next_attempt` has passed; an open one also needs a request or
    // the 1 s check. After a failed switch at 10.0 with a 2 s delay, the check at 11.0 is skipped,
    // but a request resets the delay and goes through.
    if (!(v >= t->next_attempt && (!t->open || change || periodic))) return wait_ms(t);
    HostAudioEndpoint ep{};
    HostAudioStream s{};
    bool same;
    uint32_t hr = attempt(t, &ep, &s, &same);
    if (same) {
        t->backoff = 0;
        return wait_ms(t);
    }
    if (failed(hr)) {
        note_failure(t, hr, v);
        return wait_ms(t);
    }
    if (t->open) std::fprintf(stderr, "[cellAudio] default audio device changed, switching [t=%.2fs]\n", v);
    if (!install(s, generation, v)) {
        t->quit = true;
        return 0;
    }
    // Stored only after the install, because `attempt` compares the default with the device in
    // use.
    std::snprintf(t->current_id, sizeof t->current_id, "%s", ep.id);
    std::fprintf(
        stderr,
        "[cellAudio] audio device opened \"%s\" at %d Hz (device mix %u Hz, %u frames, %s) [t=%.2fs]\n",
        ep.name, static_cast<int>(HOST_AUDIO_RATE), s.device_rate, s.buffer_frames,
        s.event_driven ? "event driven" : "polled", audio_seconds_since_start());
    t->next_attempt = 0;
    t->backoff = 0;
    t->waiting_printed = false;
    t->last_error = 0;
    t->last_open = v;
    t->next_check = v + kCheckEveryS;
    t->open = true;
    return wait_ms(t);
}

void audio_device_thread(uint32_t generation) {
    sched_apply_thread_policy(SCHED_ROLE_BG, 0, "audio-device");
    uint32_t com = host_audio_ops.thread_start();
    if (uint32_t hr = host_audio_ops.watch(audio_device_request_change); failed(hr))
        std::fprintf(
            stderr,
            "[cellAudio] default-device notifications unavailable (0x%08lX); checking the default every "
            "%d s instead\n",
            static_cast<unsigned long>(hr), static_cast<int>(kCheckEveryS));
    AudioDeviceThread t;
    audio_device_thread_init(&t);
    // The wait is at most 1000 ms, so a changed generation is noticed even without a wake. The
    // client stays open on the way out; `audio_device_release_all` takes care of it.
    while (audio_library.generation.load() == generation) {
        uint32_t ms = audio_device_step(&t, generation, audio_seconds_since_start());
        if (t.quit) break;
        host_event_wait(audio_wake_event, ms);
    }
    host_audio_ops.unwatch();
    if (!failed(com)) host_audio_ops.thread_end();
}
