#pragma once
// What the hooks (and the layers between them and match control) ask of the match driver above
// them: its start-up in the hooks' ordered list, its log, its state for the frame boundary, the
// rollback loop and replays, and its per-frame hook for frame waits the replay playback completes.
// Match control defines `platform_control_slots`; a null slot answers as its comment says.
#include <cstddef>
#include <cstdint>
#include <vector>

struct PpuContext;

struct PlatformControlSlots {
    // The unit's start-up once the build is identified; null: no match driver.
    void (*startup)();
    // One "[df]" line; null: standard error only.
    void (*log_line)(const char* text);
    // Null: false, 0, false, 0, both models -1, nothing saved (only an empty part restores).
    bool (*practice_active)();
    uint32_t (*match_index)();
    bool (*state_is_fight)();
    uint32_t (*rules_word)();
    void (*player_models)(int32_t models[2]);
    bool (*driver_state_save)(std::vector<uint8_t>* out);
    bool (*driver_state_restore)(const uint8_t* bytes, size_t size, bool apply);
    // Null: nothing to report, no hook to run.
    void (*report_window_closed)();
    void (*debug_frame_hook)(PpuContext* ctx);
    // The practice tools over the two pad words at the top of a frame; null: the words pass as they are.
    void (*practice_frame)(uint16_t* p1, uint16_t* p2);
    // Whether the practice tools are on for an offline run; null: off.
    bool (*practice_tools_apply)();
    // The training overlay's frame; null: no overlay.
    void (*training_overlay_frame)(PpuContext* ctx);
    // The practice round-start state at the frame top, the ATRAC rings left out of a kept state and
    // the frame semaphore drained after one came back; null: nothing kept, nothing left out or drained.
    void (*practice_round_start_frame)();
    void (*practice_exclude_atrac_rings)();
    void (*practice_drain_game_semaphore)(PpuContext* ctx);
    // The in-game prompt's frame and pad hold; null: no prompt, the pads are never held.
    void (*prompt_frame)();
    bool (*prompt_holds_pads)();
};
extern const PlatformControlSlots platform_control_slots;

// The match driver's log: "[df] text" on standard error (and in its frame log when open).
[[gnu::format(printf, 1, 2)]] void fight_log(const char* format, ...);
bool fight_practice_active();
// FIGHT STARTs since the current session began: 0 before the first, 1 during the first.
uint32_t fight_match_index();
bool fight_state_is_fight();
uint32_t fight_rules_word();
// The two players' model words taken at the last FIGHT START (-1 when none).
void fight_player_models(int32_t models[2]);
bool fight_driver_state_save(std::vector<uint8_t>* out);
bool fight_driver_state_restore(const uint8_t* bytes, size_t size, bool apply);
void fight_report_window_closed();
// The in-game prompt, once a game frame (not in re-simulation or replay playback), and whether the
// game must see neutral pads.
void ui_prompt_frame();
bool ui_prompt_holds_pads();
// For callers that complete the game's frame wait themselves.
void fight_debug_frame_hook(PpuContext* ctx);
void hook_practice_frame(uint16_t* p1, uint16_t* p2);
bool hook_practice_tools_apply();
void hook_training_overlay_frame(PpuContext* ctx);
void hook_practice_round_start_frame();
void hook_practice_exclude_atrac_rings();
void hook_practice_drain_game_semaphore(PpuContext* ctx);
