/*
 * Declares the handlers that stand in for online play, the codes they return and a reset for their
 * shared state. The handlers share one argument list, HLE_ARGS, and return 0 for success or one of
 * the codes below. Basic, clans and matching each have their own init flag, so initializing one
 * does not open the others. Matching contexts must be created before they can be started or given
 * callbacks.
 */
#pragma once
// The NP libraries without a service here: sceNpBasic (friends and messages), sceNpClans and
// sceNpMatching2. They keep the init state the game expects and answer so it takes its offline paths.
#include "src/core/hle/hle_registry.h"

// These are unsigned, so widening to the 64-bit return value fills the upper half with zeros:
// 0x8002AA01 becomes 0x000000008002AA01, not a sign-extended value.
constexpr uint32_t NPB_E_NOT_INIT = 0x8002AA01;
constexpr uint32_t NPB_E_ALREADY_INIT = 0x8002AA02;
constexpr uint32_t NPB_E_NULL = 0x8002AA03;
constexpr uint32_t NPB_E_NOT_SUPPORTED = 0x8002AA04;
constexpr uint32_t NPB_E_NO_SERVICE = 0x8002AA07;
// Tells the game there is no entry, presence or invitation to hand over, whereas NPB_E_NO_SERVICE
// refuses a send.
constexpr uint32_t NPB_E_NONE = 0x8002AA08;
constexpr uint32_t NPB_E_NO_EVENT = 0x8002A66A;
constexpr uint32_t NPCL_E_NOT_INIT = 0x80022301;
constexpr uint32_t NPCL_E_ALREADY_INIT = 0x80022302;
constexpr uint32_t NPCL_E_OFFLINE = 0x80022304;
constexpr uint32_t NPM2_E_NOT_INIT = 0x80022C01;
constexpr uint32_t NPM2_E_ALREADY_INIT = 0x80022C02;
constexpr uint32_t NPM2_E_NULL = 0x80022C03;
constexpr uint32_t NPM2_E_NO_CONTEXT = 0x80022C04;
constexpr uint32_t NPM2_E_OFFLINE = 0x80022C05;
constexpr uint32_t NPM2_E_BAD_CONTEXT = 0x80022C07;

// Lowers all three init flags and empties the context table directly, without the Term calls and
// their error answers.
void np_offline_reset();

uint64_t sceNpBasicInit(HLE_ARGS);
uint64_t sceNpBasicTerm(HLE_ARGS);
uint64_t sceNpBasicGetEvent(HLE_ARGS);
uint64_t sceNpBasicRegisterHandler(HLE_ARGS);
uint64_t sceNpBasicRegisterContextSensitiveHandler(HLE_ARGS);
uint64_t sceNpBasicAddPlayersHistory(HLE_ARGS);
uint64_t sceNpBasicAddFriend(HLE_ARGS);
uint64_t sceNpBasicUnregisterHandler(HLE_ARGS);
uint64_t sceNpBasicGetFriendListEntryCount(HLE_ARGS);
uint64_t sceNpBasicGetFriendListEntry(HLE_ARGS);
uint64_t sceNpBasicGetFriendPresence(HLE_ARGS);
uint64_t sceNpBasicSetPresence(HLE_ARGS);
uint64_t sceNpBasicSendMessage(HLE_ARGS);
uint64_t sceNpBasicSendMessageAttachment(HLE_ARGS);
uint64_t sceNpBasicSendInGameInvitation(HLE_ARGS);
uint64_t sceNpBasicRecvInGameInvitation(HLE_ARGS);
uint64_t sceNpBasicGetBlockListEntryCount(HLE_ARGS);
uint64_t sceNpBasicAddBlockListEntry(HLE_ARGS);

uint64_t sceNpClansInit(HLE_ARGS);
uint64_t sceNpClansTerm(HLE_ARGS);
uint64_t sceNpClansCreateClan(HLE_ARGS);
uint64_t sceNpClansLeaveClan(HLE_ARGS);
uint64_t sceNpClansJoinClan(HLE_ARGS);
uint64_t sceNpClansGetClanInfo(HLE_ARGS);
uint64_t sceNpClansSearchByName(HLE_ARGS);
uint64_t sceNpClansGetMemberList(HLE_ARGS);
uint64_t sceNpClansCheckCallback(HLE_ARGS);

uint64_t sceNpMatching2Init(HLE_ARGS);
uint64_t sceNpMatching2Term(HLE_ARGS);
uint64_t sceNpMatching2CreateContext(HLE_ARGS);
uint64_t sceNpMatching2DestroyContext(HLE_ARGS);
uint64_t sceNpMatching2ContextStart(HLE_ARGS);
uint64_t sceNpMatching2ContextStop(HLE_ARGS);
uint64_t sceNpMatching2RegisterSignalingCallback(HLE_ARGS);
uint64_t sceNpMatching2RegisterRoomEventCallback(HLE_ARGS);
uint64_t sceNpMatching2SearchLobby(HLE_ARGS);
uint64_t sceNpMatching2JoinLobby(HLE_ARGS);
uint64_t sceNpMatching2CreateRoom(HLE_ARGS);
uint64_t sceNpMatching2JoinRoom(HLE_ARGS);
uint64_t sceNpMatching2SearchRoom(HLE_ARGS);
