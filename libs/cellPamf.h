#pragma once
// cellPamf: reads the header of a movie file that the game loaded into guest memory and answers
// where its data starts, which streams it holds, their filter ids and entry points. No host state:
// the game's 128-byte reader record is the only state. Every read stays inside the header's bytes.
#include <cstdint>

constexpr uint32_t PAMF_E_NO_STREAM = 0x80610501;
constexpr uint32_t PAMF_E_HEADER = 0x80610502;
constexpr uint32_t PAMF_E_ARG = 0x80610503;
constexpr uint32_t PAMF_E_MAGIC = 0x80610504;
constexpr uint32_t PAMF_E_VERSION = 0x80610505;
constexpr uint32_t PAMF_E_CODING = 0x80610506;
constexpr uint32_t PAMF_E_NO_EP = 0x80610507;
constexpr uint32_t PAMF_E_EP_MIN = 0x80610508;

constexpr uint32_t PAMF_UNIT = 2048;
constexpr uint32_t PAMF_ATTR_VERIFY = 1, PAMF_ATTR_MINIMUM = 2;
constexpr uint32_t PAMF_READER_BYTES = 128;
constexpr uint32_t PAMF_ENTRY_BYTES = 48, PAMF_EP_BYTES = 12;
constexpr uint32_t PAMF_TYPE_AVC = 0, PAMF_TYPE_M2V = 1, PAMF_TYPE_ATRAC3PLUS = 2, PAMF_TYPE_LPCM = 3,
                   PAMF_TYPE_AC3 = 4, PAMF_TYPE_USER_DATA = 5, PAMF_TYPE_VIDEO = 20, PAMF_TYPE_AUDIO = 21;
constexpr uint8_t PAMF_CODING_AVC = 0x1B, PAMF_CODING_M2V = 0x02, PAMF_CODING_ATRAC3PLUS = 0xDC,
                  PAMF_CODING_LPCM = 0x80, PAMF_CODING_AC3 = 0x81, PAMF_CODING_USER_DATA = 0xDD;

// Header field offsets.
constexpr uint32_t PAMF_OFF_UNITS = 8, PAMF_OFF_DATA_UNITS = 12, PAMF_OFF_L1 = 80, PAMF_OFF_START_HI = 86,
                   PAMF_OFF_START_LO = 88, PAMF_OFF_END_HI = 92, PAMF_OFF_END_LO = 94, PAMF_OFF_MUX = 98,
                   PAMF_OFF_COUNT_COPY = 106, PAMF_OFF_BLOCK2 = 111, PAMF_OFF_L2 = 112,
                   PAMF_OFF_START_COPY = 118, PAMF_OFF_TABLE_FLAG = 129, PAMF_OFF_L3 = 130,
                   PAMF_OFF_COUNT = 135, PAMF_OFF_ENTRIES = 136;

// Stream type and channel of a coding byte and channel nibble; false for an unlisted coding.
bool pamf_stream_type_of(uint8_t coding, uint8_t stream_id, uint8_t sub_id, uint32_t* type,
                         uint32_t* channel);
// The elementary-stream filter id of a stream type 0-5: filter ids 1 and 2 and supplemental 1.
bool pamf_filter_of(uint32_t type, uint32_t channel, uint32_t out[3]);

uint32_t pamf_verify_header(uint32_t addr, uint64_t file_size, uint32_t attribute);
uint32_t pamf_get_stream_offset_and_size(uint32_t addr, uint64_t file_size, uint32_t offset_out,
                                         uint32_t size_out);
uint32_t pamf_get_header_size2(uint32_t addr, uint64_t file_size, uint32_t attribute, uint32_t size_out);

uint32_t pamf_reader_initialize(uint32_t reader, uint32_t addr, uint64_t file_size, uint32_t attribute);
uint32_t pamf_reader_get_time(uint32_t reader, uint32_t out, bool end);
uint32_t pamf_reader_get_mux_rate_bound(uint32_t reader);
uint32_t pamf_reader_get_number_of_streams(uint32_t reader);
uint32_t pamf_reader_get_number_of_specific_streams(uint32_t reader, uint32_t type);
uint32_t pamf_reader_set_stream_with_index(uint32_t reader, uint32_t index);
uint32_t pamf_reader_set_stream_with_type_and_channel(uint32_t reader, uint32_t type, uint32_t channel);
uint32_t pamf_reader_set_stream_with_type_and_index(uint32_t reader, uint32_t type, uint32_t index);
uint32_t pamf_stream_type_to_es_filter_id(uint32_t type, uint32_t channel, uint32_t out);
uint32_t pamf_reader_get_stream_index(uint32_t reader);
uint32_t pamf_reader_get_stream_type_and_channel(uint32_t reader, uint32_t type_out, uint32_t channel_out);
uint32_t pamf_reader_get_es_filter_id(uint32_t reader, uint32_t out);
uint32_t pamf_reader_get_stream_info(uint32_t reader, uint32_t out, uint32_t size);
uint32_t pamf_reader_get_number_of_ep(uint32_t reader);
uint32_t pamf_reader_get_ep_iterator_with_index(uint32_t reader, uint32_t ep_index, uint32_t it);
uint32_t pamf_reader_get_ep_iterator_with_time_stamp(uint32_t reader, uint32_t time_stamp, uint32_t it);
uint32_t pamf_ep_iterator_get_ep(uint32_t it, uint32_t out);
int32_t pamf_ep_iterator_move(uint32_t it, int32_t steps, uint32_t out);
