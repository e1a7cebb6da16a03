/*
 * Keeps one loaded flag for each system module id and answers the game's load, unload and
 * is-loaded calls from it. Each call cuts the id to 16 bits, logs it and turns it into an index of
 * the flag table through sysmodule_slot, where -1 means an unknown module. No module code is
 * loaded here; the one side effect is that loading the video decoder module tells cellVdec to get
 * ready. The flags are atomics, so the calls need no lock and no set order.
 */
#include "libs/cellSysmodule.h"

#include <atomic>
#include <cstdio>

#include "libs/cellVdec.h"
#include "libs/hle_args.h"

namespace {

// Ids below 0x100 take slots 0 to 0xFF and ids 0xF000 to 0xF0FF take 0x100 to 0x1FF, which
// together fill the 512 slots.
constexpr uint32_t kPlainIds = 0x100, kHighFirst = 0xF000, kHighLast = 0xF0FF;

struct Named {
    uint32_t id;
    const char* name;
};
// The position is the module id, so the order matters: "VDEC" stands at index 5, the value of
// SYSMODULE_VDEC.
constexpr const char* kFirstNames[] = {
    "NET",     "HTTP",  "HTTP_UTIL", "SSL",        "HTTPS",  "VDEC",    "ADEC",       "DMUX",
    "VPOST",   "RTC",   "SPURS",     "OVIS",       "SHEAP",  "SYNC",    "FS",         "JPGDEC",
    "GCM_SYS", "AUDIO", "PAMF",      "ATRAC3PLUS", "NETCTL", "SYSUTIL", "SYSUTIL_NP", "IO",
    "PNGDEC",  "FONT",  "FONTFT",    "FREETYPE",   "USBD",   "SAIL",    "L10N",       "RESC"};
constexpr Named kOtherNames[] = {{0x22, "MIC"},
                                 {0x23, "CAMERA"},
                                 {0x2E, "LV2DBG"},
                                 {0x30, "USBPSPCM"},
                                 {0x31, "AVCONF_EXT"},
                                 {0x32, "SYSUTIL_USERINFO"},
                                 {0x33, "SYSUTIL_SAVEDATA"},
                                 {0x37, "SYSUTIL_GAME_EXEC"},
                                 {0x38, "SYSUTIL_NP2"},
                                 {0x3E, "SYSUTIL_GAME"},
                                 {0x43, "FIBER"},
                                 {0x55, "SYNC2"},
                                 {0x5A, "GEM"},
                                 {0xF035, "SYSUTIL_NP_TROPHY"}};

std::atomic<bool> g_loaded[SYSMODULE_SLOTS];

} // namespace

int32_t sysmodule_slot(uint32_t id) {
    id &= 0xFFFF;
    if (id < kPlainIds) return static_cast<int32_t>(id);
    // Id 0xF035 becomes 0x100 + 0x35, slot 0x135.
    if (id >= kHighFirst && id <= kHighLast) return static_cast<int32_t>(kPlainIds + (id & 0xFF));
    return -1;
}

const char* sysmodule_name(uint32_t id) {
    // The buffer belongs to the thread, so the next call on the same thread overwrites a name
    // returned earlier.
    static thread_local char text[48];
    id &= 0xFFFF;
    const char* name = nullptr;
    if (id < sizeof kFirstNames / sizeof kFirstNames[0]) name = kFirstNames[id];
    for (const Named& n : kOtherNames)
        if (n.id == id) name = n.name;
    if (!name) return "UNKNOWN";
    std::snprintf(text, sizeof text, "CELL_SYSMODULE_%s", name);
    return text;
}

uint64_t cellSysmoduleLoadModule(HLE_ARGS) {
    uint32_t id = hle_u32(r3) & 0xFFFF;
    std::printf("[cellSysmodule] LoadModule(id=0x%04X '%s')\n", id, sysmodule_name(id));
    int32_t slot = sysmodule_slot(id);
    if (slot < 0) return SYSMODULE_E_UNKNOWN;
    // exchange returns the old flag, so only the load that turns it on starts the preparation;
    // loading again still returns 0.
    if (!g_loaded[slot].exchange(true) && id == SYSMODULE_VDEC) cellVdec_module_loaded();
    return 0;
}

uint64_t cellSysmoduleUnloadModule(HLE_ARGS) {
    uint32_t id = hle_u32(r3) & 0xFFFF;
    std::printf("[cellSysmodule] UnloadModule(id=0x%04X '%s')\n", id, sysmodule_name(id));
    int32_t slot = sysmodule_slot(id);
    if (slot < 0) return SYSMODULE_E_UNKNOWN;
    // Loads are not counted: after two loads, the first unload clears the flag and a second gets
    // SYSMODULE_E_NOT_LOADED.
    return g_loaded[slot].exchange(false) ? 0 : uint64_t{SYSMODULE_E_NOT_LOADED};
}

uint64_t cellSysmoduleIsLoaded(HLE_ARGS) {
    uint32_t id = hle_u32(r3) & 0xFFFF;
    std::printf("[cellSysmodule] IsLoaded(id=0x%04X '%s')\n", id, sysmodule_name(id));
    int32_t slot = sysmodule_slot(id);
    if (slot < 0) return SYSMODULE_E_UNKNOWN;
    return g_loaded[slot].load() ? 0 : uint64_t{SYSMODULE_E_NOT_LOADED};
}
