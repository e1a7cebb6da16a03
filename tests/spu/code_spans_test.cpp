/*
 * Checks how DMA GETs into local store keep an SPU's table of resident code spans up to date. The
 * regions are registered once and shared by the tests; each case then runs GETs on a fresh context
 * and compares the table slot by slot. A GET can install the region whose bytes it brought in, and
 * can evict a span when it overwrites it with different bytes. Cases that alter a region's source
 * bytes restore them, because guest memory outlives the case.
 */
#include <cstring>
#include <functional>

#include "spu/code_spans.h"
#include "spu/mfc.h"
#include "spu/registry.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"

namespace {

// Guest code bodies that regions name, one granule of their own.
constexpr uint32_t kBodies = 0x10600000;
constexpr uint32_t kLocated = kBodies;            // a region tied to LS 0x8000, 0x400 bytes
constexpr uint32_t kLocatedB = kBodies + 0x1000;  // another body for LS 0x8000
constexpr uint32_t kFloating = kBodies + 0x2000;  // a region loaded wherever its GET puts it
constexpr uint32_t kZeros = kBodies + 0x3000;     // a span source that reads zero
constexpr uint32_t kOther = kBodies + 0x4000;     // bytes that belong to no region
constexpr int32_t kImgLocated = 9101, kImgLocatedB = 9102, kImgFloating = 9103;

// Bodies with different seeds differ at equal offsets: byte 2 is 8 for seed 1 and 9 for seed 2.
// The pattern repeats every 256 bytes, so this also holds between offsets 0 and 0x200.
void fill(uint32_t ea, uint32_t n, uint8_t seed) {
    for (uint32_t i = 0; i < n; i++) vm_base[ea + i] = static_cast<uint8_t>(seed + i * 3 + 1);
}

void register_regions() {
    // The static initializer runs once per process, so the regions are registered a single time
    // however many tests call this.
    static bool done = [] {
        test_guest_memory();
        fill(kLocated, 0x400, 1);
        fill(kLocatedB, 0x400, 2);
        fill(kFloating, 0x200, 3);
        fill(kOther, 0x1000, 4);
        spu_overlay_register_region_at(kLocated, 0x8000, 0x400, kImgLocated);
        spu_overlay_register_region_at(kLocatedB, 0x8000, 0x400, kImgLocatedB);
        spu_overlay_register_region_at(kFloating, 0, 0x200, kImgFloating);
        return true;
    }();
    ASSERT_TRUE(done);
}

int get(SpuContext* c, uint32_t lsa, uint32_t ea, uint32_t size) { return mfc_dma_transfer(c, lsa, ea, size, MFC_GET); }

struct SpanRow {
    const char* name;
    std::function<void(SpuContext*)> gets;
    // One entry per slot, in order. An image id of 0 means the slot must be free.
    SpuCodeSpan expect[SPU_CODE_SPANS];
};

const SpuCodeSpan kFree{0, 0, 0, 0};
const SpuCodeSpan kLocatedSpan{0x8000, 0x400, kLocated, kImgLocated};

const SpanRow kSpanRows[] = {
    {"a GET of a located region's bytes makes it resident", [](SpuContext* c) { get(c, 0x8000, kLocated, 0x400); },
     {kLocatedSpan, kFree, kFree, kFree}},
    {"a 64-byte GET wholly inside a located region matches",
     [](SpuContext* c) { get(c, 0x8100, kLocated + 0x100, 64); }, {kLocatedSpan, kFree, kFree, kFree}},
    {"64 bytes over a region's edge do not match",
     [](SpuContext* c) {
         // The transfer starts 0x40 below 0x8000, so its second half puts the region's true first
         // bytes at the region's own address. It still must not match, because the 64 bytes in
         // front lie outside the region.
         std::memcpy(vm_base + kOther + 0x7C0 + 0x40, vm_base + kLocated, 0x40);  // the region's first bytes
         get(c, 0x7FC0, kOther + 0x7C0, 0x80);
     },
     {kFree, kFree, kFree, kFree}},
    {"a region with no LS address is resident where its GET put it",
     [](SpuContext* c) { get(c, 0x12000, kFloating, 0x200); },
     {{0x12000, 0x200, kFloating, kImgFloating}, kFree, kFree, kFree}},
    {"two regions loaded at one LS start leave the later in one slot",
     [](SpuContext* c) {
         get(c, 0x8000, kLocated, 0x400);
         get(c, 0x8000, kLocatedB, 0x400);
     },
     {{0x8000, 0x400, kLocatedB, kImgLocatedB}, kFree, kFree, kFree}},
    {"a GET of other bytes over a span evicts it",
     [](SpuContext* c) {
         get(c, 0x8000, kLocated, 0x400);
         get(c, 0x8200, kOther, 0x100);
     },
     {{0x8000, 0x400, kLocated, 0}, kFree, kFree, kFree}},
    {"a GET of the span's own bytes from elsewhere keeps it",
     [](SpuContext* c) {
         get(c, 0x8000, kLocated, 0x400);
         // Copies the bytes that belong at span offset 0x200, so the GET brings identical content
         // from a different address. The span is judged by content here.
         std::memcpy(vm_base + kOther + 0x800, vm_base + kLocated + 0x200, 0x80);
         get(c, 0x8200, kOther + 0x800, 0x80);
     },
     {kLocatedSpan, kFree, kFree, kFree}},
    {"a reload from the span's own source keeps it even after the source changed",
     [](SpuContext* c) {
         get(c, 0x12000, kFloating, 0x200);
         // The GET now brings a byte that differs from what local store holds. The span survives
         // because the data comes from its own source address. The second flip restores the region
         // for later rows.
         vm_base[kFloating + 0x10] ^= 0xFF;
         get(c, 0x12000, kFloating, 0x100);
         vm_base[kFloating + 0x10] ^= 0xFF;
     },
     {{0x12000, 0x200, kFloating, kImgFloating}, kFree, kFree, kFree}},
    {"a GET of zeros over a span whose source reads zero there keeps it",
     [](SpuContext* c) {
         // Placed by hand, since no region is registered for kZeros. That area is never filled, so
         // the bytes fetched from +0x400 equal the span's source although the address differs.
         c->code_spans[1] = SpuCodeSpan{0x20000, 0x100, kZeros, 77};
         get(c, 0x20000, kZeros + 0x400, 0x100);
     },
     {kFree, {0x20000, 0x100, kZeros, 77}, kFree, kFree}},
    {"a GET beside a span leaves it alone",
     [](SpuContext* c) {
         // The span ends at 0x20100, exactly where the GET begins, so an overlap test that
         // included the end address would evict it.
         c->code_spans[2] = SpuCodeSpan{0x20000, 0x100, kOther, 78};
         get(c, 0x20100, kOther + 0x100, 0x100);
     },
     {kFree, kFree, {0x20000, 0x100, kOther, 78}, kFree}},
};

TEST(CodeSpans, GetsEvictAndInstallSpans) {
    register_regions();
    for (const SpanRow& row : kSpanRows) {
        SCOPED_TRACE(row.name);
        TestSpu spu;
        row.gets(spu.get());
        for (int i = 0; i < SPU_CODE_SPANS; i++) {
            const SpuCodeSpan& s = spu->code_spans[i];
            const SpuCodeSpan& e = row.expect[i];
            EXPECT_EQ(s.span_image_id, e.span_image_id) << "slot " << i;
            // The other fields of a free slot are not checked: eviction clears the id and may
            // leave the rest behind.
            if (e.span_image_id == 0) continue;
            EXPECT_EQ(s.ls_base, e.ls_base) << "slot " << i;
            EXPECT_EQ(s.size, e.size) << "slot " << i;
            EXPECT_EQ(s.source_ea, e.source_ea) << "slot " << i;
        }
    }
}

TEST(CodeSpans, AFifthSpanIsRefusedAndChangesNothing) {
    register_regions();
    TestSpu spu;
    // Fills each slot with a span well away from 0x12000, so the GET below evicts none of them and
    // finds no room for its region.
    for (int i = 0; i < SPU_CODE_SPANS; i++) spu->code_spans[i] = SpuCodeSpan{0x30000u + 0x1000u * i, 0x100, kOther, 80 + i};
    std::string err = stderr_of([&] { get(spu.get(), 0x12000, kFloating, 0x200); });
    EXPECT_NE(err.find("[spu-ovl] no free resident code span for image 9103\n"), std::string::npos);
    for (int i = 0; i < SPU_CODE_SPANS; i++) EXPECT_EQ(spu->code_spans[i].span_image_id, 80 + i);
}

TEST(CodeSpans, AFloatingRegionThatWouldLeaveTheStoreIsNotResident) {
    register_regions();
    // The GET itself fits, ending at 0x40000, but the whole region would reach 0x40100. The
    // region's size decides, not the transfer's.
    TestSpu spu;
    get(spu.get(), 0x3FF00, kFloating, 0x100);  // the region is 0x200 bytes long
    EXPECT_FALSE(spu_has_code_spans(spu.get()));
}

} // namespace
