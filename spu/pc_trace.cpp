/*
 * Writes a line for each SPU instruction that passes the environment's filters. The filters run
 * before the destination is chosen, so a trace file is opened only when something is about to be
 * written. All threads share one line budget and one stop flag, and once the flag is set the trace
 * stays off.
 */
#include "spu/pc_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "spu/coherency.h"
#include "src/core/process/env.h"

namespace {

constexpr long kDefaultMax = 200000;

struct TraceSettings {
    bool at_wall;
    bool image_set;
    int32_t image;
    bool tid;
    long max;  // 0: no limit
};

TraceSettings read_settings() {
    TraceSettings s{};
    s.at_wall = env_get("SPU_TRACE_AT_WALL") != nullptr;
    const char* img = env_get("SPU_TRACE_IMG");
    s.image_set = env_rule_holds(img, ENV_SET_NONEMPTY);
    s.image = s.image_set ? static_cast<int32_t>(std::strtol(img, nullptr, 0)) : 0;
    s.tid = env_get("SPU_TRACE_TID") != nullptr;
    const char* max = env_get("SPU_TRACE_MAX");
    // Unset or empty gives the default. Zero and negative values both lift the limit, as only a
    // positive maximum is counted down.
    s.max = env_rule_holds(max, ENV_SET_NONEMPTY) ? std::strtol(max, nullptr, 0) : kDefaultMax;
    return s;
}
const TraceSettings& settings() { return env_cached<TraceSettings, read_settings>(); }

std::once_flag g_destination_once;
FILE* g_out = nullptr;  // null: tracing is off
std::atomic<long> g_left{0};
std::atomic<bool> g_stopped{false};

void choose_destination() {
    g_left.store(settings().max, std::memory_order_relaxed);
    if (const char* path = env_get("SPU_TRACE_FILE")) {
        // A file takes precedence over SPU_TRACE, and a failed open falls back to standard error.
        if (!spu_pc_trace_open(path)) g_out = stderr;
    } else if (env_get("SPU_TRACE")) {
        g_out = stderr;
    }
}

} // namespace

bool spu_pc_trace_open(const char* path) {
    // A null or empty path counts as a failed open and leaves g_out as it was.
    FILE* f = path && *path ? std::fopen(path, "w") : nullptr;
    if (!f) {
        std::fprintf(stderr, "[spu-trace] cannot open %s; tracing to standard error\n", path ? path : "(none)");
        return false;
    }
    g_out = f;
    return true;
}

void spu_pc_trace(SpuContext* ctx, uint32_t pc) {
    const TraceSettings& s = settings();
    if (s.at_wall && spu_atom_ea_watch.load(std::memory_order_relaxed) == 0) return;
    if (s.image_set && ctx->image_id != s.image) return;
    std::call_once(g_destination_once, choose_destination);
    if (!g_out || g_stopped.load(std::memory_order_relaxed)) return;
    // fetch_sub returns the value before the decrement: with a maximum of 3, calls see 3, 2 and 1,
    // so two write a program counter and the third the notice.
    if (s.max > 0 && g_left.fetch_sub(1, std::memory_order_relaxed) <= 1) {
        // Several threads can get here at once; the exchange lets one of them print.
        if (!g_stopped.exchange(true)) {
            std::fputs("-- SPU_TRACE_MAX reached; trace stopped --\n", g_out);
            std::fflush(g_out);
        }
        return;
    }
    if (s.tid) std::fprintf(g_out, "%X %05X\n", ctx->spu_id, pc & SPU_LS_MASK);
    else std::fprintf(g_out, "%05X\n", pc & SPU_LS_MASK);
}
