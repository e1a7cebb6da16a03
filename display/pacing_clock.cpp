/*
 * Turns counter time into vblank ticks and a record for each flip. A tick falls `lead` before
 * `next_deadline`; in variable mode a flip, or an advance without one, moves the deadline on by a
 * period, while the other modes leave it alone. Operations on the shared clock take its
 * non-recursive lock first and then reset the clock if no frequency has been set, so the reset
 * itself must not lock.
 */
#include "display/pacing_clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/pacing.h"
#include "rsx/gcm_state.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_time.h"

PacingCounter pacing_counter = {lv2_qpc_now, lv2_qpc_frequency};
PacingClock pacing_clock;

namespace {

constexpr int64_t kVblankNum = 60000;   // the vblank rate is kVblankNum / kVblankDen Hz
constexpr int64_t kVblankDen = 1001;
constexpr double kBudgetLimitMs = 16.68;
std::atomic<int64_t> g_resets{0};

double read_budget_ms() { return pacing_budget_ms(env_get("PS3_VRR_BUDGET_MS")); }

void reset_if_needed() {
    if (pacing_clock.qpc_frequency == 0) pacing_clock_reset(pacing_counter.now());
}

// One period forward, carrying the fraction so every remainder-th tick is one tick longer.
void advance_one_period(PacingClock& c) {
    c.next_deadline += c.period;
    c.remainder_acc += c.period_remainder;
    // At 10 MHz the remainder is 20000, so the accumulator reaches 60000 on the third step: two
    // periods of 166833 ticks, then one of 166834.
    if (c.remainder_acc >= kVblankNum) {
        c.next_deadline += 1;
        c.remainder_acc -= kVblankNum;
    }
    c.sequence += 1;
}

} // namespace

double pacing_budget_ms(const char* text) {
    if (!text || !*text) return 0;
    char* end = nullptr;
    double x = std::strtod(text, &end);
    // Trailing characters reject the whole value: "5" gives 5, "5ms" gives 0. NaN also ends as 0,
    // since it fails both comparisons below.
    if (end == text || *end != '\0') return 0;
    return x > 0 && x < kBudgetLimitMs ? x : 0;
}

void pacing_clock_reset(int64_t now) {
    PacingClock& c = pacing_clock;
    int64_t f = pacing_counter.frequency();
    int64_t b = static_cast<int64_t>(env_cached<double, read_budget_ms>() * static_cast<double>(f) / 1000.0);
    // The first reset yields epoch 1, so a zero epoch marks a record from before any reset.
    c.epoch = 1 + g_resets.fetch_add(1);
    c.epoch_word.store(static_cast<int32_t>(c.epoch));
    c.period_remainder = 0;
    c.remainder_acc = 0;
    c.vblanks_since_flip = 0;
    c.current = {};
    c.stats = {};
    c.qpc_frequency = f;
    // Whole and leftover parts are scaled separately to keep the exact remainder. For f =
    // 10000000: 166 x 1001 + 40000 x 1001 / 60000 = 166166 + 667 = 166833, with 20000 left over.
    c.period = (f / kVblankNum) * kVblankDen + ((f % kVblankNum) * kVblankDen) / kVblankNum;
    c.period_remainder = static_cast<uint32_t>(((f % kVblankNum) * kVblankDen) % kVblankNum);
    c.gap_0_2ms = f / 5000;
    int64_t half_ms = f / 2000, four_ms = f / 250, most = c.period - f / 5000;
    // A budget is held between 0.5 ms and 0.2 ms short of a period, so the tick stays inside its
    // own period. At 10 MHz, 0.1 ms (1000 ticks) becomes 5000.
    if (b > 0) {
        c.budget = c.lead = b < half_ms ? half_ms : std::min(b, most);
    } else {
        c.budget = 0;
        c.lead = std::min(four_ms, most);
    }
    c.next_deadline = now + c.lead;
    c.sequence = 1;
    c.flip_in_flight = 0;
    c.previous = {};
}

int64_t pacing_clock_next_vblank(int64_t now) {
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    PacingClock& c = pacing_clock;
    reset_if_needed();
    int64_t r = c.next_deadline - c.lead;
    if (now < r || !c.flip_in_flight) return r;
    int64_t full_period = c.period + (c.period_remainder != 0 ? 1 : 0);
    // A flip in flight holds back a due tick, polled again every 1 ms. After more than two periods
    // the reset drops that flip and makes the tick due now, so a lost completion cannot stall the
    // ticker.
    if (now - c.in_flight_since > 2 * full_period) {
        pacing_clock_reset(now);
        return c.next_deadline - c.lead;
    }
    return now + c.qpc_frequency / 1000;
}

void pacing_clock_on_flip(int64_t flip_qpc) {
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    PacingClock& c = pacing_clock;
    reset_if_needed();
    c.previous = c.current;
    int64_t sequence = c.current.sequence;
    c.current = {};
    c.current.sequence = sequence;
    c.current.epoch = c.epoch;
    if (c.mode == PACING_VARIABLE) {
        // The record takes the deadline this flip served, so it must be filled before the clock
        // advances.
        c.current.sequence = c.sequence;
        c.current.mode = PACING_VARIABLE;
        c.current.deadline = c.next_deadline;
        c.current.tick_time = c.next_deadline - c.lead;
        c.current.flip_qpc = flip_qpc;
        c.current.vblanks_since_flip = c.vblanks_since_flip;
        c.vblanks_since_flip = 0;
        advance_one_period(c);
    } else {
        c.sequence += 1;
        c.current.sequence = c.sequence;
        c.current.flip_qpc = flip_qpc;
        c.current.mode = c.mode;
        c.current.vblanks_since_flip = c.vblanks_since_flip;
        c.vblanks_since_flip = 0;
    }
    c.current.flip_id = gcm_state.lat_walk_seq.get();
    c.current.epoch_bumps = c.epoch_bumps.load();
    c.current.wait_overshoot = c.last_wait.overshoot;
    c.current.wait_coarse = c.last_wait.coarse;
}

void pacing_clock_flip_done(int64_t qpc, uint32_t flip_id) {
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    PacingClock& c = pacing_clock;
    // A completion for a flip that is no longer the current one is dropped, or it would overwrite
    // the newer flip's time.
    if (flip_id != c.current.flip_id) return;
    c.current.flip_qpc = qpc;
    c.current.epoch_bumps = c.epoch_bumps.load();
}

void pacing_clock_advance() {
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    PacingClock& c = pacing_clock;
    reset_if_needed();
    if (c.mode == PACING_VARIABLE) advance_one_period(c);
    // Counted in every mode; the next flip stores the total in its record and restarts it at 0.
    c.vblanks_since_flip += 1;
}

void pacing_set_display_locked(int32_t on) {
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    pacing_clock.display_locked = on ? 1 : 0;
}

uint64_t display_clock_ms() {
    int64_t f = pacing_counter.frequency();
    return f > 0 ? static_cast<uint64_t>(pacing_counter.now() / (f / 1000)) : 0;
}

void pacing_clock_new_epoch() { pacing_clock.epoch_bumps.fetch_add(1); }
uint64_t pacing_clock_epoch() { return pacing_clock.epoch_bumps.load(); }
