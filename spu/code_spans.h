#pragma once
// Which translated image occupies each part of a context's local store, kept up to date after
// every GET: spans whose bytes a GET changed are evicted, registered regions a GET loaded become
// resident.
#include <cstdint>

#include "spu/context.h"
#include "spu/registry.h"

constexpr int SPU_CODE_SPANS = 4;

// After a performed GET of `size` bytes from guest `ea` to `ls_dst` (inside the context's store).
void spu_get_postprocess(SpuContext* ctx, uint32_t ea, const uint8_t* ls_dst, uint32_t size);
// Whether a GET has anything for the pass to do: a span of the context's to evict or a registered
// region it may load. The pass's diagnostic rows are the watched transfer's concern.
inline bool spu_get_postprocess_needed(const SpuContext* ctx) {
    return spu_overlay_region_count() != 0 || spu_has_code_spans(ctx);
}
