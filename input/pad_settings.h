#pragma once
// The back end's settings, one record: written by start-up alone, read without locks afterwards
// (but tap_latch, which start-up turns off when the sampler cannot start).
#include <atomic>
#include <cstdint>

#include "input/pad_types.h"

constexpr int PAD_PATH_MAX = 519; // characters of a kept path
constexpr int PAD_NAME_MAX = 47;  // characters of a port's device name
constexpr int PAD_LIST_MAX = 64;  // items of a VID/PID list

enum PadPortMode : int32_t { PAD_MODE_AUTO, PAD_MODE_NONE, PAD_MODE_XINPUT, PAD_MODE_DINPUT };
enum PadSocd : int32_t { PAD_SOCD_OFF, PAD_SOCD_NEUTRAL, PAD_SOCD_UP, PAD_SOCD_LAST };
enum PadMirror : int32_t { PAD_MIRROR_OFF, PAD_MIRROR_KEYBOARD, PAD_MIRROR_ALL };

struct PadPortConfig {
    int32_t mode;         // PadPortMode
    int32_t xinput_index; // -1 any
    uint16_t vid, pid;    // 0 when not given
    char name[PAD_NAME_MAX + 1];
    int32_t stick_dpad;
    int32_t socd; // PadSocd
};

// VID << 16 | PID items.
struct PadIdList {
    int32_t given;
    int32_t count;
    uint32_t items[PAD_LIST_MAX];
};

enum PadHidKind : int32_t { PAD_HID_NONE, PAD_HID_DS4, PAD_HID_DUALSENSE, PAD_HID_EDGE };

struct PadSettings {
    int32_t xinput = 1, dinput = 1, dinput_all = 0, hid = 1, steam_input = 1, background = 1;
    int32_t keyboard_port = 0, keyboard2_port = 1; // -1 none
    int32_t min_ports = 1;
    int32_t mirror_stick = PAD_MIRROR_KEYBOARD;
    int32_t log = 0, latency_log = 0;
    int32_t devices_used = 1;
    int32_t min_interval_us = 1000;
    std::atomic<int32_t> tap_latch{1};
    int32_t tap_period_us = 1000;
    int32_t tap_max_age_ms = 250;
    int32_t socd = PAD_SOCD_NEUTRAL;
    char pad_file[2][PAD_PATH_MAX + 1] = {};
    char keys_fake_file[PAD_PATH_MAX + 1] = {};
    PadPortConfig port[PAD_PORTS] = {};
    PadIdList ignore_list = {}, ignore_except_list = {};
    int32_t hid_fake_kind = PAD_HID_NONE;
    int32_t hid_fake_bt = 0;
    char hid_fake_file[PAD_PATH_MAX + 1] = {};
    char steam_virtual_file[PAD_PATH_MAX + 1] = {};
    char controls_path[PAD_PATH_MAX + 1] = {}; // empty: built-in defaults
};

extern PadSettings pad_settings;

// Back to the built-in defaults (start-up, and tests).
void pad_settings_reset(PadSettings* s);
