#pragma once
// sceNpUtil's local answers (bandwidth test, NP environment, online ids, parental control, NP id
// comparison) and sceNpSns, which is offline.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t NPUTIL_E_NULL = 0x80022502;
constexpr uint32_t NPUTIL_E_ONLINE_ID = 0x80022505;
constexpr uint32_t NPSNS_E_NOT_INIT = 0x80024501;
constexpr uint32_t NPSNS_E_ALREADY_INIT = 0x80024502;
constexpr uint32_t NPSNS_E_OFFLINE = 0x80024504;

constexpr uint32_t NP_ID_SIZE = 36;
constexpr uint32_t NP_ONLINE_ID_MAX = 16;
constexpr uint32_t NPUTIL_BANDWIDTH_SIZE = 20;

// The NP environment and sceNpSns's init state, as at start (tests).
void np_util_reset();

uint64_t sceNpUtilBandwidthTestInitStart(HLE_ARGS);
uint64_t sceNpUtilBandwidthTestGetStatus(HLE_ARGS); // r3 result*
uint64_t sceNpUtilBandwidthTestShutdown(HLE_ARGS);
uint64_t sceNpUtilBandwidthTestAbort(HLE_ARGS);
uint64_t sceNpUtilGetNpEnv(HLE_ARGS);               // r3 env*
uint64_t sceNpUtilSetNpEnv(HLE_ARGS);               // r3 env
uint64_t sceNpUtilCheckOnlineId(HLE_ARGS);          // r3 online id*
uint64_t sceNpUtilGetParentalControlInfo(HLE_ARGS); // r3 age*, r4 restricted*
uint64_t sceNpUtilCmpNpId(HLE_ARGS);                // r3, r4 NP id*
uint64_t sceNpUtilCmpNpIdInOrder(HLE_ARGS);         // r3, r4 NP id*, r5 order*

uint64_t sceNpSnsInit(HLE_ARGS);
uint64_t sceNpSnsTerm(HLE_ARGS);
uint64_t sceNpSnsFbCheckThisUserAccount(HLE_ARGS);
uint64_t sceNpSnsFbGetLongAccessToken(HLE_ARGS);
uint64_t sceNpSnsFbPostFeedMessage(HLE_ARGS);
uint64_t sceNpSnsCheckCallback(HLE_ARGS);
