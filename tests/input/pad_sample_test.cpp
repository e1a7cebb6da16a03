// Port sampling: several devices on a port, the first-read rule, stick to d-pad, SOCD, the mirror
// stick, scripted and keys files, and the latch a sampling leaves for the consumers.
#include <fstream>

#include "input/pad_keys.h"
#include "input/pad_script.h"
#include "pad_test_support.h"
#include "test_support.h"

namespace {

// Runs pad_sample_port on fake pads, keys files and scripts, and checks the sample it stores, the
// lines it prints and the presses it latches. sample() makes one sampling under the port's lock
// and keeps its output in out. The port and its devices remember earlier samplings, such as which
// direction came last or which inputs were already reported, so the order of the calls is part of
// a test. The tests at the end call the conversions and the keys parser directly, without a port.
struct PadSampling : testing::Test {
    std::string out;
    void SetUp() override { pad_test_reset(); }
    PadSample sample(int port = 0) {
        testing::internal::CaptureStdout();
        {
            std::unique_lock lock(pad_ports[port].lock);
            pad_sample_port(port, &pad_ports[port], pad_now());
        }
        out = testing::internal::GetCapturedStdout();
        return pad_ports[port].sample;
    }
};

PadDevice* with_axes(PadDevice* d) {
    // Device axes 0 to 3 feed lx, ly, rx and ry in that order.
    for (int i = 0; i < 4; i++)
        d->bindings.axis[i] = static_cast<uint8_t>(i);
    return d;
}

TEST_F(PadSampling, TwoDevicesOnAPortMergeButtonsAndTheLargerDeflectionWins) {
    FakePad a, b;
    with_axes(pad_test_device(&a, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}}));
    with_axes(pad_test_device(&b, PAD_KIND_XINPUT, 0, {{13, PAD_CIRCLE}}));
    a.input.down[0] = 1u << 12;
    b.input.down[0] = 1u << 13;
    a.input.axis[0] = 1000;
    b.input.axis[0] = -20000;
    a.input.axis[1] = 9000;
    b.input.axis[1] = -9000;
    PadSample s = sample();
    EXPECT_EQ(s.buttons, PAD_CROSS | PAD_CIRCLE);
    EXPECT_EQ(s.lx, pad_stick_byte(-20000));
    EXPECT_EQ(s.ly, pad_stick_byte(9000)) << "equal deflection: the earlier slot";
}

TEST_F(PadSampling, InputsDownAtAJoysticksFirstReadWaitUntilReleased) {
    FakePad pad;
    // Inputs from 144 on are axis halves, two for each axis with the positive one first: 144 + 2 *
    // 3 + 1 = 151 is the negative half of axis 3. Resting at -32768, that axis would hold L2 down
    // and push lx to 0, as it does at the end of this test.
    PadDevice* d = pad_test_device(&pad, PAD_KIND_DINPUT, 0, {{0, PAD_SQUARE}, {151, PAD_L2}});
    d->bindings.axis[0] = 3;
    std::snprintf(d->name, sizeof d->name, "Stick");
    pad.input.axis[3] = -32768; // a trigger resting at one end
    pad.input.down[0] = 1;
    PadSample s = sample();
    EXPECT_EQ(out,
              "[pad] port 1 Stick: B1 (and maybe more) down at its first read -- ignored until released\n");
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.lx, 128) << "the axis reads 0";
    sample();
    EXPECT_EQ(out, "") << "said once";
    pad.input.axis[3] = 0;
    pad.input.down[0] = 0;
    // This sampling sees the button up and the axis centred, which ends the ignoring; without it
    // the next press would still be held back.
    sample();
    pad.input.axis[3] = -32768;
    pad.input.down[0] = 1;
    s = sample();
    EXPECT_EQ(s.buttons, PAD_SQUARE | PAD_L2) << "released once: read from now on";
    EXPECT_EQ(s.lx, 0);
}

