/*
 * Makes flips at call time or places them as flip words in the title's command ring, and keeps the
 * display buffer records and the flip status. A flip made at once raises flip_pending and the
 * request count for the ticker. A queued one raises queued_flips when vsync_flip is on, and
 * cellGcm_flip_presented lowers that count again once a held flip is taken. Both set the status to
 * WAITING, which the title polls or waits on until cellGcmTickFlip asks the pump for the
 * completion. A display buffer must be set first, because a flip to an unset one is refused.
 */
#include "rsx/gcm_flip.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/kick_wait.h"
#include "host/process.h"
#include "host/thread.h"
#include "rsx/display_slots.h"
#include "rsx/fifo_pass.h"
#include "rsx/gcm_env.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_state.h"
#include "rsx/gcm_tables.h"
#include "src/core/calls/guest_call.h"
#include "src/core/diag/diag_dumps.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"
#include "src/kernel/lv2_time.h"
#include "src/kernel/lv2_time_units.h"

namespace {

constexpr uint32_t kDefaultSlack = 4096, kMinSlack = 16;
constexpr uint32_t kEarlyWrapRoom = 0x3FFFF;   // this close to the end, a placed flip wraps the ring
constexpr uint32_t kWalkerPastStart = 0x20000; // a wrap waits until the walker is this far in
constexpr uint32_t kRescueVblanks = 60;
constexpr uint32_t kWaitFlipSliceMs = 2, kWaitFlipMaxMs = 64, kWaitFlipPolls = 64;
constexpr uint32_t kShortSleepUs = 1000, kFlipWaitMs = 20;
constexpr uint32_t kSlowGameMaxUs = 100000;
constexpr uint32_t kFlipCountEvery = 10, kFlipCountFirst = 400, kFlipBtRange = 5;
constexpr uint32_t kThreadLogFlush = 64;
constexpr uint32_t kWaitKindFlip = 2;
constexpr int kRingEndLogs = 4, kRingEndEvery = 100, kRescueLogs = 8;
constexpr int kFlipDbgMake = 20, kFlipDbgReset = 12, kFlipDbgGet = 24;

EnvSwitch g_ring_end{"PS3_GCM_RING_END", ENV_NOT_0};
EnvSwitch g_ring_wrap{"PS3_GCM_TEST_RING_WRAP", ENV_FIRST_1};
EnvSwitch g_callback_on_tick{"GCM_FLIPCB_ONTICK", ENV_SET};
EnvSwitch g_flip_wait{"PS3_FLIP_WAIT", ENV_NOT_0};
EnvSwitch g_flip_dbg{"FLIP_DBG", ENV_SET};
EnvSwitch g_flip_count{"GCM_FLIPCOUNT", ENV_SET};

std::atomic<int> g_dbg_make{0}, g_dbg_reset{0}, g_dbg_get{0}, g_rescue_logs{0}, g_slow_said{0};
std::atomic<uint32_t> g_ring_end_count{0}, g_lost_count{0};
std::atomic<uint64_t> g_guest_flips{0}, g_flips_counted{0};
std::atomic<int64_t> g_first_flip_ms{-1};
uint32_t g_stale_vblanks; // the ticker's own
// Created on first use by whichever side comes first, the waiting title or the signalling pump, so
// neither depends on the other having run.
std::atomic<HostEvent*> g_flip_done{nullptr};
std::once_flag g_flip_done_made, g_hooks_installed, g_wait_hook_installed;
// Links a status poll to the sleep that follows it on the same thread: cellGcmGetFlipStatus sets
// it and short_sleep uses it up.
thread_local bool t_saw_waiting;

// A value outside the range is replaced by the default, not clamped: 8 gives 4096, while 16 is
// taken as it stands.
uint32_t read_slack() {
    int64_t v = gcm_env_number("PS3_GCM_TEST_RING_SLACK", kDefaultSlack);
    return v >= kMinSlack && v <= UINT32_MAX ? static_cast<uint32_t>(v) : kDefaultSlack;
}

bool flip_wait_on_sched() {
    const char* v = env_get("PS3_SCHED_FLIPWAIT");
    return sched_enabled() && env_rule_holds(v, ENV_NOT_0);
}

// The range test has to come first, because id indexes the array.
bool valid_buffer(uint32_t id) {
    return id < GCM_DISPLAY_BUFFERS && gcm_state.display_buffer_set[id].get();
}

// A word of the context record the title may point anywhere: inside guest memory, above the
// null page, or not at all.
bool guest_word_ok(uint64_t address) {
    return address >= VM_NULL_PAGE_END && address + 4 <= vm_guest_top();
}

void call_flip_handler(uint32_t argument) {
    uint32_t opd = gcm_state.flip_opd.get();
    if (opd && ppu_guest_call_hook) ppu_guest_call_hook(opd, argument, 0, 0, 0, 0, 0, 0, 0);
}

// PS3_GAME_THREAD_LOG: one line per queued flip, for timing the title's frame thread.
struct ThreadLog {
    std::mutex lock;
    FILE* file = nullptr;
    bool opened = false;
    uint32_t lines = 0;
    void write(uint64_t flip) {
        const char* path = env_get("PS3_GAME_THREAD_LOG");
        if (!path || !path[0]) return;
        std::lock_guard<std::mutex> hold(lock);
        if (!opened) {
            // Set before the open is tried, so a path that cannot be opened is tried once and not
            // again at each flip.
            opened = true;
            file = std::fopen(path, "w");
            // The thread's time is its processor time in microseconds: a clock of 1 MHz.
            if (file)
                std::fprintf(file, "# qpc_frequency=%lld tsc_frequency=%llu\n",
                             static_cast<long long>(lv2_qpc_frequency()), 1000000ull);
        }
        if (!file) return;
        uint64_t clock = host_thread_cpu_clock_self();
        // The columns are the flip number, the counter now, the counter at the last delivered flip
        // completion, this thread's processor time in microseconds and the thread's id.
        std::fprintf(file, "%ld %lld %lld %llu %lu\n", static_cast<long>(flip),
                     static_cast<long long>(lv2_qpc_now()),
                     static_cast<long long>(gcm_last_flip_done_qpc.load()),
                     static_cast<unsigned long long>(host_thread_cpu_time_us(clock)),
                     static_cast<unsigned long>(host_thread_id()));
        host_thread_cpu_clock_release(clock);
        if (++lines % kThreadLogFlush == 0) std::fflush(file);
    }
};
ThreadLog g_thread_log;

void note_queued_flip() {
    GcmState& g = gcm_state;
    uint64_t n = g_guest_flips.fetch_add(1) + 1;
    if (sched_latency_enabled()) sched_latency_event('F', "%ld", static_cast<long>(n));
    g_thread_log.write(n);
    // The write index runs on without wrapping and is reduced only when it picks a stamp, so a
    // reader can also tell from it how many flips were queued.
    uint32_t slot = g.flip_stamp_write.get();
    g.flip_stamps[slot % GCM_FLIP_STAMPS].set(lv2_qpc_now());
    g.flip_stamp_write.set(slot + 1);
}

void flip_count_diag() {
    if (g_flip_count.on()) {
        uint64_t n = g_flips_counted.fetch_add(1) + 1;
        int64_t now = static_cast<int64_t>(gcm_time_ms()), first = -1;
        // The exchange succeeds only while the value is still -1, so when two threads race on the
        // first flip one of them fixes the zero point and both then load the same value.
        g_first_flip_ms.compare_exchange_strong(first, now);
        first = g_first_flip_ms.load();
        if (n <= kFlipCountFirst || n % kFlipCountEvery == 0)
            std::printf("[flip] %llu at %llu ms%c", static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(now - first), '\n');
    }
    static const int64_t bt = gcm_env_number("GCM_FLIP_BT", 0);
    uint64_t n = g_guest_flips.load();
    const PpuContext* ctx = ppu_current_context();
    // Dumps the guest stack for flips within 5 of the chosen number: 100 covers 95 to 105. The 5
    // is added to n instead of taken from bt, which would pass below zero in unsigned arithmetic
    // for a small bt.
    if (bt > 0 && ctx && n + kFlipBtRange >= static_cast<uint64_t>(bt) &&
        n <= static_cast<uint64_t>(bt) + kFlipBtRange) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "flip#%llu", static_cast<unsigned long long>(n));
        diag_guest_stack_dump(ctx, tag);
        diag_bctrl_ring_dump(static_cast<uint32_t>(ctx->tid), tag);
    }
}

