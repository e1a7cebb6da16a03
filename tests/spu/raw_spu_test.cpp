/*
 * Drives raw SPUs as a guest program does: system calls create and destroy them, while reads and
 * writes in each one's window move data, start it and pass mailbox words. For a run, an image is
 * imported as the pending one, a write of 1 at 0x4401C starts the SPU, and raw_program then waits
 * for mailbox words while host threads wait for its interrupts. SPUs, the pending image, interrupt
 * slots and guest memory outlast a single case, so cases put back what they change. The last test
 * runs its body in isolation under its own environment settings.
 */
#include <thread>

#include "host/vm.h"
#include "spu/elf.h"
#include "spu/fingerprint.h"
#include "spu/raw_spu.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "spu_lv2_programs.h"

namespace {

using SpuRaw = SpuLv2Case;

constexpr uint32_t kBase = VM_RAW_SPU_BASE;
// Low offsets reach the local store itself and higher ones the registers: reg(n, 0x10) is LS byte
// 0x10 of SPU n. The index is not checked here.
uint32_t reg(uint32_t n, uint32_t off) { return kBase + n * SPU_RAW_WINDOW + off; }

// All raw SPUs destroyed, the pending image cleared: each case starts from none. The delivery
// hook is the raw layer's, as after the process's first create.
struct RawScope {
    RawScope() {
        spu_raw_pending_set({});
        spu_lv2_hooks.mbox_deliver = spu_raw_mbox_deliver;
    }
    ~RawScope() {
        // The results are dropped on purpose of coverage: a case may have created none of these or
        // destroyed some already, and the loop goes through each index regardless.
        for (uint32_t n = 0; n < SPU_RAW_COUNT; n++) sc(SYS_RAW_SPU_DESTROY, {n});
        spu_raw_pending_set({});
    }
};

uint32_t create() {
    uint32_t out = scratch(8);
    EXPECT_EQ(sc(SYS_RAW_SPU_CREATE, {out}), 0);
    return be32(out);
}

std::atomic<int> g_kicks{0};
// The raw program: waits for a kick, raises an interrupt-mailbox word, waits for a second kick and
// stops 0x101 with the kick in its outbound mailbox.
uint64_t raw_program(SpuContext* c) {
    uint32_t k = lv2prog::in(c);
    g_kicks++;
    // The top bit tells the raised word from the kick itself: kick 0x21 arrives as 0x80000021.
    lv2prog::out_intr(c, 0x80000000u | k);
    uint32_t k2 = lv2prog::in(c);
    return lv2prog::exit_with(c, k2, SPU_STOP_GROUP_EXIT);
}

// An ELF with a section table, registered as a lifted image; its guest address.
uint32_t lifted_raw_image() {
    std::vector<uint8_t> e = test_elf(0x80, 32, 0, 0x71);
    uint32_t at = static_cast<uint32_t>(e.size());
    e.resize(at + SPU_ELF_SHDR_SIZE);
    // Stores the low bytes of v in big-endian order: put(48, 1, 2) writes 00 at 48 and 01 at 49.
    auto put = [&](uint32_t o, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) e[o + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    };
    // These are the ELF32 header's section table offset, entry size and entry count. The one
    // section header is the zeroed space the resize added at the old end of the file.
    put(32, at, 4);
    put(46, SPU_ELF_SHDR_SIZE, 2);
    put(48, 1, 2);
    static std::once_flag once;
    // The fingerprint covers the header edits and the added section, so it has to be taken after
    // them. Later calls build the same bytes, which the one registration still matches.
    std::call_once(once, [&] { spu_workload_register_img(spu_image_fingerprint(e.data(), e.size()), raw_program, 0x5A30, "raw"); });
    return put_bytes(e);
}

TEST_F(SpuRaw, CreateDestroyAndTheAlwaysComputedRegisters) {
    RawScope scope;
    for (uint32_t n = 0; n < SPU_RAW_COUNT; n++) EXPECT_EQ(create(), n);
    // With each index taken, a further create is refused. Once 2 is destroyed it is the one free
    // index, so the next create has to return it.
    EXPECT_EQ(sc(SYS_RAW_SPU_CREATE, {scratch(8)}), ERR(CELL_ENOMEM));
    EXPECT_EQ(sc(SYS_RAW_SPU_DESTROY, {2}), 0);
    EXPECT_EQ(sc(SYS_RAW_SPU_DESTROY, {9}), 0);
    EXPECT_EQ(create(), 2u);
    EXPECT_EQ(vm_read32(reg(0, 0x43104)), 0x80000010u);
    // The value goes in at 0x4321C and comes back at 0x4322C, so a write at one offset must show
    // at the other.
    vm_write32(reg(0, 0x4321C), 0x1234);
    EXPECT_EQ(vm_read32(reg(0, 0x4322C)), 0x1234u);
    EXPECT_EQ(be32(reg(0, 0x44014)), 0x100u) << "the mailbox-status word at create";
    struct Case {
        const char* name;
        int call;
        std::vector<uint64_t> args;
        int64_t result;
    };
    // For index 6 the tag and mailbox calls fail, but the mask and status calls return 0. Raw SPU
    // 3 does exist here; its mailbox read fails because it has not been started.
    const Case cases[] = {
        {"tag of raw SPU 6", SYS_RAW_SPU_CREATE_INTR_TAG, {6, 0, 0, scratch(8)}, ERR(CELL_EINVAL)},
        {"interrupt mailbox of raw SPU 6", SYS_RAW_SPU_READ_PUINT_MB, {6, scratch(8)}, ERR(CELL_EINVAL)},
        {"interrupt mailbox before a start", SYS_RAW_SPU_READ_PUINT_MB, {3, scratch(8)}, ERR(CELL_EINVAL)},
        {"mask of raw SPU 6", SYS_RAW_SPU_SET_INT_MASK, {6, 0, 1}, 0},
        {"status of raw SPU 6", SYS_RAW_SPU_GET_INT_STAT, {6, 0, scratch(8)}, 0},
        {"eoi", SYS_INTR_THREAD_EOI, {}, 0},
    };
    for (const Case& c : cases) {
        PpuContext ctx = test_guest_context();
        int k = 3;
        // Arguments fill the registers from r3 upwards, so the first case has 6 in r3 and its
        // output address in r6.
        for (uint64_t a : c.args) ctx.gpr[k++] = a;
        EXPECT_EQ(spu_test_table().entry[c.call](&ctx, &spu_test_table()), c.result) << c.name;
    }
}

TEST_F(SpuRaw, StartsWithoutALiftedImageOnlyReportAndProxyRangesAreMerged) {
    RawScope scope;
    uint32_t n = create(), src = scratch(0x3000);
    // The command word goes last because writing it performs the transfer with the three values
    // set before it. The size sits in the upper half of its word: 0x1000 is written as 0x10000000.
    auto get = [&](uint32_t lsa, uint32_t size) {
        vm_write32(reg(n, 0x43004), lsa);
        vm_write32(reg(n, 0x4300C), src);
        vm_write32(reg(n, 0x43010), size << 16);
        vm_write32(reg(n, 0x43014), 0x40);
        EXPECT_EQ(vm_read32(reg(n, 0x43014)), 0u) << "the command word clears";
    };
    std::string log = stderr_of([&] { vm_write32(reg(n, 0x4401C), 1); });
    EXPECT_NE(log.find("the SPU cannot run"), std::string::npos);
    EXPECT_EQ(count_lines_with(log, "proxy-loaded"), 0);
    std::memset(vm_base + src, 0x3C, 0x100);
    get(0, 0x1000);
    get(0x1000, 0x1000);
    EXPECT_EQ(vm_base[reg(n, 0x10)], 0x3C) << "the GET copied";
    log = stderr_of([&] { vm_write32(reg(n, 0x4401C), 1); });
    // The two GETs cover 0..0x1000 and 0x1000..0x2000. They touch, so the start reports them as
    // one range.
    EXPECT_NE(log.find("LS 0x00000..0x02000"), std::string::npos) << log;
    EXPECT_EQ(count_lines_with(log, "proxy-loaded"), 1);
    // These ranges start at 0x4000, 0x8000 and so on up to 0x24000 with gaps between them, so none
    // can merge with its neighbour.
    for (uint32_t i = 0; i < 9; i++) get(0x4000 * (i + 1), 0x100);
    log = stderr_of([&] { vm_write32(reg(n, 0x4401C), 1); });
    EXPECT_EQ(count_lines_with(log, "proxy-loaded"), 8) << "a ninth range is not recorded";
    // A PUT copies the other way; sizes are clipped to the store.
    vm_base[reg(n, 0x3FFFF)] = 0x5D;
    // From 0x3FFF0 there are 16 bytes left in the 0x40000-byte store, so a size of 0x100 is cut to
    // 16 and the store's last byte lands at src + 15.
    vm_write32(reg(n, 0x43004), 0x3FFF0);
    vm_write32(reg(n, 0x4300C), src);
    vm_write32(reg(n, 0x43010), 0x100u << 16);
    vm_write32(reg(n, 0x43014), 0x20);
    EXPECT_EQ(vm_base[src + 15], 0x5D);
}

TEST_F(SpuRaw, ARawSpuRunsItsLiftedImageAndRaisesInterrupts) {
    RawScope scope;
    g_kicks = 0;
    uint32_t n = create();
    uint32_t elf = lifted_raw_image();
    spu_raw_image_import(elf, 0x80);
    // The entry is set when the imported bytes match a registered fingerprint; without it the
    // start below would run nothing and the waits would fail.
    ASSERT_NE(spu_raw_pending_get().entry, nullptr);
    uint32_t tag_out = scratch(8), handle = scratch(8);
    ASSERT_EQ(sc(SYS_RAW_SPU_CREATE_INTR_TAG, {n, 2, 0, tag_out}), 0);
    uint32_t tag = be32(tag_out);
    EXPECT_EQ(tag, 0x52000000u + n * 0x100 + 2);
    constexpr uint64_t kHandler = 0x7001;
    ASSERT_EQ(sc(SYS_INTR_THREAD_ESTABLISH, {handle, tag, kHandler}), 0);
    EXPECT_EQ(be64(handle), tag);
    EXPECT_TRUE(spu_intr_is_handler_thread(kHandler));
    EXPECT_EQ(sc(SYS_RAW_SPU_SET_INT_MASK, {n, 2, 1}), 0);
    std::atomic<int> woke{0};
    // The added 1 keeps 0 for a wait that has not returned: a wake-up gives 2, and a wait that
    // ends without an interrupt gives 1.
    std::thread handler([&] { woke = spu_intr_wait(kHandler) + 1; });
    vm_write32(reg(n, 0x44034), 0);  // no next pc: the ELF's entry
    vm_write32(reg(n, 0x4401C), 1);
    // The program is now blocked on its first mailbox read, so the kick that follows is what lets
    // it raise the interrupt.
    ASSERT_SOON((vm_read32(reg(n, 0x44024)) & 0xFF) == SPU_STATUS_WAITING);
    vm_write32(reg(n, 0x4400C), 0x21);
    handler.join();
    EXPECT_EQ(woke.load(), 2);
    uint32_t stat = scratch(8), word = scratch(8);
    EXPECT_EQ(sc(SYS_RAW_SPU_GET_INT_STAT, {n, 2, stat}), 0);
    EXPECT_EQ(be64(stat), 1u);
    EXPECT_EQ(sc(SYS_RAW_SPU_READ_PUINT_MB, {n, word}), 0);
    EXPECT_EQ(be32(word), 0x80000021u);
    // Writing 1 acknowledges the mailbox interrupt. The status is later expected to be exactly 2,
    // so this bit must be gone by then.
    EXPECT_EQ(sc(SYS_RAW_SPU_SET_INT_STAT, {n, 2, 1}), 0);
    // The mask moves from bit 0, the mailbox interrupt, to bit 1, the stop; the second kick makes
    // the program stop, and that has to wake the next wait.
    EXPECT_EQ(sc(SYS_RAW_SPU_SET_INT_MASK, {n, 2, 2}), 0);
    uint32_t mask = scratch(8);
    EXPECT_EQ(sc(SYS_RAW_SPU_GET_INT_MASK, {n, 2, mask}), 0);
    EXPECT_EQ(be64(mask), 2u);
    std::thread stopper([&] { woke = spu_intr_wait(kHandler) + 1; });
    vm_write32(reg(n, 0x4400C), 0x22);
    stopper.join();
    // The upper half holds the stop code 0x101 and the low half the stopped state, 2.
    ASSERT_SOON(vm_read32(reg(n, 0x44024)) == 0x01010002u);
    EXPECT_EQ(vm_read32(reg(n, 0x44004)), 0x22u) << "the outbound word, taken by the read";
    EXPECT_EQ(vm_read32(reg(n, 0x44014)) & 0xFF, 0u);
    EXPECT_EQ(sc(SYS_RAW_SPU_GET_INT_STAT, {n, 2, stat}), 0);
    EXPECT_EQ(be64(stat), 2u) << "stopped";
    // A second start runs again from a clean context.
    vm_write32(reg(n, 0x4401C), 1);
    ASSERT_SOON((vm_read32(reg(n, 0x44024)) & 0xFF) == SPU_STATUS_WAITING);
    EXPECT_EQ(sc(SYS_RAW_SPU_DESTROY, {n}), 0) << "stops the running SPU";
    EXPECT_EQ(sc(SYS_INTR_THREAD_DISESTABLISH, {tag, handle}), 0);
    EXPECT_EQ(be64(handle), 0u);
    // With its slot gone the thread is no handler any more, so the wait returns 0 at once instead
    // of blocking.
    EXPECT_EQ(spu_intr_wait(kHandler), 0);
}

TEST_F(SpuRaw, ImportsMeasureTheSectionTableUpToTheTopOfGuestMemory) {
    RawScope scope;
    std::vector<uint8_t> e = test_elf();
    constexpr uint32_t kTop = 0xFFFFF000u;
    std::memcpy(vm_base + kTop, e.data(), e.size());
    // The table would end at 0x800 + 200 * 40 = 10048 bytes, but guest memory ends 4096 bytes
    // after kTop, so the measured length is cut to 4096.
    put32(kTop + 32, 0x800);  // sections from 0x800: the table would pass the top
    vm_base[kTop + 46] = 0;
    vm_base[kTop + 47] = 40;
    vm_base[kTop + 48] = 0;
    vm_base[kTop + 49] = 200;
    std::string log = stderr_of([&] { spu_raw_image_import(kTop, 0x120); });
    EXPECT_NE(log.find("len=4096"), std::string::npos) << log;
    EXPECT_EQ(spu_raw_pending_get().entry_point, 0x120u);
    put32(kTop + 32, 0);
    vm_base[kTop + 49] = 0;
    spu_raw_image_import(kTop, 0x140);
    EXPECT_EQ(spu_raw_pending_get().entry_point, 0x120u) << "no sections: the pending image stays";
    std::memset(vm_base + kTop, 0, 0x1000);
}

TEST_F(SpuRaw, InterruptSlotsAndDisestablishDuringAWait) {
    RawScope scope;
    uint32_t h = scratch(8);
    for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(sc(SYS_INTR_THREAD_ESTABLISH, {h, 0x52000500u + i, 100 + i}), 0);
    // All eight slots are in use, so this succeeds only because the tag's own slot is reused;
    // thread 200 takes the place of thread 100.
    EXPECT_EQ(sc(SYS_INTR_THREAD_ESTABLISH, {h, 0x52000500u, 200}), 0) << "the same tag moves";
    EXPECT_FALSE(spu_intr_is_handler_thread(100));
    EXPECT_TRUE(spu_intr_is_handler_thread(200));
    EXPECT_EQ(sc(SYS_INTR_THREAD_ESTABLISH, {h, 0x52000600u, 300}), ERR(CELL_EAGAIN));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = spu_intr_wait(200); });
    // This may run before or after the waiter blocks. Both orders end with 0, as a wait by a
    // thread without a slot also returns 0.
    EXPECT_EQ(sc(SYS_INTR_THREAD_DISESTABLISH, {0x52000500u, h}), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0) << "a disestablished thread stops waiting";
    // RawScope does not release interrupt slots, so the seven that remain are given back here.
    for (uint32_t i = 1; i < 8; i++) EXPECT_EQ(sc(SYS_INTR_THREAD_DISESTABLISH, {0x52000500u + i, h}), 0);
    EXPECT_EQ(sc(SYS_INTR_THREAD_DISESTABLISH, {0x1, h}), 0) << "no slot matched";
}

