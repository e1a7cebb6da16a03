#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spu/coherency.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

// A thread that takes a PPU reservation on a line and reports whether it still holds it.
struct Reserver {
    std::atomic<int> step{0};
    std::atomic<int> valid{-1};
    std::thread t;
    explicit Reserver(uint32_t addr)
        : t([this, addr] {
              spu_coh_lock();
              spu_coh_ppu_reserve(addr);
              spu_coh_unlock();
              step = 1;
              while (step != 2) std::this_thread::yield();
              valid = spu_coh_ppu_resv_valid(addr);
              spu_coh_ppu_resv_release();
          }) {
        while (step != 1) std::this_thread::yield();
    }
    int still_valid() {
        step = 2;
        t.join();
        return valid;
    }
};

struct StoreCase {
    const char* name;
    void (*store)(uint32_t addr);
};

const StoreCase kStores[] = {
    {"vm_write8", [](uint32_t a) { vm_write8(a, 1); }},
    {"vm_write16", [](uint32_t a) { vm_write16(a, 1); }},
    {"vm_write32", [](uint32_t a) { vm_write32(a, 1); }},
    {"vm_write64", [](uint32_t a) { vm_write64(a, 1); }},
    {"hle_store_be16", [](uint32_t a) { hle_store_be16(a, 1); }},
    {"hle_store_be32", [](uint32_t a) { hle_store_be32(a, 1); }},
    {"hle_store_be64", [](uint32_t a) { hle_store_be64(a, 1); }},
    {"hle_store_be32_u8", [](uint32_t a) { hle_store_be32_u8(a, 1); }},
    {"vm_store_coh_notify", [](uint32_t a) { vm_store_coh_notify(a); }},
};

TEST(Coherency, EveryHostStoreIntoAReservedLineBreaksOtherThreadsReservations) {
    test_guest_memory();
    uint32_t line = 0x00200000;
    for (const StoreCase& c : kStores) {
        SCOPED_TRACE(c.name);
        Reserver other(line);
        EXPECT_TRUE(spu_coh_line_reserved(line + 0x40));
        c.store(line + 0x48);  // another word of the same 128-byte line
        EXPECT_EQ(other.still_valid(), 0);
        line += 0x1000;
    }
}

TEST(Coherency, StoresOutsideTheLineAndTheStorersOwnReservationSurvive) {
    test_guest_memory();
    Reserver other(0x00300000);
    vm_write32(0x00300080, 5);  // the next line
    EXPECT_EQ(other.still_valid(), 1);

    spu_coh_lock();
    spu_coh_ppu_reserve(0x00300100);
    spu_coh_unlock();
    vm_write32(0x00300104, 6);  // the storing thread's own reservation stays
    EXPECT_EQ(spu_coh_ppu_resv_valid(0x00300100), 1);
    spu_coh_ppu_resv_clear();
    EXPECT_EQ(spu_coh_ppu_resv_valid(0x00300100), 0);
    spu_coh_ppu_resv_release();
}

TEST(Coherency, AStoreRaisesAnSpuContextsLockLineLostEventOnce) {
    test_guest_memory();
    uint32_t status = 0;
    int wakes = 0;
    SpuCohReserver r{};
    r.event_status = &status;
    r.context = &wakes;
    r.wake = [](void* wakes) { ++*static_cast<int*>(wakes); };
    int slot = spu_coh_spu_claim(&r);
    ASSERT_GE(slot, 0);
    spu_coh_lock();
    spu_coh_spu_reserve(slot, 0x00400010);
    spu_coh_unlock();
    hle_store_be32(0x00400070, 0xAB);
    hle_store_be32(0x00400070, 0xAC);
    EXPECT_EQ(status, SPU_EVENT_LOCK_LINE_LOST);
    EXPECT_EQ(wakes, 1);
    spu_coh_spu_release(slot);
}

TEST(Coherency, StoresIntoUnmarkedLinesNeverTakeTheLock) {
    RUN_ISOLATED({}, [] {
        ISO_CHECK(vm_coh_bitmap == nullptr);
        spu_coh_lock();  // not re-entrant: a store that took it would hang here
        hle_store_be32(0x00500000, 1);
        vm_write32(0x00500004, 2);
        spu_coh_unlock();
        return vm_read32(0x00500000) == 1;
    });
}

TEST(Coherency, AStoreIntoAMarkedLineWaitsForTheLockHolder) {
    test_guest_memory();
    Reserver other(0x00600000);
    std::atomic<int> released{0};
    spu_coh_lock();
    std::thread holder([&] {
        EXPECT_TRUE(test_wait_until([] { return spu_coh_lock_spinners() == 1; }));  // the store waits
        released = 1;
        spu_coh_unlock();
    });
    hle_store_be32(0x00600008, 1);
    EXPECT_EQ(released.load(), 1);
    holder.join();
    EXPECT_EQ(other.still_valid(), 0);
}

TEST(Coherency, BitmapLayoutIsOneBitPer128ByteLine) {
    test_guest_memory();
    uint32_t a = 0x12345680;
    spu_coh_lock();
    spu_coh_ppu_reserve(a);
    spu_coh_unlock();
    spu_coh_ppu_resv_release();
    EXPECT_EQ(vm_coh_bitmap, spu_coh_bitmap_base());
    EXPECT_TRUE((spu_coh_bitmap_base()[a >> 10] >> ((a >> 7) & 7)) & 1);
    EXPECT_TRUE(spu_coh_line_reserved(a + 0x7F));
    EXPECT_FALSE(spu_coh_line_reserved(a + 0x80));
}

} // namespace
