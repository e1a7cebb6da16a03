/*
 * Holds translated SPU functions in a flat array threaded into hash chains, and finds the one that
 * serves a local-store address for a given image. Registration appends to the array and to the
 * tail of a chain, so a walk meets entries in the order they were registered. spu_begin_image must
 * run before an image's functions are registered, because an entry takes the image current at that
 * moment. The resolve functions at the end choose which images to ask, and in what order, from the
 * context's code spans and image.
 */
#include "spu/registry.h"

#include <atomic>
#include <cstdio>

namespace spu_fn_index {
SpuFnEntry entries[SPU_FN_REGISTRY_MAX];
uint32_t links[SPU_FN_REGISTRY_MAX];
uint32_t heads[SPU_FN_HASH_BUCKETS];
} // namespace spu_fn_index

namespace {

using spu_fn_index::entries;
using spu_fn_index::heads;
using spu_fn_index::links;
uint32_t g_fn_count = 0;
// Number of the last entry in each chain, valid only where the bucket's head is not 0. It lets an
// append skip the walk and still keep registration order.
uint32_t g_bucket_tail[SPU_FN_HASH_BUCKETS];
int32_t g_current_image = 0;
bool g_full_reported = false;

// Dispatches where the serving entry's image differs from the one asked for. A record is read
// only once its `ready` is set; two threads may log the same triple, which costs a line.
struct CrossImageRecord {
    std::atomic<uint32_t> ls_addr;
    std::atomic<int32_t> requested;
    std::atomic<int32_t> served;
    std::atomic<int> ready;
};
CrossImageRecord g_cross[SPU_CROSS_IMAGE_LOG_MAX];
std::atomic<uint32_t> g_cross_claimed{0};

SpuOverlayRegion g_regions[SPU_OVERLAY_REGION_MAX];
std::atomic<int32_t> g_region_count{0};

SpuImageEntry g_images[SPU_IMG_REGISTRY_MAX];
uint32_t g_image_count = 0;

bool cross_image_known(uint32_t a, int32_t b, int32_t c) {
    uint32_t n = g_cross_claimed.load(std::memory_order_acquire);
    // The counter can pass the table's size: with 63 claimed, two threads may both see room and
    // raise it to 65.
    if (n > SPU_CROSS_IMAGE_LOG_MAX) n = SPU_CROSS_IMAGE_LOG_MAX;
    for (uint32_t i = 0; i < n; i++) {
        const CrossImageRecord& r = g_cross[i];
        // Acquire pairs with the release store of `ready` in spu_note_cross_image, so the relaxed
        // loads after it see the whole triple.
        if (r.ready.load(std::memory_order_acquire) && r.ls_addr.load(std::memory_order_relaxed) == a &&
            r.requested.load(std::memory_order_relaxed) == b && r.served.load(std::memory_order_relaxed) == c)
            return true;
    }
    return false;
}

} // namespace

void spu_note_cross_image(uint32_t a, int32_t b, int32_t c) {
    if (cross_image_known(a, b, c)) return;
    if (g_cross_claimed.load(std::memory_order_relaxed) < SPU_CROSS_IMAGE_LOG_MAX) {
        uint32_t i = g_cross_claimed.fetch_add(1, std::memory_order_acq_rel);
        if (i < SPU_CROSS_IMAGE_LOG_MAX) {
            g_cross[i].ls_addr.store(a, std::memory_order_relaxed);
            g_cross[i].requested.store(b, std::memory_order_relaxed);
            g_cross[i].served.store(c, std::memory_order_relaxed);
            g_cross[i].ready.store(1, std::memory_order_release);
        }
    }
    std::fprintf(stderr,
                 "[spu] CROSS-IMAGE dispatch: LS 0x%05X requested by image %d, served by image %d's function "
                 "(id-0 wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG "
                 "program -- see issue #59.\n",
                 a, b, c);
}

namespace {

// The first entry at exactly `ls_addr`, or null.
const SpuFnEntry* first_at(uint32_t ls_addr) {
    for (uint32_t e = heads[spu_fn_bucket(ls_addr)]; e; e = links[e - 1])
        if (entries[e - 1].ls_addr == ls_addr) return &entries[e - 1];
    return nullptr;
}

} // namespace

void spu_begin_image(int32_t image_id) { g_current_image = image_id; }

void spu_register_function(uint32_t ls_addr, SpuLiftedFn fn) {
    if (g_fn_count >= SPU_FN_REGISTRY_MAX) {
        if (!g_full_reported) {
            g_full_reported = true;
            std::fprintf(stderr,
                         "[spu] FATAL: SPU function registry full at %u entries (SPU_FN_REGISTRY_MAX=%u) -- image %d "
                         "function 0x%05X and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n",
                         g_fn_count, SPU_FN_REGISTRY_MAX, g_current_image, ls_addr);
            std::fflush(stderr);
        }
        return;
    }
    // Array positions count from 0 and entry numbers from 1: the first function goes to entries[0]
    // as number 1, and a second one in its bucket goes to entries[1] and sets links[0] to 2.
    entries[g_fn_count] = {ls_addr, fn, g_current_image};
    links[g_fn_count] = 0;
    uint32_t number = ++g_fn_count;
    uint32_t b = spu_fn_bucket(ls_addr);
    if (heads[b] == 0)
        heads[b] = number;
    else
        links[g_bucket_tail[b] - 1] = number;
    g_bucket_tail[b] = number;
}

SpuLiftedFn spu_lookup(uint32_t a, int32_t b) { return spu_lookup_inline(a, b); }

