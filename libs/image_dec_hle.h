#pragma once
// The decoders' handlers share their source-record readers.
#include <cstdint>

#include "libs/image_dec.h"
#include "src/core/hle/hle_registry.h"

// The source record of cellGifDecOpen and cellJpgDecOpen (1,064 bytes, the path inline).
bool image_inline_source(uint32_t at, ImageSource* out);
// cellPngDecOpen's (the path by address).
bool image_png_source(uint32_t at, ImageSource* out);

// The three libraries' handlers: r3 main handle, then as each says in its source.
uint64_t cellPngDecCreate(HLE_ARGS);
uint64_t cellPngDecDestroy(HLE_ARGS);
uint64_t cellPngDecOpen(HLE_ARGS);
uint64_t cellPngDecReadHeader(HLE_ARGS);
uint64_t cellPngDecSetParameter(HLE_ARGS);
uint64_t cellPngDecDecodeData(HLE_ARGS);
uint64_t cellPngDecClose(HLE_ARGS);
uint64_t cellJpgDecCreate(HLE_ARGS);
uint64_t cellJpgDecDestroy(HLE_ARGS);
uint64_t cellJpgDecOpen(HLE_ARGS);
uint64_t cellJpgDecReadHeader(HLE_ARGS);
uint64_t cellJpgDecSetParameter(HLE_ARGS);
uint64_t cellJpgDecDecodeData(HLE_ARGS);
uint64_t cellJpgDecClose(HLE_ARGS);
uint64_t cellGifDecCreate(HLE_ARGS);
uint64_t cellGifDecDestroy(HLE_ARGS);
uint64_t cellGifDecOpen(HLE_ARGS);
uint64_t cellGifDecReadHeader(HLE_ARGS);
uint64_t cellGifDecSetParameter(HLE_ARGS);
uint64_t cellGifDecDecodeData(HLE_ARGS);
uint64_t cellGifDecClose(HLE_ARGS);
