/*
 * Calls the sysPrxForUser functions directly as host functions, through the helper r, and checks
 * their results and their effect on guest memory. The heap tests read block headers to follow how
 * blocks are chosen, released and reused; the string tests watch two pattern-filled buffers and
 * the bytes past the guest space. The once tests swap ppu_guest_call_hook for a host function and
 * must put it back. Heap state is shared by the tests of a process, so those that need exact
 * addresses or ids run under RUN_ISOLATED.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/hle/hle_test_support.h"
#include "kernel_test_support.h"
#include "libs/sysPrxForUser.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/process/boot.h"

namespace {

// One past the last guest byte, kept in 64 bits. Addresses just below it are cast to 32 bits where
// a guest address is needed.
constexpr uint64_t kSpaceEnd = VM_GUEST_SPACE;

// Calls a handler with up to three arguments and zeros for the other five.
uint64_t r(uint64_t (*h)(HLE_ARGS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return h(a, b, c, 0, 0, 0, 0, 0);
}

uint32_t malloc_(uint32_t size) { return static_cast<uint32_t>(r(_sys_malloc, size)); }
// Expects 0 for ignored releases as well, so it can be used with addresses that are no block.
void free_(uint32_t block) { EXPECT_EQ(r(_sys_free, block), 0u); }
// A block is preceded by its header: the magic at -12, the bin at -8, and at -4 the distance back
// to where the block's memory starts. A bin n stands for 2^n bytes.
uint32_t bin_of(uint32_t block) { return be32_at(block - 8); }

// The heap's pointer only grows: the first allocation is only the first in a fresh process.
TEST(Heap, TheFirstBlockIsAtTheBottomWithItsHeader) {
    RUN_ISOLATED({}, [] {
        uint32_t a = malloc_(1);
        ISO_CHECK(a == HEAP_BASE + 0x10 && heap_bump_pointer() == HEAP_BASE + 0x40);
        ISO_CHECK(be32_at(HEAP_BASE + 4) == HEAP_MAGIC && be32_at(HEAP_BASE + 8) == 6 && be32_at(HEAP_BASE + 12) == 0x10);
        // 100 bytes aligned to 128 need bin 8, 256 bytes. The block's memory starts right after
        // the first one, at HEAP_BASE + 0x40, though the aligned address handed out lies further
        // on.
        uint32_t b = static_cast<uint32_t>(r(_sys_memalign, 128, 100));
        ISO_CHECK(b % 128 == 0 && bin_of(b) == 8 && b - be32_at(b - 4) == HEAP_BASE + 0x40);
        return true;
    });
}

// The expected bins fit size + alignment + 16 rounded up to a power of two, with an alignment of
// at least 16. For 32 bytes that is 32 + 16 + 16 = 64, bin 6; one byte more gives 65 and so bin 7.
TEST(Heap, SizeAndAlignmentPickTheBin) {
    struct Row {
        uint32_t size, alignment, bin;
    };
    for (Row row : {Row{0, 16, 5}, Row{1, 16, 6}, Row{32, 16, 6}, Row{33, 16, 7}, Row{100, 128, 8},
                    Row{1000, 16, 11}, Row{8, 24, 6} /* 24 counts as 32 */, Row{8, 0, 6}, Row{0x1000, 0x1000, 14}}) {
        uint32_t block = static_cast<uint32_t>(r(_sys_memalign, row.alignment, row.size));
        ASSERT_NE(block, 0u);
        EXPECT_EQ(bin_of(block), row.bin) << row.size << "/" << row.alignment;
        uint32_t a = row.alignment <= 16 ? 16 : row.alignment == 24 ? 32 : row.alignment;
        EXPECT_EQ(block % a, 0u) << row.size << "/" << row.alignment;
        // The end of the block's memory must not lie before the end of the requested bytes, even
        // after the address was moved up for alignment.
        EXPECT_GE(block - be32_at(block - 4) + (1u << row.bin), block + uint64_t{row.size});
        free_(block);
    }
}

