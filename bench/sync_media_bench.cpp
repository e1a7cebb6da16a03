// cellSync's mutex and queue against the host forms they stand in for (a std::mutex pair, a
// mutex-guarded ring), and cellPngDecDecodeData of a 256 x 256 picture against stb_image's own
// decode of the same file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "libs/cellSync.h"
#include "libs/image_dec_hle.h"
#include "src/core/memory/vm.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

constexpr uint32_t kMutex = 0x00400000, kQueue = 0x00400100, kQueueBuffer = 0x00400200, kElement = 0x00400400;
constexpr uint32_t kRecords = 0x00500000, kImage = 0x00600000, kPixels = 0x00800000;
constexpr uint32_t kElementBytes = 16, kDepth = 4, kSide = 256;

void guest_memory() {
    if (vm_base) return;
    host_fault_add(vm_commit_on_touch, true);
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
}

uint64_t call(HleHandler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return h(a, b, c, d, e, 0, 0, 0);
}

void BM_SyncMutexLockUnlock(benchmark::State& state) {
    guest_memory();
    call(cellSyncMutexInitialize, kMutex);
    for (auto _ : state) {
        call(cellSyncMutexLock, kMutex);
        call(cellSyncMutexUnlock, kMutex);
    }
}
BENCHMARK(BM_SyncMutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_SyncQueuePushPop16(benchmark::State& state) {
    guest_memory();
    call(cellSyncQueueInitialize, kQueue, kQueueBuffer, kElementBytes, kDepth);
    for (auto _ : state) {
        call(cellSyncQueuePush, kQueue, kElement);
        call(cellSyncQueuePop, kQueue, kElement);
    }
}
BENCHMARK(BM_SyncQueuePushPop16);

// The host form: a ring of 16-byte elements behind one mutex.
struct Ring {
    std::mutex lock;
    uint8_t slots[kDepth][kElementBytes];
    uint32_t head = 0, count = 0;
};

void BM_MutexRingPushPop16(benchmark::State& state) {
    Ring ring;
    uint8_t element[kElementBytes] = {1};
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> hold(ring.lock);
            std::memcpy(ring.slots[(ring.head + ring.count) % kDepth], element, kElementBytes);
            ring.count++;
        }
        {
            std::lock_guard<std::mutex> hold(ring.lock);
            std::memcpy(element, ring.slots[ring.head], kElementBytes);
            ring.head = (ring.head + 1) % kDepth;
            ring.count--;
        }
        benchmark::DoNotOptimize(element);
    }
}
BENCHMARK(BM_MutexRingPushPop16);

void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// A 256 x 256 RGBA picture with some texture, so that the inflate and filters do real work.
const std::vector<uint8_t>& picture() {
    static const std::vector<uint8_t> png = [] {
        std::vector<uint8_t> px, out;
        for (uint32_t y = 0; y < kSide; y++)
            for (uint32_t x = 0; x < kSide; x++)
                px.insert(px.end(), {uint8_t(x ^ y), uint8_t(x * 3), uint8_t(y * 5), uint8_t(0xFF - x)});
        stbi_write_png_to_func(append, &out, kSide, kSide, 4, px.data(), kSide * 4);
        return out;
    }();
    return png;
}

void BM_PngDecDecodeData256(benchmark::State& state) {
    guest_memory();
    const std::vector<uint8_t>& png = picture();
    std::memcpy(vm_base + kImage, png.data(), png.size());
    vm_write32(kRecords + 0x100, IMAGE_SOURCE_BUFFER);
    vm_write32(kRecords + 0x100 + 20, kImage);
    vm_write32(kRecords + 0x100 + 24, static_cast<uint32_t>(png.size()));
    call(cellPngDecCreate, kRecords, 0, 0);
    uint32_t main = vm_read32(kRecords);
    call(cellPngDecOpen, main, kRecords + 8, kRecords + 0x100, 0);
    uint32_t sub = vm_read32(kRecords + 8);
    call(cellPngDecReadHeader, main, sub, kRecords + 0x200);
    vm_write32(kRecords + 0x300 + 8, 10);
    call(cellPngDecSetParameter, main, sub, kRecords + 0x300, kRecords + 0x400);
    // The library logs each call on standard output: run with --benchmark_out for the figures.
    for (auto _ : state)
        if (call(cellPngDecDecodeData, main, sub, kPixels, 0, kRecords + 0x500) != 0)
            state.SkipWithError("decode");
    call(cellPngDecDestroy, main);
}
BENCHMARK(BM_PngDecDecodeData256)->Unit(benchmark::kMicrosecond);

void BM_StbiLoad256(benchmark::State& state) {
    const std::vector<uint8_t>& png = picture();
    for (auto _ : state) {
        int w, h, comp;
        uint8_t* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &comp, 4);
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
}
BENCHMARK(BM_StbiLoad256)->Unit(benchmark::kMicrosecond);

// The host forms again once the process has had a second thread, as the runtime always has: the
// C library then takes its mutexes with locked instructions, which it skips while the process is
// single-threaded. Registered last, so that the figures above are still the single-threaded ones.
void BM_StdMutexLockUnlockThreaded(benchmark::State& state) {
    std::thread([] {}).join();
    BM_StdMutexLockUnlock(state);
}
BENCHMARK(BM_StdMutexLockUnlockThreaded);

void BM_MutexRingPushPop16Threaded(benchmark::State& state) {
    std::thread([] {}).join();
    BM_MutexRingPushPop16(state);
}
BENCHMARK(BM_MutexRingPushPop16Threaded);

} // namespace