TEST_F(SpuRaw, ImageLoadCopiesAtMostThirtyTwoSegments) {
    RawScope scope;
    uint32_t n = create();
    std::memset(vm_base + reg(n, 0), 0, SPU_LS_SIZE);
    uint32_t arr = scratch(24 * 40), src = scratch(0x100), d = scratch(16);
    std::memset(vm_base + src, 0x66, 0x100);
    for (uint32_t k = 0; k < 40; k++) {
        // Each 24-byte segment has its type at 0, LS address at 4, size at 8 and source at 16.
        // Segment k loads at 0x1000 * k, so index 31 lands at 0x1F000 and index 32, the first one
        // left out, would land at 0x20000.
        put32(arr + 24 * k, SPU_SEG_COPY);
        put32(arr + 24 * k + 4, 0x1000 * k);
        put32(arr + 24 * k + 8, 0x10);
        put32(arr + 24 * k + 16, src);
    }
    put32(d + 4, 0x204);
    put32(d + 8, arr);
    put32(d + 12, 40);
    auto load = [](uint32_t raw, uint32_t desc) {
        PpuContext ctx = test_guest_context();
        ctx.gpr[3] = raw;
        ctx.gpr[4] = desc;
        ps3_hle_call(lv2_nid_from_name("sys_raw_spu_image_load"), &ctx);
        return static_cast<int64_t>(ctx.gpr[3]);
    };
    EXPECT_EQ(load(n, d), 0);
    EXPECT_EQ(vm_base[reg(n, 0x1F000)], 0x66);
    EXPECT_EQ(vm_base[reg(n, 0x20000)], 0) << "segment 33 is not loaded";
    // The load also puts the descriptor's entry, 0x204, into the next-pc register.
    EXPECT_EQ(vm_read32(reg(n, 0x44034)), 0x204u);
    EXPECT_EQ(load(6, d), ERR(CELL_EINVAL));
    EXPECT_EQ(load(n, 0), ERR(CELL_EINVAL));
    // A segment on a closed guest page is left out and the others load; an array there loads none.
    constexpr uint32_t kClosed = 0x3C700000;
    ASSERT_TRUE(host_vm_protect(vm_base + kClosed, HOST_WATCH_PAGE, HOST_PROT_NONE));
    // Clearing the store first keeps bytes of the earlier load from passing for new ones.
    std::memset(vm_base + reg(n, 0), 0, SPU_LS_SIZE);
    put32(arr + 24 + 16, kClosed);
    EXPECT_EQ(load(n, d), 0);
    EXPECT_EQ(vm_base[reg(n, 0x1000)], 0) << "not from the closed page";
    EXPECT_EQ(vm_base[reg(n, 0x2000)], 0x66);
    std::memset(vm_base + reg(n, 0), 0, SPU_LS_SIZE);
    put32(d + 8, kClosed);
    EXPECT_EQ(load(n, d), 0);
    EXPECT_EQ(vm_base[reg(n, 0x2000)], 0);
    // Guest memory is shared with later cases, so the page must be opened again.
    EXPECT_TRUE(host_vm_protect(vm_base + kClosed, HOST_WATCH_PAGE, HOST_PROT_READWRITE));
}

} // namespace

