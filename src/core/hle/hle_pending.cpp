/*
 * Answers 0 for library functions that do nothing, and names each pending one on its first call.
 * Handlers get only the guest's arguments, so the pending row is found through the NID kept in the
 * thread state.
 */
#include "src/core/hle/hle_pending.h"

#include <cstdio>

#include "src/core/calls/ppu_context.h"
#include "src/core/hle/hle_table.h"

namespace {

// Lower-bound search, which relies on the rows being sorted; lo equals count when every NID is
// smaller.
HlePendingRow* find_pending(uint32_t nid) {
    uint32_t count;
    HlePendingRow* rows = ppu_hle_pending_rows(&count);
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (rows[mid].nid < nid)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && rows[lo].nid == nid ? &rows[lo] : nullptr;
}

} // namespace

uint64_t hle_return_zero(HLE_ARGS) {
    return 0;
}

uint64_t hle_pending(HLE_ARGS) {
    HlePendingRow* row = find_pending(thread_state().last_hle_nid);
    // The exchange lets just one of several racing threads print.
    if (row && !row->logged.exchange(true, std::memory_order_relaxed)) {
        std::printf("[%s] %s is not built yet; it answers 0\n", row->library, row->name);
        std::fflush(stdout);
    }
    return 0;
}

void hle_pending_ctx(PpuContext* ctx) {
    ctx->gpr[3] = hle_pending(0, 0, 0, 0, 0, 0, 0, 0);
}
