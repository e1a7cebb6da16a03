// A DualSense made by the kernel's user-space HID driver: found through hidraw, its reports read,
// and unplugged. Skipped where /dev/uhid cannot be opened for writing.
#include <linux/uhid.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "input/pad_assign.h"
#include "input/pad_hid.h"
#include "input/pad_host.h"
#include "pad_test_support.h"
#include "test_support.h"

namespace {

// A gamepad of report 1 with 63 bytes of input, as the DualSense's USB interface is to hidapi.
const uint8_t kDescriptor[] = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                               0x75, 0x08, 0x95, 0x3F, 0x06, 0x00, 0xFF, 0x09, 0x20, 0x81, 0x02, 0xC0};

// The kernel takes one whole event per write, so a short write counts as a failure.
bool send(int fd, const uhid_event& ev) {
    return write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// The lock covers only the search, not the use of the result. The case is done with the pad before
// it calls pad_device_lost.
HidPad* raw_pad() {
    std::shared_lock lock(pad_devices.lock);
    for (PadDevice& d : pad_devices.slot)
        if (d.kind == PAD_KIND_HID && !d.hid_fake && !d.lost.load()) return static_cast<HidPad*>(d.hid);
    return nullptr;
}

TEST(PadUhid, ADualSenseThroughHidraw) {
    int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/uhid cannot be opened: " << std::strerror(errno);
    pad_test_reset();
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "Virtual DualSense");
    std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    ev.u.create2.rd_size = sizeof kDescriptor;
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = 0x054C;
    ev.u.create2.product = 0x0CE6;
    ASSERT_TRUE(send(fd, ev));
    // Capturing starts after the last check that can leave the case early, so it is ended on every
    // path.
    testing::internal::CaptureStdout();
    HidPad* pad = nullptr;
    // The hidraw node appears some time after the create event, so the enumeration is repeated
    // until the pad turns up.
    EXPECT_TRUE(test_wait_until([&] {
        pad_host_ops.enum_hid();
        return (pad = raw_pad()) != nullptr;
    }));
    if (pad) {
        uhid_event in{};
        in.type = UHID_INPUT2;
        // The report number and the 63 bytes that the descriptor declares make 64.
        in.u.input2.size = 64;
        uint8_t* r = in.u.input2.data;
        r[0] = 0x01;
        r[1] = r[2] = r[3] = r[4] = 0x80;
        r[8] = 0x28; // CROSS, hat centred
        // The report is sent again on each try, since one sent before the pad's reader listens may
        // be lost. The lock is needed because latest changes while the reader runs.
        EXPECT_TRUE(test_wait_until([&] {
            send(fd, in);
            std::shared_lock lock(pad->lock);
            return pad_input_down(pad->latest, 1);
        }));
    }
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    send(fd, destroy);
    close(fd);
    if (pad) {
        // The reader has to notice the unplugging by itself; only then is the lost device cleared
        // from the table.
        EXPECT_TRUE(test_wait_until([&] { return pad->stopped.load() == 1; }));
    }
    pad_host_ops.enum_hid();
    {
        std::unique_lock lock(pad_devices.lock);
        pad_device_lost(false);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[pad] found HID 'Virtual DualSense' 054C:0CE6 (DualSense, USB), read directly\n"),
              std::string::npos)
        << out;
}

} // namespace
