#pragma once
// The rollback netplay loop: its settings, its process-wide state and per-frame rings, the offer,
// the start and stop of a session, and the boundary the frame hooks call each frame. Main guest
// thread only, except `rb_net_note_frame_post` (any thread that posts the game's frame semaphore).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "src/core/net_slots.h"

constexpr uint32_t RB_NET_RING = 4096, RB_NET_RING_MASK = RB_NET_RING - 1;
constexpr uint32_t RB_NET_NONE = 0xFFFFFFFF;
constexpr uint32_t RB_NET_DUMP_SLOTS = 64, RB_NET_DUMP_MASK = RB_NET_DUMP_SLOTS - 1;
constexpr uint32_t RB_NET_TS_RING = 60;
constexpr uint32_t RB_NET_DEPTH_BINS = 17;  // depths 0..15, 16 and more in the last
constexpr uint32_t RB_NET_FRAME_BINS = 400; // half-millisecond bins of the time between sends
constexpr uint32_t RB_NET_PHASE_FIGHT = 17, RB_NET_PHASE_INTRO_END = 13, RB_NET_PHASE_INTRO_FROM = 7;
constexpr int32_t RB_NET_SELECT_MODE = 6;
constexpr uint64_t RB_NET_INTRO_HASH = 0x4F52544E49; // "INTRO", little-endian
constexpr uint32_t RB_NET_DESYNC_DUMPS_MAX = 20;

struct RbNetSettings {
    uint32_t start_frame = 0;
    uint32_t max_pred = 8;
    uint32_t phase_lock = 0;
    uint32_t fight_lock = 3;
    uint32_t load_lock = 60;
    bool intro = false;
    bool postmatch = true;
    bool select_lock = true;
    uint32_t warmup = 420;
    bool desync_dump = false;
    bool dump_at = false;
    uint32_t dump_first = 0, dump_last = 0;
    bool log = false;
    uint32_t sample = 0;
    bool early = true;
    bool lazy = true;
    uint32_t wft_frame = 0, wft_count = 1;
    bool wft_given = false;
    uint32_t force_every = 0, force_length = 4;
    bool skip_sound = true;
    bool timesync = true;
    bool ts_flip = false;
    uint32_t ts_window = 20, ts_gap = 10, ts_sleep_cap = 2, ts_drop_cap = 1;
    bool ts_sleep = false;
    double ts_min = 1.0;
    double display_margin = 3.5;
};
// One setting's text (null = unset).
using RbNetEnvGet = const char* (*)(const char* name);
// The settings in the table's order; `intro_default` is the intro rule before QV_RB_NET_INTRO.
RbNetSettings rb_net_parse_settings(RbNetEnvGet get, bool intro_default);
// The leading decimal integer (signed; 0 without digits) and fraction of a setting's text.
int64_t rb_net_number(const char* text);
// QV_RB_WFT_NET's and QV_RB_RFT_NET's "frame:count" (count 1 unless given, held to a window that
// ends by the last frame); false without a frame.
bool rb_net_parse_frame_count(const char* text, uint32_t* frame, uint32_t* count);
double rb_net_real(const char* text);

struct RbNetInputSlot {
    NetInput applied;
    uint8_t predicted;
};
struct RbNetRuleSlot {
    uint8_t fighting;
    uint32_t base;
    NetInput input;
};
struct RbNetSemSlot {
    uint32_t id;
    int32_t value;
};
struct RbNetFrameRings {
    uint32_t hash_tag[RB_NET_RING];
    uint64_t sync_hash[RB_NET_RING];
    uint32_t input_tag[RB_NET_RING];
    RbNetInputSlot input[RB_NET_RING];
    uint32_t frame_tag[RB_NET_RING];
    uint8_t intro[RB_NET_RING];
    uint32_t rule_tag[RB_NET_RING];
    RbNetRuleSlot rule[RB_NET_RING];
    uint32_t sem_tag[RB_NET_RING];
    RbNetSemSlot sem[RB_NET_RING];
    // The store's state hash at the frame's last commit (0 without page hashes).
    uint64_t state_hash[RB_NET_RING];
};
struct RbNetDumpSlot {
    uint32_t tag, length;
    std::vector<uint8_t> bytes;
    std::string regions;
};

// The statistics of a window (cleared at each report) and of the whole session.
struct RbNetWindowStats {
    uint32_t frames, live_frames, resim_frames, rollbacks, forced, early, early_after_tick, stalls;
    uint32_t predicted_frames, phase_changes, loads, select_frames, corrections, max_depth;
    uint32_t no_undo_boundaries, shadow_refreshes, sound_zero_restores, intro_neutral, postmatch_rule;
    uint32_t depth[RB_NET_DEPTH_BINS];
    double commit_ms, restore_ms, resim_ms, resim_max_ms, stall_ms, lock_stall_ms, sync_ms;
    double depth_sum_ms[RB_NET_DEPTH_BINS], depth_max_ms[RB_NET_DEPTH_BINS];
    double early_tick_ms, early_tick_max_ms, tick_wait_ms, advantage_sum, early_snapshot_ms;
    double resim_game_ms, resim_commit_ms, resim_rest_ms, rollback_cpu_ms, rollback_wall_ms;
    uint32_t resim_game_frames;
    int64_t spurs_jobs;
    uint32_t frame_time[RB_NET_FRAME_BINS];
};
struct RbNetTotals {
    uint32_t frames, rollbacks, stalls, tokens_back;
    uint32_t forced_pages; // pages forced rollbacks' end frames came back without
};

