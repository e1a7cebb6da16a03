// sceNpTus, sceNpUtil and sceNpSns: their code tables and the values they keep.
#include "libs/sceNpTus.h"
#include "libs/sceNpUtil.h"
#include "sysutil_support.h"

namespace {

// Both libraries keep their state outside the fixture, so it is reset on each side of a case: a
// context, slot or init flag left behind would change the codes the next case expects.
struct NpUtil : testing::Test {
    void SetUp() override {
        test_guest_memory();
        np_tus_reset();
        np_util_reset();
    }
    void TearDown() override {
        np_tus_reset();
        np_util_reset();
    }
};

// The order carries the meaning: two calls before init, the argument checks after it, then
// contexts and slots, and last a second term that must fail as the calls before init did.
TEST_F(NpUtil, TusCodeTable) {
    uint32_t out = test_scratch(4), var = test_scratch(TUS_VARIABLE_SIZE), list = test_scratch(8);
    struct Row {
        uint64_t r, code;
    };
    EXPECT_EQ(hle(sceNpTusCreateCtx, out), TUS_E_NOT_INIT);
    EXPECT_EQ(hle(sceNpTusSetVariable, 0, 1, 2), TUS_E_NOT_INIT);
    ASSERT_EQ(hle(sceNpTusInit), 0u);
    // A braced list is evaluated left to right, so the calls run as written and all of them finish
    // before the first comparison. The refused create must not use up a context, since the loop
    // below expects ids from 0. The two high addresses test the 32-bit end: 0xFFFFFF00 + 0x200
    // passes it, and so do 8 list entries of 4 bytes from 0xFFFFFFF0.
    for (Row r : {Row{hle(sceNpTusInit), TUS_E_ALREADY_INIT}, Row{hle(sceNpTusCreateCtx, 0), TUS_E_ARG},
                  Row{hle(sceNpTusSetVariable, 0, 64, 1), TUS_E_ARG},
                  Row{hle(sceNpTusGetVariable, 0, 0, 3, var), TUS_E_NOT_WRITTEN},
                  Row{hle(sceNpTusGetVariable, 0, 0, 64, var), TUS_E_ARG},
                  Row{hle(sceNpTusGetVariable, 0, 0, 1, 0), TUS_E_ARG},
                  Row{hle(sceNpTusDestroyCtx, 8), TUS_E_ARG}, Row{hle(sceNpTusDestroyCtx, 0), TUS_E_ARG},
                  Row{hle(sceNpTusDeleteMultiSlotVariable, 0, 0, 1), TUS_E_ARG},
                  Row{hle(sceNpTusDeleteMultiSlotData, 0, 0xFFFFFFF0u, 8), TUS_E_ARG},
                  Row{hle(sceNpTusSetData, 0, 1, 0, 4, 0), TUS_E_ARG},
                  Row{hle(sceNpTusSetData, 0, 1, 0xFFFFFF00u, 0x200, 0), TUS_E_ARG},
                  Row{hle(sceNpTusGetData, 0, 0, 2, 0, 0, 0, 0), TUS_E_NOT_WRITTEN}})
        EXPECT_EQ(r.r, r.code);
    // Takes every context, with ids handed out from 0 upwards. The table is then full, and
    // destroying context 3 makes that same id the next one given.
    for (uint32_t i = 0; i < TUS_CONTEXTS; i++) {
        ASSERT_EQ(hle(sceNpTusCreateCtx, out), 0u);
        EXPECT_EQ(be32_at(out), i);
    }
    EXPECT_EQ(hle(sceNpTusCreateCtx, out), TUS_E_NO_ROOM);
    EXPECT_EQ(hle(sceNpTusDestroyCtx, 3), 0u);
    ASSERT_EQ(hle(sceNpTusCreateCtx, out), 0u);
    EXPECT_EQ(be32_at(out), 3u);
    // Slot 900 lies outside the range, where 64 is already refused. A delete still succeeds with
    // such an entry in its list and clears slot 5.
    put_be32(list, 5);
    put_be32(list + 4, 900);
    ASSERT_EQ(hle(sceNpTusSetVariable, 0, 5, 11), 0u);
    ASSERT_EQ(hle(sceNpTusDeleteMultiSlotVariable, 0, list, 2), 0u);
    EXPECT_EQ(hle(sceNpTusGetVariable, 0, 0, 5, var), TUS_E_NOT_WRITTEN);
    EXPECT_EQ(hle(sceNpTusTerm), 0u);
    EXPECT_EQ(hle(sceNpTusTerm), TUS_E_NOT_INIT);
}

TEST_F(NpUtil, TusVariablesCountTheirWrites) {
    ASSERT_EQ(hle(sceNpTusInit), 0u);
    uint32_t var = test_scratch(TUS_VARIABLE_SIZE);
    // A slot that was never written counts as 0 here, so adding 5 gives 5 and a write count of 1,
    // whereas a plain get of such a slot fails.
    ASSERT_EQ(hle(sceNpTusAddAndGetVariable, 0, 9, 5, var), 0u);
    ASSERT_EQ(hle(sceNpTusGetVariable, 0, 0, 9, var), 0u);
    EXPECT_EQ(be64_at(var), 5u);
    EXPECT_EQ(be64_at(var + 8), 1u);
    EXPECT_EQ(str_at(var + 16), "tidemill_user");
    EXPECT_EQ(vm_base[var + 36], 1u);
    // The addend is signed and travels as its 64-bit two's complement: 5 - 7 = -2. The count at
    // offset 8 goes up by one per write, whatever the value.
    ASSERT_EQ(hle(sceNpTusAddAndGetVariable, 0, 9, static_cast<uint64_t>(-7), var), 0u);
    EXPECT_EQ(static_cast<int64_t>(be64_at(var)), -2);
    EXPECT_EQ(be64_at(var + 8), 2u);
    ASSERT_EQ(hle(sceNpTusTryAndSetVariable, 0, 9, 0, 40, var), 0u);
    EXPECT_EQ(be64_at(var), 40u);
    EXPECT_EQ(be64_at(var + 8), 3u);
}

TEST_F(NpUtil, TusDataKeepsItsCopyAndInfo) {
    ASSERT_EQ(hle(sceNpTusInit), 0u);
    uint32_t data = guest_str("lantern"), info = test_scratch(4 + TUS_INFO_BYTES);
    put_be32(info, 0xABCD);
    vm_base[info + 4] = 'i';
    // Eight bytes are the seven letters of "lantern" and its terminator.
    ASSERT_EQ(hle(sceNpTusSetData, 0, 2, data, 8, info), 0u);
    uint32_t buf = test_scratch(16), size = test_scratch(4), info_out = test_scratch(4 + TUS_INFO_BYTES);
    // With room for 4 bytes only "lant" is copied, while the size written out is still the full 8,
    // so a caller can tell that its buffer was short. The fifth byte stays 0 where an overrun
    // would have left 'e'.
    ASSERT_EQ(hle(sceNpTusGetData, 0, 0, 2, buf, 4, size, info_out), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + buf), 5), std::string("lant\0", 5));
    EXPECT_EQ(be32_at(size), 8u);
    EXPECT_EQ(be32_at(info_out), 0xABCDu);
    EXPECT_EQ(vm_base[info_out + 4], 'i');
    uint32_t list = test_scratch(4);
    put_be32(list, 2);
    ASSERT_EQ(hle(sceNpTusDeleteMultiSlotData, 0, list, 1), 0u);
    EXPECT_EQ(hle(sceNpTusGetData, 0, 0, 2, buf, 4, size, 0), TUS_E_NOT_WRITTEN);
}

