// cellAdec's register handlers and those of its direct libraries.
#include "libs/cellAdec.h"
#include "src/core/hle/hle_registry.h"
#include "libs/hle_args.h"

namespace {

} // namespace

// The handlers in this file hold no state: they take 32-bit arguments from the guest registers, r3
// first, and return the library function's result unchanged as the guest's return value.
uint64_t cellAdecQueryAttr(HLE_ARGS) {
    return adec_query_attr(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecOpen(HLE_ARGS) {
    return adec_open(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellAdecClose(HLE_ARGS) {
    return adec_close(hle_u32(r3));
}
uint64_t cellAdecStartSeq(HLE_ARGS) {
    return adec_start_seq(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecEndSeq(HLE_ARGS) {
    return adec_end_seq(hle_u32(r3));
}
uint64_t cellAdecDecodeAu(HLE_ARGS) {
    return adec_decode_au(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecGetPcm(HLE_ARGS) {
    return adec_get_pcm(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecGetPcmItem(HLE_ARGS) {
    return adec_get_pcm_item(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecAtrac3pOpen(HLE_ARGS) {
    return adec_atrac3p_open(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecAtrac3pClose(HLE_ARGS) {
    return adec_atrac3p_close(hle_u32(r3));
}
// The argument list skips r4 and r5: after the handle in r3, the next value passed on comes from
// r6. Renumbering the registers to run on from r3 would hand the decoder the wrong words.
uint64_t cellAdecAtrac3pDecode(HLE_ARGS) {
    return adec_atrac3p_decode(hle_u32(r3), hle_u32(r6), hle_u32(r7), hle_u32(r8));
}
uint64_t cellAdecAtrac3pReset(HLE_ARGS) {
    return adec_atrac3p_reset(hle_u32(r3));
}
uint64_t cellAdecAtrac3pGetPcmInfo(HLE_ARGS) {
    return adec_atrac3p_get_pcm_info(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecCelp8Open(HLE_ARGS) {
    return adec_celp8_open(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAdecCelp8Close(HLE_ARGS) {
    return adec_celp8_close(hle_u32(r3));
}
// As in the ATRAC3plus handler, r4 and r5 are not forwarded; this call also ends one register
// earlier, at r7.
uint64_t cellAdecCelp8Decode(HLE_ARGS) {
    return adec_celp8_decode(hle_u32(r3), hle_u32(r6), hle_u32(r7));
}
uint64_t cellAdecCelp8Reset(HLE_ARGS) {
    return adec_celp8_reset(hle_u32(r3));
}
