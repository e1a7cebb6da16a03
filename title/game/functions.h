#pragma once
// The stand-in's "translated" functions, one per guest function of the image.
#include "title/game/guest_abi.h"
#include "title/game/title_sound.h"
#include "title/title_layout.h"

// The command evaluator's entry, in assembly: a fixed prologue the hooks can detour.
extern "C" void title_command_eval(PpuContext* ctx);

namespace title {

// The results block the title leaves for its checks and its tests.
inline uint32_t result_word(ResultWord w) { return vm_read32(kResults + 4 * w); }
inline void set_result(ResultWord w, uint32_t v) { vm_write32(kResults + 4 * w, v); }

void f_start(PpuContext* ctx);
void f_sum_args(PpuContext* ctx);
void f_fighter_strike(PpuContext* ctx);
void f_fighter_guard(PpuContext* ctx);
void f_combo_opener(PpuContext* ctx);
void f_combo_link(PpuContext* ctx);
void f_combo_finisher(PpuContext* ctx);
void f_vsync_thread(PpuContext* ctx);
void f_worker_thread(PpuContext* ctx);
void f_once_init(PpuContext* ctx);
void f_once_nested(PpuContext* ctx);
void f_flip_handler(PpuContext* ctx);
void f_vblank_handler(PpuContext* ctx);
void f_user_handler(PpuContext* ctx);
void f_spu_intr_thread(PpuContext* ctx);
void f_fighter_ai(PpuContext* ctx);
void f_net_peer(PpuContext* ctx);
void f_stage_loaded(PpuContext* ctx);
void f_audio_thread(PpuContext* ctx);
void f_audio_frame(PpuContext* ctx);
void f_spurs_shutdown_hook(PpuContext* ctx);

// The main loop: `frames` frames paced by the frame semaphore; records its results and answers
// whether every check of it passed.
// slow_every: every so many frames the loop works 40 ms before its flip (0: never).
bool run_frame_loop(PpuContext* ctx, int frames, uint32_t slow_every);
// Takes the fighter pool and the other kernel memory of the boot; true when every answer was right.
bool set_up_memory(PpuContext* ctx);
// The system library's own services before the frame loop: the main thread's TLS, the move list on
// the guest heap, the fighter names and the result line. Each records its result.
void use_system_library(PpuContext* ctx);
// The mixer group: set up and started before the frame loop, fed and checked every frame, ended
// with the frame count after it (stopped instead when a frame went wrong). Each answers whether
// everything it saw was right; the end is for a group that started.
bool spu_mixer_begin(PpuContext* ctx);
bool spu_mixer_frame(PpuContext* ctx, uint32_t frame);
bool spu_mixer_end(PpuContext* ctx, uint32_t frames, bool healthy);
// The statistics line after the run against what the SPUs and workers were asked for: peaks,
// samples, the work items of every pass and the last frame word.
bool spu_stats_exact(uint32_t passes);
// The voice table from the workload program, and the raw SPU's round trip.
bool spu_build_voice_table(PpuContext* ctx);
bool spu_run_raw(PpuContext* ctx);
// The mixer's untranslated copy over the last frames of the translated one; true when both agree.
bool spu_mix_list_interpreted(PpuContext* ctx, uint32_t frames);
// The lobby: offline it finds no opponent; online it plays a loopback match with a second thread.
// Answers whether every answer it saw was right.
bool play_lobby(PpuContext* ctx);
// The NP lobby: offline it finds NP off; online (NP configured) a quick match, a round-trip time, a
// score and its rank; with "news=PORT" a news fetch from 127.0.0.1. Answers whether all was right.
bool play_np_lobby(PpuContext* ctx, uint32_t argc, uint32_t argv);
void f_np_gui_handler(PpuContext* ctx);
void f_np_ctx_handler(PpuContext* ctx);
// The trophy set's status callback: counts the statuses it was called with.
void f_trophy_status(PpuContext* ctx);
// The fighters' AI: two fibers the loop switches to every frame, whose moves come through a pipe.
// Each answers whether everything it saw was right.
bool fighters_begin(PpuContext* ctx);
bool fighters_frame(PpuContext* ctx, uint32_t frame);
bool fighters_end(PpuContext* ctx, uint32_t frames, bool healthy);
// The boot's file steps: the roster and the stage from the disc, the match record on the hard disk,
// and a system module's life. Each records its result.
void use_files(PpuContext* ctx);
void keep_match_record(PpuContext* ctx);
// Sound: the output queries (a check of their own), then the ports and the audio thread around the
// frame loop, fed one SPU mix a frame. The options come from argv ("audio=2|8|2+8|off",
// "audio_late=N"); the end answers whether every check of the sound passed.
bool audio_output_queries(PpuContext* ctx);
void audio_options(const char* arg);
void audio_begin(PpuContext* ctx);
void audio_frame(PpuContext* ctx, uint32_t frame);
bool audio_end(PpuContext* ctx);
void use_system_module(PpuContext* ctx);

} // namespace title