void ring_end_log(uint32_t bytes, const char* what) {
    uint32_t n = g_ring_end_count.fetch_add(1) + 1;
    if (n <= kRingEndLogs || n % kRingEndEvery == 0)
        std::printf("[cellGcmSys] frame ended %u bytes before the ring's end: %s (%d so far)\n", bytes, what,
                    static_cast<int>(n));
}

// Called before the flip word is stored, so that a walker which meets the word straight away finds
// the flip already counted. Without vsync_flip nothing is counted, and the tests on queued_flips
// stay out of play.
void count_queued() {
    if (fifo_settings().vsync_flip) gcm_state.queued_flips.v.fetch_add(1);
}

uint32_t context_word(uint32_t context, uint32_t word) {
    return vm_read32(context + word);
}

} // namespace

// The guest copy holds four big-endian words per buffer, in the order offset, pitch, width,
// height. It has to be rewritten whenever the record changes, since the title reads this copy and
// not gcm_state.
void gcm_display_copy_store(uint32_t id) {
    const GcmDisplayBuffer& b = gcm_state.display_buffers[id];
    uint32_t at = gcm_inject(GCM_DISPLAY_COPY + id * GCM_DISPLAY_STRIDE);
    hle_store_be32(at, b.offset.get());
    hle_store_be32(at + 4, b.pitch.get());
    hle_store_be32(at + 8, b.width.get());
    hle_store_be32(at + 12, b.height.get());
}

