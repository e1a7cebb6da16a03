// The game's frame loop as the console runs it: a vsync thread keeps the 59.94 Hz beat against the
// console's clock and posts the frame semaphore; the main loop waits on that semaphore every
// frame, hands the frame's work to worker threads through an event port, waits for them on a
// lightweight condition of the system library and polls the round clock, a one-second kernel
// timer. The workers add up under a spinlock and count under the lightweight mutex; each first runs
// the once-only set-up. Each frame's graphics go to the RSX first.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/core/memory/ppu_resv.h"
#include "title/game/draw_passes.h"
#include "title/game/functions.h"
#include "title/game/gcm.h"
#include "title/game/keyread.h"
#include "title/game/spurs.h"
#include "title/game/system.h"
#include "title/game/title_costumes.h"
#include "title/game/title_fight.h"
#include "title/game/title_fighters.h"
#include "title/game/title_movie.h"
#include "title/game/title_jobs.h"
#include "title/game/title_sync.h"
#include "title/game/title_menus.h"
#include "title/game/title_practice.h"
#include "title/game/title_reader.h"
#include "title/game/title_versus.h"

namespace title {

namespace {

constexpr uint64_t kQuit = 0xFFFFFFFF;
constexpr uint32_t kThreadStack = 0x10000;

uint32_t game_word_address(GameWord w) {
    return kGameState + 4 * w;
}
uint32_t game_word(GameWord w) {
    return vm_read32(game_word_address(w));
}
void set_game_word(GameWord w, uint32_t v) {
    vm_write32(game_word_address(w), v);
}

// The system library's lightweight locks, by NID, on records in the game's words.
uint32_t library(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}
void lock(PpuContext* ctx) {
    library(ctx, "sys_lwmutex_lock", {game_word_address(GW_LWMUTEX), 0});
}
void unlock(PpuContext* ctx) {
    library(ctx, "sys_lwmutex_unlock", {game_word_address(GW_LWMUTEX)});
}

// The event in r4..r7 after a receive: {source, data1, data2, data3}.
uint64_t receive(PpuContext* ctx, uint32_t queue, uint64_t* data2) {
    system_call(ctx, SC_EVENT_QUEUE_RECEIVE, {queue, 0, 0});
    *data2 = ctx->gpr[6];
    return ctx->gpr[5];
}

// Starts a joinable guest thread at `opd` with `arg`; answers its id.
uint64_t start_thread(PpuContext* ctx, int n, uint32_t opd, uint64_t arg, const char* name) {
    uint32_t params = game_word_address(GW_THREAD_PARAMS) + 8 * n;
    uint32_t id_out = game_word_address(GW_THREAD_IDS) + 8 * n;
    uint32_t name_at = game_word_address(GW_NAMES) + 16 * n;
    vm_write32(params, opd);
    vm_write32(params + 4, 0);
    write_guest_bytes(name_at, name, static_cast<uint32_t>(std::strlen(name)) + 1); // with its terminator
    system_call(ctx, SC_PPU_THREAD_CREATE, {id_out, params, arg, 0, 1000, kThreadStack, 1, name_at});
    uint64_t id = vm_read64(id_out);
    system_call(ctx, SC_PPU_THREAD_START, {id});
    return id;
}

void join(PpuContext* ctx, uint64_t id) {
    uint32_t status = game_word_address(GW_TIME);
    system_call(ctx, SC_PPU_THREAD_JOIN, {id, status});
}

void create_objects(PpuContext* ctx) {
    create(ctx, SC_SEMAPHORE_CREATE, kFrameSemaphoreWord, {0, 0, 4});
    uint32_t clock = create(ctx, SC_EVENT_QUEUE_CREATE, game_word_address(GW_CLOCK_QUEUE), {0, 0x7153, 32});
    uint32_t work = create(ctx, SC_EVENT_QUEUE_CREATE, game_word_address(GW_WORK_QUEUE), {0, 0x7155, 64});
    uint32_t work_port = create(ctx, SC_EVENT_PORT_CREATE, game_word_address(GW_WORK_PORT), {1, 0xC0DE});
    system_call(ctx, SC_EVENT_PORT_CONNECT, {work_port, work});
    library(ctx, "sys_lwmutex_create", {game_word_address(GW_LWMUTEX), 0});
    library(ctx, "sys_lwcond_create", {game_word_address(GW_LWCOND), game_word_address(GW_LWMUTEX), 0});
    library(ctx, "sys_spinlock_initialize", {game_word_address(GW_SPINLOCK)});
    for (GameWord w : {GW_ONCE, GW_ONCE_NESTED, GW_ONCE_RUNS, GW_NESTED_RUNS})
        set_game_word(w, 0);
    uint32_t timer = create(ctx, SC_TIMER_CREATE, game_word_address(GW_TIMER), {});
    system_call(ctx, SC_TIMER_CONNECT_QUEUE, {timer, clock, 0x7153, 0});
    set_game_word(GW_WORK_DONE, 0);
    set_game_word(GW_WORK_TOTAL, 0);
    set_game_word(GW_STOP, 0);
}

void destroy_objects(PpuContext* ctx) {
    system_call(ctx, SC_TIMER_DESTROY, {game_word(GW_TIMER)});
    library(ctx, "sys_lwcond_destroy", {game_word_address(GW_LWCOND)});
    library(ctx, "sys_lwmutex_destroy", {game_word_address(GW_LWMUTEX)});
    system_call(ctx, SC_EVENT_PORT_DESTROY, {game_word(GW_WORK_PORT)});
    system_call(ctx, SC_EVENT_QUEUE_DESTROY, {game_word(GW_WORK_QUEUE), 0});
    system_call(ctx, SC_EVENT_QUEUE_DESTROY, {game_word(GW_CLOCK_QUEUE), 0});
    system_call(ctx, SC_SEMAPHORE_DESTROY, {vm_read32(kFrameSemaphoreWord)});
    // Its id may be taken again by a later semaphore, whose waits are no frame boundaries.
    vm_write32(kFrameSemaphoreWord, 0);
}

// The item onto the statistics line the SPUs also update: lwarx (the reservation, noted with its
// line) and stwcx. until the store holds.
void add_to_statistics_line(PpuContext* ctx, uint32_t value) {
    uint32_t at = kSpuStatsLine + SQ_WORK;
    for (;;) {
        ctx->reservation = at;
        ppu_resv_line_note(at);
        uint32_t loaded = vm_read32(at);
        if (ppu_stwcx32(at, loaded, loaded + value)) return;
    }
}

uint32_t work_value(uint32_t frame, uint32_t item) {
    return frame * 8 + item + 1;
}

// Busy on the main thread, as a frame whose game logic runs long.
void work_for(PpuContext* ctx, uint64_t us) {
    uint64_t until = now_us(ctx) + us;
    while (now_us(ctx) < until) {
    }
}

// One frame: hand out the work items, then sleep on the condition until all are done.
void run_frame(PpuContext* ctx, uint32_t frame) {
    for (uint32_t item = 0; item < kWorkPerFrame; item++) {
        vm_write32(kSpuMixTallies + MT_WORK, vm_read32(kSpuMixTallies + MT_WORK) + work_value(frame, item));
        system_call(ctx, SC_EVENT_PORT_SEND, {game_word(GW_WORK_PORT), frame, work_value(frame, item), 0});
    }
    lock(ctx);
    while (game_word(GW_WORK_DONE) < kWorkPerFrame)
        library(ctx, "sys_lwcond_wait", {game_word_address(GW_LWCOND), 0});
    set_game_word(GW_WORK_DONE, 0);
    unlock(ctx);
}

// Training mode is read every frame; the first frame that finds it on says so.
void note_training(PpuContext* ctx, uint32_t frame) {
    if (!game_word(GW_TRAINING)) return;
    uint32_t seen = result_word(RES_TRAINING_FRAMES);
    set_result(RES_TRAINING_FRAMES, seen + 1);
    if (seen) return;
    char line[64];
    std::snprintf(line, sizeof line, "Lantern Clash: training mode forced on at frame %u\n", frame);
    console_print(ctx, line);
}

// Ticks of the round clock since the last poll, without waiting.
uint32_t poll_round_clock(PpuContext* ctx) {
    uint32_t count = kRoundClockCount;
    system_call(ctx, SC_EVENT_QUEUE_TRY_RECEIVE, {game_word(GW_CLOCK_QUEUE), 0, 32, count});
    return vm_read32(count);
}

// The flips, the loop's time and the display's vblanks over the frames against the frame count and
// the clock: a vblank every period, give or take the slack at either end of the run.
void check_display_pace(uint32_t passes, uint32_t shown, uint64_t elapsed, uint32_t vblanks,
                        uint64_t vblank_span) {
    set_result(RES_GCM_VBLANKS, vblanks);
    uint32_t flips = result_word(RES_GCM_FLIPS);
    set_result(RES_PACE_FLIPS, flips >= shown && flips <= passes);
    // Only the game's frames are paced: a re-simulated pass runs at once.
    set_result(RES_PACE_ELAPSED, shown < 2 || elapsed >= uint64_t{shown - 1} * fight_frame_period_us());
    uint64_t period = fight_frame_period_us(), expected = (vblank_span + period / 2) / period;
    set_result(RES_PACE_VBLANKS, vblanks + kVblankSlack >= expected && vblanks <= expected + kVblankSlack);
}

} // namespace

// Posts the frame semaphore once a period, each beat due a whole period after the last one (a late
// beat does not move the ones after it).
void f_vsync_thread(PpuContext* ctx) {
    uint64_t period = fight_frame_period_us();
    uint64_t due = now_us(ctx) + period;
    while (!game_word(GW_STOP)) {
        uint64_t now = now_us(ctx);
        if (due > now) system_call(ctx, SC_TIMER_USLEEP, {due - now});
        due += period;
        library_call(ctx, NID_cellSysutilCheckCallback); // the pending graphics handlers run here too
        keyread_beat(ctx);
        system_call(ctx, SC_SEMAPHORE_POST, {vm_read32(kFrameSemaphoreWord), 1});
    }
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

// Runs the once-only set-up, then adds up the work items it receives; the last item of a frame
// wakes the main loop.
void f_worker_thread(PpuContext* ctx) {
    library(ctx, "sys_ppu_thread_once", {game_word_address(GW_ONCE), kOpdOnceInit});
    uint64_t value, frame;
    while ((frame = receive(ctx, game_word(GW_WORK_QUEUE), &value)) != kQuit) {
        library(ctx, "sys_spinlock_lock", {game_word_address(GW_SPINLOCK)});
        set_game_word(GW_WORK_TOTAL, game_word(GW_WORK_TOTAL) + static_cast<uint32_t>(value));
        library(ctx, "sys_spinlock_unlock", {game_word_address(GW_SPINLOCK)});
        add_to_statistics_line(ctx, static_cast<uint32_t>(value));
        draw_passes_worker(ctx);
        lock(ctx);
        set_game_word(GW_WORK_DONE, game_word(GW_WORK_DONE) + 1);
        title_sync_worker(ctx, low(frame), low(value), game_word(GW_WORK_DONE) == kWorkPerFrame);
        if (game_word(GW_WORK_DONE) == kWorkPerFrame)
            library(ctx, "sys_lwcond_signal", {game_word_address(GW_LWCOND)});
        unlock(ctx);
    }
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

bool run_frame_loop(PpuContext* ctx, int frames, uint32_t slow_every) {
    create_objects(ctx);
    keyread_begin(ctx);
    title_sync_begin(ctx);
    movie_begin(ctx);
    vm_write32(kSceneWord, kSceneMatch);
    vm_write32(kScenePointer, kSceneWord);
    // Before the vsync thread reads the clock for its first beat, so that every beat lies a whole
    // number of periods after this, however long the threads take to start.
    uint64_t start = now_us(ctx);
    uint64_t threads[1 + kWorkers];
    threads[0] = start_thread(ctx, 0, kOpdVsyncThread, 0, "vsync");
    for (int w = 0; w < kWorkers; w++)
        threads[1 + w] = start_thread(ctx, 1 + w, kOpdWorkerThread, w, "worker");
    system_call(ctx, SC_TIMER_START, {game_word(GW_TIMER), 0, kRoundClockPeriodUs});
    bool mix_started = spu_mixer_begin(ctx), mix_ok = mix_started;
    bool fighters_started = fighters_begin(ctx), fighters_ok = fighters_started;
    audio_begin(ctx);
    bool spurs_started = spurs_begin(ctx), spurs_ok = spurs_started;
    bool jobs_started = spurs_started && jobs_begin(ctx), jobs_ok = jobs_started;
    set_result(RES_INPUT_OK, input_checks(ctx) && keyread_pads_ready(ctx));
    pad_fighters_begin();
    fight_begin(ctx);
    tools_begin();
    versus_begin();
    menus_begin();
    sound_begin(ctx);
    reader_begin(ctx);
    draw_passes_begin();
    title_costumes_begin(ctx);
    practice_stage_begin(ctx);

    // `ran` counts the loop's passes, one flip each. The game's frame is in the state: a restore (a
    // rollback, a practice reset) brings an earlier one back and the frames after it run again. What
    // no restore rewinds (the display, the SPUs, SPURS) counts passes; the game's own tallies count
    // the frames that remain.
    uint32_t ran = 0, seconds = 0, first_vblank = 0, newest = 0;
    uint64_t first_frame = 0;
    set_game_word(GW_LOOP_FRAME, 0);
    while (game_word(GW_LOOP_FRAME) < static_cast<uint32_t>(frames)) {
        if (kernel_result(system_call(ctx, SC_SEMAPHORE_WAIT, {vm_read32(kFrameSemaphoreWord), 0})) != 0)
            break;
        // Read after the wait: a rollback restores the state there, and the frames after the
        // restored one run again.
        uint32_t frame = game_word(GW_LOOP_FRAME) + 1, pass = ran + 1;
        set_game_word(GW_LOOP_FRAME, frame);
        menus_clock_tick();
        // The vblanks count from the first frame that finds the display settled: its window may
        // still be opening when the loop starts, and its first vblanks may come in a burst.
        if (!first_vblank && gcm_vblank_seen(ctx) >= kVblankSettle) {
            first_vblank = gcm_next_vblank(ctx);
            first_frame = now_us(ctx);
        }
        keyread_frame(ctx, frame);
        pad_fighters_frame();
        fight_frame(ctx, frame);
        tools_frame(ctx);
        sound_frame(ctx, frame);
        draw_passes_frame(ctx);
        versus_evaluate_commands(ctx, frame);
        if (slow_every && frame % slow_every == 0) work_for(ctx, kSlowFrameWorkUs);
        movie_frame(ctx);
        // The display numbers its frames by the pass.
        gcm_frame(ctx, pass, frame <= newest);
        newest = std::max(newest, frame);
        run_frame(ctx, frame);
        mix_ok = mix_ok && spu_mixer_frame(ctx, pass);
        if (mix_ok) audio_frame(ctx, pass);
        fighters_ok = fighters_ok && fighters_frame(ctx, frame);
        spurs_ok = spurs_ok && spurs_frame(ctx, pass);
        jobs_ok = jobs_ok && jobs_frame(ctx, pass);
        title_sync_frame(ctx, frame, pass);
        seconds += poll_round_clock(ctx);
        note_training(ctx, frame);
        keyread_let_go(ctx);
        ran++;
    }
    keyread_end(ctx);
    sound_end(ctx);
    reader_end(ctx);
    draw_passes_end(ctx);
    vm_write32(kSceneWord, 0);
    uint32_t vblanks = first_vblank ? gcm_next_vblank(ctx) - first_vblank : 0;
    uint64_t end = now_us(ctx), elapsed = end - start;
    gcm_finish(ctx, ran, game_word(GW_LOOP_FRAME));
    set_result(RES_AUDIO_OK, audio_end(ctx));
    pad_fighters_end(ctx);
    versus_end(ctx);
    practice_stage_end(ctx);
    set_result(RES_SPU_MIX_OK, mix_ok);
    set_result(RES_SPU_GROUP_END_OK, mix_started && spu_mixer_end(ctx, ran, mix_ok));
    uint32_t game_frames = game_word(GW_LOOP_FRAME);
    set_result(RES_FIGHTER_AI_OK, fighters_started && fighters_end(ctx, game_frames, fighters_ok));
    set_result(RES_SPURS_JOBS_OK, jobs_started && jobs_end(ctx, ran, game_frames, jobs_ok));
    set_result(RES_SPURS_OK, spurs_started && spurs_end(ctx, ran, spurs_ok));
    check_display_pace(ran, game_frames, elapsed, vblanks, first_vblank ? end - first_frame : 0);

    system_call(ctx, SC_TIMER_STOP, {game_word(GW_TIMER)});
    set_game_word(GW_STOP, 1);
    for (int w = 0; w < kWorkers; w++)
        system_call(ctx, SC_EVENT_PORT_SEND, {game_word(GW_WORK_PORT), kQuit, 0, 0});
    for (uint64_t id : threads)
        join(ctx, id);
    title_sync_end(ctx, game_frames);
    uint32_t total = game_word(GW_WORK_TOTAL);
    destroy_objects(ctx);

    uint32_t expected = 0;
    for (uint32_t f = 1; f <= game_frames; f++)
        for (uint32_t item = 0; item < kWorkPerFrame; item++)
            expected += work_value(f, item);
    set_result(RES_SPU_STATS_OK, spu_stats_exact(ran));
    set_result(RES_FRAMES, ran);
    set_result(RES_WORK_TOTAL, total);
    set_result(RES_ELAPSED_MS, static_cast<uint32_t>(elapsed / 1000));
    set_result(RES_SECONDS, seconds);
    set_result(RES_ONCE_RUNS, game_word(GW_ONCE_RUNS));
    set_result(RES_NESTED_ONCE_RUNS, game_word(GW_NESTED_RUNS));
    // Neither beat may run faster than the clock: frame N comes no sooner than N periods after the
    // start (one period is left as slack for a sleep that wakes a little early); the round clock
    // ticks at most once a second.
    bool paced = game_frames < 2 || elapsed >= uint64_t{game_frames - 1} * fight_frame_period_us();
    bool clock_ok = seconds <= elapsed / kRoundClockPeriodUs + 1;
    return game_frames == static_cast<uint32_t>(frames) && ran >= game_frames && total == expected && paced &&
           clock_ok;
}

} // namespace title
