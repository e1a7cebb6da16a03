#pragma once
// The stand-in title's frames as the benchmarks feed them: its guest memory and graphics set-up,
// its methods straight into the method processor, and milliseconds since a time.
#include <chrono>
#include <cstdint>
#include <memory>

#include "display/renderer/renderer.h"
#include "host/process.h"
#include "host/vm.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm.h"
#include "title/game/gcm_scene.h"

// The title's guest memory: its IO area, its mapped main memory and the scene's data in both.
inline bool title_bench_guest_data() {
    constexpr uint32_t kOffsetOut = 0x0F000000;  // where the mapping's IO offset is written
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    cellGcmInit(GCM_MIN_COMMAND_SIZE, title::kGcmIoSize, title::kGcmRing);
    cellGcmMapMainMemory(title::kGcmMainMemory, title::kGcmMainSize, kOffsetOut);
    title::scene_write_data();
    return vm_read32(kOffsetOut) == title::kGcmMainOffset;
}

// The guest memory, then the off-screen renderer. False when any of it fails.
inline bool title_bench_guest() {
    if (!title_bench_guest_data()) return false;
    host_setenv("RSX_OFFSCREEN", "1");
    return d3d12_backend_init(1280, 720, "bench") == 0;
}

// Methods straight into the processor, which calls the renderer's operations.
struct TitleFeed {
    RsxMethodState* s;
    void put(uint32_t m, const uint32_t* words, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            rsx_process_method(s, m + 4 * i, words[i]);
    }
};

inline RsxMethodState* title_bench_method_state() {
    static std::unique_ptr<RsxMethodState> s = [] {
        auto state = std::make_unique<RsxMethodState>();
        rsx_method_state_init(state.get());
        return state;
    }();
    return s.get();
}

inline double title_bench_ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
