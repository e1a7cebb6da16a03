#include "src/core/pending.h"

#include <cstdarg>
#include <cstdlib>

#include "src/core/diag/tagged_log.h"
#include "src/core/process/env.h"

int64_t cellSpurs_queue_wait_help(int32_t) { return 0; }
void cellSpurs_queue_wait_done(int64_t) {}

void spurs_task_syscall(SpuContext*) {}
uint32_t spurs_port_queue(uint32_t) { return 0; }
void spurs_note_job_event() {}

int32_t sysui_panel_active() { return 0; }
int32_t sysui_pad_swallowed(uint32_t port, uint16_t) {
    constexpr uint32_t kLastSwallowPort = 30;
    return port > kLastSwallowPort ? 0 : sysui_panel_active();
}
const char* cellGame_get_title() { return nullptr; }

bool clip_enabled() {
    return false;
}
int64_t clip_clock_100ns() {
    return 0;
}
void clip_push_audio(const float*, uint32_t, int64_t) {}

void net_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tagged_log_v("netplay", nullptr, format, args);
    va_end(args);
}
const char* net_getenv(const char* name) {
    return env_get(name);
}
bool net_active() {
    return false;
}
bool net_replay_mode() {
    return false;
}
uint32_t net_load_timeout_s() {
    constexpr uint32_t kDefaultSeconds = 120;
    const char* text = net_getenv("QV_NET_LOAD_TIMEOUT");
    if (!text || !*text) return kDefaultSeconds;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    return end != text && text[0] != '-' && v <= UINT32_MAX ? static_cast<uint32_t>(v) : kDefaultSeconds;
}
void net_set_loading(bool) {}
void net_abort_match(const char*, const char*, ...) {}
const char* net_connect_failure_reason() {
    return nullptr;
}
const char* net_peer_lost_reason() {
    return nullptr;
}
void net_session_end(const char*) {}
int32_t net_read_local_pad(NetLocalPad* pad) {
    pad->len = 0;
    return 0;
}
void rb_net_stop() {}
void fight_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tagged_log_v("df", nullptr, format, args);
    va_end(args);
}
bool fight_practice_active() {
    return false;
}
bool ui_prompt_holds_pads() {
    return false;
}
void practice_frame(uint16_t*, uint16_t*) {}
void practice_round_start_frame() {}
