#include "display/picture_widening.h"

#include <atomic>
#include <cstdio>

namespace {
// Set by the game hook's thread, read by the renderer's translation thread.
std::atomic<float> g_picture_widening{1.0f};
// Picture copies the renderer widened: none until it draws.
std::atomic<unsigned long long> g_widened_copies{0};
} // namespace

void ld_set_picture_widening(float factor) {
    if (!(factor >= 1.0f && factor <= 2.0f)) factor = 1.0f;
    if (factor == g_picture_widening.load()) return;
    std::fprintf(stderr,
                 "[display] 3D picture %s (True 4:3 online, patch 0107; %llu copies widened so far)\n",
                 factor == 1.0f ? "as drawn" : "widened to the middle 4:3 of the 16:9 camera",
                 g_widened_copies.load());
    g_picture_widening.store(factor);
}

float ld_picture_widening() {
    return g_picture_widening.load();
}

void ld_picture_widened_copy() {
    g_widened_copies.fetch_add(1, std::memory_order_relaxed);
}
