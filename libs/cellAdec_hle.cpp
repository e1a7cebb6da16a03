// cellAdec's register handlers and those of its direct libraries.
#include "libs/cellAdec.h"
#include "src/core/hle/hle_registry.h"

namespace {

uint32_t u32(uint64_t r) {
    return static_cast<uint32_t>(r);
}

} // namespace

uint64_t cellAdecQueryAttr(HLE_ARGS) {
    return adec_query_attr(u32(r3), u32(r4));
}
uint64_t cellAdecOpen(HLE_ARGS) {
    return adec_open(u32(r3), u32(r4), u32(r5), u32(r6));
}
uint64_t cellAdecClose(HLE_ARGS) {
    return adec_close(u32(r3));
}
uint64_t cellAdecStartSeq(HLE_ARGS) {
    return adec_start_seq(u32(r3), u32(r4));
}
uint64_t cellAdecEndSeq(HLE_ARGS) {
    return adec_end_seq(u32(r3));
}
uint64_t cellAdecDecodeAu(HLE_ARGS) {
    return adec_decode_au(u32(r3), u32(r4));
}
uint64_t cellAdecGetPcm(HLE_ARGS) {
    return adec_get_pcm(u32(r3), u32(r4));
}
uint64_t cellAdecGetPcmItem(HLE_ARGS) {
    return adec_get_pcm_item(u32(r3), u32(r4));
}
uint64_t cellAdecAtrac3pOpen(HLE_ARGS) {
    return adec_atrac3p_open(u32(r3), u32(r4));
}
uint64_t cellAdecAtrac3pClose(HLE_ARGS) {
    return adec_atrac3p_close(u32(r3));
}
uint64_t cellAdecAtrac3pDecode(HLE_ARGS) {
    return adec_atrac3p_decode(u32(r3), u32(r6), u32(r7), u32(r8));
}
uint64_t cellAdecAtrac3pReset(HLE_ARGS) {
    return adec_atrac3p_reset(u32(r3));
}
uint64_t cellAdecAtrac3pGetPcmInfo(HLE_ARGS) {
    return adec_atrac3p_get_pcm_info(u32(r3), u32(r4));
}
uint64_t cellAdecCelp8Open(HLE_ARGS) {
    return adec_celp8_open(u32(r3), u32(r4));
}
uint64_t cellAdecCelp8Close(HLE_ARGS) {
    return adec_celp8_close(u32(r3));
}
uint64_t cellAdecCelp8Decode(HLE_ARGS) {
    return adec_celp8_decode(u32(r3), u32(r6), u32(r7));
}
uint64_t cellAdecCelp8Reset(HLE_ARGS) {
    return adec_celp8_reset(u32(r3));
}
