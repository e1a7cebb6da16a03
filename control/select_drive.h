#pragma once
// Select-screen driving: press slots, the cursor walk on the wrapped grid, neutral holds and skip
// presses after a decision, the random stage from the shared seed, the start of each select and
// the in-game pick exchange with the opponent.
#include <cstdint>
#include <string>

constexpr uint32_t DF_PRESS_RELEASE = 3, DF_PRESS_FREE = 8;
constexpr uint32_t DF_WALK_GIVE_UP = 81;
constexpr uint32_t DF_SKIP_AFTER = 40, DF_SKIP_EVERY = 20;
constexpr uint32_t DF_GOLDEN = 0x9E3779B9u;
constexpr int32_t DF_RANDOM_STAGES = 18, DF_RANDOM_STAGE_FIRST = 17;
constexpr uint32_t DF_PICK_KEY_TAG = 0x70000000u;
constexpr uint32_t DF_PEER_GRACE_S = 90;
constexpr uint32_t DF_P2_CONFIRM_EVERY = 40;

struct PickState {
    bool used = false, exchange = false;
    int picker = 0;
    uint32_t key = 0, seconds = 30;
    bool screen_live = false;
    uint64_t start_tick = 0;
    bool released = false;
    uint16_t last_pad = 0, held_button = 0, last_button = 0;
    int32_t chosen_character = -1, chosen_button = 0;
    bool settled = false;
    int32_t final_character = -1, final_cell = -1, final_model = -1, final_button = 0;
    uint32_t last_confirm_frame = 0;
    uint16_t pending_p2_confirm = 0;
    bool p2_confirm_armed = false;
    uint8_t last_record_state = 0;
    int32_t last_countdown = -1;
    bool peer_received = false, bad_peer_logged = false, peer_timed_out = false, no_netplay = false;
    int32_t peer_model = -1;
    uint64_t ready_tick = 0;
    uint32_t last_cell = 0xFFFFFFFFu;
};
extern PickState fight_pick;

// What the pick asks of the netplay layer and the pads; tests replace them.
struct PickPeers {
    void (*set_pick)(uint32_t key, uint32_t pick);
    bool (*peer_pick)(uint32_t key, uint32_t* out);
    uint16_t (*host_buttons)();
    uint64_t (*random_bits)();
};
extern PickPeers fight_pick_peers;

void fight_press(int player, uint16_t buttons, uint32_t frame);
void fight_press_stop_all();
void fight_hold_neutral(uint32_t frame, const char* reason);
void fight_skip_presses(uint32_t frame);
bool fight_select_ready();
bool fight_walk_cursor(int player, int32_t target, uint32_t frame);
// The direction toward `target` from `current` on the wrapped grid.
uint16_t fight_walk_direction(int32_t current, int32_t target, bool boss);
void fight_random_stage(bool force);
uint32_t fight_stage_mix(uint32_t seed, uint32_t match_counter);
void fight_select_start(uint32_t frame);
// The confirm button a player's character takes by default.
uint16_t fight_default_confirm(int32_t character);
uint16_t fight_confirm_mask(int player);
bool fight_pick_start(uint32_t frame);
void fight_pick_frame(uint32_t frame);
bool fight_peer_pick(uint32_t frame);
std::string fight_rules_text();
std::string fight_plays_text();
void fight_log_fighters(uint32_t frame);
bool fight_boss_unlocked();
