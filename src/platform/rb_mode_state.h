#pragma once
// The rollback modes' process-wide state, shared by the mode's set-up and its overrides.
#include <atomic>
#include <cstdint>
#include <vector>

#include "src/core/syscall/syscall_table.h"
#include "src/platform/rb_mode.h"

struct RbState {
    int32_t mode = RB_MODE_NONE;
    RbFrameHook frame_hook = nullptr;
    std::vector<RbScriptPress> script[2];
    uint32_t script_base = 0;
    bool fight_scripted = false;
    std::atomic<uint32_t> pad_calls{0};
    // Frame state.
    std::atomic<uint8_t> resim{0};
    std::atomic<uint32_t> frame{0}, frames_seen{0};
    // Slot hooks.
    Lv2SyscallHandler saved_wait = nullptr, saved_post = nullptr;
    std::atomic<uint8_t> slots_installed{0};
    std::atomic<uint32_t> keyread_in_wait{0};
    std::atomic<uint8_t> gate_armed{0}, parked{0};
    // Flips (main thread only).
    int64_t last_user_command = 0, last_flip = 0;
    std::atomic<int32_t> flip_delay_us{0};
    bool early_commit_at_flip = true, commit_pending = false;
    // Sound-update hold.
    uint32_t sound_pointer = 0, sound_enable = 0, sound_saved = 0;
    bool sound_held = false;
    // Running-build addresses.
    uint32_t frame_sem = 0, keyread_sem = 0, keyread_request = 0, toc = 0;
};
extern RbState rb_state;
