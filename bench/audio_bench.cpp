// The sound path's hot spots against plain host work in the same run: one 8-channel block mixed
// (big-endian load, down-mix, add, re-tag, zero) against a scalar float loop over host-order data;
// a mixer pass over 8 ports with 8 notify keys and a fake device against the plain loop over the
// 8 blocks; the notify wake-up (mixer push to guest wake) against a condition-variable hand-off;
// and the device write into SDL's queue, drained as a running device drains it, against a 2 KB copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/posix/audio_queue.h"
#include "host/process.h"
#include "host/vm.h"
#include "media/audio_device.h"
#include "media/audio_mix.h"
#include "media/audio_ports.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_event_queue.h"

namespace {

constexpr uint32_t kEightBlockBytes = 8 * AUDIO_BLOCK_BYTES_PER_CHANNEL;
constexpr uint32_t kQueueSize = 127;
constexpr uint64_t kFirstKey = 0xA0D10000;

void guest_memory() {
    static bool once = [] {
        host_setenv("PS3_VERBOSE", "0");
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        return true;
    }();
    (void)once;
}

void fill_be(uint8_t* block, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4) {
        float v = static_cast<float>(i % 977) / 2048.0f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        bits = __builtin_bswap32(bits);
        std::memcpy(block + i, &bits, 4);
    }
}

void BM_MixEightChannelBlock(benchmark::State& state) {
    std::vector<uint8_t> block(kEightBlockBytes);
    float out[AUDIO_MIX_SAMPLES] = {};
    for (auto _ : state) {
        audio_mix_add_block(out, block.data(), 8);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MixEightChannelBlock);

// The same arithmetic on host-order floats, the block zeroed after: no byte order, no tag.
void BM_ScalarFloatLoopHostOrder(benchmark::State& state) {
    std::vector<float> block(kEightBlockBytes / 4, 0.25f);
    float out[AUDIO_MIX_SAMPLES] = {};
    for (auto _ : state) {
        for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f++) {
            const float* c = block.data() + 8 * f;
            out[2 * f] += c[0] + 0.707f * c[2] + 0.5f * c[3] + 0.5f * c[4] + 0.3f * c[6];
            out[2 * f + 1] += c[1] + 0.707f * c[2] + 0.5f * c[3] + 0.5f * c[5] + 0.3f * c[7];
        }
        std::memset(block.data(), 0, kEightBlockBytes);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScalarFloatLoopHostOrder);

// A device that always has the lead queued and takes every write.
int64_t g_now;
int64_t bench_clock() {
    return g_now;
}
uint32_t fake_padding(HostAudioClient*, uint32_t* frames) {
    *frames = 768;
    return 0;
}
float g_sink[AUDIO_MIX_SAMPLES];
uint32_t fake_write(HostAudioClient*, const float* samples, uint32_t frames, const char**) {
    std::memcpy(g_sink, samples, size_t{frames} * 8);
    return 0;
}

void eight_ports() {
    std::lock_guard hold(audio_port_lock);
    for (uint32_t p = 0; p < AUDIO_PORTS; p++) {
        audio_port_prepare(p, 8, 8);
        audio_ports[p].running = 1;
        fill_be(audio_ports[p].ring, audio_ports[p].ring_bytes);
    }
}

void BM_MixIterationEightPortsEightKeys(benchmark::State& state) {
    guest_memory();
    eight_ports();
    uint32_t queues[AUDIO_NOTIFY_SLOTS];
    for (uint32_t k = 0; k < AUDIO_NOTIFY_SLOTS; k++) {
        queues[k] = lv2_event_queue_create_direct(kFirstKey + k, kQueueSize);
        audio_notify_slots[k] = {1, kFirstKey + k};
    }
    HostAudioOps saved = host_audio_ops;
    host_audio_ops.padding = fake_padding;
    host_audio_ops.write = fake_write;
    auto* client = reinterpret_cast<HostAudioClient*>(&g_sink); // never dereferenced by the fakes
    {
        std::lock_guard hold(audio_device_lock);
        audio_device.client = client;
        audio_device.buffer_frames = 2400;
    }
    audio_clock_now = bench_clock;
    AudioMixSettings set{};
    set.lead = 3;
    AudioMixer m;
    audio_mixer_init(&m, set);
    m.primed = true;
    uint64_t n = 0;
    Lv2Event ev;
    for (auto _ : state) {
        g_now = m.start + static_cast<int64_t>(
                              audio_mul_div(AUDIO_CLOCK_HZ, m.blocks * AUDIO_BLOCK_FRAMES, AUDIO_RATE));
        audio_mix_iteration(&m);
        if (++n % 64 == 0) // the guest takes its events
            for (uint32_t q : queues)
                while (lv2_event_queue_pop(q, 0, &ev) == 0) {
                }
    }
    {
        std::lock_guard hold(audio_device_lock);
        audio_device.client = nullptr;
    }
    host_audio_ops = saved;
}
BENCHMARK(BM_MixIterationEightPortsEightKeys);

void BM_PlainLoopOverEightBlocks(benchmark::State& state) {
    guest_memory();
    eight_ports();
    float out[AUDIO_MIX_SAMPLES];
    for (auto _ : state) {
        std::memset(out, 0, sizeof out);
        for (uint32_t p = 0; p < AUDIO_PORTS; p++)
            audio_mix_add_block(out, audio_ports[p].ring, 8);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PlainLoopOverEightBlocks);

// One round trip: an event to the waiting thread, which answers with one of its own.
void BM_NotifyPushToGuestWake(benchmark::State& state) {
    guest_memory();
    uint32_t there = lv2_event_queue_create_direct(kFirstKey + 100, kQueueSize);
    uint32_t back = lv2_event_queue_create_direct(kFirstKey + 101, kQueueSize);
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        Lv2Event ev;
        while (lv2_event_queue_pop(there, 1, &ev) == 0 && !stop)
            lv2_event_queue_push(back, 1, 0, 0, 0);
    });
    Lv2Event ev;
    for (auto _ : state) {
        lv2_event_queue_push(there, kFirstKey + 100, 0, 0, 0);
        lv2_event_queue_pop(back, 1, &ev);
    }
    stop = true;
    lv2_event_queue_push(there, 0, 0, 0, 0);
    guest.join();
}
BENCHMARK(BM_NotifyPushToGuestWake)->UseRealTime();

