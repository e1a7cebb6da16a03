#include "src/core/memory/lv2_stack_area.h"

#include <cstdio>
#include <mutex>

namespace {

// Ranges given back and not yet taken again, in address order, never adjacent to each other or to
// the cursor (neighbours are merged).
struct FreeRange {
    uint32_t base, bytes;
};

std::mutex g_area_lock;
uint32_t g_cursor = LV2_STACK_AREA_BASE;
FreeRange g_free[LV2_STACK_AREA_FREE_RANGES];
int g_free_count = 0;

void remove_range(int i) {
    for (; i + 1 < g_free_count; i++)
        g_free[i] = g_free[i + 1];
    g_free_count--;
}

// The lowest given-back range that holds `bytes`, split; false when none does.
bool take_given_back(uint32_t bytes, uint32_t* base) {
    for (int i = 0; i < g_free_count; i++) {
        FreeRange& r = g_free[i];
        if (r.bytes < bytes) continue;
        *base = r.base;
        r.base += bytes;
        r.bytes -= bytes;
        if (!r.bytes) remove_range(i);
        return true;
    }
    return false;
}

} // namespace

bool lv2_stack_area_take(uint32_t bytes, uint32_t* base) {
    std::lock_guard<std::mutex> hold(g_area_lock);
    if (take_given_back(bytes, base)) return true;
    if (bytes > LV2_STACK_AREA_LIMIT - g_cursor) return false;
    *base = g_cursor;
    g_cursor += bytes;
    return true;
}

void lv2_stack_area_give_back(uint32_t base, uint32_t bytes) {
    std::lock_guard<std::mutex> hold(g_area_lock);
    int at = 0;
    while (at < g_free_count && g_free[at].base < base)
        at++;
    bool joins_below = at > 0 && g_free[at - 1].base + g_free[at - 1].bytes == base;
    bool joins_above = at < g_free_count && base + bytes == g_free[at].base;
    if (joins_below) {
        at--;
        g_free[at].bytes += bytes;
    } else if (joins_above) {
        g_free[at].base = base;
        g_free[at].bytes += bytes;
    } else {
        if (g_free_count == LV2_STACK_AREA_FREE_RANGES) {
            static bool logged = false; // the range stays taken: the area is only smaller
            if (!logged)
                std::fprintf(stderr,
                             "[lv2] stack area: more than %d ranges given back; 0x%X bytes at 0x%08X kept\n",
                             LV2_STACK_AREA_FREE_RANGES, bytes, base);
            logged = true;
            return;
        }
        for (int i = g_free_count; i > at; i--)
            g_free[i] = g_free[i - 1];
        g_free[at] = {base, bytes};
        g_free_count++;
    }
    if (joins_below && at + 1 < g_free_count && g_free[at].base + g_free[at].bytes == g_free[at + 1].base) {
        g_free[at].bytes += g_free[at + 1].bytes;
        remove_range(at + 1);
    }
    // A range that reaches the cursor goes back to it.
    FreeRange& last = g_free[g_free_count - 1];
    if (last.base + last.bytes == g_cursor) {
        g_cursor = last.base;
        g_free_count--;
    }
}
