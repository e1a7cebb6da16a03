/*
 * Drives the guest's memory system calls through a test guest and checks returned codes, stored
 * words, cleared bytes and log lines. The calls cover blocks in a 256 MB window, containers that
 * limit how much may be taken, mapper objects and large virtual areas. Their state is shared by
 * the whole process, so the fixture registers both families again before each of its cases, and
 * some cases do so midway to get an empty window or a rewound area cursor. The window's base comes
 * from the environment, so cases that move it run isolated. Exact addresses are expected
 * throughout, which makes the order of allocations within a case matter.
 */
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "src/kernel/lv2_memory.h"

namespace {

constexpr uint32_t kBase = LV2_MEM_DEFAULT_BASE;
// Rounding this up to a page in 64 bits wraps: adding 0xFFFF gives 0xFFFE, which masks down to 0.
// A size check made only after rounding would miss it.
constexpr uint64_t kTooBig = 0xFFFFFFFFFFFFFFFFull;

// Every case starts from a fresh family, as the boot leaves it.
class Memory : public testing::Test {
  protected:
    TestGuest g;
    // One result area serves the helpers and the direct calls alike, so a stored value has to be
    // read before the next call overwrites it.
    uint32_t out = test_scratch(32);
    // Registering again is what empties the tables. Without it, the expected first addresses and
    // ids would depend on which cases ran earlier in the process.
    void SetUp() override {
        lv2_register_memory(&lv2_syscall_table);
        lv2_register_vm(&lv2_syscall_table);
    }
    // Allocation 348; the address stored, or 0 with the refusal in `result`.
    uint32_t allocate(uint64_t size, uint32_t flags, int64_t* result = nullptr) {
        // Cleared first so that a refused call, which stores nothing, yields 0 and not the address
        // left by the call before.
        put_be32(out, 0);
        int64_t r = g.sc(SYS_MEMORY_ALLOCATE, {size, flags, out});
        // Passing `result` means the caller expects a refusal and checks the code itself; without
        // it, any refusal fails the test here.
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0) << "allocate 0x" << std::hex << size;
        return be32_at(out);
    }
    // The out-address is the first argument here, while allocation takes it last.
    uint32_t container(uint64_t size) {
        EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_CREATE, {out, size}), 0);
        return be32_at(out);
    }
};

// The order of the four requests sets up the gap: a 64 KB block at the base pushes the 1 MB block
// to the next 1 MB boundary, leaving 960 KB between them for the third request. Had 0x200 won in
// the fourth, it would have landed in that gap too, at kBase + 0x20000.
TEST_F(Memory, FirstFitAndPageSizes) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(allocate(0x10000, 0x200), kBase);
    EXPECT_EQ(allocate(0x100000, 0), kBase + 0x100000); // rounded up to its 1 MB page
    EXPECT_EQ(allocate(0x1, 0x200), kBase + 0x10000);   // the gap below the 1 MB block
    EXPECT_EQ(allocate(0x1, 0x600), kBase + 0x200000);  // 0x400 wins over 0x200
    std::string log = testing::internal::GetCapturedStderr();
    // Figures are cut down to whole megabytes, so one 64 KB block shows as 0 MB in use.
    EXPECT_NE(log.find("[sys_memory] allocate(size=0x10000, flags=0x200) -> 0x40000000 (window in use 0 MB, "
                       "high-water 0 MB)\n"),
              std::string::npos)
        << log;
    // In use counts the blocks alone, 0x110000 bytes or 1 MB; high-water is how far the window has
    // been reached, 0x200000 or 2 MB, gap included.
    EXPECT_NE(log.find("-> 0x40100000 (window in use 1 MB, high-water 2 MB)\n"), std::string::npos) << log;

    // The result takes 24 bytes: two 64-bit words, the page size at offset 16 and a zero word at
    // 20. The addresses probe the last byte of a block as well as its start. The last two lie in
    // no block and report 64 KB.
    uint32_t attr = test_scratch(24);
    struct {
        uint32_t address, page;
    } const pages[] = {{kBase + 0xFFFF, 0x10000},
                       {kBase + 0x100000, 0x100000},
                       {kBase + 0x1FFFFF, 0x100000},
                       {kBase + 0x300000, 0x10000},
                       {0x10000000, 0x10000}};
    for (const auto& p : pages) {
        EXPECT_EQ(g.sc(SYS_MEMORY_GET_PAGE_ATTRIBUTE, {p.address, attr}), 0);
        EXPECT_EQ(be64_at(attr), 0x40000u);
        EXPECT_EQ(be64_at(attr + 8), 8u);
        EXPECT_EQ(be32_at(attr + 16), p.page) << std::hex << p.address;
        EXPECT_EQ(be32_at(attr + 20), 0u);
    }
    // An out-address of 0 is accepted: the call succeeds without a place to store the result.
    EXPECT_EQ(g.sc(SYS_MEMORY_GET_PAGE_ATTRIBUTE, {kBase, 0}), 0);
}

