/*
 * Runs the display's main loop on one thread: start-up brings up a renderer or falls back to the
 * null backend, then passes repeat until a stop is asked for. A pass picks a deadline, waits
 * towards it, runs the vblanks that are due, shows pending flips and pumps window messages.
 * t->tick is the next vblank as a counter value; hold_until, while above 0, replaces it as the
 * deadline so that a late guest frame can still catch its vblank. At exit another thread asks the
 * ticker to park and waits a bounded time before it stops the swapchain.
 */
#include "display/ticker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "display/display_lock.h"
#include "display/guest_csv.h"
#include "display/live_draw_slots.h"
#include "display/libs_slots.h"
#include "display/live_draw_state.h"
#include "display/null_backend.h"
#include "display/pacing.h"
#include "display/pacing_clock.h"
#include "display/pacing_slots.h"
#include "display/pacing_wait.h"
#include "display/perf_log.h"
#include "display/renderer/renderer.h"
#include "display/renderer/validation.h"
#include "display/slow_frames.h"
#include "display/ticker_diag.h"
#include "display/window_fit.h"
#include "host/process.h"
#include "host/thread.h"
#include "rsx/gcm_io.h"
#include "src/core/diag/watchdog.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

std::atomic<uint32_t> ticker_host_tid{0};
std::atomic<int64_t> display_next_vblank_qpc{0};

