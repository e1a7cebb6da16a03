// cellSysutil's fixed answers: system parameters, background music, the system cache and the
// disc-game query.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libs/cellGame.h"
#include "libs/cellSysutil.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kParamNickname = 0x113, kParamUserName = 0x131;
constexpr uint32_t kBgmStatusBytes = 40;
constexpr uint32_t kCacheIdBytes = 32, kCachePathMax = 135, kDiscTitleMax = 9;
constexpr size_t kCachePathCap = 1055;

struct IntParam {
    uint32_t id, value;
};
// Ids outside this table are logged and answered with 0, still as a success.
constexpr IntParam kIntParams[] = {{0x111, 1}, {0x112, 1}, {0x141, 1}, {0x152, 1}, {0x114, 0},
                                   {0x115, 0}, {0x116, 0}, {0x117, 0}, {0x121, 0}, {0x123, 0},
                                   {0x151, 0}, {0x153, 0}, {0x156, 0}};

char g_cache_path[kCachePathCap] = "";
// Guards g_cache_path, which mounting and clearing both rewrite.
std::mutex g_cache_lock;
std::atomic<uint32_t> g_disc_change_func{0}, g_disc_change_arg{0};

const char* nickname() {
    const char* name = env_get("PS3_NICKNAME");
    // An unset and an empty variable both lead to the built-in name.
    return name && *name ? name : "tidemill_user";
}

int disc_boot_answer() {
    // The variable is read once, at the first query, and later changes have no effect. Unset means
    // 1; text that does not start with a number parses as 0, which the query reports as not booted
    // from disc.
    static const int answer = [] {
        const char* text = env_get("PS3_DISCGAME_BOOT");
        return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 1;
    }();
    return answer;
}

uint64_t log_zero(const char* line) {
    std::printf("[cellSysutil] %s\n", line);
    return 0;
}

} // namespace

uint64_t cellSysutilGetSystemParamInt(HLE_ARGS) {
    uint32_t id = hle_u32(r3), value = hle_u32(r4);
    // The address is checked before the id, so even an unknown id needs a writable place for its
    // answer.
    if (!hle_record_ok(value, 4)) return SYSUTIL_E_VALUE;
    for (const IntParam& p : kIntParams)
        if (p.id == id) {
            hle_store_be32(value, p.value);
            return 0;
        }
    std::printf("[cellSysutil] GetSystemParamInt: unknown id 0x%04X\n", id);
    hle_store_be32(value, 0);
    return 0;
}

uint64_t cellSysutilGetSystemParamString(HLE_ARGS) {
    uint32_t id = hle_u32(r3), buf = hle_u32(r4), size = hle_u32(r5);
    if (!buf || !size || !vm_in_guest_space(buf, size)) return SYSUTIL_E_VALUE;
    const char* text = "";
    if (id == kParamNickname)
        text = nickname();
    else if (id == kParamUserName)
        text = "User";
    else
        std::printf("[cellSysutil] GetSystemParamString: unknown id 0x%04X\n", id);
    // The limit leaves one byte of the buffer for a terminator. Size 0 was refused above, so the
    // subtraction cannot wrap.
    guest_write_text(buf, text, size - 1);
    return 0;
}

uint64_t cellSysutilEnableBgmPlayback(HLE_ARGS) {
    return log_zero("EnableBgmPlayback()");
}
uint64_t cellSysutilDisableBgmPlayback(HLE_ARGS) {
    return log_zero("DisableBgmPlayback()");
}
uint64_t cellSysutilSetBgmPlaybackExtraParam(HLE_ARGS) {
    return log_zero("SetBgmPlaybackExtraParam()");
}
uint64_t cellSysutilDisableBgmPlaybackEx(HLE_ARGS) {
    return log_zero("DisableBgmPlaybackEx()");
}
uint64_t cellSysutilEnableBgmPlaybackEx(HLE_ARGS) {
    std::printf("[cellSysutil] EnableBgmPlaybackEx(%d)\n", static_cast<int32_t>(r3));
    return 0;
}
uint64_t cellSysutilGetBgmPlaybackStatus(HLE_ARGS) {
    uint32_t status = hle_u32(r3);
    // The answer is the same for any state: 40 zero bytes, whatever the enable and disable calls
    // were told.
    if (!hle_record_ok(status, kBgmStatusBytes)) return SYSUTIL_E_VALUE;
    std::memset(vm_base + status, 0, kBgmStatusBytes);
    return 0;
}

