/*
 * Exercises the diagnostic helpers: guest memory words, the log with its optional file, the lookup
 * from host code addresses back to guest functions, and the thread dump. These work on
 * process-wide state, namely the bound game library, the log file and the thread table. Each test
 * that changes such state puts it back, so that later tests start from the same point. The
 * backtrace tests build on the same lookup as the address tests and share its small made-up
 * library.
 */
#include <cstdio>
#include <string>

#include "src/core/calls/game_library.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_log.h"
#include "test_support.h"

namespace {

// Only the numeric value matters; the tests look these pointers up and do not call them.
PpuHostFunction at(uint64_t host) {
    return reinterpret_cast<PpuHostFunction>(host);
}

// A bound library of three functions at made-up host addresses, far below any real code.
class HostToGuest : public testing::Test {
  protected:
    PpuLiftedFunction rows[3] = {
        {0x00020000, 0, at(0x30000), 0}, // listed out of host order on purpose
        {0x00010000, 0, at(0x10000), 0},
        {0x00018000, 0, at(0x20000), 0},
    };
    // Copied when the fixture is constructed, before SetUp replaces the bound library.
    PpuGameLibrary saved = ppu_game;
    void SetUp() override {
        ppu_game = {};
        ppu_game.table = rows;
        ppu_game.count = 3;
        // Follows each change of ppu_game, here and in TearDown, so that lookups answer for the
        // library now bound.
        hook_host_to_guest_reset();
    }
    void TearDown() override {
        ppu_game = saved;
        hook_host_to_guest_reset();
    }
};

// Reads from the start of a stream that was just written, which C allows only after a flush or a
// reposition. The character is held as an int so that a 0xFF byte stays distinct from EOF.
std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(GuestWords, PeeksAndPokesAreBigEndian) {
    test_guest_memory();
    constexpr uint32_t kAt = 0x00F00000;
    game_poke32(kAt, 0x11223344);
    game_poke32(kAt + 4, 0x55667788);
    EXPECT_EQ(vm_base[kAt], 0x11);
    EXPECT_EQ(vm_base[kAt + 3], 0x44);
    EXPECT_EQ(game_peek32(kAt + 4), 0x55667788u);
    // One 64-bit read across both words gives the first word as the high half.
    EXPECT_EQ(game_peek64(kAt), 0x1122334455667788ull);
    game_poke32(kAt, 0);
    game_poke32(kAt + 4, 0);
}

// rb_log writes to standard error with "[rb] " and, when a file is set, to that file with "# ".
// rb_log_line writes to the file alone, without a prefix.
TEST(RbLog, StandardErrorAlwaysAndTheFileWhenOpen) {
    ASSERT_EQ(rb_log_file(), nullptr);
    testing::internal::CaptureStderr();
    rb_log("cut %d", 7);
    rb_log_line("frame %d", 1); // no file: nothing anywhere
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rb] cut 7\n");

    std::FILE* f = test_tmpfile();
    ASSERT_NE(f, nullptr);
    rb_log_set_file(f);
    testing::internal::CaptureStderr();
    rb_log("cut %d", 8);
    rb_log_line("frame %d hash %08X", 2, 0xABCDu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rb] cut 8\n");
    // Detached before the file is read and closed, so no later log call can write to a closed
    // stream.
    rb_log_set_file(nullptr);
    EXPECT_EQ(read_all(f), "# cut 8\nframe 2 hash 0000ABCD\n");
    std::fclose(f);
}

TEST(RbLog, ALongLineIsCutAt1024Bytes) {
    std::string long_text(2000, 'x');
    testing::internal::CaptureStderr();
    rb_log("%s", long_text.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // The limit applies to the message: RB_LOG_LINE_MAX - 1 of the 2000 characters remain, and the
    // prefix and newline come on top.
    EXPECT_EQ(err, "[rb] " + std::string(RB_LOG_LINE_MAX - 1, 'x') + "\n");
}

TEST_F(HostToGuest, AddressesResolveToTheFunctionBelowThem) {
    struct Case {
        uint64_t host;
        uint32_t guest, offset;
    } const cases[] = {
        {0x0FFFF, 0, 0}, // below the first function
        {0x10000, 0x00010000, 0},
        {0x1FFFF, 0x00010000, 0xFFFF},
        {0x20000, 0x00018000, 0},
        {0x30000, 0x00020000, 0},
        {0x33FFF, 0x00020000, 0x3FFF}, // the last function ends 0x4000 bytes above
                                       // its start
        {0x34000, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t offset = 0xFFFFFFFF;
        EXPECT_EQ(hook_host_to_guest(c.host, &offset), c.guest) << std::hex << c.host;
        // The offset is checked for hits only; what a miss leaves in it is not part of the test.
        if (c.guest) {
            EXPECT_EQ(offset, c.offset) << std::hex << c.host;
        }
        EXPECT_EQ(hook_host_to_guest(c.host, nullptr), c.guest);
    }
    EXPECT_EQ(hook_host_fn_to_guest(0x20000), 0x00018000u);
    // This lookup wants the exact start of a function: 0x20004 lies inside one and still gives 0.
    EXPECT_EQ(hook_host_fn_to_guest(0x20004), 0u);
    EXPECT_EQ(hook_host_fn_to_guest(0x40000), 0u);
}

TEST_F(HostToGuest, BacktracesNameResolvedFramesOnly) {
    void* frames[] = {reinterpret_cast<void*>(0x20010), reinterpret_cast<void*>(0x5000),
                      reinterpret_cast<void*>(0x10004), reinterpret_cast<void*>(0x30020)};
    EXPECT_EQ(hook_guest_backtrace_of(frames, 4, 8),
              "func_00018000+0x10 <- func_00010000+0x4 <- func_00020000+0x20");
    // The limit counts named frames. The unresolved 0x5000 in second place uses none of it, so the
    // third frame is still printed.
    EXPECT_EQ(hook_guest_backtrace_of(frames, 4, 2), "func_00018000+0x10 <- func_00010000+0x4");
    EXPECT_EQ(hook_guest_backtrace_of(frames, 4, 0), "");
    // This thread runs no translated code.
    EXPECT_EQ(hook_guest_backtrace(8), "");
    EXPECT_EQ(hook_guest_backtrace(0), "");
}

TEST(GuestThreads, EveryLiveSlotIsOneLine) {
    // The last slot is borrowed, after a check that it is free. Its index 63 is printed with id
    // 64, as ids start at 1.
    Lv2PpuThread& t = lv2_thread_table[LV2_THREAD_SLOTS - 1];
    ASSERT_EQ(t.state.load(), LV2_THREAD_FREE);
    t.state.store(LV2_THREAD_DETACHED);
    std::snprintf(t.name, sizeof t.name, "keyread");
    t.stack_base = 0xD0010000;
    t.stack_size = 0x4000;
    t.host_tid = 4242;
    testing::internal::CaptureStderr();
    hook_dump_threads();
    std::string err = testing::internal::GetCapturedStderr();
    // Put back before the check, so a failure leaves no invented thread in the table.
    t.state.store(LV2_THREAD_FREE);
    t.name[0] = 0;
    t.stack_base = t.stack_size = t.host_tid = 0;
    EXPECT_NE(
        err.find(
            "[rb] thread slot 63 id 64 state 3 name \"keyread\" stack 0xD0010000+0x4000 host tid 4242\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(hook_main_tid(), 1u);
}

} // namespace
