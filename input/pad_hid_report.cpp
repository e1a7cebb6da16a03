// Input reports of Sony pads: the Bluetooth CRC and the decoding of each report layout.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "input/pad_hid.h"

namespace {

// Turns a raw input report into a PadDeviceInput. pad_hid_parse_report passes it through
// crc_passes, which may drop it, then layout_of, which picks offsets by pad kind, connection and
// report id, then pad_hid_parse_state, which decodes the bytes found there. The result replaces
// latest and is merged into the accumulators under pad->lock. The CRC counters and mode fields are
// changed outside that lock, so a pad's reports must be parsed by one thread at a time.
constexpr uint32_t kCrcPoly = 0xEDB88320;
constexpr uint8_t kCrcSeed = 0xA1; // the input report's transaction header
constexpr uint32_t kBadRun = 200, kBadRunNeverGood = 25;
constexpr uint32_t kDropMessages = 3, kModeMessages = 16;
constexpr int kReportMin = 10, kUsbLength = 64;
constexpr int kDs4Extended = 0x19, kDs4ExtendedLength = 547;
constexpr int kDualSenseExtended = 0x31, kDualSenseExtendedLength = 78;

struct CrcTable {
    uint32_t t[256];
    constexpr CrcTable() : t{} {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ kCrcPoly : c >> 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Indexed by Layout::mode: 1 to 3 for the DualShock 4, 4 to 6 for the DualSense kinds.
const char* const kModeNames[] = {"-",
                                  "USB reports",
                                  "Bluetooth simple reports",
                                  "Bluetooth extended reports",
                                  "USB reports",
                                  "Bluetooth simple reports",
                                  "Bluetooth extended reports"};

// One row of the decoding table: where its fields are and how many bytes it reads.
struct Layout {
    // Offsets count from the report id at byte 0.
    int sticks, buttons;
    uint8_t mask;
    int l2, r2;
    int mode;
};

// For {2, 9, mask, 6, 7, 6} the fields end at 6, 12, 7 and 8, so the report needs 12 bytes.
int bytes_read(const Layout& l) {
    int end = l.sticks + 4;
    if (l.buttons + 3 > end) end = l.buttons + 3;
    if (l.l2 + 1 > end) end = l.l2 + 1;
    if (l.r2 + 1 > end) end = l.r2 + 1;
    return end;
}

// The CRC's length for the pad's report id, 0 for reports without one.
int crc_length(int32_t kind, uint8_t id) {
    // Id 0x11 gives 1 * 64 + 14 = 78 and 0x18 gives 526. Id 0x19 would give 590 here, so it has
    // its own case.
    if (kind == PAD_HID_DS4 && id >= 0x11 && id <= 0x18) return (id & 0x0F) * 64 + 14;
    if (kind == PAD_HID_DS4 && id == kDs4Extended) return kDs4ExtendedLength;
    if ((kind == PAD_HID_DUALSENSE || kind == PAD_HID_EDGE) && id == kDualSenseExtended)
        return kDualSenseExtendedLength;
    return 0;
}

// False when the report is to be dropped.
bool crc_passes(HidPad* pad, const uint8_t* report, int length) {
    int d = crc_length(pad->kind, report[0]);
    // A report too short to hold its CRC passes unchecked; its length is still tested by
    // layout_of.
    if (d == 0 || length < d) return true;
    // The seed is not in the report but counts towards the CRC. With d = 78 the CRC covers the
    // seed and bytes 0 to 73, and bytes 74 to 77 hold it, lowest byte first.
    uint32_t crc = pad_crc32(0, &kCrcSeed, 1);
    crc = pad_crc32(crc, report, static_cast<size_t>(d - 4));
    uint32_t given =
        report[d - 4] | report[d - 3] << 8 | report[d - 2] << 16 | static_cast<uint32_t>(report[d - 1]) << 24;
    if (crc == given) {
        pad->crc_good++;
        pad->crc_bad_in_a_row = 0;
        pad->crc_use_anyway = 0;
        return true;
    }
    pad->crc_bad_total++;
    pad->crc_bad_in_a_row++;
    // A pad that never sent a good CRC has 24 reports dropped and the 25th used; after any good
    // one it takes 200 in a row. A single good report restores the strict check.
    uint32_t run = pad->crc_good == 0 ? kBadRunNeverGood : kBadRun;
    if (pad->crc_bad_in_a_row >= run) {
        if (!pad->crc_use_anyway)
            std::printf("[pad] HID '%s': %u reports in a row with a wrong CRC -- using them anyway\n",
                        pad->name, pad->crc_bad_in_a_row);
        pad->crc_use_anyway = 1;
        return true;
    }
    if (pad->crc_use_anyway) return true;
    if (pad->crc_drop_messages < kDropMessages) {
        pad->crc_drop_messages++;
        std::printf("[pad] HID '%s': report 0x%02X with a wrong CRC dropped\n", pad->name, report[0]);
    }
    return false;
}

// The row that decodes the report; false for reports no row takes.
bool layout_of(const HidPad* pad, const uint8_t* r, int length, Layout* out) {
    // With an unknown connection, any length other than 64 is taken for Bluetooth.
    bool bt = pad->connection == PAD_HID_BT || (pad->connection == PAD_HID_UNKNOWN && length != kUsbLength);
    uint8_t id = r[0];
    bool edge = pad->kind == PAD_HID_EDGE;
    if (pad->kind == PAD_HID_DS4) {
        if (id == 0x01)
            *out = bt ? Layout{1, 5, 0x03, 8, 9, 2} : Layout{1, 5, 0x03, 8, 9, 1};
        else if (id >= 0x11 && id <= kDs4Extended && length >= 12 && (r[1] & 0x80))
            *out = {3, 7, 0x03, 10, 11, 3};
        else
            return false;
    } else if (pad->kind == PAD_HID_DUALSENSE || edge) {
        // The Edge's mask also keeps the upper four bits, which become codes 15 to 18.
        uint8_t mask = edge ? 0xF7 : 0x07;
        if (id == 0x01)
            *out = bt ? Layout{1, 5, 0x03, 8, 9, 5} : Layout{1, 8, mask, 5, 6, 4};
        else if (id == kDualSenseExtended && length >= 12)
            *out = {2, 9, mask, 6, 7, 6};
        else
            return false;
    } else {
        return false;
    }
    return length >= bytes_read(*out);
}

} // namespace

// Inverting at both ends lets a returned CRC be passed back in to continue over more data.
uint32_t pad_crc32(uint32_t crc, const uint8_t* data, size_t len) {
    crc = ~crc;
    for (size_t i = 0; i < len; i++)
        crc = kCrc.t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void pad_hid_parse_state(PadDeviceInput* out, const uint8_t* sticks, const uint8_t* buttons, uint8_t mask,
                         uint8_t l2, uint8_t r2) {
    *out = PadDeviceInput{};
    uint8_t b0 = buttons[0], b1 = buttons[1], m = buttons[2] & mask;
    // Codes 0 to 3 come from the high half of b0, 4 to 11 from b1, 12 to 14 from the low bits of m
    // and 15 to 18 from its high half. For example b0 = 0x28 sets code 1, with the hat centred.
    out->down[0] = (b0 >> 4) | static_cast<uint32_t>(b1) << 4 | static_cast<uint32_t>(m & 0x07) << 12 |
                   static_cast<uint32_t>(m >> 4) << 15;
    static const uint8_t kHat[8] = {0x1, 0x3, 0x2, 0x6, 0x4, 0xC, 0x8, 0x9}; // bits UP, RIGHT, DOWN, LEFT
    uint8_t hat = b0 & 0x0F;
    if (hat < 8) out->down[PAD_CODE_HAT >> 5] |= kHat[hat];
    // Multiplying by 257 spans the full range: 0 gives -32768 and 255 gives 65535 - 32768 = 32767.
    out->axis[0] = sticks[0] * 257 - 32768;
    out->axis[1] = sticks[1] * 257 - 32768;
    out->axis[2] = sticks[2] * 257 - 32768;
    out->axis[5] = sticks[3] * 257 - 32768;
    out->axis[3] = l2 * 32767 / 255;
    out->axis[4] = r2 * 32767 / 255;
    out->left_trigger = l2;
    out->right_trigger = r2;
    pad_axis_halves(out);
}

void pad_hid_parse_report(HidPad* pad, const uint8_t* r, int length) {
    if (length <= 0) return;
    if (!crc_passes(pad, r, length)) return;
    if (length < kReportMin) return;
    Layout l;
    if (!layout_of(pad, r, length, &l)) return;
    PadDeviceInput in;
    pad_hid_parse_state(&in, r + l.sticks, r + l.buttons, l.mask, r[l.l2], r[l.r2]);
    pad->reports_parsed++;
    if (l.mode != pad->last_mode || r[0] != pad->last_report_id) {
        if (pad->mode_messages < kModeMessages) {
            pad->mode_messages++;
            std::printf("[pad] HID '%s': %s (0x%02X)\n", pad->name, kModeNames[l.mode], r[0]);
        }
        pad->last_mode = l.mode;
        pad->last_report_id = r[0];
    }
    // Locked only now, so hid_read never waits for the decoding. A button pressed in one report
    // and released in the next is gone from latest but stays in the accumulators until hid_read
    // empties them.
    std::unique_lock lock(pad->lock);
    pad->latest = in;
    for (int w = 0; w < 4; w++)
        pad->acc_buttons[w] |= in.down[w];
    pad->acc_other |= in.down[4];
}