namespace {

HostEvent* flip_done_event() {
    std::call_once(g_flip_done_made, [] { g_flip_done.store(host_event_create()); });
    return g_flip_done.load();
}

// Nonzero while the title's PUT differs from the walker's own position, which means that there are
// still commands to walk.
int usleep_busy() {
    return vm_read32(gcm_inject(GCM_CONTROL_PUT)) != gcm_state.walker_get.get();
}

// Turns the short sleep of a poll loop into a wait on the flip status, so the title wakes when the
// flip completes and not when its sleep runs out. It returns 1 when the status has changed or the
// wait was made, and 0 when the sleep is of another kind: no WAITING poll before it, or 1000 us
// and longer.
int short_sleep(uint64_t us) {
    if (!t_saw_waiting) return 0;
    // Cleared before the length test, so one poll accounts for one sleep, even a long one.
    t_saw_waiting = false;
    if (us >= kShortSleepUs) return 0;
    GcmState& g = gcm_state;
    if (g.flip_status.get() != GCM_FLIP_WAITING) return 1;
    int64_t start = sched_wait_begin();
    // The wait is bounded at 20 ms, so a completion that does not come cannot hold the title's
    // thread here.
    gcm_wait_change(g.flip_status_wait, g.flip_status, GCM_FLIP_WAITING,
                    std::chrono::milliseconds(kFlipWaitMs));
    sched_wait_end(kWaitKindFlip, start);
    return 1;
}

// Spins on the counter instead of sleeping, which uses processor time as a slower frame would. A
// setting outside 1 to 100000 us turns it off.
void slow_game() {
    static const int64_t us = gcm_env_number("PS3_TEST_SLOW_GAME_US", 0);
    if (us < 1 || us > kSlowGameMaxUs) return;
    if (report_turn(g_slow_said, 1))
        std::printf("[test] %s: +%d us per frame (a slower PC)%c", "PS3_TEST_SLOW_GAME_US",
                    static_cast<int>(us), '\n');
    // Microseconds become counter ticks: at 10 MHz, 500 us is 500 * 10000000 / 1000000 = 5000
    // ticks.
    int64_t end = lv2_qpc_now() + us * lv2_qpc_frequency() / 1000000;
    while (lv2_qpc_now() < end) {
    }
}

} // namespace

std::atomic<int64_t> gcm_last_flip_done_qpc{0};

uint32_t gcm_ring_slack() {
    return env_cached<uint32_t, read_slack>();
}

bool gcm_ring_end_wraps() {
    return g_ring_end.on();
}
bool gcm_ring_wrap_forced() {
    return g_ring_wrap.on();
}

// The walker must have left the first 0x20000 bytes before a wrap may write there, or new words
// would overwrite commands it has yet to read. With io_begin 0x100000, a position of 0x120000
// passes and 0x11FFFC does not. The first comparison keeps the unsigned subtraction from wrapping
// when the walker is below the ring.
bool gcm_walker_past_start(uint32_t io_begin) {
    uint32_t get = gcm_state.walker_get.get();
    return get >= io_begin && get - io_begin >= kWalkerPastStart;
}

