// The pad back end's hot paths against their plain counterparts: a consumer read with no sampling
// due against a mutex and a copy, the peek against a shared try-lock and a copy, one port's
// sampling (a virtual game controller and a keyboard player) against SDL's own reads, and a
// DualSense Bluetooth report's parse against a CRC-32 of its bytes. The sampler's CPU at 1 kHz is
// its own "[pad-tap]" line, printed by BM_SamplerOneKilohertz.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "display/sdl/keys.h"
#include "display/window_host.h"
#include "host/process.h"
#include "input/pad_assign.h"
#include "input/pad_backend.h"
#include "input/pad_device.h"
#include "input/pad_hid.h"
#include "input/pad_host.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"

namespace {

constexpr uint32_t kNoSamplingDue = 60u * 1000 * 1000;

bool focused() {
    return true;
}

int g_stdout = -1; // the real standard output, while the back end's lines go to /dev/null

void quiet(bool on) {
    std::fflush(stdout);
    if (on) {
        if (g_stdout < 0) g_stdout = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    } else if (g_stdout >= 0) {
        dup2(g_stdout, 1);
    }
}

// glibc takes a mutex without a locked instruction until the process has a second thread; qvra
// always has several, so the plain counterparts are measured after one.
void multithreaded() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread([] {}).join(); });
}

// The back end started without threads, with one virtual game controller on port 1 and keyboard
// player 1 on the same port, its keys held as the pump would hold them.
void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        host_setenv("PS3_CONTROLS", "/nonexistent/qvra-bench.ini");
        host_setenv("PAD_TAP_LATCH", "0");
        host_setenv("PS3_PAD_FILE", "/nonexistent/qvra-bench-pad.txt");
        quiet(true);
        pad_backend_start();
        pad_settings.devices_used = 1;
        pad_settings.pad_file[0][0] = 0;
        pad_settings.port[0].mode = PAD_MODE_AUTO;
        pad_settings.hid = 0;
        pad_settings.tap_latch.store(1);
        pad_host_ops.start();
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 15;
        d.vendor_id = 0x045E;
        d.product_id = 0x028E;
        d.name = "Virtual pad";
        SDL_JoystickAttachVirtualEx(&d);
        pad_host_ops.enum_xinput();
        {
            std::unique_lock lock(pad_devices.lock);
            pad_assign_ports();
        }
        pad_settings.keyboard_port = 0;
        pad_load_bindings(&pad_keyboard_sets[0], PAD_BIND_KEYS, 0, 0, 0, "keys1");
        display_window_ops.focused = focused;
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = SDL_SCANCODE_Z;
        sdl_keys_event(e);
        quiet(false);
    });
}

void BM_ConsumerReadNoSamplingDue(benchmark::State& state) {
    start();
    PadSample s;
    pad_backend_sample(0, 0, &s, 0);
    for (auto _ : state) {
        pad_backend_sample(0, 0, &s, kNoSamplingDue);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ConsumerReadNoSamplingDue);

void BM_MutexLockAndCopy(benchmark::State& state) {
    multithreaded();
    std::mutex m;
    PadSample record = pad_empty_sample(), s;
    for (auto _ : state) {
        {
            std::lock_guard lock(m);
            s = record;
        }
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_MutexLockAndCopy);

void BM_PeekRecent(benchmark::State& state) {
    start();
    PadSample s;
    pad_sample_nolatch(0, &s, 0);
    constexpr uint32_t kResample = 4096; // keeps the sample fresh at a cost spread thin
    uint32_t n = 0;
    for (auto _ : state) {
        if (++n % kResample == 0) pad_sample_nolatch(0, &s, 0);
        benchmark::DoNotOptimize(pad_peek_recent(0, &s));
    }
    if (pad_peek_recent(0, &s) != 1) state.SkipWithError("the sample went stale");
}
BENCHMARK(BM_PeekRecent);

void BM_SharedTryLockAndCopy(benchmark::State& state) {
    multithreaded();
    std::shared_mutex m;
    PadSample record = pad_empty_sample(), s;
    for (auto _ : state) {
        if (m.try_lock_shared()) {
            s = record;
            m.unlock_shared();
        }
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SharedTryLockAndCopy);

void BM_SamplePortControllerAndKeyboard(benchmark::State& state) {
    start();
    for (auto _ : state) {
        std::unique_lock lock(pad_ports[0].lock);
        pad_sample_port(0, &pad_ports[0], pad_now());
    }
    benchmark::DoNotOptimize(pad_ports[0].sample);
}
BENCHMARK(BM_SamplePortControllerAndKeyboard);

void BM_SdlButtonAndAxisReads(benchmark::State& state) {
    start();
    SDL_GameController* gc = SDL_GameControllerOpen(0);
    for (auto _ : state) {
        SDL_GameControllerUpdate();
        int v = 0;
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1; b++)
            v += SDL_GameControllerGetButton(gc, static_cast<SDL_GameControllerButton>(b));
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++)
            v += SDL_GameControllerGetAxis(gc, static_cast<SDL_GameControllerAxis>(a));
        benchmark::DoNotOptimize(v);
    }
    SDL_GameControllerClose(gc);
}
BENCHMARK(BM_SdlButtonAndAxisReads);

std::vector<uint8_t> dualsense_bt_report() {
    std::vector<uint8_t> r(78, 0);
    r[0] = 0x31;
    r[2] = r[3] = r[4] = r[5] = 0x80;
    r[9] = 0x28;
    static const uint8_t seed = 0xA1;
    uint32_t crc = pad_crc32(pad_crc32(0, &seed, 1), r.data(), 74);
    for (int i = 0; i < 4; i++)
        r[74 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return r;
}

void BM_DualSenseBtParse(benchmark::State& state) {
    HidPad* pad = pad_hid_device_new(PAD_HID_DUALSENSE, 0x054C, 0x0CE6, PAD_HID_BT, 78, "bench");
    std::vector<uint8_t> r = dualsense_bt_report();
    for (auto _ : state)
        pad_hid_parse_report(pad, r.data(), 78);
    if (pad->crc_good != state.iterations()) state.SkipWithError("a report was refused");
    pad_hid_device_close(pad);
}
BENCHMARK(BM_DualSenseBtParse);

void BM_Crc32Of74Bytes(benchmark::State& state) {
    std::vector<uint8_t> r = dualsense_bt_report();
    for (auto _ : state)
        benchmark::DoNotOptimize(pad_crc32(0, r.data(), 74));
}
BENCHMARK(BM_Crc32Of74Bytes);

// The sampler thread at 1 kHz for one latency window of 5 s over the controller and the keyboard:
// its "[pad-tap]" line holds the thread's CPU.
void BM_SamplerOneKilohertz(benchmark::State& state) {
    start();
    pad_settings.latency_log = 1;
    pad_settings.tap_period_us = 1000;
    for (auto _ : state) {
        pad_threads_stop.store(false);
        pad_sampler_start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5300));
        pad_threads_stop.store(true);
        while (pad_threads_running.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pad_settings.latency_log = 0;
}
BENCHMARK(BM_SamplerOneKilohertz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