TEST_F(NpUtil, OnlineIds) {
    struct Row {
        const char* id;
        uint64_t code;
    };
    // The accepted ids mark the limits: 3 to 16 characters, a letter first, then letters, digits,
    // '-' or '_'. The refused ones each break a single rule, with 2 and 17 characters just outside
    // the length.
    for (Row r : {Row{"abc", 0}, Row{"K-_9", 0}, Row{"sixteen_chars_ok", 0}, Row{"ab", NPUTIL_E_ONLINE_ID},
                  Row{"9abc", NPUTIL_E_ONLINE_ID}, Row{"seventeen_chars_x", NPUTIL_E_ONLINE_ID},
                  Row{"_abc", NPUTIL_E_ONLINE_ID}, Row{"ab c", NPUTIL_E_ONLINE_ID}})
        EXPECT_EQ(hle(sceNpUtilCheckOnlineId, guest_str(r.id)), r.code) << r.id;
    EXPECT_EQ(hle(sceNpUtilCheckOnlineId, 0), NPUTIL_E_NULL);
}

TEST_F(NpUtil, CodeTableAndStoredValues) {
    uint32_t out = test_scratch(NPUTIL_BANDWIDTH_SIZE), age = test_scratch(4), flag = test_scratch(4);
    // Preset to a value other than the expected 0, so the check below passes only if the call
    // writes the flag.
    put_be32(flag, 7);
    ASSERT_EQ(hle(sceNpUtilBandwidthTestGetStatus, out), 0u);
    EXPECT_EQ(be64_at(out), 0x4197D78400000000u); // 100,000,000.0
    EXPECT_EQ(be64_at(out + 8), 0x4197D78400000000u);
    EXPECT_EQ(hle(sceNpUtilBandwidthTestGetStatus, 0), NPUTIL_E_NULL);
    ASSERT_EQ(hle(sceNpUtilGetNpEnv, out), 0u);
    EXPECT_EQ(be32_at(out), 0u);
    EXPECT_EQ(hle(sceNpUtilSetNpEnv, 2), 0u);
    ASSERT_EQ(hle(sceNpUtilGetNpEnv, out), 0u);
    EXPECT_EQ(be32_at(out), 2u);
    EXPECT_EQ(hle(sceNpUtilGetNpEnv, 0), NPUTIL_E_NULL);
    ASSERT_EQ(hle(sceNpUtilGetParentalControlInfo, age, flag), 0u);
    EXPECT_EQ(be32_at(age), 18u);
    EXPECT_EQ(be32_at(flag), 0u);
    uint32_t a = test_scratch(NP_ID_SIZE), b = test_scratch(NP_ID_SIZE), order = test_scratch(4);
    std::memcpy(vm_base + a, "kestrel", 8);
    std::memcpy(vm_base + b, "kestrel", 8);
    EXPECT_EQ(hle(sceNpUtilCmpNpId, a, b), 0u);
    ASSERT_EQ(hle(sceNpUtilCmpNpIdInOrder, a, b, order), 0u);
    EXPECT_EQ(be32_at(order), 0u);
    vm_base[b + 20] = 1; // past the online id: order looks at it, as equality does
    // An unequal pair gives 1, which is a result and not an error code. In the order call the same
    // byte, 0 in a and 1 in b, puts a first and yields -1, read back as 0xFFFFFFFF.
    EXPECT_EQ(hle(sceNpUtilCmpNpId, a, b), 1u);
    ASSERT_EQ(hle(sceNpUtilCmpNpIdInOrder, a, b, order), 0u);
    EXPECT_EQ(be32_at(order), 0xFFFFFFFFu);
    // 'm' sorts after 'k', so the first byte now decides and the difference at byte 20 no longer
    // counts.
    std::memcpy(vm_base + a, "morrow", 7);
    ASSERT_EQ(hle(sceNpUtilCmpNpIdInOrder, a, b, order), 0u);
    EXPECT_EQ(be32_at(order), 1u);
    EXPECT_EQ(hle(sceNpUtilCmpNpId, 0, b), NPUTIL_E_NULL);
    EXPECT_EQ(hle(sceNpUtilCmpNpIdInOrder, a, b, 0), NPUTIL_E_NULL);
}

TEST_F(NpUtil, SnsIsOffline) {
    EXPECT_EQ(hle(sceNpSnsCheckCallback), NPSNS_E_NOT_INIT);
    EXPECT_EQ(hle(sceNpSnsInit), 0u);
    EXPECT_EQ(hle(sceNpSnsInit), NPSNS_E_ALREADY_INIT);
    EXPECT_EQ(hle(sceNpSnsCheckCallback), 0u);
    // Once initialised, these handlers report offline and not a missing init, even though they are
    // called with no arguments.
    for (HleHandler h :
         {sceNpSnsFbCheckThisUserAccount, sceNpSnsFbGetLongAccessToken, sceNpSnsFbPostFeedMessage})
        EXPECT_EQ(hle(h), NPSNS_E_OFFLINE);
    EXPECT_EQ(hle(sceNpSnsTerm), 0u);
    EXPECT_EQ(hle(sceNpSnsCheckCallback), NPSNS_E_NOT_INIT);
}

} // namespace
