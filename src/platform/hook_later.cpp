#include "src/platform/hook_later.h"

#include "host/process.h"
#include "src/core/pending.h"

namespace {
constexpr int kFatalSessionExit = 3;
} // namespace

void hook_session_result_at_end(const char*) {}

void hook_session_fatal(const char* reason) {
    net_log("FATAL: the session ended (%s)", reason);
    host_exit_now(kFatalSessionExit);
}

void hook_offline_auto_skip(uint16_t*, uint16_t*) {}
void hook_replay_command_poll() {}
void hook_replay_exit(const char*) {}