void BM_ConditionVariableHandOff(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable there_cv, back_cv;
    uint64_t there = 0, back = 0;
    bool stop = false;
    std::thread other([&] {
        std::unique_lock hold(lock);
        uint64_t seen = 0;
        for (;;) {
            there_cv.wait(hold, [&] { return there != seen || stop; });
            if (stop) return;
            seen = there;
            back++;
            back_cv.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock hold(lock);
        there++;
        there_cv.notify_one();
        uint64_t want = there;
        back_cv.wait(hold, [&] { return back == want; });
    }
    {
        std::lock_guard hold(lock);
        stop = true;
    }
    there_cv.notify_one();
    other.join();
}
BENCHMARK(BM_ConditionVariableHandOff)->UseRealTime();

// The mixer keeps three blocks queued; six more fit under the 2,400-frame cap.
constexpr uint32_t kLeadFrames = 3 * AUDIO_BLOCK_FRAMES;
constexpr int kWritesABatch = 6;

// SDL's disk driver writing to nowhere, its thread waking once a second: the benchmark itself is the
// consumer, taking frames through the function SDL's callback calls, in SDL's 256-frame periods.
// No sleep between batches, so every batch runs where a running mixer does.
struct SdlQueue {
    HostAudioStream s{};
    float period[AUDIO_MIX_SAMPLES];
    bool open() {
        host_setenv("SDL_AUDIODRIVER", "disk");
        host_setenv("SDL_DISKAUDIOFILE", "/dev/null");
        host_setenv("SDL_DISKAUDIODELAY", "1000");
        HostAudioEndpoint ep{};
        if (host_audio_ops.default_endpoint(&ep) || host_audio_ops.open(&ep, false, nullptr, &s))
            return false;
        std::lock_guard hold(audio_device_lock);
        audio_device.client = s.client;
        audio_device.buffer_frames = s.buffer_frames;
        return true;
    }
    // Takes periods until `frames` or fewer are queued.
    void take_down_to(uint32_t frames) {
        uint32_t queued = 0;
        for (host_audio_ops.padding(s.client, &queued); queued > frames;
             queued -= std::min(queued, AUDIO_BLOCK_FRAMES))
            host_audio_queue_take(s.client, period, AUDIO_BLOCK_FRAMES);
    }
    void fill_to(uint32_t frames) {
        uint32_t queued = 0;
        for (host_audio_ops.padding(s.client, &queued); queued < frames; queued += AUDIO_BLOCK_FRAMES)
            audio_device_write();
    }
    ~SdlQueue() { audio_device_release_all(); }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each batch: six writes timed from the lead up, then six periods taken untimed. The time reported
// is a write's.
void BM_DeviceWriteIntoSdlQueue(benchmark::State& state) {
    SdlQueue q;
    if (!q.open()) return state.SkipWithError("no SDL audio");
    q.take_down_to(0);
    q.fill_to(kLeadFrames);
    int64_t written = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kWritesABatch; i++)
            written += audio_device_write();
        state.SetIterationTime(seconds_since(t0) / kWritesABatch);
        q.take_down_to(kLeadFrames);
    }
    state.counters["frames_per_write"] =
        static_cast<double>(written) / static_cast<double>(state.iterations() * kWritesABatch);
}
BENCHMARK(BM_DeviceWriteIntoSdlQueue)->UseManualTime();

// The consumer alone, the same shape: six writes untimed, six periods taken timed.
void BM_SdlQueueTake(benchmark::State& state) {
    SdlQueue q;
    if (!q.open()) return state.SkipWithError("no SDL audio");
    q.take_down_to(0);
    q.fill_to(kLeadFrames);
    for (auto _ : state) {
        q.fill_to(kLeadFrames + kWritesABatch * AUDIO_BLOCK_FRAMES);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kWritesABatch; i++)
            host_audio_queue_take(q.s.client, q.period, AUDIO_BLOCK_FRAMES);
        state.SetIterationTime(seconds_since(t0) / kWritesABatch);
        benchmark::DoNotOptimize(q.period);
    }
}
BENCHMARK(BM_SdlQueueTake)->UseManualTime();

