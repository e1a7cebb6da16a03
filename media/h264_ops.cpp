// The table in use, the switches both forms read, and the prewarm.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/thread.h"
#include "media/h264.h"
#include "src/core/process/env.h"

namespace {

// Null stands for the platform's own table, so no set-up call is needed before first use.
std::atomic<const MfH264Ops*> g_ops{nullptr};

// EMPTY goes to CREATING, then to READY or FAILED. Taking a READY decoder returns to EMPTY, while
// FAILED stays and keeps mf_h264_prewarm from trying again until a table is set.
enum PrewarmState { PREWARM_EMPTY, PREWARM_CREATING, PREWARM_READY, PREWARM_FAILED };
constexpr size_t kPrewarmStack = 1u << 20;

struct Prewarm {
    std::mutex lock;
    std::condition_variable cv;
    int state = PREWARM_EMPTY;
    MfH264Decoder* decoder = nullptr;
};
// Never destroyed: a prewarm thread may still publish into it while the process ends.
Prewarm& prewarm() {
    static Prewarm* p = new Prewarm();
    return *p;
}

void prewarm_thread(void*) {
    const auto t0 = std::chrono::steady_clock::now();
    // Made without the lock held: a taker's timed wait has to get the lock back before it can
    // return, so holding it here would stretch that wait to the whole creation.
    MfH264Decoder* d = mf_h264_create();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Prewarm& p = prewarm();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.decoder = d;
        p.state = d ? PREWARM_READY : PREWARM_FAILED;
        p.cv.notify_all();
    }
    // A taker may own the decoder by now, so the pointer is only tested, not used.
    if (d)
        std::fprintf(stderr, "[mf_h264] decoder ready ahead of the movie (%.0f ms, %d decoding thread(s))\n",
                     ms, static_cast<int>(mf_h264_thread_count()));
}

} // namespace

const MfH264Ops* mf_h264_ops() {
    const MfH264Ops* o = g_ops.load(std::memory_order_acquire);
    return o ? o : &MF_H264_PLATFORM_OPS;
}

void mf_h264_set_ops(const MfH264Ops* ops) {
    g_ops.store(ops, std::memory_order_release);
    // A prewarmed decoder belongs to the table that made it.
    Prewarm& p = prewarm();
    std::lock_guard<std::mutex> hold(p.lock);
    p.decoder = nullptr;
    p.state = PREWARM_EMPTY;
}

bool mf_h264_available() {
    return mf_h264_ops()->available();
}
MfH264Decoder* mf_h264_create() {
    return mf_h264_ops()->create();
}
// A null decoder is passed on for the table to answer; the libavcodec form returns
// MF_H264_BAD_ARGS.
int mf_h264_decode(MfH264Decoder* d, const uint8_t* au, uint32_t size, int64_t t, MfH264FrameFn fn, void* c) {
    return mf_h264_ops()->decode(d, au, size, t, fn, c);
}
int mf_h264_drain(MfH264Decoder* d, MfH264FrameFn fn, void* c) {
    return d ? mf_h264_ops()->drain(d, fn, c) : -1;
}
void mf_h264_flush(MfH264Decoder* d) {
    if (d) mf_h264_ops()->flush(d);
}
void mf_h264_destroy(MfH264Decoder* d) {
    if (d) mf_h264_ops()->destroy(d);
}

uint32_t mf_h264_thread_count() {
    // Empty text gives 4, "abc" and "-3" give 0, and "100" is capped at 64.
    static const uint32_t n = [] {
        const char* v = env_get("PS3_VDEC_THREADS");
        if (!v || !*v) return MF_H264_DEFAULT_THREADS;
        const long x = std::strtol(v, nullptr, 10);
        return x < 1 ? 0u : static_cast<uint32_t>(x > 64 ? 64 : x);
    }();
    return n;
}

bool mf_h264_test_none() {
    static const bool none = env_get("PS3_TEST_NO_MEDIA_FOUNDATION") != nullptr;
    return none;
}

void mf_h264_prewarm() {
    const char* v = env_get("PS3_VDEC_PREWARM");
    if (v && v[0] == '0') return;
    if (!mf_h264_available()) return;
    Prewarm& p = prewarm();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.state != PREWARM_EMPTY) return;
    p.state = PREWARM_CREATING;
    // Started under the lock, so the new thread cannot publish its result before this function has
    // finished with the state.
    if (!host_thread_start_detached(prewarm_thread, nullptr, kPrewarmStack, "vdec-prewarm")) {
        p.state = PREWARM_FAILED;
        p.cv.notify_all();
    }
}

MfH264Decoder* mf_h264_take_prewarmed(int wait_ms) {
    if (!mf_h264_available()) return nullptr;
    Prewarm& p = prewarm();
    std::unique_lock<std::mutex> lk(p.lock);
    // Only CREATING is worth waiting for; EMPTY and FAILED return null at once. After a timeout
    // the decoder can still be published and is kept for a later taker.
    p.cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return p.state != PREWARM_CREATING; });
    if (p.state != PREWARM_READY) return nullptr;
    MfH264Decoder* d = p.decoder;
    p.decoder = nullptr;
    p.state = PREWARM_EMPTY;
    return d;
}
