// The entry function and what it calls on the way: arguments, TLS, direct calls, calls through a
// fighter's descriptor table and a chain of tail calls.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/title_stubs.h"
#include "title/game/title_jingle.h"
#include "title/game/title_movie.h"
#include "title/game/title_flash.h"
#include "title/game/title_trophy.h"
#include "title/game/title_menus.h"
#include "title/game/title_control.h"
#include "title/game/title_practice.h"
#include "title/game/title_reader.h"
#include "title/game/title_versus.h"
#include "title/game/gcm.h"
#include "title/game/gcm_monitor.h"
#include "title/game/gcm_post.h"
#include "title/game/keyread.h"
#include "title/game/system.h"

namespace title {

namespace {


void append_combo_step(uint32_t step) {
    set_result(RES_COMBO, result_word(RES_COMBO) << 4 | step);
}

// The fighter's virtual method `n`: this = the record, the descriptor from its class table.
void call_fighter_method(PpuContext* ctx, uint32_t fighter, uint32_t n, uint32_t arg) {
    uint32_t vtable = vm_read32(fighter);
    ctx->gpr[3] = fighter;
    ctx->gpr[4] = arg;
    call_through_opd(ctx, vm_read32(vtable + 4 * n));
}

// What a correct run leaves in the results block.
struct Check {
    ResultWord word;
    uint32_t expected;
};
constexpr Check kChecks[] = {
    {RES_STACK_OK, 1},
    {RES_TOC, kToc},
    {RES_TLS_SEED, kTlsSeed},
    {RES_STRIKE_HP, kFighterHp - 120},
    {RES_GUARD_HP, kFighterHp - 120 - 30},
    {RES_COMBO, 0x123},
    {RES_PID, 1001},
    {RES_SDK, kSdkVersion},
    {RES_FRAME_LOOP_OK, 1},
    {RES_GCM_SETUP, 1},
    {RES_GCM_FIFO_LABEL, 1},
    {RES_GCM_BACKEND_LABEL, 1},
    {RES_GCM_REPORTS, 1},
    {RES_GCM_STAMPS, 1},
    {RES_GCM_CAUGHT_UP, 1},
    {RES_GCM_WRAPS_FOLLOWED, 1},
    {RES_FIGHTER_POOL, kFighterPool},
    {RES_MEMORY_OK, 1},
    {RES_TLS_BLOCK, 1},
    {RES_HEAP_OK, 1},
    {RES_STRINGS_OK, 1},
    {RES_FORMAT_OK, 1},
    {RES_ONCE_RUNS, 1},
    {RES_NESTED_ONCE_RUNS, 1},
    {RES_GCM_DISPLAY_OK, 1},
    {RES_SPU_MIX_OK, 1},
    {RES_SPU_GROUP_END_OK, 1},
    {RES_SPU_TABLE_OK, 1},
    {RES_SPU_RAW_OK, 1},
    {RES_SPU_STATS_OK, 1},
    {RES_PACE_FLIPS, 1},
    {RES_PACE_ELAPSED, 1},
    {RES_LOBBY_OK, 1},
    {RES_FIGHTER_AI_OK, 1},
    {RES_FILES_OK, 1},
    {RES_SAVE_OK, 1},
    {RES_PRX_OK, 1},
    {RES_ROSTER_FIGHTERS, kRosterCount},
    {RES_SPU_INTERP_OK, 1},
    {RES_GCM_SCENE_OK, 1},
    {RES_AUDIO_OUT_OK, 1},
    {RES_AUDIO_OK, 1},
    {RES_SPURS_OK, 1},
    {RES_INPUT_OK, 1},
    {RES_SPURS_JOBS_OK, 1},
    {RES_KEYREAD_STEPS_OK, 1},
    {RES_FRAME_LOCK_OK, 1},
    {RES_KEYREAD_ENDED, 1},
    {RES_NP_OK, 1},
    {RES_STAGE_IMAGE_OK, 1},
    {RES_SYNC_OK, 1},
    {RES_STUBS_OK, 1},
    {RES_MEDIA_OK, 1},
    {RES_FONTS_OK, 1},
    {RES_TROPHY_OK, 1},
    {RES_VERSUS_OK, 1},
    {RES_MOVIE_OK, 1},
    // RES_PACE_VBLANKS is recorded, not checked: a busy machine may starve the display's ticker,
    // and then its count falls behind the clock, as it should.
};

uint32_t first_failed_check() {
    for (uint32_t i = 0; i < sizeof kChecks / sizeof kChecks[0]; i++)
        if (result_word(kChecks[i].word) != kChecks[i].expected) return i + 1;
    return 0;
}

// The guest's own options in argv[1..]: "return" ends by returning from the entry function instead
// of exiting the process, "exit=N" asks for exit status N, "frames=N" for N frames of the loop,
// "monitor" adds the monitor frame's portrait, monitor and HUD line to every frame, "scene=post"
// draws the scene off screen and copies it to the display buffer under two HUD panels, "slow=K" makes
// every K-th frame work 40 ms before its flip, "stall=MS" waits up to MS milliseconds before the
// loop (a developer at the debug console ends it
// sooner by setting GW_STALL_RELEASE), "fault=segv|abort|recurse" ends the run after the frame loop
// the way a broken translation would: a write through a null host pointer, the abort signal, or a
// host stack overflow. After the loop, so that the renderer has finished starting: under Wine a
// process ended while one of its threads is still loading a host library dies in the loader.
struct Options {
    bool return_from_entry = false;
    int exit_code = 0;
    int frames = kDefaultFrames;
    uint32_t stall_ms = 0;
    uint32_t slow_every = 0;
    char fault[16] = {};
};

// Read at run time: a pointer the compiler knows to be null would become a trap instruction. The
// sanitizer would stop the store before the hardware does; the run is to see the fault itself.
volatile uintptr_t g_null_pointer = 0;
__attribute__((noinline, no_sanitize_undefined)) void write_through_null() {
    *reinterpret_cast<volatile uint32_t*>(g_null_pointer) = kDoneMark;
}

// Each level keeps a frame of its own: the recursion cannot be turned into a loop. Its bound lies
// far beyond any host stack.
__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint8_t frame[256];
    frame[depth & 255] = static_cast<uint8_t>(depth);
    if (depth == UINT32_MAX) return frame[0];
    return recurse(depth + 1) + frame[(depth * 7) & 255];
}

void fault_now(const char* kind) {
    if (std::strcmp(kind, "segv") == 0) write_through_null();
    if (std::strcmp(kind, "abort") == 0) std::abort();
    if (std::strcmp(kind, "recurse") == 0) recurse(0);
}

// In slices, so that a release from the debug console is seen within one.
void stall(PpuContext* ctx, uint32_t ms) {
    constexpr uint32_t kSliceMs = 100;
    uint32_t release = kGameState + 4 * GW_STALL_RELEASE;
    for (uint32_t waited = 0; waited < ms && !vm_read32(release); waited += kSliceMs)
        system_call(ctx, SC_TIMER_USLEEP, {uint64_t{std::min(kSliceMs, ms - waited)} * 1000});
}

Options read_options(uint32_t argc, uint32_t argv) {
    Options o;
    for (uint32_t i = 1; i < argc; i++) {
        char arg[kPracticeScriptPathBytes];
        read_guest_string(low(vm_read64(argv + 8 * i)), arg, sizeof arg);
        if (std::strcmp(arg, "return") == 0) o.return_from_entry = true;
        if (std::strcmp(arg, "monitor") == 0) gcm_monitor_enable();
        if (std::strcmp(arg, "scene=post") == 0) gcm_post_enable();
        if (std::strncmp(arg, "exit=", 5) == 0) o.exit_code = std::atoi(arg + 5);
        if (std::strncmp(arg, "frames=", 7) == 0) o.frames = std::atoi(arg + 7);
        if (std::strncmp(arg, "stall=", 6) == 0) o.stall_ms = static_cast<uint32_t>(std::atoi(arg + 6));
        audio_options(arg);
        keyread_options(arg);
        draw_passes_options(arg);
        fight_options(arg);
        versus_options(arg);
        menus_options(arg);
        control_options(arg);
        reader_options(arg);
        jingle_options(arg);
        movie_options(arg);
        flash_options(arg);
        practice_options(arg);
        if (std::strncmp(arg, "slow=", 5) == 0) o.slow_every = static_cast<uint32_t>(std::max(0, std::atoi(arg + 5)));
        if (std::strncmp(arg, "fault=", 6) == 0) std::snprintf(o.fault, sizeof o.fault, "%.*s", int(sizeof o.fault - 1), arg + 6);
    }
    return o;
}

// Library and system calls of the boot: the process id, the SDK version, a module load.
void query_system(PpuContext* ctx) {
    set_result(RES_PID, static_cast<uint32_t>(library_call(ctx, NID_sys_process_getpid)));
    uint32_t slot = low(ctx->gpr[1]) + 0x78;
    system_call(ctx, SC_GET_SDK_VERSION, {0, slot});
    set_result(RES_SDK, vm_read32(slot));
    library_call(ctx, NID_cellSysmoduleLoadModule, 0x0001);
}

// this->hp -= r4 / divisor; returns the new hp.
void fighter_hit(PpuContext* ctx, uint32_t divisor) {
    uint32_t self = low(ctx->gpr[3]);
    uint32_t hp = vm_read32(self + 4) - low(ctx->gpr[4]) / divisor;
    vm_write32(self + 4, hp);
    ctx->gpr[3] = hp;
}

} // namespace

