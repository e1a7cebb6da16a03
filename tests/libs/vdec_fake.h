#pragma once
// A fake H.264 decoder for cellVdec's cases: an AU's first byte says what it does. 'P' w h v: one
// frame of w × h (16-bit big-endian each) whose Y bytes are v; 'D' the same, held until the next
// AU or the drain; 'E' a decoder error; 'N' no frame; 'H' a decode that waits while `hold` is set
// (at most 5 s). With `none` no decoder can be made.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "media/h264.h"

struct FakeH264 {
    std::atomic<bool> none{false}, hold{false};
    std::atomic<int> holding{0}, created{0}, destroyed{0}, flushes{0};
};
inline FakeH264& fake_h264() {
    static FakeH264 f;
    return f;
}

namespace fake_h264_detail {

struct Fake {
    std::vector<uint8_t> held; // a 'D' frame's AU, emitted later
    int64_t held_time = 0;
};
inline Fake* of(MfH264Decoder* d) {
    return reinterpret_cast<Fake*>(d);
}

inline void emit(const uint8_t* au, int64_t time, MfH264FrameFn fn, void* ctx) {
    const uint32_t w = uint32_t{au[1]} << 8 | au[2], h = uint32_t{au[3]} << 8 | au[4];
    std::vector<uint8_t> y(size_t{w} * h, au[5]), uv(size_t{w} * (h / 2 + 1), 128);
    MfH264Frame f{y.data(), uv.data(), static_cast<int32_t>(w), w, h, time};
    fn(ctx, f);
}
inline bool available() {
    return !fake_h264().none.load();
}
inline MfH264Decoder* create() {
    if (!available()) return nullptr;
    fake_h264().created++;
    return reinterpret_cast<MfH264Decoder*>(new Fake);
}
inline int decode(MfH264Decoder* dec, const uint8_t* au, uint32_t size, int64_t t, MfH264FrameFn fn,
                  void* ctx) {
    if (!dec || !au || !size) return MF_H264_BAD_ARGS;
    Fake* d = of(dec);
    if (!d->held.empty()) {
        emit(d->held.data(), d->held_time, fn, ctx);
        d->held.clear();
    }
    switch (au[0]) {
    case 'P':
        if (size >= 6) emit(au, t, fn, ctx);
        return 0;
    case 'D':
        if (size >= 6) d->held.assign(au, au + 6), d->held_time = t;
        return 0;
    case 'E':
        return MF_H264_INPUT;
    case 'H': {
        FakeH264& f = fake_h264();
        f.holding++;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (f.hold.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        f.holding--;
        return 0;
    }
    default:
        return 0;
    }
}
inline int drain(MfH264Decoder* dec, MfH264FrameFn fn, void* ctx) {
    if (!dec) return -1;
    Fake* d = of(dec);
    if (!d->held.empty()) emit(d->held.data(), d->held_time, fn, ctx);
    d->held.clear();
    return 0;
}
inline void flush(MfH264Decoder* d) {
    fake_h264().flushes++;
    if (d) of(d)->held.clear();
}
inline void destroy(MfH264Decoder* d) {
    fake_h264().destroyed++;
    delete of(d);
}

} // namespace fake_h264_detail

inline const MfH264Ops FAKE_H264_OPS = {fake_h264_detail::available,
                                        fake_h264_detail::create,
                                        fake_h264_detail::decode,
                                        fake_h264_detail::drain,
                                        fake_h264_detail::flush,
                                        fake_h264_detail::destroy,
                                        "fake"};
