#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "guest_fixture.h"

namespace {

void fn_a(PpuContext* ctx) { ctx->gpr[3] = 0xA; }
void fn_b(PpuContext* ctx) { ctx->gpr[3] = 0xB; }

uint32_t home_slot(uint32_t guest) { return ppu_function_home_slot(guest) & (PPU_HASH_SLOTS - 1); }

// Addresses not entered by an earlier run of the same case in this process.
uint32_t fresh_addresses(uint32_t first, uint32_t span) {
    static uint32_t runs = 0;
    return first + runs++ * span;
}

} // namespace

TEST(FunctionTable, ReplacingKeepsTheSecondFunctionAndBumpsTheGenerationEachTime) {
    uint32_t count = ppu_function_count(), generation = ppu_function_generation();
    uint32_t at = fresh_addresses(0x00A10000, 4);
    ppu_function_insert(at, fn_a);
    ppu_function_insert(at, fn_b);
    EXPECT_EQ(ppu_function_lookup(at), fn_b);
    EXPECT_EQ(ppu_function_count(), count + 1);
    EXPECT_EQ(ppu_function_generation(), generation + 2);
}

// The refusal's report is capped per process: the case reads it in a process of its own.
TEST(FunctionTable, ANullHostFunctionIsNotEntered) {
    RUN_ISOLATED({}, [] {
        uint32_t count = ppu_function_count(), generation = ppu_function_generation();
        testing::internal::CaptureStderr();
        ppu_function_insert(0x00A30000, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(err.find("[ppu] function 0x00A30000 has no host function -- not entered") !=
                  std::string::npos);
        ISO_CHECK(ppu_function_count() == count);
        ISO_CHECK(ppu_function_generation() == generation);
        ppu_function_insert(0x00A30000, fn_a); // the address can still be entered
        ISO_CHECK(ppu_function_lookup(0x00A30000) == fn_a);
        ppu_function_insert(0x00A30000, nullptr); // and is not emptied
        ISO_CHECK(ppu_function_lookup(0x00A30000) == fn_a);
        return true;
    });
}

// Two threads entering addresses that all share one home slot: each insert races the other
// thread's for the same first empty slot of the one probe chain, and each must get a slot of its own.
// The table is never emptied and these addresses reach into the data range, where other cases
// count on finding no function: the case runs in a process of its own.
TEST(FunctionTable, InsertsFromTwoThreadsAreKeptApart) {
    RUN_ISOLATED({}, [] {
        constexpr uint32_t kEach = 1000;
        constexpr uint32_t kSameSlotStride =
            PPU_HASH_SLOTS; // a multiple of the table size: the same home slot
        constexpr uint32_t kFirst = 0x00A40000;
        std::vector<uint32_t> mine, theirs;
        for (uint32_t i = 0; i < kEach; i++) {
            mine.push_back(kFirst + 2 * i * kSameSlotStride);
            theirs.push_back(kFirst + (2 * i + 1) * kSameSlotStride);
        }
        ISO_CHECK(home_slot(mine[5]) == home_slot(theirs[9]));
        uint32_t count = ppu_function_count();
        std::atomic<int> ready{0};
        auto enter = [&ready](const std::vector<uint32_t>& addresses, PpuHostFunction fn) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            for (uint32_t a : addresses)
                ppu_function_insert(a, fn);
        };
        std::thread other(enter, std::cref(theirs), fn_b);
        enter(mine, fn_a);
        other.join();
        ISO_CHECK(ppu_function_count() == count + 2 * kEach);
        int lost = 0;
        for (uint32_t i = 0; i < kEach; i++)
            lost += (ppu_function_lookup(mine[i]) != fn_a) + (ppu_function_lookup(theirs[i]) != fn_b);
        ISO_CHECK(lost == 0);
        return true;
    });
}

TEST(FunctionTable, AddressesSharingAHomeSlotAreBothFound) {
    uint32_t first = 0x00A20000, second = first + 1;
    while (home_slot(second) != home_slot(first)) second++;
    ppu_function_insert(first, fn_a);
    ppu_function_insert(second, fn_b);
    EXPECT_EQ(ppu_function_lookup(first), fn_a);
    EXPECT_EQ(ppu_function_lookup(second), fn_b);
    EXPECT_EQ(ppu_function_lookup(first + 4), nullptr);
}

