#pragma once
// What a session reports to the launcher and to whoever debugs a desync: the match result file,
// the state files and memory dumps, the screenshot request, and the fatal session end.
#include <cstdint>
#include <string>

struct HookResult {
    const char* winner; // "0", "1" or "null", written unquoted
    uint32_t p1_score, p2_score;
    const char* reason; // null: none
    uint32_t frames;
    bool hash_known;
    uint64_t hash;
    uint32_t end_frame;
};

// The result object of one match, without a line end: at most HOOK_RESULT_MAX bytes, the match id
// and the reason cut where they would not fit.
constexpr size_t HOOK_RESULT_MAX = 640;
std::string hook_result_json(const HookResult& r, const std::string& match_id, uint32_t desync, double fps);
// The replay layer's record or verdict, the "result: %s" line and the result file.
void hook_result_write(const HookResult& r);
// Writes the pending result of the match state, when one is pending.
void hook_pending_result_write();
// The exit code of a fatal end for `reason`: 5 build_mismatch, 4 for the connection failures, else 3.
int hook_fatal_exit_code(const char* reason);
// Ends the process for a session that cannot go on. A second caller returns when
// `return_if_not_first`, else waits for the first to end the process.
void hook_session_fatal_end(const char* reason, bool return_if_not_first);

// The session's results for an end with `reason`: the pending result, then the match in progress
// when it is not reported yet.
void hook_session_result_at_end(const char* reason);
[[noreturn]] void hook_session_fatal(const char* reason);
// The fatal session end from another thread: 0 when the process is already ending.
uint8_t hook_session_fatal_from_thread(const char* reason);

// The regions JSON of the current state layout, one line.
std::string hook_state_regions_json(uint64_t hash);
// The frame's hashed bytes and regions JSON as "<kind>_f%06u.bin" / ".regions.json", when the
// ring still holds that frame.
void hook_state_file_write(const char* kind, uint32_t frame);
// At a dump frame, each dump range to "np_dump_f%06u_%08X.bin" in whole pages.
void hook_memory_dump(uint32_t frame);
// At a screenshot frame, the request file; deleted again 30 frames later.
void hook_screenshot_request(uint32_t frame);
