#pragma once
// sceNpMatching: rooms on the NP server, created, found, joined and left through the NP client;
// results reach the game through its GUI and context handlers, queued as guest callbacks.
#include "src/core/hle/hle_registry.h"

uint64_t sceNpMatchingCreateCtx(HLE_ARGS); // r3 comm id, r4 handler, r5 arg, r6 ctx*
uint64_t sceNpMatchingDestroyCtx(HLE_ARGS);
uint64_t sceNpMatchingCreateRoomGUI(HLE_ARGS);     // ctx, comm id, attrs, handler, arg
uint64_t sceNpMatchingJoinRoomGUI(HLE_ARGS);       // ctx, room id, handler, arg
uint64_t sceNpMatchingSearchJoinRoomGUI(HLE_ARGS); // ctx, comm id, conditions, attrs, handler, arg
uint64_t sceNpMatchingQuickMatchGUI(HLE_ARGS);     // ctx, comm id, conditions, members, seconds, handler, arg
uint64_t sceNpMatchingGetRoomListLimitGUI(HLE_ARGS); // ctx, comm id, range, conditions, attrs, handler, arg
uint64_t sceNpMatchingSendInvitationGUI(HLE_ARGS);
uint64_t sceNpMatchingAcceptInvitationGUI(HLE_ARGS);
uint64_t sceNpMatchingGetResultGUI(HLE_ARGS);           // buffer, size*, event*
uint64_t sceNpMatchingGetResult(HLE_ARGS);              // ctx, request, buffer, size*, event*
uint64_t sceNpMatchingGetRoomMemberListLocal(HLE_ARGS); // ctx, room id, size*, buffer
uint64_t sceNpMatchingLeaveRoom(HLE_ARGS);              // ctx, room id, request*
uint64_t sceNpMatchingSetRoomInfoNoLimit(HLE_ARGS);     // ctx, -, room id, attrs, request*
uint64_t sceNpMatchingGetRoomInfoNoLimit(HLE_ARGS);     // ctx, -, room id, attrs, request*
uint64_t sceNpMatchingSetRoomSearchFlag(HLE_ARGS);      // ctx, -, room id, flag, request*
uint64_t sceNpMatchingKickRoomMember(HLE_ARGS);         // ctx, room id, NP id, request*
