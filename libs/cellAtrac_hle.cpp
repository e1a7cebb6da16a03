// cellAtrac's register handlers: guest registers in, the handle functions' results out.
#include "libs/cellAtrac.h"
#include "libs/cellAtrac_fs.h"
#include "libs/cellAtrac_slot.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/hle_store.h"
#include "libs/hle_args.h"

namespace {

// Keeps the low 32 bits as a signed value, so a register holding 0xFFFFFFFF becomes -1.
int32_t s32(uint64_t r) {
    return static_cast<int32_t>(r);
}

} // namespace

// The host entry points answer a guest caller without effect: the guest has no host path to give.
uint64_t cellAtrac_fs_read(HLE_ARGS) {
    return 0;
}
uint64_t cellAtrac_rb_rolled_back(HLE_ARGS) {
    // Calls the overload without arguments declared in cellAtrac.h, not this handler again.
    cellAtrac_rb_rolled_back();
    return 0;
}
uint64_t cellAtrac_rb_live_rings(HLE_ARGS) {
    constexpr int32_t kMost = ATRAC_SLOTS;
    uint32_t addresses[kMost], sizes[kMost];
    // The guest's count is held to the size of the host arrays, and a negative one becomes 0,
    // before it is used for sizes.
    int32_t capacity = s32(r5) < kMost ? s32(r5) : kMost;
    if (capacity < 0) capacity = 0;
    uint64_t bytes = uint64_t(capacity) * 4;
    // Both guest arrays are checked for the full capacity before the first store, so a bad address
    // leaves neither partly written. With capacity 0 the addresses do not matter.
    if (capacity && (!atrac_guest_range(hle_u32(r3), bytes) || !atrac_guest_range(hle_u32(r4), bytes))) return 0;
    int32_t n = cellAtrac_rb_live_rings(addresses, sizes, capacity);
    for (int32_t i = 0; i < n; i++) {
        hle_store_be32(hle_u32(r3) + 4 * i, addresses[i]);
        hle_store_be32(hle_u32(r4) + 4 * i, sizes[i]);
    }
    return static_cast<uint32_t>(n);
}

uint64_t cellAtracSetDataAndGetMemSize(HLE_ARGS) {
    return atrac_set_data(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7));
}
uint64_t cellAtracCreateDecoder(HLE_ARGS) {
    return atrac_create_decoder(hle_u32(r3));
}
// Creates the same decoder as the plain call; further arguments are ignored.
uint64_t cellAtracCreateDecoderExt(HLE_ARGS) {
    return atrac_create_decoder(hle_u32(r3));
}
uint64_t cellAtracDeleteDecoder(HLE_ARGS) {
    return atrac_delete_decoder(hle_u32(r3));
}
uint64_t cellAtracDecode(HLE_ARGS) {
    return atrac_decode(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6), hle_u32(r7));
}
uint64_t cellAtracGetStreamDataInfo(HLE_ARGS) {
    return atrac_get_stream_data_info(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellAtracAddStreamData(HLE_ARGS) {
    return atrac_add_stream_data(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetVacantSize(HLE_ARGS) {
    return atrac_get_vacant_size(hle_u32(r3), hle_u32(r4));
}
// A known handle gets plain success, and the call writes nothing to guest memory.
uint64_t cellAtracIsSecondBufferNeeded(HLE_ARGS) {
    return atrac_known_handle(hle_u32(r3));
}
// Checks the handle only: the buffer arguments are not read, and the slot stays unchanged.
uint64_t cellAtracSetSecondBuffer(HLE_ARGS) {
    return atrac_known_handle(hle_u32(r3));
}
// The handle is checked first, so an unknown one leaves the out words untouched. A known one gets
// two zeros together with the error code that reports no second buffer.
uint64_t cellAtracGetSecondBufferInfo(HLE_ARGS) {
    uint32_t known = atrac_known_handle(hle_u32(r3));
    if (known) return known;
    atrac_out(hle_u32(r4), 0);
    atrac_out(hle_u32(r5), 0);
    return ATRAC_E_NO_SECOND_BUFFER;
}
// For a known handle the error word is always 0; codec failures are counted in the slot but not
// passed on here.
uint64_t cellAtracGetInternalErrorInfo(HLE_ARGS) {
    uint32_t known = atrac_known_handle(hle_u32(r3));
    if (known) return known;
    atrac_out(hle_u32(r4), 0);
    return 0;
}
uint64_t cellAtracGetRemainFrame(HLE_ARGS) {
    return atrac_get_remain_frame(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetChannel(HLE_ARGS) {
    return atrac_get_channel(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetMaxSample(HLE_ARGS) {
    return atrac_get_max_sample(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetNextSample(HLE_ARGS) {
    return atrac_get_next_sample(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetSoundInfo(HLE_ARGS) {
    return atrac_get_sound_info(hle_u32(r3), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
uint64_t cellAtracGetNextDecodePosition(HLE_ARGS) {
    return atrac_get_next_decode_position(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetBitrate(HLE_ARGS) {
    return atrac_get_bitrate(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAtracGetLoopInfo(HLE_ARGS) {
    return atrac_get_loop_info(hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
// The count must stay signed, since a negative one makes atrac_decode loop without end.
uint64_t cellAtracSetLoopNum(HLE_ARGS) {
    return atrac_set_loop_num(hle_u32(r3), s32(r4));
}
// The sample is signed too, as positions before the first audible sample are negative. Registers
// after r4 are not read.
uint64_t cellAtracResetPlayPosition(HLE_ARGS) {
    return atrac_reset_play_position(hle_u32(r3), s32(r4));
}
