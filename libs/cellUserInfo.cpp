// cellUserInfo's one local user, cellBgdl's refusals and the NP agreement.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "libs/cellSysmodule.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"

namespace {
constexpr uint32_t kListIds = 16;
constexpr const char* kHome = "/dev_hdd0/home/00000001";
// Set by Init and cleared by Term; the other download calls look at it before they answer.
std::atomic<bool> g_bgdl{false};

// Gives BGDL_E_NOT_INIT before Init and the caller's own code after it, so a call that goes
// through here does not report success.
uint64_t bgdl_answer(uint32_t when_init) {
    return g_bgdl ? when_init : uint32_t{BGDL_E_NOT_INIT};
}
} // namespace

uint64_t cellUserInfoGetStat(HLE_ARGS) {
    uint32_t id = hle_u32(r3), stat = hle_u32(r4);
    // The record is a 4-byte id and a 64-byte name, 68 bytes. A bad address is reported before an
    // unknown user.
    if (!hle_record_ok(stat, 4 + USERINFO_NAME_BYTES)) return USERINFO_E_PARAM;
    if (id != USERINFO_USER_ID) return USERINFO_E_NOUSER;
    hle_store_be32(stat, USERINFO_USER_ID);
    // Zeroing the whole field first ends the four copied letters with a zero and leaves no old
    // guest bytes behind them.
    std::memset(vm_base + stat + 4, 0, USERINFO_NAME_BYTES);
    std::memcpy(vm_base + stat + 4, "User", 4);
    return 0;
}

uint64_t cellUserInfoGetList(HLE_ARGS) {
    uint32_t num = hle_u32(r3), list = hle_u32(r4), current = hle_u32(r5);
    std::printf("[cellUserInfo] GetList()\n");
    // Each output is checked on its own: an unusable address is skipped, the others are still
    // filled and the call returns 0.
    if (hle_record_ok(num, 4)) hle_store_be32(num, 1);
    // All 16 entries, 64 bytes, must fit; the first gets user 1 and the other 15 get 0.
    if (hle_record_ok(list, 4 * kListIds))
        for (uint32_t i = 0; i < kListIds; i++)
            hle_store_be32(list + 4 * i, i == 0 ? USERINFO_USER_ID : 0);
    if (hle_record_ok(current, 4)) hle_store_be32(current, USERINFO_USER_ID);
    return 0;
}

uint64_t cellUserInfoSelectUser_ListSet(HLE_ARGS) {
    std::printf("[cellUserInfo] SelectUser_ListSet()\n");
    // The choice is reported at once, inside this call, and not through cellSysutil's queue. The
    // callback gets result 0, user 1 and the game's own user data.
    if (hle_u32(r5)) guest_call(hle_u32(r5), 0, USERINFO_USER_ID, hle_u32(r6), 0, 0, 0, 0, 0);
    return 0;
}

uint64_t cellUserInfoSelectUser_ListGet(HLE_ARGS) {
    std::printf("[cellUserInfo] SelectUser_ListGet()\n");
    if (!hle_record_ok(hle_u32(r3), 4)) return USERINFO_E_PARAM;
    hle_store_be32(hle_u32(r3), USERINFO_USER_ID);
    return 0;
}

uint64_t cellUserInfoEnableOverlay(HLE_ARGS) {
    std::printf("[cellUserInfo] EnableOverlay(%d)\n", static_cast<int32_t>(r3));
    return 0;
}

uint64_t cellUserInfoGetHomeDir(HLE_ARGS) {
    uint32_t id = hle_u32(r3), buffer = hle_u32(r4), size = hle_u32(r5);
    std::printf("[cellUserInfo] GetHomeDir(id=%u)\n", id);
    if (!buffer || !size || !vm_in_guest_space(buffer, size)) return USERINFO_E_PARAM;
    if (id != USERINFO_USER_ID) return USERINFO_E_NOUSER;
    // The path has 23 characters, so a buffer of 24 bytes holds it with a closing zero; the rest
    // of a larger one is cleared.
    std::memset(vm_base + buffer, 0, size);
    guest_write_text(buffer, kHome, size - 1);
    return 0;
}

uint64_t cellBgdlInit(HLE_ARGS) {
    std::printf("[cellBGDL] Init()\n");
    // exchange returns the old flag, so a second Init without a Term between gets BGDL_E_INIT.
    return g_bgdl.exchange(true) ? uint64_t{BGDL_E_INIT} : 0;
}
uint64_t cellBgdlTerm(HLE_ARGS) {
    std::printf("[cellBGDL] Term()\n");
    // Term succeeds even when Init was not called.
    g_bgdl = false;
    return 0;
}
uint64_t cellBgdlGetInfo(HLE_ARGS) {
    return bgdl_answer(BGDL_E_NO_DOWNLOAD);
}
uint64_t cellBgdlPauseDownload(HLE_ARGS) {
    return bgdl_answer(BGDL_E_NO_DOWNLOAD);
}
uint64_t cellBgdlResumeDownload(HLE_ARGS) {
    return bgdl_answer(BGDL_E_NO_DOWNLOAD);
}
uint64_t cellBgdlCancelDownload(HLE_ARGS) {
    return bgdl_answer(BGDL_E_NO_DOWNLOAD);
}
uint64_t cellBgdlGetList(HLE_ARGS) {
    // This query can succeed, with a count of 0, so it checks the flag itself and does not use
    // bgdl_answer.
    if (!g_bgdl) return BGDL_E_NOT_INIT;
    if (!hle_record_ok(hle_u32(r5), 4)) return BGDL_E_PARAM;
    hle_store_be32(hle_u32(r5), 0);
    return 0;
}
uint64_t cellBgdlStartDownload(HLE_ARGS) {
    std::printf("[cellBGDL] StartDownload() - stub\n");
    return bgdl_answer(BGDL_E_REFUSED);
}