#include "title/game/draw_passes.h"
#include "title/game/keyread.h"
#include "title/game/press_line.h"
#include "title/game/title_control.h"
#include "title/game/title_fight.h"
#include "title/game/title_menus.h"
#include "title/game/title_movie.h"
#include "title/game/title_reader.h"
#include "title/game/title_save.h"
#include "title/game/title_tools.h"
#include "title/game/title_versus.h"

#define TITLE_FUNCTIONS(X)                                                                                   \
    X(title::FN_START, title::f_start)                                                                       \
    X(title::FN_SUM_ARGS, title::f_sum_args)                                                                 \
    X(title::FN_FIGHTER_STRIKE, title::f_fighter_strike)                                                     \
    X(title::FN_FIGHTER_GUARD, title::f_fighter_guard)                                                       \
    X(title::FN_COMBO_OPENER, title::f_combo_opener)                                                         \
    X(title::FN_COMBO_LINK, title::f_combo_link)                                                             \
    X(title::FN_COMBO_FINISHER, title::f_combo_finisher)                                                     \
    X(title::FN_VSYNC_THREAD, title::f_vsync_thread)                                                         \
    X(title::FN_WORKER_THREAD, title::f_worker_thread)                                                       \
    X(title::FN_ONCE_INIT, title::f_once_init)                                                               \
    X(title::FN_ONCE_NESTED, title::f_once_nested)                                                           \
    X(title::FN_FLIP_HANDLER, title::f_flip_handler)                                                         \
    X(title::FN_VBLANK_HANDLER, title::f_vblank_handler)                                                     \
    X(title::FN_USER_HANDLER, title::f_user_handler)                                                         \
    X(title::FN_SPU_INTR_THREAD, title::f_spu_intr_thread)                                                   \
    X(title::FN_FIGHTER_AI, title::f_fighter_ai)                                                             \
    X(title::FN_NET_PEER, title::f_net_peer)                                                                 \
    X(title::FN_SCENE_UPDATE, title_scene_entry)                                                             \
    X(title::FN_STAGE_LOADED, title::f_stage_loaded)                                                         \
    X(title::FN_AUDIO_THREAD, title::f_audio_thread)                                                         \
    X(title::FN_AUDIO_FRAME, title::f_audio_frame)                                                           \
    X(title::FN_FIGHT_BEGIN, title::f_fight_begin)                                                           \
    X(title::FN_COMMAND_EVAL, title_command_eval)                                                            \
    X(title::FN_SPURS_SHUTDOWN_HOOK, title::f_spurs_shutdown_hook)                                           \
    X(title::FN_NP_GUI_HANDLER, title::f_np_gui_handler)                                                     \
    X(title::FN_NP_CTX_HANDLER, title::f_np_ctx_handler)                                                     \
    X(title::FN_TROPHY_STATUS, title::f_trophy_status)                                                       \
    TITLE_MOVIE_FUNCTIONS(X)                                                                                 \
    TITLE_SAVE_FUNCTIONS(X)                                                                                  \
    TITLE_VERSUS_FUNCTIONS(X)                                                                                \
    TITLE_MENUS_FUNCTIONS(X)                                                                                 \
    TITLE_CONTROL_FUNCTIONS(X)                                                                               \
    TITLE_READER_FUNCTIONS(X)                                                                                \
    TITLE_KEYREAD_FUNCTIONS(X)                                                                               \
    TITLE_SOUND_FUNCTIONS(X)                                                                                 \
    TITLE_DRAW_FUNCTIONS(X)                                                                                  \
    TITLE_TOOLS_FUNCTIONS(X)
