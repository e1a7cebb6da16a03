// cellDmux's register handlers.
#include "libs/cellDmux.h"
#include "libs/hle_args.h"
#include "src/core/hle/hle_registry.h"

uint64_t cellDmuxQueryAttr(HLE_ARGS) {
    return dmux_query_attr(hle_u32(r3), hle_u32(r4));
}
// Both query forms read the same two registers and share one implementation, so they cannot give
// different answers.
uint64_t cellDmuxQueryAttr2(HLE_ARGS) {
    return dmux_query_attr(hle_u32(r3), hle_u32(r4));
}
// The four registers are read alike in both open calls; the final flag, false here and true in
// cellDmuxOpen2, is all that tells dmux_open which form the guest used.
uint64_t cellDmuxOpen(HLE_ARGS) {
    return dmux_open(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), false);
}
uint64_t cellDmuxOpen2(HLE_ARGS) {
    return dmux_open(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), true);
}
uint64_t cellDmuxClose(HLE_ARGS) {
    return dmux_close(hle_u32(r3));
}
// r7 is handed on whole because the user value is 64 bits wide; the handle, address, size and
// discontinuity flag are 32-bit values.
uint64_t cellDmuxSetStream(HLE_ARGS) {
    return dmux_set_stream(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), r7);
}
uint64_t cellDmuxResetStream(HLE_ARGS) {
    return dmux_reset_stream(hle_u32(r3), false);
}
uint64_t cellDmuxResetStreamAndWaitDone(HLE_ARGS) {
    return dmux_reset_stream(hle_u32(r3), true);
}
uint64_t cellDmuxQueryEsAttr(HLE_ARGS) {
    return dmux_es_mem_size(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellDmuxQueryEsAttr2(HLE_ARGS) {
    return dmux_es_mem_size(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellDmuxEnableEs(HLE_ARGS) {
    return dmux_enable_es(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7), hle_u32(r8));
}
uint64_t cellDmuxDisableEs(HLE_ARGS) {
    return dmux_disable_es(hle_u32(r3));
}
uint64_t cellDmuxResetEs(HLE_ARGS) {
    return dmux_reset_es(hle_u32(r3));
}
// Passes advance as true, where the peek calls pass false with the same registers.
uint64_t cellDmuxGetAu(HLE_ARGS) {
    return dmux_get_au(hle_u32(r3), hle_u32(r4), hle_u32(r5), true);
}
uint64_t cellDmuxPeekAu(HLE_ARGS) {
    return dmux_get_au(hle_u32(r3), hle_u32(r4), hle_u32(r5), false);
}
// Takes the same path as cellDmuxGetAu, so a change to how access units are fetched reaches both.
uint64_t cellDmuxGetAuEx(HLE_ARGS) {
    return dmux_get_au(hle_u32(r3), hle_u32(r4), hle_u32(r5), true);
}
uint64_t cellDmuxPeekAuEx(HLE_ARGS) {
    return dmux_get_au(hle_u32(r3), hle_u32(r4), hle_u32(r5), false);
}
uint64_t cellDmuxReleaseAu(HLE_ARGS) {
    return dmux_release_au(hle_u32(r3));
}
uint64_t cellDmuxFlushEs(HLE_ARGS) {
    return dmux_flush_es(hle_u32(r3));
}