TEST_F(PadSampling, StickDrivesTheDpad) {
    // A direction starts at 16384 and not at 16383. Negative y is up, and the two axes are judged
    // separately, so a diagonal gives two buttons.
    struct Case {
        int32_t x, y;
        PadButtons dpad;
    } cases[] = {
        {16384, -16384, PAD_UP | PAD_RIGHT},
        {16383, 0, 0},
        {16384, 0, PAD_RIGHT},
        {0, 16384, PAD_DOWN},
        {-30000, 0, PAD_LEFT},
        {-20000, 20000, PAD_LEFT | PAD_DOWN},
        {0, -32768, PAD_UP},
        {20000, 20000, PAD_DOWN | PAD_RIGHT},
    };
    FakePad pad;
    with_axes(pad_test_device(&pad, PAD_KIND_XINPUT, 0));
    pad_settings.port[0].stick_dpad = 1;
    pad_settings.port[0].socd = PAD_SOCD_OFF;
    for (const Case& c : cases) {
        pad.input.axis[0] = c.x;
        pad.input.axis[1] = c.y;
        PadSample s = sample();
        EXPECT_EQ(s.buttons, c.dpad) << c.x << "," << c.y;
        EXPECT_EQ(s.lx, 128);
        EXPECT_EQ(s.ly, 128) << "the stick never reaches the game";
    }
}

TEST_F(PadSampling, SocdModesOverSuccessiveSamplings) {
    FakePad pad;
    pad_test_device(&pad, PAD_KIND_DINPUT, 0, {{0, PAD_RIGHT}, {1, PAD_LEFT}, {2, PAD_UP}, {3, PAD_DOWN}});
    auto hold = [&](uint32_t bits) {
        pad.input.down[0] = bits;
        return sample().buttons;
    };
    pad_settings.port[0].socd = PAD_SOCD_LAST;
    // A joystick's inputs that are down at its first read are ignored until released, so the first
    // sampling has to be an empty one.
    hold(0);
    EXPECT_EQ(hold(1), PAD_RIGHT);
    EXPECT_EQ(hold(3), PAD_LEFT) << "the later one wins";
    EXPECT_EQ(hold(3), PAD_LEFT);
    EXPECT_EQ(hold(2), PAD_LEFT);
    hold(0);
    // The empty sampling before this made both directions new at once, so there is no later one to
    // choose.
    EXPECT_EQ(hold(3), 0) << "both in the same sampling: neither";
    pad_settings.port[0].socd = PAD_SOCD_UP;
    // 12 is UP with DOWN and 3 is RIGHT with LEFT. The up mode prefers UP in the vertical pair and
    // lets the horizontal pair cancel.
    EXPECT_EQ(hold(12), PAD_UP);
    EXPECT_EQ(hold(3), 0);
    pad_settings.port[0].socd = PAD_SOCD_NEUTRAL;
    // 12 | 1 is UP, DOWN and RIGHT: the vertical pair cancels without touching the horizontal
    // direction.
    EXPECT_EQ(hold(12 | 1), PAD_RIGHT);
    pad_settings.port[0].socd = PAD_SOCD_OFF;
    EXPECT_EQ(hold(3), PAD_RIGHT | PAD_LEFT);
}

TEST_F(PadSampling, KeysFileAndMirrorStick) {
    std::string keys = test_temp_file("qvra_pad_keys_test.txt");
    std::snprintf(pad_settings.keys_fake_file, sizeof pad_settings.keys_fake_file, "%s", keys.c_str());
    pad_settings.keyboard_port = 0;
    PadBindingSet& k = pad_keyboard_sets[0];
    pad_binding_set_clear(&k);
    k.binding[k.count++] = {0x25, PAD_LEFT};
    k.binding[k.count++] = {'Z', PAD_CROSS};
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // sampling reads it.
    std::ofstream(keys) << "LEFT,z\n";
    PadSample s = sample();
    EXPECT_EQ(s.buttons, PAD_LEFT | PAD_CROSS);
    EXPECT_EQ(s.lx, 0) << "a keyboard direction moves a centred stick";
    EXPECT_EQ(s.ly, 128);
    pad_settings.mirror_stick = PAD_MIRROR_OFF;
    EXPECT_EQ(sample().lx, 128);
    pad_settings.mirror_stick = PAD_MIRROR_KEYBOARD;
    std::filesystem::remove(keys);
    EXPECT_EQ(sample().buttons, 0) << "no file holds no keys";
    FakePad pad;
    pad_test_device(&pad, PAD_KIND_XINPUT, 0, {{0, PAD_UP}});
    pad.input.down[0] = 1;
    EXPECT_EQ(sample().ly, 128) << "a pad's d-pad leaves the stick centred";
    pad_settings.mirror_stick = PAD_MIRROR_ALL;
    EXPECT_EQ(sample().ly, 0);
}

