#include "src/kernel/lv2_time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_usleep_diag.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_origin{0};

struct FixedTime {
    int mode; // 0 real clock, 1 frozen, 2 running from the fixed instant
    uint64_t ns;
    uint64_t timebase;
};

FixedTime read_fixed_time() {
    FixedTime f{0, 0, 0};
    const char* v = env_get("PS3_FIXED_TIME");
    if (!v || *v < '0' || *v > '9') return f;
    char* end;
    uint64_t seconds = std::strtoull(v, &end, 10);
    f.ns = seconds * 1000000000ull;
    f.timebase = ppu_timebase_now();
    f.mode = *end == '+' ? 2 : 1;
    std::fprintf(stderr, "[sys_time] PS3_FIXED_TIME=%llu: clock %s at that instant\n",
                 static_cast<unsigned long long>(seconds), f.mode == 2 ? "starts" : "frozen");
    return f;
}

uint64_t host_wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Below a millisecond a plain sleep is too coarse on some hosts: yield until the deadline.
void spin_sleep_us(uint64_t us) {
    int64_t deadline = lv2_deadline_from_us(us);
    while (!lv2_deadline_passed(deadline))
        std::this_thread::yield();
}

void sleep_us(uint64_t us) {
    if (us == 0) return;
    if (us < 1000) {
        if (!sched_subms_sleep(us)) spin_sleep_us(us);
        return;
    }
    if (!sched_timer_sleep(us)) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

uint16_t tag_of(const PpuContext* ctx) {
    return static_cast<uint16_t>(ctx->tid);
}

int64_t timer_sleep(PpuContext* ctx, Lv2SyscallTable*) {
    // Seconds times 1000 in 64 bits: a 32-bit product would wrap for long sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(uint64_t{lv2_arg32(ctx, 3)} * 1000));
    return 0;
}

int64_t get_timezone(PpuContext* ctx, Lv2SyscallTable*) {
    lv2_out_be32(lv2_arg32(ctx, 3), 0);
    lv2_out_be32(lv2_arg32(ctx, 4), 0);
    return 0;
}

int64_t get_current_time(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t ns = lv2_time_now_ns();
    lv2_out_be64(lv2_arg32(ctx, 3), ns / 1000000000ull);
    lv2_out_be64(lv2_arg32(ctx, 4), ns % 1000000000ull);
    return 0;
}

int64_t get_timebase_frequency(PpuContext*, Lv2SyscallTable*) {
    return LV2_TIMEBASE_HZ;
}

int64_t sys_timer_usleep(PpuContext* ctx, Lv2SyscallTable*) {
    uint64_t us = ctx->gpr[3];
    lv2_usleep_diag(ctx, us);
    sched_trace_tid(4, static_cast<uint32_t>(us), tag_of(ctx));
    int64_t start = sched_wait_begin();
    // Sleeps while the command FIFO still drains are the display's time, not the guest's own.
    uint32_t kind = start && gcm_usleep_busy_hook && gcm_usleep_busy_hook() ? 0 : 1;
    if (us > 0 && us < 1000 && gcm_short_sleep_hook && gcm_short_sleep_hook(us))
        start = 0;
    else
        sleep_us(us);
    sched_wait_end(kind, start);
    sched_trace_tid(5, static_cast<uint32_t>(us), tag_of(ctx));
    return 0;
}

} // namespace

int (*gcm_usleep_busy_hook)() = nullptr;
int (*gcm_short_sleep_hook)(uint64_t) = nullptr;

int64_t lv2_qpc_now() {
    return Clock::now().time_since_epoch().count();
}
int64_t lv2_qpc_frequency() {
    return Clock::period::den / Clock::period::num;
}

uint64_t ppu_timebase_now() {
    int64_t now = lv2_qpc_now();
    int64_t origin = g_origin.load(std::memory_order_relaxed);
    if (origin == 0) {
        int64_t expected = 0; // a racing first caller uses the origin that won
        origin = g_origin.compare_exchange_strong(expected, now) ? now : expected;
    }
    uint64_t d = now > origin ? static_cast<uint64_t>(now - origin) : 0;
    uint64_t f = static_cast<uint64_t>(lv2_qpc_frequency());
    return d / f * LV2_TIMEBASE_HZ + d % f * LV2_TIMEBASE_HZ / f;
}

uint64_t lv2_time_now_ns() {
    static const FixedTime fixed = read_fixed_time();
    if (fixed.mode == 1) return fixed.ns;
    if (fixed.mode == 0) return host_wall_ns();
    uint64_t e = ppu_timebase_now() - fixed.timebase;
    return e / LV2_TIMEBASE_HZ * 1000000000ull + fixed.ns +
           e % LV2_TIMEBASE_HZ * 1000000000ull / LV2_TIMEBASE_HZ;
}

int64_t lv2_deadline_from_us(uint64_t us) {
    constexpr uint64_t kUsPerSecond = 1000000;
    // Past a century and more of counter ticks a wait has no end. Far below the counter's own
    // limit, so that a host's conversion of the deadline to its wall clock cannot wrap either.
    constexpr int64_t kHorizon = int64_t{1} << 62;
    int64_t now = lv2_qpc_now();
    auto f = static_cast<uint64_t>(lv2_qpc_frequency());
    uint64_t room = now < kHorizon ? static_cast<uint64_t>(kHorizon - now) : 0;
    // Whole seconds and the rest apart, so that no product can wrap.
    uint64_t seconds = us / kUsPerSecond;
    if (seconds > room / f) return LV2_DEADLINE_NEVER;
    uint64_t ticks = seconds * f + us % kUsPerSecond * f / kUsPerSecond;
    return ticks >= room ? LV2_DEADLINE_NEVER : now + static_cast<int64_t>(ticks);
}

bool lv2_deadline_passed(int64_t deadline) {
    return lv2_qpc_now() >= deadline;
}

void lv2_register_time(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_TIMER_USLEEP, sys_timer_usleep},
        {SYS_TIMER_SLEEP, timer_sleep},
        {SYS_TIME_GET_TIMEZONE, get_timezone},
        {SYS_TIME_GET_CURRENT_TIME, get_current_time},
        {SYS_TIME_GET_TIMEBASE_FREQUENCY, get_timebase_frequency},
    };
    lv2_register_entries(t, kEntries);
}
