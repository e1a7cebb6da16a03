// cellJpgDec's handlers over the shared decoder (libs/image_dec.h).
#include "libs/hle_args.h"
#include "libs/image_dec_hle.h"
#include "src/core/hle/hle_registry.h"

namespace {
ImageLibrary& jpg_lib() {
    return image_library(IMAGE_JPEG);
}
} // namespace

// r3 main-handle destination, r4 thread parameter, r5 thread output.
uint64_t cellJpgDecCreate(HLE_ARGS) {
    return image_create(jpg_lib(), hle_u32(r3), hle_u32(r5));
}
uint64_t cellJpgDecDestroy(HLE_ARGS) {
    return image_destroy(jpg_lib(), hle_u32(r3));
}
// r3 main, r4 sub-handle destination, r5 source record, r6 open info.
uint64_t cellJpgDecOpen(HLE_ARGS) {
    ImageSource source;
    bool read = image_inline_source(hle_u32(r5), &source);
    return image_open(jpg_lib(), hle_u32(r3), hle_u32(r4), read ? &source : nullptr, hle_u32(r6));
}
// r4 sub, r5 header record.
uint64_t cellJpgDecReadHeader(HLE_ARGS) {
    return image_read_header(jpg_lib(), hle_u32(r4), hle_u32(r5));
}
// r4 sub, r5 input parameters, r6 output parameters.
uint64_t cellJpgDecSetParameter(HLE_ARGS) {
    return image_set_parameter(jpg_lib(), hle_u32(r4), hle_u32(r5), hle_u32(r6));
}
// r4 sub, r5 data, r6 data output.
uint64_t cellJpgDecDecodeData(HLE_ARGS) {
    return image_decode(jpg_lib(), hle_u32(r4), hle_u32(r5), 0, hle_u32(r6));
}
uint64_t cellJpgDecClose(HLE_ARGS) {
    return image_close(jpg_lib(), hle_u32(r4));
}