TEST(Heap, AReleasedBlockServesTheNextRequestOfItsBinOnce) {
    uint32_t a = malloc_(40);
    free_(a);
    free_(a);  // the second release is ignored
    EXPECT_EQ(malloc_(40), a);
    // Had the second release been accepted, a would be in the list twice and be handed out again
    // here, while still in use.
    uint32_t b = malloc_(40);
    EXPECT_NE(b, a);
    // Null, an address below the heap, its end, the top of the guest space, and an address inside
    // a live block. None may enter a free list; a + 4 in particular must not release a.
    for (uint64_t ignored :
         {uint64_t{0}, uint64_t{0x10000}, uint64_t{HEAP_END}, kSpaceEnd - 4, uint64_t{a + 4}})
        free_(static_cast<uint32_t>(ignored));
    uint32_t c = malloc_(40);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
}

// A request too large for the region fails; it does not spoil the requests that fit.
TEST(Heap, AnOversizedRequestFailsAndTheNextNormalOneSucceeds) {
    // The last size would wrap in 32 bits once header and alignment are added: 0xFFFFFFFF + 32
    // becomes 31, which looks like a tiny request.
    for (uint64_t size : {uint64_t{HEAP_END - HEAP_BASE}, uint64_t{0x7FFFFF00}, uint64_t{0xFFFFFFFF}}) {
        EXPECT_EQ(malloc_(static_cast<uint32_t>(size)), 0u) << size;
        EXPECT_NE(malloc_(16), 0u) << size;
    }
    // The next power of two above 0x80000001 is 2^32, which no longer fits in 32 bits.
    EXPECT_EQ(r(_sys_memalign, 0x80000001, 16), 0u);
    EXPECT_EQ(r(sys_heap_memalign, 1, 0x80000000, 16), 0u);
}

// A released block whose link word the guest overwrote: the list is dropped, not followed.
TEST(Heap, AFreeListLeadingOutOfTheHeapIsDropped) {
    uint32_t a = malloc_(3000), b = malloc_(3000);
    // Released in this order, a is at the head of the list and its link leads to b.
    free_(b);
    free_(a);
    // The link is the first word of the block's memory, found through the distance stored at -4.
    // The new value points below the heap.
    put_be32(a - be32_at(a - 4), 0x00001000);
    EXPECT_EQ(malloc_(3000), a);
    // Following the bad link would hand out an address near 0x1000, outside the heap.
    uint32_t fresh = malloc_(3000);
    EXPECT_GE(fresh, HEAP_BASE);
    EXPECT_LT(fresh, HEAP_END);
}

TEST(Heap, ReallocKeepsWhatFits) {
    uint32_t a = malloc_(20);
    std::memcpy(vm_base + a, "0123456789abcdefghij", 20);
    uint32_t small = static_cast<uint32_t>(r(_sys_realloc, a, 5));
    ASSERT_NE(small, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + small), 5), "01234");
    uint32_t big = static_cast<uint32_t>(r(_sys_realloc, small, 5000));
    ASSERT_NE(big, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + big), 5), "01234");
    EXPECT_EQ(r(_sys_realloc, big, 0), 0u);
    EXPECT_EQ(malloc_(5000), big);  // released by the size-0 realloc
    // Realloc of null acts as an allocation: 64 bytes land in bin 7.
    uint32_t fresh = static_cast<uint32_t>(r(_sys_realloc, 0, 64));
    EXPECT_EQ(bin_of(fresh), 7u);
    EXPECT_EQ(r(_sys_realloc, fresh, 0xFFFFFFFF), 0u);  // fails: the old block stays
    EXPECT_EQ(be32_at(fresh - 12), HEAP_MAGIC);
    // A block outside the heap is copied up to the end of the guest space and left alone.
    std::memcpy(vm_base + kSpaceEnd - 3, "xyz", 3);
    // Just three bytes exist from this address to the top, although 64 are asked for, so the copy
    // has to stop there.
    uint32_t moved = static_cast<uint32_t>(r(_sys_realloc, kSpaceEnd - 3, 64));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + moved), 3), "xyz");
}

