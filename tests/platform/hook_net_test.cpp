/*
 * Tests how the pad calls are taken over: which overrides start-up registers for a given
 * environment, how the settings read at pad initialisation are parsed, and what the data and info
 * calls write into guest memory. The handlers take their arguments in gpr[3] and gpr[4] of a
 * PpuContext and return their result in gpr[3]. What they write comes from two globals,
 * hook_settings and hook_fbc, which the fixture sets to a known state before each test.
 * Registration is tested in child processes, since an entry once added stays.
 */
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/calls/guest_fixture.h"
#include "hook_test_support.h"
#include "src/core/hle/hle_registry.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_net.h"
#include "src/platform/hook_state.h"
#include "test_support.h"

namespace {

// Guest addresses of the pad data record and the pad info record, far enough apart for the 0x220
// bytes filled in the info test.
constexpr uint32_t kRecord = 0x10300000, kInfo = 0x10301000;

// Gives an empty string for an unregistered id, so an empty name in a case means that no override
// may exist.
const char* ctx_name(uint32_t nid) {
    const HleCtxEntry* e = hle_lookup_ctx(nid);
    return e ? e->name : "";
}

// Start-up registrations: each case in a process of its own, as the registry only grows.
struct InitCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
    const char* pad_init;
    const char* get_data;
    int32_t pads;
    uint8_t late_input;
};

class HookNet : public testing::Test {
  protected:
    void SetUp() override {
        test_guest_memory();
        hook_map_addresses();
        hook_settings = NetHookSettings{};
        hook_fbc.late_input = 0;
        hook_fbc.lockstep_on = 0;
        hook_fbc.hold_mask = 0;
        // Both players start with centred sticks and no buttons, so input left by an earlier test
        // cannot show up.
        hook_fbc.applied[0] = hook_input_word(hook_neutral_input());
        hook_fbc.applied[1] = hook_input_word(hook_neutral_input());
    }
    void TearDown() override { hook_settings = NetHookSettings{}; }
};

