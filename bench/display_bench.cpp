// The display's timing: how late the precise wait and a plain sleep wake for deadlines 2-16 ms
// ahead, what the headless vblank ticker costs a core and how late its vblanks are, and the frame
// times of frames paced at 59.94 Hz and presented in a window beside the same frames off screen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "display/pacing_slots.h"
#include "display/pacing_wait.h"
#include "display/ticker.h"
#include "display/window_host.h"
#include "gpu/gpu.h"
#include "host/process.h"
#include "host/thread.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr int kWaitsPerCase = 40;

// Median and 99th percentile, in microseconds, as counters.
void report(benchmark::State& state, std::vector<int64_t> ticks, int64_t frequency, const char* what) {
    if (ticks.empty()) return;
    std::sort(ticks.begin(), ticks.end());
    auto us = [&](size_t i) { return static_cast<double>(ticks[i]) * 1e6 / static_cast<double>(frequency); };
    state.counters[std::string(what) + "_median_us"] = us(ticks.size() / 2);
    state.counters[std::string(what) + "_p99_us"] = us(std::min(ticks.size() - 1, ticks.size() * 99 / 100));
}

void BM_PreciseWaitOvershoot(benchmark::State& state) {
    host_thread_precise_timers();
    const int64_t f = lv2_qpc_frequency();
    const int64_t ahead = state.range(0) * f / 1000;
    std::vector<int64_t> late;
    for (auto _ : state) {
        PacingWaitResult r;
        pacing_wait_until(&r, lv2_qpc_now() + ahead, f, nullptr, nullptr, 0, static_cast<uint32_t>(state.range(1)), 0);
        late.push_back(r.overshoot);
    }
    report(state, late, f, "overshoot");
}
BENCHMARK(BM_PreciseWaitOvershoot)
    ->ArgsProduct({{2, 4, 8, 16}, {0, 200}})
    ->ArgNames({"ms", "spin_us"})
    ->Iterations(kWaitsPerCase)
    ->UseRealTime();

// The plain sleep of the standard library: clock_nanosleep on Linux, Sleep under Windows.
void BM_PlainSleepOvershoot(benchmark::State& state) {
    const int64_t f = lv2_qpc_frequency();
    const int64_t ahead = state.range(0) * f / 1000;
    using Clock = std::chrono::steady_clock;  // the counter's own clock
    std::vector<int64_t> late;
    for (auto _ : state) {
        int64_t deadline = lv2_qpc_now() + ahead;
        std::this_thread::sleep_until(Clock::time_point(Clock::duration(deadline)));
        late.push_back(std::max<int64_t>(0, lv2_qpc_now() - deadline));
    }
    report(state, late, f, "overshoot");
}
BENCHMARK(BM_PlainSleepOvershoot)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->ArgName("ms")->Iterations(kWaitsPerCase)->UseRealTime();

void no_fifo() {}

