// cellPamf's register handlers.
#include "libs/cellPamf.h"
#include "libs/hle_args.h"
#include "src/core/hle/hle_registry.h"

// The file size takes all 64 bits of r4, while the addresses go through hle_u32.
uint64_t cellPamfGetStreamOffsetAndSize(HLE_ARGS) {
    return pamf_get_stream_offset_and_size(hle_u32(r3), r4, hle_u32(r5), hle_u32(r6));
}
// The header size is the offset where the stream data starts, so this shares the call above and
// passes 0 as the size address, having no second result to store.
uint64_t cellPamfGetHeaderSize(HLE_ARGS) {
    return pamf_get_stream_offset_and_size(hle_u32(r3), r4, hle_u32(r5), 0);
}
uint64_t cellPamfGetHeaderSize2(HLE_ARGS) {
    return pamf_get_header_size2(hle_u32(r3), r4, hle_u32(r5), hle_u32(r6));
}
// The guest passes no attribute here, so the full check is asked for by a fixed PAMF_ATTR_VERIFY.
uint64_t cellPamfVerify(HLE_ARGS) {
    return pamf_verify_header(hle_u32(r3), r4, PAMF_ATTR_VERIFY);
}
// The reader record takes r3, which moves the file address to r4 and its size to r5, one register
// later than in the calls without a reader.
uint64_t cellPamfReaderInitialize(HLE_ARGS) {
    return pamf_reader_initialize(hle_u32(r3), hle_u32(r4), r5, hle_u32(r6));
}
uint64_t cellPamfReaderGetPresentationStartTime(HLE_ARGS) {
    return pamf_reader_get_time(hle_u32(r3), hle_u32(r4), false);
}
uint64_t cellPamfReaderGetPresentationEndTime(HLE_ARGS) {
    return pamf_reader_get_time(hle_u32(r3), hle_u32(r4), true);
}
uint64_t cellPamfReaderGetMuxRateBound(HLE_ARGS) {
    return pamf_reader_get_mux_rate_bound(hle_u32(r3));
}
uint64_t cellPamfReaderGetNumberOfStreams(HLE_ARGS) {
    return pamf_reader_get_number_of_streams(hle_u32(r3));
}
// Only the low byte of the type counts: 0x114 is looked up as 0x14, which is PAMF_TYPE_VIDEO (20).
uint64_t cellPamfReaderGetNumberOfSpecificStreams(HLE_ARGS) {
    return pamf_reader_get_number_of_specific_streams(hle_u32(r3), hle_u32(r4) & 0xFF);
}
uint64_t cellPamfReaderSetStreamWithIndex(HLE_ARGS) {
    return pamf_reader_set_stream_with_index(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPamfReaderSetStreamWithTypeAndChannel(HLE_ARGS) {
    return pamf_reader_set_stream_with_type_and_channel(hle_u32(r3), hle_u32(r4) & 0xFF, hle_u32(r5) & 0xFF);
}
// The type is cut to a byte but the index keeps 32 bits, so an index of 256 stays out of range
// instead of turning into 0.
uint64_t cellPamfReaderSetStreamWithTypeAndIndex(HLE_ARGS) {
    return pamf_reader_set_stream_with_type_and_index(hle_u32(r3), hle_u32(r4) & 0xFF, hle_u32(r5));
}
// Type and channel go on uncut here, unlike in the reader calls: a type of 0x100 arrives as 256,
// not as 0.
uint64_t cellPamfStreamTypeToEsFilterId(HLE_ARGS) {
    return pamf_stream_type_to_es_filter_id(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellPamfReaderGetStreamIndex(HLE_ARGS) {
    return pamf_reader_get_stream_index(hle_u32(r3));
}
uint64_t cellPamfReaderGetStreamTypeAndChannel(HLE_ARGS) {
    return pamf_reader_get_stream_type_and_channel(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellPamfReaderGetEsFilterId(HLE_ARGS) {
    return pamf_reader_get_es_filter_id(hle_u32(r3), hle_u32(r4));
}
uint64_t cellPamfReaderGetStreamInfo(HLE_ARGS) {
    return pamf_reader_get_stream_info(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellPamfReaderGetNumberOfEp(HLE_ARGS) {
    return pamf_reader_get_number_of_ep(hle_u32(r3));
}
uint64_t cellPamfReaderGetEpIteratorWithIndex(HLE_ARGS) {
    return pamf_reader_get_ep_iterator_with_index(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellPamfReaderGetEpIteratorWithTimeStamp(HLE_ARGS) {
    return pamf_reader_get_ep_iterator_with_time_stamp(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellPamfEpIteratorGetEp(HLE_ARGS) {
    return pamf_ep_iterator_get_ep(hle_u32(r3), hle_u32(r4));
}
// The step count is signed, so 0xFFFFFFFF in r4 moves back by one. The signed result is widened
// through int64_t so that -1 fills the whole register as 0xFFFFFFFFFFFFFFFF instead of
// 0x00000000FFFFFFFF.
uint64_t cellPamfEpIteratorMove(HLE_ARGS) {
    return static_cast<uint64_t>(
        static_cast<int64_t>(pamf_ep_iterator_move(hle_u32(r3), static_cast<int32_t>(r4), hle_u32(r5))));
}