void gcm_store_jump(uint32_t at, uint32_t io_begin) {
    hle_store_be32(at, FIFO_JUMP | (io_begin & FIFO_TARGET_MASK));
}

void gcm_set_flip_status(uint32_t value) {
    GcmState& g = gcm_state;
    gcm_store_and_wake(g.flip_status_wait, g.flip_status, value);
}

// `queued` says whether the flip word is already in the ring. The diagnostics run before the
// buffer check, so refused flips show up in the log and the counts too.
uint32_t gcm_make_flip(uint32_t id, uint32_t queued) {
    GcmState& g = gcm_state;
    rsx_guest_flip_log();
    if (queued) note_queued_flip();
    flip_count_diag();
    if (g_flip_dbg.on() && report_turn(g_dbg_make, kFlipDbgMake))
        std::printf("[FLIP] SetFlipCommand(buf=%u) set=%d\n", id,
                    id < GCM_DISPLAY_BUFFERS ? static_cast<int>(g.display_buffer_set[id].get()) : -1);
    if (!valid_buffer(id)) return GCM_ERROR_INVALID_VALUE;
    // A flip outside the ring is handed over here, through the current buffer and flip_pending. A
    // queued flip leaves both alone, because its picture is due only when the walker gets to its
    // word.
    if (!queued) {
        g.current_display_buffer.set(id);
        g.flip_pending.set(1);
        g.flip_request_count.add(1);
        rsx_pacing_stamp(PACING_FLIP_TIME);
        rsx_pacing_add(PACING_FLIPS, 1);
    }
    gcm_set_flip_status(GCM_FLIP_WAITING);
    g.last_flip_time_ns.set(gcm_time_ns());
    // The title's handler is called at once, before the picture is shown, unless GCM_FLIPCB_ONTICK
    // is set.
    if (!g_callback_on_tick.on()) call_flip_handler(0);
    return GCM_OK;
}

// Tries three outcomes in turn: the word at the current position, the word at the ring's start
// behind a jump, or 0 with nothing written. Callers pass the result on to gcm_make_flip as
// `queued`, so a 0 turns into a flip made at call time.
uint32_t gcm_queue_flip_in_ring(uint32_t context, uint32_t id) {
    if (!context || !valid_buffer(id) || !guest_word_ok(uint64_t{context} + GCM_CTX_CURRENT)) return 0;
    uint32_t begin = context_word(context, GCM_CTX_BEGIN), end = context_word(context, GCM_CTX_END),
             cur = context_word(context, GCM_CTX_CURRENT);
    if (!guest_word_ok(cur)) return 0;
    uint32_t io_begin = 0;
    // The walker's position is an IO offset, so a wrap can be judged only when the ring's start
    // has one. An unmapped start rules out wrapping but not a flip placed in the open part of the
    // ring.
    bool begin_mapped = gcm_ea_to_io(begin, &io_begin);
    uint32_t word = FIFO_QUEUED_FLIP | id;
    uint64_t slack = gcm_ring_slack();
    // Step one: the flip word at cur; this close to the end, with the walker well in, the ring
    // wraps behind it.
    auto in_place = [&] {
        count_queued();
        hle_store_be32(cur, word);
        // Wrapping early gives the title a fresh ring instead of leaving it to run into the end.
        // With the end at 0x500000, a flip at 0x4C0000 leaves 0x3FFFC bytes behind it and wraps;
        // one at 0x4BFFFC leaves 0x40000 and does not.
        bool wrap = end - (cur + 4) <= kEarlyWrapRoom && begin_mapped && gcm_walker_past_start(io_begin);
        if (wrap) gcm_store_jump(cur + 4, io_begin);
        hle_store_be32(context + GCM_CTX_CURRENT, wrap ? begin : cur + 4);
        return 1u;
    };
    // Two words are reserved, the flip and a possible jump behind it, plus the slack. With a slack
    // of 4096 and the end at 0x500000, the last position that qualifies is 0x4FEFF8. The sum is
    // made in 64 bits so a position near the top of the address space cannot wrap round and pass.
    if (uint64_t{cur} + 8 + slack <= end) return in_place();
    // Inside the slack the flip can stay in the ring only by wrapping, which needs a current
    // position between begin and end, a mapped and writable start and a walker that is out of the
    // way.
    if (cur >= begin && gcm_ring_end_wraps() && cur <= end && begin_mapped &&
        gcm_walker_past_start(io_begin) && guest_word_ok(begin)) {
        ring_end_log(end - cur, "ring wrapped there, the flip stays in the FIFO");
        // While the flip word and a jump still fit, the flip keeps its place. Otherwise the jump
        // takes that place and the flip becomes the ring's first word, with the title's current
        // position just after it.
        if (uint64_t{cur} + 8 <= end && !gcm_ring_wrap_forced()) return in_place();
        gcm_store_jump(cur, io_begin);
        count_queued();
        hle_store_be32(begin, word);
        hle_store_be32(context + GCM_CTX_CURRENT, begin + 4);
        return 1;
    }
    g_lost_count.fetch_add(1);
    ring_end_log(cur > end ? 0 : end - cur, "flip made at call time, outside the FIFO (one picture is lost)");
    return 0;
}