uint32_t spu_fn_registry_count() { return g_fn_count; }

int spu_fn_registry_entry(uint32_t index, SpuLiftedFn* fn, uint32_t* ls_addr) {
    if (index >= g_fn_count) return 0;
    if (fn) *fn = entries[index].fn;
    if (ls_addr) *ls_addr = entries[index].ls_addr;
    return 1;
}

int32_t spu_fn_image_of(uint32_t ls_addr) {
    const SpuFnEntry* f = first_at(ls_addr);
    return f ? f->image_id : -1;
}

int spu_fn_registered_at(uint32_t ls_addr) {
    const SpuFnEntry* f = first_at(ls_addr);
    return f && f->image_id >= 0;
}

void spu_overlay_register_region_at(uint32_t source_ea, uint32_t ls_base, uint32_t size, int32_t image_id) {
    // Added in 64 bits, since a base of 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits
    // and pass.
    if (uint64_t{ls_base} + size > SPU_LS_SIZE) return;
    int32_t n = g_region_count.load(std::memory_order_relaxed);
    if (size >= 1 && n < SPU_OVERLAY_REGION_MAX) {
        SpuOverlayRegion& r = g_regions[n];
        r.source_ea = source_ea;
        r.image_id = image_id;
        r.signature_valid = 0;
        r.size = size;
        g_region_count.store(++n, std::memory_order_release);
    }
    if (n > 0 && g_regions[n - 1].source_ea == source_ea && g_regions[n - 1].image_id == image_id)
        g_regions[n - 1].ls_base = ls_base;
}

int32_t spu_overlay_region_count() { return g_region_count.load(std::memory_order_acquire); }
const SpuOverlayRegion* spu_overlay_region(int32_t index) {
    return index >= 0 && index < spu_overlay_region_count() ? &g_regions[index] : nullptr;
}

void spu_workload_register_img(uint64_t fingerprint, SpuLiftedFn entry, int32_t image_id, const char* name) {
    // Null entries are refused, so a null from spu_img_registry_find can only mean a miss.
    if (!entry) return;
    for (uint32_t i = 0; i < g_image_count; i++) {
        // A known fingerprint is overwritten in place, so the newest registration wins, the count
        // stays and a full table still accepts it.
        if (g_images[i].fingerprint == fingerprint) {
            g_images[i] = {fingerprint, entry, image_id, name};
            return;
        }
    }
    if (g_image_count >= SPU_IMG_REGISTRY_MAX) {
        std::fprintf(stderr, "[spu_workload] registry full (%u); dropping '%s'\n", SPU_IMG_REGISTRY_MAX,
                     name ? name : "?");
        return;
    }
    g_images[g_image_count++] = {fingerprint, entry, image_id, name};
}

SpuLiftedFn spu_img_registry_find(uint64_t fingerprint, int32_t* image_id) {
    for (uint32_t i = 0; i < g_image_count; i++) {
        if (g_images[i].fingerprint == fingerprint) {
            if (image_id) *image_id = g_images[i].image_id;
            return g_images[i].entry;
        }
    }
    if (image_id) *image_id = 0;
    return nullptr;
}

uint32_t spu_img_registry_count() { return g_image_count; }

int spu_code_span_of(const SpuContext* ctx, uint32_t t) {
    for (int i = 0; i < 4; i++) {
        const SpuCodeSpan& s = ctx->code_spans[i];
        // A target below the base wraps to a huge unsigned value, so one comparison tests both
        // ends. With base 0x3000 and size 0x1000, 0x3FFC gives 0xFFC and is inside; 0x2FFC gives
        // 0xFFFFFFFC and is not. Where spans overlap, the lowest index wins.
        if (s.span_image_id != 0 && t - s.ls_base < s.size) return i;
    }
    return -1;
}

SpuLiftedFn spu_lookup_span_images(const SpuContext* ctx, uint32_t t) {
    for (const SpuCodeSpan& s : ctx->code_spans) {
        // Image 0 marks a free span and must be skipped: a lookup for image 0 accepts the first
        // function at the address, whatever its image.
        if (s.span_image_id == 0) continue;
        if (SpuLiftedFn f = spu_lookup(t, s.span_image_id)) return f;
    }
    return nullptr;
}

SpuLiftedFn spu_resolve_with_spans(const SpuContext* ctx, uint32_t t, int32_t job_image) {
    SpuLiftedFn f = nullptr;
    int span = spu_code_span_of(ctx, t);
    if (span >= 0) {
        f = spu_lookup(t, ctx->code_spans[span].span_image_id);
    } else {
        if (job_image != 0) f = spu_lookup(t, job_image);
        if (!f) f = spu_lookup(t, ctx->image_id);
    }
    // A miss inside a span still goes on to the other spans' images, unlike in spu_resolve_lifted.
    // With job image 7, context image 3 and one span of image 5 elsewhere, a target is tried under
    // 7, then 3, then 5.
    return f ? f : spu_lookup_span_images(ctx, t);
}

SpuLiftedFn spu_resolve_lifted(const SpuContext* ctx, uint32_t ls_addr) {
    if (!ctx) return spu_lookup(ls_addr, 0);
    int span = spu_code_span_of(ctx, ls_addr);
    // Returned even when null: falling through would let another image's code answer for an
    // address inside this span.
    if (span >= 0) return spu_lookup(ls_addr, ctx->code_spans[span].span_image_id);
    SpuLiftedFn f = spu_lookup(ls_addr, ctx->image_id);
    return f ? f : spu_lookup_span_images(ctx, ls_addr);
}
