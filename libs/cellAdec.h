#pragma once
// cellAdec: the console's audio decoder library. Four handles, each with a decoder thread that
// turns access units into PCM items in the game's work memory and calls the game back; ATRAC3plus
// and ATRACX of one or two channels decode through the ATRAC3plus decoder, everything else is
// silence of the right size. Also the silent direct libraries cellAdecAtrac3p and cellAdecCelp8.
#include <cstdint>

constexpr uint32_t ADEC_E_RESOURCE = 0x80610001;
constexpr uint32_t ADEC_E_SEQUENCE = 0x80610002;
constexpr uint32_t ADEC_E_ARG = 0x80610003;
constexpr uint32_t ADEC_E_BUSY = 0x80610004;
constexpr uint32_t ADEC_E_EMPTY = 0x80610005;

constexpr uint32_t ADEC_HANDLES = 4;
constexpr uint32_t ADEC_ITEMS = 64;
constexpr uint32_t ADEC_COMMANDS = 68;
constexpr uint32_t ADEC_ITEM_HEADER = 256, ADEC_ITEM_ATTR = 64, ADEC_ITEM_AU_INFO = 24;
constexpr uint32_t ADEC_WORK_ALIGN = 128;
constexpr uint32_t ADEC_CODEC_ATRAC3P = 3;

constexpr uint32_t ADEC_MSG_AU_DONE = 0, ADEC_MSG_PCM_OUT = 1, ADEC_MSG_SEQ_DONE = 3;

// The codec table: work memory needed, PCM capacity of an item and the item stride.
struct AdecCodecInfo {
    uint32_t work;
    uint32_t capacity;
    uint32_t stride;
    bool atrac; // decoded (ATRAC3plus and ATRACX)
};
AdecCodecInfo adec_codec_info(uint32_t codec);

uint32_t adec_query_attr(uint32_t type, uint32_t attr);
uint32_t adec_open(uint32_t type, uint32_t resource, uint32_t callback, uint32_t handle_out);
uint32_t adec_close(uint32_t handle);
uint32_t adec_start_seq(uint32_t handle, uint32_t param);
uint32_t adec_end_seq(uint32_t handle);
uint32_t adec_decode_au(uint32_t handle, uint32_t au);
uint32_t adec_get_pcm(uint32_t handle, uint32_t out);
uint32_t adec_get_pcm_item(uint32_t handle, uint32_t out);

// PCM conversion by bit-width code, big-endian, into `out`: n samples of `out_channels` channels,
// channel 0 from p0, channel 1 from p1 (p0 again when p1 is null), further channels 0; n is at most
// one frame (2048). Its bytes.
uint32_t adec_convert(const float* p0, const float* p1, uint32_t n, uint32_t out_channels, uint32_t bit_width,
                      uint8_t* out);
// One sample in the 16-bit rule: x >= 1 gives 0x7FFF, x <= -1 gives 0x8000, else the integer part
// of x × 32768.
uint16_t adec_s16(float x);

// Waits (bounded) until a handle's thread is idle with nothing left to take: tests.
bool adec_wait_idle(uint32_t handle, int timeout_ms);

// The direct libraries.
uint32_t adec_atrac3p_open(uint32_t param, uint32_t handle_out);
uint32_t adec_atrac3p_close(uint32_t slot);
uint32_t adec_atrac3p_decode(uint32_t slot, uint32_t pcm, uint32_t pcm_size, uint32_t info_out);
uint32_t adec_atrac3p_reset(uint32_t slot);
uint32_t adec_atrac3p_get_pcm_info(uint32_t slot, uint32_t out);
uint32_t adec_celp8_open(uint32_t param, uint32_t handle_out);
uint32_t adec_celp8_close(uint32_t slot);
uint32_t adec_celp8_decode(uint32_t slot, uint32_t pcm, uint32_t count_out);
uint32_t adec_celp8_reset(uint32_t slot);
