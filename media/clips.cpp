// The recorder's process-wide state, its one-time start and the worker thread's loop.
#include "media/clips.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "host/process.h"
#include "host/sched.h"
#include "host/tick_clock.h"
#include "media/clips_convert.h"
#include "media/clips_settings.h"
#include "media/clips_worker.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

// Also the longest a missed notification can delay the worker's next look at its work.
constexpr auto kWakeWait = std::chrono::milliseconds(100);

struct Recorder {
    std::atomic<bool> started{false}, accepting{false}, save_requested{false}, stop_requested{false};
    // The wake event: a flag and a condition the worker waits on for at most 100 ms, so a
    // producer signals without taking a lock that could make it wait.
    std::atomic<bool> wake{false};
    std::mutex wake_lock;
    std::condition_variable wake_cv;
    ClipPendingSlot frame;
    ClipAudioRing ring;
    std::thread worker;
};

Recorder& rec() {
    static Recorder* r = new Recorder; // lives to the end: producers may call during exit
    return *r;
}

std::once_flag g_start_once;

void signal_wake() {
    Recorder& r = rec();
    // The flag goes up before the notify. As no lock is taken, a notify can fall between the
    // worker's test and its sleep; the flag stays set and the timed wait picks it up.
    r.wake.store(true, std::memory_order_release);
    r.wake_cv.notify_one();
}

// Gives a frame still waiting in the slot back to its producer unprocessed; with an empty slot it
// does nothing, so it may run more than once.
void release_pending() {
    ClipFrame frame;
    void (*release)(void*) = nullptr;
    void* context = nullptr;
    if (clip_pending_take(&rec().frame, &frame, &release, &context)) release(context);
}

void worker_end() {
    Recorder& r = rec();
    // Submissions are refused before the slot is emptied, so that later ones do not refill it.
    r.accepting = false;
    r.started = false;
    release_pending();
}

// Loops until a stop, power saving or an exception. A round that timed out still checks for a
// frame and a save request, so neither depends on the wake flag.
void worker_run(ClipWorker* w) {
    Recorder& r = rec();
    for (;;) {
        if (r.stop_requested || sched_power_saving()) return;
        {
            std::unique_lock<std::mutex> hold(r.wake_lock);
            // The exchange uses up the wake, so several signals before a round merge into one.
            r.wake_cv.wait_for(hold, kWakeWait, [&] { return r.wake.exchange(false) || r.stop_requested; });
        }
        if (r.stop_requested) return;
        ClipFrame frame;
        void (*release)(void*) = nullptr;
        void* context = nullptr;
        if (clip_pending_take(&r.frame, &frame, &release, &context)) {
            try {
                clip_worker_frame(w, frame);
            } catch (...) {
                // The producer's pixels must be released on failure too; the rethrow then ends the
                // recorder in worker_main.
                release(context);
                throw;
            }
            release(context);
        }
        // Repeated requests merge into one save, while one that arrives during the save stays set
        // for the next round. A frame taken in this round is handled first.
        if (r.save_requested.exchange(false)) clip_worker_save(w, clip_clock_100ns());
    }
}

constexpr int kBelowNormal = -1;

// Failures are caught here because an exception leaving a std::thread's function ends the process.
// Whatever the cause, the same cleanup follows and the recorder stays off.
void worker_main() {
    Recorder& r = rec();
    // Below the game's threads, with no scheduler role of its own.
    host_sched_thread_begin();
    host_sched_set_priority(kBelowNormal);
    ClipWorker* w = new (std::nothrow) ClipWorker;
    try {
        if (!w) throw std::bad_alloc();
        ClipSettings s = clip_settings_read();
        clip_worker_init(w, &r.ring, s.seconds, clip_codec_hardware(env_get("PS3_CLIPS_SOFTWARE")));
        // Producers are let in only once the worker is set up.
        r.accepting = true;
        worker_run(w);
    } catch (const ClipFailure& f) {
        std::fprintf(stderr, "[clips] disabled: Media Foundation/capture error 0x%08lx\n",
                     static_cast<unsigned long>(f.code));
    } catch (...) {
        std::fprintf(stderr, "[clips] disabled: capture allocation/worker error\n");
    }
    // This also runs when the settings or the init threw, so clip_worker_free must accept a worker
    // that was not fully set up. The worker was given the ring, so it goes first.
    if (w) clip_worker_free(w);
    delete w;
    clip_audio_clear(&r.ring);
    worker_end();
}

