// A panel icon's file fed any bytes: it decodes to an opaque picture of 1 to 2048 pixels a side or
// is refused, never more.
#include <cstddef>
#include <cstdint>

#include "fuzz_require.h"
#include "libs/sysui_draw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SysuiIcon icon;
    if (!sysui_icon_decode(data, size, 0xFF0E1018, &icon)) return 0;
    require(icon.width >= 1 && icon.height >= 1 && icon.width <= SYSUI_ICON_MAX_SIDE &&
            icon.height <= SYSUI_ICON_MAX_SIDE);
    require(icon.pixels.size() == static_cast<size_t>(icon.width) * icon.height);
    for (uint32_t p : icon.pixels)
        require(p >> 24 == 0xFF);
    return 0;
}