TEST(FunctionTable, SortOrderIsUnsignedByTheFirstWord) {
    struct Row {
        uint64_t key;
        uint32_t other;
    };
    const Row low{1, 9}, high{0x8000000000000000ull, 0}, same{1, 0};
    EXPECT_EQ(sort_by_u64_key(&low, &high), -1);
    EXPECT_EQ(sort_by_u64_key(&high, &low), 1);
    EXPECT_EQ(sort_by_u64_key(&low, &same), 0);
}

// The host-address index is built once per process, so each case runs in its own.
TEST(FunctionTable, HostAddressesMapToTheFunctionAtOrBelowThem) {
    RUN_ISOLATED({}, [] {
        ISO_CHECK(ppu_host_pc_to_guest_uncached(0x1234) == 0);  // empty table: no index yet
        ppu_function_insert(0x00B00000, fn_a);
        ppu_function_insert(0x00B00100, fn_b);
        uint64_t a = reinterpret_cast<uint64_t>(fn_a), b = reinterpret_cast<uint64_t>(fn_b);
        uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
        uint32_t lo_guest = lo == a ? 0x00B00000 : 0x00B00100, hi_guest = hi == a ? 0x00B00000 : 0x00B00100;
        ISO_CHECK(ppu_host_pc_to_guest_uncached(lo - 1) == 0);
        ISO_CHECK(ppu_host_pc_to_guest_uncached(lo) == lo_guest);
        ISO_CHECK(ppu_host_pc_to_guest_uncached(hi - 1) == lo_guest);
        ISO_CHECK(ppu_host_pc_to_guest_uncached(hi + 0x100000) == hi_guest);
        ISO_CHECK(ppu_host_pc_to_guest(hi + 8) == hi_guest);
        ISO_CHECK(ppu_host_pc_to_guest(hi + 8) == hi_guest);  // from the thread's cache
        // Functions entered after the index was built are not in it.
        ppu_function_insert(0x00B00200, reinterpret_cast<PpuHostFunction>(hi + 0x40));
        ISO_CHECK(ppu_host_pc_to_guest_uncached(hi + 0x40) == hi_guest);
        return true;
    });
}

TEST(FunctionTable, AFullTableDropsInsertsAndReportsTheFirstFour) {
    RUN_ISOLATED_MATCHING({}, "function table full \\(262144/262144\\) -- raise PPU_HASH_BITS; 0xFFFFFFF0 dropped", [] {
        for (uint32_t i = 0; i < PPU_HASH_SLOTS; i++) ppu_function_insert(0x01000000 + i, fn_a);  // one address per home slot
        ISO_CHECK(ppu_function_count() == PPU_HASH_SLOTS);
        for (uint32_t i = 0; i < 6; i++) ppu_function_insert(0xFFFFFFF0 + i, fn_b);
        ISO_CHECK(ppu_function_lookup(0xFFFFFFF0) == nullptr);
        ppu_function_insert(0x01000000, fn_b);  // replacing still works
        ISO_CHECK(ppu_function_lookup(0x01000000) == fn_b);
        return true;
    });
}

TEST(FunctionTable, MemfixReplacesTheCopyFunctionWithAnOverlapSafeCopy) {
    RUN_ISOLATED(({{"WYLO_MEMFIX", "1"}}), [] {
        test_game_library();
        ppu_game.count = 0;
        ppu_recomp_register();
        PpuHostFunction copy = ppu_function_lookup(0x0036FA74);
        ISO_CHECK(copy != nullptr);
        for (uint32_t i = 0; i < 16; i++) vm_write8(0x00C00000 + i, static_cast<uint8_t>(i));
        PpuContext ctx{};
        ctx.gpr[3] = 0x00C00004;
        ctx.gpr[4] = 0x00C00000;
        ctx.gpr[5] = 8;
        copy(&ctx);
        ISO_CHECK(vm_read32(0x00C00004) == 0x00010203 && vm_read32(0x00C00008) == 0x04050607);
        ISO_CHECK(ctx.gpr[3] == 0x00C00004);
        // A range that runs past the top of guest memory, at either end, copies nothing.
        vm_write32(0xFFFFFF00, 0x5A5A5A5A);
        ctx.gpr[3] = 0xFFFFFF00;
        ctx.gpr[5] = 0x1000;
        copy(&ctx);
        ISO_CHECK(vm_read32(0xFFFFFF00) == 0x5A5A5A5A && vm_base[0x100000000ull] == 0);
        ctx.gpr[3] = 0x00C00000;
        ctx.gpr[4] = 0xFFFFFF00;
        copy(&ctx);
        ISO_CHECK(vm_read32(0x00C00000) == 0x00010203);
        return true;
    });
}
