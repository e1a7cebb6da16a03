// The device table: port choice, its 16 slots, probation, the phantom rule, losses and the Steam
// Input lists.
#include <fstream>

#include "input/pad_assign.h"
#include "input/pad_steam.h"
#include "pad_test_support.h"
#include "test_support.h"

namespace {

// Expected lines are built from this tag and not from a fixed word, so the cases hold whichever
// joystick reader the build uses.
std::string tag() {
    return pad_joystick_tag();
}

// Fills the global device table with fake pads and runs the port assignment by hand. The pointers
// that add() returns point into that table, so they are of no use after a pad_test_reset().
struct PadDevices : testing::Test {
    std::string out;
    // One more than the table has slots, so the add that must fail still has a handle of its own.
    FakePad fake[PAD_DEVICES + 1];
    void SetUp() override {
        pad_test_reset();
        // The phantom table is global too: losses counted in one case would otherwise make the
        // next one ignore its joystick.
        for (PadPhantomEntry& e : pad_phantoms)
            e = PadPhantomEntry{};
    }
    // Returns null when the table is full. The lock is held until the last field is set, so nobody
    // who takes it sees a half-filled slot.
    PadDevice* add(int i, int32_t kind, uint32_t xinput_index = 0, uint16_t vid = 0, uint16_t pid = 0,
                   const char* name = "pad") {
        std::unique_lock lock(pad_devices.lock);
        PadDevice* d = pad_device_add(kind, &fake_ops);
        if (!d) return nullptr;
        d->handle = &fake[i];
        d->xinput_index = xinput_index;
        d->vid = vid;
        d->pid = pid;
        std::snprintf(d->name, sizeof d->name, "%s", name);
        return d;
    }
    // pad_assign_ports runs with the table lock held, and the inner braces release it before the
    // output is read. `out` holds the lines of the latest call only.
    void assign() {
        testing::internal::CaptureStdout();
        {
            std::unique_lock lock(pad_devices.lock);
            pad_assign_ports();
        }
        out = testing::internal::GetCapturedStdout();
    }
};

TEST_F(PadDevices, PortsGoInDiscoveryOrderWithConfiguredPortsFirst) {
    PadDevice* a = add(0, PAD_KIND_XINPUT, 0);
    PadDevice* b = add(1, PAD_KIND_XINPUT, 1);
    assign();
    EXPECT_EQ(a->port, 0);
    EXPECT_EQ(b->port, 1);
    EXPECT_NE(out.find("[pad] port 1 (player 1): XInput #0 (pad), layout standard\n"), std::string::npos)
        << out;
    // The reset empties the table, so both pads are added again for each of the three set-ups.
    pad_test_reset();
    pad_settings.port[1].mode = PAD_MODE_XINPUT;
    pad_settings.port[1].xinput_index = 1;
    a = add(0, PAD_KIND_XINPUT, 0);
    b = add(1, PAD_KIND_XINPUT, 1);
    assign();
    EXPECT_EQ(a->port, 0);
    EXPECT_EQ(b->port, 1) << "[port2] device = xinput:1";
    pad_test_reset();
    pad_settings.port[0].mode = PAD_MODE_NONE;
    pad_settings.port[2].mode = PAD_MODE_DINPUT;
    // The configured name need only be a part of the device's name: "arcade" finds "My ARCADE
    // Stick".
    std::snprintf(pad_settings.port[2].name, sizeof pad_settings.port[2].name, "arcade");
    pad_settings.port[2].stick_dpad = 1;
    a = add(0, PAD_KIND_XINPUT, 0);
    b = add(1, PAD_KIND_HID, 0, 0x054C, 0x0CE6, "My ARCADE Stick");
    std::snprintf(b->hid_detail, sizeof b->hid_detail, "DualSense, USB");
    assign();
    // Port 0 is closed and port 2 is kept for the arcade stick, so the first pad lands on port 1.
    EXPECT_EQ(a->port, 1) << "[port1] device = none";
    EXPECT_EQ(b->port, 2) << "dinput:name matches raw HID pads in any case";
    EXPECT_NE(
        out.find(
            "[pad] port 3 (player 3): HID 'My ARCADE Stick' 054C:0CE6 (DualSense, USB), layout ps, stick "
            "-> d-pad\n"),
        std::string::npos)
        << out;
}

TEST_F(PadDevices, SixteenSlotsAndNoFreePort) {
    for (int i = 0; i < PAD_DEVICES; i++)
        ASSERT_NE(add(i, PAD_KIND_DINPUT), nullptr);
    EXPECT_EQ(add(PAD_DEVICES, PAD_KIND_DINPUT), nullptr);
    assign();
    int with_port = 0, without = 0;
    for (const PadDevice& d : pad_devices.slot)
        (d.port >= 0 ? with_port : without)++;
    EXPECT_EQ(with_port, PAD_PORTS);
    EXPECT_EQ(without, PAD_DEVICES - PAD_PORTS);
    // Going without a port is a state of its own: no slot may be left holding PAD_PORT_NO_ROOM.
    for (const PadDevice& d : pad_devices.slot)
        EXPECT_NE(d.port, PAD_PORT_NO_ROOM);
    // Only the flag is set here. The next assignment reports the loss, frees the port and hands it
    // on, all in one pass.
    pad_devices.slot[0].lost.store(1);
    assign();
    EXPECT_NE(out.find("[pad] port 1: " + tag() + " 'pad' 0000:0000 disconnected\n"), std::string::npos)
        << out;
    EXPECT_EQ(pad_devices.slot[7].port, 0) << "the next device in order takes the freed port";
}

TEST_F(PadDevices, ProbationEndsAfterASecondAndASuccessfulRead) {
    // Times are passed in, not waited for: pad_qpc_frequency ticks make one second, so the passes
    // below run at 0.5 s and 1 s.
    int64_t now = pad_now();
    PadDevice* d;
    {
        std::unique_lock lock(pad_devices.lock);
        testing::internal::CaptureStdout();
        d = pad_joystick_add(&fake_ops, &fake[0], 5, "Stick", 0x1234, 0x5678, "", now, false, true);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "[pad] found " + tag() + " 'Stick' 1234:5678 (acquire failed, will retry)\n");
    // A device on probation is in the table but gets no port.
    assign();
    EXPECT_EQ(d->port, -1);
    // The pass returns true while a device is still waiting. Half a second is too early.
    EXPECT_TRUE(pad_probation_pass(now + pad_qpc_frequency / 2));
    EXPECT_EQ(d->probation, 1);
    fake[0].fail = false;
    // Exactly one second is enough, but the read must succeed as well, so the fake stops failing
    // first.
    EXPECT_FALSE(pad_probation_pass(now + pad_qpc_frequency));
    assign();
    EXPECT_EQ(d->port, 0);
}

TEST_F(PadDevices, AJoystickLostThreeTimesSoonAfterBeingFoundIsIgnoredUntilAbsent) {
    int64_t t = pad_now();
    int64_t s = pad_qpc_frequency;
    // Each round adds the same instance and path, so the losses count against one device. The
    // found time is set 3 s back, which puts each loss inside the 30 s window without a wait.
    for (int round = 0; round < 3; round++) {
        PadDevice* d;
        {
            std::unique_lock lock(pad_devices.lock);
            testing::internal::CaptureStdout();
            d = pad_joystick_add(&fake_ops, &fake[0], 9, "Ghost", 0x0001, 0x0002, "/dev/ghost",
                                 pad_now() - 3 * s, false, false);
            testing::internal::GetCapturedStdout();
        }
        d->lost.store(1);
        assign();
        // The first two losses get a line each. The third gets the one checked below the loop.
        if (round < 2) {
            EXPECT_NE(out.find("[pad] " + tag() + " 'Ghost' 0001:0002 lost again 3.0 s after it was found ("),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_NE(out.find("[pad] " + tag() +
                       " 'Ghost' 0001:0002 lost 3 times within 30 s of being found -- ignored from now on "
                       "(a phantom or broken device; unplug it for 5 s to try it again)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(pad_phantom_ignored(9));
    // Asking by path also ties the new instance to the ignored device, so the question by instance
    // alone on the next line says yes for 10. The order of the two matters.
    EXPECT_TRUE(pad_phantom_ignored_path(10, "/dev/ghost")) << "found again under a new instance";
    EXPECT_TRUE(pad_phantom_ignored(10));
    uint64_t none[1] = {0};
    // Passed with a count of 0, since an array can't have no elements. The empty enumeration at t
    // starts the absence: 4 s later the device is still ignored, at 5 s it is forgiven.
    pad_phantom_begin(none, 0, t);
    pad_phantom_end(t);
    pad_phantom_begin(none, 0, t + 4 * s);
    EXPECT_TRUE(pad_phantom_ignored(10)) << "absent 4 s";
    pad_phantom_begin(none, 0, t + 5 * s);
    EXPECT_FALSE(pad_phantom_ignored(10)) << "absent 5 s: tried again";
}

// The enumeration only sets the lost flag of a joystick it no longer lists. Removing the device is
// left to a later pass.
TEST_F(PadDevices, EnumerationMarksVanishedJoysticksLost) {
    PadDevice* d = add(0, PAD_KIND_DINPUT);
    d->instance = 3;
    uint64_t listed[1] = {3};
    pad_phantom_begin(listed, 1, pad_now());
    EXPECT_EQ(d->lost.load(), 0);
    pad_phantom_begin(listed, 0, pad_now());
    EXPECT_EQ(d->lost.load(), 1);
}

TEST_F(PadDevices, SteamLists) {
    PadIdList l;
    // Seven entries, three kept. The 0x is optional, and commas, spaces, tabs and line ends all
    // separate. Entries with a missing half, more than four digits or no hex digits are skipped.
    // An item holds the VID in its upper 16 bits and the PID in its lower, so 1/2 becomes
    // 0x00010002.
    pad_parse_list(&l, "054C/0CE6, 0x054c/0x05C4\t045E/\n/1 12345/1 zz/1 1/2");
    ASSERT_EQ(l.count, 3);
    EXPECT_EQ(l.items[0], 0x054C0CE6u);
    EXPECT_EQ(l.items[1], 0x054C05C4u);
    EXPECT_EQ(l.items[2], 0x00010002u);
    std::string path = test_temp_file("qvra_pad_list_test.txt");
    std::ofstream(path) << "054C/09CC\n";
    // A leading @ names a file to read the list from. The count of 1 shows that parsing replaces
    // the old list and doesn't add to it.
    pad_parse_list(&l, ("@" + path).c_str());
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.items[0], 0x054C09CCu);
    std::filesystem::remove(path);
    // Slot 0 gives its PID before its VID, indented, and the VID in decimal: 1356 is 0x054C. Slot
    // 1 has no PID at all.
    const char info[] = "[slot 0]\n  PID=0x0CE6\n\tVID=1356\n[slot 1]\nVID=0x054C\n";
    EXPECT_TRUE(pad_steam_info_lists(info, sizeof info - 1, 0x0CE6));
    EXPECT_FALSE(pad_steam_info_lists(info, sizeof info - 1, 0x05C4));

    pad_parse_list(&pad_settings.ignore_list, "054C/0CE6");
    EXPECT_EQ(pad_steam_virtual_list(0x054C, 0x0CE6), 0) << "no virtual XInput pad: read it";
    add(0, PAD_KIND_XINPUT);
    EXPECT_EQ(pad_steam_virtual_list(0x054C, 0x0CE6), 1);
    EXPECT_EQ(pad_steam_virtual_list(0x054C, 0x05C4), 0);
    pad_parse_list(&pad_settings.ignore_except_list, "054C/0CE6");
    // The ignore list is emptied so that the answers below come from the exception list alone.
    pad_settings.ignore_list = PadIdList{};
    EXPECT_EQ(pad_steam_virtual_list(0x054C, 0x05C4), 1) << "all but the excepted";
    EXPECT_EQ(pad_steam_virtual_list(0x054C, 0x0CE6), 0);
    // With the setting off the lists no longer count, although the virtual pad is still in the
    // table.
    pad_settings.steam_input = 0;
    EXPECT_EQ(pad_steam_virtual_list(0x054C, 0x05C4), 0);
}

TEST_F(PadDevices, XInputCapableAndSonyJoysticksAreLeftToTheirReaders) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(pad_joystick_skip("Pad", 0x045E, 0x028E, "hid#vid_045e&ig_00", true));
    // This setting overrides the XInput rule: the very same device is now read as a joystick.
    pad_settings.dinput_all = 1;
    EXPECT_FALSE(pad_joystick_skip("Pad", 0x045E, 0x028E, "hid#vid_045e&ig_00", true));
    PadDevice* hid = add(0, PAD_KIND_HID, 0, 0x054C, 0x0CE6);
    std::snprintf(hid->path, sizeof hid->path, "/dev/hidraw3");
    // Without a path the raw HID pad is recognised by VID and PID. When both paths are known and
    // differ, as on the next line, it is a second pad of the same model and is kept.
    EXPECT_TRUE(pad_joystick_skip("DualSense", 0x054C, 0x0CE6, "", false)) << "same VID/PID, no path";
    EXPECT_FALSE(pad_joystick_skip("DualSense", 0x054C, 0x0CE6, "/dev/other", false));
    // Raw HID reading is off, so there is no other reader to leave the pad to.
    pad_settings.hid = 0;
    EXPECT_FALSE(pad_joystick_skip("DualSense", 0x054C, 0x0CE6, "", false));
    // The two lines are said for the first eight such devices of the process (the SDL cases take
    // turns too), so only their form is checked.
    out = testing::internal::GetCapturedStdout();
    // Checks each line that starts with "[pad] ", six characters, for the tag right after it. The
    // step by one moves the search past the match just found.
    for (size_t at = 0; (at = out.find("[pad] ", at)) != std::string::npos; at++)
        EXPECT_TRUE(out.compare(at, 6 + tag().size(), "[pad] " + tag()) == 0) << out;
}

} // namespace
