#pragma once
// The pad back end's shared types: the console's 16-bit button mask and one reading of one port.
#include <cstdint>

using PadButtons = uint16_t;

// Low byte: the console's first digital byte; high byte: the second.
constexpr PadButtons PAD_SELECT = 0x0001, PAD_L3 = 0x0002, PAD_R3 = 0x0004, PAD_START = 0x0008;
constexpr PadButtons PAD_UP = 0x0010, PAD_RIGHT = 0x0020, PAD_DOWN = 0x0040, PAD_LEFT = 0x0080;
constexpr PadButtons PAD_L2 = 0x0100, PAD_R2 = 0x0200, PAD_L1 = 0x0400, PAD_R1 = 0x0800;
constexpr PadButtons PAD_TRIANGLE = 0x1000, PAD_CIRCLE = 0x2000, PAD_CROSS = 0x4000, PAD_SQUARE = 0x8000;
constexpr PadButtons PAD_DPAD = 0x00F0;
constexpr PadButtons PAD_HORIZONTAL = PAD_RIGHT | PAD_LEFT;
constexpr PadButtons PAD_VERTICAL = PAD_UP | PAD_DOWN;

constexpr int PAD_PORTS = 7;
// 0 the game's read, 1 the runtime's sample of a local pad, 2 its peek at one.
constexpr int PAD_CONSUMERS = 3;
constexpr uint8_t PAD_STICK_CENTRE = 128;

// One host-order reading of one port.
struct PadSample {
    uint32_t connected;
    PadButtons buttons; // held; for a consumer read held plus the delivered taps
    uint8_t lx, ly;     // 0 full left / up, 128 centre, 255 full right / down
    uint8_t rx, ry;
    uint8_t l2, r2;  // pressures, 0 unless the button is in buttons
    PadButtons taps; // in buttons only because a press was latched; 0 in the port's own sample
    uint16_t reserved;
    uint32_t sequence; // incremented every time the port's devices are read
};
static_assert(sizeof(PadSample) == 20, "PadSample is copied whole between threads and layers");

// Every field 0 but the sticks, which are centred: what a rejected call hands out.
inline PadSample pad_empty_sample() {
    PadSample s{};
    s.lx = s.ly = s.rx = s.ry = PAD_STICK_CENTRE;
    return s;
}

// A signed 16-bit axis value (positive right or down) as a stick byte.
inline uint8_t pad_stick_byte(int32_t v) {
    return static_cast<uint8_t>((v + 32768) >> 8);
}
