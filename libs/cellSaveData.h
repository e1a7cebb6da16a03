#pragma once
// cellSaveData: the console's callback protocol over the save folders. The game's callbacks are
// called on its own thread with argument blocks carved from a scratch region of guest memory;
// they say which folder, which parameters and which file to read, write or delete next. The
// entry points are serialised: two saves never share the scratch region.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

enum SaveDataError : uint32_t {
    SAVEDATA_E_CBRESULT = 0x8002B401,
    SAVEDATA_E_ACCESS = 0x8002B402,
    SAVEDATA_E_NOMEM = 0x8002B403,
    SAVEDATA_E_PARAM = 0x8002B404,
    SAVEDATA_E_NODATA = 0x8002B40B,
};
constexpr uint32_t SAVEDATA_SCRATCH_BASE = 0x024E0000, SAVEDATA_SCRATCH_SIZE = 0x20000;
constexpr uint32_t SAVEDATA_LIST_MAX = 2048, SAVEDATA_FILE_LIST_MAX = 2048;
constexpr int32_t SAVEDATA_CB_NODATA = -4;

// Guest blocks of the protocol.
constexpr uint32_t SAVEDATA_RESULT_BYTES = 32, SAVEDATA_RESULT_USERDATA = 16;
constexpr uint32_t SAVEDATA_LIST_GET_BYTES = 1712, SAVEDATA_LIST_SET_BYTES = 24;
constexpr uint32_t SAVEDATA_FIXED_GET_BYTES = 80, SAVEDATA_FIXED_SET_BYTES = 16;
constexpr uint32_t SAVEDATA_STAT_GET_BYTES = 1712, SAVEDATA_STAT_SET_BYTES = 16;
constexpr uint32_t SAVEDATA_FILE_GET_BYTES = 80, SAVEDATA_FILE_SET_BYTES = 48;
constexpr uint32_t SAVEDATA_FILE_ENTRY_BYTES = 56;
constexpr uint32_t SAVEDATA_STAT_FREE_KB = 0x100000;
// Stat-get block fields.
constexpr uint32_t STAT_GET_IS_NEW = 4, STAT_GET_TIMES = 8, STAT_GET_DIR = 32, STAT_GET_PARAMS = 64;
constexpr uint32_t STAT_GET_FILE_NUM = 1628, STAT_GET_FILE_LISTED = 1632, STAT_GET_FILE_LIST = 1636;
// File-set block fields.
constexpr uint32_t FILE_SET_OP = 0, FILE_SET_TYPE = 8, FILE_SET_NAME = 28, FILE_SET_OFFSET = 32;
constexpr uint32_t FILE_SET_SIZE = 36, FILE_SET_BUF_SIZE = 40, FILE_SET_BUF = 44;
enum SaveFileOp : uint32_t {
    SAVE_OP_READ = 0,
    SAVE_OP_WRITE = 1,
    SAVE_OP_DELETE = 2,
    SAVE_OP_WRITE_KEEP = 3
};

struct SaveCallbacks {
    uint32_t set_buf, func_stat, func_file, userdata;
};

uint32_t cellSaveData_set_scratch_region(uint32_t base, uint32_t size);
// The Auto flow for a host caller's folder name (guest callers pass guest addresses to the
// handlers); loads turn "no data" into 0.
uint32_t savedata_auto(bool save, uint32_t version, const char* dir, const SaveCallbacks& cb);
uint32_t savedata_list(bool save, uint32_t version, uint32_t set_list, uint32_t func_list,
                       const SaveCallbacks& cb);
uint32_t savedata_fixed(bool save, uint32_t set_list, uint32_t func_fixed, const SaveCallbacks& cb);
// The stat-and-file runner every flow ends in (the caller holds the protocol's lock).
uint32_t savedata_run_callbacks(const char* dir, bool save, const SaveCallbacks& cb);
uint64_t savedata_delete2(uint32_t container);

uint64_t cellSaveDataAutoSave2(HLE_ARGS);  // r3 version, r4 dirName, r5 errDialog, r6 setBuf, r7 funcStat,
uint64_t cellSaveDataAutoLoad2(HLE_ARGS);  //   r8 funcFile, r9 container, r10 userdata
uint64_t cellSaveDataListSave2(HLE_ARGS);  // r3 version, r4 setList, r5 setBuf, r6 funcList, r7 funcStat,
uint64_t cellSaveDataListLoad2(HLE_ARGS);  //   r8 funcFile, r9 container, r10 userdata
uint64_t cellSaveDataFixedSave2(HLE_ARGS); // as the List flows with funcFixed in r6
uint64_t cellSaveDataFixedLoad2(HLE_ARGS);
uint64_t cellSaveDataDelete2(HLE_ARGS); // r3 container
