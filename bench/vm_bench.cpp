// Guest accessors against plain byte-swapped host accesses over the same addresses: a hot 256 KB
// window walked in order, and random words over 64 MB where memory latency dominates.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "host/vm.h"
#include "src/core/memory/coherency.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kBase = 0x10000000;
constexpr size_t kCount = 1 << 16;

const std::vector<uint32_t>& addresses(int random) {
    static std::vector<uint32_t> sets[2];
    if (!vm_base) {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        std::memset(vm_base + kBase, 1, 64u << 20); // commit what the benchmarks touch
    }
    auto& s = sets[random];
    if (s.empty()) {
        std::mt19937 rng(42);
        for (size_t i = 0; i < kCount; i++)
            s.push_back(random ? kBase + (rng() % ((64u << 20) / 4)) * 4
                               : kBase + static_cast<uint32_t>(i % 65536) * 4);
    }
    return s;
}

inline uint32_t plain_read32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return __builtin_bswap32(v);
}

inline void plain_write32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(vm_base + a, &v, 4);
}

template <uint32_t (*Read)(uint32_t)> void read32(benchmark::State& state) {
    const auto& a = addresses(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Read(a[i]));
        i = (i + 1) & (kCount - 1);
    }
}

template <void (*Write)(uint32_t, uint32_t)> void write32(benchmark::State& state) {
    const auto& a = addresses(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        Write(a[i], static_cast<uint32_t>(i));
        benchmark::ClobberMemory();
        i = (i + 1) & (kCount - 1);
    }
}

// The hot reads while another thread takes and releases the coherency lock, as SPU atomics do all
// the time: run on two cores, it shows whether the words the fast path reads share the lock's line.
void read32_lock_busy(benchmark::State& state) {
    const auto& a = addresses(0);
    std::atomic<bool> stop{false};
    std::thread taker([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            spu_coh_lock();
            spu_coh_unlock();
        }
    });
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vm_read32(a[i]));
        i = (i + 1) & (kCount - 1);
    }
    stop.store(true);
    taker.join();
}

void vm_write32_fn(uint32_t a, uint32_t v) {
    vm_write32(a, v);
}
void hle_store_be32_fn(uint32_t a, uint32_t v) {
    hle_store_be32(a, v);
}

} // namespace

// Argument: 0 = hot window in order, 1 = random over 64 MB.
BENCHMARK(read32<plain_read32>)->Name("plain_read32")->Arg(0)->Arg(1);
BENCHMARK(read32<vm_read32>)->Name("vm_read32")->Arg(0)->Arg(1);
BENCHMARK(read32_lock_busy)->Name("vm_read32/lock_busy");
BENCHMARK(write32<plain_write32>)->Name("plain_write32")->Arg(0)->Arg(1);
BENCHMARK(write32<vm_write32_fn>)->Name("vm_write32")->Arg(0)->Arg(1);
BENCHMARK(write32<hle_store_be32_fn>)->Name("hle_store_be32")->Arg(0)->Arg(1);
