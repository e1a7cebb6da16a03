// The on-screen prompt's frame with a live question whose draw key does not change, against the
// least a frame could do: a mutex try-lock and unlock and the copy of one 132-byte pad record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>

#include "control/df_unit.h"
#include "control/ui_channel.h"
#include "control/ui_onscreen.h"

namespace {

uint64_t g_now = 1000;

int32_t idle_pad(PadData* out) {
    out->button[PW_DIGITAL1] = 0;
    out->button[PW_DIGITAL2] = 0;
    return 0;
}

void BM_UiPromptFrameLive(benchmark::State& state) {
    fight_log_quiet = true;
    UiChannel& c = ui_channel;
    c.enabled = true;
    c.generation = "g1";
    c.session = "s1";
    ui_ports = {[] { return true; }, [](const char*) { return true; }, idle_pad};
    ui_now_ms = [] { return g_now; };
    {
        std::lock_guard hold(c.lock);
        UiPrompt& p = c.prompt_slot;
        p.rev = 1;
        p.generation = "g1";
        p.session = "s1";
        p.prompt = "p1";
        p.match = "m1";
        p.kind = "rematch";
        p.remaining_ms = 120000;
        p.allowed = {"accept", "decline"};
        p.title = "Rematch?";
        p.received_tick = g_now;
    }
    ui_onscreen_frame();
    for (auto _ : state)
        ui_onscreen_frame();
    benchmark::DoNotOptimize(c.frame_counter.load());
}
BENCHMARK(BM_UiPromptFrameLive);

void BM_TryLockAndPadCopy(benchmark::State& state) {
    std::mutex m;
    PadData from{}, to{};
    for (auto _ : state) {
        if (m.try_lock()) {
            std::memcpy(&to, &from, sizeof to);
            m.unlock();
        }
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TryLockAndPadCopy);

} // namespace
