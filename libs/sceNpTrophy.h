#pragma once
// sceNpTrophy answered locally: trophy sets in memory and in one file each below the trophy
// folder, a banner on each unlock, fixed descriptions in the game's records.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t TROPHY_E_NOT_INIT = 0x80551601;
constexpr uint32_t TROPHY_E_ALREADY_INIT = 0x80551602;
constexpr uint32_t TROPHY_E_ARG = 0x80551603;
constexpr uint32_t TROPHY_E_NO_SLOT = 0x80551604;
constexpr uint32_t TROPHY_E_CONTEXT = 0x80551605;
constexpr uint32_t TROPHY_E_HANDLE = 0x80551606;
constexpr uint32_t TROPHY_E_NOT_REGISTERED = 0x80551607;
constexpr uint32_t TROPHY_E_UNLOCKED = 0x8055160A;
constexpr uint32_t TROPHY_E_REGISTERED = 0x8055160C;
constexpr uint32_t TROPHY_E_NO_CALL = 0x805516FF;

constexpr uint32_t TROPHY_COMM_ID_BYTES = 14;
constexpr uint32_t TROPHY_STATUS_INSTALLED = 3;
constexpr uint32_t TROPHY_STATUS_DONE = 8;
constexpr uint32_t TROPHY_GAME_DETAILS_SIZE = 1172;
constexpr uint32_t TROPHY_GAME_DATA_SIZE = 20;
constexpr uint32_t TROPHY_DETAILS_SIZE = 396;
constexpr uint32_t TROPHY_DATA_SIZE = 16;
constexpr const char* TROPHY_DEFAULT_DIR = "gamedata/trophies";

// Forgets every context, handle and the storage folder (tests).
void np_trophy_reset();

uint64_t sceNpTrophySetStoragePath(HLE_ARGS); // r3 guest path
uint64_t sceNpTrophyInit(HLE_ARGS);
uint64_t sceNpTrophyTerm(HLE_ARGS);
uint64_t sceNpTrophyCreateContext(HLE_ARGS);        // r3 context*, r4 comm id*
uint64_t sceNpTrophyDestroyContext(HLE_ARGS);       // r3 context
uint64_t sceNpTrophyCreateHandle(HLE_ARGS);         // r3 handle*
uint64_t sceNpTrophyDestroyHandle(HLE_ARGS);        // r3 handle
uint64_t sceNpTrophyRegisterContext(HLE_ARGS);      // r3 context, r4 handle, r5 callback, r6 argument
uint64_t sceNpTrophyGetRequiredDiskSpace(HLE_ARGS); // r3 context, r4 handle, r5 size*
uint64_t sceNpTrophyGetGameInfo(HLE_ARGS);          // r3 context, r4 handle, r5 details*, r6 data*
uint64_t sceNpTrophyGetTrophyInfo(HLE_ARGS);        // r3 context, r4 handle, r5 id, r6 details*, r7 data*
uint64_t sceNpTrophyUnlockTrophy(HLE_ARGS);         // r3 context, r4 handle, r5 id, r6 platinum*
uint64_t sceNpTrophyGetTrophyUnlockState(HLE_ARGS); // r3 context, r4 handle, r5 flags*, r6 count*
uint64_t sceNpTrophyGetGameProgress(HLE_ARGS);      // r3 context, r4 handle, r5 percent*
