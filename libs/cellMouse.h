#pragma once
// cellMouse, two mouse ports fed only by the event entries (nothing on the PC calls them), and the
// two libraries without a device behind them: cellMic (no microphone) and cellGem (no motion
// controller). Each guest function is a thin handler over the call below it.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t MOUSE_EINVAL = 0x80121302;
constexpr uint32_t MOUSE_EALREADY = 0x80121303;
constexpr uint32_t MOUSE_ENOINIT = 0x80121304;
constexpr uint32_t MOUSE_ENODEVICE = 0x80121305;
constexpr uint32_t MIC_ENOINIT = 0x80140101;
constexpr uint32_t MIC_EALREADY = 0x80140102;
constexpr uint32_t MIC_EINVAL = 0x80140103;
constexpr uint32_t MIC_ENODEVICE = 0x80140104;
constexpr uint32_t GEM_ENOINIT = 0x80121801;
constexpr uint32_t GEM_EALREADY = 0x80121802;
constexpr uint32_t GEM_EINVAL = 0x80121803;
constexpr uint32_t GEM_ENOTCONNECTED = 0x80121804;

constexpr uint32_t MOUSE_PORTS = 2;
constexpr uint32_t MOUSE_HISTORY = 8;
constexpr uint32_t MOUSE_DATA_BYTES = 8;
constexpr uint32_t MOUSE_LIST_BYTES = 4 + MOUSE_HISTORY * MOUSE_DATA_BYTES;
constexpr uint32_t MOUSE_INFO_BYTES = 647;
constexpr uint32_t GEM_MAX_CONNECT = 4;
constexpr uint32_t GEM_INFO_WORDS = 10;

uint32_t mouse_init(uint32_t max_connect);
uint32_t mouse_end();
void mouse_move_event(uint32_t port, uint32_t dx, uint32_t dy);
void mouse_button_event(uint32_t port, uint32_t mask, uint32_t pressed);
void mouse_wheel_event(uint32_t port, uint32_t delta);
uint32_t mouse_get_data(uint32_t port, uint32_t data);
uint32_t mouse_get_data_list(uint32_t port, uint32_t list);
uint32_t mouse_get_info(uint32_t info);
uint32_t mouse_set_tablet_mode(uint32_t port, uint32_t mode);
uint32_t mouse_clear_buf(uint32_t port);

uint32_t mic_init();
uint32_t mic_end();
uint32_t mic_open(int32_t device);
uint32_t mic_read(uint32_t out_word);
uint32_t mic_get_device_attr(uint32_t attribute);
uint32_t mic_zero_word_out(uint32_t out); // GetType, GetSignalState
uint32_t mic_set_notify_callback();
uint32_t mic_get_device_guid(uint32_t out);

uint32_t gem_init(uint32_t attribute);
uint32_t gem_end();
uint32_t gem_get_info(uint32_t info);
uint32_t gem_not_connected(uint32_t out); // GetState (fourth argument), GetHue (second)
uint32_t gem_is_trackable_hue();
uint32_t gem_nothing_to_do(); // TrackHues, UpdateStart, UpdateFinish, Reset, Enable*
uint32_t gem_calibrate();
uint32_t gem_get_status_flags(uint32_t out);