TEST(Heap, ManyThreadsGetDistinctBlocks) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<uint32_t> got(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Each thread fills its own stretch of the vector, so the results need no lock.
            for (int i = 0; i < kEach; i++) got[t * kEach + i] = malloc_(24);
        });
    for (auto& t : threads) t.join();
    std::sort(got.begin(), got.end());
    // After sorting, a failed allocation would be a 0 at the front, and a block given to two
    // threads would be two equal neighbours.
    EXPECT_NE(got.front(), 0u);
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    for (uint32_t b : got) free_(b);
}

TEST(HeapIds, SixteenSlotsAndACounterOfTheirOwn) {
    RUN_ISOLATED({}, [] {
        uint32_t out = test_scratch(4);
        ISO_CHECK(r(sys_heap_create_heap, 0) == CELL_EFAULT);
        for (uint32_t i = 0; i < HEAP_SLOTS; i++)
            ISO_CHECK(r(sys_heap_create_heap, out) == 0 && be32_at(out) == i + 1);
        ISO_CHECK(r(sys_heap_create_heap, out) == CELL_ENOMEM);
        ISO_CHECK(r(sys_heap_destroy_heap, 5) == 0 && r(sys_heap_destroy_heap, 5) == CELL_ESRCH);
        // Ids are not reused: the slot freed by id 5 is taken by id 17. It is 17 and not 18
        // because the refused creation used up no number.
        ISO_CHECK(r(sys_heap_create_heap, out) == 0 && be32_at(out) == 17);
        return r(_sys_heap_create_heap) == 0x100 && r(_sys_heap_create_heap) == 0x101;
    });
}

// The generated table's rows reach the heap and the strings by NID.
TEST(SysPrxForUserByNid, RowsAreNoLongerPending) {
    test_hle_table();
    // r3 carries the argument in and the result out, so it is set anew before each call.
    PpuContext c = test_guest_context();
    c.gpr[3] = 24;
    ps3_hle_call(hle_nid_from_name("_sys_malloc"), &c);
    uint32_t block = static_cast<uint32_t>(c.gpr[3]);
    EXPECT_GE(block, HEAP_BASE);
    EXPECT_EQ(be32_at(block - 12), HEAP_MAGIC);
    c.gpr[3] = 'q';
    ps3_hle_call(hle_nid_from_name("_sys_toupper"), &c);
    EXPECT_EQ(c.gpr[3], uint64_t{'Q'});
}

// Gives each test two 64-byte guest buffers filled with different letters, so bytes that a
// function should not have touched can be recognised.
class Strings : public testing::Test {
  protected:
    void SetUp() override {
        a = test_scratch(64);
        b = test_scratch(64);
        std::memset(vm_base + a, 'A', 64);
        std::memset(vm_base + b, 'B', 64);
    }
    void put(uint32_t at, const char* s) { std::memcpy(vm_base + at, s, std::strlen(s) + 1); }
    // Takes a fixed number of bytes and does not stop at a zero, so terminators and what follows
    // them can be compared.
    std::string text(uint32_t at, size_t n) { return std::string(reinterpret_cast<char*>(vm_base + at), n); }
    uint32_t a = 0, b = 0;
};

