#pragma once
// The stand-in's sound library and the random draws around it: hits start sounds, a tick a frame
// runs the ambient task and checks the voice list, whose blocks come from the game's allocator on
// the main thread and the library's own thread; the draw pass draws a varying count of effect
// randoms from the generator.
#include <cstdint>

#include "title/game/guest_abi.h"

// Entries with the translated functions' prologue (detour_entries.S).
#define TITLE_SOUND_ENTRY(name) extern "C" void name##_entry(PpuContext* ctx);
#define TITLE_SOUND_ENTRIES(X)                                                                               \
    X(title_scene)                                                                                           \
    X(title_tls_rand)                                                                                        \
    X(title_ambient)                                                                                         \
    X(title_lcg_step) X(title_malloc) X(title_free) X(title_snd_play) X(title_snd_tick)                      \
        X(title_snd_stop_group) X(title_snd_stop_handle) X(title_snd_status) X(title_snd_stream_open)        \
            X(title_snd_stream_seek) X(title_snd_stream_close) X(title_snd_bank_set) X(title_snd_bank_load)  \
                X(title_snd_bank_free) X(title_snd_bank_touch)
TITLE_SOUND_ENTRIES(TITLE_SOUND_ENTRY)
#undef TITLE_SOUND_ENTRY

namespace title {

// A draw of the calling thread's generator from the call site `site` (its return address).
uint32_t tls_draw_from(PpuContext* ctx, uint32_t site);
// A sound for a hit, on the main thread (inside the scene update).
void sound_hit(PpuContext* ctx, uint32_t striker);
// The frame's sound work after the fight: the library's tick and the draw pass's effect draws.
void sound_frame(PpuContext* ctx, uint32_t frame);
// One effect random from `site` into the effect sum.
void effect_draw(PpuContext* ctx, uint32_t site);
// The draw pass's effect randoms: 1 to 5 a frame, by the fight's sparks, each site its own caller.
void effect_draws(PpuContext* ctx, uint32_t frame);
// Starts the library's own thread, which takes and gives back a block of the game's allocator each
// time it wakes.
void sound_begin(PpuContext* ctx);
void f_sound_thread(PpuContext* ctx);
// Ends the library's thread; "Lantern Clash: %u sounds started, sound library intact" (or what broke it).
void sound_end(PpuContext* ctx);
// Whether every tick found the voice list as the library left it.
bool sound_library_intact();

} // namespace title

#define TITLE_SOUND_FUNCTIONS(X)                                                                             \
    X(title::FN_SOUND_PLAY, title_snd_play_entry)                                                            \
    X(title::FN_SOUND_TICK, title_snd_tick_entry)                                                            \
    X(title::FN_SOUND_STOP_GROUP, title_snd_stop_group_entry)                                                \
    X(title::FN_SOUND_STOP_HANDLE, title_snd_stop_handle_entry)                                              \
    X(title::FN_SOUND_STATUS, title_snd_status_entry)                                                        \
    X(title::FN_SOUND_STREAM_OPEN, title_snd_stream_open_entry)                                              \
    X(title::FN_SOUND_STREAM_SEEK, title_snd_stream_seek_entry)                                              \
    X(title::FN_SOUND_STREAM_CLOSE, title_snd_stream_close_entry)                                            \
    X(title::FN_SOUND_BANK_SET, title_snd_bank_set_entry)                                                    \
    X(title::FN_SOUND_BANK_LOAD, title_snd_bank_load_entry)                                                  \
    X(title::FN_SOUND_BANK_FREE, title_snd_bank_free_entry)                                                  \
    X(title::FN_SOUND_BANK_TOUCH, title_snd_bank_touch_entry)                                                \
    X(title::FN_AMBIENT_TASK, title_ambient_entry)                                                           \
    X(title::FN_LCG_STEP, title_lcg_step_entry)                                                              \
    X(title::FN_GAME_MALLOC, title_malloc_entry)                                                             \
    X(title::FN_GAME_FREE, title_free_entry)                                                                 \
    X(title::FN_SOUND_THREAD, title::f_sound_thread)