// The second block stays live, so the freed one becomes a hole beneath it that first fit must pick
// again. Filling it with 0xA5 makes stale bytes visible.
TEST_F(Memory, ReuseClearsWhatWasHandedOutBefore) {
    uint32_t first = allocate(0x10000, 0x200);
    allocate(0x10000, 0x200);
    std::memset(vm_base + first, 0xA5, 0x10000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(g.sc(SYS_MEMORY_FREE, {first}), 0);
    EXPECT_EQ(g.sc(SYS_MEMORY_FREE, {first}), ERR(CELL_EINVAL)); // freed twice
    EXPECT_EQ(allocate(0x10000, 0x200), first);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[sys_memory] free(0x40000000) size=0x10000 (window in use 0 MB)\n"),
              std::string::npos);
    EXPECT_NE(log.find("-> 0x40000000 reused (window in use 0 MB, high-water 0 MB)\n"), std::string::npos)
        << log;
    // Looks at the first and last byte of each 4 KB page, 16 pages in all; the OR is 0 only when
    // both are 0.
    for (uint32_t i = 0; i < 0x10000; i += 0x1000)
        EXPECT_EQ(vm_base[first + i] | vm_base[first + i + 0xFFF], 0) << i;
}

TEST_F(Memory, RefusalsChangeNothing) {
    // The live block and the container are the state that the refused calls below could damage;
    // they are examined again after the loop.
    uint32_t live = allocate(0x10000, 0x200);
    uint32_t cid = container(0x100000);
    struct {
        const char* what;
        int number;
        // An initializer_list only points at its values. They live as long as the table because
        // each row is brace-initialised in place; a row built elsewhere and copied in would point
        // at values already gone.
        std::initializer_list<uint64_t> args;
        int64_t r3;
    } const cases[] = {
        {"flags without a page size", SYS_MEMORY_ALLOCATE, {0x10000, 0x100, out}, ERR(CELL_EINVAL)},
        {"size 0", SYS_MEMORY_ALLOCATE, {0, 0x200, out}, ERR(CELL_EINVAL)},
        {"larger than the window", SYS_MEMORY_ALLOCATE, {0x10000001, 0, out}, ERR(CELL_ENOMEM)},
        {"a 64-bit size that would round to 0", SYS_MEMORY_ALLOCATE, {kTooBig, 0x200, out}, ERR(CELL_ENOMEM)},
        {"a 64-bit size with a small low word",
         SYS_MEMORY_ALLOCATE,
         {0x100000000ull + 0x10000, 0x200, out},
         ERR(CELL_ENOMEM)},
        {"free inside a block", SYS_MEMORY_FREE, {live + 0x1000}, ERR(CELL_EINVAL)},
        {"free of nothing", SYS_MEMORY_FREE, {0x50000000}, ERR(CELL_EINVAL)},
        {"container 0", SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x10000, 0, 0x200, out}, ERR(CELL_ESRCH)},
        {"container -1", SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x10000, 0xFFFFFFFF, 0x200, out}, ERR(CELL_ESRCH)},
        {"container never made", SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x10000, cid + 1, 0x200, out}, ERR(CELL_ESRCH)},
        {"container id below the range",
         SYS_MEMORY_ALLOCATE_FROM_CONTAINER,
         {0x10000, LV2_MEM_CONTAINER_FIRST_ID - 1, 0x200, out},
         ERR(CELL_ESRCH)},
        {"container past its size", SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x100001, cid, 0x200, out}, ERR(CELL_ENOMEM)},
        {"container bad flags", SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x10000, cid, 0x100, out}, ERR(CELL_EINVAL)},
        {"container under 1 MB", SYS_MEMORY_CONTAINER_CREATE, {out, 0xFFFFF}, ERR(CELL_ENOMEM)},
        {"container without an out-address", SYS_MEMORY_CONTAINER_CREATE_ALSO, {0, 0x100000}, ERR(CELL_EFAULT)},
        {"destroy a free slot", SYS_MEMORY_CONTAINER_DESTROY, {cid + 1}, ERR(CELL_ESRCH)},
        {"destroy id 0", SYS_MEMORY_CONTAINER_DESTROY_ALSO, {0}, ERR(CELL_ESRCH)},
        {"size of a free slot", SYS_MEMORY_CONTAINER_GET_SIZE, {out, cid + 1}, ERR(CELL_ESRCH)},
        {"free address", SYS_MMAPPER_FREE_ADDRESS, {0x11000000}, ERR(CELL_EINVAL)},
        {"map id 0", SYS_MMAPPER_MAP_MEMORY, {0x50000000, 0}, ERR(CELL_ESRCH)},
        {"map id 65", SYS_MMAPPER_MAP_MEMORY, {0x50000000, 65}, ERR(CELL_ESRCH)},
        {"map a free object", SYS_MMAPPER_MAP_MEMORY, {0x50000000, 1}, ERR(CELL_ESRCH)},
        {"area of 16 MB", SYS_VM_MEMORY_MAP, {0x1000000, 0x10000, 0, 0, 0, out}, ERR(CELL_EINVAL)},
        {"area of 0", SYS_VM_MEMORY_MAP_ALSO, {0, 0x10000, 0, 0, 0, out}, ERR(CELL_EINVAL)},
        {"area over 256 MB", SYS_VM_MEMORY_MAP, {0x12000000, 0x10000, 0, 0, 0, out}, ERR(CELL_EINVAL)},
        {"area 64-bit size", SYS_VM_MEMORY_MAP, {0x100000000ull + 0x2000000, 0x10000, 0, 0, 0, out}, ERR(CELL_EINVAL)},
        {"area physical 0", SYS_VM_MEMORY_MAP, {0x2000000, 0, 0, 0, 0, out}, ERR(CELL_EINVAL)},
        {"area physical not 64 KB", SYS_VM_MEMORY_MAP, {0x2000000, 0x18000, 0, 0, 0, out}, ERR(CELL_EINVAL)},
        {"unmap nothing", SYS_VM_UNMAP, {0x60000000}, ERR(CELL_EINVAL)},
        {"append to nothing", SYS_VM_APPEND_MEMORY, {0x60000000, 0x10000}, ERR(CELL_EINVAL)},
        {"return from nothing", SYS_VM_RETURN_MEMORY, {0x60000000, 0x10000}, ERR(CELL_EINVAL)},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        // A pattern other than 0 shows any store at all, even of a zero, by a call that was
        // refused.
        put_be32(out, 0x5A5A5A5A);
        EXPECT_EQ(g.sc(c.number, c.args), c.r3) << c.what;
        EXPECT_EQ(be32_at(out), 0x5A5A5A5Au) << c.what;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // The log shows the size after rounding: 0x10000001 bytes with 1 MB pages become 0x10100000.
    EXPECT_NE(log.find("[sys_memory] allocate(size=0x10100000, flags=0x0) FAILED: no free range (window 0 MB "
                       "in use)\n"),
              std::string::npos)
        << log;
    // The live block, the container and the untouched area cursor are as they were.
    uint32_t sizes = test_scratch(8);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_GET_SIZE, {sizes, cid}), 0);
    // The second word is what is left to allocate. It is still the full 1 MB, so the refused
    // container requests charged nothing.
    EXPECT_EQ(be32_at(sizes + 4), 0x100000u);
    // The very next 64 KB is handed out, so no refused request kept a piece of the window.
    EXPECT_EQ(allocate(0x10000, 0x200), live + 0x10000);
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, out}), 0);
    // The first area still lands on the base: refused maps did not advance the cursor.
    EXPECT_EQ(be32_at(out), LV2_VM_AREA_BASE);
}