namespace {

constexpr double kMinRate = 10, kMaxRate = 240;
constexpr unsigned long kMaxParsed = 1ul << 30; // a number, however large: the clamp says so
constexpr long long kMaxSpinUs = 1000000;
constexpr uint32_t kMaxKickWaitUs = 4000;
constexpr double kUsPerSecond = 1e6;
const char kUnknownTitle[] = "Unknown Title";

void present() {
    if (display_live_draw_active.load())
        display_ld_flip(ticker_ops.current_display_buffer());
    else
        d3d12_present_gate();
}

int32_t pump_messages() { return display_live_draw_active.load() ? display_pump_messages() : d3d12_pump_messages(); }

// On unless the value starts with '0', so an unset or empty variable counts as on.
bool switch_on(const char* name) {
    const char* v = env_get(name);
    return !v || v[0] != '0';
}

// A guest flip shown; the live-draw renderer counts its own frames at its frame end.
void timed_present() {
    int64_t t0 = pacing_counter.now();
    ticker_ops.present();
    pacing_present_sample(t0, pacing_counter.now());
    if (!display_live_draw_active.load()) watchdog_note_frame_presented();
}

void timed_pump() {
    int64_t t0 = pacing_counter.now();
    ticker_ops.pump_handlers();
    pacing_slot_add(PACING_HANDLER_TICKS, pacing_counter.now() - t0);
}

[[noreturn]] void window_closed() {
    // One write: a literal printf becomes puts, which writes the newline apart on an unbuffered stdout.
    std::fputs("[rsx] the game window was closed: the game ends\n", stdout);
    // Output is flushed and the logs are closed by hand before host_exit_now. The hook runs after
    // that, so the last two flushes also cover what it printed.
    std::fflush(stdout);
    d3d12_validation_end();
    std::fflush(stderr);
    pacing_guest_csv_close();
    perf_log_close();
    if (void (*hook)() = boot_window_close_hook()) hook();
    std::fflush(stdout);
    std::fflush(stderr);
    host_exit_now(0);
}

// Ticks while the clock is due, at most 240 a pass; returns how many vblanks reached the guest.
int run_vblanks(Ticker* t, int64_t now) {
    int ticks = 0;
    for (;;) {
        // With variable refresh and a flip already held, the tick is asked of the pacing clock. If
        // that lies ahead of now, the loop ends without a vblank.
        bool held_at_start = t->mode == PACING_VARIABLE && ticker_ops.flip_held();
        if (held_at_start) {
            pacing_present_pending_flip(&t->pending);
            t->tick = static_cast<double>(pacing_clock_next_vblank(now));
            if (t->tick > now) break;
        }
        // The flip is tested first, so a delay unit is asked for only while a flip is held. A
        // vblank taken this way is not counted in ticks.
        if (ticker_ops.flip_held() && boot_take_delay_unit()) {
            // A flip-delay unit takes this vblank: the guest does not see it.
            if (sched_latency_enabled()) sched_latency_event('Y', "%ld", static_cast<long>(t->tick));
            pacing_clock_advance();
            if (t->mode == PACING_VARIABLE)
                t->tick = static_cast<double>(pacing_clock_next_vblank(now));
            else
                t->tick = display_lock_vblank_step(t->tick + t->period, &t->period, t->nominal_period);
            if (now >= t->tick) continue;
            break;
        }
        double next = t->tick + t->period;
        // Published before the guest's vblank runs, so a reader during it sees the coming deadline
        // and not the one just reached.
        display_next_vblank_qpc.store(static_cast<int64_t>(next));
        ticker_ops.tick_vblank();
        slowframe_count_vblank(t->period);
        if (sched_latency_enabled()) sched_latency_event('V', "%ld", static_cast<long>(t->tick));
        // Read after tick_vblank, so it can differ from held_at_start; from here on this value
        // decides whether the flip completes.
        bool held = ticker_ops.flip_held() != 0;
        if (held) {
            t->last_held_tick = static_cast<double>(now);
            // A held frame re-arms the hold in ticker_pass, which is granted once until the next
            // held frame.
            t->held_once = false;
        }
        bool pend = false;
        if (ticker_ops.take_flip_pending()) {
            // With present_late the present waits until the flip is completed and the guest's
            // handlers have run; otherwise it comes first and they wait for it.
            if (t->s.present_late)
                pend = true;
            else
                timed_present();
            t->last_request_count = ticker_ops.flip_request_count();
        }
        if (held) pacing_clock_on_flip(pacing_counter.now());
        ticker_ops.flip_presented();
        ticker_ops.tick_flip();
        if (held || pend) {
            if (t->s.gcm_pump) timed_pump();
            if (held) {
                // Lateness counts from the later of the due tick and the recorded flip time. With
                // a tick at 1000, a flip time of 1200 and now at 1500 it is 300, not 500.
                double r = std::max(t->tick, static_cast<double>(pacing_slot_read(PACING_FLIP_TIME)));
                display_lock_frame_tick(now);
                slowframe_record_flip(now, std::max<int64_t>(0, now - static_cast<int64_t>(r)));
                sched_wait_frame_mark();
            }
            if (pend) timed_present();
        }
        ticker_ops.process_fifo();
        pacing_present_pending_flip(&t->pending);
        if (t->mode == PACING_VARIABLE) {
            // One vblank a pass in this mode. Without a held flip the next may come no sooner than
            // a period from now; ticker_pass applies the same floor.
            t->vrr_earliest = static_cast<double>(now) + t->period;
            ticks++;
            t->tick = held_at_start ? static_cast<double>(pacing_clock_next_vblank(now)) : t->vrr_earliest;
            break;
        }
        // The step gets the period by address and may adjust it; nominal_period stays as the
        // reference.
        t->tick = display_lock_vblank_step(next, &t->period, t->nominal_period);
        ticks++;
        if (!(now >= t->tick && ticks < TICKER_MAX_TICKS_PER_PASS)) break;
    }
    return ticks;
}

} // namespace

// The GCM table with its two null entries, present and pump_messages, filled in from here. The
// source table holds only function addresses and nulls, so it is ready before this copy is made
// during static initialisation. The order must follow TickerOps.
TickerOps ticker_ops = {ticker_gcm_ops.tick_vblank,       ticker_gcm_ops.flip_held,
                        ticker_gcm_ops.take_flip_pending, ticker_gcm_ops.flip_request_count,
                        ticker_gcm_ops.flip_presented,    ticker_gcm_ops.tick_flip,
                        ticker_gcm_ops.pump_handlers,     ticker_gcm_ops.process_fifo,
                        ticker_gcm_ops.kick_wait_us,      ticker_gcm_ops.current_display_buffer,
                        present,                          pump_messages,
                        ticker_gcm_ops.note_presented};

