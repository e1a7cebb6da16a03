#pragma once
// cmd.json read into a command, with the checks that keep a bad file from locking or misdirecting
// the channel, and the JSON string writer of state.json.
#include <cstddef>
#include <string>
#include <string_view>

#include "control/control_command.h"

constexpr size_t CTL_COMMAND_FILE_MAX = 64 * 1024;

enum CtlReadVerdict {
    CTL_READ_COMMAND, // a command to weigh against the last seq
    CTL_READ_SILENT,  // seq 0 or an empty cmd: ignored without a line
    CTL_READ_REFUSED, // `reason` says why
};

struct CtlRead {
    CtlReadVerdict verdict = CTL_READ_SILENT;
    ControlCommand command;
    std::string reason;
};

// Reads one cmd.json text. `ctl_dir` is the control directory the file variables must stay in.
CtlRead ctl_read_command(std::string_view text, const char* ctl_dir);
// The JSON string literal of `text`, quotes included: control bytes as \u00xx, quote and
// backslash escaped, every other byte as it is.
std::string ctl_json_escape(std::string_view text);
