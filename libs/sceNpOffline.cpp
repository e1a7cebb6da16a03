/*
 * Answers the guest's friend, clan and matching calls from local state alone: three init flags and
 * a table of eight matching contexts. Handlers take their arguments from guest registers, check a
 * flag, address or context where the call has such a test, then return a fixed code, in a few
 * cases after storing a zero or an id in guest memory. A matching context runs from
 * sceNpMatching2CreateContext to sceNpMatching2DestroyContext; start, stop and callback
 * registration reach it through context2. The globals have no lock.
 */
#include "libs/sceNpOffline.h"

#include <cstdio>
#include <cstring>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kIdChars = 16;
constexpr uint32_t kSubjectMax = 128;
constexpr uint32_t kContexts2 = 8;

bool g_basic = false;
uint32_t g_basic_handler = 0, g_basic_arg1 = 0, g_basic_arg2 = 0;
bool g_clans = false;
bool g_m2 = false;

// A slot's index in g_ctx2 is the id the game holds, and the slot counts as live only while in_use
// is set. The callbacks and their arguments are 32-bit guest values, not host pointers.
struct Context2 {
    bool in_use, started;
    uint32_t signaling, signaling_arg, room_event, room_event_arg;
};
Context2 g_ctx2[kContexts2];

// An NP id's online id for a log line: at most 16 characters, "(null)" for address 0.
struct IdText {
    char text[kIdChars + 1];
    explicit IdText(uint32_t at) {
        if (!hle_record_ok(at, kIdChars)) {
            text_copy(text, sizeof text, "(null)");
            return;
        }
        std::memcpy(text, vm_base + at, kIdChars);
        // An id that fills all 16 characters brings no terminator with it, so the 17th byte
        // supplies one.
        text[kIdChars] = 0;
    }
};

// The init error wins over the caller's answer: sceNpBasicSendMessage gives NPB_E_NOT_INIT before
// Init and NPB_E_NO_SERVICE after it.
uint64_t basic_gate(uint64_t when_init) {
    return g_basic ? when_init : NPB_E_NOT_INIT;
}

Context2* context2(uint64_t r) {
    // Ids are 16 bits wide, so the upper register bits are dropped: 0x00030002 selects slot 2. The
    // range test has to precede the table lookup, or id 8 would read past the last slot.
    uint32_t id = static_cast<uint32_t>(r) & 0xFFFF;
    return id < kContexts2 && g_ctx2[id].in_use ? &g_ctx2[id] : nullptr;
}

} // namespace

void np_offline_reset() {
    g_basic = g_clans = g_m2 = false;
    for (Context2& c : g_ctx2)
        c = {};
}

uint64_t sceNpBasicInit(HLE_ARGS) {
    std::printf("[sceNpBasic] Init(poolSize=%u)\n", hle_u32(r4));
    if (g_basic) return NPB_E_ALREADY_INIT;
    g_basic = true;
    return 0;
}

uint64_t sceNpBasicTerm(HLE_ARGS) {
    std::printf("[sceNpBasic] Term()\n");
    if (!g_basic) return NPB_E_NOT_INIT;
    g_basic = false;
    return 0;
}

uint64_t sceNpBasicGetEvent(HLE_ARGS) {
    return NPB_E_NO_EVENT;
}

uint64_t sceNpBasicRegisterHandler(HLE_ARGS) {
    std::printf("[sceNpBasic] RegisterHandler()\n");
    if (!g_basic) return NPB_E_NOT_INIT;
    g_basic_handler = hle_u32(r3);
    g_basic_arg1 = hle_u32(r4);
    g_basic_arg2 = hle_u32(r5);
    return 0;
}

uint64_t sceNpBasicRegisterContextSensitiveHandler(HLE_ARGS) {
    std::printf("[sceNpBasic] RegisterContextSensitiveHandler(handler=0x%08X)\n", hle_u32(r4));
    // Registering this handler counts as initialization, so a game that skips sceNpBasicInit still
    // passes the later gates. An Init after it returns NPB_E_ALREADY_INIT.
    g_basic = true;
    return 0;
}

uint64_t sceNpBasicAddPlayersHistory(HLE_ARGS) {
    if (!hle_u32(r3)) return NPB_E_NULL;
    // The temporary IdText lives until the whole printf call ends, which keeps its text pointer
    // valid for the print.
    std::printf("[sceNpBasic] AddPlayersHistory(%.16s)\n", IdText(hle_u32(r3)).text);
    return 0;
}

