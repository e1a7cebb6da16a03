#include "spu/ls_watch.h"

#include <cstdlib>

#include "src/core/process/env.h"

// The switches are read at start, before the game library is bound, so that translated code sees
// the flags from its first access. The watch itself, the PC histogram and the branch traces are
// not built: the flags tell translated code what is armed, and nothing is recorded.
int32_t g_spu_ls_dbg = 1;
int32_t g_spu_ls_watch_n = -1;

namespace {

constexpr int kWatchLines = 4;

// Lines in SPU_LS_WATCH: up to four numbers (any C base) between commas and spaces.
int32_t watched_lines(const char* list) {
    int32_t n = 0;
    for (const char* p = list; p && *p && n < kWatchLines;) {
        if (*p == ',' || *p == ' ') {
            p++;
            continue;
        }
        char* end;
        std::strtoul(p, &end, 0);
        if (end == p) break;
        n++;
        p = end;
    }
    return n;
}

struct ReadAtStart {
    ReadAtStart() { spu_ls_watch_read_switches(); }
} g_read_at_start;

} // namespace

void spu_ls_watch_read_switches() {
    g_spu_ls_watch_n = watched_lines(env_get("SPU_LS_WATCH"));
    g_spu_ls_dbg = env_get("SPU_LS_LOWREAD") || env_get("SPU_SMC_WATCH") || g_spu_ls_watch_n > 0 ||
                   env_get("SPU_WWS_PROBES");
}

void spu_ls_watch_slow(SpuContext*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {}
void spu_pc_histogram_step(SpuContext*) {}
bool spu_branch_trace_on() { return false; }