// Two seconds of headless ticking with the default spin: processor share of the ticker thread and
// the lateness of each vblank (slot 3, cleared before every pass).
void BM_HeadlessTicker(benchmark::State& state) {
    host_thread_precise_timers();
    TickerOps saved = ticker_ops;
    ticker_ops.process_fifo = no_fifo;  // no guest: the walk would find no work either
    const int64_t f = lv2_qpc_frequency();
    std::vector<int64_t> late;
    double cpu_share = 0;
    for (auto _ : state) {
        Ticker t{};
        ticker_read_settings(&t.s);
        ticker_init_clock(&t);
        uint64_t clock = host_thread_cpu_clock_self();
        int64_t cpu0 = host_thread_cpu_time_us(clock);
        int64_t start = lv2_qpc_now(), end = start + 2 * f;
        while (lv2_qpc_now() < end) {
            int64_t vblanks = pacing_slot_read(PACING_VBLANKS);
            pacing_slot_store(PACING_TICK_LATENESS, 0);
            ticker_pass(&t);
            if (pacing_slot_read(PACING_VBLANKS) != vblanks) late.push_back(pacing_slot_read(PACING_TICK_LATENESS));
        }
        int64_t cpu_us = host_thread_cpu_time_us(clock) - cpu0;
        host_thread_cpu_clock_release(clock);
        cpu_share = static_cast<double>(cpu_us) / (2e6);
    }
    ticker_ops = saved;
    state.counters["cpu_percent"] = cpu_share * 100;
    report(state, late, f, "lateness");
}
BENCHMARK(BM_HeadlessTicker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Frames as the renderer's thread makes them: paced by the precise wait to 59.94 Hz, a clear of
// the back buffer, submit, present, the window's events, then the fence of the frame before the
// last. A frame's time is from one present's return to the next; a present that waits for the
// window system makes it longer than the period.
struct PresentLoop {
    GpuDevice* device;
    GpuSwapChain* chain;
    GpuCommandList* list;
    GpuFence* fence;
};

std::vector<int64_t> paced_frames(const PresentLoop& l, uint32_t frames, int64_t frequency) {
    const float colour[4] = {0.16f, 0.25f, 0.38f, 1};
    const int64_t period = frequency * 1001 / 60000;
    std::vector<int64_t> times;
    int64_t deadline = lv2_qpc_now(), last = 0;
    for (uint32_t f = 1; f <= frames; f++) {
        PacingWaitResult r;
        deadline += period;
        pacing_wait_until(&r, deadline, frequency, nullptr, nullptr, 0, 0, 0);
        uint32_t slot = gpu_swapchain_index(l.chain);
        GpuTexture* back = gpu_swapchain_buffer(l.chain, slot);
        if (f > 2 && gpu_fence_wait(l.fence, f - 2, 2000) != GPU_WAIT_DONE) break;
        gpu_list_reset(l.list, slot);
        gpu_transition(l.list, back, GPU_STATE_PRESENT, GPU_STATE_RENDER_TARGET);
        gpu_clear_rtv(l.list, back, colour);
        gpu_transition(l.list, back, GPU_STATE_RENDER_TARGET, GPU_STATE_PRESENT);
        if (!gpu_list_close(l.list) || !gpu_list_execute(l.device, l.list) ||
            !gpu_swapchain_present(l.device, l.chain, 1) || !gpu_fence_signal(l.device, l.fence, f))
            break;
        display_window_ops.pump();
        int64_t now = lv2_qpc_now();
        if (last) times.push_back(now - last);
        last = now;
    }
    return times;
}

void report_frames(benchmark::State& state, std::vector<int64_t> ticks, int64_t frequency, const char* what) {
    if (ticks.empty()) return;
    int64_t total = 0;
    for (int64_t t : ticks)
        total += t;
    std::sort(ticks.begin(), ticks.end());
    auto ms = [&](int64_t t) { return static_cast<double>(t) * 1e3 / static_cast<double>(frequency); };
    state.counters[std::string(what) + "_median_ms"] = ms(ticks[ticks.size() / 2]);
    state.counters[std::string(what) + "_p99_ms"] =
        ms(ticks[std::min(ticks.size() - 1, ticks.size() * 99 / 100)]);
    state.counters[std::string(what) + "_worst_ms"] = ms(ticks.back());
    state.counters[std::string(what) + "_fps"] = static_cast<double>(ticks.size()) * 1e3 / ms(total);
}

void ignore_events(void*, const DisplayEvent&) {}

constexpr uint32_t kFrameWidth = 1280, kFrameHeight = 720, kBackBuffers = 2;

// Frames in a window, then off screen, in one run (argument: frames each); skipped without a display.
void BM_WindowedPresentPacing(benchmark::State& state) {
    host_thread_precise_timers();
    const int64_t f = lv2_qpc_frequency();
    uint32_t code = 0;
    bool debug_on = false;
    GpuFactory* factory = gpu_factory_create(false, &debug_on, &code);
    GpuDevice* device = factory ? gpu_device_create(factory, -1, false, &code) : nullptr;
    if (!device) return state.SkipWithError("no GPU device");
    DisplayWindowParams params{
        "bench_present",     "bench_present", kFrameWidth, kFrameHeight, false, 0, 0, 96,
        DISPLAY_SHOW_NORMAL, false,           true};
    DisplayWindow* window =
        display_window_ops.start() ? display_window_ops.create(params, ignore_events, nullptr) : nullptr;
    if (!window) {
        gpu_device_destroy(device);
        return state.SkipWithError("no display");
    }
    std::vector<int64_t> windowed, offscreen;
    for (auto _ : state) {
        for (uintptr_t native : {display_window_ops.native(window), uintptr_t{0}}) {
            PresentLoop l{
                device, gpu_swapchain_create(device, native, kFrameWidth, kFrameHeight, kBackBuffers, &code),
                gpu_list_create(device, kBackBuffers), gpu_fence_create(device, 0)};
            if (l.chain && l.list && l.fence)
                (native ? windowed : offscreen) = paced_frames(l, static_cast<uint32_t>(state.range(0)), f);
            gpu_swapchain_destroy(l.chain); // waits for the device to be idle
            gpu_list_destroy(l.list);
            gpu_fence_destroy(l.fence);
        }
    }
    display_window_ops.destroy(window);
    gpu_device_destroy(device);
    report_frames(state, windowed, f, "window");
    report_frames(state, offscreen, f, "offscreen");
}
BENCHMARK(BM_WindowedPresentPacing)
    ->Arg(600)
    ->ArgName("frames")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