TEST_F(Memory, ContainersChargeAndRefuseDestroyWhileUsed) {
    testing::internal::CaptureStderr();
    // Container sizes are rounded down to whole megabytes, so 0x180000 becomes 0x100000.
    // Allocation sizes go the other way, up to their page.
    uint32_t cid = container(0x180000);
    EXPECT_EQ(cid, LV2_MEM_CONTAINER_FIRST_ID);
    uint32_t sizes = test_scratch(8);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_GET_SIZE, {sizes, cid}), 0);
    EXPECT_EQ(be32_at(sizes), 0x100000u);
    EXPECT_EQ(g.sc(SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x100000, cid, 0, out}), 0);
    uint32_t block = be32_at(out);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_GET_SIZE, {sizes, cid}), 0);
    // The single 1 MB block uses up the whole container, which prepares both the ENOMEM and the
    // EBUSY below.
    EXPECT_EQ(be32_at(sizes + 4), 0u);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_GET_SIZE, {0, cid}), 0);
    EXPECT_EQ(g.sc(SYS_MEMORY_ALLOCATE_FROM_CONTAINER, {0x100000, cid, 0, out}), ERR(CELL_ENOMEM));
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_DESTROY, {cid}), ERR(CELL_EBUSY));
    // The ordinary free also credits the container the block came from; only then can it be
    // destroyed.
    EXPECT_EQ(g.sc(SYS_MEMORY_FREE, {block}), 0);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_DESTROY_ALSO, {cid}), 0);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_GET_SIZE, {sizes, cid}), ERR(CELL_ESRCH));
    std::string log = testing::internal::GetCapturedStderr();
    for (const char* line :
         {"[sys_memory] container_create(size=0x100000) -> 0x3F000001\n",
          "[sys_memory] allocate_from_container(size=0x100000, flags=0x0, from container) -> 0x40000000 ",
          "[sys_memory] allocate_from_container(size=0x100000, cid=0x3F000001): container full (1024/1024 "
          "KB)\n",
          "[sys_memory] container_destroy(0x3F000001): still 1024 KB allocated -> EBUSY\n",
          "[sys_memory] container_destroy(0x3F000001)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // A huge request holds the window's size, not a wrapped one; slots run out at 16.
    EXPECT_EQ(container(kTooBig), LV2_MEM_CONTAINER_FIRST_ID);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_GET_SIZE, {sizes, LV2_MEM_CONTAINER_FIRST_ID}), 0);
    EXPECT_EQ(be32_at(sizes), LV2_MEM_WINDOW_SIZE);
    // Starts at 1 because the huge container already holds the first slot. Its size equals the
    // whole window, yet the others still succeed, so creating a container sets no window space
    // aside.
    for (int i = 1; i < LV2_MEM_CONTAINERS; i++)
        container(0x100000);
    put_be32(out, 0);
    EXPECT_EQ(g.sc(SYS_MEMORY_CONTAINER_CREATE, {out, 0x100000}), ERR(CELL_EAGAIN));
    EXPECT_EQ(be32_at(out), 0u);
}