void stop_at_exit() {
    Recorder& r = rec();
    // The flags are set before the wake, so the woken worker sees the stop.
    r.stop_requested = true;
    r.accepting = false;
    r.started = false;
    signal_wake();
    if (r.worker.joinable()) {
        // A thread cannot join itself, so if the exit runs on the worker it is detached instead.
        if (r.worker.get_id() == std::this_thread::get_id())
            r.worker.detach();
        else
            r.worker.join();
    }
    release_pending();
}

void start_once() {
    ClipSettings s = clip_settings_read();
    // Returning here still completes the call_once, so the recorder stays off for the rest of the
    // process.
    if (!s.on || sched_power_saving() || !clip_codec_available()) return;
    Recorder& r = rec();
    host_at_exit(stop_at_exit);
    // Set before the thread starts, because worker_end clears it; set afterwards, it could hide a
    // worker that failed at once.
    r.started = true;
    try {
        r.worker = std::thread(worker_main);
    } catch (const std::system_error&) {
        r.started = false;
    }
}

} // namespace

bool clip_enabled() {
    // call_once leaves its flag unset when the start throws, so a later call tries again.
    std::call_once(g_start_once, start_once);
    // Power saving is tested again here, so the answer turns false even before the worker has
    // noticed and ended.
    return rec().started.load(std::memory_order_acquire) && !sched_power_saving();
}

int64_t clip_clock_100ns() {
    int64_t t = host_ticks_read(), f = host_ticks_frequency();
    // Whole seconds and the remainder are scaled apart, as t times the tick rate could overflow.
    // With f = 1000 and t = 2500 this is 2 seconds' ticks plus 500/1000 of one second's.
    return t / f * CLIP_TICKS_PER_SECOND + t % f * CLIP_TICKS_PER_SECOND / f;
}

// After a 1 the pixels must stay valid until release is called, which may happen on the worker
// thread. A frame refused by the checks is not released here.
int32_t clip_submit_frame_ordered(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                                  bool bgra, int64_t time, void (*release)(void*), void* context) {
    Recorder& r = rec();
    // Pixels take four bytes, so a width of 1920 needs a pitch of 7680 or more; dividing the pitch
    // avoids overflow in width * 4.
    if (!r.accepting.load(std::memory_order_acquire) || !pixels || !release || !width ||
        width > CLIP_FRAME_MAX_W || !height || height > CLIP_FRAME_MAX_H || pitch / 4 < width)
        return 0;
    if (!clip_pending_offer(&r.frame, ClipFrame{pixels, width, height, pitch, bgra, time}, release, context))
        return 0;
    signal_wake();
    return 1;
}

int32_t clip_submit_frame(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                          int64_t time, void (*release)(void*), void* context) {
    return clip_submit_frame_ordered(pixels, width, height, pitch, false, time, release, context);
}

void clip_push_audio(const float* samples, uint32_t frames, int64_t time) {
    Recorder& r = rec();
    // Samples that arrive before the worker is ready or after it has ended are dropped.
    if (!r.accepting.load(std::memory_order_acquire)) return;
    clip_audio_push(&r.ring, samples, frames, time);
}

void clip_request_save() {
    Recorder& r = rec();
    // Tests started rather than accepting, so a request made while the worker is still setting up
    // is kept for its first round.
    if (!r.started) return;
    r.save_requested = true;
    signal_wake();
}
