#pragma once
// What cellPad keeps per port and the console's 132-byte pad record, shared by the library, its
// test injections and its read log.
#include <cstdint>

#include "input/pad_types.h"

constexpr uint32_t CELLPAD_PORTS = PAD_PORTS;
constexpr uint32_t PAD_MAX_CONNECT_LIMIT = 127;
constexpr uint32_t PAD_BUTTON_WORDS = 64;
constexpr uint32_t PAD_DATA_BYTES = 4 + 2 * PAD_BUTTON_WORDS;

// The port setting word's modes.
constexpr uint32_t PAD_SETTING_PRESS = 0x2, PAD_SETTING_SENSOR = 0x4;
// The record's len by mode.
constexpr int32_t PAD_LEN_DIGITAL = 8, PAD_LEN_PRESS = 24, PAD_LEN_SENSOR = 28;
constexpr uint16_t PAD_HEADER_BASE = 0x70;
// The words of the record after len.
enum PadWord : uint32_t {
    PW_HEADER = 1,
    PW_DIGITAL1 = 2,
    PW_DIGITAL2 = 3,
    PW_RSTICK_X = 4,
    PW_RSTICK_Y = 5,
    PW_LSTICK_X = 6,
    PW_LSTICK_Y = 7,
    PW_PRESS_RIGHT = 8, // then LEFT, UP, DOWN, TRIANGLE, CIRCLE, CROSS, SQUARE, L1, R1
    PW_PRESS_L2 = 18,
    PW_PRESS_R2 = 19,
    PW_SENSOR_X = 20, // then Y, Z, G
};
constexpr uint32_t PAD_PRESS_BUTTONS = 10;
// The buttons of the ten press words, in their order.
constexpr uint16_t PAD_PRESS_ORDER[PAD_PRESS_BUTTONS] = {
    PAD_RIGHT, PAD_LEFT, PAD_UP, PAD_DOWN, PAD_TRIANGLE, PAD_CIRCLE, PAD_CROSS, PAD_SQUARE, PAD_L1, PAD_R1};
constexpr uint16_t PAD_SENSOR_REST[4] = {512, 399, 512, 512};

// The console's pad record: len and 64 words, big-endian in guest memory, host order in the
// copies of the host entries.
struct PadData {
    int32_t len;
    uint16_t button[PAD_BUTTON_WORDS];
};
static_assert(sizeof(PadData) == PAD_DATA_BYTES);

// The last sample of one port as cellPad holds it (host order).
struct PadPortState {
    uint32_t connected;
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint8_t press[PAD_PRESS_BUTTONS]; // 255 when the button's bit is set, in PAD_PRESS_ORDER
};
