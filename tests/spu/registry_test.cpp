/*
 * Checks the word FIFO and the tables that map translated SPU code: functions by image and
 * local-store address, whole images by fingerprint, and overlay regions by guest address.
 * Functions are registered under an image and then looked up, where the requesting image decides
 * between an exact match, a wildcard and a reported crossing. These tables keep their contents for
 * the life of the process, so tests use image ids or addresses of their own and compare counts
 * against a starting value. Tests that fill a table run isolated.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "spu/fingerprint.h"
#include "spu/registry.h"
#include "spu/word_fifo.h"
#include "spu_test_support.h"

namespace {

// The tests compare function pointers to see which registration answered. The different bodies
// keep a linker that folds identical functions from giving two of them one address.
uint64_t fn_a(SpuContext*) { return 0xA; }
uint64_t fn_b(SpuContext*) { return 0xB; }
uint64_t fn_c(SpuContext*) { return 0xC; }

// Registrations and once-per-triple reports last for the process: a repeated test uses new
// addresses each time it runs.
uint32_t fresh(uint32_t base) {
    // The counter is shared by all callers: if the first call is fresh(0x1000), it gives 0x1000,
    // and a following fresh(0x1100) gives 0x101100.
    static uint32_t runs = 0;
    return base + 0x100000 * runs++;
}

TEST(SpuWordFifo, HoldsSixtyFourWordsInOrderAndDropsTheRest) {
    SpuWordFifo q{};
    for (uint32_t i = 0; i < SPU_FIFO_DEPTH; i++) EXPECT_TRUE(spu_fifo_push(&q, 100 + i));
    EXPECT_FALSE(spu_fifo_push(&q, 999));  // the 65th
    EXPECT_EQ(spu_fifo_count(&q), 64u);
    for (uint32_t i = 0; i < SPU_FIFO_DEPTH; i++) EXPECT_EQ(spu_fifo_pop(&q), 100 + i);
    EXPECT_EQ(spu_fifo_count(&q), 0u);
    // Empty: the last front word again, and nothing changes.
    EXPECT_EQ(spu_fifo_pop(&q), 163u);
    EXPECT_EQ(spu_fifo_count(&q), 0u);
    // The full push and the empty pop must release the lock too, or the next call would hang.
    EXPECT_EQ(q.lock, 0u);
}

TEST(SpuWordFifo, WrapsAroundTheRing) {
    SpuWordFifo q{};
    // 192 rounds of two words pass 384 words through 64 places, so the ring wraps six times. The
    // head stays below 64, so it is kept as a wrapped index and not as a running total.
    for (uint32_t round = 0; round < 3 * SPU_FIFO_DEPTH; round++) {
        spu_fifo_push(&q, round);
        spu_fifo_push(&q, round + 1000);
        EXPECT_EQ(spu_fifo_pop(&q), round);
        EXPECT_EQ(spu_fifo_pop(&q), round + 1000);
    }
    EXPECT_LT(q.head, 64u);
}

TEST(SpuRegistry, ImagesSharingAnAddressEachFindTheirOwn) {
    const uint32_t kAddr = fresh(0x1000);
    test_register(102, kAddr, fn_a);
    test_register(103, kAddr, fn_b);
    std::string log = stderr_of([&] {
        EXPECT_EQ(spu_lookup(kAddr, 102), fn_a);
        EXPECT_EQ(spu_lookup(kAddr, 103), fn_b);
        // Image 104 has nothing at this address. A nonzero image does not borrow another image's
        // function, and the miss prints nothing.
        EXPECT_EQ(spu_lookup(kAddr, 104), nullptr);
        EXPECT_EQ(spu_lookup(kAddr + 4, 102), nullptr);  // never registered
    });
    EXPECT_EQ(log, "");
    // Without an image the first registration answers, and says it crossed images, once.
    log = stderr_of([&] {
        EXPECT_EQ(spu_lookup(kAddr, 0), fn_a);
        EXPECT_EQ(spu_lookup(kAddr, 0), fn_a);
    });
    char line[96];
    std::snprintf(line, sizeof line, "[spu] CROSS-IMAGE dispatch: LS 0x%05X requested by image 0, served by image 102's",
                  kAddr);
    EXPECT_EQ(count_lines_with(log, line), 1) << log;
}

TEST(SpuRegistry, AWildcardServesEveryImageWithOneLinePerTriple) {
    const uint32_t kAddr = fresh(0x1100);
    test_register(0, kAddr, fn_c);
    std::string log = stderr_of([&] {
        // Six crossing lookups come from two images, so two lines are expected: the report is held
        // back by requester, address and server, not by call.
        for (int round = 0; round < 3; round++) {
            EXPECT_EQ(spu_lookup(kAddr, 105), fn_c);
            EXPECT_EQ(spu_lookup(kAddr, 106), fn_c);
        }
        EXPECT_EQ(spu_lookup(kAddr, 0), fn_c);  // the wildcard's own id: not crossed
    });
    EXPECT_EQ(count_lines_with(log, "CROSS-IMAGE"), 2) << log;
    EXPECT_EQ(count_lines_with(log, "requested by image 105, served by image 0's"), 1);
    EXPECT_EQ(count_lines_with(log, "requested by image 106, served by image 0's"), 1);
}

TEST(SpuRegistry, DuplicateRegistrationsKeepTheFirst) {
    test_register(107, 0x1200, fn_a);
    // The second registration for the same image and address is ignored, so fn_a keeps answering.
    test_register(107, 0x1200, fn_b);
    EXPECT_EQ(spu_lookup(0x1200, 107), fn_a);
    EXPECT_EQ(spu_fn_image_of(0x1200), 107);
    EXPECT_EQ(spu_fn_image_of(0x1204), -1);
    EXPECT_EQ(spu_fn_registered_at(0x1200), 1);
    test_register(-5, 0x1300, fn_a);
    EXPECT_EQ(spu_fn_registered_at(0x1300), 0);  // a negative image is no translated code
    EXPECT_EQ(spu_fn_registered_at(0x1304), 0);
}

TEST(SpuRegistry, EntriesAreListedInRegistrationOrder) {
    // The count before the registration is also the index the new entry will get.
    uint32_t before = spu_fn_registry_count();
    test_register(108, 0x3A000, fn_b);
    ASSERT_EQ(spu_fn_registry_count(), before + 1);
    SpuLiftedFn fn = nullptr;
    uint32_t at = 0;
    EXPECT_EQ(spu_fn_registry_entry(before, &fn, &at), 1);
    EXPECT_EQ(fn, fn_b);
    EXPECT_EQ(at, 0x3A000u);
    // Either output may be null when the caller needs just the result.
    EXPECT_EQ(spu_fn_registry_entry(before, nullptr, nullptr), 1);
    EXPECT_EQ(spu_fn_registry_entry(before + 1, &fn, &at), 0);
}

TEST(SpuRegistry, AddressesThatShareABucketStayApart) {
    // Addresses 0x20000 words apart fall into one bucket.
    uint32_t a = 0x00400, b = a + 4 * SPU_FN_HASH_BUCKETS;
    // Here a is 0x400 and b is 0x80400. If the hash changed and parted them, the lookups below
    // would pass without testing a shared bucket, so the test stops here instead.
    ASSERT_EQ(spu_fn_bucket(a), spu_fn_bucket(b));
    test_register(109, a, fn_a);
    test_register(109, b, fn_b);
    EXPECT_EQ(spu_lookup(a, 109), fn_a);
    EXPECT_EQ(spu_lookup(b, 109), fn_b);
}

TEST(SpuRegistry, InterpreterResolutionPrefersTheSpanThatHoldsTheTarget) {
    test_register(110, 0x5000, fn_a);
    test_register(111, 0x5000, fn_b);
    test_register(111, 0x6000, fn_c);
    TestSpu spu(110);
    EXPECT_EQ(spu_resolve_lifted(spu.get(), 0x5000), fn_a);
    // Image 110 has nothing at 0x6000 and no span names image 111 yet, so its function there stays
    // out of reach.
    EXPECT_EQ(spu_resolve_lifted(spu.get(), 0x6000), nullptr);
    // The span covers 0x9000..0x9100 and not the target, so it serves as a fallback: the context's
    // own image 110 is tried first, then the span's image 111.
    spu->code_spans[2] = {0x9000, 0x100, 0, 111};
    EXPECT_EQ(spu_resolve_lifted(spu.get(), 0x6000), fn_c);  // through the span images afterwards
    // Now the span holds 0x5000, and its image 111 wins over the context's own 110, which has fn_a
    // there.
    spu->code_spans[2] = {0x5000, 0x100, 0, 111};
    EXPECT_EQ(spu_resolve_lifted(spu.get(), 0x5000), fn_b);
    spu->code_spans[2] = {0x6000, 0x100, 0, 110};  // inside a span its image alone answers
    EXPECT_EQ(spu_resolve_lifted(spu.get(), 0x6000), nullptr);
    // Without a context there is no image to match, and the registration at that address answers.
    EXPECT_EQ(spu_resolve_lifted(nullptr, 0x6000), fn_c);
}

TEST(SpuImageRegistry, FindsByFingerprintAndReplacesInPlace) {
    uint32_t before = spu_img_registry_count();
    // Calls to fresh are 0x100000 apart, so print + 1 cannot meet a fingerprint from another run
    // of this test.
    const uint64_t print = fresh(0x1111), absent = print + 1;
    spu_workload_register_img(print, fn_a, 112, "first");
    spu_workload_register_img(absent, nullptr, 113, "ignored");
    EXPECT_EQ(spu_img_registry_count(), before + 1);
    // Unlike the function table, which keeps the first entry, this one takes the new function and
    // image for a known fingerprint, and the count stays the same.
    spu_workload_register_img(print, fn_b, 114, "again");
    EXPECT_EQ(spu_img_registry_count(), before + 1);
    int32_t image = -1;
    EXPECT_EQ(spu_img_registry_find(print, &image), fn_b);
    EXPECT_EQ(image, 114);
    EXPECT_EQ(spu_img_registry_find(absent, &image), nullptr);
    // A miss overwrites the output with 0, so the 114 from the earlier hit does not linger.
    EXPECT_EQ(image, 0);
}

TEST(SpuRegistry, FullTablesDropRegistrationsAndSaySo) {
    RUN_ISOLATED(({}), [] {
        spu_begin_image(6);
        // Image 6 takes each entry, at addresses 0 to 0xFFFFC, so image 7 finds no room even for
        // addresses image 6 already has.
        for (uint32_t i = 0; i < SPU_FN_REGISTRY_MAX; i++) spu_register_function(4 * i, fn_a);
        spu_begin_image(7);
        std::string log = stderr_of([] {
            spu_register_function(0x40, fn_b);
            spu_register_function(0x44, fn_b);
        });
        // Comparing the whole log shows that the second dropped function, 0x44, adds no line. The
        // image table below differs: it prints one line for each drop and '?' for a null name.
        ISO_CHECK(log == "[spu] FATAL: SPU function registry full at 262144 entries (SPU_FN_REGISTRY_MAX=262144) -- "
                         "image 7 function 0x00040 and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n");
        ISO_CHECK(spu_fn_registry_count() == SPU_FN_REGISTRY_MAX);
        ISO_CHECK(spu_lookup(0x40, 7) == nullptr);  // dropped
        ISO_CHECK(spu_lookup(0x40, 6) == fn_a);

        for (uint32_t i = 0; i < SPU_IMG_REGISTRY_MAX; i++) spu_workload_register_img(i, fn_a, 1, "x");
        log = stderr_of([] {
            spu_workload_register_img(0xF00D, fn_a, 1, "late");
            spu_workload_register_img(0xF00E, fn_a, 1, nullptr);
        });
        ISO_CHECK(log == "[spu_workload] registry full (256); dropping 'late'\n"
                         "[spu_workload] registry full (256); dropping '?'\n");
        ISO_CHECK(spu_img_registry_find(0xF00D, nullptr) == nullptr);
        return true;
    });
}

TEST(SpuOverlayRegions, RecordRegionsThatFitTheLocalStore) {
    struct Case {
        uint32_t ea, base, size;
        int32_t image;
        bool appended;
    };
    // A region fits when base + size is at most 0x40000, and the sum must be formed in more than
    // 32 bits: 0x10 + 0xFFFFFFF8 would wrap to 8 and seem to fit.
    const Case cases[] = {
        {0x30000000, 0x4000, 0x1000, 120, true},
        {0x30001000, 0x3F000, 0x1000, 121, true},   // ends exactly at the top
        {0x30002000, 0x3F000, 0x1001, 122, false},  // one byte past it
        {0x30003000, 0xFFFFF000, 0x2000, 123, false},  // the sum wraps to 0x1000 in 32 bits
        {0x30004000, 0x10, 0xFFFFFFF8, 124, false},
        {0x30005000, 0, 0, 125, false},             // size 0 records nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        int32_t before = spu_overlay_region_count();
        spu_overlay_register_region_at(c.ea, c.base, c.size, c.image);
        ASSERT_EQ(spu_overlay_region_count(), before + (c.appended ? 1 : 0));
        if (!c.appended) continue;
        const SpuOverlayRegion* r = spu_overlay_region(before);
        EXPECT_EQ(r->source_ea, c.ea);
        EXPECT_EQ(r->ls_base, c.base);
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->image_id, c.image);
        EXPECT_EQ(r->signature_valid, 0u);
    }
    // Size 0 for the last region's guest address and image moves its base only.
    int32_t n = spu_overlay_region_count();
    // The address and image match the last region appended above, 121, so this moves it. The size
    // 0 row for 125 matched nothing and was dropped.
    spu_overlay_register_region_at(0x30001000, 0x8000, 0, 121);
    EXPECT_EQ(spu_overlay_region_count(), n);
    EXPECT_EQ(spu_overlay_region(n - 1)->ls_base, 0x8000u);
    EXPECT_EQ(spu_overlay_region(n - 1)->size, 0x1000u);
    EXPECT_EQ(spu_overlay_region(n), nullptr);
    EXPECT_EQ(spu_overlay_region(-1), nullptr);
}

TEST(SpuOverlayRegions, StopAtTheTableSize) {
    RUN_ISOLATED(({}), [] {
        // Each region's address encodes its index, so the check on the last slot shows that the
        // five extra calls did not overwrite it.
        for (int i = 0; i < SPU_OVERLAY_REGION_MAX + 5; i++) spu_overlay_register_region_at(0x100u * i, 0, 0x100, 1);
        ISO_CHECK(spu_overlay_region_count() == SPU_OVERLAY_REGION_MAX);
        ISO_CHECK(spu_overlay_region(SPU_OVERLAY_REGION_MAX - 1)->source_ea == 0x100u * (SPU_OVERLAY_REGION_MAX - 1));
        return true;
    });
}

TEST(SpuFingerprint, IsFnv1aFromTheSystemsOwnBasis) {
    struct Vector {
        const char* text;
        uint64_t standard;  // 64-bit FNV-1a from the standard offset basis
    };
    const Vector vectors[] = {
        {"", 0xCBF29CE484222325ull},
        {"a", 0xAF63DC4C8601EC8Cull},
        {"foobar", 0x85944171F73967E8ull},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(spu_fnv1a64(v.text, std::strlen(v.text), 0xCBF29CE484222325ull), v.standard) << v.text;
    // With no bytes to mix in, the basis comes back unchanged, and a null pointer is accepted for
    // length 0.
    EXPECT_EQ(spu_image_fingerprint(nullptr, 0), SPU_FINGERPRINT_BASIS);
    EXPECT_NE(SPU_FINGERPRINT_BASIS, 0xCBF29CE484222325ull);
    const uint8_t one = 'a';
    // One FNV-1a step: the byte is XORed in first and the result multiplied by the prime, modulo
    // 2^64.
    EXPECT_EQ(spu_image_fingerprint(&one, 1), (SPU_FINGERPRINT_BASIS ^ 'a') * SPU_FINGERPRINT_PRIME);
}

} // namespace