// r3 = argc, r4 = argv: the sum of the argument lengths.
void f_sum_args(PpuContext* ctx) {
    uint32_t argc = low(ctx->gpr[3]), argv = low(ctx->gpr[4]), total = 0;
    for (uint32_t i = 0; i < argc; i++) total += guest_strlen(low(vm_read64(argv + 8 * i)));
    ctx->gpr[3] = total;
}

// this->hp -= r4; returns the new hp.
void f_fighter_strike(PpuContext* ctx) { fighter_hit(ctx, 1); }

// this->hp -= r4 / 4 (a guarded hit).
void f_fighter_guard(PpuContext* ctx) { fighter_hit(ctx, 4); }

// Each step of the combo ends in a tail call of the next.
void f_combo_opener(PpuContext* ctx) {
    append_combo_step(1);
    *tail_slot() = f_combo_link;
}
void f_combo_link(PpuContext* ctx) {
    append_combo_step(2);
    *tail_slot() = f_combo_finisher;
}
void f_combo_finisher(PpuContext* ctx) {
    append_combo_step(3);
    ctx->gpr[3] = result_word(RES_COMBO);
}

void f_start(PpuContext* ctx) {
    uint32_t argc = low(ctx->gpr[3]), argv = low(ctx->gpr[4]);
    set_result(RES_TOC, low(ctx->gpr[2]));
    push_frame(ctx, 0x80);
    vm_write32(low(ctx->gpr[1]) + 0x70, argc);
    set_result(RES_STACK_OK, vm_read32(low(ctx->gpr[1]) + 0x70) == argc);
    set_result(RES_ARGC, argc);
    set_result(RES_ARGV0_HEAD, vm_read32(low(vm_read64(argv))));
    set_result(RES_TLS_SEED, vm_read32(low(ctx->gpr[13]) - 0x7000));

    f_sum_args(ctx);
    set_result(RES_SUM_ARGS, low(ctx->gpr[3]));

    call_fighter_method(ctx, kFighter, 0, 120);
    set_result(RES_STRIKE_HP, low(ctx->gpr[3]));
    call_fighter_method(ctx, kFighter, 1, 120);
    set_result(RES_GUARD_HP, low(ctx->gpr[3]));

    call_through_opd(ctx, kOpdCombo);
    ctx->gpr[2] = kToc;

    query_system(ctx);
    title_content_boot(ctx, argc, argv);
    use_files(ctx);
    title_save_record(ctx);
    keep_match_record(ctx);
    use_system_module(ctx);
    set_result(RES_MEMORY_OK, set_up_memory(ctx));
    gcm_start(ctx); // its ring is the block after the pool and the scratch
    use_system_library(ctx);
    title_stub_calls(ctx);
    title_trophy_begin(ctx);
    set_result(RES_LOBBY_OK, play_lobby(ctx));
    set_result(RES_NP_OK, play_np_lobby(ctx, argc, argv));
    set_result(RES_AUDIO_OUT_OK, audio_output_queries(ctx));
    title_video_out(ctx);
    Options options = read_options(argc, argv);
    stall(ctx, options.stall_ms);
    set_result(RES_FRAME_LOOP_OK, run_frame_loop(ctx, options.frames, options.slow_every));
    title_jingle(ctx);
    title_movie(ctx);
    // The frame counter moves in the main draw pass, which a re-simulated frame skips.
    title_trophy_end(ctx, vm_read32(kDrawPassRuns));
    fault_now(options.fault);
    title_save_end(ctx);
    // After the loop, so that the loop's threads keep their ids whatever SPU work comes first.
    set_result(RES_SPU_TABLE_OK, spu_build_voice_table(ctx));
    set_result(RES_SPU_RAW_OK, spu_run_raw(ctx));
    set_result(RES_SPU_INTERP_OK, spu_mix_list_interpreted(ctx, result_word(RES_FRAMES)));
    uint32_t failed = first_failed_check();
    set_result(RES_FAILED, failed);
    set_result(RES_DONE, kDoneMark);
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: fighter hp %u\n", vm_read32(kFighter + 4));
    console_print(ctx, line);
    std::snprintf(line, sizeof line, "Lantern Clash: %u flips, %u vblanks, %u ring wraps\n", result_word(RES_GCM_FLIPS),
                  result_word(RES_GCM_VBLANKS), result_word(RES_GCM_WRAPS));
    console_print(ctx, line);
    if (failed)
        std::snprintf(line, sizeof line, "Lantern Clash: check %u failed (%u frames in %u ms, work %u)\n", failed,
                      result_word(RES_FRAMES), result_word(RES_ELAPSED_MS),
                      result_word(RES_WORK_TOTAL));
    else
        std::snprintf(line, sizeof line, "Lantern Clash: %u frames in %u ms, checks passed\n",
                      result_word(RES_FRAMES), result_word(RES_ELAPSED_MS));
    console_print(ctx, line);

    pop_frame(ctx);
    if (options.return_from_entry) {
        ctx->gpr[3] = 0;
        return;
    }
    library_call(ctx, NID_sys_process_exit, failed ? kFailedCheckExit + failed : options.exit_code);
}

} // namespace title
