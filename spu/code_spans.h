#pragma once
// Which translated image occupies each part of a context's local store, kept up to date after
// every GET: spans whose bytes a GET changed are evicted, registered regions a GET loaded become
// resident.
#include <cstdint>

#include "spu/context.h"

constexpr int SPU_CODE_SPANS = 4;

// After a performed GET of `size` bytes from guest `ea` to `ls_dst` (inside the context's store).
void spu_get_postprocess(SpuContext* ctx, uint32_t ea, const uint8_t* ls_dst, uint32_t size);
