/*
 * Runs the two audio threads detached and follows each one's end through a running flag under a
 * lock and a condition. start raises the flag, the thread's body lowers it through finish, and a
 * join waits for that only up to a bound. A thread that overran must be waited for with
 * audio_threads_wait_left before its record is started again, because one flag can describe only
 * one thread.
 */
#include "media/audio_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/thread.h"
#include "media/audio_device.h"
#include "media/audio_mix.h"

namespace {

struct AudioThread {
    const char* name;
    std::mutex lock;
    std::condition_variable ended;
    bool running;
    uint32_t generation;
    std::atomic<uint32_t> stop_ms;
};
AudioThread g_mix{"audio-mix", {}, {}, false, 0, {AUDIO_MIX_STOP_MS}};
AudioThread g_device{"audio-device", {}, {}, false, 0, {AUDIO_DEVICE_STOP_MS}};
std::atomic<uint32_t> g_waits;

void finish(AudioThread* t) {
    std::lock_guard hold(t->lock);
    t->running = false;
    t->ended.notify_all();
}

void mix_body(void*) {
    audio_mix_thread();
    finish(&g_mix);
}

void device_body(void*) {
    audio_device_thread(g_device.generation);
    finish(&g_device);
}

bool start(AudioThread* t, void (*body)(void*)) {
    {
        std::lock_guard hold(t->lock);
        // Raised before the thread exists: set afterwards, it could overwrite the end of a quick
        // body and leave the record running for good.
        t->running = true;
    }
    if (host_thread_start_detached(body, nullptr, 0, t->name)) return true;
    finish(t);
    return false;
}

bool join(AudioThread* t) {
    uint32_t ms = t->stop_ms.load();
    std::unique_lock hold(t->lock);
    // The flag is tested first, so a thread that has ended or was never started returns true at
    // once.
    if (t->ended.wait_for(hold, std::chrono::milliseconds(ms), [t] { return !t->running; })) return true;
    std::printf("[cellAudio] the %s thread did not stop in %u ms -- left running\n", t->name, ms);
    return false;
}

void wait_left(AudioThread* t) {
    std::unique_lock hold(t->lock);
    // Counts only real waits, unlike the wait below, which has no time limit.
    if (t->running) g_waits++;
    t->ended.wait(hold, [t] { return !t->running; });
}

} // namespace

void audio_threads_wait_left() {
    wait_left(&g_mix);
    wait_left(&g_device);
}

bool audio_mix_thread_start() {
    return start(&g_mix, mix_body);
}

bool audio_device_thread_start(uint32_t generation) {
    // Stored before the start, because the new thread reads it from the record.
    g_device.generation = generation;
    return start(&g_device, device_body);
}

bool audio_mix_thread_join() {
    return join(&g_mix);
}
bool audio_device_thread_join() {
    return join(&g_device);
}

void audio_threads_set_stop_ms(uint32_t mix_ms, uint32_t device_ms) {
    g_mix.stop_ms.store(mix_ms ? mix_ms : AUDIO_MIX_STOP_MS);
    g_device.stop_ms.store(device_ms ? device_ms : AUDIO_DEVICE_STOP_MS);
}

uint32_t audio_threads_waits() {
    return g_waits.load();
}
