/*
 * Turns a setting string into a window of frames and answers, frame by frame, whether it is open.
 * A numeric window counts as started once parsed, while a gate window starts at the first check
 * that finds the file, so its start depends on when it is asked.
 */
#include "live_draw/trace_gate.h"

#include <cstdio>
#include <cstring>

#include "host/file.h"
#include "live_draw/frame_number.h"
#include "src/core/process/env.h"

namespace {

constexpr char kGate[] = "gate";

} // namespace

LdTraceWindow ld_trace_window_parse(const char* value, const char* gate) {
    LdTraceWindow w{};
    if (!value) return w;
    if (std::strncmp(value, kGate, sizeof kGate - 1) == 0) {
        unsigned n = 1;
        // "gate:5" gives 5 frames; "gate:x" falls back to 1.
        if (value[sizeof kGate - 1] == ':' && std::sscanf(value + sizeof kGate, "%u", &n) != 1) n = 1;
        if (gate && gate[0]) w.kind = LD_TRACE_GATE, w.count = n, w.gate = gate;
        return w;
    }
    unsigned s = 0, n = 1;
    int got = std::sscanf(value, "%u:%u", &s, &n);
    if (got < 1) return w;
    w.kind = LD_TRACE_FRAMES, w.start = s, w.count = got == 2 ? n : 1, w.started = true;
    return w;
}

bool ld_trace_window_open(LdTraceWindow* w, uint32_t frame, bool (*gate_exists)(const char* path)) {
    if (w->kind == LD_TRACE_NEVER || w->count == 0) return false;
    if (w->kind == LD_TRACE_GATE && !w->started && (!w->looked || frame != w->looked_frame)) {
        w->looked = true, w->looked_frame = frame;
        bool seen = gate_exists(w->gate);
        // Once started the file is not looked at again, so removing and recreating it does not
        // reopen the window.
        if (seen && !w->gate_seen) w->started = true, w->start = frame;
        w->gate_seen = seen;
    }
    // The sum is taken in 64 bits so that a start near the top of the 32-bit range does not wrap.
    // Start 10 with count 3 covers 10, 11 and 12.
    return w->started && frame >= w->start && static_cast<uint64_t>(frame) < uint64_t{w->start} + w->count;
}

bool ld_trace_gate() {
    static LdTraceWindow w =
        ld_trace_window_parse(env_get("RSX_ALWAYS_LEFT_TRACE"), env_get("LD_SURF_DUMP_GATE"));
    return ld_trace_window_open(&w, ld_frame_number(), host_file_exists);
}