TEST_F(Strings, CopiesAndAppends) {
    put(b, "abc");
    EXPECT_EQ(r(_sys_strcpy, a, b), a);
    EXPECT_EQ(text(a, 5), std::string("abc\0A", 5));
    // The results differ between these functions: _sys_strcat and _sys_strncpy answer 0, while
    // _sys_strcpy and _sys_strncat answer the destination.
    EXPECT_EQ(r(_sys_strcat, a, b), 0u);
    EXPECT_EQ(text(a, 8), std::string("abcabc\0A", 8));
    EXPECT_EQ(r(_sys_strncat, a, b, 2), a);
    EXPECT_EQ(text(a, 9), std::string("abcabcab\0", 9));
    EXPECT_EQ(r(_sys_strncpy, a, b, 6), 0u);
    // Six bytes are written, "abc" and three zeros. The 'a' after them is left from the earlier
    // "abcabcab".
    EXPECT_EQ(text(a, 7), std::string("abc\0\0\0a", 7));
    EXPECT_EQ(r(_sys_strncpy, a, b, 2), 0u);
    // A count of 2 copies "ab" and adds no terminator, so the old 'c' stays.
    EXPECT_EQ(text(a, 3), std::string("abc", 3));
    EXPECT_EQ(r(_sys_strlen, b), 3u);
    // Just the low byte of the value is stored: 0x17A gives 0x7A, 'z'.
    EXPECT_EQ(r(_sys_memset, a, 0x17A, 3), a);
    EXPECT_EQ(text(a, 4), std::string("zzz\0", 4));
    EXPECT_EQ(r(_sys_memcpy, a + 1, a, 3), a + 1);
    EXPECT_EQ(text(a, 5), std::string("zzzz\0", 5));
}

TEST_F(Strings, Comparisons) {
    put(a, "abc");
    put(b, "abd");
    // The answers are exactly -1, 0 or 1, not the difference of the characters.
    EXPECT_EQ(static_cast<int64_t>(r(_sys_strcmp, a, b)), -1);
    EXPECT_EQ(static_cast<int64_t>(r(_sys_strcmp, b, a)), 1);
    EXPECT_EQ(r(_sys_strcmp, a, a), 0u);
    EXPECT_EQ(r(_sys_strncmp, a, b, 2), 0u);
    EXPECT_EQ(static_cast<int64_t>(r(_sys_strncmp, a, b, 3)), -1);
    EXPECT_EQ(r(_sys_memcmp, a, b, 2), 0u);
    EXPECT_EQ(static_cast<int64_t>(r(_sys_memcmp, b, a, 3)), 1);
    struct Case {
        char in;
        char upper, lower;
    };
    // '{' follows 'z' and '@' precedes 'A', so they catch a letter range that is one too wide.
    for (Case c : {Case{'a', 'A', 'a'}, Case{'Z', 'Z', 'z'}, Case{'5', '5', '5'}, Case{'{', '{', '{'}, Case{'@', '@', '@'}}) {
        EXPECT_EQ(r(_sys_toupper, c.in), uint64_t(c.upper));
        EXPECT_EQ(r(_sys_tolower, c.in), uint64_t(c.lower));
    }
    // The low byte 0x61 is 'a', but the whole value is not, so it must come back unchanged.
    EXPECT_EQ(r(_sys_toupper, 0x161), 0x161u);  // only the letters themselves
}

// Null arguments answer as the library does and touch nothing.
TEST_F(Strings, NullArguments) {
    struct Row {
        uint64_t (*h)(HLE_ARGS);
        uint64_t x, y;
        uint64_t expected;
    };
    uint64_t minus1 = static_cast<uint64_t>(int64_t{-1});
    // The count is 8 throughout, so it is the null and not an empty range that decides. Each
    // function has its own answer: the string comparisons give -1, for instance, while _sys_memcmp
    // gives 0.
    for (Row row : {Row{_sys_strlen, 0, 0, 0}, Row{_sys_strcpy, 0, b, 0}, Row{_sys_strcpy, a, 0, a},
                    Row{_sys_strncpy, a, 0, CELL_EFAULT}, Row{_sys_strcat, 0, b, CELL_EFAULT},
                    Row{_sys_strncat, a, 0, a}, Row{_sys_strcmp, 0, b, minus1}, Row{_sys_strncmp, a, 0, minus1},
                    Row{_sys_memset, 0, 1, 0}, Row{_sys_memcpy, a, 0, a}, Row{_sys_memcmp, 0, b, 0}})
        EXPECT_EQ(row.h(row.x, row.y, 8, 0, 0, 0, 0, 0), row.expected);
    EXPECT_EQ(text(a, 64), std::string(64, 'A'));
    EXPECT_EQ(text(b, 64), std::string(64, 'B'));
}