uint64_t sceNpBasicAddFriend(HLE_ARGS) {
    std::printf("[sceNpBasic] AddFriend -> NOT_SUPPORTED\n");
    return NPB_E_NOT_SUPPORTED;
}

uint64_t sceNpBasicUnregisterHandler(HLE_ARGS) {
    std::printf("[sceNpBasic] UnregisterHandler()\n");
    return basic_gate(0);
}

uint64_t sceNpBasicGetFriendListEntryCount(HLE_ARGS) {
    if (!g_basic) return NPB_E_NOT_INIT;
    if (!hle_record_ok(hle_u32(r3), 4)) return NPB_E_NULL;
    // An empty friend list is a success with a count of 0, stored big-endian for the guest, not an
    // error.
    hle_store_be32(hle_u32(r3), 0);
    return 0;
}

uint64_t sceNpBasicGetBlockListEntryCount(HLE_ARGS) {
    // Both lists are empty, so the block list shares the friend list's checks and its zero count.
    return sceNpBasicGetFriendListEntryCount(r3, r4, r5, r6, r7, r8, r9, r10);
}

uint64_t sceNpBasicGetFriendListEntry(HLE_ARGS) {
    return basic_gate(NPB_E_NONE);
}

uint64_t sceNpBasicGetFriendPresence(HLE_ARGS) {
    return basic_gate(NPB_E_NONE);
}

uint64_t sceNpBasicSetPresence(HLE_ARGS) {
    std::printf("[sceNpBasic] SetPresence()\n");
    if (!g_basic) return NPB_E_NOT_INIT;
    return hle_u32(r3) ? 0 : NPB_E_NULL;
}

uint64_t sceNpBasicSendMessage(HLE_ARGS) {
    std::printf("[sceNpBasic] SendMessage(to=%.16s)\n", IdText(hle_u32(r3)).text);
    return basic_gate(NPB_E_NO_SERVICE);
}

uint64_t sceNpBasicSendMessageAttachment(HLE_ARGS) {
    // The placeholder stays when the guest passes address 0 for the subject; otherwise the read is
    // limited to the size of this buffer.
    char subject[kSubjectMax] = "(null)";
    if (hle_u32(r4)) guest_read_text(hle_u32(r4), subject, sizeof subject);
    std::printf("[sceNpBasic] SendMessageAttachment(to=%.16s, subj=%s)\n", IdText(hle_u32(r3)).text, subject);
    return basic_gate(NPB_E_NO_SERVICE);
}

uint64_t sceNpBasicSendInGameInvitation(HLE_ARGS) {
    std::printf("[sceNpBasic] SendInGameInvitation(to=%.16s)\n", IdText(hle_u32(r3)).text);
    return basic_gate(NPB_E_NO_SERVICE);
}

uint64_t sceNpBasicRecvInGameInvitation(HLE_ARGS) {
    if (!g_basic) return NPB_E_NOT_INIT;
    // The output word is optional: an unusable address is skipped and the answer is still
    // NPB_E_NONE.
    if (hle_record_ok(hle_u32(r5), 4)) hle_store_be32(hle_u32(r5), 0);
    return NPB_E_NONE;
}

uint64_t sceNpBasicAddBlockListEntry(HLE_ARGS) {
    std::printf("[sceNpBasic] AddBlockListEntry(%.16s)\n", IdText(hle_u32(r3)).text);
    return basic_gate(0);
}

uint64_t sceNpClansInit(HLE_ARGS) {
    std::printf("[sceNpClans] Init()\n");
    if (g_clans) return NPCL_E_ALREADY_INIT;
    g_clans = true;
    return 0;
}

uint64_t sceNpClansTerm(HLE_ARGS) {
    std::printf("[sceNpClans] Term()\n");
    // Unlike sceNpBasicTerm, this succeeds even when Init was not called.
    g_clans = false;
    return 0;
}

uint64_t sceNpClansCreateClan(HLE_ARGS) {
    std::printf("[sceNpClans] CreateClan() - offline\n");
    return NPCL_E_OFFLINE;
}

uint64_t sceNpClansLeaveClan(HLE_ARGS) {
    return NPCL_E_OFFLINE;
}
uint64_t sceNpClansJoinClan(HLE_ARGS) {
    return NPCL_E_OFFLINE;
}
uint64_t sceNpClansGetClanInfo(HLE_ARGS) {
    return NPCL_E_OFFLINE;
}
uint64_t sceNpClansSearchByName(HLE_ARGS) {
    return NPCL_E_OFFLINE;
}
uint64_t sceNpClansGetMemberList(HLE_ARGS) {
    return NPCL_E_OFFLINE;
}

