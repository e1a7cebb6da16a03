#pragma once
// The process's one netplay session record, its settings, clocks and log. Every field is guarded by
// `net_session_mutex()` unless its comment says otherwise; waits release the mutex and wait on
// the session's event.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/net.h"
#include "src/core/net_slots.h"

constexpr uint32_t NET_RING = 1024;
constexpr uint32_t NET_RING_MASK = NET_RING - 1;
constexpr uint32_t NET_BARRIERS = 4096;
constexpr uint32_t NET_BARRIER_MASK = NET_BARRIERS - 1;
constexpr uint32_t NET_MISMATCH_QUEUE_MAX = 256;
constexpr uint32_t NET_RTT_SAMPLES = 32;
constexpr uint32_t NET_COSTUME_MAX = 10240;
constexpr int32_t NET_DELAY_MAX = 30;
constexpr int32_t NET_RB_DELAY_AUTO = 255;
constexpr uint16_t NET_DEFAULT_PORT = 7000;

enum NetMode : uint32_t { NET_MODE_OFF = 0, NET_MODE_LOCAL = 1, NET_MODE_HOST = 2, NET_MODE_JOIN = 3 };

struct NetPress {
    uint32_t first, count;
    uint16_t buttons;
};

struct NetPadFile {
    std::string path;
    uint16_t buttons = 0;
    int32_t frames_left = 0;
};

// The fields a session end resets; everything a session keeps lives in NetSession itself.
struct NetSessionState {
    // Settings and identity.
    uint32_t mode = 0;
    uint32_t input_delay = 3;
    uint32_t slot = 0;
    int32_t peer_timeout_s = 30;
    bool local_devices = true;
    bool replay_mode = false;
    uint32_t frames_recorded = 0;
    uint32_t build_id = 0;
    uint32_t seed = 0;
    // What is known of the peer, match rules.
    bool peer_offers_rollback = false;
    bool peer_verifies_rules = false;
    bool peer_flags_known = false;
    uint32_t peer_program_kind = 0;
    uint32_t rules_match = 0, rules_flags = 0;
    uint32_t peer_rules_match = 0, peer_rules_flags = 0, peer_rules_ack = 0;
    uint64_t rules_sent_ms = 0, rules_set_ms = 0;
    // Rollback delay and feel.
    int32_t rb_delay_setting = NET_RB_DELAY_AUTO;
    int32_t peer_rb_delay_setting = -1;
    int32_t rb_delay_chosen = -1;
    int32_t host_rb_delay = -1;
    int32_t rb_delay_auto_ms = 60;
    bool rb_adaptive_delay = false;
    int32_t rb_adaptive_cap = 3;
    uint8_t feel = 1;
    bool peer_feel_known = false;
    uint8_t peer_feel_block[8] = {};
    int32_t extra_delay = 0;
    // Timing and pace.
    uint32_t peer_clock_us = 0;
    uint64_t peer_clock_rx_us = 0;
    float rtt_ms[NET_RTT_SAMPLES] = {};
    uint32_t rtt_count = 0;
    int8_t frame_advantage = 0;
    int8_t peer_frame_advantage = 0;
    // Picks and costume tables.
    uint32_t pick_key = 0, pick = 0, pick_acked = 0, peer_pick_key = 0, peer_pick = 0;
    int32_t pick_replies = 0;
    uint64_t pick_sent_ms = 0;
    std::vector<uint8_t> costume_table;
    bool costume_offered = false;
    uint32_t costume_hash = 0;
    uint16_t costume_peer_mask = 0;
    bool costume_delivered = false;
    std::vector<uint8_t> peer_costume_table;
    uint32_t peer_costume_hash = 0;
    uint16_t peer_costume_size = 0;
    uint16_t peer_costume_mask = 0;
    bool peer_costume_complete = false;
    int32_t costume_acks_due = 0;
    uint32_t costume_next_chunk = 0;
    uint64_t costume_sent_ms = 0;
    // Time-outs, loading, key, peer address, handshake state.
    int32_t connect_timeout_s = 60;
    int32_t start_timeout_s = 120;
    int32_t load_timeout_s = 120;
    bool loading = false;
    uint64_t peer_loading_ms = 0;
    bool keyed = false;
    uint64_t match_key[2] = {};
    bool peer_configured = false;
    uint32_t configured_peer_ip = 0;
    HostNetAddr peer_addr = {};
    bool peer_addr_known = false;
    bool connected = false;
    bool failed = false;
    uint32_t session_id = 0;
    uint32_t instance_id = 0;
    uint32_t peer_instance_id = 0;
    bool match_started = false;
    bool peer_input_seen = false;
    bool peer_started = false;
    uint32_t peer_frames_run = 0;
    std::string connect_failure;
    std::string lost_reason;
    // Timers and counters.
    uint64_t started_ms = 0, hello_sent_ms = 0, waiting_logged_ms = 0;
    uint32_t addr_change_logs = 0, bad_tag_count = 0, ignored_count = 0, stale_copy_count = 0;
    uint32_t cut_count = 0;      // datagrams longer than the receive buffer
    uint32_t bad_mark_count = 0; // barrier marks outside the accepted window
    uint32_t bad_hash_count = 0; // peer hashes outside the accepted window
    uint64_t failed_ms = 0;
    bool failure_reported = false;
    uint32_t mismatch_window_start = 0, mismatch_window_count = 0;
    uint64_t speed_frames = 0, speed_us = 0, speed_wait_us = 0, speed_last_us = 0;
    uint64_t speed_log_frames = 0, speed_log_us = 0, speed_log_wait_us = 0;
    // Per-frame rings.
    NetInput local_inputs[NET_RING] = {};
    uint32_t local_input_tags[NET_RING] = {};
    uint64_t local_hashes[NET_RING] = {};
    uint32_t local_hash_tags[NET_RING] = {};
    NetInput peer_inputs[NET_RING] = {};
    uint32_t peer_input_tags[NET_RING] = {};
    uint64_t peer_hashes[NET_RING] = {};
    uint32_t peer_hash_tags[NET_RING] = {};
    uint32_t local_input_count = 0, local_hash_count = 0, peer_input_count = 0, peer_ack = 0;
    uint32_t sync_checked = 0, peer_hash_count = 0;
    uint32_t local_barriers[NET_BARRIERS] = {};
    uint32_t peer_barriers[NET_BARRIERS] = {};
    uint32_t barrier_count = 0;
    uint32_t mismatch_count = 0;
    int32_t first_mismatch_frame = -1;
    std::vector<uint32_t> mismatch_queue;
    uint64_t packets_in = 0, packets_out = 0;
    uint64_t inputs_sent_ms = 0, peer_heard_ms = 0;
    // Scripted input.
    std::vector<NetPress> presses, presses2;
    NetPadFile padfile, padfile2;
};

