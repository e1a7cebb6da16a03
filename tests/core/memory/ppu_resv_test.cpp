#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "spu/coherency.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

// Registered contexts stay registered for the process, as the runtime's own do: static storage.
PpuContext g_contexts[32];

// A guest thread's side of a reservation pair: the load-and-reserve is the game library's own.
struct Ppu {
    PpuContext& ctx;
    // A context registered by an earlier run of a case is read by other threads' store-conditionals
    // already: its reservation word changes atomically only. The word and guest memory are plain
    // words of layouts shared with the game library, hence the compiler's atomic builtins.
    explicit Ppu(uint64_t tid) : ctx(g_contexts[tid % 32]) {
        ctx.tid = tid;
        __atomic_store_n(&ctx.reservation, PPU_NO_RESERVATION, __ATOMIC_RELAXED);
        ppu_resv_register_ctx(&ctx);
        ppu_set_current_context(&ctx);
    }
    // The context outlives the test in static storage, but stays current only while its test runs.
    ~Ppu() {
        if (ppu_current_context() == &ctx) ppu_set_current_context(nullptr);
    }
    // Whole-word loads and stores, as the translated code's own are: other threads' store-conditionals
    // race with them by design.
    uint32_t lwarx(uint32_t a) {
        __atomic_store_n(&ctx.reservation, uint64_t{a}, __ATOMIC_RELAXED);
        return __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t*>(vm_base + a), __ATOMIC_SEQ_CST));
    }
    uint64_t ldarx(uint32_t a) {
        __atomic_store_n(&ctx.reservation, uint64_t{a}, __ATOMIC_RELAXED);
        return __builtin_bswap64(__atomic_load_n(reinterpret_cast<uint64_t*>(vm_base + a), __ATOMIC_SEQ_CST));
    }
};

TEST(PpuResv, StoreConditionalNeedsTheReservation) {
    test_guest_memory();
    Ppu p(1);
    vm_write32(0x00700000, 5);
    EXPECT_EQ(ppu_stwcx32(0x00700000, 5, 6), 0); // none held
    EXPECT_EQ(vm_read32(0x00700000), 5u);
    uint32_t v = p.lwarx(0x00700000);
    EXPECT_EQ(ppu_stwcx32(0x00700000, v, v + 1), 1);
    EXPECT_EQ(vm_read32(0x00700000), 6u);
    EXPECT_EQ(p.ctx.reservation, PPU_NO_RESERVATION);
    EXPECT_EQ(ppu_stwcx32(0x00700000, 6, 7), 0); // used up
    v = p.lwarx(0x00700000);
    vm_write32(0x00700000, 9); // the value changed under it
    EXPECT_EQ(ppu_stwcx32(0x00700000, v, 10), 0);
    EXPECT_EQ(vm_read32(0x00700000), 9u);
}

TEST(PpuResv, AnotherThreadsStoreConditionalBreaksTheReservation) {
    test_guest_memory();
    vm_write32(0x00710000, 1);
    Ppu a(2);
    uint32_t seen = a.lwarx(0x00710000);
    std::thread([&] {
        Ppu b(3);
        uint32_t v = b.lwarx(0x00710000);
        EXPECT_EQ(ppu_stwcx32(0x00710000, v, 2), 1);
        v = b.lwarx(0x00710000);
        EXPECT_EQ(ppu_stwcx32(0x00710000, v, 1), 1); // back to what A loaded
    }).join();
    EXPECT_EQ(a.ctx.reservation, PPU_NO_RESERVATION);
    EXPECT_EQ(ppu_stwcx32(0x00710000, seen, 5), 0);
}

TEST(PpuResv, AHostStoreIntoANotedLineBreaksTheReservation) {
    test_guest_memory();
    Ppu p(4);
    uint32_t v = p.lwarx(0x00720000);
    ppu_resv_line_note(0x00720000);
    std::thread([] { hle_store_be32(0x00720040, 1); }).join(); // another word of the same line
    EXPECT_EQ(ppu_stwcx32(0x00720000, v, v + 1), 0);
    v = p.lwarx(0x00720000);
    ppu_resv_line_note(0x00720000);
    EXPECT_EQ(ppu_stwcx32(0x00720000, v, v + 1), 1);
    spu_coh_ppu_resv_release();
}

TEST(PpuResv, DoublewordStoreBreaksTheWordAboveToo) {
    test_guest_memory();
    Ppu a(5);
    Ppu b(7); // holds a reservation on the upper word
    b.ctx.reservation = 0x00020004;
    ppu_set_current_context(&a.ctx);
    uint64_t v = a.ldarx(0x00020000);
    EXPECT_EQ(ppu_stdcx64(0x00020000, v, 0x1122334455667788ull), 1);
    EXPECT_EQ(vm_read64(0x00020000), 0x1122334455667788ull);
    EXPECT_EQ(b.ctx.reservation, PPU_NO_RESERVATION);
}

TEST(PpuResv, OffSwitchComparesValuesOnly) {
    RUN_ISOLATED(({{"PPU_RESV_OFF", "1"}}), [] {
        Ppu p(8);
        vm_write32(0x00730000, 3);
        ISO_CHECK(ppu_stwcx32(0x00730000, 3, 4) == 1); // no reservation, same value: stored
        ISO_CHECK(ppu_stwcx32(0x00730000, 3, 5) == 0);
        return vm_read32(0x00730000) == 4;
    });
}

TEST(PpuResv, OnlyTheFirst128ContextsCanBeBroken) {
    RUN_ISOLATED(({{"PPU_RESV_STORE", "1"}}), [] {
        static PpuContext contexts[129];
        for (PpuContext& c : contexts)
            ppu_resv_register_ctx(&c);
        ppu_resv_register_ctx(&contexts[0]); // known already: keeps its place
        for (PpuContext& c : contexts)
            c.reservation = 0x00740000;
        hle_store_be32(0x00740000, 1); // breaks reservations through ppu_resv_invalidate
        ISO_CHECK(contexts[127].reservation == PPU_NO_RESERVATION);
        ISO_CHECK(contexts[128].reservation == 0x00740000);
        contexts[0].reservation = 0x00740000;
        hle_store_be16(0x00740000, 1); // the 16-bit store leaves reservations alone
        return contexts[0].reservation == 0x00740000;
    });
}

// Threads increment one counter through load-and-reserve and store-conditional loops, some with
// their reservations noted in the coherency tracking: the counter reaches the exact total.
TEST(PpuResv, AContendedCounterReachesTheExactTotal) {
    test_guest_memory();
    constexpr uint32_t kCounter = 0x00750000;
    constexpr int kThreads = 8, kIncrements = 20000;
    vm_write32(kCounter, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([i] {
            Ppu p(10 + i);
            for (int n = 0; n < kIncrements;) {
                uint32_t v = p.lwarx(kCounter);
                if (i % 2) ppu_resv_line_note(kCounter);
                if (ppu_stwcx32(kCounter, v, v + 1)) n++;
            }
            spu_coh_ppu_resv_release();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(vm_read32(kCounter), uint32_t{kThreads * kIncrements});
}

} // namespace