// Allocation can fail for two separate reasons, and each is reached while the other resource is
// still plentiful: first all records are used, then all addresses.
TEST_F(Memory, RecordsAndWindowRunOut) {
    testing::internal::CaptureStderr();
    // 1024 blocks of 64 KB take every record while 192 MB of the window stay free.
    for (int i = 0; i < LV2_MEM_RECORDS; i++)
        ASSERT_EQ(allocate(0x10000, 0x200), kBase + 0x10000u * static_cast<uint32_t>(i));
    int64_t r;
    allocate(0x10000, 0x200, &r);
    EXPECT_EQ(r, ERR(CELL_ENOMEM));
    // Freeing one block gives back its record as well as its range, so the same request now
    // succeeds in the hole.
    EXPECT_EQ(g.sc(SYS_MEMORY_FREE, {kBase + 0x10000}), 0);
    EXPECT_EQ(allocate(0x10000, 0x200), kBase + 0x10000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("FAILED: no record slot (window 64 MB in use)\n"), std::string::npos);

    // Starts over with an empty window. Two blocks then fill it completely, so the last refusal
    // comes from lack of space with nearly all records free.
    lv2_register_memory(&lv2_syscall_table);
    testing::internal::CaptureStderr();
    allocate(LV2_MEM_WINDOW_SIZE - 0x100000, 0);
    allocate(0x100000, 0);
    allocate(0x10000, 0x200, &r);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, ERR(CELL_ENOMEM));
}

