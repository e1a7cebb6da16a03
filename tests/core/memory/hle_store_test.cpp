/*
 * Checks three effects of the host-side store helpers: the big-endian bytes they leave in guest
 * memory, the write-watch reports they print and the PPU reservations they break. Bytes are read
 * straight from vm_base, so the result does not depend on the matching load functions. The watch
 * window and the reservation switch come from the environment, so cases that need them run
 * isolated with the variable set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/core/memory/hle_store.h"
#include "src/core/memory/ppu_resv.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

TEST(HleStore, WritesBigEndianBytesAnywhereIncludingAddressZero) {
    test_guest_memory();
    struct {
        void (*store)(uint32_t);
        uint32_t addr;
        // Its length also sets how many bytes are compared, so it must equal the width of the
        // store.
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {[](uint32_t a) { hle_store_be32(a, 0x12345678); }, 0x00700000, {0x12, 0x34, 0x56, 0x78}},
        {[](uint32_t a) { hle_store_be32_u8(a, 7); }, 0x00700011, {0, 0, 0, 7}},
        {[](uint32_t a) { hle_store_be16(a, 0xBEEF); }, 0x00700023, {0xBE, 0xEF}},
        {[](uint32_t a) { hle_store_be64(a, 0x0102030405060708ull); }, 0x00700035, {1, 2, 3, 4, 5, 6, 7, 8}},
        {[](uint32_t a) { hle_store_be32(a, 0xA5A5A5A5); }, 0x0, {0xA5, 0xA5, 0xA5, 0xA5}},
        {[](uint32_t a) { hle_store_be32(a, ~0u), hle_store_be32_zero(a); }, 0x00700041, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        c.store(c.addr);
        EXPECT_EQ(std::vector<uint8_t>(vm_base + c.addr, vm_base + c.addr + c.bytes.size()), c.bytes) << c.addr;
    }
}

// Runs of 16- and 32-bit values: the same bytes as the single stores, across lines and from a start
// off the values' alignment.
template <typename T> void expect_run_bytes(void (*run)(uint32_t, const T*, uint32_t)) {
    test_guest_memory();
    // The rows cover an aligned run, a single value, odd addresses, an empty run and a start at
    // 0x0071047E, where the first 32-bit value straddles the line boundary at 0x00710480.
    struct Case {
        uint32_t addr, count;
    } const cases[] = {{0x00710004, 64},  {0x00710200, 1}, {0x00710301, 70},
                       {0x0071047E, 130}, {0x00710600, 0}, {0x00710702, 33}};
    for (const Case& c : cases) {
        std::vector<T> values(c.count);
        for (uint32_t i = 0; i < c.count; i++)
            values[i] = static_cast<T>(0x01020304u * (i + 1));
        // Fills the run plus one guard byte on either side. With a count of 0 that is two bytes,
        // and the upper guard sits at the start address itself, so an empty run that wrote
        // anything there would show.
        std::memset(vm_base + c.addr - 1, 0xEE, sizeof(T) * c.count + 2);
        run(c.addr, values.data(), c.count);
        // The first byte in memory is the highest of the value: for 0x01020304, b = 0 shifts by 24
        // and expects 0x01, b = 3 shifts by 0 and expects 0x04. The 16-bit form keeps 0x0304 and
        // starts with a shift of 8.
        for (uint32_t i = 0; i < c.count; i++)
            for (uint32_t b = 0; b < sizeof(T); b++)
                ASSERT_EQ(vm_base[c.addr + sizeof(T) * i + b],
                          (values[i] >> (8 * (sizeof(T) - 1 - b))) & 0xFF)
                    << c.addr << " " << i;
        EXPECT_EQ(vm_base[c.addr - 1], 0xEE) << c.addr;
        EXPECT_EQ(vm_base[c.addr + sizeof(T) * c.count], 0xEE) << c.addr;
    }
}

TEST(HleStore, Be16RunWritesWhatTheSingleStoresWrite) {
    expect_run_bytes<uint16_t>(hle_store_be16_run);
}

TEST(HleStore, Be32RunWritesWhatTheSingleStoresWrite) {
    expect_run_bytes<uint32_t>(hle_store_be32_run);
}

TEST(HleStore, Be16RunInTheWatchWindowReportsEachStore) {
    RUN_ISOLATED(({{"PPU_WWATCH", "0x12345"}}), [] {
        vm_write32(0x20000000, 0);
        uint16_t values[40] = {};
        testing::internal::CaptureStderr();
        hle_store_be16_run(0x12300, values, 40); // 0x12300..0x1234F: 8 of its stores in the window
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[ww-hle]") == 8);
        ISO_CHECK(count_lines_with(err, "[ww-hle] 0x00012340 <- 0x0 (w2) from an HLE (libs/)") == 1);
        return true;
    });
}

TEST(HleStore, WriteWatchWindowReportsTheFirst64Stores) {
    RUN_ISOLATED(({{"PPU_WWATCH", "0x12345"}}), [] {
        vm_write32(0x20000000, 0);  // the write watch reads its window on first use
        testing::internal::CaptureStderr();
        // The eight words from 0x12340 to 0x1235C fill the 32-byte window, so 70 stores pass the
        // limit of 64 reports. Address 0x12340 comes round again at i = 8, 16 and so on, but gets
        // the value 0 just once, which is why the exact line below is counted once.
        for (int i = 0; i < 70; i++) hle_store_be32(0x12340 + (i % 8) * 4, i);
        hle_store_be16(0x1235E, 0xBEEF);  // the window is 0x12340..0x1235F
        hle_store_be32(0x12360, 1);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[ww-hle]") == 64);
        ISO_CHECK(count_lines_with(err, "[ww-hle] 0x00012340 <- 0x0 (w4) from an HLE (libs/)") == 1);
        return true;
    });
}

struct ResvCase {
    const char* name;
    const char* store_switch;  // PPU_RESV_STORE
    void (*store)(uint32_t);
    uint32_t reserved;
    bool broken;
};

TEST(HleStore, ReservationStoreSwitch) {
    // Each store starts at 0x00800000, and what matters is the word, not the 128-byte line: a
    // reservation at 0x00800002 is in the stored word and breaks, one at 0x00800004 does not. A
    // run of four 32-bit values reaches 0x0080000F and so breaks 0x00800008, while the 16-bit
    // stores leave reservations alone even where they overlap.
    static const ResvCase cases[] = {
        {"be32 breaks the word", "1", [](uint32_t a) { hle_store_be32(a, 1); }, 0x00800000, true},
        {"be32 another byte of the word", "1", [](uint32_t a) { hle_store_be32(a, 1); }, 0x00800002, true},
        {"be32_u8", "1", [](uint32_t a) { hle_store_be32_u8(a, 1); }, 0x00800000, true},
        {"be32_zero", "1", [](uint32_t a) { hle_store_be32_zero(a); }, 0x00800000, true},
        {"be64", "1", [](uint32_t a) { hle_store_be64(a, 1); }, 0x00800000, true},
        {"be16 never", "1", [](uint32_t a) { hle_store_be16(a, 1); }, 0x00800000, false},
        {"be32 run, its third word", "1", [](uint32_t a) {
             const uint32_t v[4] = {1, 2, 3, 4};
             hle_store_be32_run(a, v, 4);
         }, 0x00800008, true},
        {"be16 run never", "1", [](uint32_t a) {
             const uint16_t v[4] = {1, 2, 3, 4};
             hle_store_be16_run(a, v, 4);
         }, 0x00800004, false},
        {"next word", "1", [](uint32_t a) { hle_store_be32(a, 1); }, 0x00800004, false},
        {"switch off", nullptr, [](uint32_t a) { hle_store_be32(a, 1); }, 0x00800000, false},
    };
    for (const ResvCase& c : cases) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED(({{"PPU_RESV_STORE", c.store_switch}}), [&c] {
            // Static because registration hands over the context's address, which has to stay
            // valid after the lambda returns.
            static PpuContext ctx{};
            ctx.reservation = c.reserved;
            ppu_resv_register_ctx(&ctx);
            c.store(0x00800000);
            // Compares two truth values, so a reservation that breaks when it should survive fails
            // as well.
            return (ctx.reservation == PPU_NO_RESERVATION) == c.broken;
        });
    }
}

TEST(HleStore, OnlyTheFirst128ContextsCanBeBroken) {
    RUN_ISOLATED(({{"PPU_RESV_STORE", "1"}}), [] {
        static PpuContext ctx[129];
        // Registration order decides who gets a place: indices 0 to 127 fill the 128, and index
        // 128 keeps its reservation.
        for (PpuContext& c : ctx) c.reservation = 0x00900000, ppu_resv_register_ctx(&c);
        ppu_resv_invalidate(0x00900000);
        ISO_CHECK(ctx[127].reservation == PPU_NO_RESERVATION);
        ISO_CHECK(ctx[128].reservation == 0x00900000);
        return true;
    });
}

} // namespace
