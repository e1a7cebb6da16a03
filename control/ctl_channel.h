#pragma once
// The control channel's two files: cmd.json polled for new commands, state.json rewritten when
// the reported state changes. Main guest thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "control/control_command.h"

constexpr uint32_t CTL_POLL_SHORT = 6, CTL_POLL_LONG = 30;

// What identifies one content of cmd.json: a new write time, size or content hash is a new file.
struct CtlFileIdentity {
    int64_t write_time = 0;
    uint64_t size = 0, hash = 0;
    bool known = false;
    bool operator==(const CtlFileIdentity& o) const {
        return known == o.known && write_time == o.write_time && size == o.size && hash == o.hash;
    }
};

struct CtlChannel {
    std::string directory; // empty: no control channel
    std::string cmd_path;  // the directory's cmd.json, formed once
    uint32_t last_poll_frame = 0;
    CtlFileIdentity accepted; // the content whose command was last read successfully
    CtlFileIdentity refused;  // the content last refused (logged once)
    uint32_t last_seq = 0;
    std::string last_state_key; // of the last state.json written
    // A state.json whose write failed: written again at the next poll.
    std::string pending_key, pending_content;
    std::vector<char> buffer;
};
extern CtlChannel ctl_channel;

// Keeps QV_CTL_DIR and creates it (one level). The game is persistent when it is not empty.
void ctl_open();
// True when a new command was accepted into `out`.
bool ctl_poll_command(ControlCommand* out, uint32_t frame, uint32_t interval);
// Writes state.json when anything but the frame changed (or a failed write is still due).
void ctl_write_state(const char* state, uint32_t frame, const std::string& match, const char* error,
                     uint32_t session);
// Writes a state.json whose last write failed (the poll's call).
void ctl_retry_state();
// The environment key of a session: the five netplay settings, each followed by "|".
std::string ctl_env_key();
// The same key from a command's env pairs (the last of each name, ignoring case).
std::string ctl_env_key_of(const ControlCommand& c);
// ASCII letters compared without case.
bool ctl_equal_nocase(const std::string& a, const char* b);
// The value of the last env pair of the command named `name` (any case); null when none.
const std::string* ctl_last_env(const ControlCommand& c, const char* name);
// Tests: the channel back to a process's start.
void ctl_reset();
