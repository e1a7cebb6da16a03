/*
 * Calls guest code from the host, boots an entry function and starts guest threads, then checks
 * the registers the guest side receives. A descriptor in guest memory leads to a code address, and
 * record, registered at that address, copies its context into g_seen for the test to inspect.
 * Descriptor and registration must both be in place before the call; the tests that leave one out
 * expect a zero answer or a refusal. g_seen keeps just the latest context, so a test reads it
 * before its next call.
 */
#include <cstring>
#include <string>
#include <thread>

#include "guest_fixture.h"
#include "host/process.h"
#include "src/core/boot.h"
#include "src/core/elf_loader.h"
#include "src/core/guest_call.h"

namespace {

constexpr uint32_t kToc = 0x10008000;

PpuContext g_seen;
// The copy is taken before r3 changes, so g_seen holds the registers as they were passed in. The
// answer adds the first and eighth arguments, r3 and r10: 1 + 0x80 gives the 0x81 expected below.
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

} // namespace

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
        // Worked out inside the new thread, because the id has to be that of the thread making the
        // call. The join makes the write visible to the comparison that follows.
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
    // outer lives on this test's stack, so the pointer to it must be cleared before the test
    // returns.
    ppu_set_current_context(nullptr);
}

TEST_F(GuestCall, MissingOrUnregisteredTargetsAnswerZero) {
    // This descriptor is valid memory but names a code address with no registered function, which
    // is a different case from the null descriptor tried first.
    test_write_opd(0x10220000, 0x00F0DEAD, kToc);
    EXPECT_EQ(guest_call(0, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_call(0x10220000, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_call_ct(0x00F0DEAD, kToc, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_call_ct(0, kToc, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
}

// The boot path is argument 0 and the semicolon-separated list follows it. "a;b;" gives 3, since a
// trailing separator adds nothing, while "a;;b" gives 4 with an empty string in the middle. The
// list of 35 is cut to 30, making 31 with the path.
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
            // Two zero doublewords follow the pointers: the end of argv and the first entry of an
            // empty environment vector. With argc 3 they lie at argv + 24 and argv + 32, and r5
            // points to the second.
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
        // One byte past a 64 KiB boundary, so the argument vector has to move up to the next one,
        // 0x00B10000.
        ppu_elf.highest_segment_end = 0x00B00001;
        ppu_elf.tls_vaddr = 0x10001000;
        ppu_elf.tls_filesz = 8;
        ppu_elf.tls_memsz = 0x40;
        vm_write64(0x10001000, 0x0123456789ABCDEFull);
        // Dirties the word just after the 8 bytes of TLS file data, so that the final check proves
        // the rest of the block is zeroed and not merely untouched.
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

TEST(GuestRun, UnregisteredEntryIsRefused) {
    RUN_ISOLATED_MATCHING({}, "entry code 0x00F30000 not registered", [] {
        test_game_library();
        test_write_opd(0x10230000, 0x00F30000, kToc);
        return ppu_run(0x10230000, BOOT_MAIN_STACK_TOP) == -1;
    });
}

TEST(GuestThreads, TlsBlocksAreReusedAndTheTableOverflowsToTheSharedBlock) {
    RUN_ISOLATED_MATCHING({}, "shares 0x10F07000 with every other such thread \\(shared TLS fallback #1\\)", [] {
        test_game_library();
        ppu_function_insert(0x00F40000, record);
        test_write_opd(0x10240000, 0x00F40000, kToc);
        ppu_elf.tls_vaddr = 0x10001000;
        ppu_elf.tls_filesz = 4;
        ppu_elf.tls_memsz = 0x100;
        vm_write32(0x10001000, 0x7154C5EE);
        auto start_thread = [](uint64_t r13) {
            PpuContext ctx{};
            // On the way in, cia carries the address of the descriptor, not of the code.
            ctx.cia = 0x10240000;
            ctx.gpr[13] = r13;
            ppu_thread_entry_trampoline(&ctx);
            return static_cast<uint32_t>(g_seen.gpr[13]);
        };
        ISO_CHECK(start_thread(0x12345678) == 0x12345678);  // preset r13: no block
        uint32_t first = start_thread(0);
        // r13 points 0x7000 past the start of a thread's block, which is why the image is read
        // back at first - 0x7000.
        ISO_CHECK(first == PPU_TLS_BASE + 0x8000 + 0x7000);
        ISO_CHECK(vm_read32(first - 0x7000) == 0x7154C5EE);
        ppu_tls_block_free();
        ISO_CHECK(start_thread(0) == first);  // the freed block again
        // With the block just reused, these 127 starts bring the blocks held to 128, as nothing is
        // freed in between. The next start finds none left and gets the shared r13.
        for (int i = 1; i < 128; i++) ISO_CHECK(start_thread(0) != PPU_TLS_TP);
        ISO_CHECK(start_thread(0) == PPU_TLS_TP);  // 129 blocks in use
        return true;
    });
}