// ---- display buffers ----

uint32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width,
                                 uint32_t height) {
    std::printf("[cellGcmSys] SetDisplayBuffer(id=%u, offset=0x%X, pitch=%u, %ux%u)\n", id, offset, pitch,
                width, height);
    if (id >= GCM_DISPLAY_BUFFERS) return GCM_ERROR_INVALID_VALUE;
    GcmDisplayBuffer& b = gcm_state.display_buffers[id];
    b.offset.set(offset);
    b.pitch.set(pitch);
    b.width.set(width);
    b.height.set(height);
    // Raised after the fields are filled, because valid_buffer goes by this flag alone.
    gcm_state.display_buffer_set[id].set(1);
    gcm_display_copy_store(id);
    if (rsx_live_draw_enabled()) rsx_ld_set_display_buffer(id, 0, offset, pitch, width, height);
    return GCM_OK;
}

uint32_t cellGcmOffsetIsDisplay(uint32_t offset) {
    for (uint32_t i = 0; i < GCM_DISPLAY_BUFFERS; i++)
        if (gcm_state.display_buffer_set[i].get() && gcm_state.display_buffers[i].offset.get() == offset)
            return 1;
    return 0;
}

uint32_t cellGcm_display_buffer_count() {
    uint32_t n = 0;
    for (const GcmU32& set : gcm_state.display_buffer_set)
        n += set.get() ? 1 : 0;
    return n;
}

uint32_t cellGcmGetCurrentDisplayBufferId() {
    return gcm_state.current_display_buffer.get();
}

// The mask makes the index wrap round the eight buffers, so 9 gives entry 1; it relies on their
// number being a power of two. cellGcmGetDisplayInfo refuses such an index instead.
uint32_t cellGcmGetDisplayBufferByFlipIndex(uint32_t index) {
    return gcm_inject(GCM_DISPLAY_COPY + (index & (GCM_DISPLAY_BUFFERS - 1)) * GCM_DISPLAY_STRIDE);
}

uint32_t cellGcmGetDisplayInfo(uint32_t index) {
    if (index < GCM_DISPLAY_BUFFERS) return cellGcmGetDisplayBufferByFlipIndex(index);
    std::printf("[cellGcmSys] WARNING: GetDisplayInfo index %u out of range\n", index);
    return 0;
}

uint64_t cellGcmGetLastFlipTime() {
    return gcm_state.last_flip_time_ns.get();
}

// ---- flips ----

uint32_t cellGcmSetFlip(uint32_t context, uint32_t id) {
    GcmState& g = gcm_state;
    // The flip goes through the ring only with vsync_flip on and on the title's own context, since
    // the PUT moved below belongs to that ring. In the other cases, or when the ring has no place,
    // it is made at once.
    if (!context || !fifo_settings().vsync_flip || context != g.context_addr.get() ||
        !gcm_queue_flip_in_ring(context, id))
        return gcm_make_flip(id, 0);
    uint32_t io = 0;
    // PUT is moved past the flip word before the kick, so that the woken walker has the word
    // within its reach.
    if (gcm_ea_to_io(context_word(context, GCM_CTX_CURRENT), &io))
        hle_store_be32(gcm_inject(GCM_CONTROL_PUT), io);
    g.kick_qpc.set(lv2_qpc_now());
    gcm_kick();
    return gcm_make_flip(id, 1);
}