double ticker_parse_rate(const char* text) {
    if (!text || !*text) return TICKER_DEFAULT_RATE;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // The whole text must be a number: "60Hz" gives the default. So does 300, which is not pulled
    // down to 240, and a NaN, which fails both comparisons.
    return end != text && *end == '\0' && v >= kMinRate && v <= kMaxRate ? v : TICKER_DEFAULT_RATE;
}

uint32_t ticker_parse_size(const char* text, uint32_t fallback) {
    // strtoul accepts a minus sign and wraps the value, so a text that starts with a sign is
    // turned away before it.
    if (!text || !*text || *text == '-' || *text == '+') return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || v < 1) return fallback;
    // Both tests are needed because unsigned long may have 32 or 64 bits: "5000000000" is a range
    // error in the first and merely above the limit in the second. Either way the result is
    // 1073741824.
    return errno == ERANGE || v > kMaxParsed ? static_cast<uint32_t>(kMaxParsed) : static_cast<uint32_t>(v);
}

int32_t ticker_parse_spin(const char* text) {
    if (!text || !*text) return TICKER_SPIN_AUTO;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // Unlike the sizes, a number too large for long long is not clamped but gives the automatic
    // setting.
    if (end == text || *end != '\0' || errno != 0) return TICKER_SPIN_AUTO;
    // For example -5 becomes 0 and 2000000 becomes 1000000.
    return static_cast<int32_t>(std::clamp(v, 0LL, kMaxSpinUs));
}

void ticker_choose_title(char* out, uint32_t size, const char* setting, const char* game_title) {
    const char* t = DISPLAY_DEFAULT_TITLE;
    if (setting && *setting)
        t = setting;
    else if (game_title && *game_title && std::strcmp(game_title, kUnknownTitle) != 0)
        t = game_title;
    // Cuts a long title to fit and terminates it. Going through "%s" keeps a percent sign in the
    // title from being read as a format.
    std::snprintf(out, size, "%s", t);
}

void ticker_read_settings(TickerSettings* s) {
    s->rate = ticker_parse_rate(env_get("PS3_VBLANK_HZ"));
    s->width = ticker_parse_size(env_get("RSX_W"), TICKER_DEFAULT_WIDTH);
    s->height = ticker_parse_size(env_get("RSX_H"), TICKER_DEFAULT_HEIGHT);
    display_clamp_size(&s->width, &s->height, DISPLAY_MAX_SIDE);
    s->present_at_xlat = switch_on("PS3_PRESENT_AT_XLAT");
    s->late_flip = switch_on("PS3_LATE_FLIP");
    s->present_late = switch_on("PS3_PRESENT_LATE");
    const char* pump = env_get("PS3_GCM_TICKER_PUMP");
    // The other way round from switch_on: off unless the value starts with '1'.
    s->gcm_pump = pump && pump[0] == '1';
    s->spin_us = ticker_parse_spin(env_get("PS3_TICKER_SPIN_US"));
    ticker_choose_title(s->title, sizeof s->title, env_get("PS3_TITLE"), display_game_title());
}

void ticker_init_clock(Ticker* t) {
    t->frequency = pacing_counter.frequency();
    // The first vblank is due at once. At 10,000,000 counts a second and a rate of 50 the period
    // is 200,000 counts.
    t->tick = static_cast<double>(pacing_counter.now());
    t->nominal_period = t->period = static_cast<double>(t->frequency) / t->s.rate;
    // Zero means no hold is running and no flip has been held yet; ticker_pass grants no hold
    // until last_held_tick is above 0.
    t->hold_until = t->last_held_tick = t->vrr_earliest = 0;
    t->held_once = false;
    // These point into *t itself, so the Ticker must not be moved or copied once its clock is set.
    t->pending = {&t->window_ok, &t->s.present_at_xlat, &t->mode, &t->last_request_count};
}

