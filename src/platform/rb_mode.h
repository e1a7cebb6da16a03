#pragma once
// The rollback modes' glue: QV_RB_MODE's choice, the "(rb)" GCM and pad overrides that know about
// re-simulated frames, the slot hooks that make the main thread's frame-semaphore wait the frame
// boundary in the measure and test modes, scripted presses, the one-shot flip delay, the hold of
// the sound update and the accessors the rollback engine calls.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"

enum RbMode : int32_t { RB_MODE_NONE = 0, RB_MODE_MEASURE = 1, RB_MODE_TEST = 2, RB_MODE_NET = 3 };
constexpr uint32_t RB_NID_GCM_USER_COMMAND = 0x8BDE5EBF, RB_NID_GCM_FLIP = 0xDC09357E,
                   RB_NID_GCM_FLIP_STATUS = 0x72A577CE, RB_NID_GCM_RESET_FLIP = 0xB2E761D4,
                   RB_NID_GCM_WAIT_FLIP = 0x983FB9AA;
constexpr uint32_t RB_SOUND_POINTER_US = 0x46A358;
constexpr uint32_t RB_SCRIPT_PIECE = 256;
constexpr uint16_t RB_PAD_VENDOR = 0x054C, RB_PAD_PRODUCT = 0x0268;

struct RbScriptPress {
    uint32_t start, length;
    uint16_t buttons;
};

// The mode the settings ask for, before the gates: its name ("" none) and whether the write
// watch is forced. `get` reads one setting (null = unset).
struct RbModeChoice {
    std::string name;
    bool force_watch = false;
};
RbModeChoice hook_rb_mode_choose(const char* (*get)(const char* name), bool net_wanted);
// The mode's number for a name (RB_MODE_NONE for any other).
int32_t hook_rb_mode_number(const char* name);

// Scripted presses from QV_RB_SCRIPT's text ("@" inline, else a file of whole lines).
std::vector<RbScriptPress> hook_rb_script_parse(const char* text);
// The presses of an already joined script text.
std::vector<RbScriptPress> hook_rb_script_items(const char* text);
void hook_rb_set_script(int player, std::vector<RbScriptPress> presses);

// The start-up step (one of the ordered list): maps the addresses, reads the settings and runs
// the mode set-up.
void hook_rb_startup();
void hook_rb_map_addresses();
void hook_rb_mode_init();
int32_t hook_rb_mode();

void hook_rb_set_frame(uint32_t frame);
uint32_t hook_rb_frame();
uint8_t hook_rb_set_resim(uint8_t value);
bool hook_rb_resim();
uint32_t hook_rb_frames_seen();
void hook_rb_set_flip_delay(double ms);
double hook_rb_user_command_ms(int64_t counter);
double hook_rb_flip_ms(int64_t counter);
bool hook_rb_keyread_parked();
bool hook_rb_fight_scripted();
void hook_rb_set_script_base(uint32_t frame);
uint32_t hook_rb_pad_calls();
NetInput* hook_rb_script_pad(NetInput* out, int player, uint32_t frame);
uint32_t hook_sound_enable_addr();
void hook_sound_enable_hold(bool hold);
uint64_t game_call_toc(uint32_t code, uint64_t a, uint64_t b);
// Whether a rolled-back frame is simulated again (bit 0 of the re-simulation flag).
inline bool rb_resimulating() {
    return hook_rb_resim();
}

// The overrides and slot hooks (r3 onwards as the game calls them).
void hook_rb_gcm_user_command(PpuContext* ctx);
void hook_rb_gcm_set_flip(PpuContext* ctx);
void hook_rb_gcm_flip_status(PpuContext* ctx);
void hook_rb_gcm_reset_flip(PpuContext* ctx);
void hook_rb_gcm_wait_flip(PpuContext* ctx);
void hook_rb_pad_init(PpuContext* ctx);
void hook_rb_pad_get_info(PpuContext* ctx);
void hook_rb_pad_get_data(PpuContext* ctx);
int64_t hook_rb_sem_wait(PpuContext* ctx, struct Lv2SyscallTable* table);
int64_t hook_rb_sem_post(PpuContext* ctx, struct Lv2SyscallTable* table);
// The frame hook of the measure and test modes.
using RbFrameHook = void (*)(PpuContext* ctx);
void hook_rb_set_frame_hook(RbFrameHook hook);
// How the flip delay waits: the precise wait by default (tests count the waits instead).
void hook_rb_set_delay_wait(void (*wait_us)(int64_t us));
// The mode's state back to none, the slot hooks forgotten (tests).
void hook_rb_reset();
