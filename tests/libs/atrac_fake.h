#pragma once
// A fake ATRAC3plus decoder for the library tests, fuzz targets and benchmarks: frame k (its first
// four bytes, little-endian) decodes to a pattern that names k and the sample, channel 1 negated; a
// frame whose first byte is 0xFF is refused. Counts decodes and resets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "media/atrac3p.h"
#include "title/image/atrac3p_writer.h"

struct FakeAtracStats {
    std::atomic<int> created{0}, released{0}, decodes{0}, resets{0};
    std::atomic<bool> hold{false}; // while set, a decode waits (at most 5 s) inside the decoder
    std::atomic<int> holding{0};   // decodes waiting there now
    bool record = false;           // keep `decoded` (single-threaded callers only)
    std::vector<int> decoded;      // frames in decode order
};

inline FakeAtracStats& fake_atrac() {
    static FakeAtracStats s;
    return s;
}

inline float fake_atrac_sample(uint32_t frame, uint32_t i) {
    return static_cast<float>(frame) * 0.001f + static_cast<float>(i) * 1e-7f;
}

namespace fake_atrac_detail {
struct Fake {
    uint32_t channels;
};
inline Fake* of(Atrac3pDecoder* d) {
    return reinterpret_cast<Fake*>(d);
}
inline Atrac3pDecoder* create(uint32_t channels, uint32_t* align) {
    if (*align == 0) *align = ATRAC3P_DEFAULT_BLOCK_ALIGN;
    if (channels == 0 || channels == 5 || channels > 8) return nullptr;
    fake_atrac().created++;
    return reinterpret_cast<Atrac3pDecoder*>(new Fake{channels});
}
inline void hold() {
    FakeAtracStats& s = fake_atrac();
    if (!s.hold.load()) return;
    s.holding++;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.hold.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    s.holding--;
}
inline int decode(Atrac3pDecoder* d, float* p0, float* p1, uint32_t* samples, const uint8_t* frame,
                  uint32_t bytes) {
    *samples = 0;
    fake_atrac().decodes++;
    hold();
    if (bytes < 4 || frame[0] == 0xFF) return -1;
    uint32_t k;
    std::memcpy(&k, frame, 4);
    if (fake_atrac().record) fake_atrac().decoded.push_back(static_cast<int>(k));
    for (uint32_t i = 0; i < ATRAC3P_FRAME_SAMPLES; i++) {
        p0[i] = fake_atrac_sample(k, i);
        if (of(d)->channels > 1) p1[i] = -p0[i];
    }
    *samples = ATRAC3P_FRAME_SAMPLES;
    return 0;
}
inline void reset(Atrac3pDecoder*) {
    fake_atrac().resets++;
}
inline void release(Atrac3pDecoder* d) {
    fake_atrac().released++;
    delete of(d);
}
} // namespace fake_atrac_detail

inline const Atrac3pOps FAKE_ATRAC_OPS = {fake_atrac_detail::create, fake_atrac_detail::decode,
                                          fake_atrac_detail::reset, fake_atrac_detail::release};

// A file whose frames carry their numbers for the fake decoder (frame `bad` refused).
inline std::vector<uint8_t> fake_atrac_file(Atrac3pFileShape shape, int bad = -1) {
    std::vector<uint8_t> f = atrac3p_file(shape);
    uint32_t at = atrac3p_file_data_offset(shape);
    for (uint32_t k = 0; k < shape.frames; k++) {
        uint8_t* frame = f.data() + at + k * shape.block_align;
        std::memcpy(frame, &k, 4);
        if (static_cast<int>(k) == bad) frame[0] = 0xFF;
    }
    return f;
}
