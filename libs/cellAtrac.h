#pragma once
// cellAtrac: ATRAC3plus sound files decoded frame by frame for the game, from a buffer holding the
// whole file or, streamed, part of it. Sixteen slots, each owned by the guest address the game
// passes as its handle (the handle memory itself is never touched), under one lock.
#include <cstdint>

#include "media/atrac3p.h"

constexpr uint32_t ATRAC_OK = 0;
constexpr uint32_t ATRAC_E_PARAM = 0x80610301;
constexpr uint32_t ATRAC_E_READSIZE_OVER = 0x80610311;
constexpr uint32_t ATRAC_E_UNKNOWN_FORMAT = 0x80610312;
constexpr uint32_t ATRAC_E_READSIZE_SHORT = 0x80610313;
constexpr uint32_t ATRAC_E_BAD_FILE = 0x80610315;
constexpr uint32_t ATRAC_E_NO_DECODER = 0x80610321;
constexpr uint32_t ATRAC_E_NO_HANDLE = 0x80610322;
constexpr uint32_t ATRAC_E_HAS_DECODER = 0x80610323;
constexpr uint32_t ATRAC_E_ALL_PLAYED = 0x80610331;
constexpr uint32_t ATRAC_E_NOT_ON_HAND = 0x80610332;
constexpr uint32_t ATRAC_E_ALL_ON_MEMORY = 0x80610341;
constexpr uint32_t ATRAC_E_ADD_TOO_BIG = 0x80610342;
constexpr uint32_t ATRAC_E_NO_SECOND_BUFFER = 0x80610351;
constexpr uint32_t ATRAC_E_NO_LOOP = 0x80610361;
constexpr uint32_t ATRAC_E_BAD_POSITION = 0x80610371;

constexpr int ATRAC_SLOTS = 16;
constexpr uint32_t ATRAC_WORK_SIZE = 4096;
constexpr int ATRAC_ANSWERS = 64;
constexpr int ATRAC_PATH_MAX = 511;
constexpr uint32_t ATRAC_FIRST_SAMPLE_LEAD = 368;
constexpr int32_t ATRAC_REMAIN_ON_MEMORY = -1, ATRAC_REMAIN_ALL_IN = -2, ATRAC_REMAIN_LOOPING = -3;

// The file check's result, in host order.
struct AtracHeaderInfo {
    uint32_t channels;
    uint32_t block_align;
    uint32_t data_offset;
    uint32_t data_size;
    int32_t first_sample;
    int32_t end_sample;
    int32_t loop_start;
    int32_t loop_end;
};

// Checks the RIFF header in the first n bytes: 0 or the error code.
uint32_t atrac_check_file(const uint8_t* bytes, uint32_t n, AtracHeaderInfo* out);

// The handles' functions with plain arguments; guest addresses, 0 for an omitted out.
uint32_t atrac_set_data(uint32_t handle, uint32_t buffer, uint32_t read_bytes, uint32_t buffer_bytes,
                        uint32_t work_out);
uint32_t atrac_create_decoder(uint32_t handle);
uint32_t atrac_delete_decoder(uint32_t handle);
uint32_t atrac_decode(uint32_t handle, uint32_t pcm, uint32_t samples_out, uint32_t finish_out,
                      uint32_t remain_out);
uint32_t atrac_get_remain_frame(uint32_t handle, uint32_t out);
uint32_t atrac_get_channel(uint32_t handle, uint32_t out);
uint32_t atrac_get_max_sample(uint32_t handle, uint32_t out);
uint32_t atrac_get_next_sample(uint32_t handle, uint32_t out);
uint32_t atrac_get_sound_info(uint32_t handle, uint32_t end_out, uint32_t loop_start_out,
                              uint32_t loop_end_out);
uint32_t atrac_get_next_decode_position(uint32_t handle, uint32_t out);
uint32_t atrac_get_bitrate(uint32_t handle, uint32_t out);
uint32_t atrac_get_loop_info(uint32_t handle, uint32_t count_out, uint32_t status_out);
uint32_t atrac_set_loop_num(uint32_t handle, int32_t count);
uint32_t atrac_reset_play_position(uint32_t handle, int32_t sample);
uint32_t atrac_known_handle(uint32_t handle); // 0 or ATRAC_E_NO_HANDLE
uint32_t atrac_get_stream_data_info(uint32_t handle, uint32_t write_out, uint32_t bytes_out,
                                    uint32_t position_out);
uint32_t atrac_add_stream_data(uint32_t handle, uint32_t bytes);
uint32_t atrac_get_vacant_size(uint32_t handle, uint32_t out);

// The rollback engine's hooks: marks every streaming slot rolled back; lists the live rings.
void cellAtrac_rb_rolled_back();
int32_t cellAtrac_rb_live_rings(uint32_t* addresses, uint32_t* sizes, int32_t capacity);

// Statistics of a slot, for tests and the delete line.
struct AtracSlotStats {
    uint32_t bytes_streamed, reread_differing, bad_frames, adds_followed, adds_dropped, found_elsewhere;
    uint32_t on_hand;
    uint64_t total_bytes;
    int32_t failed_matches;
    bool archive_open;
    uint64_t archive_base;
    uint32_t stream_position, write_offset;
};
bool atrac_slot_stats(uint32_t handle, AtracSlotStats* out);
// Clears every slot (tests, and a process that restarts its libraries).
void atrac_reset_all();