uint32_t _cellGcmSetFlipCommand(uint32_t context, uint32_t id) {
    // Unlike cellGcmSetFlip, this neither moves PUT nor kicks: the walker reaches the word once
    // the title itself submits that part of the ring.
    return gcm_make_flip(id, gcm_queue_flip_in_ring(context, id));
}

uint32_t cellGcmSetFlipCommand(uint32_t id) {
    return gcm_make_flip(id, 0);
}

uint32_t cellGcmSetFlipImmediate(uint32_t id) {
    std::printf("[cellGcmSys] SetFlipImmediate(bufferId=%u)\n", id);
    return gcm_make_flip(id, 0);
}

uint32_t cellGcmSetFlipCommandWithWaitLabel(uint32_t id, uint32_t label, uint32_t value) {
    if (label >= GCM_LABEL_COUNT) return GCM_ERROR_INVALID_VALUE;
    hle_store_be32(cellGcmGetLabelAddress(label), value);
    return gcm_make_flip(id, 0);
}

// Reports the flip as DONE at once and leaves flip_pending alone, so no completion through the
// pump is due. The context is not used.
uint32_t cellGcmSetPrepareFlip(uint32_t, uint32_t id) {
    GcmState& g = gcm_state;
    if (!valid_buffer(id)) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] SetPrepareFlip(bufferId=%u)\n", id);
    g.current_display_buffer.set(id);
    gcm_set_flip_status(GCM_FLIP_DONE);
    g.flip_request_count.add(1);
    g.last_flip_time_ns.set(gcm_time_ns());
    if (!g_callback_on_tick.on()) call_flip_handler(0);
    return GCM_OK;
}

void cellGcmSetFlipMode(uint32_t mode) {
    std::printf("[cellGcmSys] SetFlipMode(mode=%u)\n", mode);
}

void cellGcmSetFlipStatus(uint32_t value) {
    gcm_set_flip_status(value);
}

void cellGcmResetFlipStatus() {
    // The test delay comes before the status changes, so it lengthens the frame as the title's own
    // work would.
    slow_game();
    rsx_pacing_stamp(PACING_FLIP_RESET);
    if (g_flip_dbg.on() && report_turn(g_dbg_reset, kFlipDbgReset))
        std::printf("[FLIP] ResetFlipStatus%c", '\n');
    gcm_set_flip_status(GCM_FLIP_WAITING);
}

uint32_t cellGcmGetFlipStatus() {
    std::call_once(g_hooks_installed, [] { gcm_usleep_busy_hook = usleep_busy; });
    uint32_t status = gcm_state.flip_status.get();
    if (g_flip_wait.on()) {
        std::call_once(g_wait_hook_installed, [] { gcm_short_sleep_hook = short_sleep; });
        // Written on each poll, so a poll that sees DONE also withdraws the mark of an earlier
        // one.
        t_saw_waiting = status == GCM_FLIP_WAITING;
    }
    if (g_flip_dbg.on() && report_turn(g_dbg_get, kFlipDbgGet))
        std::printf("[FLIP] GetFlipStatus -> %u (0=DONE 1=WAITING)%c", status, '\n');
    return status;
}

// Withdraws this thread's mark, so that its next short sleep is not turned into a flip wait.
void cellGcm_flip_poll_plain() {
    t_saw_waiting = false;
}

