#pragma once
// What the layers below the netplay session ask of it: its settings and log, the session's state
// and the per-frame lockstep exchange. The netplay layer defines `core_net_slots`; the functions
// declared here call through it. A null slot keeps the answer of a process without netplay: no
// session (mode 0), no peer, a barrier continues at one's own frame, settings come straight from
// the environment and the log goes to standard error.
#include <cstdarg>
#include <cstdint>
#include <string>

struct PpuContext;

// One player's input of one frame (buttons, then four stick bytes with 0x80 neutral).
struct NetInput {
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
};
static_assert(sizeof(NetInput) == 6);
constexpr uint8_t NET_AXIS_NEUTRAL = 0x80;
constexpr NetInput NET_INPUT_NEUTRAL = {0, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL,
                                        NET_AXIS_NEUTRAL};

// A setting's text as the override map or the environment gives it: a copy, so it stays valid
// whatever later changes the map.
struct NetEnvText {
    bool set = false;
    std::string text;
    explicit operator bool() const { return set; }
    const char* c_str() const { return set ? text.c_str() : nullptr; }
};

// One local pad record in host order; `len` 0 when no pad is connected.
struct NetLocalPad {
    int32_t len;
    uint16_t button[64];
};

struct CoreNetSlots {
    void (*log_v)(const char* format, va_list args);
    NetEnvText (*getenv)(const char* name);
    uint32_t (*mode)();
    bool (*replay_mode)();
    uint32_t (*load_timeout_s)();
    void (*set_loading)(bool loading);
    void (*abort_match)(const char* reason, const char* text);
    const char* (*connect_failure_reason)();
    const char* (*peer_lost_reason)();
    void (*session_end)(const char* reason);
    void (*session_start_once)();
    bool (*session_restart)();
    uint32_t (*session_number)();
    uint32_t (*match_seed)();
    uint32_t (*match_seed_or_session)();
    uint32_t (*scene_change_barrier)(uint32_t frame);
    uint32_t (*scene_change_count)();
    void (*wait_connected)();
    void (*lockstep_frame)(uint32_t frame, uint64_t hash, NetInput inputs[2], int phase_kind);
    bool (*pop_mismatch_frame)(uint32_t* frame);
    void (*log_frame_note)(uint32_t frame, const char* note);
    bool (*cross_program_match)();
    uint32_t (*input_delay)();
    uint32_t (*player_slot)();
    NetInput (*pad_input_for_player)(int index);
    void (*block_start_button)(bool on);
    void (*flush_confirmed_frames)();
    void (*send_bye_at_exit)();
    void (*set_failure_callback)(uint8_t (*failed)(const char* reason));
    uint32_t (*mismatch_count_since)();
    uint32_t (*sync_checked_through)();
    double (*speed_stats)();
    void (*force_local_buttons)(bool on, uint16_t buttons);
    void (*enable_scripted_presses)(bool (*is_fight)());
    void (*set_extra_buttons)(uint16_t buttons);
    void (*mismatch_window_start)(uint32_t frame);
    int32_t (*read_local_pad)(NetLocalPad* pad);
    bool (*costume_table_offered)();
    void (*offer_costume_table)(const uint8_t* bytes, size_t size);
    bool (*peer_costume_table)(uint8_t* buffer, size_t capacity, int* size);
    bool (*costume_table_delivered)();
    void (*connection_line_tick)();
    void (*update_screen_side)();
    void (*check_eu_timing)();
    bool (*screen_side_always_left)();
    bool (*fight_script_env_set)();
    void (*pad_get_data_always_left)(PpuContext* ctx);
};
extern const CoreNetSlots core_net_slots;

// The session's log: "[netplay] text" on standard error (and the session's log file).
[[gnu::format(printf, 1, 2)]] void net_log(const char* format, ...);
NetEnvText net_getenv(const char* name);
uint32_t net_mode();
bool net_active();
bool net_replay_mode();
uint32_t net_load_timeout_s(); // QV_NET_LOAD_TIMEOUT, default 120; 0 waits without limit
void net_set_loading(bool loading);
[[gnu::format(printf, 2, 3)]] void net_abort_match(const char* reason, const char* format, ...);
const char* net_connect_failure_reason();
const char* net_peer_lost_reason();
void net_session_end(const char* reason);
void net_session_start_once();
bool net_session_restart();
uint32_t net_session_number();
uint32_t net_match_seed();
uint32_t net_match_seed_or_session();
uint32_t net_scene_change_barrier(uint32_t frame);
uint32_t net_scene_change_count();
void net_wait_connected();
// One lockstep frame: both players' inputs of `frame`; a phase kind other than 0 sends a neutral
// local input.
void net_lockstep_frame(uint32_t frame, uint64_t hash, NetInput inputs[2], int phase_kind);
// The next frame the peer's hashes disagreed on; false when none is queued.
bool net_pop_mismatch_frame(uint32_t* frame);
void net_log_frame_note(uint32_t frame, const char* note);
bool net_cross_program_match();
uint32_t net_input_delay();
uint32_t net_player_slot();
NetInput net_pad_input_for_player(int index);
void net_block_start_button(bool on);
void net_flush_confirmed_frames();
void net_send_bye_at_exit();
void net_set_failure_callback(uint8_t (*failed)(const char* reason));
uint32_t net_mismatch_count_since();
uint32_t net_sync_checked_through();
double net_speed_stats();
void net_force_local_buttons(bool on, uint16_t buttons);
// Scripted presses apply while `is_fight` says the match driver is in its fight state.
void net_enable_scripted_presses(bool (*is_fight)());
void net_set_extra_buttons(uint16_t buttons);
void net_mismatch_window_start(uint32_t frame);
// The local player's pad; returns its port (the record's `len` 0 when none is connected).
int32_t net_read_local_pad(NetLocalPad* pad);
// The costume tables the two players exchange. Null: no session offers or receives a table.
bool net_api_costume_table_offered();
void net_api_offer_costume_table(const uint8_t* bytes, size_t size);
bool net_api_peer_costume_table(uint8_t* buffer, size_t capacity, int* size);
// Whether the opponent holds this player's table.
bool net_api_costume_table_delivered();
// The per-frame features of an online session, called on frames that are not re-simulated (the
// timing switch on every frame). Null: no connection line, no screen side, no timing switch.
void net_connection_line_tick();
void net_update_screen_side();
void net_check_eu_timing();
// The screen side at the game's cellPadInit. Null: as dealt, no direct-fight script.
bool net_screen_side_always_left();
bool net_fight_script_env_set();
// "cellPadGetData(always left)": registered only when the screen side asks for it.
void net_pad_get_data_always_left(PpuContext* ctx);
