#pragma once
// cellCamera answered by a virtual camera: an attached camera of type 2 whose every frame read
// writes a test picture (a gradient mosaic with a bright square that moves) into one fixed guest
// frame. Each guest function is a thin handler over the call below it.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t CAMERA_EINVAL = 0x80140803;
constexpr uint32_t CAMERA_ENODEVICE = 0x80140805;
constexpr uint32_t CAMERA_ENOTSTARTED = 0x80140807;

constexpr uint32_t CAMERA_FRAME = 0x03200000;
constexpr uint32_t CAMERA_WIDTH = 640, CAMERA_HEIGHT = 480;
constexpr uint32_t CAMERA_FRAME_BYTES = CAMERA_WIDTH * CAMERA_HEIGHT;
constexpr uint32_t CAMERA_SQUARE = 96; // the square's side: its first row and column plus 95
constexpr uint8_t CAMERA_SQUARE_VALUE = 250;
constexpr uint32_t CAMERA_INFO_BYTES = 56;
constexpr uint32_t CAMERA_TYPE = 2;

uint32_t camera_init();
// OpenEx and Open: refused when the frame's guest range is memory the game already uses.
uint32_t camera_open(uint32_t info);
uint32_t camera_close();
uint32_t camera_start();
uint32_t camera_stop();
uint32_t camera_read(uint32_t frame_out, uint32_t bytes_out);
uint32_t camera_read_ex(uint32_t record);
uint32_t camera_available();
uint32_t camera_is_open();
uint32_t camera_is_started();
uint32_t camera_get_type(uint32_t out);
uint32_t camera_get_attribute(uint32_t out1, uint32_t out2);
// The picture of frame `counter` into `frame` (CAMERA_FRAME_BYTES, row-major).
void camera_picture(uint8_t* frame, uint32_t counter);
// Whether the frame's range overlaps a loaded segment, a stack or TLS area or a kernel block.
bool camera_frame_in_use();
