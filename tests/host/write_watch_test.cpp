#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "test_support.h"

namespace {

struct WatchCase {
    const char* name;
    HostWatchMode mode;
};

class WriteWatch : public testing::TestWithParam<WatchCase> {
  protected:
    void SetUp() override {
        test_guest_memory(); // its commit handler serves every reservation of the process
        base = host_vm_reserve(VM_RESERVATION_SIZE, GetParam().mode);
        ASSERT_NE(base, nullptr);
        std::printf("[test] write watch by %s\n", host_vm_watch_mechanism(base));
    }
    void TearDown() override { host_vm_release(base); }

    std::vector<uint64_t> fetch(bool reset, size_t capacity = 64) {
        std::vector<void*> pages(capacity);
        size_t count = capacity;
        EXPECT_TRUE(host_vm_watch_fetch(base, VM_RESERVATION_SIZE, reset, pages.data(), &count));
        std::vector<uint64_t> offsets;
        for (size_t i = 0; i < count; i++)
            offsets.push_back(static_cast<uint8_t*>(pages[i]) - base);
        return offsets;
    }
    void write_at(uint64_t offset) { base[offset] = 0x5A; }

    uint8_t* base = nullptr;
};

TEST_P(WriteWatch, ListsExactlyTheWrittenPagesAndResets) {
    EXPECT_STRNE(host_vm_watch_mechanism(base), "none");
    EXPECT_TRUE(fetch(false).empty());

    const std::vector<uint64_t> written = {0x10000, 0x13000, 0x13FFF & ~0xFFFull, 0x7FFF0000, 0xFFFFF000};
    volatile uint8_t sink = base[0x20000] + base[0x21000]; // reads never count as writes
    (void)sink;
    for (uint64_t o : written)
        write_at(o + 5);
    write_at(0x13000 + 100); // a second write to a page lists it once
    const std::vector<uint64_t> expected = {0x10000, 0x13000, 0x7FFF0000, 0xFFFFF000};
    EXPECT_EQ(fetch(false), expected);
    EXPECT_EQ(fetch(true), expected);
    EXPECT_TRUE(fetch(false).empty());

    write_at(0x13000);
    write_at(0x40001000);
    EXPECT_EQ(fetch(false, 1), std::vector<uint64_t>{0x13000}); // capacity bounds the list
    EXPECT_EQ(fetch(false), (std::vector<uint64_t>{0x13000, 0x40001000}));
    EXPECT_TRUE(host_vm_watch_reset(base, VM_RESERVATION_SIZE));
    EXPECT_TRUE(fetch(false).empty());
    EXPECT_EQ(base[0x40001000], 0x5A); // data survives the watch's bookkeeping

    // A page closed and opened again stays under watch.
    ASSERT_TRUE(host_vm_protect(base + 0x50000, 0x1000, HOST_PROT_NONE));
    ASSERT_TRUE(host_vm_protect(base + 0x50000, 0x1000, HOST_PROT_READWRITE));
    write_at(0x50010);
    EXPECT_EQ(fetch(true), std::vector<uint64_t>{0x50000});
}

// A guard or tracer closes a page and opens it again: a write made before it closed is still
// listed, and the page is watched afterwards.
TEST_P(WriteWatch, KeepsAWriteAcrossAClosingAndOpening) {
    struct Case {
        const char* name;
        HostProt closed_as;
        bool written_before;
    } const cases[] = {{"closed, written", HOST_PROT_NONE, true},
                       {"read-only, written", HOST_PROT_READ, true},
                       {"closed, clean", HOST_PROT_NONE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host_vm_watch_reset(base, VM_RESERVATION_SIZE));
        if (c.written_before) write_at(0x60010);
        ASSERT_TRUE(host_vm_protect(base + 0x60000, 0x2000, c.closed_as));
        ASSERT_TRUE(host_vm_protect(base + 0x60000, 0x2000, HOST_PROT_READWRITE));
        EXPECT_EQ(fetch(true), c.written_before ? std::vector<uint64_t>{0x60000} : std::vector<uint64_t>{});
        write_at(0x61000);
        EXPECT_EQ(fetch(true), std::vector<uint64_t>{0x61000});
    }
}

// A host copy readied with watch_open lists its pages until a reset, and its bytes land.
TEST_P(WriteWatch, OpenedRangesCountAsWrittenUntilReset) {
    ASSERT_TRUE(host_vm_watch_reset(base, VM_RESERVATION_SIZE));
    write_at(0x70000);
    ASSERT_TRUE(host_vm_watch_open(base + 0x71000, 0x3000));
    std::memset(base + 0x71000, 0x33, 0x3000);
    EXPECT_EQ(fetch(false), (std::vector<uint64_t>{0x70000, 0x71000, 0x72000, 0x73000}));
    ASSERT_TRUE(host_vm_watch_reset(base + 0x71000, 0x3000));
    EXPECT_EQ(fetch(true), std::vector<uint64_t>{0x70000});
    EXPECT_EQ(base[0x73FFF], 0x33);
    write_at(0x72000); // watched again after the reset
    EXPECT_EQ(fetch(true), std::vector<uint64_t>{0x72000});
    EXPECT_FALSE(host_vm_watch_open(base + VM_RESERVATION_SIZE - 0x1000, 0x2000));
}

TEST_P(WriteWatch, RefusesRangesOutsideTheReservation) {
    void* page[1];
    size_t count = 1;
    EXPECT_FALSE(host_vm_watch_fetch(base + VM_RESERVATION_SIZE - 0x1000, 0x2000, false, page, &count));
    uint8_t* plain = host_vm_reserve(0x100000, HOST_WATCH_NONE);
    EXPECT_FALSE(host_vm_watch_fetch(plain, 0x100000, false, page, &count));
    EXPECT_STREQ(host_vm_watch_mechanism(plain), "none");
    host_vm_release(plain);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, WriteWatch,
                         testing::Values(WatchCase{"best", HOST_WATCH_AUTO},
                                         WatchCase{"fallback", HOST_WATCH_FALLBACK}),
                         [](const testing::TestParamInfo<WatchCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(GuestReservation, IsAlignedAndCommittedOnFirstTouchReadsToo) {
    test_guest_memory();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vm_base) % HOST_VM_GRANULE, 0u);
    const uint32_t granule = 0x33330000;
    host_vm_zero(vm_base + granule, 2 * HOST_VM_GRANULE); // fresh again when the case runs twice
    EXPECT_FALSE(host_vm_is_committed(vm_base + granule));
    EXPECT_EQ(vm_read32(granule + 0x10), 0u);
    EXPECT_TRUE(host_vm_is_committed(vm_base + granule));
    EXPECT_FALSE(host_vm_is_committed(vm_base + granule + HOST_VM_GRANULE));
    EXPECT_TRUE(host_vm_granule_committed(vm_base + granule));
    EXPECT_FALSE(host_vm_granule_committed(vm_base + granule + HOST_VM_GRANULE));
    vm_write32(granule + HOST_VM_GRANULE + 0x3000, 1); // a later page of the granule counts for it
    EXPECT_TRUE(host_vm_granule_committed(vm_base + granule + HOST_VM_GRANULE));
    vm_write32(0xFFFFFFFC, 0xA1B2C3D4); // the top of the space, inside the 64 KB overhang
    EXPECT_EQ(vm_read32(0xFFFFFFFC), 0xA1B2C3D4u);
    vm_write64(0xFFFFFFFC, 0x1122334455667788ull);
    EXPECT_EQ(vm_base[0x100000003ull], 0x88);
}

TEST(GuestReservation, AGranulesBackedPagesInOneQuestion) {
    test_guest_memory();
    const uint32_t granule = 0x33350000;
    host_vm_zero(vm_base + granule, HOST_VM_GRANULE);
    EXPECT_EQ(host_vm_granule_pages(vm_base + granule), 0u);
    vm_write32(granule + 0x3000, 1);
    uint32_t pages = host_vm_granule_pages(vm_base + granule);
    EXPECT_TRUE(pages & (1u << 3));
    // Windows commits the whole granule; Linux backs the written page alone.
    EXPECT_TRUE(pages == (1u << 3) || pages == 0xFFFFu) << std::hex << pages;
    host_vm_zero(vm_base + granule, HOST_VM_GRANULE);
}

TEST(GuestReservation, ZeroingGivesWholePagesBackAndClearsOnlyTheEdges) {
    test_guest_memory();
    uint8_t* base = host_vm_reserve(0x400000, HOST_WATCH_NONE);
    ASSERT_NE(base, nullptr);
    std::memset(base + 0x10000, 0xFF, 0x50000);
    struct Case {
        uint64_t from, to;
    } const cases[] = {{0x10800, 0x4F800}, {0x5F000, 0x5F010}, {0x5FFF0, 0x60000}};
    for (const Case& c : cases)
        host_vm_zero(base + c.from, c.to - c.from);
    // The granules wholly inside the first range were given back; zeroing fresh memory takes none.
    EXPECT_FALSE(host_vm_is_committed(base + 0x20000));
    EXPECT_FALSE(host_vm_is_committed(base + 0x3FFFF));
    host_vm_zero(base + 0x100800, 0x200000);
    EXPECT_FALSE(host_vm_is_committed(base + 0x200000));
    for (const Case& c : cases) {
        EXPECT_EQ(base[c.from - 1], 0xFF) << std::hex << c.from;
        EXPECT_EQ(base[c.to], c.to == 0x60000 ? 0 : 0xFF) << std::hex << c.to;
        for (uint64_t a = c.from; a < c.to; a += 0x7F)
            EXPECT_EQ(base[a], 0) << std::hex << a;
    }
    host_vm_release(base);
}

// Released reservations give their place in the table back: many more than it holds at once, one
// after another, and each still watched.
TEST(GuestReservation, ReleasedReservationsCanBeMadeAgainAndAgain) {
    test_guest_memory();
    constexpr int kRounds = 40; // well past the table's size on either host
    for (int i = 0; i < kRounds; i++) {
        uint8_t* base = host_vm_reserve(0x100000, HOST_WATCH_FALLBACK);
        ASSERT_NE(base, nullptr) << "round " << i;
        EXPECT_STRNE(host_vm_watch_mechanism(base), "none") << "round " << i;
        host_vm_release(base);
        EXPECT_STREQ(host_vm_watch_mechanism(base), "none") << "round " << i;
    }
}

} // namespace
