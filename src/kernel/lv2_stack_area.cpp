/*
 * Bumps one cursor under a lock; comparing with the room left keeps a huge size from wrapping.
 */
#include "src/kernel/lv2_stack_area.h"

#include <mutex>

namespace {
std::mutex g_lock;
uint32_t g_cursor = LV2_STACK_AREA_BASE;
} // namespace

bool lv2_stack_area_take(uint32_t bytes, uint32_t* base) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (bytes > LV2_STACK_AREA_LIMIT - g_cursor) return false;
    *base = g_cursor;
    g_cursor += bytes;
    return true;
}
