#pragma once
// cellAtrac's slot table, shared by the handle functions and the streaming functions. Internal to
// libs/cellAtrac*.cpp.
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "libs/cellAtrac.h"

struct AtracAnswer {
    uint32_t write_offset;
    uint32_t position;
};

struct AtracHandleSlot {
    uint32_t handle;
    const uint8_t* source; // host view of the frames: the game's buffer or `copy`
    AtracHeaderInfo header;
    Atrac3pDecoder* decoder;
    int32_t position;
    int32_t loop_count;
    int32_t next_frame;
    int32_t buffered_frame;
    float pcm[2][ATRAC3P_FRAME_SAMPLES];
    uint8_t* copy;
    uint64_t total_bytes; // 64 bits: data_offset + data_size may pass 32
    uint32_t on_hand;
    uint32_t ring_address, ring_size;
    uint32_t half_way;
    uint32_t write_offset;
    uint32_t stream_position;
    uint32_t answer_address, position_answer_address;
    AtracAnswer answers[ATRAC_ANSWERS];
    uint32_t answer_count;
    std::FILE* archive;
    uint64_t archive_base;
    uint64_t candidate_base;
    uint8_t candidate_set;
    int32_t failed_matches;
    char candidate_path[ATRAC_PATH_MAX + 1];
    uint32_t whole_file_reports;
    uint32_t bytes_streamed, reread_differing, bad_frames, adds_followed, adds_dropped, found_elsewhere;
    uint32_t rolled_back;
    uint32_t buffer; // the game's buffer as given to SetData
};

struct AtracTable {
    std::mutex lock;
    AtracHandleSlot slot[ATRAC_SLOTS];
};

AtracTable& atrac_table();
// The slot holding `handle`, or null. Caller holds the lock.
AtracHandleSlot* atrac_find(uint32_t handle);
// Bytes of the file the copy modes keep (copy != null).
inline bool atrac_copy_mode(const AtracHandleSlot& s) {
    return s.copy != nullptr;
}
// Guest range [address, address + bytes) inside guest memory and not at 0.
bool atrac_guest_range(uint64_t address, uint64_t bytes);
// Writes an out word when its address is not 0 and inside guest memory.
void atrac_out(uint32_t address, uint32_t value);

// Streaming (cellAtrac_stream.cpp): the bytes ahead of the decoder, the archive search over the
// fs-read ring and the archive read. Caller holds the lock.
uint32_t atrac_stream_fill(const AtracHandleSlot& s);
void atrac_archive_search(AtracHandleSlot& s, const uint8_t* bytes, uint32_t length, uint64_t position);
void atrac_archive_read(AtracHandleSlot& s, uint64_t target);
void atrac_close_archive(AtracHandleSlot& s);
