#pragma once
// The screen side a player chose: whether the fight is shown mirrored on this PC, and the
// mirroring of the local input and of the guest pad records that goes with it.
#include <cstdint>

#include "src/core/net_slots.h"

struct PpuContext;

enum NetScreenSide : int32_t { NET_SIDE_AS_DEALT = 0, NET_SIDE_ALWAYS_LEFT = 1, NET_SIDE_ALWAYS_RIGHT = 2 };

constexpr uint16_t NET_BUTTON_LEFT = 0x0080, NET_BUTTON_RIGHT = 0x0020;

// A null screen-side text means the variable is not set; only then does the always-left text count.
int32_t net_parse_screen_side(const char* screen_side, const char* always_left);
// "1", "on", "true", "yes" in any case and in full.
bool net_parse_bool(const char* text);
bool net_screen_side_always_left_impl();
bool net_fight_script_env_set_impl();
void net_update_screen_side_impl();
// Mirrors `source` in place while the fight is shown mirrored, then copies it to `result`.
void net_mirror_input(NetInput* result, NetInput* source);
void net_mirror_guest_pad_data(uint32_t port, uint32_t address);
void net_pad_get_data_always_left_impl(PpuContext* ctx);

// The decision's state, for tests.
struct NetScreenSideState {
    int32_t side = NET_SIDE_AS_DEALT;
    bool enabled = false, casual = false;
    int64_t last_phase = -1;
    uint8_t mirrored = 0;
    int32_t mirror_port = 1;
    uint32_t trace_counter = 0;
};
NetScreenSideState& net_screen_side_state();
void net_screen_side_test_reset();
