#pragma once
// Libraries whose services the PC has no use for, answered so that the game's calls succeed or
// fail in ways it handles: nothing is shown, sent, decoded or processed.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

// The Init/End pattern's codes of a library: not initialised, already initialised, null address.
struct StubCodes {
    uint32_t not_init, already, null;
};
constexpr StubCodes STUB_OVIS{0x80410701, 0x80410702, 0x80410703};
constexpr StubCodes STUB_PRINT{0x80610A01, 0x80610A02, 0x80610A03};
constexpr StubCodes STUB_REMOTE_PLAY{0x80029601, 0x80029602, 0x80029603};
constexpr StubCodes STUB_SUBDISPLAY{0x80029501, 0x80029502, 0x80029503};
constexpr StubCodes STUB_USBD{0x80110001, 0x80110002, 0x80110003};
constexpr StubCodes STUB_VIDEO_EXPORT{0x80610501, 0x80610502, 0x80610503};
constexpr StubCodes STUB_VIDEO_UPLOAD{0x8002C101, 0x8002C102, 0x8002C103};
constexpr StubCodes STUB_VOICE{0x80310801, 0x80310802, 0x80310803};
constexpr uint32_t STUB_USBD_PIPE_OPEN = 0x80110004, STUB_USBD_PIPE = 0x80110005;
constexpr uint32_t STUB_EXPORT_UNSUPPORTED = 0x80610505, STUB_UPLOAD_UNSUPPORTED = 0x8002C104;
constexpr uint32_t STUB_VOICE_BAD_PORT = 0x80310804, STUB_VOICE_NO_PORT = 0x80310805;
constexpr uint32_t STUB_DIVX_BAD = 0x80610D03, STUB_DIVX_FULL = 0x80610D04;
constexpr uint32_t STUB_VPOST_NULL = 0x80610003, STUB_VPOST_FULL = 0x80610004, STUB_VPOST_BAD = 0x80610005;
constexpr uint32_t STUB_SCREENSHOT_NULL = 0x80010002, STUB_WEB_UNAVAILABLE = 0x80010003;
constexpr uint32_t STUB_USBD_DRIVERS = 8, STUB_DIVX_DECODERS = 4, STUB_VOICE_PORTS = 16,
                   STUB_VPOST_INSTANCES = 4;
constexpr uint32_t STUB_VOICE_PARAM_BYTES = 36, STUB_TOUCH_BYTES = 36;
constexpr uint32_t STUB_REQUIRED_MEMORY = 1048576;
constexpr uint32_t STUB_DIVX_WIDTH = 1920, STUB_DIVX_HEIGHT = 1080;

// One library's `initialised` byte and its Init/End answers.
struct StubLibrary {
    const char* tag;
    StubCodes codes;
    bool initialised = false;
};
uint32_t stub_init(StubLibrary& lib, const char* line);
uint32_t stub_end(StubLibrary& lib, const char* line);
// 0, or the not-initialised code.
uint32_t stub_needs_init(const StubLibrary& lib);
// Stores `value` at `out` (big-endian): the null code for an address that is 0 or outside the space.
uint32_t stub_store(const StubLibrary& lib, uint32_t out, uint32_t value);

// cellUsbd's registered drivers in order (at most `room` of them); answers their count.
uint32_t stub_usbd_drivers(uint32_t* out, uint32_t room);