TEST_F(PadSampling, ScriptedFile) {
    std::string path = test_temp_file("qvra_pad_script_test.txt");
    std::snprintf(pad_settings.pad_file[0], sizeof pad_settings.pad_file[0], "%s", path.c_str());
    std::ofstream(path) << "LX=0 CROSS T=77\n";
    PadSample s = sample();
    EXPECT_EQ(s.lx, 0);
    EXPECT_EQ(s.buttons, PAD_CROSS);
    EXPECT_EQ(out, "[cellPad] file pad: buttons 0x4000\n");
    EXPECT_EQ(pad_ports[0].script_t, 77u);
    EXPECT_EQ(pad_ports[0].script_t_pending, 1u);
    sample();
    EXPECT_EQ(out, "") << "said when the buttons change";
    PadScript sc;
    // Blanks, commas, plus signs and tabs separate the words, and the unknown one is passed over
    // without losing those behind it.
    const char text[] = "RY=255,L1+R1\tbogus LX=128 T=0";
    pad_script_parse(text, sizeof text - 1, &sc);
    EXPECT_EQ(sc.buttons, PAD_L1 | PAD_R1);
    // Stick bytes are centred on 128 and scaled by 256: (255 - 128) * 256 = 32512, and LX=128
    // gives 0.
    EXPECT_EQ(sc.stick[3], 32512);
    EXPECT_EQ(sc.stick[0], 0);
    EXPECT_EQ(sc.t, 0u);
    std::filesystem::remove(path);
}

TEST_F(PadSampling, APressShorterThanAFrameIsDeliveredOnce) {
    FakePad pad;
    pad_test_device(&pad, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}});
    PadSample read;
    pad_backend_sample(0, 0, &read, 0); // a game read
    for (int ms = 0; ms < 16; ms++) {   // the sampler's periods until the next game read
        // CROSS is down in steps 3 to 7, five samplings, and up again for the remaining eight, so
        // the newest sample no longer shows it.
        pad.input.down[0] = ms >= 3 && ms < 8 ? 1u << 12 : 0;
        sample();
    }
    // The one-minute interval keeps this read from sampling again; it joins the stored sample with
    // the latch the loop filled.
    pad_backend_sample(0, 0, &read, 60u * 1000 * 1000);
    EXPECT_EQ(read.buttons, PAD_CROSS);
    EXPECT_EQ(read.taps, PAD_CROSS);
    pad_backend_sample(0, 0, &read, 0);
    EXPECT_EQ(read.taps, 0);
}

TEST_F(PadSampling, TriggerPressureAndSeenPresses) {
    FakePad pad;
    pad_test_device(&pad, PAD_KIND_XINPUT, 0, {{16, PAD_L2}, {17, PAD_R2}, {12, PAD_CROSS}});
    pad.input.down[0] = 1u << 16;
    pad.input.left_trigger = 90;
    pad.input.seen_buttons[0] = 1u << 12; // pressed and released between two reads
    PadSample s = sample();
    EXPECT_EQ(s.l2, 90);
    EXPECT_EQ(s.r2, 0);
    EXPECT_EQ(s.buttons, PAD_L2) << "a seen press never shows in the sample";
    EXPECT_EQ(pad_ports[0].latch[1] & PAD_CROSS, PAD_CROSS) << "it reaches the consumers through the latch";
    FakePad dpad;
    // Here R2 is bound to input 7, a plain button with no trigger value behind it.
    pad_test_device(&dpad, PAD_KIND_XINPUT, 1, {{7, PAD_R2}});
    dpad.input.down[0] = 1u << 7;
    EXPECT_EQ(sample(1).r2, 255) << "no pressure: full";
}

