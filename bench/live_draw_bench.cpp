// The live-draw renderer: a command-list call recorded as a packet and replayed against the same
// call made directly (goal: within 2x), and the stand-in's frame through the renderer (a clear,
// the present pass, the overlay, the submission, the present and the GPU done) against the
// default renderer's empty frame in the same run (goal: within 1.2x). Off screen on the host's
// GPU back end.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/live_draw_sky.h"
#include "display/renderer/renderer.h"
#include "gpu/gpu.h"
#include "host/process.h"
#include "host/vm.h"
#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/frame_end.h"
#include "live_draw/list_calls.h"
#include "live_draw/packet_ring.h"
#include "live_draw/render_thread.h"
#include "rsx/method_state.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kCalls = 1024;
constexpr uint32_t kSky = 0xFF284060;

struct Device {
    GpuDevice* device = nullptr;
    GpuCommandList* list = nullptr;
    Device() {
        uint32_t code = 0;
        GpuFactory* f = gpu_factory_create(false, nullptr, &code);
        device = f ? gpu_device_create(f, -1, false, &code) : nullptr;
        list = device ? gpu_list_create(device, 1) : nullptr;
    }
};
Device& device() {
    static Device d;
    return d;
}

void calls(benchmark::State& state, bool recorded) {
    Device& d = device();
    if (!d.list) {
        state.SkipWithError("no device");
        return;
    }
    static std::vector<uint8_t> buffer(LD_RING_BYTES);
    static LdPacketRing ring;
    ld_ring_init(&ring, buffer.data(), buffer.size());
    ld_set_recording_ring(&ring);
    const LdListCalls& table = recorded ? ld_recording_calls : ld_direct_calls;
    for (auto _ : state) {
        gpu_list_reset(d.list, 0);
        for (uint32_t i = 0; i < kCalls; i++)
            table.set_viewport(d.list, 0, 0, 64.0f + (i & 7), 64);
        if (recorded) ld_ring_consume(&ring, ld_replay_packet, d.list);
        gpu_list_close(d.list);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_CallsDirect(benchmark::State& state) {
    calls(state, false);
}
BENCHMARK(BM_CallsDirect);

void BM_CallsRecordedAndReplayed(benchmark::State& state) {
    calls(state, true);
}
BENCHMARK(BM_CallsRecordedAndReplayed);

void guest_memory() {
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
}

void BM_DefaultRendererEmptyFrame(benchmark::State& state) {
    guest_memory();
    host_setenv("RSX_OFFSCREEN", "1");
    if (d3d12_backend_init(1280, 720, "bench") != 0) {
        state.SkipWithError("no renderer");
        return;
    }
    RsxBackendOps& ops = d3d12_backend_ops;
    for (auto _ : state) {
        ops.clear(ops.user_data, 0xF3, kSky, 1.0f, 0);
        d3d12_present_gate();
    }
}
BENCHMARK(BM_DefaultRendererEmptyFrame)->Iterations(300);

void BM_LiveDrawStandInFrame(benchmark::State& state) {
    if (!ld_bench_sky_up()) {
        state.SkipWithError("no renderer");
        return;
    }
    for (auto _ : state) {
        ld_feed_method(RSX_CLEAR_SURFACE, 0xF0);
        ld_flip(0);
        ld_wait_render_idle(ld_ring_write_position());
        // The GPU done: the frame's fence reached.
        gpu_fence_wait(ld_ctx.fence, ld_ctx.fence_value, UINT32_MAX);
    }
}
BENCHMARK(BM_LiveDrawStandInFrame)->Iterations(300);

} // namespace
