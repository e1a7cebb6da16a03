/*
 * Runs the kernel-state tracer over a small syscall table and a few fake game functions, and reads
 * back the log it writes. Each case starts the tracer at a level, which hooks table entries and
 * detours, then calls through the table or the library as the game would and looks for the
 * expected lines. The handlers share one global result, set before a call to make it succeed or
 * fail. The fixture swaps the global memory base and game library and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_library.h"
#include "host/vm.h"
#include "rollback/kernel_trace.h"
#include "rollback_test_support.h"
#include "src/core/memory/vm.h"
#include "src/platform/guest_diag.h"
#include "src/platform/rb_mode.h"

namespace {

// kBuffer starts a page of its own, so a case can close that page while kWord and kPath on the
// page below stay readable.
constexpr uint32_t kWord = 0x10090100, kPath = 0x10090200, kBuffer = 0x10091000;
constexpr int kSemCreate = 90, kSemDestroy = 91, kMemAlloc = 348, kWait = 92, kPost = 94;
int64_t g_result = 0;

// Stands in for a syscall that stores a new id through r3. It writes only when the result is 0 and
// r3 is set, so after a failure there is no new id to log. Used for mem_alloc, r3 is the size, so
// the id lands at that guest address instead.
int64_t create(PpuContext* ctx, Lv2SyscallTable*) {
    if (g_result == 0 && ctx->gpr[3]) game_poke32(static_cast<uint32_t>(ctx->gpr[3]), 0x4242);
    return g_result;
}
int64_t answer(PpuContext*, Lv2SyscallTable*) {
    return g_result;
}
// The body behind every fake game function: it leaves the chosen result in r3 and touches no
// memory, so a case must place any output word itself.
void game_body(PpuContext* ctx) {
    ctx->gpr[3] = static_cast<uint64_t>(g_result);
}

struct LevelCase {
    const char* text;
    int level;
};

TEST(RbKernelTrace, LevelSetting) {
    // Digits are read as decimal up to the first other character, so "0x10" gives 0, while a word
    // with no number counts as 1. A number too large to hold stops at 1 << 30.
    const LevelCase cases[] = {
        {nullptr, 0}, {"", 0},  {"0", 0}, {"0x10", 0}, {"yes", 1},
        {"1", 1},     {"2", 2}, {"3", 3}, {"7", 7},    {"99999999999999999999", 1 << 30}};
    for (const LevelCase& c : cases)
        EXPECT_EQ(rb_ktrace_level(c.text), c.level) << (c.text ? c.text : "(null)");
}

// A log file of the tracer's own, guest memory and a table of a few handlers.
class RbKtraceCase : public testing::Test {
  protected:
    void SetUp() override {
        saved_base = vm_base;
        vm_base = rb_test_memory(HOST_WATCH_AUTO);
        ASSERT_NE(vm_base, nullptr);
        host_vm_zero(vm_base + 0x10090000, 0x4000);
        saved_game = ppu_game;
        // With no functions in the library the tracer finds nothing to detour, hence the "0 of 8"
        // in the start line. The file case fills the library itself.
        ppu_game = {};
        for (Lv2SyscallHandler& e : table.entry)
            e = lv2_syscall_unimplemented;
        table.entry[kSemCreate] = create;
        table.entry[kSemDestroy] = answer;
        table.entry[kMemAlloc] = create;
        table.entry[kWait] = answer;
        table.entry[kPost] = answer;
        file = test_tmpfile();
        ASSERT_NE(file, nullptr);
        g_result = 0;
    }
    void TearDown() override {
        // The tracer is stopped while its file and the handler table still exist, since it writes
        // to the one and has hooked the other.
        rb_ktrace_stop(&table);
        std::fclose(file);
        ppu_game = saved_game;
        vm_base = saved_base;
    }
    void start(int level) {
        testing::internal::CaptureStderr();
        rb_ktrace_start(level, file, &table);
        start_line = testing::internal::GetCapturedStderr();
    }
    // Calls whatever the table holds now, so the call passes through the tracer's hook if that
    // level installed one. The tid is what the log shows as t1 or t5.
    int64_t sc(int n, uint64_t tid, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0) {
        PpuContext ctx{};
        ctx.tid = tid;
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        return table.entry[n](&ctx, &table);
    }
    std::string text() { return rb_file_text(file); }
    uint8_t* saved_base = nullptr;
    PpuGameLibrary saved_game{};
    Lv2SyscallTable table{};
    std::FILE* file = nullptr;
    std::string start_line;
};

TEST_F(RbKtraceCase, CreatesAndDestroysAtLevelOne) {
    start(1);
    EXPECT_NE(start_line.find("[rb] kernel-state trace (QV_RB_KTRACE=1): 0 of 8 file/loader detours, lv2 "
                              "creates/destroys -> rb_ktrace_<pid>.log"),
              std::string::npos)
        << start_line;
    EXPECT_EQ(table.entry[kWait], answer); // no kind-2 hook below level 3
    EXPECT_EQ(sc(kSemCreate, 1, kWord), 0);
    // The result is cast through int32_t so that it is sign-extended, and the log shows 0x8001000A
    // as -2147418102.
    g_result = static_cast<int64_t>(int32_t(0x8001000A));
    sc(kSemCreate, 5, kWord); // a failed create shows id 0
    g_result = 0;
    sc(kMemAlloc, 1, 0x10000, 0, 0); // r5 = 0: the address reads eight zeros
    sc(kSemDestroy, 1, 0x4242, 0x7);
    rb_ktrace_note("session over");
    std::string t = text();
    EXPECT_NE(t.find(" f0 L t1 sem_create -> 0 id 16962 | "), std::string::npos) << t;
    EXPECT_NE(t.find(" f0 L t5 sem_create -> -2147418102 id 0 | "), std::string::npos) << t;
    EXPECT_NE(t.find(" t1 mem_alloc size 10000 -> 0 addr 00000000 | "), std::string::npos) << t;
    EXPECT_NE(t.find(" t1 sem_destroy 4242 7 -> 0 | "), std::string::npos) << t;
    EXPECT_NE(t.find(" t1 # session over\n"), std::string::npos) << t;
}

TEST_F(RbKtraceCase, FrameLinesAtLevelThree) {
    start(7);
    EXPECT_NE(start_line.find(", file requests, main-thread wake/take syscalls per frame -> "),
              std::string::npos);
    EXPECT_NE(table.entry[kWait], answer);
    rb_ktrace_frame_flush(10, 0); // nothing gathered: no line
    sc(kWait, 1, 3);
    g_result = 1;
    sc(kPost, 1, 4); // a non-zero result shows "!"
    sc(kPost, 2, 9); // another thread: not gathered
    g_result = 0;
    // The second argument puts the R in the line. The flush also clears what was gathered, so the
    // next one, for frame 12, writes nothing.
    rb_ktrace_frame_flush(11, 1);
    rb_ktrace_frame_flush(12, 0);
    std::string t = text();
    EXPECT_EQ(t.find(" B 10 "), std::string::npos) << t;
    EXPECT_NE(t.find(" B 11 R W3 P4!\n"), std::string::npos) << t;
    EXPECT_EQ(t.find(" B 12 "), std::string::npos) << t;
    EXPECT_EQ(t.find("P9"), std::string::npos) << t;
}

TEST_F(RbKtraceCase, PathsAndSampledSumsStayInGuestMemory) {
    std::string longp = "/dev_hdd0/" + std::string(90, 'a') + "/stage/far.bin";
    std::memcpy(vm_base + kPath, longp.c_str(), longp.size() + 1);
    // "/dev_hdd0/" takes 10 of the 96 characters, which leaves 86 of the 90 letters and loses the
    // later slashes, so the tail is not the real file name.
    EXPECT_EQ(rb_ktrace_path(kPath), std::string(86, 'a')); // cut to 96, then after its last "/"
    std::memcpy(vm_base + kPath, "plain.bin", 10);
    EXPECT_EQ(rb_ktrace_path(kPath), "plain.bin");
    EXPECT_EQ(rb_ktrace_path(0), "");
    EXPECT_EQ(rb_ktrace_sum(kBuffer, 0), RB_KTRACE_FNV_BASIS);
    // A closed page reads 0; a sum near the top wraps to the bottom of guest memory.
    uint32_t zeros = rb_ktrace_sum(kBuffer, 0x1000);
    vm_base[kBuffer] = 0x55;
    EXPECT_NE(rb_ktrace_sum(kBuffer, 0x1000), zeros);
    ASSERT_TRUE(host_vm_protect(vm_base + kBuffer, 0x1000, HOST_PROT_NONE));
    // The page still holds 0x55, but while closed it sums as the all-zero page did, without a
    // fault.
    EXPECT_EQ(rb_ktrace_sum(kBuffer, 0x1000), zeros);
    EXPECT_EQ(game_peek32(kBuffer), 0u);
    ASSERT_TRUE(host_vm_protect(vm_base + kBuffer, 0x1000, HOST_PROT_READWRITE));
    // The expected sum covers 0x100000 bytes although 0x200000 are asked for, since the sum stops
    // there. Offset 0x100 already wraps to guest address 0.
    uint32_t h = RB_KTRACE_FNV_BASIS;
    for (uint32_t off = 0; off < 0x100000; off += RB_KTRACE_SUM_STEP)
        h = (h ^ vm_base[static_cast<uint32_t>(0xFFFFFF00u + off)]) * RB_KTRACE_FNV_PRIME;
    EXPECT_EQ(rb_ktrace_sum(0xFFFFFF00u, 0x200000), h);
}

TEST_F(RbKtraceCase, FileDetoursByLevel) {
    const std::vector<uint32_t> fns = {0x3C54A0, 0x3C5420, 0x3C5460, 0x3C5500, 0x0671E4};
    // The library must be in place before start, because that is when the tracer looks up the
    // functions to detour.
    FakeLibrary lib(fns, game_body);
    ASSERT_NE(lib.code.bytes, nullptr);
    start(1);
    EXPECT_NE(start_line.find("5 of 8 file/loader detours"), std::string::npos) << start_line;
    auto call = [&](uint32_t fn, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, int64_t result) {
        PpuContext ctx{};
        ctx.tid = 1;
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        g_result = result;
        lib.fn(fn)(&ctx);
        return static_cast<int64_t>(ctx.gpr[3]);
    };
    std::memcpy(vm_base + kPath, "/app_home/stage/arena.pak", 26);
    // The fake open stores no descriptor, so the one the log reads back is put there first.
    game_poke32(kWord, 5);
    EXPECT_EQ(call(0x3C54A0, kPath, 0, kWord, 0, 0), 0);
    call(0x3C5420, 5, 0, 0, 0, 0);
    call(0x3C5460, 5, kBuffer, 0x100, kWord, 0);      // FSREAD: level 2 only
    call(0x3C5500, 5, 0x10, 0, kWord, 0);             // FSSEEK: level 2 only
    call(0x0671E4, kBuffer, 0x40, 0x100, kBuffer, 1); // a successful INFLATE: level 2 only
    call(0x0671E4, kBuffer, 0x40, 0x100, kBuffer, 0);
    std::string t = text();
    EXPECT_NE(t.find(" t1 FSOPEN arena.pak flags 0 -> 0 fd 5 | "), std::string::npos) << t;
    EXPECT_NE(t.find(" t1 FSCLOSE fd 5 -> 0 | "), std::string::npos) << t;
    EXPECT_EQ(t.find("FSREAD"), std::string::npos) << t;
    EXPECT_EQ(t.find("FSSEEK"), std::string::npos) << t;
    // Only the INFLATE that returned 1 could leave this text, so its absence shows that a success
    // is not logged at level 1, while the one returning 0 is.
    EXPECT_EQ(t.find("-> 1 |"), std::string::npos) << t;
    EXPECT_NE(t.find("INFLATE dst 10091000 csize 40 size 100 src 10091000 srcsum "), std::string::npos) << t;
}

} // namespace
