#pragma once
// Steps of the hook unit that later work fills in, called from their final places: session
// results and the fatal session end, the offline START skip, and the replay controls.
#include <cstdint>

// The session's results for an end with `reason`: nothing is written yet.
void hook_session_result_at_end(const char* reason);
// Ends the process for a session that cannot go on: one line, exit code 3.
[[noreturn]] void hook_session_fatal(const char* reason);
// The offline START presses of the test settings: the words are left as they are.
void hook_offline_auto_skip(uint16_t* p1, uint16_t* p2);
// The replay command file and the replay exit: no replay is played back yet.
void hook_replay_command_poll();
void hook_replay_exit(const char* why);