void cellGcmSetWaitFlip() {
    GcmState& g = gcm_state;
    // Flips still in the ring are paced by the walker and the ticker, so the call returns at once
    // and leaves the status as it is.
    if (fifo_settings().vsync_flip && g.queued_flips.get() > 0) return;
    static const bool on_event = flip_wait_on_sched();
    if (on_event) {
        HostEvent* done = flip_done_event();
        int64_t start = sched_wait_begin();
        // The status is read again after each 2 ms slice, so a signal that was missed or left over
        // from an earlier flip costs at most about one slice. After 32 slices, 64 ms, the wait
        // gives up.
        for (uint32_t waited = 0; g.flip_status.get() == GCM_FLIP_WAITING && waited < kWaitFlipMaxMs;
             waited += kWaitFlipSliceMs)
            host_event_wait(done, kWaitFlipSliceMs);
        sched_wait_end(kWaitKindFlip, start);
    } else {
        for (uint32_t i = 0; g.flip_status.get() == GCM_FLIP_WAITING && i < kWaitFlipPolls; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Also reached when the wait ran out, so a lost completion does not leave the title with a
    // status stuck at WAITING.
    gcm_set_flip_status(GCM_FLIP_DONE);
}

// ---- the ticker's side ----

uint32_t cellGcm_flip_request_count() {
    return gcm_state.flip_request_count.get();
}
uint32_t cellGcm_lat_walk_seq() {
    return gcm_state.lat_walk_seq.get();
}
void cellGcm_note_presented() {
    gcm_state.presented_seq.set(gcm_state.lat_walk_seq.get());
}
uint32_t cellGcm_take_flip_pending() {
    // The exchange reads and clears in one step, so a pending flip is taken once.
    return gcm_state.flip_pending.exchange(0);
}

// Takes the pending flip only when GET has caught up with PUT, so the picture is not shown before
// the commands submitted for it have been walked.
uint32_t cellGcm_take_flip_pending_synced() {
    GcmState& g = gcm_state;
    if (!g.flip_pending.get() ||
        vm_read32(gcm_inject(GCM_CONTROL_PUT)) != vm_read32(gcm_inject(GCM_CONTROL_GET)))
        return 0;
    g.flip_pending.set(0);
    return 1;
}

uint32_t cellGcm_flip_held() {
    return gcm_state.flip_held.get();
}

// True while a flip is held and the walk sequence still equals the one noted by
// cellGcm_note_presented, so a newer walk makes it false again.
uint32_t cellGcm_xlat_presented() {
    return gcm_state.flip_held.get() && gcm_state.presented_seq.get() == gcm_state.lat_walk_seq.get() ? 1 : 0;
}

int32_t cellGcm_flip_presented() {
    GcmState& g = gcm_state;
    // Clearing the held flag decides who counts the flip down: a second call for the same flip
    // returns 0 and leaves the count alone.
    if (!g.flip_held.exchange(0)) return 0;
    int32_t left = g.queued_flips.v.fetch_sub(1) - 1;
    // The rescue in cellGcmTickFlip may have set the count to 0 already, which makes `left` -1
    // here. The exchange puts 0 back only if the count is still -1, so a flip queued in between is
    // not wiped out. The caller still gets the -1.
    if (left < 0) g.queued_flips.v.compare_exchange_strong(left, 0);
    return left;
}

void cellGcmTickFlip() {
    GcmState& g = gcm_state;
    bool vsync = fifo_settings().vsync_flip;
    if (vsync && g.queued_flips.get() > 0 && !g.flip_held.get()) {
        // Counts vblanks in a row with a flip queued but none held by the walker. A tick that
        // finds a held flip or an empty queue starts the count over; at 60 the flip is taken as
        // unreachable.
        if (++g_stale_vblanks >= kRescueVblanks) {
            if (report_turn(g_rescue_logs, kRescueLogs)) {
                uint32_t context = g.context_addr.get(),
                         cur = context ? context_word(context, GCM_CTX_CURRENT) : 0, io = 0;
                bool mapped = cur && gcm_ea_to_io(cur, &io);
                std::printf(
                    "[cellGcmSys] queued flip never reached by the FIFO walker (get=0x%08X put=0x%08X "
                    "cur=0x%08X io 0x%08X) -- completing it%c",
                    g.walker_get.get(), vm_read32(gcm_inject(GCM_CONTROL_PUT)), cur,
                    mapped ? io : 0xFFFFFFFFu, '\n');
            }
            // With the count at 0 the test below passes in this same tick, so a title waiting on
            // the lost flip is released without a further vblank.
            g.queued_flips.set(0);
            g_stale_vblanks = 0;
        }
    } else {
        g_stale_vblanks = 0;
    }
    // With vsync_flip the completion waits until the queue is empty; without it a WAITING status
    // is enough. The flag is raised before the pump is called so that the pump finds its work.
    if (g.flip_status.get() == GCM_FLIP_WAITING && (!vsync || g.queued_flips.get() <= 0)) {
        g.pump_flags.v.fetch_or(GCM_PUMP_FLIP);
        gcm_pump_wanted();
    }
}

void gcm_flip_done_signal() {
    host_event_set(flip_done_event());
}
