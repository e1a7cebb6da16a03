#pragma once
// cellKb, two keyboard ports fed only by cellKb_keyEvent, and cellKey2Char, USB HID usage codes to
// characters for four handles. Each guest function is a thin handler over the call below it.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t KB_EINVAL = 0x80121202;
constexpr uint32_t KB_EALREADY = 0x80121203;
constexpr uint32_t KB_ENOINIT = 0x80121204;
constexpr uint32_t KB_ENODEVICE = 0x80121205;
constexpr uint32_t KEY2CHAR_ENOHANDLE = 0x80121601;
constexpr uint32_t KEY2CHAR_EBADHANDLE = 0x80121602;
constexpr uint32_t KEY2CHAR_EINVAL = 0x80121603;

constexpr uint32_t KB_PORTS = 2;
constexpr uint32_t KB_MAX_CODES = 62; // key codes in one data record and in the press queue
constexpr uint32_t KB_DATA_BYTES = 12 + 2 * KB_MAX_CODES;
constexpr uint32_t KB_INFO_BYTES = 12 + KB_PORTS;
constexpr uint32_t KB_MODIFIER_FIRST = 0xE0, KB_MODIFIER_LAST = 0xE7;
constexpr uint32_t KB_SHIFT_BITS = 0x22; // left and right shift
constexpr uint32_t KB_LED_CAPS = 0x02;
constexpr uint32_t KEY2CHAR_HANDLES = 4;

uint32_t kb_init(uint32_t max_connect);
uint32_t kb_end();
void kb_key_event(uint32_t port, uint32_t code, uint32_t pressed);
uint32_t kb_get_data(uint32_t port, uint32_t data);
uint32_t kb_get_info(uint32_t info);
uint32_t kb_set_read_mode(uint32_t port, uint32_t mode);
uint32_t kb_set_code_type(uint32_t port, uint32_t type);
uint32_t kb_clear_buf(uint32_t port);

uint32_t key2char_open(uint32_t arrangement, uint32_t handle_out);
uint32_t key2char_close(uint32_t handle);
uint32_t key2char_set_mode(uint32_t handle, uint32_t mode);
uint32_t key2char_get_mode(uint32_t handle, uint32_t mode_out);
uint32_t key2char_code_to_char(uint32_t handle, uint32_t modifiers, uint32_t led, uint16_t code,
                               uint32_t char_out, uint32_t count_out);
// The character of `code` (0 for none), as cellKey2CharKeyCodeToChar stores it.
uint16_t key2char_of(uint32_t modifiers, uint32_t led, uint16_t code);