void ticker_start(Ticker* t) {
    // Stored first, so that pacing_ticker_park can recognise a call made on this thread and return
    // at once.
    ticker_host_tid.store(static_cast<uint32_t>(host_thread_id()));
    sched_apply_thread_policy(SCHED_ROLE_TICKER, 0, "ticker");
    host_thread_precise_timers();
    ticker_read_settings(&t->s);
    display_host_lost = window_closed; // the window system gone is the window closed
    bool live = false;
    if (display_live_draw_enabled()) {
        // Off screen (RSX_OFFSCREEN) the renderer draws into an image of its own, with no window.
        bool offscreen = env_get("RSX_OFFSCREEN") != nullptr;
        live = (offscreen || display_create_window(t->s.width, t->s.height, t->s.title) == 0) &&
               display_ld_init(display_window_handle(), t->s.width, t->s.height, display_guest_pointer, nullptr) == 0;
        if (live) {
            display_live_draw_active.store(1);
            display_set_gdi_suppressed(1);
            std::printf("[rsx] live-draw engine up (D3D12); GDI present suppressed\n");
        } else {
            std::printf("[rsx] live-draw init FAILED -- falling back to the D3D12 backend\n");
        }
    }
    // The second backend is tried only when live draw is off or failed to start.
    t->window_ok = live || d3d12_backend_init(t->s.width, t->s.height, t->s.title) == 0;
    // Off screen (RSX_OFFSCREEN) the renderer is up with no window to show it in.
    bool shown = live || d3d12_backend.window;
    std::printf("[rsx] backend init %s\n", !t->window_ok ? "FAILED"
                                           : shown       ? "OK -- window open"
                                                         : "OK -- off screen, no window");
    if (!t->window_ok) {
        // Headless: the null backend still takes the methods, so the FIFO is walked and flips end.
        null_backend_reset(DISPLAY_INITIAL_CLEAR);
        rsx_set_backend_ops(&null_backend_ops);
    }
    std::printf("[pacing] vblank ticker host tid=%lu\n", static_cast<unsigned long>(host_thread_id()));
    std::fflush(stdout);
    display_lock_init(pacing_counter.frequency());
    slowframe_init();
    if (!t->s.late_flip) std::printf("[pacing] late frames wait for the next vblank (PS3_LATE_FLIP=0)\n");
    host_timer_resolution_1ms();
    // Set last, so that the time start-up took does not count as a backlog of vblanks.
    ticker_init_clock(t);
}