uint64_t sceNpClansCheckCallback(HLE_ARGS) {
    // Among the clan calls only this one reports a missing Init; the clan operations answer
    // NPCL_E_OFFLINE in either state.
    return g_clans ? 0 : NPCL_E_NOT_INIT;
}

uint64_t sceNpMatching2Init(HLE_ARGS) {
    std::printf("[sceNpMatching2] Init()\n");
    if (g_m2) return NPM2_E_ALREADY_INIT;
    // Clearing the table here drops contexts left over from an earlier session, since Term lowers
    // only the flag.
    for (Context2& c : g_ctx2)
        c = {};
    g_m2 = true;
    return 0;
}

uint64_t sceNpMatching2Term(HLE_ARGS) {
    std::printf("[sceNpMatching2] Term()\n");
    g_m2 = false;
    return 0;
}

uint64_t sceNpMatching2CreateContext(HLE_ARGS) {
    std::printf("[sceNpMatching2] CreateContext()\n");
    if (!g_m2) return NPM2_E_NOT_INIT;
    uint32_t at = hle_u32(r6);
    // The output address is checked before a slot is taken, so a refused call uses up no context.
    if (!hle_record_ok(at, 2)) return NPM2_E_NULL;
    // Takes the lowest free slot: with 0 and 1 in use the game receives id 2, and with all eight
    // in use the loop falls through to NPM2_E_NO_CONTEXT.
    for (uint32_t i = 0; i < kContexts2; i++) {
        if (g_ctx2[i].in_use) continue;
        g_ctx2[i] = {};
        g_ctx2[i].in_use = true;
        hle_store_be16(at, static_cast<uint16_t>(i));
        return 0;
    }
    return NPM2_E_NO_CONTEXT;
}

uint64_t sceNpMatching2DestroyContext(HLE_ARGS) {
    uint32_t id = hle_u32(r3) & 0xFFFF;
    std::printf("[sceNpMatching2] DestroyContext(%u)\n", id);
    if (id >= kContexts2) return NPM2_E_BAD_CONTEXT;
    // Only the range is checked, so destroying a free slot also returns 0. The remaining fields
    // stay until CreateContext zeroes the slot for its next owner.
    g_ctx2[id].in_use = false;
    return 0;
}

uint64_t sceNpMatching2ContextStart(HLE_ARGS) {
    std::printf("[sceNpMatching2] ContextStart(%u)\n", hle_u32(r3) & 0xFFFF);
    Context2* c = context2(r3);
    if (!c) return NPM2_E_BAD_CONTEXT;
    // Starting only sets the flag and raises no event; repeating the call gives the same result.
    c->started = true;
    return 0;
}

uint64_t sceNpMatching2ContextStop(HLE_ARGS) {
    std::printf("[sceNpMatching2] ContextStop(%u)\n", hle_u32(r3) & 0xFFFF);
    Context2* c = context2(r3);
    if (!c) return NPM2_E_BAD_CONTEXT;
    c->started = false;
    return 0;
}

uint64_t sceNpMatching2RegisterSignalingCallback(HLE_ARGS) {
    Context2* c = context2(r3);
    if (!c) return NPM2_E_BAD_CONTEXT;
    // A later registration replaces the earlier pair, and a zero handler is stored like any other
    // value.
    c->signaling = hle_u32(r4);
    c->signaling_arg = hle_u32(r5);
    return 0;
}

uint64_t sceNpMatching2RegisterRoomEventCallback(HLE_ARGS) {
    Context2* c = context2(r3);
    if (!c) return NPM2_E_BAD_CONTEXT;
    c->room_event = hle_u32(r4);
    c->room_event_arg = hle_u32(r5);
    return 0;
}

uint64_t sceNpMatching2SearchLobby(HLE_ARGS) {
    std::printf("[sceNpMatching2] SearchLobby() - offline\n");
    return NPM2_E_OFFLINE;
}

uint64_t sceNpMatching2CreateRoom(HLE_ARGS) {
    std::printf("[sceNpMatching2] CreateRoom() - offline\n");
    return NPM2_E_OFFLINE;
}

uint64_t sceNpMatching2JoinLobby(HLE_ARGS) {
    return NPM2_E_OFFLINE;
}
uint64_t sceNpMatching2JoinRoom(HLE_ARGS) {
    return NPM2_E_OFFLINE;
}
uint64_t sceNpMatching2SearchRoom(HLE_ARGS) {
    return NPM2_E_OFFLINE;
}
