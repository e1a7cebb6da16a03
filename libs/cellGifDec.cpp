// cellGifDec's handlers over the shared decoder (libs/image_dec.h).
#include "libs/hle_args.h"
#include "libs/image_dec_hle.h"
#include "src/core/hle/hle_registry.h"

namespace {
ImageLibrary& lib() {
    return image_library(IMAGE_GIF);
}
} // namespace

// r3 main-handle destination, r4 thread parameter, r5 thread output.
uint64_t cellGifDecCreate(HLE_ARGS) {
    return image_create(lib(), hle_u32(r3), hle_u32(r5));
}
uint64_t cellGifDecDestroy(HLE_ARGS) {
    return image_destroy(lib(), hle_u32(r3));
}
// r3 main, r4 sub-handle destination, r5 source record, r6 open info.
uint64_t cellGifDecOpen(HLE_ARGS) {
    ImageSource source;
    bool read = image_inline_source(hle_u32(r5), &source);
    return image_open(lib(), hle_u32(r3), hle_u32(r4), read ? &source : nullptr, hle_u32(r6));
}
// r4 sub, r5 header record.
uint64_t cellGifDecReadHeader(HLE_ARGS) {
    return image_read_header(lib(), hle_u32(r4), hle_u32(r5));
}
// r4 sub, r5 input parameters, r6 output parameters.
uint64_t cellGifDecSetParameter(HLE_ARGS) {
    return image_set_parameter(lib(), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
// r4 sub, r5 data, r6 data output.
uint64_t cellGifDecDecodeData(HLE_ARGS) {
    return image_decode(lib(), hle_u32(r4), hle_u32(r5), 0, hle_u32(r6));
}
uint64_t cellGifDecClose(HLE_ARGS) {
    return image_close(lib(), hle_u32(r4));
}