TEST_F(Memory, MapperMapsAndClearsInsideTheGuestSpaceOnly) {
    uint32_t target = 0x50000000;
    std::memset(vm_base + target, 0xA5, 0x2000);
    EXPECT_EQ(g.sc(SYS_MMAPPER_ALLOCATE_MEMORY, {0x1234567890ull, 0x1001, 0, out}), 0);
    uint32_t id = be32_at(out);
    EXPECT_EQ(id, 1u);
    // Past the top of the guest space, on the null page or with a 64-bit address: nothing happens.
    std::memset(vm_base + 0xFFFFF000u, 0xA5, 0x1000);
    // The object is 0x2000 bytes after rounding, so 0xFFFFF000 would run one page past the top.
    // The third address has a valid low word and would map if it were cut to 32 bits; 0xF000 lies
    // under the first 64 KB.
    for (uint64_t address : {0xFFFFF000ull, 0xFFFFFFFFull, 0x100000000ull + target, 0ull, 0xF000ull})
        EXPECT_EQ(g.sc(SYS_MMAPPER_MAP_MEMORY, {address, id}), ERR(CELL_EFAULT)) << std::hex << address;
    // The AND keeps 0xA5 only if neither byte was cleared, which shows the range is checked before
    // any clearing starts.
    EXPECT_EQ(vm_base[0xFFFFF000u] & vm_base[0xFFFFFFFFu], 0xA5);
    EXPECT_EQ(g.sc(SYS_MMAPPER_MAP_MEMORY, {0xFFFFE000u, id}), 0); // the last two pages fit exactly
    EXPECT_EQ(vm_base[0xFFFFFFFFu], 0);
    // The same object is mapped a second time, at another address, and that range is cleared too.
    EXPECT_EQ(g.sc(SYS_MMAPPER_MAP_MEMORY, {target, id}), 0);
    EXPECT_EQ(vm_base[target] | vm_base[target + 0x1FFF], 0); // the size rounded up to 4 KB

    // A huge size is an object as large as the guest space, which maps nowhere.
    EXPECT_EQ(g.sc(SYS_MMAPPER_ALLOCATE_MEMORY, {0, kTooBig, 0, 0}), 0);
    EXPECT_EQ(g.sc(SYS_MMAPPER_MAP_MEMORY, {0x10000, 2}), ERR(CELL_EFAULT));
    // Ids 1 and 2 are taken, so the loop fills the remaining slots and the last id equals the
    // table size of 64.
    for (int i = 2; i < LV2_MMAPPER_OBJECTS; i++)
        EXPECT_EQ(g.sc(SYS_MMAPPER_ALLOCATE_MEMORY, {0, 0x1000, 0, out}), 0);
    EXPECT_EQ(be32_at(out), 64u);
    EXPECT_EQ(g.sc(SYS_MMAPPER_ALLOCATE_MEMORY, {0, 0x1000, 0, out}), ERR(CELL_EAGAIN));
}