// A non-empty QV_NET_MODE or a control folder selects the netplay pair of overrides; an empty mode
// counts as offline. Late input is registered only offline, and gives way to QV_LATE_INPUT=0 and
// to the rollback test mode. A request for three pads ends as 2.
TEST_F(HookNet, StartUpRegistersTheOverridesTheModeNeeds) {
    const InitCase cases[] = {
        {"offline", {{"QV_NET_MODE", nullptr}, {"QV_CTL_DIR", nullptr}}, "cellPadInit(late input)", "", 2, 1},
        {"late input off", {{"QV_LATE_INPUT", "0"}}, "", "", 2, 0},
        {"rollback test", {{"QV_RB_MODE", "test"}}, "", "", 2, 0},
        {"netplay", {{"QV_NET_MODE", "host"}}, "cellPadInit(netplay)", "cellPadGetData(netplay)", 2, 0},
        {"three pads",
         {{"QV_NET_MODE", "host"}, {"QV_NET_PADS", "3"}},
         "cellPadInit(netplay)",
         "cellPadGetData(netplay)",
         2,
         0},
        {"one pad",
         {{"QV_CTL_DIR", "ctl"}, {"QV_NET_PADS", "1"}},
         "cellPadInit(netplay)",
         "cellPadGetData(netplay)",
         1,
         0},
        {"empty mode", {{"QV_NET_MODE", ""}}, "cellPadInit(late input)", "", 2, 1},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Set before the child starts and kept until it has ended, because hook_net_init reads
        // these variables there.
        TestEnvScope scope(c.env);
        // The exit status is the child's whole report: 0 when both names, the pad count and the
        // late-input flag match. std::_Exit need not flush open streams, hence the explicit flush
        // before it.
        EXPECT_EXIT(
            {
                hook_net_init();
                bool ok = std::strcmp(ctx_name(NID_PAD_INIT), c.pad_init) == 0 &&
                          std::strcmp(ctx_name(NID_PAD_GET_DATA), c.get_data) == 0 &&
                          hook_settings.pads == c.pads && hook_fbc.late_input == c.late_input;
                std::fflush(stderr);
                std::_Exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(HookNet, PadInitSettingsReadTheListsAndLogTheirMistakes) {
    // Each faulty value is dropped on its own: of the drain ids 0, 64 and 8 only 8 is kept, and
    // the dump setting "9" is ignored for want of its second frame.
    TestEnvScope env({{"QV_NET_DRAIN", "0,64,8"},
                      {"QV_NET_PAGEHASH", "10000000:1000"},
                      {"QV_NET_HASH_DUMP_AT", "9"},
                      {"QV_NET_HASH", nullptr},
                      {"QV_NET_HASH_SKIP", nullptr},
                      {"QV_NET_DESYNC_DUMP", "5"}});
    std::string err = capturing([] { hook_read_pad_init_settings(); });
    EXPECT_NE(err.find("draining loader semaphores at each frame: 8 (no time limit"), std::string::npos)
        << err;
    EXPECT_NE(err.find("ignoring invalid QV_NET_HASH_DUMP_AT (expected from:to decimal frames)"),
              std::string::npos);
    for (uint32_t id = 0; id < HOOK_DRAIN_SLOTS; id++)
        EXPECT_EQ(hook_fbc.drain[id], id == 8) << id;
    EXPECT_EQ(hook_settings.page_hash.address, 0x10000000u);
    EXPECT_EQ(hook_settings.page_hash_interval, HOOK_PAGE_HASH_INTERVAL);
    // With no list set, the 13 built-in hash ranges and 25 built-in skips apply.
    EXPECT_EQ(hook_settings.hash.size(), 13u);
    EXPECT_EQ(hook_settings.skips.size(), 25u);
    EXPECT_FALSE(hook_settings.hash_set);
    EXPECT_TRUE(hook_settings.desync_dump);
    EXPECT_EQ(hook_settings.desync_limit, 5u);

    // Laid over the first scope, so the skip list is still unset. The second read must replace the
    // earlier settings: the 25 skips disappear, and the third page-hash field sets the interval.
    TestEnvScope more(
        {{"QV_NET_DRAIN", ""}, {"QV_NET_HASH", "10000000:10"}, {"QV_NET_PAGEHASH", "10000000:1000:30"}});
    err = capturing([] { hook_read_pad_init_settings(); });
    EXPECT_NE(err.find("draining loader semaphores at each frame: (none)"), std::string::npos) << err;
    EXPECT_TRUE(hook_settings.hash_set);
    EXPECT_TRUE(hook_settings.skips.empty()) << "no built-in skips with a set hash list";
    EXPECT_EQ(hook_settings.page_hash_interval, 30u);
}

TEST_F(HookNet, GetDataAnswersBadCallsAndWritesTheAppliedInput) {
    PpuContext ctx = test_guest_context(1);
    ctx.gpr[3] = 0;
    ctx.gpr[4] = 0;
    hook_pad_get_data(&ctx);
    // The 32-bit error code for a null record address comes back sign-extended to the full
    // register.
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80121104ull);
    // Filled beforehand so that the zero length for port 2, which has no pad, is shown to be
    // written.
    game_poke32(kRecord, 0xFFFF);
    ctx.gpr[3] = 2;
    ctx.gpr[4] = kRecord;
    hook_pad_get_data(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(game_peek32(kRecord), 0u);

    hook_fbc.lockstep_on = 1;
    hook_fbc.applied[1] = hook_input_word(NetInput{0x2301, 0x11, 0x22, 0x33, 0x44});
    ctx.gpr[3] = 1;
    ctx.gpr[4] = kRecord;
    hook_pad_get_data(&ctx);
    // Buttons 0x2301 are split low byte first into 0x01 and 0x23. The axes follow with the last
    // two of NetInput ahead of the first two, so 0x33 0x44 precede 0x11 0x22.
    const uint16_t want[8] = {0, 0x74, 0x01, 0x23, 0x33, 0x44, 0x11, 0x22};
    EXPECT_EQ(game_peek32(kRecord), 8u);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(vm_read16(kRecord + 4 + 2 * i), want[i]) << i;

    hook_fbc.hold_mask = 2; // player 2's buttons held, axes neutral
    hook_fbc.held[1] = 0x0008;
    // Set again because the previous call left its result in this register; gpr[4] still points at
    // the record.
    ctx.gpr[3] = 1;
    hook_pad_get_data(&ctx);
    EXPECT_EQ(vm_read16(kRecord + 4 + 4), 0x08);
    EXPECT_EQ(vm_read16(kRecord + 4 + 12), NET_AXIS_NEUTRAL);
}

TEST_F(HookNet, GetInfoReportsTheUnitsPads) {
    // The fill pattern makes untouched bytes visible, so the zeros expected for the second port
    // must have been written.
    std::memset(vm_base + kInfo, 0xEE, 0x220);
    hook_settings.pads = 1;
    PpuContext ctx = test_guest_context(1);
    ctx.gpr[3] = kInfo;
    hook_pad_get_info(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(game_peek32(kInfo + 4), 1u);
    EXPECT_EQ(game_peek32(kInfo + 8), 0u);
    EXPECT_EQ(vm_read16(kInfo + 12), 0x054C);
    EXPECT_EQ(vm_read16(kInfo + 14), 0);
    // The per-port arrays start at 12, 266 and 520. Each of the first two spans 254 bytes, which
    // is 127 halfwords.
    EXPECT_EQ(vm_read16(kInfo + 266), 0x0268);
    EXPECT_EQ(vm_base[kInfo + 520], 1);
    EXPECT_EQ(vm_base[kInfo + 521], 0);
    EXPECT_EQ(game_peek32(kInfo), 0xEEEEEEEEu) << "max_connect stays";
}

} // namespace