TEST_F(PadSampling, PressLog) {
    FakePad pad;
    PadDevice* d = pad_test_device(&pad, PAD_KIND_XINPUT, 0, {{12, PAD_CROSS}, {13, PAD_CROSS | PAD_SQUARE}});
    std::snprintf(d->name, sizeof d->name, "gamepad");
    pad_settings.log = 2;
    // Three inputs go down in one sampling: one bound to a single button, one to two buttons and
    // one to none. Each gets its own line, and holding them prints nothing more.
    pad.input.down[0] = (1u << 12) | (1u << 13) | (1u << 14);
    sample();
    EXPECT_EQ(out,
              "[pad] port 1 gamepad: A pressed -> CROSS\n[pad] port 1 gamepad: B pressed -> CROSS+SQUARE\n"
              "[pad] port 1 gamepad: X pressed -> (unbound)\n");
    sample();
    EXPECT_EQ(out, "");
}

TEST(PadDeviceRules, DeadZonePovAndHalves) {
    // Up to 7849 either way reads as 0. Beyond that the range is stretched, so 7850 starts at 1
    // instead of jumping and full deflection is still reached.
    struct Dz {
        int32_t in, out;
    } dz[] = {{0, 0}, {7849, 0}, {-7849, 0}, {7850, 1}, {32767, 32767}, {-7850, -1}, {-32768, -32768}};
    for (const Dz& c : dz)
        EXPECT_EQ(pad_stick_dead_zone(c.in), c.out) << c.in;
    struct Pov {
        // Angles are hundredths of a degree clockwise from up; the bits are 1 up, 2 right, 4 down
        // and 8 left. Neighbouring directions share their border angle, so 4500 is up and right
        // but 4501 is right alone. A low word of 0xFFFF means centred, whatever the high word
        // holds.
        uint32_t in, bits;
    } pov[] = {{0, 1},     {4500, 3},   {4501, 2},    {13500, 6}, {22500, 12}, {31500, 9},
               {31499, 8}, {0xFFFF, 0}, {0x1FFFF, 0}, {36000, 1}, {27000, 8},  {9000, 2}};
    for (const Pov& c : pov)
        EXPECT_EQ(pad_pov_directions(c.in), c.bits) << c.in;
    PadDeviceInput in{};
    // A half counts as down beyond 0x4000: 0x4001 on axis 0 sets input 144, -0x4001 on axis 7 sets
    // 159, and exactly 0x4000 on axis 3 leaves 150 up.
    in.axis[0] = 0x4001;
    in.axis[7] = -0x4001;
    in.axis[3] = 0x4000;
    pad_axis_halves(&in);
    EXPECT_TRUE(pad_input_down(in, 144));
    EXPECT_TRUE(pad_input_down(in, 159));
    EXPECT_FALSE(pad_input_down(in, 150));
    // These triggers rest at the negative end, so the whole signed range is mapped onto 0..32767.
    EXPECT_EQ(pad_ps_trigger_axis(-32768), 0);
    EXPECT_EQ(pad_ps_trigger_axis(32767), 32767);
}

TEST(PadKeys, KeysFileTokens) {
    uint32_t held[8] = {};
    const char text[] = "LEFT, z\tF12\r\nbogus 0xBA";
    pad_keys_parse(text, sizeof text - 1, held);
    // The held keys are a bitmap of eight 32-bit words: 0xBA is 186, which is bit 26 of word 5.
    // The count of four below shows that the unknown word set no key.
    for (int vk : {0x25, int{'Z'}, 0x7B, 0xBA})
        EXPECT_TRUE((held[vk >> 5] >> (vk & 31)) & 1) << vk;
    int count = 0;
    for (uint32_t w : held)
        count += __builtin_popcount(w);
    EXPECT_EQ(count, 4);
}

} // namespace