TEST_F(Memory, AreasMoveUpwardsAndAreNotReused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, out}), 0);
    EXPECT_EQ(be32_at(out), 0x60000000u);
    EXPECT_EQ(g.sc(SYS_VM_APPEND_MEMORY, {0x60000000, 0x10000}), 0);
    // Physical size is counted per area: 0x10000 mapped plus 0x10000 appended may be returned down
    // to exactly 0.
    EXPECT_EQ(g.sc(SYS_VM_RETURN_MEMORY, {0x60000000, 0x20000}), 0);
    EXPECT_EQ(g.sc(SYS_VM_RETURN_MEMORY, {0x60000000, 0x10000}), ERR(CELL_EINVAL)); // nothing left to give back
    EXPECT_EQ(g.sc(SYS_VM_APPEND_MEMORY, {0x60000000, 0x8000}), ERR(CELL_EINVAL));
    // From 0, adding 0xFFFF0000 still fits in 32 bits; another 0x10000 would make it 2^32.
    EXPECT_EQ(g.sc(SYS_VM_APPEND_MEMORY, {0x60000000, 0xFFFF0000}), 0);
    EXPECT_EQ(g.sc(SYS_VM_APPEND_MEMORY, {0x60000000, 0x10000}), ERR(CELL_EINVAL)); // the physical size would wrap
    EXPECT_EQ(g.sc(SYS_VM_UNMAP, {0x60000000}), 0);
    EXPECT_EQ(g.sc(SYS_VM_UNMAP, {0x60000000}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP_ALSO, {0x4000000, 0x10000, 0, 0, 0, 0}), 0);
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, out}), 0);
    // The cursor passed 0x2000000 and then 0x4000000 bytes, so this area begins at 0x66000000,
    // although the first range was unmapped.
    EXPECT_EQ(be32_at(out), 0x66000000u);
    // 0x68000000 up to the end holds 128 MB: 160 MB does not fit, 128 MB does, then nothing.
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0xA000000, 0x10000, 0, 0, 0, out}), ERR(CELL_ENOMEM));
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x8000000, 0x10000, 0, 0, 0, out}), 0);
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, out}), ERR(CELL_ENOMEM));
    // These seven calls return 0 whatever arguments they are given.
    for (int n = 304; n <= 310; n++)
        EXPECT_EQ(g.sc(n, {1, 2, 3}), 0) << n;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[sys_vm] memory_map(vsize=0x2000000, psize=0x10000) -> 0x60000000\n"),
              std::string::npos);
    EXPECT_NE(log.find("[sys_vm] unmap(0x60000000)\n"), std::string::npos);

    // Eight areas at most.
    lv2_register_vm(&lv2_syscall_table);
    // Eight areas of 32 MB fill the 256 MB range exactly, so the slots and the addresses run out
    // together. The unmap further down frees a slot, which leaves the cursor as the only reason
    // for the refusal.
    for (int i = 0; i < LV2_VM_AREAS; i++)
        EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, 0}), 0);
    lv2_register_vm(&lv2_syscall_table);
    for (int i = 0; i < LV2_VM_AREAS; i++)
        EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, 0}), 0);
    EXPECT_EQ(g.sc(SYS_VM_UNMAP, {0x60000000}), 0);
    EXPECT_EQ(g.sc(SYS_VM_MEMORY_MAP, {0x2000000, 0x10000, 0, 0, 0, 0}), ERR(CELL_ENOMEM)); // the cursor is at the end
}

// Each thread writes only its own list, and the lists are read after the joins, so they need no
// lock. At most 536 blocks are live at once, well under the 1024 records.
TEST_F(Memory, ManyThreadsNeverShareABlock) {
    constexpr int kThreads = 8, kEach = 100;
    std::vector<uint32_t> got[kThreads];
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&got, t] {
            TestGuest me(2000 + static_cast<uint64_t>(t));
            uint32_t at = test_scratch(8);
            for (int i = 0; i < kEach; i++) {
                ASSERT_EQ(me.sc(SYS_MEMORY_ALLOCATE, {0x10000, 0x200, at}), 0);
                got[t].push_back(be32_at(at));
                if (i % 3 == 0) {
                    // Freeing every third block while the others are kept makes threads compete
                    // for holes as well as for fresh space.
                    ASSERT_EQ(me.sc(SYS_MEMORY_FREE, {got[t].back()}), 0);
                    got[t].pop_back();
                }
            }
        });
    for (auto& t : threads)
        t.join();
    testing::internal::GetCapturedStderr();
    std::set<uint32_t> all;
    for (auto& list : got)
        all.insert(list.begin(), list.end());
    // A set drops duplicates, so the count is right only if no kept address was given out twice.
    // Each thread frees at i = 0, 3, up to 99, which is 34 times, and keeps 66: 528 in total.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads) * (kEach - (kEach + 2) / 3));
}