struct RbNetLoop {
    bool running = false;
    int32_t settings_state = -1;
    bool settings_ready = false;
    RbNetSettings set;
    uint32_t loop_start = 0;
    int32_t delay = 0;
    uint32_t rollback_floor = 0, hash_next = 0, checked_through = 0, lockstep_until = 0, next_boundary = 0;
    uint32_t early_target = RB_NET_NONE;
    bool early_done = false;
    std::atomic<uint8_t> tick_seen{0};
    std::atomic<int64_t> tick_time_us{0};
    uint32_t last_phase = RB_NET_NONE;
    NetInput last_peer_input = NET_INPUT_NEUTRAL;
    bool resim_active = false;
    uint32_t resim_end = 0, resim_target = 0, lazy_refresh_at = 0;
    uint32_t held[2] = {};
    uint32_t last_forced = RB_NET_NONE;
    uint32_t last_present_commit = 0;
    // Time synchronisation.
    uint32_t ts_samples = 0, ts_last_correction = 0, ts_resume_frame = 0;
    int32_t ts_mine[RB_NET_TS_RING] = {}, ts_peer[RB_NET_TS_RING] = {};
    double frame_ms = 16.6667;
    uint32_t group_calls = 0;
    int64_t group_start_us = 0;
    int64_t last_send_us = 0;
    bool sent_once = false;
    // Boundary timing.
    int64_t boundary_start_us = 0, boundary_end_us = 0;
    bool boundary_ended = false, live_ready = false;
    double commit_ms = 0, wait_ms = 0;
    // The rollback in progress.
    int64_t rollback_start_us = 0, restore_end_us = 0;
    uint64_t rollback_cycles0 = 0, rollback_cycles = 0, live_cycles = 0;
    bool live_cycles_known = false;
    uint32_t rollback_jobs0 = 0;
    double restore_ms = 0;
    int64_t early_check_us = 0;
    uint32_t desync_dumps = 0;
    uint32_t window_live_frames = 0;
    RbNetWindowStats win = {};
    RbNetTotals total = {};
    // The connection line's rollback count and deepest rollback since it last asked.
    uint32_t line_rollbacks = 0, line_depth = 0;
    void (*wait_hook)(bool tick_seen) = nullptr;
    // The developer tools: rollbacks left to profile, a profiler armed for the one in progress, and
    // the write-fault and access traces of a session (state 0 waiting, 1 armed, 2 reported).
    uint32_t sample_left = 0;
    bool prof_armed = false;
    uint32_t wft_state = 0;
    bool rft_read = false, rft_on = false;
    uint32_t rft_frame = 0, rft_count = 1, rft_state = 0;
    RbNetFrameRings* rings = nullptr;
    std::vector<RbNetDumpSlot> dumps;
    // Guest words of the running build.
    uint32_t held_addr = 0, phase_addr = 0, fight_byte_addr = 0, reader_sem_addr = 0;
    uint32_t sound_slot_addr[4] = {};
};
extern RbNetLoop rb_net;

// The start-up list's step: the guest words mapped for the running build, the cost window empty.
void rb_net_map_addresses();

bool rb_net_wanted();
void rb_net_offer();
bool rb_net_config();
bool rb_net_running();
uint32_t rb_net_start_frame();
void rb_net_start(uint32_t frame);
void rb_net_stop();
bool rb_net_frame_hash(uint32_t frame, uint64_t* out);
void rb_net_loader_busy(uint32_t frame, double waited_ms);
void rb_net_scene_barrier(uint32_t frame);
void rb_net_reset_to(uint32_t frame);
bool rb_net_predictions_ok(uint32_t frame);
// The delay agreed at the loop's start (replays record it).
int32_t rb_net_delay();

uint32_t rb_net_boundary(uint32_t frame, bool scene_change, NetInput pads[2]);
void rb_net_apply_inputs(uint32_t frame, NetInput pads[2]);
void rb_net_send_frame(uint32_t frame);
bool rb_net_rollback(uint32_t current, uint32_t target, NetInput pads[2]);
void rb_net_reader_sem_restore(uint32_t frame);
bool rb_net_early_check();
bool rb_net_early_pending();
void rb_net_present_commit();
void rb_net_note_frame_post();
void rb_net_set_wait_hook(void (*wait)(bool tick_seen));

// The settings as read (after the first `rb_net_config`).
const RbNetSettings& rb_net_settings();
// Forgets the settings and the loop's state (tests: a fresh process).
void rb_net_forget();

// The loop's clock in microseconds (monotonic).
int64_t rb_net_now_us();
// Whether the game counts as fighting now, and the phase word.
bool rb_net_fighting();
uint32_t rb_net_phase();
// The loop's log: "rbnet: " lines through the rollback log.
[[gnu::format(printf, 1, 2)]] void rb_net_log(const char* format, ...);
