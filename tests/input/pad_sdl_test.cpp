// The Linux devices without hardware: SDL's virtual joysticks as a game controller and as plain
// joysticks of three makers, plugged in and out while the back end watches.
#include <SDL.h>

#include "input/pad_assign.h"
#include "input/pad_host.h"
#include "pad_test_support.h"

namespace {

// Keeps the motor speeds in the order they arrive. One instance serves all the devices a case
// attaches, so an empty list means that none of them was rumbled.
struct Rumbles {
    std::vector<std::pair<uint16_t, uint16_t>> sent;
};

int on_rumble(void* user, Uint16 low, Uint16 high) {
    static_cast<Rumbles*>(user)->sent.push_back({low, high});
    return 0;
}

struct PadSdl : testing::Test {
    std::string out;
    Rumbles rumbles;
    std::vector<SDL_JoystickID> attached;
    void SetUp() override {
        // The reset puts pad_settings back, so it has to come before any setting made here or in a
        // case.
        pad_test_reset();
        pad_settings.hid = 0;
        ASSERT_TRUE(pad_host_ops.start()) << SDL_GetError();
    }
    void TearDown() override {
        {
            std::unique_lock lock(pad_devices.lock);
            for (PadDevice& d : pad_devices.slot)
                d.lost.store(d.kind != PAD_KIND_FREE);
            // The lines printed for these devices are captured only to be thrown away.
            testing::internal::CaptureStdout();
            pad_device_lost(false);
            testing::internal::GetCapturedStdout();
        }
        // detach takes the id by value and erases it from the list even when SDL no longer knows
        // it, so this loop ends.
        while (!attached.empty())
            detach(attached.back());
    }
    SDL_JoystickID attach(SDL_JoystickType type, uint16_t vid, uint16_t pid, const char* name, int buttons,
                          int hats) {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = static_cast<Uint16>(type);
        d.naxes = 6;
        d.nbuttons = static_cast<Uint16>(buttons);
        d.nhats = static_cast<Uint16>(hats);
        d.vendor_id = vid;
        d.product_id = pid;
        d.name = name;
        d.userdata = &rumbles;
        d.Rumble = on_rumble;
        int index = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(index, 0) << SDL_GetError();
        // The index shifts as devices come and go; the instance id stays with the device, so cases
        // keep the id.
        SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
        attached.push_back(id);
        return id;
    }
    // SDL detaches by index, so the id is first looked up among the present devices. The walk
    // stops at the match because a removal shifts the indices.
    void detach(SDL_JoystickID id) {
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        std::erase(attached, id);
    }
    // SDL finds only opened joysticks this way, so the result is null until the back end has
    // opened the device.
    SDL_Joystick* joystick(SDL_JoystickID id) { return SDL_JoystickFromInstanceID(id); }
    // One watcher pass: discovery, probation ended as a second later, assignment.
    void discover() {
        // Each pass replaces out, so a case sees only the lines of its latest pass.
        testing::internal::CaptureStdout();
        pad_host_ops.enum_xinput();
        pad_host_ops.enum_dinput();
        // The pass is told a time ahead of the clock, so no case has to sit through the probation.
        pad_probation_pass(pad_now() + 2 * pad_qpc_frequency);
        {
            std::unique_lock lock(pad_devices.lock);
            pad_assign_ports();
        }
        out = testing::internal::GetCapturedStdout();
    }
    PadSample read(int port) {
        PadSample s;
        pad_sample_nolatch(static_cast<uint32_t>(port), &s, 0);
        return s;
    }
};

TEST_F(PadSdl, AGameControllerIsTheXInputKind) {
    // Fifteen buttons reach from SDL's A (0) to D-pad right (14), so the D-pad is made of buttons
    // and no hat is needed.
    SDL_JoystickID id = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x045E, 0x028E, "Virtual pad", 15, 0);
    discover();
    EXPECT_NE(out.find("[pad] found XInput #0 (gamepad)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[pad] port 1 (player 1): XInput #0 (gamepad), layout standard\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("found SDL 'Virtual pad'"), std::string::npos)
        << "a game controller is not also a joystick: " << out;
    SDL_Joystick* js = joystick(id);
    ASSERT_NE(js, nullptr);
    SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
    SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_LEFTY, 32767);
    SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    // Port 0 here is port 1 in the printed lines. The fully pulled right trigger shows up twice,
    // as the PAD_R2 bit and as 255 in r2.
    PadSample s = read(0);
    EXPECT_EQ(s.buttons, PAD_CROSS | PAD_LEFT | PAD_R2);
    EXPECT_EQ(s.ly, 255) << "SDL's Y already points down";
    EXPECT_EQ(s.r2, 255);
    // The 128 goes out as the low speed times 257, which is 32896, and the 1 as the full high
    // speed, 65535. The second call repeats the same speeds and must not be sent on.
    pad_rumble(0, 1, 128);
    pad_rumble(0, 1, 128);
    ASSERT_EQ(rumbles.sent.size(), 1u);
    EXPECT_EQ(rumbles.sent[0], (std::pair<uint16_t, uint16_t>{128 * 257, 65535}));
    detach(id);
    // The unplugged pad has to read as released at once, before the next pass reports it gone.
    EXPECT_EQ(read(0).buttons, 0);
    discover();
    EXPECT_NE(out.find("[pad] port 1: XInput #0 (gamepad) disconnected\n"), std::string::npos) << out;
}

// The vendor id decides the layout, since the sticks are otherwise alike. Sony's vendor id alone
// does not keep a stick out: product 7003 is expected in the list.
TEST_F(PadSdl, PlainJoysticksGetTheirMakersPresets) {
    struct Maker {
        uint16_t vid, pid;
        const char* name;
        const char* layout;
    } makers[] = {{0x057E, 0x7001, "Virtual Switch stick", "switch"},
                  {0x045E, 0x7002, "Virtual Microsoft stick", "xbox"},
                  {0x054C, 0x7003, "Virtual Sony stick", "ps"}};
    for (const Maker& m : makers)
        attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, m.vid, m.pid, m.name, 12, 1);
    discover();
    // Ports follow the order of attaching: makers[0] is expected on port 1 and makers[2] on port
    // 3.
    for (int i = 0; i < 3; i++) {
        char found[128], port[160];
        std::snprintf(found, sizeof found, "[pad] found SDL '%s' %04X:%04X\n", makers[i].name, makers[i].vid,
                      makers[i].pid);
        std::snprintf(port, sizeof port, "[pad] port %d (player %d): SDL '%s' %04X:%04X, layout %s\n", i + 1,
                      i + 1, makers[i].name, makers[i].vid, makers[i].pid, makers[i].layout);
        EXPECT_NE(out.find(found), std::string::npos) << out;
        EXPECT_NE(out.find(port), std::string::npos) << out;
    }
    EXPECT_EQ(read(2).buttons, 0);
    SDL_Joystick* sony = joystick(attached[2]);
    SDL_JoystickSetVirtualButton(sony, 1, 1); // B2: CROSS in the ps preset
    // One diagonal hat value has to come out as two direction bits.
    SDL_JoystickSetVirtualHat(sony, 0, SDL_HAT_RIGHTDOWN);
    SDL_JoystickSetVirtualAxis(sony, 0, -32768);
    PadSample s = read(2);
    EXPECT_EQ(s.buttons, PAD_CROSS | PAD_RIGHT | PAD_DOWN);
    EXPECT_EQ(s.lx, 0);
    pad_rumble(2, 1, 1);
    EXPECT_TRUE(rumbles.sent.empty()) << "joysticks get no vibration";
    // This erases the first id, so the later ones move down one place in attached.
    detach(attached[0]);
    discover();
    EXPECT_NE(out.find("[pad] port 1: SDL 'Virtual Switch stick' 057E:7001 disconnected\n"),
              std::string::npos)
        << out;
}

TEST_F(PadSdl, SonyPadsAreNeverJoysticksUnlessAllAreAskedFor) {
    attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 0x054C, 0x0CE6, "Virtual DualSense", 12, 1);
    discover();
    EXPECT_EQ(out.find("found SDL"), std::string::npos) << out;
    // The stick stays plugged in while the setting changes, so the second pass has to look again
    // at a device that the first one passed over.
    pad_settings.dinput_all = 1;
    discover();
    EXPECT_NE(out.find("[pad] found SDL 'Virtual DualSense' 054C:0CE6\n"), std::string::npos) << out;
}

TEST_F(PadSdl, FourControllersAtMost) {
    for (int i = 0; i < 5; i++)
        attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x045E, 0x028E, "Virtual pad", 15, 0);
    discover();
    int found = 0;
    // Stepping one character past each match keeps find from returning the same one again.
    for (size_t at = 0; (at = out.find("[pad] found XInput #", at)) != std::string::npos; at++)
        found++;
    EXPECT_EQ(found, 4);
    EXPECT_NE(out.find("found XInput #3"), std::string::npos);
}

} // namespace
