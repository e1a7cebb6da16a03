/*
 * After a GET has written local store, decides which translated images still match the bytes
 * there. Spans the transfer overlapped are dropped first unless their bytes still agree with their
 * source, then the registered regions are searched in order and at most one is entered in the
 * context's span table. Evicting first frees slots that the newly loaded region can take. Both
 * steps compare local store with guest memory, so they must run after the bytes have arrived.
 */
#include "spu/code_spans.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "spu/mfc.h"
#include "spu/mfc_diag.h"
#include "spu/registry.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kCompareChunk = 256;
constexpr uint32_t kMinOverlap = 128;
constexpr int kEvictReportsMax = 12;
constexpr int kResidentReportsMax = 4;

std::atomic<int> g_evict_reports{0};
std::atomic<int> g_resident_reports{0};

bool guest_all_zero(uint32_t ea, uint32_t n) {
    static const uint8_t zeros[kCompareChunk] = {};
    // The last chunk may be short: 600 bytes compare as 256, 256 and 88.
    for (uint32_t done = 0; done < n; done += kCompareChunk)
        if (!mfc_guest_equal(vm_base + ea + done, zeros, std::min(kCompareChunk, n - done))) return false;
    return true;
}

bool guest_equal(uint32_t ea, const uint8_t* bytes, uint32_t n) {
    for (uint32_t done = 0; done < n; done += kCompareChunk)
        if (!mfc_guest_equal(vm_base + ea + done, bytes + done, std::min(kCompareChunk, n - done))) return false;
    return true;
}

bool bytes_all_zero(const uint8_t* p, uint32_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// A span's guest bytes are compared only where they lie in the guest space.
bool in_guest(uint32_t ea, uint32_t n) { return uint64_t{ea} + n <= uint64_t{1} << 32; }

void evict_changed(SpuContext* ctx, uint32_t ea, uint32_t j, uint32_t k) {
    for (SpuCodeSpan& s : ctx->code_spans) {
        if (s.span_image_id == 0) continue;
        uint32_t m = s.ls_base, end = s.ls_base + s.size;
        if (!(j < end && m < k)) continue;
        // With a span at LS 0x3000 from source 0x10000, a GET of 0x10100 to 0x3100 keeps it, since
        // both offsets are 0x100. A GET that begins below the span goes to the byte comparison
        // instead.
        if (j >= m && ea == j + s.source_ea - m) continue;  // reloaded from its own source
        uint32_t lo = std::max(j, m), hi = std::min(k, end);
        uint32_t src = s.source_ea + (lo - m);
        // An all-zero source keeps the span even where the local store now differs from it.
        if (in_guest(src, hi - lo) && mfc_granule_ready(src) && mfc_granule_ready(src + (hi - lo) - 1) &&
            (guest_all_zero(src, hi - lo) || guest_equal(src, ctx->ls + lo, hi - lo)))
            continue;
        int32_t evicted = s.span_image_id;
        s.span_image_id = 0;
        if (g_evict_reports.fetch_add(1, std::memory_order_relaxed) < kEvictReportsMax)
            std::fprintf(stderr, "[spu-ovl] img=%d code span image %d evicted by GET ea=0x%08X -> LS 0x%05X size=%u\n",
                         ctx->image_id, evicted, ea, j, k - j);
    }
}

bool already_resident(const SpuContext* ctx, const SpuOverlayRegion& r) {
    for (const SpuCodeSpan& s : ctx->code_spans)
        if (s.span_image_id == r.image_id && s.ls_base == r.ls_base) return true;
    return false;
}

bool located_match(const SpuContext* ctx, const SpuOverlayRegion& r, uint32_t j, uint32_t k) {
    uint32_t l = r.ls_base, end = r.ls_base + r.size;
    if (!(j < end && l < k)) return false;
    uint32_t lo = std::max(j, l), hi = std::min(k, end), n = hi - lo;
    // An overlap under 128 bytes counts only when it is the whole GET: a 64-byte GET inside the
    // region may match, 64 bytes clipped from a larger one do not.
    if (n < kMinOverlap && n != k - j) return false;
    uint32_t src = r.source_ea + (lo - l);
    if (!in_guest(src, n) || !mfc_granule_ready(src) || !mfc_granule_ready(src + n - 1)) return false;
    // Zeros are no evidence of a load, as they would match a blank stretch of any source.
    return guest_equal(src, ctx->ls + lo, n) && !bytes_all_zero(ctx->ls + lo, n) && !already_resident(ctx, r);
}

void make_resident(SpuContext* ctx, uint32_t ls_start, uint32_t size, uint32_t source, int32_t image) {
    if (uint64_t{ls_start} + size > SPU_LS_SIZE) return;
    for (uint32_t slot = 0; slot < SPU_CODE_SPANS; slot++) {
        SpuCodeSpan& s = ctx->code_spans[slot];
        // Takes the first slot that is empty or already starts at this address.
        if (s.span_image_id != 0 && s.ls_base != ls_start) continue;
        s = SpuCodeSpan{ls_start, size, source, image};
        if (g_resident_reports.fetch_add(1, std::memory_order_relaxed) < kResidentReportsMax)
            std::fprintf(stderr,
                         "[spu-ovl] img=%d code span src=0x%08X -> LS 0x%05X+0x%X resident as image %d (slot %u)\n",
                         ctx->image_id, source, ls_start, size, image, slot);
        return;
    }
    std::fprintf(stderr, "[spu-ovl] no free resident code span for image %d\n", image);
}

} // namespace

void spu_get_postprocess(SpuContext* ctx, uint32_t ea, const uint8_t* ls_dst, uint32_t size) {
    uint32_t j = static_cast<uint32_t>(ls_dst - ctx->ls), k = j + size;
    mfc_diag_get_post(ctx, ea, j, size);
    evict_changed(ctx, ea, j, k);
    int32_t regions = spu_overlay_region_count();
    for (int32_t i = 0; i < regions; i++) {
        const SpuOverlayRegion& r = *spu_overlay_region(i);
        // A region with base 0 is recognised by its source address alone and takes the GET's
        // destination as its base. The span covers the whole registered size even if this GET
        // brought less.
        if (r.ls_base == 0) {
            if (ea != r.source_ea) continue;
            make_resident(ctx, j, r.size, ea, r.image_id);
            return;
        }
        if (!located_match(ctx, r, j, k)) continue;
        make_resident(ctx, r.ls_base, r.size, r.source_ea, r.image_id);
        return;
    }
}
