#pragma once
// The small system libraries the game initialises or asks: the table of loaded system modules,
// the one local user, background downloads (refused) and the NP agreement (accepted).
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t SYSMODULE_SLOTS = 512;
constexpr uint32_t SYSMODULE_VDEC = 0x0005;
enum SysmoduleError : uint32_t {
    SYSMODULE_E_UNKNOWN = 0x80012002,
    SYSMODULE_E_NOT_LOADED = 0x80012003,
};
enum UserInfoError : uint32_t {
    USERINFO_E_PARAM = 0x8002B203,
    USERINFO_E_NOUSER = 0x8002B204,
};
enum BgdlError : uint32_t {
    BGDL_E_NOT_INIT = 0x80410901,
    BGDL_E_INIT = 0x80410902,
    BGDL_E_PARAM = 0x80410903,
    BGDL_E_NO_DOWNLOAD = 0x80410904,
    BGDL_E_REFUSED = 0x80410905,
};
constexpr uint32_t USERINFO_USER_ID = 1, USERINFO_NAME_BYTES = 64;

// The slot of a module id (only its low 16 bits count), or -1 for no module.
int32_t sysmodule_slot(uint32_t id);
const char* sysmodule_name(uint32_t id);

uint64_t cellSysmoduleLoadModule(HLE_ARGS);        // r3 id
uint64_t cellSysmoduleUnloadModule(HLE_ARGS);      // r3 id
uint64_t cellSysmoduleIsLoaded(HLE_ARGS);          // r3 id
uint64_t cellUserInfoGetStat(HLE_ARGS);            // r3 id, r4 stat*
uint64_t cellUserInfoGetList(HLE_ARGS);            // r3 listNum*, r4 list*, r5 currentUserId*
uint64_t cellUserInfoGetHomeDir(HLE_ARGS);         // r3 id, r4 buffer*, r5 size
uint64_t cellUserInfoSelectUser_ListSet(HLE_ARGS); // r3 type, r4 list setting, r5 callback, r6 user data
uint64_t cellBgdlInit(HLE_ARGS);
uint64_t cellBgdlTerm(HLE_ARGS);
uint64_t cellBgdlStartDownload(HLE_ARGS);
uint64_t cellBgdlGetList(HLE_ARGS); // r5 count*