// One turn of the loop. It may end without a vblank, since the wait is capped in fixed mode; the
// FIFO is walked and pending flips are looked at all the same. The steps after the window_ok test
// are for a running window or renderer only.
void ticker_pass(Ticker* t) {
    display_next_vblank_qpc.store(static_cast<int64_t>(t->hold_until > 0 ? t->hold_until : t->tick));
    display_lock_async_present_sample();
    int64_t now = pacing_counter.now();
    t->prev_mode = t->mode;
    t->mode = ld_pacing_mode();
    // Variable refresh has no fixed grid to hold a vblank on, so any hold is dropped. With no flip
    // held, the tick moves back to vrr_earliest if the pacing clock would have it sooner.
    if (t->mode == PACING_VARIABLE) {
        t->tick = static_cast<double>(pacing_clock_next_vblank(now));
        t->hold_until = 0;
        t->held_once = false;
        if (!ticker_ops.flip_held() && t->vrr_earliest > t->tick) t->tick = t->vrr_earliest;
    } else if (t->prev_mode == PACING_VARIABLE) {
        // The old tick came from the variable clock, so the fixed grid starts afresh one period
        // from now.
        t->tick = static_cast<double>(now) + t->period;
        t->hold_until = 0;
        t->held_once = false;
    }
    double target = t->hold_until > 0 ? t->hold_until : t->tick;
    if (t->mode != PACING_FIXED) {
        pacing_wait_vblank(static_cast<int64_t>(target), t->frequency);
    } else {
        double w = (target - static_cast<double>(now)) * kUsPerSecond / static_cast<double>(t->frequency);
        double s = t->s.spin_us == TICKER_SPIN_AUTO ? (sched_power_saving() ? 0 : TICKER_AUTO_SPIN_US) : t->s.spin_us;
        // Waits for all but the last s microseconds, which pass in turns with no wait. With s at
        // 250, a deadline 3000 away waits 2750, one 200 away waits 0, and one 10000 away is capped
        // at 4000, so the FIFO is walked again before it.
        ticker_ops.kick_wait_us(w <= s ? 0 : static_cast<uint32_t>(std::min(w - s, static_cast<double>(kMaxKickWaitUs))));
    }
    now = pacing_counter.now();
    // The vblank is due, frames have been held before, and none is held now. With a period of 100
    // and a tick at 1000, the hold lasts until 1100: a flip held at 1030 gets its vblank then,
    // with the tick moved to 1030. If none comes, the vblank due at 1000 runs once the hold ends,
    // and held_once prevents a second hold in a row.
    if (t->mode != PACING_VARIABLE && t->s.late_flip && !t->held_once && t->hold_until <= 0 && now >= t->tick &&
        t->last_held_tick > 0 && t->tick > t->last_held_tick && !ticker_ops.flip_held()) {
        t->hold_until = t->tick + t->period;  // the game's frame is late: hold the vblank for it
        t->held_once = true;
    }
    if (t->hold_until > 0) {
        if (ticker_ops.flip_held()) {
            if (sched_latency_enabled()) sched_latency_event('L', "%ld", static_cast<long>(t->tick));
            slowframe_count_late_catch();
            t->hold_until = 0;
            // The clock is re-anchored to the moment the late frame was caught, so the following
            // vblanks count from here.
            t->tick = static_cast<double>(now);
        } else if (now >= t->hold_until) {
            t->hold_until = 0;
        }
    }
    int ticks = 0;
    // While a hold runs, the vblank stays back even though its tick has passed.
    if (t->hold_until <= 0 && now >= t->tick) {
        pacing_slot_max(PACING_TICK_LATENESS, now - static_cast<int64_t>(t->tick));
        ticks = run_vblanks(t, now);
    }
    display_lock_second_sample();
    if (ticks >= TICKER_MAX_TICKS_PER_PASS) {
        t->tick = static_cast<double>(now);  // a backlog is dropped, the clock re-anchored
        display_next_vblank_qpc.store(now);
    } else {
        display_next_vblank_qpc.store(static_cast<int64_t>(t->tick));
    }
    if (ticks > 0) {
        pacing_slot_add(PACING_VBLANKS, ticks);
        pacing_slot_max(PACING_TICKS_PER_PASS, ticks);
    }
    // Headless too: the FIFO is walked and flips complete; only the window steps are skipped.
    if (!ticker_ops.flip_held() && ticker_ops.take_flip_pending()) {
        timed_present();
        t->last_request_count = ticker_ops.flip_request_count();
    }
    ticker_ops.process_fifo();
    pacing_present_pending_flip(&t->pending);
    // The flip arrived during this pass. Ending the hold now makes the next pass's deadline
    // already reached, so it catches the flip without a further wait.
    if (t->hold_until > 0 && ticker_ops.flip_held()) t->hold_until = static_cast<double>(pacing_counter.now());
    if (t->s.gcm_pump) timed_pump();
    ticker_diag_inject();
    if (!t->window_ok) return;
    if (ticker_ops.pump_messages() != 0) {
        t->window_ok = false;
        window_closed();
    }
    if (ticker_pace_trace_on()) {
        ticker_pace_trace(ticks, ticker_ops.present);
        return;
    }
    uint32_t c = ticker_ops.flip_request_count();
    // An unchanged count means the latest request has been shown, here or in run_vblanks, and must
    // not be presented twice.
    if (ticker_ops.flip_held() || (c != 0 && c == t->last_request_count)) return;
    if (c != 0)
        timed_present();
    else
        ticker_ops.present();
    t->last_request_count = c;
}

