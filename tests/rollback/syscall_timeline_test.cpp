/*
 * Checks the tracer that wraps the handlers of a syscall table and logs calls made between a begin
 * and an end. The fixture builds a table with one real handler, installs the tracer over it and
 * calls through the table as a guest thread would. The wrapped handler must give the same result
 * whether or not the call is logged.
 */
#include <gtest/gtest.h>

#include <string>

#include "rollback/syscall_timeline.h"
#include "rollback_test_support.h"

namespace {

constexpr int kDoubler = 141, kEmpty = 142;

int64_t doubler(PpuContext* ctx, Lv2SyscallTable*) {
    return static_cast<int64_t>(ctx->gpr[3] * 2);
}

class RbTimelineCase : public RbLogCase {
  protected:
    void SetUp() override {
        RbLogCase::SetUp();
        // Filled before the install, which tells empty entries by this handler and leaves them
        // unwrapped.
        for (Lv2SyscallHandler& e : table.entry)
            e = lv2_syscall_unimplemented;
        table.entry[kDoubler] = doubler;
        rb_sctrace_install(&table);
    }
    void TearDown() override {
        rb_sctrace_uninstall(&table);
        RbLogCase::TearDown();
    }
    int64_t call(int n, uint64_t tid, uint64_t r3) {
        PpuContext ctx{};
        ctx.tid = tid;
        ctx.gpr[3] = r3;
        return table.entry[n](&ctx, &table);
    }
    Lv2SyscallTable table{};
};

TEST_F(RbTimelineCase, WritesTheMainThreadsCallsInsideAWindow) {
    EXPECT_NE(table.entry[kDoubler], doubler);
    EXPECT_EQ(table.entry[kEmpty], lv2_syscall_unimplemented); // empty stays empty
    EXPECT_EQ(call(kDoubler, 1, 21), 42);                      // outside a window: nothing written
    EXPECT_EQ(rb_sctrace_begin("normal frame"), 0);
    // The log shows r3 in hex and the result in decimal, hence 00000010 -> 32 below. The unlogged
    // calls use other arguments, 21 (0x15) and 0x11, so their absence can be checked.
    EXPECT_EQ(call(kDoubler, 1, 0x10), 0x20);
    EXPECT_EQ(call(kDoubler, 2, 0x11), 0x22); // another thread: not written, not counted
    rb_sctrace_end("normal frame");
    rb_sctrace_end("normal frame"); // not open: nothing
    std::string text = log();
    EXPECT_NE(text.find("# syscall timeline tracer installed (1024 entries)"), std::string::npos) << text;
    EXPECT_NE(text.find("T --- normal frame ---\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" sc 141  r3 00000010 -> 32  "), std::string::npos) << text;
    EXPECT_EQ(text.find("r3 00000011"), std::string::npos) << text;
    EXPECT_EQ(text.find("r3 00000015"), std::string::npos) << text;
    EXPECT_NE(text.find(" ms, 1 syscalls ---"), std::string::npos) << text;
    EXPECT_EQ(count(text, "normal frame end at"), 1u);
}

TEST_F(RbTimelineCase, AWindowWritesAtMost400AndRestartsWhenBegunAgain) {
    rb_sctrace_begin("resim frame");
    call(kDoubler, 1, 1);
    EXPECT_EQ(rb_sctrace_begin("resim frame"), 1); // restarts time and count
    for (int i = 0; i < 401; i++)
        EXPECT_EQ(call(kDoubler, 1, 3), 6);
    rb_sctrace_end("resim frame");
    std::string text = log();
    EXPECT_EQ(count(text, " sc 141 "), 401u); // one before the restart, 400 after
    EXPECT_NE(text.find(" ms, 400 syscalls ---"), std::string::npos) << text;
}

} // namespace
