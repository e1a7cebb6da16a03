// Raw HID pads: the CRC, golden reports of every decoding row, CRC runs, hats and the Edge's
// buttons; report-file pads end to end; a DualSense through /dev/uhid where that is writable.
#include <fstream>
#include <thread>

#include "input/pad_assign.h"
#include "input/pad_hid.h"
#include "pad_test_support.h"
#include "test_support.h"

namespace {

// The numbers from sticks to r2 are byte offsets into the report. The DS4 USB row has its sticks
// at 1 to 4, its buttons at 5 to 7, L2 at 8 and R2 at 9. Cases pick rows by index (0, 2 and 4), so
// a new row belongs at the end of the table.
struct Row {
    const char* what;
    int32_t kind, connection;
    uint8_t id;
    int length;
    int sticks, buttons, l2, r2, mode;
    const char* line; // the mode's line
};

// Every decoding row with the report length it comes in.
const Row kRows[] = {
    {"DS4 USB 0x01", PAD_HID_DS4, PAD_HID_USB, 0x01, 64, 1, 5, 8, 9, 1,
     "[pad] HID 'Pad': USB reports (0x01)\n"},
    {"DS4 BT 0x01", PAD_HID_DS4, PAD_HID_BT, 0x01, 10, 1, 5, 8, 9, 2,
     "[pad] HID 'Pad': Bluetooth simple reports (0x01)\n"},
    {"DS4 BT 0x11", PAD_HID_DS4, PAD_HID_BT, 0x11, 78, 3, 7, 10, 11, 3,
     "[pad] HID 'Pad': Bluetooth extended reports (0x11)\n"},
    {"DS4 BT 0x19", PAD_HID_DS4, PAD_HID_BT, 0x19, 547, 3, 7, 10, 11, 3,
     "[pad] HID 'Pad': Bluetooth extended reports (0x19)\n"},
    {"DualSense USB 0x01", PAD_HID_DUALSENSE, PAD_HID_USB, 0x01, 64, 1, 8, 5, 6, 4,
     "[pad] HID 'Pad': USB reports (0x01)\n"},
    {"DualSense BT 0x01", PAD_HID_DUALSENSE, PAD_HID_BT, 0x01, 10, 1, 5, 8, 9, 5,
     "[pad] HID 'Pad': Bluetooth simple reports (0x01)\n"},
    {"DualSense BT 0x31", PAD_HID_DUALSENSE, PAD_HID_BT, 0x31, 78, 2, 9, 6, 7, 6,
     "[pad] HID 'Pad': Bluetooth extended reports (0x31)\n"},
    {"Edge USB 0x01", PAD_HID_EDGE, PAD_HID_USB, 0x01, 64, 1, 8, 5, 6, 4,
     "[pad] HID 'Pad': USB reports (0x01)\n"},
};

// Puts the CRC of a Bluetooth report where its pad reads it.
void seal(std::vector<uint8_t>* r, int crc_length) {
    static const uint8_t seed = 0xA1;
    // The seed byte goes through the CRC first although it is not part of the report. The sum then
    // covers everything up to the last four bytes, which hold the result.
    uint32_t crc = pad_crc32(pad_crc32(0, &seed, 1), r->data(), static_cast<size_t>(crc_length - 4));
    // Low byte first: in a report of 78 bytes the CRC fills bytes 74 to 77.
    for (int i = 0; i < 4; i++)
        (*r)[crc_length - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Gives 0 for a report without a CRC. Report 0x11 comes to 1 * 64 + 14 = 78 bytes. 0x19 doesn't
// follow that rule, which would give 590, and so has a line of its own.
int crc_length_of(const Row& row) {
    if (row.kind == PAD_HID_DS4 && row.id >= 0x11 && row.id <= 0x18) return (row.id & 0x0F) * 64 + 14;
    if (row.kind == PAD_HID_DS4 && row.id == 0x19) return 547;
    if (row.kind != PAD_HID_DS4 && row.id == 0x31) return 78;
    return 0;
}

// A report of the row: left stick full right and up, right stick full left, hat 5, CROSS (bit 5
// of the first button byte), START and the third byte's 0xF1, triggers 0x40 and 0xFF.
std::vector<uint8_t> report(const Row& row) {
    std::vector<uint8_t> r(static_cast<size_t>(row.length), 0);
    r[0] = row.id;
    if (row.id >= 0x11 && row.id <= 0x19) r[1] = 0x80;
    const uint8_t sticks[4] = {0xFF, 0x00, 0x00, 0x80};
    for (int i = 0; i < 4; i++)
        r[static_cast<size_t>(row.sticks + i)] = sticks[i];
    // The low four bits are the hat and the upper four are codes 0 to 3: 0x25 is hat 5 with bit 5
    // set, code 1.
    r[static_cast<size_t>(row.buttons)] = 0x25;     // CROSS (code 1) and hat 5
    // The second byte carries codes 4 to 11, so bit 5 is 4 + 5 = 9.
    r[static_cast<size_t>(row.buttons + 1)] = 0x20; // code 9: START
    // Bit 0 is code 12 on each pad. The upper four bits are set to show that the Edge alone takes
    // them as buttons.
    r[static_cast<size_t>(row.buttons + 2)] = 0xF1;
    r[static_cast<size_t>(row.l2)] = 0x40;
    r[static_cast<size_t>(row.r2)] = 0xFF;
    // Sealing comes last because the CRC covers each byte set above.
    if (int d = crc_length_of(row)) seal(&r, d);
    return r;
}

// Holds one pad at a time. make() closes the pad before it opens the next, and TearDown closes the
// last. A case that never calls make() closes a null pointer, so pad_hid_device_close has to
// accept one.
struct PadHid : testing::Test {
    std::string out;
    HidPad* pad = nullptr;
    void SetUp() override { pad_test_reset(); }
    void TearDown() override { pad_hid_device_close(pad); }
    void make(int32_t kind, int32_t connection, uint32_t size = 64) {
        pad_hid_device_close(pad);
        pad = pad_hid_device_new(kind, 0x054C, 0x0CE6, connection, size, "Pad");
    }
    // A negative length means the whole vector. A given length must not exceed the vector's size.
    // `out` is replaced on each call, so it shows what this one report printed.
    void parse(const std::vector<uint8_t>& r, int length = -1) {
        testing::internal::CaptureStdout();
        pad_hid_parse_report(pad, r.data(), length < 0 ? static_cast<int>(r.size()) : length);
        out = testing::internal::GetCapturedStdout();
    }
};

TEST(PadHidCrc, CheckValueAndSeed) {
    const uint8_t text[] = "123456789";
    // The well-known check value of CRC-32. The length leaves out the string's closing zero.
    EXPECT_EQ(pad_crc32(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(pad_crc32(pad_crc32(0, text, 4), text + 4, 5), 0xCBF43926u) << "continued in pieces";
    EXPECT_EQ(pad_crc32(0, text, 0), 0u);
}

TEST_F(PadHid, EveryDecodingRow) {
    for (const Row& row : kRows) {
        // A new pad for each row: its counter starts at 0 and it has not named a mode yet, so the
        // first report must print the line.
        make(row.kind, row.connection, static_cast<uint32_t>(row.length));
        parse(report(row));
        EXPECT_EQ(out, row.line) << row.what;
        const PadDeviceInput& in = pad->latest;
        EXPECT_EQ(in.axis[0], 32767) << row.what;
        EXPECT_EQ(in.axis[1], -32768) << row.what;
        EXPECT_EQ(in.axis[2], -32768) << row.what;
        // The stick values fit byte * 257 - 32768: 0xFF gives 32767, 0 gives -32768 and 0x80 gives
        // 128. Axis 5 is the right stick's vertical, since axes 3 and 4 belong to the triggers.
        EXPECT_EQ(in.axis[5], 128) << row.what;
        // A trigger covers only the positive half of its axis: 64 * 32767 / 255 = 8223, rounded
        // down.
        EXPECT_EQ(in.axis[3], 0x40 * 32767 / 255) << row.what;
        EXPECT_EQ(in.axis[4], 32767) << row.what;
        EXPECT_EQ(in.left_trigger, 0x40);
        EXPECT_EQ(in.right_trigger, 0xFF);
        EXPECT_TRUE(pad_input_down(in, 1)) << row.what << ": CROSS";
        EXPECT_TRUE(pad_input_down(in, 9)) << row.what << ": START";
        EXPECT_TRUE(pad_input_down(in, 130) && pad_input_down(in, 131)) << row.what << ": hat 5 is DOWN+LEFT";
        bool extended = row.mode == 4 || row.mode == 6;
        EXPECT_EQ(pad_input_down(in, 15), row.kind == PAD_HID_EDGE && extended) << row.what << ": Edge only";
        EXPECT_TRUE(pad_input_down(in, 12)) << row.what;
        EXPECT_EQ(pad->reports_parsed, 1u);
        parse(report(row));
        EXPECT_EQ(out, "") << "the mode is said when it changes";
        std::vector<uint8_t> cut = report(row);
        // The shortest length that still holds the row's last byte. For DS4 USB it is max(5, 8, 9,
        // 10) = 10, so 9 bytes must be refused and the count stays at the two good reports.
        int need = std::max({row.sticks + 4, row.buttons + 3, row.l2 + 1, row.r2 + 1});
        parse(cut, need - 1);
        EXPECT_EQ(pad->reports_parsed, 2u)
            << row.what << ": a report one byte short of its row is not decoded";
    }
}

// The third button byte sits at offset 10, behind the triggers, so 10 bytes would cut it off.
TEST_F(PadHid, DualSenseUsbNeedsElevenBytes) {
    make(PAD_HID_DUALSENSE, PAD_HID_USB);
    std::vector<uint8_t> r = report(kRows[4]);
    parse(r, 10);
    EXPECT_EQ(pad->reports_parsed, 0u);
    parse(r, 11);
    EXPECT_EQ(pad->reports_parsed, 1u);
}

TEST_F(PadHid, HatValues) {
    // Bit 0 is up, 1 right, 2 down and 3 left. Hat 1 is up and right, 1 + 2 = 3. The values from 8
    // to 15 press nothing.
    const uint32_t kBits[16] = {1, 3, 2, 6, 4, 12, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0};
    make(PAD_HID_DS4, PAD_HID_USB);
    for (uint8_t hat = 0; hat < 16; hat++) {
        std::vector<uint8_t> r = report(kRows[0]);
        r[5] = hat;
        parse(r);
        // Codes are kept 32 to a word, so the first hat's codes 128 to 131 are the low four bits
        // of word 128 / 32 = 4.
        EXPECT_EQ(pad->latest.down[4] & 0xF, kBits[hat]) << int(hat);
    }
}

TEST_F(PadHid, WrongCrcDropsThenRunsAreUsed) {
    make(PAD_HID_DS4, PAD_HID_BT, 78);
    std::vector<uint8_t> bad = report(kRows[2]);
    // Byte 77 is the last of the four CRC bytes, so the data stays good and only the sum is wrong.
    bad[77] ^= 1;
    std::string all;
    // One short of the limit: all 24 are dropped, and only the first three say so.
    for (int i = 0; i < 24; i++) {
        parse(bad);
        all += out;
    }
    EXPECT_EQ(pad->reports_parsed, 0u);
    EXPECT_EQ(all, "[pad] HID 'Pad': report 0x11 with a wrong CRC dropped\n[pad] HID 'Pad': report 0x11 with "
                   "a wrong CRC "
                   "dropped\n[pad] HID 'Pad': report 0x11 with a wrong CRC dropped\n");
    // The 25th in a row is the first one used.
    parse(bad);
    EXPECT_NE(out.find("[pad] HID 'Pad': 25 reports in a row with a wrong CRC -- using them anyway\n"),
              std::string::npos);
    EXPECT_EQ(pad->reports_parsed, 1u);
    // A good report ends the run and raises the limit for the next one from 25 to 200.
    parse(report(kRows[2]));
    EXPECT_EQ(pad->crc_use_anyway, 0) << "one good CRC switches back";
    for (int i = 0; i < 199; i++)
        parse(bad);
    // The two are the 25th bad report and the good one.
    EXPECT_EQ(pad->reports_parsed, 2u) << "after a good one it takes 200";
    parse(bad);
    EXPECT_NE(out.find("200 reports in a row with a wrong CRC -- using them anyway"), std::string::npos);
    EXPECT_EQ(pad->reports_parsed, 3u);
    // 25 + 200: the total runs on across the good report and counts the used ones too.
    EXPECT_EQ(pad->crc_bad_total, 225u);
}

// The pad's connection is unknown, so the id and length alone decide. The lengths sit on both
// sides of what the rows need, such as 9 and 10, 10 and 11, or 77 and 78. No result is fixed for a
// single id: the case asks that each call returns and that some reports are decoded.
TEST_F(PadHid, ReportsOfAnyLengthAndId) {
    make(PAD_HID_DUALSENSE, PAD_HID_UNKNOWN);
    std::vector<uint8_t> r(1024, 0xFF);
    for (int id = 0; id < 256; id++)
        for (int len : {0, 1, 9, 10, 11, 12, 63, 64, 77, 78, 1024}) {
            r[0] = static_cast<uint8_t>(id);
            parse(r, len);
        }
    EXPECT_GT(pad->reports_parsed, 0u);
}

// One line of a report file: a DualSense USB report in hex with the given first button byte. The
// digits in the trailing comment must not be taken for two more bytes.
std::string usb_line(uint8_t first_buttons) {
    std::vector<uint8_t> r = report(kRows[4]);
    r[8] = first_buttons;
    char hex[3];
    std::string line;
    for (uint8_t b : r)
        std::snprintf(hex, sizeof hex, "%02x", b), line += hex;
    return line + "  # a comment 0102\n";
}

// Takes the pad's lock because a report-file pad is fed in the background while the case runs.
bool down(HidPad* p, int code) {
    std::shared_lock lock(p->lock);
    return pad_input_down(p->latest, code);
}

// Finds the report-file pad that is not marked lost, or null. The pointer outlives the lock, so a
// case must stop using it once pad_device_lost has run.
HidPad* fake_pad_of() {
    std::shared_lock lock(pad_devices.lock);
    for (PadDevice& d : pad_devices.slot)
        if (d.kind == PAD_KIND_HID && d.hid_fake && !d.lost.load()) return static_cast<HidPad*>(d.hid);
    return nullptr;
}

TEST_F(PadHid, ReportFilePad) {
    std::string path = test_temp_file("qvra_pad_hid_fake_test.txt");
    std::filesystem::remove(path);
    ASSERT_TRUE(pad_hid_fake_parse(("dualsense,usb," + path).c_str(), &pad_settings.hid_fake_kind,
                                   &pad_settings.hid_fake_bt, pad_settings.hid_fake_file));
    pad_enum_hid_fake();
    EXPECT_EQ(fake_pad_of(), nullptr) << "no file yet";
    std::ofstream(path, std::ios::binary) << usb_line(0x28); // CROSS (code 1), hat centred
    testing::internal::CaptureStdout();
    pad_enum_hid_fake();
    HidPad* p = fake_pad_of();
    ASSERT_NE(p, nullptr);
    ASSERT_SOON(p->reports_parsed == 1);
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        // The second piece has no line end yet. It must wait, so the count stops at 2 and the pad
        // shows CIRCLE.
        f << usb_line(0x48) << usb_line(0x18).substr(0, 20); // CIRCLE, then half a line
    }
    ASSERT_SOON(p->reports_parsed == 2);
    EXPECT_TRUE(down(p, 2));
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f << usb_line(0x18).substr(20); // the rest of the line: SQUARE
    }
    ASSERT_SOON(p->reports_parsed == 3);
    EXPECT_TRUE(down(p, 0)) << "the partial line was read again whole";
    // The file is now shorter than what was already read, which tells the reader to begin again at
    // the top.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << usb_line(0x88); // shorter: from the start
    ASSERT_SOON(p->reports_parsed == 4);
    EXPECT_TRUE(down(p, 3));
    std::filesystem::remove(path);
    ASSERT_SOON(p->stopped.load() == 1);
    // This enumeration runs while the file is still missing, and the lost device then leaves the
    // table. Only after that is the file written again, so what comes up is a new pad and not the
    // old one.
    pad_enum_hid_fake();
    {
        std::unique_lock lock(pad_devices.lock);
        pad_device_lost(false);
    }
    std::ofstream(path, std::ios::binary) << usb_line(0x28);
    pad_enum_hid_fake();
    HidPad* again = fake_pad_of();
    ASSERT_NE(again, nullptr) << "re-created: plugged in again";
    // The new pad counts from zero.
    ASSERT_SOON(again->reports_parsed == 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[pad] found HID 'Fake DualSense' 054C:0CE6 (DualSense, USB), reports from " + path +
                       " (PS3_PAD_HID_FAKE)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[pad] HID 'Fake DualSense': " + path + " is gone -- unplugged\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("HID 'Fake DualSense' 054C:0CE6 (DualSense, USB) disconnected\n"), std::string::npos)
        << out;
    // The pad is taken out by the normal loss path, with the table locked, so that it doesn't stay
    // behind for later cases. Slots of other kinds get their lost flag cleared by the same store.
    std::unique_lock lock(pad_devices.lock);
    for (PadDevice& d : pad_devices.slot)
        d.lost.store(d.kind == PAD_KIND_HID);
    testing::internal::CaptureStdout();
    pad_device_lost(false);
    testing::internal::GetCapturedStdout();
    std::filesystem::remove(path);
}

TEST_F(PadHid, FakeSettingAndLines) {
    int32_t kind = 0, bt = 0;
    char file[PAD_PATH_MAX + 1];
    testing::internal::CaptureStdout();
    EXPECT_TRUE(pad_hid_fake_parse("edge,bt,r.txt", &kind, &bt, file));
    EXPECT_EQ(kind, PAD_HID_EDGE);
    EXPECT_EQ(bt, 1);
    EXPECT_STREQ(file, "r.txt");
    // In turn: an unknown kind, an unknown connection, an empty file name, no file name, a kind
    // far too long and an empty setting.
    for (const char* bad :
         {"ds5,usb,x", "ds4,serial,x", "ds4,usb,", "ds4,usb", "averyveryverylongkind,usb,x", ""})
        EXPECT_FALSE(pad_hid_fake_parse(bad, &kind, &bt, file)) << bad;
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[pad] PS3_PAD_HID_FAKE=ds5,usb,x: expected <ds4|dualsense|edge>,<usb|bt>,<file>\n"),
              std::string::npos);
    make(PAD_HID_DUALSENSE, PAD_HID_USB);
    // One good line, then a line without hex digits, a comment, a single digit, and ten characters
    // with no line end.
    std::string text = usb_line(0x28) + "zz\n# only a comment\n" + "0" + "\n" + usb_line(0x48).substr(0, 10);
    testing::internal::CaptureStdout();
    int used = pad_hid_fake_lines(pad, text.data(), static_cast<int>(text.size()));
    testing::internal::GetCapturedStdout();
    // The result counts the characters of complete lines, also of those that fed nothing. The
    // caller keeps the rest until more text arrives.
    EXPECT_EQ(used, static_cast<int>(text.size()) - 10) << "the partial last line stays";
    EXPECT_EQ(pad->reports_parsed, 1u) << "lines without a whole byte feed nothing";
}

// The second argument is added to the path's tally, and paths match in any case: 1 + 1 = 2, then 3
// more make 5. An enumeration that doesn't list the path drops its tally.
TEST_F(PadHid, FailureTally) {
    pad_hid_fail_note("/dev/hidraw9", 1);
    pad_hid_fail_note("/DEV/HIDRAW9", 1);
    EXPECT_EQ(pad_hid_fail_count("/dev/hidraw9"), 2);
    pad_hid_fail_note("/dev/hidraw9", 3);
    EXPECT_EQ(pad_hid_fail_count("/dev/hidraw9"), 5);
    pad_hid_discovered(nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(pad_hid_fail_count("/dev/hidraw9"), 0) << "gone from the enumeration: forgotten";
}

// A Windows path with the Bluetooth HID service id in it means Bluetooth, and one with a plain
// vid_ part means USB. A hidraw path says nothing about the connection.
TEST(PadHidPaths, Connection) {
    EXPECT_EQ(pad_hid_connection_of_path("\\\\?\\HID#{00001124-0000-1000-8000-00805F9B34FB}_VID&0002054c"),
              PAD_HID_BT);
    EXPECT_EQ(pad_hid_connection_of_path("\\\\?\\hid#vid_054c&pid_0ce6"), PAD_HID_USB);
    EXPECT_EQ(pad_hid_connection_of_path("/dev/hidraw0"), PAD_HID_UNKNOWN);
}

} // namespace
