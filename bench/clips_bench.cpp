// Gameplay clips' producer calls against the floor they must stay near (an uncontended try-lock
// and a 2 KB copy), the frame conversion against a copy of its source, and one 720p picture
// through the segment's encoder.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "media/clips_audio.h"
#include "media/clips_codec.h"
#include "media/clips_convert.h"
#include "media/clips_worker.h"

namespace {

constexpr size_t kBlockBytes = 2048; // 256 stereo float frames
constexpr uint32_t kBlockFrames = 256;

void BM_TryLockCopy2K(benchmark::State& state) {
    std::mutex m;
    std::vector<uint8_t> from(kBlockBytes, 1), to(kBlockBytes);
    for (auto _ : state) {
        if (m.try_lock()) {
            std::memcpy(to.data(), from.data(), kBlockBytes);
            m.unlock();
        }
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_TryLockCopy2K);

// The same into 64 slots of 16 KB in turn, as the ring's blocks lie: the copy's destination is
// then never in the cache.
void BM_TryLockCopy2KIntoRing(benchmark::State& state) {
    std::mutex m;
    std::vector<uint8_t> from(kBlockBytes, 1), to(size_t{CLIP_AUDIO_SLOTS} * sizeof(ClipAudioBlock));
    uint32_t slot = 0;
    for (auto _ : state) {
        if (m.try_lock()) {
            std::memcpy(to.data() + size_t{slot} * sizeof(ClipAudioBlock), from.data(), kBlockBytes);
            m.unlock();
        }
        slot = (slot + 1) % CLIP_AUDIO_SLOTS;
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_TryLockCopy2KIntoRing);

void BM_PushAudioTaken(benchmark::State& state) {
    static ClipAudioRing ring;
    std::vector<float> block(2 * kBlockFrames, 0.25f);
    int64_t t = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(clip_audio_push(&ring, block.data(), kBlockFrames, t++));
}
BENCHMARK(BM_PushAudioTaken);

void BM_PushAudioRefused(benchmark::State& state) {
    static ClipAudioRing ring;
    std::vector<float> block(2 * kBlockFrames, 0.25f);
    std::lock_guard<std::mutex> busy(ring.lock);
    for (auto _ : state)
        benchmark::DoNotOptimize(clip_audio_push(&ring, block.data(), kBlockFrames, 0));
}
BENCHMARK(BM_PushAudioRefused);

void release_nothing(void*) {}

// Taken: the offer and the worker's take, which frees the slot for the next offer.
void BM_SubmitFrameTaken(benchmark::State& state) {
    ClipPendingSlot slot;
    static uint8_t pixels[16];
    ClipFrame f{pixels, 2, 2, 8, false, 0}, got;
    void (*release)(void*);
    void* context;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clip_pending_offer(&slot, f, release_nothing, nullptr));
        clip_pending_take(&slot, &got, &release, &context);
    }
}
BENCHMARK(BM_SubmitFrameTaken);

void BM_SubmitFramePending(benchmark::State& state) {
    ClipPendingSlot slot;
    static uint8_t pixels[16];
    ClipFrame f{pixels, 2, 2, 8, false, 0};
    clip_pending_offer(&slot, f, release_nothing, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(clip_pending_offer(&slot, f, release_nothing, nullptr));
}
BENCHMARK(BM_SubmitFramePending);

void BM_SubmitFrameBusy(benchmark::State& state) {
    ClipPendingSlot slot;
    static uint8_t pixels[16];
    ClipFrame f{pixels, 2, 2, 8, false, 0};
    std::lock_guard<std::mutex> busy(slot.lock);
    for (auto _ : state)
        benchmark::DoNotOptimize(clip_pending_offer(&slot, f, release_nothing, nullptr));
}
BENCHMARK(BM_SubmitFrameBusy);

constexpr uint32_t kW = 1920, kH = 1080;

void BM_Copy1080pRgba(benchmark::State& state) {
    std::vector<uint8_t> from(size_t{kW} * kH * 4, 7), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Copy1080pRgba);

void BM_Convert1080pToNv12(benchmark::State& state) {
    std::vector<uint8_t> from(size_t{kW} * kH * 4), nv12(CLIP_NV12_BYTES);
    for (size_t i = 0; i < from.size(); i++)
        from[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : state) {
        clip_convert_nv12(from.data(), kW, kH, kW * 4, false, nv12.data());
        benchmark::DoNotOptimize(nv12.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Convert1080pToNv12);

// One picture into the segment's encoder (segments of 60 pictures, as the worker makes them).
void BM_Encode720pFrame(benchmark::State& state) {
    std::vector<uint8_t> nv12(CLIP_NV12_BYTES);
    for (size_t i = 0; i < nv12.size(); i++)
        nv12[i] = static_cast<uint8_t>(16 + (i * 7) % 200);
    ClipBytes stream;
    clip_bytes_reserve(&stream);
    ClipEncoder* e = clip_encoder_open(&stream, false);
    int64_t n = 0;
    for (auto _ : state) {
        // A moving band, so that pictures differ as play does.
        std::memset(nv12.data() + (n % 700) * CLIP_PICTURE_W, 235, CLIP_PICTURE_W * 20);
        clip_encoder_video(e, nv12.data(), n * CLIP_FRAME_TICKS, CLIP_FRAME_TICKS);
        if (++n % 60 == 0) {
            clip_encoder_finish(e);
            clip_encoder_close(e);
            stream = ClipBytes{};
            clip_bytes_reserve(&stream);
            e = clip_encoder_open(&stream, false);
        }
    }
    clip_encoder_close(e);
}
BENCHMARK(BM_Encode720pFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace
