/*
 * Answers cellGem calls as a library that can be started but has no motion controller connected.
 * Each handler takes the guest addresses it needs from the argument registers and returns the
 * result of a gem_ function. Those functions share g_initialised and g_max_connect under g_lock.
 * Until gem_init succeeds, and again after gem_end, the query and tracking calls return
 * GEM_ENOINIT whatever their arguments.
 */
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "libs/cellMouse.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

std::mutex g_lock;
bool g_initialised;
uint32_t g_max_connect;

// Takes g_lock itself, and std::mutex is not recursive, so a caller must not already hold it.
uint32_t when_initialised(uint32_t answer) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_initialised ? answer : GEM_ENOINIT;
}

} // namespace

uint32_t gem_init(uint32_t attribute) {
    std::puts("[cellGem] Init()");
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_initialised) return GEM_EALREADY;
    if (!hle_record_ok(attribute, 8)) return GEM_EINVAL;
    // Only the second word of the 8-byte record is read; a request above GEM_MAX_CONNECT is
    // lowered to it, not refused.
    g_max_connect = std::min(vm_read32(attribute + 4), GEM_MAX_CONNECT);
    g_initialised = true;
    return 0;
}

uint32_t gem_end() {
    std::puts("[cellGem] End()");
    std::lock_guard<std::mutex> hold(g_lock);
    // Ending twice, or before gem_init, still returns 0.
    g_initialised = false;
    return 0;
}

uint32_t gem_get_info(uint32_t info) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_initialised) return GEM_ENOINIT;
    if (!hle_record_ok(info, 4 * GEM_INFO_WORDS)) return GEM_EINVAL;
    vm_write32(info, g_max_connect);
    // Word 0 holds the connection limit, so clearing starts at word 1.
    for (uint32_t w = 1; w < GEM_INFO_WORDS; w++)
        vm_write32(info + 4 * w, 0);
    return 0;
}

uint32_t gem_not_connected(uint32_t out) {
    // The address is only tested for 0; nothing is written to it.
    return when_initialised(out ? GEM_ENOTCONNECTED : GEM_EINVAL);
}
uint32_t gem_is_trackable_hue() {
    return when_initialised(1);
}
uint32_t gem_nothing_to_do() {
    return when_initialised(0);
}
uint32_t gem_calibrate() {
    return when_initialised(GEM_ENOTCONNECTED);
}

uint32_t gem_get_status_flags(uint32_t out) {
    if (uint32_t e = when_initialised(0)) return e;
    if (!hle_record_ok(out, 8)) return GEM_EINVAL;
    hle_store_be64(out, 0);
    return 0;
}

uint64_t cellGemInit(HLE_ARGS) {
    return gem_init(hle_u32(r3));
}
uint64_t cellGemEnd(HLE_ARGS) {
    return gem_end();
}
uint64_t cellGemGetInfo(HLE_ARGS) {
    return gem_get_info(hle_u32(r3));
}
uint64_t cellGemGetState(HLE_ARGS) {
    return gem_not_connected(hle_u32(r6));
}
uint64_t cellGemGetHue(HLE_ARGS) {
    return gem_not_connected(hle_u32(r4));
}
uint64_t cellGemIsTrackableHue(HLE_ARGS) {
    return gem_is_trackable_hue();
}
uint64_t cellGemTrackHues(HLE_ARGS) {
    return gem_nothing_to_do();
}
uint64_t cellGemUpdateStart(HLE_ARGS) {
    return gem_nothing_to_do();
}
uint64_t cellGemUpdateFinish(HLE_ARGS) {
    return gem_nothing_to_do();
}
uint64_t cellGemReset(HLE_ARGS) {
    return gem_nothing_to_do();
}
uint64_t cellGemEnableMagnetometer(HLE_ARGS) {
    return gem_nothing_to_do();
}
uint64_t cellGemEnableCameraPitchAngleCorrection(HLE_ARGS) {
    return gem_nothing_to_do();
}
uint64_t cellGemCalibrate(HLE_ARGS) {
    return gem_calibrate();
}
uint64_t cellGemGetStatusFlags(HLE_ARGS) {
    return gem_get_status_flags(hle_u32(r4));
}