// Texts and counts end at the top of the guest space: nothing past it is read or written.
TEST_F(Strings, NothingPassesTheTopOfTheGuestSpace) {
    // Guard bytes just past the guest space, in host memory. They are read back at the end to show
    // that no function wrote beyond the top.
    std::memset(vm_base + kSpaceEnd, 'Q', 16);
    std::memcpy(vm_base + kSpaceEnd - 3, "xyz", 3);
    uint32_t end3 = static_cast<uint32_t>(kSpaceEnd - 3);
    EXPECT_EQ(r(_sys_strlen, end3), 3u);
    put(a, "hello");
    EXPECT_EQ(r(_sys_strcmp, end3, end3), 0u);
    EXPECT_EQ(r(_sys_strcpy, end3, a), end3);
    // "hello" is cut to the three bytes that exist, without a terminator; the Q is the first guard
    // byte.
    EXPECT_EQ(text(static_cast<uint32_t>(kSpaceEnd - 3), 4), "helQ");
    EXPECT_EQ(r(_sys_strcat, end3, a), 0u);  // no room for anything
    EXPECT_EQ(r(_sys_strncpy, end3, a, 100), 0u);
    EXPECT_EQ(r(_sys_memset, end3, 'm', 100), end3);
    EXPECT_EQ(r(_sys_memcpy, a, end3, 100), a);
    EXPECT_EQ(r(_sys_memcmp, a, end3, 100), 0u);
    // _sys_memcmp above compares just the three bytes that exist and finds them equal. Here the
    // text in a goes on with 'l' where the other one ends, so a is the greater.
    EXPECT_EQ(r(_sys_strncmp, a, end3, 100), 1u);  // the end of the space ends the text
    EXPECT_EQ(text(static_cast<uint32_t>(kSpaceEnd - 3), 3), "mmm");
    EXPECT_EQ(text(a, 5), "mmmlo");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + kSpaceEnd), 16), std::string(16, 'Q'));
    // Leaves a terminator at the top again for whatever runs later in this process.
    std::memset(vm_base + kSpaceEnd - 3, 0, 3);
}

// sys_ppu_thread_once calls init through the boot's host-to-guest hook; here a host stand-in.
std::atomic<int> g_init_runs{0}, g_arrived{0};
std::atomic<bool> g_init_done{false};
// A plain variable is enough, since it is set before the threads start.
uint32_t g_nested_control = 0;

// Adds 1 for the outer init and 100 for the nested one, so the expected total of 101 means that
// each ran exactly once.
uint64_t once_hook(uint32_t opd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (opd == 0x100) {  // the outer init: the others arrive while it runs; it nests a second once
        g_init_runs++;
        while (g_arrived < 8) std::this_thread::yield();
        // Arriving is counted before the call, so these yields give the other threads time to get
        // into it while init is still running.
        for (int i = 0; i < 1000; i++) std::this_thread::yield();
        EXPECT_EQ(r(sys_ppu_thread_once, g_nested_control, 0x200), 0u);
        g_init_done = true;
    } else {
        g_init_runs += 100;
    }
    return 0;
}

TEST(ThreadOnce, RacedByEightThreadsRunsInitOnceAndNobodyReturnsBeforeIt) {
    auto* saved = ppu_guest_call_hook;
    ppu_guest_call_hook = once_hook;
    g_init_runs = 0;
    g_arrived = 0;
    g_init_done = false;
    uint32_t control = test_scratch(4);
    g_nested_control = test_scratch(4);
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // Must come before the call: init waits for all eight, and the thread running it
            // counts as one of them.
            g_arrived++;
            EXPECT_EQ(r(sys_ppu_thread_once, control, 0x100), 0u);
            // g_init_done is set as the last step of the outer init, so finding it false here
            // means the call returned too soon.
            if (!g_init_done) early++;
        });
    for (auto& t : threads) t.join();
    ppu_guest_call_hook = saved;
    EXPECT_EQ(g_init_runs, 101);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(be32_at(control), 1u);
    EXPECT_EQ(be32_at(g_nested_control), 1u);
    EXPECT_EQ(r(sys_ppu_thread_once, 0, 0x100), CELL_EINVAL);
    EXPECT_EQ(r(sys_ppu_thread_once, control, 0x100), 0u);  // done: at once
    EXPECT_EQ(g_init_runs, 101);
}