namespace {

// Runs under RUN_ISOLATED, so it reports through ISO_CHECK and its return value. It has no
// RawScope and therefore sets the delivery hook itself.
bool raw_diagnostics() {
    spu_test_table();
    spu_lv2_hooks.mbox_deliver = spu_raw_mbox_deliver;
    uint32_t n = create();
    spu_raw_image_import(lifted_raw_image(), 0x80);
    std::string sig = stderr_of([&] {
        vm_write32(reg(n, 0x5400C), 1);
        vm_write32(reg(n, 0x5400C), 2);
    });
    ISO_CHECK(sig.find("[sigstat] 2 writes; spu0.sig1=2(last=0x00000002)\n") != std::string::npos);
    vm_write32(reg(n, 0x4401C), 1);
    ISO_CHECK(test_wait_until([&] { return (vm_read32(reg(n, 0x44024)) & 0xFF) == SPU_STATUS_WAITING; }));
    PpuContext writer = test_guest_context();
    uint32_t stack = scratch(0x2000);
    put32(stack + 8, 0x12340);
    put32(stack + 12, 0x12340);  // the same word again is not printed twice
    put32(stack + 16, 0x950000);  // above the code range: not printed
    writer.gpr[1] = stack;
    writer.lr = 0x4444;
    // The chain report takes lr and the stack pointer from the current context. That context is a
    // local, so it is unset again before the function returns.
    ppu_set_current_context(&writer);
    std::string chain = stderr_of([&] {
        vm_write32(reg(n, 0x4400C), 0x31);
        vm_write32(reg(n, 0x4400C), 0x32);
    });
    ppu_set_current_context(nullptr);
    ISO_CHECK(chain.find("[mbox-chain] spu0 #1 val=0x00000031 lr=0x00004444 sp=0x") != std::string::npos);
    ISO_CHECK(chain.find(": 00012340 00000000\n") != std::string::npos);
    // Two words were written, but with SPU_MBOX_CHAIN at 1 the second prints no chain.
    ISO_CHECK(count_lines_with(chain, "[mbox-chain]") == 1);
    ISO_CHECK(test_wait_until([&] { return vm_read32(reg(n, 0x44024)) == 0x01010002u; }));
    return true;
}

TEST_F(SpuRaw, SignalStatisticsAndMailboxWriterChains) {
    RUN_ISOLATED(({{"SPU_SIGSTAT", "2"}, {"SPU_MBOX_CHAIN", "1"}}), raw_diagnostics);
}

} // namespace
