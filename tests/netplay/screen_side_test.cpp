// The screen side: its settings, the per-frame decision on a session the case sets up, and the
// mirroring of inputs and guest pad records.
#include "display/live_draw_state.h"
#include "netplay/screen_side.h"
#include "netplay_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/platform/guest_diag.h"
#include "test_support.h"

namespace {

// Checks when an online fight is shown mirrored and that controls are swapped with the picture.
// The fixture starts each case from a reset screen side, phase 0 and game type 1 in guest memory.
// Cases then set overrides and session fields, and step the per-frame decision through the guest's
// phase word, reading back its log and the mirrored flag. The input cases skip that decision and
// set the shared state's flag themselves, so they test only the swapping.
constexpr uint32_t kPhase = 0x1008F070, kGameType = 0x1008EBAC, kPad = 0x10200000;

class ScreenSide : public NetCase {
  protected:
    void SetUp() override {
        NetCase::SetUp();
        test_guest_memory();
        net_screen_side_test_reset();
        hle_store_be32(kPhase, 0);
        hle_store_be32(kGameType, 1);
    }
    void TearDown() override {
        net_screen_side_test_reset();
        NetCase::TearDown();
    }
    // Fills in only the fields the decision depends on, with no connection made. The mutex is
    // released on return, before a frame is run.
    void session(uint32_t mode, uint32_t slot, bool replay = false) {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        s().mode = mode;
        s().slot = slot;
        s().replay_mode = replay;
        s().started_once = true;
    }
    // One boundary in `phase`; the log it wrote.
    std::string frame(uint32_t phase) {
        // The phase has to be in guest memory before the update, which takes it from there.
        // Capturing around that one call keeps other output out of the returned text.
        hle_store_be32(kPhase, phase);
        testing::internal::CaptureStderr();
        net_update_screen_side_impl();
        return testing::internal::GetCapturedStderr();
    }
};

TEST(ScreenSideParse, SettingsTexts) {
    struct Case {
        const char *side, *always_left;
        int32_t want;
    } const cases[] = {
        {"LEFT", nullptr, NET_SIDE_ALWAYS_LEFT}, {"Right", nullptr, NET_SIDE_ALWAYS_RIGHT},
        {"lefty", "yes", NET_SIDE_AS_DEALT},     {"", "yes", NET_SIDE_AS_DEALT},
        {nullptr, "On", NET_SIDE_ALWAYS_LEFT},   {nullptr, "2", NET_SIDE_AS_DEALT},
        {nullptr, nullptr, NET_SIDE_AS_DEALT},   {nullptr, "TRUE", NET_SIDE_ALWAYS_LEFT},
        {nullptr, "yes ", NET_SIDE_AS_DEALT},
    };
    // A side text that is present decides alone: "lefty" and "" both give as dealt, whatever the
    // second text says. The second text counts only when the side is null. Letter case is ignored,
    // but a trailing space is not, so "yes " is no match.
    for (const Case& c : cases)
        EXPECT_EQ(net_parse_screen_side(c.side, c.always_left), c.want)
            << (c.side ? c.side : "(unset)") << " / " << (c.always_left ? c.always_left : "(unset)");
}

// Slot 0 is dealt the left side and slot 1 the right, so "left" mirrors the joiner and "right"
// mirrors the host. The last four rows each spoil one condition of the mirrored joiner row; the
// casual setting must be exactly "1", as "01" does not count.
TEST_F(ScreenSide, WhoIsMirroredAndWhen) {
    struct Case {
        const char* what;
        const char* side;
        const char* casual;
        uint32_t mode, slot;
        bool replay;
        uint32_t game_type;
        bool mirrored;
    } const cases[] = {
        {"host, always left", "left", "1", NET_MODE_HOST, 0, false, 1, false},
        {"joiner, always left", "left", "1", NET_MODE_JOIN, 1, false, 1, true},
        {"host, always right", "right", "1", NET_MODE_HOST, 0, false, 1, true},
        {"joiner, always right", "right", "1", NET_MODE_JOIN, 1, false, 1, false},
        {"not casual", "left", "01", NET_MODE_JOIN, 1, false, 1, false},
        {"replay", "left", "1", NET_MODE_JOIN, 1, true, 1, false},
        {"local session", "left", "1", NET_MODE_LOCAL, 1, false, 1, false},
        {"game type 2", "left", "1", NET_MODE_JOIN, 1, false, 2, false},
    };
    for (const Case& c : cases) {
        net_screen_side_test_reset();
        net_env_override_set("QV_SCREEN_SIDE", c.side);
        net_env_override_set("QV_NET_CASUAL", c.casual);
        session(c.mode, c.slot, c.replay);
        hle_store_be32(kGameType, c.game_type);
        // Phase 16 must leave the picture normal and phase 17 is where it may turn, so the pair
        // pins the switch to the entry into 17.
        frame(16);
        EXPECT_FALSE(ld_mirrored_picture()) << c.what;
        std::string log = frame(17);
        EXPECT_EQ(ld_mirrored_picture(), c.mirrored) << c.what;
        if (c.mirrored) {
            EXPECT_NE(log.find("screen side: the fight is shown mirrored, left/right swapped ("),
                      std::string::npos)
                << log;
            // Leaving phase 17 has to undo the mirroring and say so, or later screens would stay
            // swapped.
            std::string back = frame(18);
            EXPECT_FALSE(ld_mirrored_picture()) << c.what;
            EXPECT_NE(back.find("screen side: normal picture (P"), std::string::npos) << back;
        }
    }
}

TEST_F(ScreenSide, LogLines) {
    net_env_override_set("QV_SCREEN_SIDE", "left");
    session(NET_MODE_JOIN, 1);
    std::string log;
    {
        // No casual override is set here, so the setting is read but has no effect, and the log
        // gives the reason.
        TestEnvScope mode({{"QV_NET_MODE", "join"}});
        log = frame(17);
    }
    EXPECT_NE(log.find("screen side: always left (disabled: casual matches only)"), std::string::npos) << log;
    EXPECT_FALSE(ld_mirrored_picture());
    EXPECT_EQ(frame(17), "");
    // A repeated frame is silent, as just shown. Without this reset the empty log below could come
    // from that and not from the missing setting.
    net_screen_side_test_reset();
    net_env_overrides_clear();
    EXPECT_EQ(frame(3), "") << "as dealt logs nothing";
}

TEST_F(ScreenSide, MirroredInput) {
    NetInput src = {0x00A0 | 0x0100, 0x80, 0x10, 0x00, 0x40}, out = {};
    net_mirror_input(&out, &src);
    EXPECT_EQ(out.buttons, 0x01A0) << "not mirrored: passed through";
    net_screen_side_state().mirrored = 1;
    // Bits 0x0080 and 0x0020 trade places, so both together stay 0x00A0, and 0x4010 holds neither
    // and is unchanged. Horizontal sticks become 255 minus the value: 0x80 gives 0x7F and 0x00
    // gives 0xFF. Vertical sticks are kept.
    struct Case {
        uint16_t in, want;
    } const cases[] = {{0x0080, 0x0020}, {0x0020, 0x0080}, {0x00A0, 0x00A0}, {0x4010, 0x4010}};
    for (const Case& c : cases) {
        // Refilled for each case because the call also rewrites its source; a second pass over the
        // same record would swap it back.
        src = {c.in, 0x80, 0x10, 0x00, 0x40};
        net_mirror_input(&out, &src);
        EXPECT_EQ(out.buttons, c.want);
        EXPECT_EQ(out.lx, 0x7F);
        EXPECT_EQ(out.ly, 0x10);
        EXPECT_EQ(out.rx, 0xFF);
        EXPECT_EQ(out.ry, 0x40);
        EXPECT_EQ(src.buttons, c.want) << "the source is mirrored in place";
    }
}

TEST_F(ScreenSide, GuestPadRecords) {
    // Lays out a length word followed by 24 halfwords, entry i holding 0x100 + i so that a moved
    // entry shows where it came from. Entry 2, the buttons, gets 0x0180 to have a bit to swap.
    auto record = [](int32_t length) {
        hle_store_be32(kPad, static_cast<uint32_t>(length));
        for (uint32_t i = 0; i < 24; i++)
            hle_store_be16(kPad + 4 + 2 * i, static_cast<uint16_t>(0x100 + i));
        hle_store_be16(kPad + 4 + 2 * 2, 0x0180);
    };
    // The peek reads 32 bits big-endian, so the wanted halfword is the upper half.
    auto entry = [](uint32_t i) { return static_cast<uint16_t>(game_peek32(kPad + 4 + 2 * i) >> 16); };
    NetScreenSideState& st = net_screen_side_state();
    st.mirrored = 1;
    st.mirror_port = 1;
    struct Case {
        const char* what;
        int32_t length;
        uint32_t port, address;
        bool mirrored, pressures;
    } const cases[] = {
        {"length 8", 8, 1, kPad, true, false},    {"length 24", 24, 1, kPad, true, true},
        {"length 7", 7, 1, kPad, false, false},   {"other port", 24, 0, kPad, false, false},
        {"null address", 24, 1, 0, false, false},
    };
    // Mirroring needs the matching port, an address and a length of at least 8. Entry 2 goes from
    // 0x0180 to 0x0120; entries 4 and 6 keep only their low byte, inverted, so 0x104 becomes 251.
    // Entries 8 and 9 change places at length 24 but not at length 8.
    for (const Case& c : cases) {
        record(c.length);
        net_mirror_guest_pad_data(c.port, c.address);
        EXPECT_EQ(entry(2), c.mirrored ? 0x0120 : 0x0180) << c.what;
        EXPECT_EQ(entry(4), c.mirrored ? 255 - 0x04 : 0x104) << c.what;
        EXPECT_EQ(entry(6), c.mirrored ? 255 - 0x06 : 0x106) << c.what;
        EXPECT_EQ(entry(8), c.pressures ? 0x109 : 0x108) << c.what;
        EXPECT_EQ(entry(9), c.pressures ? 0x108 : 0x109) << c.what;
        EXPECT_EQ(entry(5), 0x105) << c.what;
    }
}

} // namespace
