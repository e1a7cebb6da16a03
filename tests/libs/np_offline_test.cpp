// sceNpBasic, sceNpClans and sceNpMatching2: their init states and the fixed answers.
#include "libs/sceNpOffline.h"
#include "sysutil_support.h"

namespace {

// Calls the offline handlers through hle and compares each return code with a fixed expectation.
// Init state outlives a single call, so the fixture resets it before and after every test, and
// inside a test the order of calls matters. Output words live in scratch guest memory and are read
// back after the call.
struct NpOffline : testing::Test {
    void SetUp() override {
        test_guest_memory();
        np_offline_reset();
    }
    void TearDown() override { np_offline_reset(); }
};

// SendMessage shows the state change: it fails as uninitialised first, then reports a missing
// service once the handler is registered.
TEST_F(NpOffline, BasicCountsAContextSensitiveHandlerAsInit) {
    EXPECT_EQ(hle(sceNpBasicRegisterHandler), NPB_E_NOT_INIT);
    EXPECT_EQ(hle(sceNpBasicSendMessage), NPB_E_NOT_INIT);
    EXPECT_EQ(hle(sceNpBasicRegisterContextSensitiveHandler, 0, 0x1000), 0u);
    EXPECT_EQ(hle(sceNpBasicInit), NPB_E_ALREADY_INIT);
    uint32_t count = test_scratch(4);
    // A nonzero start value, so the zero read at the end proves that the word was written.
    put_be32(count, 9);
    struct Row {
        uint64_t r, code;
    };
    // A braced list is evaluated left to right, so all calls run in the written order before the
    // first comparison. The two Term rows depend on this: the first succeeds, the second finds
    // nothing initialised.
    for (Row r :
         {Row{hle(sceNpBasicGetFriendListEntryCount, count), 0},
          Row{hle(sceNpBasicGetFriendListEntryCount, 0), NPB_E_NULL},
          Row{hle(sceNpBasicGetFriendListEntry), NPB_E_NONE}, Row{hle(sceNpBasicGetEvent), NPB_E_NO_EVENT},
          Row{hle(sceNpBasicAddFriend), NPB_E_NOT_SUPPORTED},
          Row{hle(sceNpBasicSendMessage, 0), NPB_E_NO_SERVICE},
          Row{hle(sceNpBasicSetPresence, 0), NPB_E_NULL},
          Row{hle(sceNpBasicAddPlayersHistory, 0), NPB_E_NULL},
          Row{hle(sceNpBasicRecvInGameInvitation, 0, 0, count), NPB_E_NONE}, Row{hle(sceNpBasicTerm), 0},
          Row{hle(sceNpBasicTerm), NPB_E_NOT_INIT}})
        EXPECT_EQ(r.r, r.code);
    EXPECT_EQ(be32_at(count), 0u);
}

TEST_F(NpOffline, ClansAreOffline) {
    EXPECT_EQ(hle(sceNpClansCheckCallback), NPCL_E_NOT_INIT);
    EXPECT_EQ(hle(sceNpClansInit), 0u);
    EXPECT_EQ(hle(sceNpClansInit), NPCL_E_ALREADY_INIT);
    EXPECT_EQ(hle(sceNpClansCheckCallback), 0u);
    // These run between Init and Term, so the offline code is not mistaken for the uninitialised
    // one.
    for (HleHandler h : {sceNpClansCreateClan, sceNpClansJoinClan, sceNpClansLeaveClan, sceNpClansGetClanInfo,
                         sceNpClansSearchByName, sceNpClansGetMemberList})
        EXPECT_EQ(hle(h), NPCL_E_OFFLINE);
    EXPECT_EQ(hle(sceNpClansTerm), 0u);
}

TEST_F(NpOffline, Matching2ContextsFromZero) {
    uint32_t id = test_scratch(4);
    EXPECT_EQ(hle(sceNpMatching2CreateContext, 0, 0, 0, id), NPM2_E_NOT_INIT);
    EXPECT_EQ(hle(sceNpMatching2Init), 0u);
    EXPECT_EQ(hle(sceNpMatching2Init), NPM2_E_ALREADY_INIT);
    // The refused null pointer uses up no context: the loop below still gets all eight, starting
    // at 0.
    EXPECT_EQ(hle(sceNpMatching2CreateContext, 0, 0, 0, 0), NPM2_E_NULL);
    for (uint32_t i = 0; i < 8; i++) {
        ASSERT_EQ(hle(sceNpMatching2CreateContext, 0, 0, 0, id), 0u);
        EXPECT_EQ(vm_read16(id), i);
    }
    EXPECT_EQ(hle(sceNpMatching2CreateContext, 0, 0, 0, id), NPM2_E_NO_CONTEXT);
    // 0x10003 & 0xFFFF is 3, a context created above.
    EXPECT_EQ(hle(sceNpMatching2ContextStart, 0x10003), 0u); // the low 16 bits name it
    EXPECT_EQ(hle(sceNpMatching2DestroyContext, 3), 0u);
    EXPECT_EQ(hle(sceNpMatching2ContextStart, 3), NPM2_E_BAD_CONTEXT);
    EXPECT_EQ(hle(sceNpMatching2DestroyContext, 3), 0u); // never mind that it is free
    // Ids run from 0 to 7, so 8 is the first one out of range, unlike the freed 3.
    EXPECT_EQ(hle(sceNpMatching2DestroyContext, 8), NPM2_E_BAD_CONTEXT);
    EXPECT_EQ(hle(sceNpMatching2RegisterRoomEventCallback, 9), NPM2_E_BAD_CONTEXT);
    for (HleHandler h : {sceNpMatching2SearchLobby, sceNpMatching2CreateRoom, sceNpMatching2JoinLobby,
                         sceNpMatching2JoinRoom, sceNpMatching2SearchRoom})
        EXPECT_EQ(hle(h), NPM2_E_OFFLINE);
}

} // namespace
