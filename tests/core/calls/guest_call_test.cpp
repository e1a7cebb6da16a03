#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_fixture.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/core/calls/guest_call.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/process/boot.h"

namespace {

constexpr uint32_t kToc = 0x10008000;

PpuContext g_seen;
void record(PpuContext* ctx) {
    g_seen = *ctx;
    ctx->gpr[3] = ctx->gpr[3] + ctx->gpr[10];
}

std::string guest_string(uint32_t at) { return reinterpret_cast<const char*>(vm_base + at); }

// Boots a registered entry function the way the boot does and returns the context it saw.
PpuContext run_entry(uint32_t code) {
    test_write_opd(0x10200000, code, kToc);
    ppu_function_insert(code, record);
    ppu_run(0x10200000, BOOT_MAIN_STACK_TOP);
    return g_seen;
}

class GuestCall : public testing::Test {
  protected:
    void SetUp() override {
        test_game_library();
        ppu_function_insert(0x00F00000, record);
        test_write_opd(0x10210000, 0x00F00000, kToc);
    }
};

TEST_F(GuestCall, EightArgumentsInAndR3Out) {
    EXPECT_EQ(guest_call(0x10210000, 1, 2, 3, 4, 5, 6, 7, 0x80), 0x81u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(g_seen.gpr[3 + i], i == 7 ? 0x80u : i + 1u);
    EXPECT_EQ(g_seen.gpr[2], kToc);
    EXPECT_EQ(g_seen.gpr[13], PPU_TLS_TP);
    EXPECT_EQ(g_seen.cia, 0x00F00000u);
    EXPECT_EQ(g_seen.gpr[1] % 16, 0u);
    uint32_t first_stack = static_cast<uint32_t>(g_seen.gpr[1]);
    EXPECT_EQ(guest_call_ct(0x00F00000, 0x10009000, 7, 0, 0, 0, 0, 0, 0, 1), 8u);
    EXPECT_EQ(g_seen.gpr[2], 0x10009000u);
    EXPECT_NE(static_cast<uint32_t>(g_seen.gpr[1]), first_stack);  // its own stack
    guest_call(0x10210000, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(static_cast<uint32_t>(g_seen.gpr[1]), first_stack);  // kept by the thread
}

TEST_F(GuestCall, ThreadIdComesFromTheCurrentContextOrTheHostThread) {
    uint64_t expected = 0;
    std::thread([&] {
        expected = 0x7FFF0000u | (host_thread_id() & 0xFFFF);
        guest_call(0x10210000, 0, 0, 0, 0, 0, 0, 0, 0);
    }).join();
    EXPECT_EQ(g_seen.tid, expected);
    PpuContext outer{};
    outer.tid = 7;
    ppu_set_current_context(&outer);
    guest_call(0x10210000, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_seen.tid, 7u);
    EXPECT_EQ(ppu_current_context(), &outer);
    ppu_set_current_context(nullptr);
}

TEST_F(GuestCall, MissingOrUnregisteredTargetsAnswerZero) {
    test_write_opd(0x10220000, 0x00F0DEAD, kToc);
    EXPECT_EQ(guest_call(0, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_call(0x10220000, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_call_ct(0x00F0DEAD, kToc, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_call_ct(0, kToc, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
}

constexpr uint32_t kNestCode = 0x00F50000, kNestOpd = 0x10250000;
constexpr uint32_t kFrameBytes = 0x100;
int g_nest_failures = 0;
std::vector<uint32_t> g_nest_frames;

// A guest callback that keeps a frame on its stack, calls itself through the host r3 levels deep
// (by code address and by descriptor in turn) and finds its frame intact afterwards.
void nest(PpuContext* ctx) {
    uint32_t depth = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t frame = static_cast<uint32_t>(ctx->gpr[1]) - kFrameBytes;
    g_nest_frames.push_back(frame);
    for (uint32_t i = 0; i < kFrameBytes; i += 4) vm_write32(frame + i, 0xF0000000 | depth << 16 | i);
    ctx->gpr[1] = frame;
    if (depth > 1) {
        if (depth % 2)
            guest_call_ct(kNestCode, kToc, depth - 1, 0, 0, 0, 0, 0, 0, 0);
        else
            guest_call(kNestOpd, depth - 1, 0, 0, 0, 0, 0, 0, 0);
    }
    for (uint32_t i = 0; i < kFrameBytes; i += 4)
        g_nest_failures += vm_read32(frame + i) != (0xF0000000 | depth << 16 | i);
    ctx->gpr[1] = frame + kFrameBytes;
    ctx->gpr[3] = depth;
}

// Calls itself through guest_call until refused, each level taking a large frame.
uint32_t g_deepest = 0;
void recurse_guest(PpuContext* ctx) {
    g_deepest = static_cast<uint32_t>(ctx->gpr[3]);
    ctx->gpr[1] -= 0x6000;
    ctx->gpr[3] = guest_call(kNestOpd + 8, ctx->gpr[3] + 1, 0, 0, 0, 0, 0, 0, 0) + 1;
}

TEST_F(GuestCall, NestedCallsStartBelowTheirCallersFramesWhicheverStackTheyUse) {
    ppu_function_insert(kNestCode, nest);
    test_write_opd(kNestOpd, kNestCode, kToc);
    g_nest_failures = 0;
    g_nest_frames.clear();
    EXPECT_EQ(guest_call(kNestOpd, 3, 0, 0, 0, 0, 0, 0, 0), 3u);
    EXPECT_EQ(g_nest_failures, 0);
    ASSERT_EQ(g_nest_frames.size(), 3u);
    // The third call (by descriptor again) went below the first; the second had a stack of its own.
    EXPECT_LT(g_nest_frames[2] + kFrameBytes, g_nest_frames[0]);
    EXPECT_EQ(guest_call_ct(kNestCode, kToc, 4, 0, 0, 0, 0, 0, 0, 0), 4u);
    EXPECT_EQ(g_nest_failures, 0);
    EXPECT_EQ(ppu_current_context(), nullptr);
}

struct Unwound {};
void unwind(PpuContext*) { throw Unwound{}; }

// As a thread exit leaves a fiber's guest code: the fiber's host code runs on with the caller's
// context, not one in the frames it left.
TEST_F(GuestCall, ACallOnItsOwnStackLeftByUnwindingGivesBackTheCallersContext) {
    ppu_function_insert(0x00F70000, unwind);
    test_write_opd(kNestOpd + 16, 0x00F70000, kToc);
    PpuContext outer{};
    ppu_set_current_context(&outer);
    EXPECT_THROW(guest_call_on_stack(kNestOpd + 16, 0x0FE00000, PPU_TLS_TP, 0), Unwound);
    EXPECT_EQ(ppu_current_context(), &outer);
    ppu_set_current_context(nullptr);
}

TEST_F(GuestCall, ANestedCallWithNoRoomLeftIsRefused) {
    ppu_function_insert(0x00F60000, recurse_guest);
    test_write_opd(kNestOpd + 8, 0x00F60000, kToc);
    testing::internal::CaptureStderr();
    uint64_t levels = guest_call(kNestOpd + 8, 1, 0, 0, 0, 0, 0, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // 256 KB of stack: ten 24 KB frames, and less than the 16 KB an eleventh call starts with.
    EXPECT_EQ(g_deepest, 10u);
    EXPECT_EQ(levels, 10u);
    EXPECT_EQ(count_lines_with(err, "[ppu] guest call to 0x00F60000 refused: no room left on the callback stack"), 1);
}

TEST(GuestRun, ArgumentVectorFromTheEnvironment) {
    struct Case {
        const char* argv;
        int argc;
        const char* last;
    } const cases[] = {
        {"a;b;", 3, "b"},
        {"a;;b", 4, "b"},
        {"1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34;35", 31,
         "30"},
    };
    for (const Case& c : cases) {
        RUN_ISOLATED(({{"PS3_ARGV", c.argv}, {"PS3_BOOT_PATH", "/app_home/boot.self"}}), [&] {
            test_game_library();
            PpuContext seen = run_entry(0x00F10000);
            uint32_t argv = static_cast<uint32_t>(seen.gpr[4]);
            ISO_CHECK(seen.gpr[3] == static_cast<uint64_t>(c.argc));
            ISO_CHECK(argv == PPU_ARGV_MIN);
            ISO_CHECK(guest_string(static_cast<uint32_t>(vm_read64(argv))) == "/app_home/boot.self");
            ISO_CHECK(guest_string(static_cast<uint32_t>(vm_read64(argv + 8 * (c.argc - 1)))) == c.last);
            ISO_CHECK(vm_read64(argv + 8 * c.argc) == 0 && vm_read64(argv + 8 * c.argc + 8) == 0);
            ISO_CHECK(seen.gpr[5] == argv + 8 * c.argc + 8);
            if (c.argc == 4) ISO_CHECK(guest_string(static_cast<uint32_t>(vm_read64(argv + 16))).empty());
            return true;
        });
    }
}

TEST(GuestRun, MainContextRegistersAndTlsImage) {
    RUN_ISOLATED({}, [] {
        test_game_library();
        ppu_elf.highest_segment_end = 0x00B00001;
        ppu_elf.tls_vaddr = 0x10001000;
        ppu_elf.tls_filesz = 8;
        ppu_elf.tls_memsz = 0x40;
        vm_write64(0x10001000, 0x0123456789ABCDEFull);
        vm_write32(0x10F00008, 0xFFFFFFFF);
        PpuContext seen = run_entry(0x00F20000);
        ISO_CHECK(seen.gpr[4] == 0x00B10000);
        ISO_CHECK(seen.gpr[1] == 0x0FF00000 && seen.gpr[2] == kToc && seen.tid == 1);
        ISO_CHECK(seen.gpr[7] == 1 && seen.gpr[8] == 0x10001000 && seen.gpr[9] == 8 && seen.gpr[10] == 0x40);
        ISO_CHECK(seen.gpr[12] == 0x100000 && seen.gpr[13] == PPU_TLS_TP);
        ISO_CHECK(vm_read64(PPU_TLS_BASE) == 0x0123456789ABCDEFull && vm_read32(0x10F00008) == 0);
        return true;
    });
}

// Argument blocks that would lie on the SPU image staging area, the stack area, a raw SPU window or
// the TLS window go to the first range past them: the entry finds its arguments whole once the
// runtime has used its ranges.
TEST(GuestRun, TheArgumentBlockLiesClearOfTheRangesTheRuntimeOwns) {
    struct Case {
        uint64_t segment_end;
        uint32_t argv;
    } const cases[] = {
        {0xD0000000, 0xE0600000}, {0xD0010000, 0xE0600000}, {0xE0040000, 0xE0600000},
        {0x10F00000, 0x11000000}, {0x10F08000, 0x11000000}, {0xE0600001, 0xE0610000},
        {0x0D800000, 0x0E000000}, {0x0DFF0001, 0x0E000000}, {0x0D700001, 0x0D710000},
    };
    for (const Case& c : cases) {
        RUN_ISOLATED({}, [c] {
            test_game_library();
            ppu_elf.highest_segment_end = c.segment_end;
            PpuContext seen = run_entry(0x00F80000);
            ISO_CHECK(static_cast<uint32_t>(seen.gpr[4]) == c.argv);
            ISO_CHECK(guest_string(static_cast<uint32_t>(vm_read64(c.argv))) ==
                      "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN");
            return true;
        });
    }
}

TEST(GuestRun, AnArgumentBlockThatDoesNotFitStopsTheRun) {
    RUN_ISOLATED_MATCHING({}, "argument block 0x100000000\\+0x44 does not fit below 0x100000000", [] {
        test_game_library();
        ppu_elf.highest_segment_end = 0xFFFF8000;
        test_write_opd(0x10260000, 0x00F70000, kToc);
        ppu_function_insert(0x00F70000, record);
        return ppu_run(0x10260000, BOOT_MAIN_STACK_TOP) == -1;
    });
}

TEST(GuestRun, UnregisteredEntryIsRefused) {
    RUN_ISOLATED_MATCHING({}, "entry code 0x00F30000 not registered", [] {
        test_game_library();
        test_write_opd(0x10230000, 0x00F30000, kToc);
        return ppu_run(0x10230000, BOOT_MAIN_STACK_TOP) == -1;
    });
}

// A guest thread entry at 0x10240000 and a TLS template of the given sizes at 0x10001000.
void thread_entry_with_template(uint32_t filesz, uint32_t memsz) {
    test_game_library();
    ppu_function_insert(0x00F40000, record);
    test_write_opd(0x10240000, 0x00F40000, kToc);
    ppu_elf.tls_vaddr = 0x10001000;
    ppu_elf.tls_filesz = filesz;
    ppu_elf.tls_memsz = memsz;
}

// Starts that thread with r13 preset (0: none) and returns the r13 it ran with.
uint32_t start_thread(uint64_t r13) {
    PpuContext ctx{};
    ctx.cia = 0x10240000;
    ctx.gpr[13] = r13;
    ppu_thread_entry_trampoline(&ctx);
    return static_cast<uint32_t>(g_seen.gpr[13]);
}

// A template set by hand past what load accepts: threads get none, as for a missing one.
TEST(GuestThreads, ATemplateTooLargeForTheWindowGivesNoBlock) {
    RUN_ISOLATED({}, [] {
        thread_entry_with_template(0x10, 0xFFFF9000);
        ISO_CHECK(start_thread(0) == PPU_TLS_TP);
        ISO_CHECK(thread_state().guest_tls_block == 0);
        ISO_CHECK(!host_vm_is_committed(vm_base + 0x20000000));
        return true;
    });
}

TEST(GuestThreads, TlsBlocksAreReusedAndTheTableOverflowsToTheSharedBlock) {
    RUN_ISOLATED_MATCHING({}, "shares 0x10F07000 with every other such thread \\(shared TLS fallback #1\\)", [] {
        thread_entry_with_template(4, 0x100);
        vm_write32(0x10001000, 0x7154C5EE);
        ISO_CHECK(start_thread(0x12345678) == 0x12345678);  // preset r13: no block
        uint32_t first = start_thread(0);
        ISO_CHECK(first == PPU_TLS_BASE + 0x8000 + 0x7000);
        ISO_CHECK(vm_read32(first - 0x7000) == 0x7154C5EE);
        ppu_tls_block_free();
        ISO_CHECK(start_thread(0) == first);  // the freed block again
        for (int i = 1; i < 128; i++) ISO_CHECK(start_thread(0) != PPU_TLS_TP);
        ISO_CHECK(start_thread(0) == PPU_TLS_TP);  // 129 blocks in use
        return true;
    });
}

// A template on a page closed after the load (a stack's guard) is not read: the block reads zero.
TEST(GuestThreads, ATemplateOnAClosedPageIsNotRead) {
    RUN_ISOLATED_MATCHING(
        {}, "TLS: template 0x10001000\\+0x10 lies on a closed page; block 0x10F08000 reads zero", [] {
            thread_entry_with_template(0x10, 0x100);
            vm_write32(0x10001000, 0x7154C5EE);
            ISO_CHECK(host_vm_protect(vm_base + 0x10001000, 0x1000, HOST_PROT_NONE));
            uint32_t r13 = start_thread(0);
            ISO_CHECK(host_vm_protect(vm_base + 0x10001000, 0x1000, HOST_PROT_READWRITE));
            ISO_CHECK(r13 == PPU_TLS_BASE + 0x8000 + 0x7000);
            return vm_read32(r13 - 0x7000) == 0;
        });
}

// An entry descriptor on a closed page ends the thread, or the call, with a line instead of a fault.
TEST(GuestThreads, AnEntryDescriptorOnAClosedPageIsRefused) {
    RUN_ISOLATED_MATCHING({}, "thread entry: descriptor 0x10240000 is not readable", [] {
        thread_entry_with_template(0, 0);
        g_seen = {};
        ISO_CHECK(host_vm_protect(vm_base + 0x10240000, 0x1000, HOST_PROT_NONE));
        start_thread(0x12345678);
        ISO_CHECK(guest_call(0x10240000, 0, 0, 0, 0, 0, 0, 0, 0) == 0);
        return g_seen.cia == 0;
    });
}

} // namespace
