/*
 * Answers the console's video output calls from one shared display mode, which starts as 1280x720
 * at 16:9. Environment settings are applied once, on the first read through mode(), while
 * Configure and cellVideoOut_set_resolution write the mode directly under the same lock. Handlers
 * that fill a record check its guest address first and the output number second, then build the
 * reply from a copy of the mode or from fixed tables.
 */
#include "libs/cellVideoOut.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kDefaultId = 2, kId480 = 4, kId576 = 5, kId1080 = 1;
constexpr uint32_t kAspect43 = 1, kAspect169 = 2;
constexpr uint32_t kStateBytes = 16, kConfigBytes = 16, kDeviceBytes = 268, kModes = 32, kModeBytes = 8;
// Listed by rising height: 480, 576, 720 and 1080 lines.
constexpr uint32_t kModeIds[] = {4, 5, 2, 1};
// Each factor brings the mode's height up to 720 lines: 480 * 1.5 and 576 * 1.25 both give 720.
constexpr float kBoost480 = 1.5f, kBoost576 = 1.25f;

// The default pitch of 5120 is 1280 pixels at 4 bytes each. A change of resolution_id must bring a
// matching pitch, since readers use the stored value and do not derive it again.
struct Mode {
    uint32_t resolution_id = kDefaultId, pitch = 5120, format = 1, aspect = kAspect169;
    bool is_4_3 = false;
};
Mode g_mode;
// Guards g_mode. It is not recursive, so code that holds it must not call mode() or read_env(),
// which both lock it.
std::mutex g_lock;
std::once_flag g_env_once;

void read_env() {
    std::call_once(g_env_once, [] {
        VideoOutChoice c = video_out_choose(env_get("PS3_VIDEO_ASPECT"), env_get("PS3_VIDEO_RESOLUTION"));
        // With neither variable set, the mode stays as it is and nothing is logged.
        if (!c.changed) return;
        std::lock_guard<std::mutex> hold(g_lock);
        g_mode.is_4_3 = c.is_4_3;
        g_mode.resolution_id = c.resolution_id;
        g_mode.pitch = video_out_resolution(c.resolution_id).pitch;
        std::fprintf(stderr,
                     "[cellVideoOut] reported display mode: resolution id %u, aspect %s (PS3_VIDEO_ASPECT / "
                     "PS3_VIDEO_RESOLUTION)\n",
                     c.resolution_id, c.is_4_3 ? "4:3" : "16:9");
    });
}

Mode mode() {
    // Must come before the lock below: the first call takes g_lock itself and would deadlock if it
    // were already held here.
    read_env();
    std::lock_guard<std::mutex> hold(g_lock);
    return g_mode;
}

} // namespace

// Pitch is width times 4 bytes, so 1920 gives 7680. An unlisted id falls back to 1280x720 and is
// not reported as an error.
VideoResolution video_out_resolution(uint32_t id) {
    switch (id) {
    case 1:
        return {1920, 1080, 7680};
    case 4:
        return {720, 480, 2880};
    case 5:
        return {720, 576, 2880};
    case 10:
        return {1600, 1080, 6400};
    case 11:
        return {1440, 1080, 5760};
    case 12:
        return {1280, 1080, 5120};
    case 13:
        return {960, 1080, 3840};
    default:
        return {1280, 720, 5120};
    }
}

VideoOutChoice video_out_choose(const char* aspect, const char* resolution) {
    bool four_three =
        aspect && (!std::strcmp(aspect, "4:3") || !std::strcmp(aspect, "4_3") || !std::strcmp(aspect, "43"));
    // An empty resolution counts as unset, so it can still get the 480 default that goes with 4:3.
    const char* text = resolution && *resolution ? resolution : nullptr;
    if (!four_three && !text) return {false, kDefaultId, false};
    if (four_three && !text) text = "480";
    // text cannot be null here. strtol stops at the first non-digit, so "1080p" gives 1080 and id
    // 1; text without a leading number gives 0, which selects the default id 2 with changed still
    // true. Aspect "4:3" alone becomes "480", hence id 4.
    long value = std::strtol(text, nullptr, 10);
    uint32_t id = value == 480 ? kId480 : value == 1080 ? kId1080 : value == 576 ? kId576 : kDefaultId;
    return {true, id, four_three};
}

int32_t cellVideoOut_report_4_3() {
    return mode().is_4_3 ? 1 : 0;
}
float cellVideoOut_res_boost() {
    uint32_t id = mode().resolution_id;
    return id == kId480 ? kBoost480 : id == kId576 ? kBoost576 : 1.0f;
}
uint32_t cellVideoOut_set_resolution(uint32_t id) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The id is stored even when the table does not list it; the pitch is then the fallback's
    // 5120.
    g_mode.resolution_id = id;
    g_mode.pitch = video_out_resolution(id).pitch;
    return g_mode.pitch;
}

uint64_t cellVideoOut_report_4_3(HLE_ARGS) {
    return static_cast<uint32_t>(cellVideoOut_report_4_3());
}
uint64_t cellVideoOut_res_boost(HLE_ARGS) {
    float f = cellVideoOut_res_boost();
    uint32_t bits;
    // Passes the float's bit pattern, not its rounded value: 1.5f comes back as 0x3FC00000.
    std::memcpy(&bits, &f, 4);
    return bits;
}
uint64_t cellVideoOut_set_resolution(HLE_ARGS) {
    return cellVideoOut_set_resolution(hle_u32(r3));
}

