#pragma once
// The command front as the ticker sees it, and a counter that moves only when the ticker waits:
// the ticker's passes run on these in its own tests and in those of the display lock.
#include <algorithm>
#include <atomic>
#include <utility>

#include "display/pacing_clock.h"
#include "display/ticker.h"

inline constexpr int64_t kFrequency = 10000000;    // 10 MHz
inline constexpr double kMs = kFrequency / 1000.0; // ticks in a millisecond

// The guest side as the ticker sees it, and a counter that moves only when the ticker waits.
struct FakeFront {
    static inline std::atomic<int64_t> now{0};
    static inline uint32_t held = 0, pending = 0, requests = 0;
    static inline int vblanks = 0, presents = 0, walks = 0, flips_done = 0;
    static int64_t read_now() { return now.load(); }
    static int64_t read_frequency() { return kFrequency; }
    static void tick_vblank() { vblanks++; }
    static uint32_t flip_held() { return held; }
    static uint32_t take_flip_pending() { return std::exchange(pending, 0); }
    static uint32_t flip_request_count() { return requests; }
    static int32_t flip_presented() {
        if (held) flips_done++;
        held = 0;
        return 0;
    }
    static void nothing() {}
    static void walk() { walks++; }
    static void kick_wait_us(uint32_t us) { now += std::max<int64_t>(us, 1) * (kFrequency / 1000000); }
    static uint32_t buffer() { return 0; }
    static void present() { presents++; }
    static int32_t pump() { return 0; }
};

struct TickerOnFakes {
    TickerOps saved_ops = ticker_ops;
    PacingCounter saved_counter = pacing_counter;
    Ticker t{};
    explicit TickerOnFakes(double rate = TICKER_DEFAULT_RATE, bool window = false) {
        FakeFront::now = 1000000;
        FakeFront::held = FakeFront::pending = FakeFront::requests = 0;
        FakeFront::vblanks = FakeFront::presents = FakeFront::walks = FakeFront::flips_done = 0;
        pacing_counter = {FakeFront::read_now, FakeFront::read_frequency};
        ticker_ops = {FakeFront::tick_vblank,
                      FakeFront::flip_held,
                      FakeFront::take_flip_pending,
                      FakeFront::flip_request_count,
                      FakeFront::flip_presented,
                      FakeFront::nothing,
                      FakeFront::nothing,
                      FakeFront::walk,
                      FakeFront::kick_wait_us,
                      FakeFront::buffer,
                      FakeFront::present,
                      FakeFront::pump,
                      nullptr};
        t.s.rate = rate;
        t.s.late_flip = t.s.present_late = t.s.present_at_xlat = true;
        t.s.spin_us = TICKER_SPIN_AUTO;
        t.window_ok = window;
        ticker_init_clock(&t);
    }
    ~TickerOnFakes() {
        ticker_ops = saved_ops;
        pacing_counter = saved_counter;
    }
    // Passes until the fake counter has moved `ticks` on.
    void run_for(int64_t ticks) {
        int64_t end = FakeFront::now + ticks;
        while (FakeFront::now < end)
            ticker_pass(&t);
    }
};