uint32_t g_self_control = 0;
// The nested call uses the same control word whose init is running. If it waited for that init to
// finish, the thread would wait for itself forever.
uint64_t self_hook(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_init_runs++;
    EXPECT_EQ(r(sys_ppu_thread_once, g_self_control, 0x300), 0u);  // from init itself: at once
    return 0;
}

TEST(ThreadOnce, ACallFromInitItselfReturnsAtOnce) {
    auto* saved = ppu_guest_call_hook;
    ppu_guest_call_hook = self_hook;
    g_init_runs = 0;
    g_self_control = test_scratch(4);
    EXPECT_EQ(r(sys_ppu_thread_once, g_self_control, 0x300), 0u);
    ppu_guest_call_hook = saved;
    // The inner call must also not have started init a second time.
    EXPECT_EQ(g_init_runs, 1);
}

TEST(Random, FillsTheBufferAndRefusesBadOnes) {
    uint32_t buffer = test_scratch(64);
    EXPECT_EQ(r(sys_get_random_number, buffer, 64), 0u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(vm_base + buffer), 64), std::string(64, '\0'));
    std::memset(vm_base + kSpaceEnd - 8, 0, 8);
    // A null address, a size of zero, and a range that ends one byte past the top.
    for (auto [at, size] : {std::pair<uint64_t, uint64_t>{0, 8}, {buffer, 0}, {kSpaceEnd - 8, 9}})
        EXPECT_EQ(r(sys_get_random_number, at, size), CELL_EFAULT);
    // The refused request must not have filled the eight bytes that do exist.
    EXPECT_EQ(vm_read64(static_cast<uint32_t>(kSpaceEnd - 8)), 0u);
}

TEST(ProcessFunctions, AnswerAsTheLibraryDoes) {
    uint32_t out = test_scratch(HEAP_PARAMSFO_SIZE);
    // A nonzero filling shows that the zeros found below were stored by the calls.
    std::memset(vm_base + out, 0x77, HEAP_PARAMSFO_SIZE);
    EXPECT_EQ(r(sys_process_get_number_of_object, 0, out), 0u);
    EXPECT_EQ(be32_at(out), 0u);
    EXPECT_EQ(r(sys_process_get_paramsfo, out), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + out), HEAP_PARAMSFO_SIZE), std::string(HEAP_PARAMSFO_SIZE, '\0'));
    EXPECT_EQ(r(sys_process_get_paramsfo, 0), CELL_EFAULT);
    EXPECT_EQ(r(sys_process_get_paramsfo, kSpaceEnd - 16), CELL_EFAULT);
    put_be32(out, 0x55);
    // The answer is "not found", yet the output word is still cleared.
    EXPECT_EQ(r(sys_prx_get_module_id_by_name, 0, 0, out), PRX_MODULE_NOT_FOUND);
    EXPECT_EQ(be32_at(out), 0u);
    EXPECT_EQ(r(sys_lwmutex_reset_all), 0u);
    EXPECT_EQ(r(sys_prx_exitspawn_with_level), 0u);
    testing::internal::CaptureStdout();
    std::memcpy(vm_base + out, "halt\n", 6);
    // The call prints the guest's text behind a prefix and returns, so the test goes on; a null
    // address prints "(trap)" instead.
    EXPECT_EQ(r(_sys_trap_process, out), 0u);
    EXPECT_EQ(r(_sys_trap_process, 0), 0u);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[PS3] halt\n[PS3] (trap)\n");
}

} // namespace
