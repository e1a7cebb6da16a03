#pragma once
// cellVdec: the console's video decoder library over the H.264 decoder of media/h264.h. Four
// handles, each with a "vdec" thread that decodes the queued access units, keeps up to 16 decoded
// pictures and calls the game back; a watchdog gives up on a decoder that stops answering, so a
// movie plays on with black pictures. Pictures always come out: black ones when no decoder exists.
#include <cstdint>

constexpr uint32_t VDEC_E_ARG = 0x80610101;
constexpr uint32_t VDEC_E_SEQ = 0x80610102;
constexpr uint32_t VDEC_E_BUSY = 0x80610103;
constexpr uint32_t VDEC_E_EMPTY = 0x80610104;
constexpr uint32_t VDEC_E_FATAL = 0x80610180;

constexpr uint32_t VDEC_HANDLES = 4, VDEC_COMMANDS = 64, VDEC_PICTURES = 16, VDEC_TIMES = 128;
constexpr uint32_t VDEC_ITEMS = 16, VDEC_ITEM_BYTES = 512;
constexpr uint32_t VDEC_CODEC_H264 = 1;
constexpr uint32_t VDEC_MSG_AU_DONE = 0, VDEC_MSG_PICTURE_OUT = 1, VDEC_MSG_SEQ_DONE = 2;
constexpr uint32_t VDEC_MAX_WIDTH = 4096, VDEC_MAX_HEIGHT = 2304;
constexpr uint32_t VDEC_BLACK_WIDTH = 1280, VDEC_BLACK_HEIGHT = 720;

uint32_t vdec_query_attr(uint32_t type, uint32_t attr);
uint32_t vdec_open(uint32_t type, uint32_t resource, uint32_t callback, uint32_t handle_out);
uint32_t vdec_close(uint32_t handle);
uint32_t vdec_start_seq(uint32_t handle);
uint32_t vdec_end_seq(uint32_t handle);
uint32_t vdec_decode_au(uint32_t handle, uint32_t mode, uint32_t au_info);
uint32_t vdec_get_pic_item(uint32_t handle, uint32_t item_out);
uint32_t vdec_get_picture(uint32_t handle, uint32_t format, uint32_t out);
uint32_t vdec_set_frame_rate(uint32_t handle, uint32_t value);

// Starts the decoder's prewarm and returns at once: when the game loads the video decoder's
// system module, so that the decoder's slow creation overlaps the game's own start of the movie.
void cellVdec_module_loaded();

// Waits (bounded) until a handle's thread has taken and finished every queued command: tests.
bool vdec_wait_idle(uint32_t handle, int timeout_ms);
