#pragma once
// sceNpSignaling: "connections" to other players resolved from the matching room's members or the
// owners of listed rooms, punched and pinged by the NP client; no signaling message goes anywhere.
#include "src/core/hle/hle_registry.h"

constexpr uint32_t NPS_E_BAD_CTX = 0x8002A805;
constexpr uint32_t NPS_E_NO_CONNECTION = 0x8002A80D;
constexpr uint32_t NPS_E_BAD_ID = 0x8002A80E;
constexpr uint32_t NPS_E_NOT_MEMBER = 0x8002A80F;
constexpr uint32_t NPS_E_NO_CTX = 0x8002A812;
constexpr uint32_t NPS_E_ARG = 0x8002A815;
constexpr uint32_t NPS_E_SELF = 0x8002A816;
constexpr uint32_t NPS_STATUS_ACTIVE = 2;

// The address of PS3_NP_LOCAL_IP (host order), 127.0.0.1 when it is absent or not an address.
uint32_t nps_local_ip();
void nps_reset();

uint64_t sceNpSignalingTerm(HLE_ARGS);
uint64_t sceNpSignalingCreateCtx(HLE_ARGS); // NP id, handler, arg, ctx*
uint64_t sceNpSignalingDestroyCtx(HLE_ARGS);
uint64_t sceNpSignalingActivateConnection(HLE_ARGS); // ctx, NP id, conn*
uint64_t sceNpSignalingDeactivateConnection(HLE_ARGS);
uint64_t sceNpSignalingTerminateConnection(HLE_ARGS);
uint64_t sceNpSignalingGetConnectionStatus(HLE_ARGS); // ctx, conn, status*, ip*, port*
uint64_t sceNpSignalingGetConnectionInfo(HLE_ARGS);   // ctx, conn, code, info*
uint64_t sceNpSignalingGetLocalNetInfo(HLE_ARGS);     // -, info*
uint64_t sceNpSignalingGetPeerNetInfo(HLE_ARGS);      // ctx, conn, ip*, port*