uint64_t cellVideoOutGetState(HLE_ARGS) {
    uint32_t out = hle_u32(r3), state = hle_u32(r5);
    std::printf("[cellVideoOut] GetState(videoOut=%u, deviceIndex=%u)\n", out, hle_u32(r4));
    if (!hle_record_ok(state, kStateBytes)) return VIDEO_OUT_E_NULL;
    // Output 1 is accepted here and gets an all-zero state with a success code; only output 0 is
    // described from the mode.
    if (out > 1) return VIDEO_OUT_E_OUTPUT;
    Mode m = mode();
    uint8_t s[kStateBytes] = {};
    if (out == 0) {
        s[1] = 1;
        s[8] = static_cast<uint8_t>(m.resolution_id);
        s[9] = 1;
        s[11] = m.is_4_3 ? kAspect43 : kAspect169;
        s[15] = 1;
    }
    std::memcpy(vm_base + state, s, kStateBytes);
    return 0;
}

uint64_t cellVideoOutGetResolution(HLE_ARGS) {
    uint32_t id = hle_u32(r3), out = hle_u32(r4);
    if (!hle_record_ok(out, 4)) return VIDEO_OUT_E_NULL;
    VideoResolution r = video_out_resolution(id);
    hle_store_be16(out, static_cast<uint16_t>(r.width));
    hle_store_be16(out + 2, static_cast<uint16_t>(r.height));
    std::printf("[cellVideoOut] GetResolution(id=%u) -> %ux%u\n", id, r.width, r.height);
    return 0;
}

uint64_t cellVideoOutConfigure(HLE_ARGS) {
    uint32_t out = hle_u32(r3), config = hle_u32(r4);
    std::printf("[cellVideoOut] Configure(videoOut=%u)\n", out);
    if (!hle_record_ok(config, kConfigBytes)) return VIDEO_OUT_E_NULL;
    if (out != 0) return VIDEO_OUT_E_OUTPUT;
    std::lock_guard<std::mutex> hold(g_lock);
    g_mode.resolution_id = vm_base[config];
    g_mode.format = vm_base[config + 1];
    g_mode.aspect = vm_base[config + 2];
    uint32_t pitch = vm_read32(config + 12);
    // A pitch of zero asks for the default of the chosen resolution: id 1 with pitch 0 stores
    // 7680. A nonzero pitch is kept unchecked.
    g_mode.pitch = pitch ? pitch : video_out_resolution(g_mode.resolution_id).pitch;
    std::printf("[cellVideoOut] Configure: resId=%u, format=%u, aspect=%u, pitch=%u\n", g_mode.resolution_id,
                g_mode.format, g_mode.aspect, g_mode.pitch);
    return 0;
}

uint64_t cellVideoOutGetConfiguration(HLE_ARGS) {
    uint32_t out = hle_u32(r3), config = hle_u32(r4);
    std::printf("[cellVideoOut] GetConfiguration(videoOut=%u)\n", out);
    if (!hle_record_ok(config, kConfigBytes)) return VIDEO_OUT_E_NULL;
    if (out != 0) return VIDEO_OUT_E_OUTPUT;
    Mode m = mode();
    uint8_t c[kConfigBytes] = {static_cast<uint8_t>(m.resolution_id), static_cast<uint8_t>(m.format),
                               static_cast<uint8_t>(m.aspect)};
    std::memcpy(vm_base + config, c, kConfigBytes);
    // Has to follow the copy, which writes zeros over bytes 12 to 15.
    hle_store_be32(config + 12, m.pitch);
    return 0;
}

uint64_t cellVideoOutGetDeviceInfo(HLE_ARGS) {
    uint32_t out = hle_u32(r3), info = hle_u32(r5);
    std::printf("[cellVideoOut] GetDeviceInfo(videoOut=%u, deviceIndex=%u)\n", out, hle_u32(r4));
    if (!hle_record_ok(info, kDeviceBytes)) return VIDEO_OUT_E_NULL;
    if (out != 0) return VIDEO_OUT_E_OUTPUT;
    uint8_t d[kDeviceBytes] = {5, 1, 0, 0, 4, 2, 1};
    // Fills the first four of 32 mode slots, at offsets 12, 20, 28 and 36; the rest stay zero from
    // the initializer.
    for (uint32_t i = 0; i < sizeof kModeIds / sizeof kModeIds[0]; i++) {
        uint8_t* m = d + 12 + i * kModeBytes;
        m[0] = static_cast<uint8_t>(kModeIds[i]);
        m[1] = 1;
        m[3] = kAspect169;
    }
    // Ties the table to the record size, 12 + 32 * 8 = 268, so changing one constant alone fails
    // to compile.
    static_assert(12 + kModes * kModeBytes == kDeviceBytes);
    std::memcpy(vm_base + info, d, kDeviceBytes);
    return 0;
}

uint64_t cellVideoOutGetNumberOfDevice(HLE_ARGS) {
    std::printf("[cellVideoOut] GetNumberOfDevice(videoOut=%u)\n", hle_u32(r3));
    return hle_u32(r3) == 0 ? 1 : 0;
}

uint64_t cellVideoOutGetResolutionAvailability(HLE_ARGS) {
    std::printf("[cellVideoOut] GetResolutionAvailability(out=%u, res=%u) -> 1\n", hle_u32(r3), hle_u32(r4));
    return hle_u32(r3) == 0 ? 1 : 0;
}
