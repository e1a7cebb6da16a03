// cellPad on guest memory over a back end of the test's own.
#include <cstring>

#include "pad_lib_support.h"

namespace {

// Only 0x80 = 128 bytes are left above this address, fewer than a data record takes, so the range
// check has to look at the record's end and not just its start.
constexpr uint32_t kPadNearTop = 0xFFFFFF80; // a record from here runs past the 4 GB space

using CellPad = PadFixture;

// Each accepted row runs a whole init, refused second init and end, all on the one library that
// pad() keeps for the case. The rows depend on that end: without it the next init would return
// PAD_EALREADY.
TEST_F(CellPad, InitBoundsAndTheLifecycle) {
    // kept is what max_connect() reads back. Values 1 to 127 are accepted but held to seven ports,
    // so 127 and 8 both read back as 7, while a refused 0 or 128 leaves it at 0.
    struct Case {
        uint32_t max_connect;
        uint32_t result, kept;
    } const cases[] = {{0, PAD_EINVAL, 0}, {128, PAD_EINVAL, 0}, {127, 0, 7}, {1, 0, 1}, {7, 0, 7},
                       {8, 0, 7}};
    for (const Case& c : cases) {
        EXPECT_EQ(pad().init(c.max_connect), c.result) << c.max_connect;
        EXPECT_EQ(pad().max_connect(), c.kept) << c.max_connect;
        if (c.result == 0) {
            EXPECT_EQ(pad().init(2), PAD_EALREADY);
            EXPECT_EQ(pad().end(), 0u);
        }
    }
    // Every accepted row has ended its own init, so this end finds nothing running and is refused.
    EXPECT_EQ(pad().end(), PAD_ENOINIT);
    // Four rows are accepted (127, 1, 7 and 8), and each of their ends pushes one empty entry
    // through the fake's stop call. The refused end above pushes none, which keeps the count at 4.
    EXPECT_EQ(backend.rumbles.size(), 4u) << "each End stops every pad's vibration";
}

// The rows call one entry each against a shared buffer. Rows with init false expect PAD_ENOINIT
// for otherwise valid arguments; rows with init true expect PAD_EINVAL for a port or an address.
TEST_F(CellPad, EveryCallRefusesBeforeInitAndBadArgumentsWithoutWriting) {
    uint32_t at = test_scratch(1024);
    // 0xEE is neither a cleared byte nor a value these calls would plausibly store, so a zeroed or
    // half-built record shows up. The fill is done once, which means a stray write would fail
    // every later row too.
    std::memset(vm_base + at, 0xEE, 1024);
    auto untouched = [&] {
        for (uint32_t i = 0; i < 1024; i++)
            if (vm_base[at + i] != 0xEE) return false;
        return true;
    };
    struct Case {
        const char* what;
        bool init;
        // A plain function pointer takes a lambda only if it captures nothing, so the library and
        // the buffer address come in as arguments.
        uint32_t (*call)(PadLib& p, uint32_t at);
        uint32_t result;
    } const cases[] = {
        {"GetData", false, [](PadLib& p, uint32_t a) { return p.get_data(0, a); }, PAD_ENOINIT},
        {"GetInfo", false, [](PadLib& p, uint32_t a) { return p.get_info(a); }, PAD_ENOINIT},
        {"GetInfo2", false, [](PadLib& p, uint32_t a) { return p.get_info2(a); }, PAD_ENOINIT},
        {"Periph", false, [](PadLib& p, uint32_t a) { return p.periph_get_info(a); }, PAD_ENOINIT},
        {"SetPortSetting", false, [](PadLib& p, uint32_t) { return p.set_port_setting(0, 2); }, PAD_ENOINIT},
        {"InfoPressMode", false, [](PadLib& p, uint32_t) { return p.info_press_mode(0); }, PAD_ENOINIT},
        {"SetPressMode", false, [](PadLib& p, uint32_t) { return p.set_press_mode(0, 1); }, PAD_ENOINIT},
        {"Capability", false, [](PadLib& p, uint32_t a) { return p.get_capability_info(0, a); }, PAD_ENOINIT},
        {"ActDirect", false, [](PadLib& p, uint32_t a) { return p.set_act_direct(0, a); }, PAD_ENOINIT},
        {"ClearBuf", false, [](PadLib& p, uint32_t) { return p.clear_buf(0); }, PAD_ENOINIT},
        {"GetData 0", true, [](PadLib& p, uint32_t) { return p.get_data(0, 0); }, PAD_EINVAL},
        {"GetData top", true, [](PadLib& p, uint32_t) { return p.get_data(0, kPadNearTop); }, PAD_EINVAL},
        {"GetData max_connect", true, [](PadLib& p, uint32_t a) { return p.get_data(2, a); }, PAD_EINVAL},
        {"GetData port 2^32-1", true, [](PadLib& p, uint32_t a) { return p.get_data(~0u, a); }, PAD_EINVAL},
        {"GetInfo 0", true, [](PadLib& p, uint32_t) { return p.get_info(0); }, PAD_EINVAL},
        {"GetInfo top", true, [](PadLib& p, uint32_t) { return p.get_info(0xFFFFFE00); }, PAD_EINVAL},
        {"GetInfo2 top", true, [](PadLib& p, uint32_t) { return p.get_info2(0xFFFFFFA0); }, PAD_EINVAL},
        {"Periph top", true, [](PadLib& p, uint32_t) { return p.periph_get_info(0xFFFFFF60); }, PAD_EINVAL},
        {"SetPortSetting 7", true, [](PadLib& p, uint32_t) { return p.set_port_setting(7, 2); }, PAD_EINVAL},
        {"InfoPressMode 7", true, [](PadLib& p, uint32_t) { return p.info_press_mode(7); }, PAD_EINVAL},
        {"SetPressMode 7", true, [](PadLib& p, uint32_t) { return p.set_press_mode(7, 1); }, PAD_EINVAL},
        {"Capability 7", true, [](PadLib& p, uint32_t a) { return p.get_capability_info(7, a); }, PAD_EINVAL},
        {"Capability 0", true, [](PadLib& p, uint32_t) { return p.get_capability_info(0, 0); }, PAD_EINVAL},
        {"Capability top", true, [](PadLib& p, uint32_t) { return p.get_capability_info(0, 0xFFFFFF04); },
         PAD_EINVAL},
        {"ActDirect 7", true, [](PadLib& p, uint32_t a) { return p.set_act_direct(7, a); }, PAD_EINVAL},
        {"ActDirect 0", true, [](PadLib& p, uint32_t) { return p.set_act_direct(0, 0); }, PAD_EINVAL},
        {"ActDirect top", true, [](PadLib& p, uint32_t) { return p.set_act_direct(0, 0xFFFFFFFF); },
         PAD_EINVAL},
        {"ClearBuf 7", true, [](PadLib& p, uint32_t) { return p.clear_buf(7); }, PAD_EINVAL},
    };
    for (const Case& c : cases) {
        // max_connect of 2 makes port 2 the first one get_data refuses, while the setter rows have
        // to go to port 7 to be refused.
        if (c.init) {
            ASSERT_EQ(pad().init(2), 0u);
        }
        EXPECT_EQ(c.call(pad(), at), c.result) << c.what;
        EXPECT_TRUE(untouched()) << c.what;
        // Ending here lets the next row's init succeed, since a second init on a running library
        // is refused.
        if (c.init) pad().end();
    }
    // An accepted set_act_direct would leave a {port, small, large} entry, whereas a stop of all
    // pads leaves an empty one, so emptiness tells the two apart.
    for (const auto& r : backend.rumbles)
        EXPECT_TRUE(r.empty()) << "no ActDirect reached the back end, only the Ends";
}

// press() raises the port's sequence number. A read that finds no raised number still succeeds but
// gives length 0, which tells the game that nothing is new.
TEST_F(CellPad, TheChangeRuleReportsOnlyNewSamples) {
    ASSERT_EQ(pad().init(2), 0u);
    press(0, PAD_CROSS | PAD_LEFT);
    backend.sample[0].lx = 7;
    PadData first = read(0);
    EXPECT_EQ(first.len, PAD_LEN_DIGITAL);
    EXPECT_EQ(first.button[PW_HEADER], 0x74);
    // The button mask is split over two words: LEFT is 0x80 in the low byte, and CROSS is 0x4000,
    // which becomes 0x40 after the shift by 8.
    EXPECT_EQ(first.button[PW_DIGITAL1], 0x80);
    EXPECT_EQ(first.button[PW_DIGITAL2], 0x40);
    EXPECT_EQ(first.button[PW_LSTICK_X], 7);
    // This stick was never set, so it shows the centre value that pad_empty_sample() gave it.
    EXPECT_EQ(first.button[PW_RSTICK_X], 128);
    PadData second = read(0);
    EXPECT_EQ(second.len, 0) << "no new sample";
    // read() takes a record of its own each time, so equal words mean the second call wrote them
    // out again and did not stop after the length.
    EXPECT_EQ(std::memcmp(first.button, second.button, sizeof first.button), 0) << "the words stay as built";
    // Letting go of every button is a new sample as well, because the sequence number counts and
    // not the mask.
    press(0, 0);
    EXPECT_EQ(read(0).len, PAD_LEN_DIGITAL);
    // One note per read, in order: new, unchanged, new.
    EXPECT_EQ(backend.fresh_notes, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(backend.intervals_asked.load(), 1000u) << "the game's read asks for the back end's interval";
}

// The port setting picks the length, the header and which word groups are filled. Pressures need
// the press setting even when the sensor layout has room for them: "sensor alone" holds SQUARE and
// still reads pressure 0, while "both" reads 255 at the same length.
TEST_F(CellPad, PressAndSensorLayouts) {
    struct Case {
        const char* what;
        uint32_t setting;
        PadButtons held;
        int32_t len;
        uint16_t header;
        uint16_t square_pressure, l2_pressure;
        uint16_t sensor_x;
    } const cases[] = {
        {"digital", 0, PAD_SQUARE, PAD_LEN_DIGITAL, 0x74, 0, 0, 0},
        {"press", PAD_SETTING_PRESS, PAD_SQUARE | PAD_L2, PAD_LEN_PRESS, 0x7C, 255, 255, 0},
        {"press, L2 by pressure alone", PAD_SETTING_PRESS, 0, PAD_LEN_PRESS, 0x7C, 0, 77, 0},
        {"sensor alone", PAD_SETTING_SENSOR, PAD_SQUARE, PAD_LEN_SENSOR, 0x7E, 0, 0, 512},
        {"both", PAD_SETTING_SENSOR | PAD_SETTING_PRESS, PAD_SQUARE, PAD_LEN_SENSOR, 0x7E, 255, 0, 512},
    };
    ASSERT_EQ(pad().init(1), 0u);
    for (const Case& c : cases) {
        ASSERT_EQ(pad().set_port_setting(0, c.setting), 0u);
        // Each row needs a new sequence number, or its read would give length 0 in place of the
        // layout's length.
        press(0, c.held);
        // With buttons held the analogue L2 is 0, so the 255 in the second row can come only from
        // the PAD_L2 bit. The third row holds nothing and sets 77, which must arrive unchanged as
        // the pressure.
        backend.sample[0].l2 = c.held ? 0 : 77;
        PadData d = read(0);
        EXPECT_EQ(d.len, c.len) << c.what;
        EXPECT_EQ(d.button[PW_HEADER], c.header) << c.what;
        // In the third row this expects 0: an analogue L2 of 77 does not set the digital bit.
        EXPECT_EQ(d.button[PW_DIGITAL2], c.held >> 8) << c.what;
        EXPECT_EQ(d.button[PW_PRESS_RIGHT + 7], c.square_pressure) << c.what;
        EXPECT_EQ(d.button[PW_PRESS_L2], c.l2_pressure) << c.what;
        EXPECT_EQ(d.button[PW_SENSOR_X], c.sensor_x) << c.what;
        if (c.sensor_x) {
            EXPECT_EQ(d.button[PW_SENSOR_X + 1], 399) << c.what;
        }
        // The sensor group is four words long, and what follows it must be zero in each layout.
        for (uint32_t i = PW_SENSOR_X + 4; i < PAD_BUTTON_WORDS; i++)
            EXPECT_EQ(d.button[i], 0) << c.what << i;
    }
    EXPECT_EQ(pad().set_press_mode(0, 0), 0u);
    // Port 6 is above max_connect 1 and its setting was never touched, yet the answer is 1: the
    // call does not report whether press mode is switched on.
    EXPECT_EQ(pad().info_press_mode(6), 1u);
}

// Port 1 starts out absent in both the sample and the connection table. Its read succeeds and
// clears the full record, and it must not use up the sample that arrived meanwhile.
TEST_F(CellPad, AnAbsentPortReadsEmptyAndPortZeroIsAlwaysBuilt) {
    ASSERT_EQ(pad().init(2), 0u);
    uint32_t at = test_scratch(PAD_DATA_BYTES);
    std::memset(vm_base + at, 0xEE, PAD_DATA_BYTES);
    press(1, PAD_CROSS);
    ASSERT_EQ(pad().get_data(1, at), 0u);
    for (uint32_t i = 0; i < PAD_DATA_BYTES; i++)
        ASSERT_EQ(vm_base[at + i], 0) << i;
    // Port 0 gets a full record even when its sample says disconnected, unlike port 1 above.
    backend.sample[0].connected = 0;
    press(0, PAD_START);
    PadData d = read(0);
    EXPECT_EQ(d.len, PAD_LEN_DIGITAL);
    EXPECT_EQ(d.button[PW_DIGITAL1], PAD_START);
    // No press() comes between, so the length can be non-zero only if the absent read left the
    // sequence number unconsumed.
    backend.sample[1].connected = 1;
    EXPECT_EQ(read(1).len, PAD_LEN_DIGITAL) << "the new sample seen while absent still counts";
}

// The record has three words, then arrays of 127 entries: vendor ids at 12, product ids at 12 + 2
// * 127 = 266, and status bytes at 266 + 254 = 520.
TEST_F(CellPad, GetInfoWritesTheSevenEntriesAndLeavesTheRest) {
    ASSERT_EQ(pad().init(2), 0u);
    backend.connected[3] = true; // present, but above max_connect
    uint32_t at = test_scratch(PAD_INFO_BYTES + 8);
    std::memset(vm_base + at, 0xEE, PAD_INFO_BYTES + 8);
    ASSERT_EQ(pad().get_info(at), 0u);
    EXPECT_EQ(be32_at(at), 2u);
    // Port 0 alone is counted, since port 3 lies outside the two ports asked for at init.
    EXPECT_EQ(be32_at(at + 4), 1u);
    EXPECT_EQ(be32_at(at + 8), 0u);
    EXPECT_EQ(vm_read16(at + 12), PAD_VENDOR_SONY);
    EXPECT_EQ(vm_read16(at + 266), PAD_PRODUCT_PAD);
    EXPECT_EQ(vm_read8(at + 520), 1u);
    for (uint32_t p = 1; p < 7; p++) {
        EXPECT_EQ(vm_read16(at + 12 + 2 * p), 0u) << p;
        EXPECT_EQ(vm_read8(at + 520 + p), 0u) << p;
    }
    // The fill pattern must survive in entries 7 to 126 of all three arrays, so the call may not
    // clear the whole record first.
    for (uint32_t p = 7; p < 127; p++) {
        EXPECT_EQ(vm_read16(at + 12 + 2 * p), 0xEEEEu) << p;
        EXPECT_EQ(vm_read16(at + 266 + 2 * p), 0xEEEEu) << p;
        EXPECT_EQ(vm_read8(at + 520 + p), 0xEEu) << p;
    }
}

// The peripheral record holds arrays of seven words, one per port, so they lie 28 bytes apart:
// status at 12, setting at 40, capability at 68. Port 2 is at + 8 in each and the absent port 1 at
// + 4.
TEST_F(CellPad, Info2PeriphAndCapability) {
    ASSERT_EQ(pad().init(7), 0u);
    backend.connected[2] = true;
    ASSERT_EQ(pad().set_port_setting(2, PAD_SETTING_PRESS), 0u);
    uint32_t at = test_scratch(PAD_PERIPH_INFO_BYTES);
    std::memset(vm_base + at, 0xEE, PAD_PERIPH_INFO_BYTES);
    ASSERT_EQ(pad().periph_get_info(at), 0u);
    EXPECT_EQ(be32_at(at + 4), 2u);
    EXPECT_EQ(be32_at(at + 12 + 8), 1u);
    EXPECT_EQ(be32_at(at + 40 + 8), PAD_SETTING_PRESS);
    EXPECT_EQ(be32_at(at + 68 + 8), PAD_CAPABILITY);
    EXPECT_EQ(be32_at(at + 68 + 4), 0u);
    for (uint32_t w = 124; w < PAD_PERIPH_INFO_BYTES; w += 4)
        EXPECT_EQ(be32_at(at + w), 0u) << w;
    uint32_t caps = test_scratch(256);
    std::memset(vm_base + caps, 0xEE, 256);
    // Port 6 is not connected, yet the query succeeds and gives the same capability word.
    ASSERT_EQ(pad().get_capability_info(6, caps), 0u);
    EXPECT_EQ(be32_at(caps), PAD_CAPABILITY);
    for (uint32_t w = 1; w < PAD_CAPABILITY_WORDS; w++)
        EXPECT_EQ(be32_at(caps + 4 * w), 0u);
}

// Setters take ports 0 to 6 whatever max_connect is, so port 5 can be configured here while
// get_data refuses it.
TEST_F(CellPad, SettersCheckSixNotMaxConnect) {
    ASSERT_EQ(pad().init(2), 0u);
    EXPECT_EQ(pad().set_port_setting(5, PAD_SETTING_SENSOR), 0u);
    uint32_t at = test_scratch(PAD_DATA_BYTES);
    EXPECT_EQ(pad().get_data(5, at), PAD_EINVAL);
    uint32_t param = test_scratch(8);
    // The parameter's first byte is the small motor and the second the large one. Both reach the
    // back end unscaled, even 0xFF for the small motor.
    vm_write8(param, 1);
    vm_write8(param + 1, 160);
    EXPECT_EQ(pad().set_act_direct(6, param), 0u);
    vm_write8(param, 0xFF);
    vm_write8(param + 1, 0);
    EXPECT_EQ(pad().set_act_direct(0, param), 0u);
    EXPECT_EQ(backend.rumbles, (std::vector<std::vector<uint32_t>>{{6, 1, 160}, {0, 0xFF, 0}}));
    EXPECT_EQ(pad().clear_buf(6), 0u);
}

// While the swallow query answers yes, the game gets a record with no buttons, centred sticks and
// no pressures, but with its normal length, so the sample counts as delivered.
TEST_F(CellPad, ASwallowedReadIsNeutralButReportsItsSample) {
    ASSERT_EQ(pad().init(1), 0u);
    ASSERT_EQ(pad().set_port_setting(0, PAD_SETTING_PRESS), 0u);
    g_fake_swallow = true;
    press(0, PAD_CROSS | PAD_R2);
    backend.sample[0].r2 = 200;
    backend.sample[0].lx = 0;
    // A latched tap is set beside the held buttons, so that a press cannot reach the game by
    // either way.
    backend.sample[0].taps = PAD_CROSS;
    PadData d = read(0);
    EXPECT_EQ(d.len, PAD_LEN_PRESS);
    EXPECT_EQ(d.button[PW_DIGITAL1], 0);
    EXPECT_EQ(d.button[PW_DIGITAL2], 0);
    EXPECT_EQ(d.button[PW_LSTICK_X], 128);
    EXPECT_EQ(d.button[PW_PRESS_R2], 0);
    EXPECT_EQ(d.button[PW_PRESS_RIGHT + 6], 0);
    g_fake_swallow = false;
    press(0, PAD_CROSS);
    // The analogue r2 is still 200 from before, and the digital word must nevertheless hold CROSS
    // alone.
    EXPECT_EQ(read(0).button[PW_DIGITAL2], PAD_CROSS >> 8);
}

// The local entries work before init, and they return a signed value, which is why the error codes
// are cast before comparing.
TEST_F(CellPad, HostEntriesNeedNoInitAndLeaveTheGameAlone) {
    PadData out;
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(pad().sample_local(7, &out), static_cast<int32_t>(PAD_EINVAL));
    EXPECT_EQ(pad().sample_local(0, nullptr), static_cast<int32_t>(PAD_EINVAL));
    EXPECT_EQ(pad().peek_local(7, &out), static_cast<int32_t>(PAD_EINVAL));
    press(0, PAD_CROSS | PAD_R2 | PAD_UP);
    backend.sample[0].r2 = 90;
    backend.sample[0].rx = 3;
    ASSERT_EQ(pad().sample_local(0, &out), 0);
    EXPECT_EQ(out.len, PAD_LEN_DIGITAL);
    EXPECT_EQ(out.button[PW_HEADER], 0x74);
    EXPECT_EQ(out.button[PW_DIGITAL1], PAD_UP);
    EXPECT_EQ(out.button[PW_DIGITAL2], (PAD_CROSS | PAD_R2) >> 8);
    EXPECT_EQ(out.button[PW_RSTICK_X], 3);
    // Pressures are filled although no press setting was made and the length is the digital one. A
    // held button without an analogue value gives 255, while R2 gives its analogue 90.
    EXPECT_EQ(out.button[PW_PRESS_RIGHT + 2], 255) << "UP";
    EXPECT_EQ(out.button[PW_PRESS_RIGHT + 6], 255) << "CROSS";
    EXPECT_EQ(out.button[PW_PRESS_RIGHT], 0) << "RIGHT";
    EXPECT_EQ(out.button[PW_PRESS_R2], 90);
    EXPECT_EQ(backend.intervals_asked.load(), 0u) << "the local sample always reads the devices";
    ASSERT_EQ(pad().peek_local(0, &out), 0);
    EXPECT_EQ(out.button[PW_DIGITAL2], (PAD_CROSS | PAD_R2) >> 8);
    EXPECT_EQ(out.button[PW_PRESS_RIGHT + 6], 0) << "the peek fills no pressures";
    ASSERT_EQ(pad().sample_local(1, &out), 0);
    EXPECT_EQ(out.len, 0) << "not connected";
    EXPECT_FALSE(pad().initialised());
    // None of the local calls above may start the back end as a side effect.
    EXPECT_EQ(backend.starts, 0);
    // Only the connection table changes, not sample[4], so the answer must come from the back
    // end's connected call.
    backend.connected[4] = true;
    EXPECT_EQ(pad().local_connected(4), 1);
    EXPECT_EQ(pad().local_connected(5), 0);
}

} // namespace
