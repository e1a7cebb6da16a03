#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstdint>

struct PpuContext;
struct SpuContext;

// SPU runtime services that guest threads and event queues call.
int64_t cellSpurs_queue_wait_help(int32_t queue_id);
void cellSpurs_queue_wait_done(int64_t token);

// SPURS task system calls: not built; the task returns to its link at once.
void spurs_task_syscall(SpuContext* ctx);
// SPURS: no port of a host SPURS kernel has a queue, no job sends events.
uint32_t spurs_port_queue(uint32_t port);
void spurs_note_job_event();
// System UI and game content: whether a system panel is on screen (it keeps the keys), and the
// game's own title (null when it has none).
int32_t sysui_panel_active();
// Whether a pad read of `port` is kept by the system UI: while a panel is shown. Ports above 30 never are.
int32_t sysui_pad_swallowed(uint32_t port, uint16_t buttons);
const char* cellGame_get_title();
// Gameplay clips: off until the clip recorder is built; the mixer offers it every block.
bool clip_enabled();
int64_t clip_clock_100ns();
void clip_push_audio(const float* samples, uint32_t frames, int64_t time);

// Netplay: one player's input of one frame (buttons, then four stick bytes with 0x80 neutral).
struct NetInput {
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
};
static_assert(sizeof(NetInput) == 6);
constexpr uint8_t NET_AXIS_NEUTRAL = 0x80;

// Netplay session: no session runs, no local pad is read. Its log writes "[netplay] text" on
// standard error; settings come from the environment.
[[gnu::format(printf, 1, 2)]] void net_log(const char* format, ...);
const char* net_getenv(const char* name);
bool net_active();
bool net_replay_mode();
uint32_t net_load_timeout_s();  // QV_NET_LOAD_TIMEOUT, default 120; 0 waits without limit
void net_set_loading(bool loading);
[[gnu::format(printf, 2, 3)]] void net_abort_match(const char* reason, const char* format, ...);
const char* net_connect_failure_reason();
const char* net_peer_lost_reason();
void net_session_end(const char* reason);
// One local pad record in host order; `len` 0 when no pad is connected. Returns the port.
struct NetLocalPad {
    int32_t len;
    uint16_t button[64];
};
int32_t net_read_local_pad(NetLocalPad* pad);
// Rollback engine: no rollback loop runs.
void rb_net_stop();
// Match control and practice: no practice runs, no prompt holds the pads. Its log writes
// "[df] text" on standard error.
[[gnu::format(printf, 1, 2)]] void fight_log(const char* format, ...);
bool fight_practice_active();
bool ui_prompt_holds_pads();
void practice_frame(uint16_t* p1, uint16_t* p2);
void practice_round_start_frame();
