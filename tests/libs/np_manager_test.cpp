// sceNp and sceNpManager: the player's records, the fixed answers and the codes.
#include <cstring>
#include <string>

#include "kernel/kernel_test_support.h"
#include "libs/sceNp.h"
#include "np/nphb.h"

namespace {

// The NP state is global, so it is reset on both sides of a test: each starts uninitialised and
// leaves nothing to the next.
struct NpManager : testing::Test {
    void SetUp() override {
        test_guest_memory();
        np_reset();
        nphb_reset();
    }
    void TearDown() override {
        np_reset();
        nphb_reset();
    }
};

// Fills with 0xEE, so a zero written by a call can be told from a byte it never touched.
uint32_t filled(uint32_t bytes) {
    uint32_t at = test_scratch(bytes);
    std::memset(vm_base + at, 0xEE, bytes);
    return at;
}

TEST_F(NpManager, TheConfiguredOnlineIdNamesThePlayer) {
    TestEnvScope env(
        {{"PS3_NET_ONLINE", "1"}, {"NPHB_SERVER", "127.0.0.1:1"}, {"PS3_NP_ONLINE_ID", "Lantern_10"}});
    ASSERT_EQ(sceNpInit(0x10000, 0, 0, 0, 0, 0, 0, 0), 0u);
    uint32_t id = filled(NP_ID_BYTES);
    ASSERT_EQ(sceNpGetNpId(0, id, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(std::memcmp(vm_base + id, "Lantern_10", 10), 0);
    // The rest of the record has to be written as zeros; leftover 0xEE would show that only the
    // name was copied.
    for (uint32_t i = 10; i < NP_ID_BYTES; i++)
        EXPECT_EQ(vm_base[id + i], 0) << i;
    uint32_t status = filled(4);
    ASSERT_EQ(sceNpManagerGetStatus(status, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(status), NP_STATUS_ONLINE);
    uint32_t time = filled(8);
    EXPECT_EQ(sceNpManagerGetNetworkTime(time, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_GT(be32_at(time), 0u);
}

TEST_F(NpManager, OfflineTheGameSetsTheName) {
    TestEnvScope env({{"PS3_NET_ONLINE", nullptr}, {"NPHB_SERVER", nullptr}});
    ASSERT_EQ(sceNpInit(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    uint32_t online = filled(NP_ONLINE_ID_BYTES);
    ASSERT_EQ(sceNpGetOnlineId(0, online, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + online), "PS3Player");
    uint32_t name = test_scratch(32);
    // 19 letters and the terminator make 20 bytes; the first 16 letters, A to P, survive.
    std::memcpy(vm_base + name, "ABCDEFGHIJKLMNOPQRS", 20); // cut to 16
    sceNpSetFakeUsername(name, 0, 0, 0, 0, 0, 0, 0);
    uint32_t id = filled(NP_ID_BYTES), profile = filled(NP_USER_PROFILE_BYTES),
             oname = filled(NP_ONLINE_NAME_BYTES);
    ASSERT_EQ(sceNpManagerGetNpId(id, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(std::memcmp(vm_base + id, "ABCDEFGHIJKLMNOP", 16), 0);
    // The byte after a name of full length has to be zero, or reading it as a string would run on.
    EXPECT_EQ(vm_base[id + 16], 0);
    ASSERT_EQ(sceNpGetUserProfile(0, profile, 0, 0, 0, 0, 0, 0), 0u);
    // The online id sits 36 bytes into the profile.
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + profile + 36), "ABCDEFGHIJKLMNOP");
    ASSERT_EQ(sceNpGetOnlineName(0, oname, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + oname), "ABCDEFGHIJKLMNOP");
    uint32_t status = filled(4), time = filled(8);
    ASSERT_EQ(sceNpManagerGetStatus(status, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(be32_at(status), NP_STATUS_OFFLINE);
    // Offline there is no server time to give, so the call fails, whereas the status call still
    // succeeds.
    EXPECT_EQ(sceNpManagerGetNetworkTime(time, 0, 0, 0, 0, 0, 0, 0), NP_E_NO_TIME);
}

TEST_F(NpManager, FixedAnswersAndCodes) {
    uint32_t out = filled(16);
    // A refused call must leave its output alone, as the untouched 0xEE bytes show.
    EXPECT_EQ(sceNpGetNpId(0, out, 0, 0, 0, 0, 0, 0), NP_E_NOT_INIT);
    EXPECT_EQ(be32_at(out), 0xEEEEEEEEu);
    EXPECT_EQ(sceNpTerm(0, 0, 0, 0, 0, 0, 0, 0), NP_E_NOT_INIT);
    ASSERT_EQ(sceNpInit(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sceNpInit(0, 0, 0, 0, 0, 0, 0, 0), NP_E_ALREADY_INIT);
    struct Row {
        uint64_t r, code;
        uint32_t value;
    };
    uint32_t a = filled(4), b = filled(4), c = filled(12), d = filled(4), e = filled(4), f = filled(4);
    // The calls run in order while this list is built; the loop then compares return codes only,
    // and the values they wrote are read from guest memory after it.
    for (Row r : {Row{sceNpGetAccountRegion(0, a, 0, 0, 0, 0, 0, 0), 0, 0x5553},
                  Row{sceNpGetAccountAge(0, b, 0, 0, 0, 0, 0, 0), 0, 25},
                  Row{sceNpGetMyLanguages(c, 0, 0, 0, 0, 0, 0, 0), 0, 1},
                  Row{sceNpManagerGetAccountAge(d, 0, 0, 0, 0, 0, 0, 0), 0, 25},
                  Row{sceNpManagerGetContentRatingFlag(e, f, 0, 0, 0, 0, 0, 0), 0, 0}})
        EXPECT_EQ(r.r, r.code);
    EXPECT_EQ(be32_at(a), 0x5553u);
    EXPECT_EQ(be32_at(b), 25u);
    EXPECT_EQ(be32_at(c), 1u);
    EXPECT_EQ(be32_at(c + 4), 0u);
    EXPECT_EQ(be32_at(f), 20u);
    // Checked after sceNpInit, as an uninitialised library answers NP_E_NOT_INIT first. The rating
    // call below differs: it accepts null for both outputs.
    EXPECT_EQ(sceNpGetNpId(0, 0, 0, 0, 0, 0, 0, 0), NP_E_NULL);
    EXPECT_EQ(sceNpManagerGetStatus(0, 0, 0, 0, 0, 0, 0, 0), NP_E_NULL);
    EXPECT_EQ(sceNpManagerGetNetworkTime(0, 0, 0, 0, 0, 0, 0, 0), NP_E_NULL);
    EXPECT_EQ(sceNpManagerGetContentRatingFlag(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sceNpManagerRegisterCallback(0x1000, 0, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(sceNpTerm(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sceNpGetNpId(0, out, 0, 0, 0, 0, 0, 0), NP_E_NOT_INIT);
    // Works after sceNpTerm too. An input of 0 gives the fixed offset of the time scale, not 0.
    EXPECT_EQ(np_network_time(0), 62135596800000000ull);
}

} // namespace
