#pragma once
// The local player's pad port (a fixed port, or the controller pressed last), its read, and the
// player's own button layout from the game's offline save, applied in online fights.
#include <cstdint>

#include "libs/cellPad_types.h"

struct PadIni;

constexpr int NET_PAD_PORTS = 7;
constexpr uint32_t NET_PAD_SAVE_BYTES = 137408;
constexpr uint32_t NET_PAD_LAYOUT_AT = 17;
constexpr int NET_PAD_LAYOUT_ENTRIES = 8;

struct PadPortSample {
    uint8_t present;
    uint16_t buttons;
    uint8_t axes[4];
};

struct PadPortSelector {
    struct Entry {
        uint8_t valid;
        uint16_t buttons;
        uint8_t zones;
    } port[NET_PAD_PORTS];
    int32_t current;
    uint8_t confirmed;
    uint64_t last_press_ms;
};

int32_t net_pick_active_port(PadPortSelector* sel, const PadPortSample samples[NET_PAD_PORTS],
                             uint64_t now_ms, bool* changed);
// True when the first [port1] section names the device "none" or an xinput or dinput device.
bool net_controls_port1_device(const PadIni& ini);
bool net_controls_port1_device_text(const char* text, int64_t size);
int32_t net_read_local_pad(PadData* out);
// 1 when the chosen port changed in this call, 0 with data, -1 without; the callback form is the
// same function.
int32_t net_read_any_pad(PadData* out);
inline int32_t net_read_any_pad_cb(PadData* out) {
    return net_read_any_pad(out);
}

// The layout from a save's bytes; false (the default kept) when it is not a save of this game.
struct NetPadLayout {
    uint8_t action[NET_PAD_LAYOUT_ENTRIES];
    bool active;
};
NetPadLayout net_pad_layout_from_save(const uint8_t* data, uint64_t size, const char** why);
uint16_t net_pad_layout_apply(const NetPadLayout& layout, uint16_t buttons);
uint16_t net_apply_pad_setup(uint16_t buttons);
