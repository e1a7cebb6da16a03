// cellPadGetData of one port against a plain host build of the same 132-byte big-endian record and
// its copy into guest memory, in press and in sensor mode; a virtual camera frame against a memset
// of its bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "host/process.h"
#include "host/vm.h"
#include "libs/cellCamera.h"
#include "libs/cellPad.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kRecord = 0x00400000;

void guest_memory() {
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
}

// The process's library over the back end, started without a controls file or keyboard players.
PadLib& started_pad(uint32_t setting) {
    static bool started = [] {
        host_setenv("PS3_CONTROLS", "/nonexistent/qvra-bench-controls.ini");
        host_setenv("PAD_NO_KEYBOARD", "1");
        return pad_lib().init(1) == 0;
    }();
    (void)started;
    pad_lib().set_port_setting(0, setting);
    return pad_lib();
}

void BM_PadGetData(benchmark::State& state) {
    guest_memory();
    PadLib& pad = started_pad(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(pad.get_data(0, kRecord));
}
BENCHMARK(BM_PadGetData)->Arg(PAD_SETTING_PRESS)->Arg(PAD_SETTING_SENSOR | PAD_SETTING_PRESS);

// The same record built in host order from a sample, turned big-endian and copied.
void BM_PlainPadRecord(benchmark::State& state) {
    guest_memory();
    bool sensor = state.range(0) & PAD_SETTING_SENSOR;
    PadSample s = pad_empty_sample();
    s.buttons = PAD_CROSS;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s);
        PadData d{};
        d.len = sensor ? PAD_LEN_SENSOR : PAD_LEN_PRESS;
        d.button[PW_HEADER] = static_cast<uint16_t>(PAD_HEADER_BASE | d.len / 2);
        d.button[PW_DIGITAL1] = s.buttons & 0xFF;
        d.button[PW_DIGITAL2] = s.buttons >> 8;
        d.button[PW_RSTICK_X] = s.rx, d.button[PW_RSTICK_Y] = s.ry;
        d.button[PW_LSTICK_X] = s.lx, d.button[PW_LSTICK_Y] = s.ly;
        for (uint32_t i = 0; i < PAD_PRESS_BUTTONS; i++)
            d.button[PW_PRESS_RIGHT + i] = s.buttons & PAD_PRESS_ORDER[i] ? 255 : 0;
        d.button[PW_PRESS_L2] = s.l2, d.button[PW_PRESS_R2] = s.r2;
        if (sensor)
            for (uint32_t i = 0; i < 4; i++)
                d.button[PW_SENSOR_X + i] = PAD_SENSOR_REST[i];
        PadData be;
        be.len = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(d.len)));
        for (uint32_t i = 0; i < PAD_BUTTON_WORDS; i++)
            be.button[i] = __builtin_bswap16(d.button[i]);
        std::memcpy(vm_base + kRecord, &be, sizeof be);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainPadRecord)->Arg(PAD_SETTING_PRESS)->Arg(PAD_SETTING_SENSOR | PAD_SETTING_PRESS);

void BM_CameraFrame(benchmark::State& state) {
    guest_memory();
    uint32_t counter = 0;
    for (auto _ : state) {
        camera_picture(vm_base + CAMERA_FRAME, ++counter);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CAMERA_FRAME_BYTES);
}
BENCHMARK(BM_CameraFrame);

void BM_MemsetFrame(benchmark::State& state) {
    guest_memory();
    uint8_t value = 0;
    for (auto _ : state) {
        std::memset(vm_base + CAMERA_FRAME, ++value, CAMERA_FRAME_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CAMERA_FRAME_BYTES);
}
BENCHMARK(BM_MemsetFrame);

} // namespace
