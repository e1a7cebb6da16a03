// cellVdec's register handlers.
#include "libs/cellVdec.h"
#include "libs/hle_args.h"
#include "src/core/hle/hle_registry.h"

// Error codes have the top bit set, but a uint32_t widens to the 64-bit result without sign
// extension: VDEC_E_ARG is returned as 0x0000000080610101.
uint64_t cellVdecQueryAttr(HLE_ARGS) {
    return vdec_query_attr(hle_u32(r3), hle_u32(r4));
}
uint64_t cellVdecQueryAttrEx(HLE_ARGS) {
    return vdec_query_attr(hle_u32(r3), hle_u32(r4));
}
uint64_t cellVdecOpen(HLE_ARGS) {
    return vdec_open(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
// Reads r3 to r6 exactly as cellVdecOpen does, so a change to the argument order must be made in
// both.
uint64_t cellVdecOpenEx(HLE_ARGS) {
    return vdec_open(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellVdecClose(HLE_ARGS) {
    return vdec_close(hle_u32(r3));
}
uint64_t cellVdecStartSeq(HLE_ARGS) {
    return vdec_start_seq(hle_u32(r3));
}
uint64_t cellVdecEndSeq(HLE_ARGS) {
    return vdec_end_seq(hle_u32(r3));
}
uint64_t cellVdecDecodeAu(HLE_ARGS) {
    return vdec_decode_au(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellVdecGetPicItem(HLE_ARGS) {
    return vdec_get_pic_item(hle_u32(r3), hle_u32(r4));
}
uint64_t cellVdecGetPicture(HLE_ARGS) {
    return vdec_get_picture(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellVdecSetFrameRate(HLE_ARGS) {
    return vdec_set_frame_rate(hle_u32(r3), hle_u32(r4));
}
uint64_t cellVdec_module_loaded(HLE_ARGS) {
    // With no arguments, overload resolution picks the void function from cellVdec.h, so this
    // handler does not call itself.
    cellVdec_module_loaded();
    return 0;
}
