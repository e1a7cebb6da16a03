#pragma once
// cellGame: the game's view of its own content. The title's strings from its PARAM.SFO, the
// console's game-data area "/dev_hdd0/game" on one host folder (the content root), boot and
// game-data checks, content permission, the funcStat call, exit parameters and recording flags.
#include <cstddef>
#include <cstdint>

#include "src/core/hle/hle_registry.h"

enum CellGameError : uint32_t {
    GAME_E_PARAM = 0x8002CB07,
    GAME_HDD_E_BROKEN = 0x8002BA01,
    GAME_HDD_E_PARAM = 0x8002BA04,
    GAME_EXEC_E_PARAM = 0x80010002,
    GAME_EXEC_E_NOT_SET = 0x80010006,
    GAME_REC_E_NOT_INIT = 0x80610701,
    GAME_REC_E_INIT = 0x80610702,
    GAME_REC_E_NULL = 0x80610703,
};
constexpr uint32_t GAME_DATA_NONE = 2; // cellGameDataCheck: the folder does not exist
constexpr uint32_t GAME_TYPE_DISC = 1;

// The funcStat call's argument blocks (zeroed before each call). The stand-in keeps them free.
constexpr uint32_t GAME_STAT_SCRATCH = 0x02520000;
constexpr uint32_t GAME_STAT_SCRATCH_BYTES = 3136;
constexpr uint32_t GAME_STAT_GET = 0x02520020;
constexpr uint32_t GAME_STAT_SET = 0x02520C20;
constexpr uint32_t GAME_STAT_TAIL = 0x02521300; // folder name, application version, a zero word

// Host side: the boot, the other libraries and the display use these; none writes guest memory.
void cellGame_init_from_paramsfo(const char* host_path);
void cellGame_set_title_id(const char* id);
void cellGame_set_title(const char* title);
void cellGame_set_content_path(const char* folder);
const char* cellGame_get_title_id();
const char* cellGame_get_title();    // never null: "Unknown Title" without a PARAM.SFO
const char* cellGame_content_root(); // resolved on first use
uint32_t cellGame_free_space_kb();
// The funcStat call shared by the create and HDD checks: the result word the callback left.
int32_t cellGame_func_stat(const char* name, uint32_t version, const char* dir, uint32_t func_stat);

uint64_t cellGameBootCheck(HLE_ARGS);        // r3 type*, r4 attributes*, r5 size*, r6 dirName*
uint64_t cellGameDataCheck(HLE_ARGS);        // r3 type, r4 dirName (0: the title id), r5 size*
uint64_t cellGameContentPermit(HLE_ARGS);    // r3 contentInfoPath*, r4 usrdirPath*
uint64_t cellGameCreateGameData(HLE_ARGS);   // r3 init*, r4 contentInfoPath*, r5 usrdirPath*
uint64_t cellGameDataCheckCreate2(HLE_ARGS); // r3 version, r4 dirName, r5 errDialog, r6 funcStat
uint64_t cellGameGetParamString(HLE_ARGS);   // r3 id, r4 buf*, r5 bufsize
uint64_t cellGameSetParamString(HLE_ARGS);   // r3 id, r4 value*
// The buffer of a cellGameSetParamString / GetParamString id, false for an id not in the table.
bool game_param_slot(uint32_t id, char** text, size_t* cap);
uint64_t cellHddGameCheck(HLE_ARGS); // r3 version, r4 dirName, r5 errDialog, r6 funcStat
uint64_t cellGameSetExitParam(HLE_ARGS);
uint64_t cellGameRecordingInit(HLE_ARGS);
uint64_t cellGameRecordingEnd(HLE_ARGS);
uint64_t cellGameRecordingStart(HLE_ARGS);
uint64_t cellGameRecordingPause(HLE_ARGS);
uint64_t cellGameRecordingIsRecording(HLE_ARGS);
