#pragma once
// sceNp and sceNpManager: who the player is (the NP client's online id when it is configured, else
// a local name the game may set) and fixed answers for status, region, age and languages.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t NP_E_NOT_INIT = 0x8002AA01;
constexpr uint32_t NP_E_ALREADY_INIT = 0x8002AA02;
constexpr uint32_t NP_E_NULL = 0x8002AA03;
constexpr uint32_t NP_E_NO_TIME = 0x8002AA0C;
constexpr uint32_t NP_STATUS_ONLINE = 3;
constexpr uint32_t NP_STATUS_OFFLINE = 0xFFFFFFFF;
constexpr uint32_t NP_ID_BYTES = 36;
constexpr uint32_t NP_ONLINE_ID_BYTES = 20;
constexpr uint32_t NP_ONLINE_NAME_BYTES = 48;
constexpr uint32_t NP_USER_PROFILE_BYTES = 212;
constexpr uint32_t NP_NAME_MAX = 16;

// The player's name as the records carry it.
const char* np_player_name();
// Microseconds since 0001-01-01 from nanoseconds since 1970.
uint64_t np_network_time(uint64_t ns_since_1970);
// Writes the NP id record of the player at a guest address (used by the other NP libraries too).
void np_write_np_id(uint32_t at);
bool np_initialized();
// The communication id text of a guest record (9 characters, the number in byte 10) as "%s_%02u",
// cut to its 13 bytes; false for address 0 or an empty id.
constexpr uint32_t NP_COMM_ID_TEXT = 13;
bool np_comm_id_text(uint32_t at, char (&out)[NP_COMM_ID_TEXT]);
// A library as at start: not initialised, "PS3Player", the status line not yet said.
void np_reset();

uint64_t sceNpSetFakeUsername(HLE_ARGS);
uint64_t sceNpInit(HLE_ARGS);
uint64_t sceNpTerm(HLE_ARGS);
uint64_t sceNpGetNpId(HLE_ARGS);
uint64_t sceNpGetOnlineId(HLE_ARGS);
uint64_t sceNpGetOnlineName(HLE_ARGS);
uint64_t sceNpGetUserProfile(HLE_ARGS);
uint64_t sceNpGetAccountRegion(HLE_ARGS);
uint64_t sceNpGetAccountAge(HLE_ARGS);
uint64_t sceNpGetMyLanguages(HLE_ARGS);
uint64_t sceNpManagerGetStatus(HLE_ARGS);
uint64_t sceNpManagerGetContentRatingFlag(HLE_ARGS);
uint64_t sceNpManagerGetChatRestrictionFlag(HLE_ARGS);
uint64_t sceNpManagerGetNetworkTime(HLE_ARGS);
uint64_t sceNpManagerRegisterCallback(HLE_ARGS);
uint64_t sceNpManagerGetNpId(HLE_ARGS);
uint64_t sceNpManagerGetOnlineId(HLE_ARGS);
uint64_t sceNpManagerGetOnlineName(HLE_ARGS);
uint64_t sceNpManagerGetAccountAge(HLE_ARGS);
