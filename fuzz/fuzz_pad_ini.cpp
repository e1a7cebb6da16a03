// controls.ini as a user writes it: any bytes give bounded tables, settings within their bounds
// and binding sets within their limits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_pad_quiet.h"
#include "input/pad_bindings.h"
#include "input/pad_config.h"
#include "input/pad_ini.h"

// The bytes are parsed into the global table, and both later steps work from it: the settings are
// loaded first, then binding sets are built for several device kinds and ports. The order matters,
// as neither later call is given the text itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pad_ini_parse(&pad_ini, "f.ini", reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
    require(pad_ini.section_count <= PAD_INI_SECTIONS && pad_ini.key_count <= PAD_INI_KEYS);
    for (int i = 0; i < pad_ini.key_count; i++) {
        require(std::strlen(pad_ini.key[i].name) <= PAD_INI_KEY_MAX);
        require(std::strlen(pad_ini.key[i].value) <= PAD_INI_VALUE_MAX);
    }
    // The settings are global too, so the reset keeps a value from an earlier input from standing
    // in for a key this text lacks.
    pad_settings_reset(&pad_settings);
    pad_config_load();
    const PadSettings& s = pad_settings;
    require(s.tap_period_us >= 250 && s.tap_period_us <= 10000);
    require(s.tap_max_age_ms >= 20 && s.tap_max_age_ms <= 10000);
    require(s.keyboard_port >= -1 && s.keyboard_port < PAD_PORTS);
    for (const PadPortConfig& p : s.port)
        require(p.socd >= PAD_SOCD_OFF && p.socd <= PAD_SOCD_LAST);
    static PadBindingSet set;
    const struct {
        int32_t kind;
        const char* name;
        uint16_t vid, pid;
    } sets[] = {{PAD_BIND_KEYS, "keys1", 0, 0},
                {PAD_BIND_KEYS, "keys2", 0, 0},
                {PAD_BIND_XINPUT, nullptr, 0, 0},
                {PAD_BIND_DINPUT, nullptr, 0x054C, 0x0CE6},
                {PAD_BIND_DINPUT, nullptr, 0x057E, 0x2009}};
    for (const auto& k : sets) {
        // Port -1 is tried along with ports 0 and 1, into the same set each time, so a load must
        // replace what the last one left.
        for (int port = -1; port < 2; port++) {
            pad_load_bindings(&set, k.kind, port, k.vid, k.pid, k.name);
            require(set.count >= 0 && set.count <= PAD_BINDINGS_MAX);
            require(std::strlen(set.layout) <= PAD_LAYOUT_MAX);
            // Key bindings may use inputs up to 254, controller bindings only up to 159.
            for (int i = 0; i < set.count; i++)
                require(k.kind == PAD_BIND_KEYS ? set.binding[i].input <= 254 : set.binding[i].input < 160);
            for (uint8_t a : set.axis)
                require(a == PAD_AXIS_NONE || a < 8);
        }
    }
    return 0;
}