// Write and take alternating, as the mixer and SDL's thread do, all timed: less the take alone, a
// write's cost without a clock read in sight.
void BM_DeviceWriteThenTake(benchmark::State& state) {
    SdlQueue q;
    if (!q.open()) return state.SkipWithError("no SDL audio");
    q.take_down_to(0);
    q.fill_to(kLeadFrames);
    for (auto _ : state) {
        audio_device_write();
        host_audio_queue_take(q.s.client, q.period, AUDIO_BLOCK_FRAMES);
        benchmark::DoNotOptimize(q.period);
    }
}
BENCHMARK(BM_DeviceWriteThenTake);

void BM_Memcpy2KBatch(benchmark::State& state) {
    static float src[AUDIO_MIX_SAMPLES], dst[AUDIO_MIX_SAMPLES];
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kWritesABatch; i++) {
            std::memcpy(dst, src, sizeof dst);
            benchmark::DoNotOptimize(dst);
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(t0) / kWritesABatch);
    }
}
BENCHMARK(BM_Memcpy2KBatch)->UseManualTime();

void BM_Memcpy2K(benchmark::State& state) {
    static float src[AUDIO_MIX_SAMPLES], dst[AUDIO_MIX_SAMPLES];
    for (auto _ : state) {
        std::memcpy(dst, src, sizeof dst);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy2K);

} // namespace