uint64_t cellSysCacheMount(HLE_ARGS) {
    uint32_t param = hle_u32(r3);
    // The record is the 32-byte id followed by a path of up to 135 characters and its terminator,
    // 168 bytes in all.
    if (!hle_record_ok(param, kCacheIdBytes + kCachePathMax + 1)) return SYSUTIL_E_PARAM;
    // One byte more than the guest's field, so an id that fills all 32 still has room for a
    // terminator.
    char id[kCacheIdBytes + 1];
    guest_read_text(param, id, sizeof id);
    std::printf("[cellSysutil] SysCacheMount(id='%s')\n", id);
    // The lock covers both building the path and copying it out, so another mount cannot change it
    // in between.
    std::lock_guard<std::mutex> hold(g_cache_lock);
    // The prefix has 16 characters and the id at most 32, so the path stays within 48 of the 135
    // allowed.
    std::snprintf(g_cache_path, sizeof g_cache_path, "/dev_hdd1/cache/%s", id);
    guest_write_text(param + kCacheIdBytes, g_cache_path, kCachePathMax);
    return 0;
}
uint64_t cellSysCacheClear(HLE_ARGS) {
    std::lock_guard<std::mutex> hold(g_cache_lock);
    // Clearing only forgets the path; no file is removed.
    g_cache_path[0] = 0;
    return log_zero("SysCacheClear()");
}

uint64_t cellDiscGameGetBootDiscInfo(HLE_ARGS) {
    uint32_t param = hle_u32(r3);
    std::printf("[cellSysutil] DiscGameGetBootDiscInfo(param=0x%08X)\n", param);
    // Before a title id is known, a placeholder of the same nine-character length as kDiscTitleMax
    // is used.
    const char* id = *cellGame_get_title_id() ? cellGame_get_title_id() : "GAME00000";
    char written[kDiscTitleMax + 1];
    text_copy(written, sizeof written, id);
    // A null param is allowed and only skips the write. The id is stored before the boot answer is
    // decided, so the game gets it along with SYSUTIL_E_NOT_DISCBOOT too.
    if (param) guest_write_text(param, written, kDiscTitleMax);
    // Only 0 means no disc boot; any other number counts as one.
    if (disc_boot_answer() == 0) {
        std::printf("[cellSysutil]   -> NOT_DISCBOOT\n");
        return SYSUTIL_E_NOT_DISCBOOT;
    }
    std::printf("[cellSysutil]   -> disc boot, titleId='%s'\n", written);
    return 0;
}
// The callback is kept and never called: discs do not change here.
uint64_t cellDiscGameRegisterDiscChangeCallback(HLE_ARGS) {
    g_disc_change_func = hle_u32(r3);
    g_disc_change_arg = hle_u32(r4);
    return log_zero("DiscGameRegisterDiscChangeCallback()");
}
uint64_t cellDiscGameUnregisterDiscChangeCallback(HLE_ARGS) {
    return log_zero("DiscGameUnregisterDiscChangeCallback()");
}

uint64_t cellSysutilNpEulaCheck(HLE_ARGS) {
    std::printf("[cellSysutilNpEula] EulaCheck() \xE2\x80\x94 returning accepted\n");
    // Accepted is 1 here, unlike the 0 that the other calls in this group return for success.
    return 1;
}
