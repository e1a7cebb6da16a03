#pragma once
// The registries of translated SPU code: functions by local-store address and image, whole
// programs by fingerprint, and the overlay regions the game library declares. Filled while the
// game library starts, on one thread; read without locks afterwards.
#include <cstdint>

#include "spu/context.h"

constexpr uint32_t SPU_FN_REGISTRY_MAX = 0x40000;
constexpr uint32_t SPU_FN_HASH_BUCKETS = 0x20000;
constexpr uint32_t SPU_IMG_REGISTRY_MAX = 256;
constexpr int32_t SPU_OVERLAY_REGION_MAX = 128;
constexpr uint32_t SPU_CROSS_IMAGE_LOG_MAX = 64;

struct SpuFnEntry {
    uint32_t ls_addr;
    SpuLiftedFn fn;
    int32_t image_id;  // 0: serves every image
};

struct SpuOverlayRegion {
    uint32_t source_ea;  // guest address the region's code is loaded from
    int32_t image_id;
    uint8_t signature[16];
    uint32_t signature_valid;
    uint32_t size;
    uint32_t ls_base;  // 0: wherever a GET from source_ea puts it
};

struct SpuImageEntry {
    uint64_t fingerprint;
    SpuLiftedFn entry;
    int32_t image_id;
    const char* name;  // the caller's; not copied
};

// The bucket of a local-store address in the function index.
inline uint32_t spu_fn_bucket(uint32_t ls_addr) { return ((ls_addr >> 2) * 96689u) & (SPU_FN_HASH_BUCKETS - 1); }

// The function index, for the inline lookup below.
namespace spu_fn_index {
extern SpuFnEntry entries[SPU_FN_REGISTRY_MAX];
extern uint32_t links[SPU_FN_REGISTRY_MAX];  // next entry number in the bucket, 0 = last
extern uint32_t heads[SPU_FN_HASH_BUCKETS];  // entry numbers count from 1; 0 = empty
} // namespace spu_fn_index

// Notes (and reports, once per triple) an entry of image `served` serving a request for `requested`.
void spu_note_cross_image(uint32_t ls_addr, int32_t requested, int32_t served);

// spu_lookup, inline for the dispatcher: one hash and a walk of one bucket's chain.
inline SpuLiftedFn spu_lookup_inline(uint32_t a, int32_t b) {
    using namespace spu_fn_index;
    for (uint32_t e = heads[spu_fn_bucket(a)]; e; e = links[e - 1]) {
        const SpuFnEntry& f = entries[e - 1];
        if (f.ls_addr != a) continue;
        if (f.image_id == b) return f.fn;
        if (b == 0 || f.image_id == 0) {
            spu_note_cross_image(a, b, f.image_id);
            return f.fn;
        }
    }
    return nullptr;
}

uint32_t spu_fn_registry_count();
// 1 and the entry's function and address (outputs may be null), or 0 past the count.
int spu_fn_registry_entry(uint32_t index, SpuLiftedFn* fn, uint32_t* ls_addr);
// Image of the first entry registered at exactly `ls_addr`; -1 when none.
int32_t spu_fn_image_of(uint32_t ls_addr);
// 1 when the first entry at `ls_addr` has an image id of 0 or more.
int spu_fn_registered_at(uint32_t ls_addr);

// The entry registered for `fingerprint`; null and *image_id 0 on a miss.
SpuLiftedFn spu_img_registry_find(uint64_t fingerprint, int32_t* image_id);
uint32_t spu_img_registry_count();

int32_t spu_overlay_region_count();
const SpuOverlayRegion* spu_overlay_region(int32_t index);

// True when any of the context's four code spans is in use.
inline bool spu_has_code_spans(const SpuContext* ctx) {
    const SpuCodeSpan* s = ctx->code_spans;
    return (s[0].span_image_id | s[1].span_image_id | s[2].span_image_id | s[3].span_image_id) != 0;
}
// The index of the code span that holds `t`, -1 when none.
int spu_code_span_of(const SpuContext* ctx, uint32_t t);
// `t` under each nonzero span image in order; the first hit.
SpuLiftedFn spu_lookup_span_images(const SpuContext* ctx, uint32_t t);
// spu_resolve_target for a context with code spans.
SpuLiftedFn spu_resolve_with_spans(const SpuContext* ctx, uint32_t t, int32_t job_image);
// `t` under the span that holds it, else under `job_image` (when not 0) and then the context's
// image; when nothing serves it, under every span's image.
inline SpuLiftedFn spu_resolve_target(const SpuContext* ctx, uint32_t t, int32_t job_image) {
    if (spu_has_code_spans(ctx)) return spu_resolve_with_spans(ctx, t, job_image);
    SpuLiftedFn f = job_image != 0 ? spu_lookup_inline(t, job_image) : nullptr;
    return f ? f : spu_lookup_inline(t, ctx->image_id);
}
// The interpreter's question: can translated code serve `ls_addr` for this context (or any image
// without one)? A span's image alone answers for the addresses inside it.
SpuLiftedFn spu_resolve_lifted(const SpuContext* ctx, uint32_t ls_addr);
