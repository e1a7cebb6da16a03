#pragma once
// The media libraries this system does not carry out: music decoding and export, photo export and
// import, and the cellSail player, whose states and events the game sees without anything played.
#include <cstdint>

constexpr uint32_t MUSIC_DECODE_NOT_INIT = 0x80310D01, MUSIC_DECODE_ALREADY = 0x80310D02,
                   MUSIC_DECODE_NULL = 0x80310D03, MUSIC_DECODE_NO_DATA = 0x80310D04;
constexpr uint32_t MUSIC_DECODE2_NOT_INIT = 0x80310D11, MUSIC_DECODE2_ALREADY = 0x80310D12,
                   MUSIC_DECODE2_NULL = 0x80310D13, MUSIC_DECODE2_NO_DATA = 0x80310D14;
constexpr uint32_t MUSIC_EXPORT_NOT_INIT = 0x80610601, MUSIC_EXPORT_ALREADY = 0x80610602,
                   MUSIC_EXPORT_NULL = 0x80610603, MUSIC_EXPORT_UNSUPPORTED = 0x80610605;
constexpr uint32_t PHOTO_EXPORT_NOT_INIT = 0x80610801, PHOTO_EXPORT_ALREADY = 0x80610802,
                   PHOTO_EXPORT_UNSUPPORTED = 0x80610805;
constexpr uint32_t PHOTO_IMPORT_NOT_INIT = 0x80610901, PHOTO_IMPORT_ALREADY = 0x80610902,
                   PHOTO_IMPORT_UNSUPPORTED = 0x80610905;

constexpr uint32_t SAIL_NOT_INIT = 0x80610701, SAIL_ALREADY = 0x80610702, SAIL_INVALID = 0x80610703,
                   SAIL_NO_INFO = 0x80610706, SAIL_FULL = 0x80610707;
constexpr uint32_t SAIL_PLAYERS = 4, SAIL_DESCRIPTORS = 16, SAIL_URI_CHARS = 511, SAIL_PLAYER_BYTES = 512,
                   SAIL_ADAPTER_BYTES = 256;
constexpr uint32_t SAIL_EVENT_CALL = 2, SAIL_EVENT_STATE = 3;
constexpr uint32_t SAIL_STATE_BOOTED = 3, SAIL_STATE_PAUSED = 4, SAIL_STATE_RUNNING = 5;

// The libraries' flags and records back to their start: tests.
void media_stubs_reset();
