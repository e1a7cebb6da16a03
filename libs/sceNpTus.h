#pragma once
// sceNpTus (title user storage) held in host memory for the process: 64 variables and 64 data
// slots, nothing on disk.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t TUS_E_NOT_INIT = 0x80022E01;
constexpr uint32_t TUS_E_ALREADY_INIT = 0x80022E02;
constexpr uint32_t TUS_E_ARG = 0x80022E03;
constexpr uint32_t TUS_E_NO_ROOM = 0x80022E04;
constexpr uint32_t TUS_E_NOT_WRITTEN = 0x80022E06;

constexpr uint32_t TUS_CONTEXTS = 8;
constexpr uint32_t TUS_SLOTS = 64;
constexpr uint32_t TUS_INFO_BYTES = 384;
constexpr uint32_t TUS_VARIABLE_SIZE = 40;

// Releases every data copy and clears the state (tests).
void np_tus_reset();

uint64_t sceNpTusInit(HLE_ARGS);
uint64_t sceNpTusTerm(HLE_ARGS);
uint64_t sceNpTusCreateCtx(HLE_ARGS);               // r3 context*
uint64_t sceNpTusDestroyCtx(HLE_ARGS);              // r3 context
uint64_t sceNpTusSetVariable(HLE_ARGS);             // r3 context, r4 slot, r5 value
uint64_t sceNpTusGetVariable(HLE_ARGS);             // r3 context, r5 slot, r6 variable*
uint64_t sceNpTusTryAndSetVariable(HLE_ARGS);       // r3 context, r4 slot, r6 value, r7 variable*
uint64_t sceNpTusAddAndGetVariable(HLE_ARGS);       // r3 context, r4 slot, r5 amount, r6 variable*
uint64_t sceNpTusDeleteMultiSlotVariable(HLE_ARGS); // r3 context, r4 slots*, r5 count
uint64_t sceNpTusSetData(HLE_ARGS);                 // r3 context, r4 slot, r5 data*, r6 size, r7 info*
uint64_t sceNpTusGetData(HLE_ARGS); // r3 context, r5 slot, r6 buffer*, r7 size, r8 size*, r9 info*
uint64_t sceNpTusDeleteMultiSlotData(HLE_ARGS); // r3 context, r4 slots*, r5 count
