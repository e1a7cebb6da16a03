#pragma once
// The demultiplexer's parsing: packs and packets of a program stream, and the cutting of each
// elementary stream's payload into access units. Host memory only, so the library's thread, the
// tests and the fuzzer drive it alike; delivery and the ES lookup are the caller's.
#include <cstdint>
#include <vector>

constexpr uint64_t DMUX_NO_TIME = ~uint64_t{0};
constexpr uint32_t DMUX_PACK = 2048;

enum DmuxKind : int {
    DMUX_KIND_H264,
    DMUX_KIND_M2V,
    DMUX_KIND_ATRAC3PLUS,
    DMUX_KIND_AC3,
    DMUX_KIND_LPCM,
    DMUX_KIND_USER_DATA,
    DMUX_KIND_NONE
};

struct DmuxAu {
    const uint8_t* bytes;
    uint32_t size;
    uint64_t pts, dts;
    bool rap;
};

// One ES's assembly state.
struct DmuxCutter {
    int kind = DMUX_KIND_NONE;
    uint8_t stream_id = 0, sub_id = 0;
    uint32_t lpcm_au = 0;
    uint32_t cap = 0; // the ES's data area: no AU can be larger, so the buffer never grows past it
    std::vector<uint8_t> buf;
    bool au = false, private_seen = false, picture_seen = false;
    uint64_t cur_pts = DMUX_NO_TIME, cur_dts = DMUX_NO_TIME;
    bool cur_rap = false;
    uint64_t pending_pts = DMUX_NO_TIME, pending_dts = DMUX_NO_TIME;
    bool pending_rap = false;
    uint32_t dropped = 0; // AUs dropped for outgrowing the buffer
};

struct DmuxSink {
    void* ctx;
    // Next ES for a packet's ids (sub_id only for 0xBD); null: ignored.
    DmuxCutter* (*find)(void* ctx, uint8_t stream_id, uint8_t sub_id);
    // Delivers one AU: 1 go on, 0 stop the stream.
    int (*deliver)(void* ctx, DmuxCutter* es, const DmuxAu& au);
    // Tested before each pack: false ends the stream.
    bool (*go_on)(void* ctx);
    // Tag of the drop line: the ES handle.
    uint32_t (*es_handle)(void* ctx, DmuxCutter* es);
};

// The kind a filter id selects (DMUX_KIND_NONE: refused).
int dmux_kind_of(uint32_t filter1, uint32_t filter2, uint32_t supplemental1);

// Parses `size` bytes of program stream; false when delivery or go_on stopped it.
bool dmux_parse_stream(const uint8_t* data, uint32_t size, const DmuxSink& sink);
// Feeds one packet's payload to an ES (flags: the PES flags byte; times: its header bytes 9-18).
bool dmux_feed(DmuxCutter& es, const uint8_t* packet, uint32_t packet_bytes, const DmuxSink& sink);
// The flush's cut: a video AU in progress with more than 4 bytes is delivered, the rest emptied.
bool dmux_flush_cut(DmuxCutter& es, const DmuxSink& sink);
// Empties the assembly state (ResetEs, flush).
void dmux_cut_reset(DmuxCutter& es);