struct NetSession : NetSessionState {
    // Kept across sessions.
    std::atomic<HostSocket> sock{HOST_SOCKET_NONE};
    std::atomic<uint64_t> datagrams_in{0};
    bool offers_rollback = false;
    int32_t local_lag = 0;
    uint32_t local_lag_frame = 0, local_lag_floor = 0;
    uint8_t (*on_failure)(const char* reason) = nullptr;
    bool threads_started = false;
    bool started_once = false;
    uint32_t session_number = 0;
    std::FILE* log_file = nullptr;
    uint16_t bound_port = 0;
    // The drop test's generator (QV_NET_DROP), stepped under the session mutex.
    uint32_t drop_state = 0;
    int32_t drop_percent = -1;
};

NetSession& net_session();
std::mutex& net_session_mutex();
// Auto-reset event: a signal wakes one wait (or the next one to begin).
void net_event_signal();
// Waits for the signal at most `ms` milliseconds; the caller holds `lock` on the session mutex.
void net_event_wait(std::unique_lock<std::mutex>& lock, uint32_t ms);

// Milliseconds and microseconds of a monotonic clock. A test may put its own clock in place.
uint64_t net_tick_ms();
uint64_t net_clock_us();
extern uint64_t (*net_test_clock_ms)();
extern uint64_t (*net_test_clock_us)();

// The peer counts as loading while its last loading report is under 1.5 s old (a report stamped
// after `now` by the receive thread is fresh).
constexpr uint64_t NET_LOADING_FRESH_MS = 1500;
inline bool net_peer_loading(const NetSession& s, uint64_t now) {
    return s.peer_loading_ms != 0 &&
           (s.peer_loading_ms >= now || now - s.peer_loading_ms < NET_LOADING_FRESH_MS);
}

// One field of the record, read under the session mutex.
template <typename T> T net_read_locked(T NetSessionState::*field) {
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return net_session().*field;
}

// Resets what a session end resets (the caller holds the mutex).
void net_session_reset(NetSession& s);

// A test program's seam: no log lines on standard error (the log file still takes them).
extern bool net_log_quiet;

// Log lines: "[netplay] text" on standard error and "# text" in the log file; the per-frame lines
// go to the file only.
void net_log_session_v(const char* format, va_list args);
[[gnu::format(printf, 1, 2)]] void net_log_file_line(const char* format, ...);
void net_log_file_flush();

// The override map (upper-case names); a null value forces the variable to read as unset.
void net_env_override_set(const char* name, const char* value);
void net_env_overrides_clear();
std::string net_env_key(const char* name);
NetEnvText net_env_lookup(const char* name);
std::string net_getenv_string(const char* name);

// Settings of the session start, in the order they are read (caller holds the mutex). False when
// netplay stays off (unset mode, or a word that is not a mode).
bool net_read_settings(NetSession& s);
// Text number forms of the settings: decimal with an optional sign (text without digits is 0),
// and the unsigned automatic base of QV_NET_SEED.
int64_t net_parse_decimal(const char* text);
uint32_t net_parse_auto_u32(const char* text, const char** end = nullptr);
int32_t net_parse_auto_i32(const char* text, const char** end = nullptr);
uint32_t net_fnv1a32(const void* data, size_t size);

// Failures (the caller holds the mutex).
[[gnu::format(printf, 2, 3)]] void net_cannot_connect(const char* reason, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void net_peer_lost(const char* reason, const char* format, ...);
