#pragma once
// The frames a diagnostic trace covers (RSX_ALWAYS_LEFT_TRACE): "S" one frame, "S:N" frames S to
// S + N - 1, "gate" or "gate:N" N frames (1 without a number) from the frame in which the file
// named by LD_SURF_DUMP_GATE appears; unset or anything else never.
#include <cstdint>

enum LdTraceWindowKind : uint32_t { LD_TRACE_NEVER = 0, LD_TRACE_FRAMES = 1, LD_TRACE_GATE = 2 };

struct LdTraceWindow {
    LdTraceWindowKind kind;
    uint32_t start, count;
    bool started;   // the gate form: the file appeared, `start` holds that frame
    bool gate_seen; // the gate file existed at the last look
    bool looked;
    uint32_t looked_frame;
    const char* gate; // LD_SURF_DUMP_GATE
};
LdTraceWindow ld_trace_window_parse(const char* value, const char* gate);
// Whether `frame` lies inside the window; `gate_exists` is asked at most once a frame (gate form).
bool ld_trace_window_open(LdTraceWindow* w, uint32_t frame, bool (*gate_exists)(const char* path));

// The window of RSX_ALWAYS_LEFT_TRACE, read on the first call, for the live-draw frame now.
bool ld_trace_gate();