TEST(MemoryWindow, BaseFromTheEnvironment) {
    // The value is read as hexadecimal with or without 0x. The default is used for 0x48080000,
    // which is not on a 1 MB boundary, for 0, and for F8000000, where a 256 MB window would pass
    // the top of the 32-bit space.
    struct {
        const char* value;
        uint32_t first;
    } const cases[] = {{"0x48000000", 0x48000000},
                       {"48000000", 0x48000000},
                       {"0x48080000", kBase},
                       {"0", kBase},
                       {"F8000000", kBase}};
    for (const auto& c : cases) {
        uint32_t first = c.first;
        RUN_ISOLATED(({{"PS3_MEM_ALLOC_BASE", c.value}}), [first] {
            TestGuest g;
            uint32_t out = test_scratch(8);
            ISO_CHECK(g.sc(SYS_MEMORY_ALLOCATE, {0x10000, 0x200, out}) == 0);
            ISO_CHECK(be32_at(out) == first);
            return true;
        });
    }
}

// The sound rings' range is the system's own: a window moved over it hands out blocks around it,
// and says which blocks are in use.
TEST(MemoryWindow, AMovedWindowSkipsTheSystemRange) {
    RUN_ISOLATED(({{"PS3_MEM_ALLOC_BASE", "0x57000000"}}), [] {
        TestGuest g;
        uint32_t out = test_scratch(8);
        ISO_CHECK(g.sc(SYS_MEMORY_ALLOCATE, {0x800000, 0x400, out}) == 0);
        ISO_CHECK(be32_at(out) == 0x57000000);
        // After the first 8 MB the space below the system range is too short for 9 MB, so this
        // block goes directly behind that range. The 1 MB request that follows still fits in the
        // space skipped at 0x57800000.
        ISO_CHECK(g.sc(SYS_MEMORY_ALLOCATE, {0x900000, 0x400, out}) == 0);
        ISO_CHECK(be32_at(out) == LV2_MEM_SYSTEM_END);
        ISO_CHECK(g.sc(SYS_MEMORY_ALLOCATE, {0x100000, 0x400, out}) == 0);
        ISO_CHECK(be32_at(out) == 0x57800000);
        // The range's end is exclusive: the 9 MB block starts exactly there and does not count as
        // an overlap.
        ISO_CHECK(!lv2_memory_block_overlap(LV2_MEM_SYSTEM_BASE, LV2_MEM_SYSTEM_END - LV2_MEM_SYSTEM_BASE));
        ISO_CHECK(lv2_memory_block_overlap(0x57800000, 0x1000));
        return true;
    });
}

TEST_F(Memory, BackchainWhenAsked) {
    TestEnvScope env({{"PS3_ALLOC_BT", "1"}});
    uint32_t frames = test_scratch(0x100);
    // Three frames: each links to the next, the last one to a frame below 0x10000.
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t f = frames + i * 0x40;
        // Builds PowerPC stack frames by hand: a frame's first doubleword points to its caller's
        // frame, and the return address is saved 16 bytes into that caller's frame.
        lv2_out_be64(f, i < 2 ? f + 0x40 : 0x100);
        lv2_out_be64(f + 0x40 + 16, 0x01000000 + i);
    }
    g.ctx.lr = 0x12345;
    g.ctx.gpr[1] = frames;
    testing::internal::CaptureStderr();
    allocate(0x10000, 0x200);
    std::string log = testing::internal::GetCapturedStderr();
    // The third address, 0x1000002, is written but must not be logged: the third frame links to
    // 0x100, below 0x10000, which ends the walk before it is read.
    EXPECT_NE(log.find("[sys_memory] allocate backchain: lr=0x12345 0x1000000 0x1000001\n"),
              std::string::npos)
        << log;
}

} // namespace
