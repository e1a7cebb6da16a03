// Input reports of any length and id from a pad of any kind and connection.
#include <cstddef>
#include <cstdint>

#include "fuzz_pad_quiet.h"
#include "input/pad_hid.h"

// The first byte picks one of nine pads and the rest is parsed as one report. The pads are built
// on the first run and kept, so a report meets what earlier ones left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static HidPad* pads[9];
    static bool made = false;
    if (!made) {
        const int32_t connections[3] = {PAD_HID_USB, PAD_HID_BT, PAD_HID_UNKNOWN};
        for (int k = 0; k < 3; k++)
            for (int c = 0; c < 3; c++)
                pads[k * 3 + c] =
                    pad_hid_device_new(PAD_HID_DS4 + k, 0x054C, 0x0CE6, connections[c], 1024, "f");
        made = true;
    }
    // Byte 5 picks kind PAD_HID_DS4 + 1 with an unknown connection.
    HidPad* pad = pads[data[0] % 9];
    pad_hid_parse_report(pad, data + 1, static_cast<int>(size - 1));
    for (int a = 0; a < 8; a++)
        require(pad->latest.axis[a] >= -32768 && pad->latest.axis[a] <= 32767);
    return 0;
}
