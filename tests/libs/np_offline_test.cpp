// sceNpBasic, sceNpClans and sceNpMatching2: their init states and the fixed answers.
#include "kernel/kernel_test_support.h"
#include "libs/sceNpOffline.h"

namespace {

uint64_t call0(HleHandler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return h(a, b, c, d, 0, 0, 0, 0);
}

struct NpOffline : testing::Test {
    void SetUp() override {
        test_guest_memory();
        np_offline_reset();
    }
    void TearDown() override { np_offline_reset(); }
};

TEST_F(NpOffline, BasicCountsAContextSensitiveHandlerAsInit) {
    EXPECT_EQ(call0(sceNpBasicRegisterHandler), NPB_E_NOT_INIT);
    EXPECT_EQ(call0(sceNpBasicSendMessage), NPB_E_NOT_INIT);
    EXPECT_EQ(call0(sceNpBasicRegisterContextSensitiveHandler, 0, 0x1000), 0u);
    EXPECT_EQ(call0(sceNpBasicInit), NPB_E_ALREADY_INIT);
    uint32_t count = test_scratch(4);
    put_be32(count, 9);
    struct Row {
        uint64_t r, code;
    };
    for (Row r : {Row{call0(sceNpBasicGetFriendListEntryCount, count), 0},
                  Row{call0(sceNpBasicGetFriendListEntryCount, 0), NPB_E_NULL},
                  Row{call0(sceNpBasicGetFriendListEntry), NPB_E_NONE},
                  Row{call0(sceNpBasicGetEvent), NPB_E_NO_EVENT},
                  Row{call0(sceNpBasicAddFriend), NPB_E_NOT_SUPPORTED},
                  Row{call0(sceNpBasicSendMessage, 0), NPB_E_NO_SERVICE},
                  Row{call0(sceNpBasicSetPresence, 0), NPB_E_NULL},
                  Row{call0(sceNpBasicAddPlayersHistory, 0), NPB_E_NULL},
                  Row{call0(sceNpBasicRecvInGameInvitation, 0, 0, count), NPB_E_NONE},
                  Row{call0(sceNpBasicTerm), 0}, Row{call0(sceNpBasicTerm), NPB_E_NOT_INIT}})
        EXPECT_EQ(r.r, r.code);
    EXPECT_EQ(be32_at(count), 0u);
}

TEST_F(NpOffline, ClansAreOffline) {
    EXPECT_EQ(call0(sceNpClansCheckCallback), NPCL_E_NOT_INIT);
    EXPECT_EQ(call0(sceNpClansInit), 0u);
    EXPECT_EQ(call0(sceNpClansInit), NPCL_E_ALREADY_INIT);
    EXPECT_EQ(call0(sceNpClansCheckCallback), 0u);
    for (HleHandler h : {sceNpClansCreateClan, sceNpClansJoinClan, sceNpClansLeaveClan, sceNpClansGetClanInfo,
                         sceNpClansSearchByName, sceNpClansGetMemberList})
        EXPECT_EQ(call0(h), NPCL_E_OFFLINE);
    EXPECT_EQ(call0(sceNpClansTerm), 0u);
}

TEST_F(NpOffline, Matching2ContextsFromZero) {
    uint32_t id = test_scratch(4);
    EXPECT_EQ(call0(sceNpMatching2CreateContext, 0, 0, 0, id), NPM2_E_NOT_INIT);
    EXPECT_EQ(call0(sceNpMatching2Init), 0u);
    EXPECT_EQ(call0(sceNpMatching2Init), NPM2_E_ALREADY_INIT);
    EXPECT_EQ(call0(sceNpMatching2CreateContext, 0, 0, 0, 0), NPM2_E_NULL);
    for (uint32_t i = 0; i < 8; i++) {
        ASSERT_EQ(call0(sceNpMatching2CreateContext, 0, 0, 0, id), 0u);
        EXPECT_EQ(vm_read16(id), i);
    }
    EXPECT_EQ(call0(sceNpMatching2CreateContext, 0, 0, 0, id), NPM2_E_NO_CONTEXT);
    EXPECT_EQ(call0(sceNpMatching2ContextStart, 0x10003), 0u); // the low 16 bits name it
    EXPECT_EQ(call0(sceNpMatching2DestroyContext, 3), 0u);
    EXPECT_EQ(call0(sceNpMatching2ContextStart, 3), NPM2_E_BAD_CONTEXT);
    EXPECT_EQ(call0(sceNpMatching2DestroyContext, 3), 0u); // never mind that it is free
    EXPECT_EQ(call0(sceNpMatching2DestroyContext, 8), NPM2_E_BAD_CONTEXT);
    EXPECT_EQ(call0(sceNpMatching2RegisterRoomEventCallback, 9), NPM2_E_BAD_CONTEXT);
    for (HleHandler h : {sceNpMatching2SearchLobby, sceNpMatching2CreateRoom, sceNpMatching2JoinLobby,
                         sceNpMatching2JoinRoom, sceNpMatching2SearchRoom})
        EXPECT_EQ(call0(h), NPM2_E_OFFLINE);
}

} // namespace
