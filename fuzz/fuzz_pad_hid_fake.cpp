// PS3_PAD_HID_FAKE's value and its report file: lines of any length, with or without an end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_pad_quiet.h"
#include "input/pad_hid.h"

// The same bytes are used twice: up to the first NUL as the variable's value, then whole as report
// lines for three pads. The pads are built once and kept, so later inputs meet the state earlier
// ones left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    int32_t kind = 0, bt = 0;
    char file[PAD_PATH_MAX + 1];
    if (pad_hid_fake_parse(value.c_str(), &kind, &bt, file))
        require(kind >= PAD_HID_DS4 && kind <= PAD_HID_EDGE && file[0]);
    static HidPad* pads[3] = {pad_hid_device_new(PAD_HID_DS4, 0x054C, 0x09CC, PAD_HID_BT, 547, "f"),
                              pad_hid_device_new(PAD_HID_DUALSENSE, 0x054C, 0x0CE6, PAD_HID_USB, 64, "f"),
                              pad_hid_device_new(PAD_HID_EDGE, 0x054C, 0x0DF2, PAD_HID_BT, 78, "f")};
    for (HidPad* pad : pads) {
        int used = pad_hid_fake_lines(pad, reinterpret_cast<const char*>(data), static_cast<int>(size));
        require(used >= 0 && static_cast<size_t>(used) <= size);
        // Only whole lines may be consumed: "ab\ncd" can give 3 but not 5.
        require(used == 0 || data[used - 1] == '\n');
    }
    return 0;
}