namespace {

// An ordinary exit must not tear libraries down under the ticker (it may be inside them, bringing
// the window up): the exit paths park it between two passes first, waiting a bounded time.
constexpr std::chrono::seconds kExitWait{2};
// The ticker sets g_entered and then reads g_stopping; the parking thread sets g_stopping and then
// reads g_entered. With the default ordering at least one sees the other's store, so the ticker
// cannot start up unnoticed after a stop.
std::atomic<bool> g_stopping{false}, g_entered{false};
// Never destroyed: the parked ticker still waits on it while the process ends.
struct Park {
    std::mutex lock;
    std::condition_variable cv;
    bool parked = false;
};
Park& park() {
    static Park* p = new Park;
    return *p;
}

[[noreturn]] void park_here() {
    Park& p = park();
    std::unique_lock<std::mutex> held(p.lock);
    p.parked = true;
    p.cv.notify_all();
    // Waiting releases the lock, which the parking thread needs to see parked; the loop never
    // returns, even on a spurious wake.
    for (;;) p.cv.wait(held);
}

} // namespace

void pacing_ticker_park() {
    // On its own thread the ticker would wait for itself until the time ran out.
    if (host_thread_id() == ticker_host_tid.load()) return;
    g_stopping.store(true);
    if (!g_entered.load()) return;  // it will see the stop before it starts anything
    Park& p = park();
    std::unique_lock<std::mutex> held(p.lock);
    // Parked, the ticker no longer touches the renderer: its last messages are read from here, and a
    // thread that shows its frames ends before the process's exit tears the driver down under it.
    if (p.cv.wait_for(held, kExitWait, [&p] { return p.parked; })) {
        // Reached only if the ticker parked within two seconds; otherwise it may still be using
        // the renderer, which is then left alone.
        gpu_swapchain_stop(d3d12_backend.swapchain);
        d3d12_validation_end();
    }
}

void pacing_vblank_ticker(void*) {
    // Static and therefore zeroed, which mode and last_request_count rely on: start-up does not
    // set them.
    static Ticker ticker;
    park();
    g_entered.store(true);
    if (g_stopping.load()) park_here();
    ticker_start(&ticker);
    while (!g_stopping.load()) ticker_pass(&ticker);
    park_here();
}

// The guest address of an RSX offset, kept wide: a local offset near the top of the 32-bit space
// would wrap past the local base into low guest memory.
uint64_t resolve_wide(uint32_t local, uint32_t offset) {
    uint32_t ea = cellGcmResolveLocated(local, offset);
    uint64_t as_local = uint64_t{offset} + gcm_state.config.local_address.get();
    // With a local base of 0xC0000000, offset 0x50000000 sums to 0x110000000, whose low half is
    // 0x10000000. If the resolver returned that low half, the wide sum is returned instead, and
    // display_guest_pointer refuses it.
    return ea == static_cast<uint32_t>(as_local) ? as_local : ea;
}

void* display_guest_pointer(void*, int32_t io, uint32_t offset, uint32_t size) {
    if (!vm_base) return nullptr;
    uint64_t ea = 0;
    if (io) {
        ea = cellGcmResolveIO(offset);
        // An offset with no IO mapping gets a second try through the located resolver.
        if (ea == 0) ea = resolve_wide(0, offset);
    } else {
        ea = resolve_wide(1, offset);
    }
    // The sum is 64-bit, so it cannot wrap. A block may end exactly at 4 GiB: 0xFFFFF000 with size
    // 0x1000 passes, one byte more gives null.
    if (ea == 0 || ea == 0xFFFFFFFFu || ea + size > (uint64_t{1} << 32)) return nullptr;
    return vm_base + ea;
}
