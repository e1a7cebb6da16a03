/*
 * Sends library calls through ps3_hle_call and checks which handler answers, what happens to the
 * guest registers around it and what the diagnostics print. Handlers are registered by NID, either
 * taking register values and returning r3 or taking the whole context; a context handler is
 * preferred. Registrations last as long as the process, so the shared set is made once, and tests
 * that depend on environment settings, message limits or special registrations run isolated. The
 * handlers here leave marks, such as a clobbered r2 or a changed MXCSR, that show what the
 * dispatcher puts back.
 */
#include <gtest/gtest.h>

#include <string>
#include <xmmintrin.h>

#include "hle_test_support.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/process/fpenv.h"
#include "test_support.h"

namespace {

constexpr uint32_t NID_SET_FLIP = 0xDC09357E;
constexpr uint64_t kMarker = 0xC0DE;
// The doubleword at r1 + 40 is where the 64-bit PowerPC ABI saves the TOC pointer in a stack
// frame.
const uint32_t kTocSlot = TEST_STACK_POINTER + 40;

// Overrides that other layers' static initialisers register before the boot's table.
void override_answer(PpuContext* c) {
    c->gpr[3] = kMarker;
}
struct StaticOverrides {
    // Both are context handlers, so they win over a register-style table row for the same NID,
    // such as the one for cellGcmSetFlip.
    StaticOverrides() {
        hle_register_ctx(NID_SET_FLIP, "cellGcmSetFlip(rb)", override_answer);
        hle_register_ctx(lv2_nid_from_name("cellPadGetData"), "cellPadGetData(df)", override_answer);
    }
} g_static_overrides;

// What a handler saw while it ran.
struct HandlerSeen {
    uint64_t toc_slot;
    const char* current_call;
    const char* last_name;
} g_handler_seen;

// Records the dispatcher's state while the call is still in progress, since the current-call entry
// is cleared afterwards. r2 is then spoiled on purpose, so that a correct value after the call can
// only come from a restore.
void note_and_clobber_r2(PpuContext* c) {
    g_handler_seen = {vm_read64(kTocSlot), hle_current_call[c->tid < 64 ? c->tid : 0].load(),
                      thread_state().last_hle_name};
    c->gpr[2] = 0xBAD;
    c->gpr[3] = kMarker;
}
uint64_t register_error(HLE_ARGS) {
    // Going through int32_t sign-extends the code, so r3 becomes 0xFFFFFFFF80010002, the form a
    // 64-bit guest register has for a negative 32-bit result.
    return static_cast<uint64_t>(int64_t{static_cast<int32_t>(0x80010002)});
}
uint64_t register_sum(HLE_ARGS) {
    return r3 + r4 + r5 + r6 + r7 + r8 + r9 + r10;
}
uint64_t register_pointer(HLE_ARGS) {
    // Wider than 32 bits without being a sign-extended value, which is what makes it look like a
    // host address.
    return 0x7FFF12345678ull;
}
void ctx_sets_ftz(PpuContext* c) {
    // 0x8000 is the flush-to-zero control bit and 0x20 the sticky inexact flag. The first has to
    // be undone after the call and the second has to stay.
    _mm_setcsr(_mm_getcsr() | 0x8000 | 0x20);
}

constexpr uint32_t NID_NOTE = 0x7B000001, NID_BOTH = 0x7B000002, NID_ERROR = 0x7B000003, NID_SUM = 0x7B000004;
constexpr uint32_t NID_POINTER = 0x7B000005, NID_FTZ = 0x7B000006;

void register_test_handlers() {
    // The static initialiser runs its body once per process, so every test can call this first
    // without registering anything twice.
    [[maybe_unused]] static const bool registered = [] {
        test_hle_table();
        hle_register_ctx(NID_NOTE, "note", note_and_clobber_r2);
        hle_register(NID_BOTH, "both (register)", register_sum);
        // Registered after the register-style handler for the same NID, so its win comes from the
        // kind of handler and not from the order.
        hle_register_ctx(NID_BOTH, "both (context)", override_answer);
        hle_register(NID_ERROR, "error", register_error);
        hle_register(NID_SUM, "sum", register_sum);
        hle_register(NID_POINTER, "pointer", register_pointer);
        hle_register_ctx(NID_FTZ, "ftz", ctx_sets_ftz);
        return true;
    }();
}

TEST(HleDispatch, StaticOverridesBeatTheTableAndContextHandlersBeatRegisterOnes) {
    register_test_handlers();
    struct {
        uint32_t nid;
        uint64_t r3;
        const char* name;
    } const cases[] = {
        {NID_SET_FLIP, kMarker, "cellGcmSetFlip(rb)"},
        {lv2_nid_from_name("cellPadGetData"), kMarker, "cellPadGetData(df)"},
        {NID_BOTH, kMarker, "both (context)"},
        {NID_SUM, 60, "sum"},
        {NID_ERROR, 0xFFFFFFFF80010002ull, "error"},
    };
    for (const auto& c : cases) {
        PpuContext ctx = test_guest_context();
        // Filling r3 to r10 with 4 to 11 makes register_sum answer 60, which shows that all eight
        // arguments reach the handler.
        for (int r = 3; r <= 10; r++)
            ctx.gpr[r] = r + 1;
        ps3_hle_call(c.nid, &ctx);
        EXPECT_EQ(ctx.gpr[3], c.r3) << c.name;
        EXPECT_STREQ(thread_state().last_hle_name, c.name);
        EXPECT_EQ(thread_state().last_hle_nid, c.nid) << c.name;
    }
}

// A NID that already answered on this thread answers from the registration that now comes first:
// unresolved, then the register handler, then a context handler registered later.
TEST(HleDispatch, ALaterRegistrationTakesOverANidAlreadyCalled) {
    register_test_handlers();
    constexpr uint32_t kNid = 0x7B0000F1;
    static bool once = false;
    // A repeated run in the same process would find the NID already registered, and the first
    // expectation, an unresolved call, could not hold.
    if (once) GTEST_SKIP() << "the registrations are for the process's life";
    once = true;
    auto call = [] {
        PpuContext ctx = test_guest_context();
        for (int r = 3; r <= 10; r++)
            ctx.gpr[r] = r + 1;
        ps3_hle_call(kNid, &ctx);
        return ctx.gpr[3];
    };
    ASSERT_EQ(call(), 0u) << "unresolved";
    hle_register(kNid, "late (register)", register_sum);
    EXPECT_EQ(call(), 60u);
    // The repeat covers a call made after this thread has already resolved the NID.
    EXPECT_EQ(call(), 60u);
    hle_register_ctx(kNid, "late (context)", override_answer);
    EXPECT_EQ(call(), kMarker);
    EXPECT_STREQ(thread_state().last_hle_name, "late (context)");
}

TEST(HleDispatch, TocIsSpilledBeforeAndRestoredAfterTheCall) {
    register_test_handlers();
    // 63 and 64 lie on either side of the limit of the current-call table; a larger thread id must
    // still get its TOC spilled and restored.
    for (uint64_t tid : {1ull, 63ull, 64ull, 5000ull}) {
        PpuContext ctx = test_guest_context(tid);
        // Cleared first, so that the TOC value seen by the handler must have been written by this
        // call.
        vm_write64(kTocSlot, 0);
        ps3_hle_call(NID_NOTE, &ctx);
        EXPECT_EQ(g_handler_seen.toc_slot, TEST_TOC) << tid;
        EXPECT_EQ(ctx.gpr[2], TEST_TOC) << tid;
        EXPECT_EQ(vm_read64(kTocSlot), TEST_TOC) << tid;
        EXPECT_EQ(ctx.gpr[3], kMarker) << tid;
        EXPECT_STREQ(g_handler_seen.last_name, "note");
        if (tid < 64) {
            EXPECT_STREQ(g_handler_seen.current_call, "note") << tid;
            EXPECT_EQ(hle_current_call[tid].load(), nullptr) << tid;
        }
    }
    EXPECT_EQ(hle_current_call[0].load(), nullptr); // tid 64 and up leave the table alone
}

TEST(HleDispatch, NoSpillLeavesTheSlotAloneUntilTheCallEnds) {
    RUN_ISOLATED(({{"DRIM_NOSPILL", ""}}), [] {
        register_test_handlers();
        PpuContext ctx = test_guest_context();
        vm_write64(kTocSlot, 0x1111);
        ps3_hle_call(NID_NOTE, &ctx);
        // The handler still finds the old 0x1111, so nothing was stored before it ran. Afterwards
        // both r2 and the slot hold the TOC, which means the end of the call writes them without
        // help from a spill.
        return g_handler_seen.toc_slot == 0x1111 && vm_read64(kTocSlot) == TEST_TOC && ctx.gpr[2] == TEST_TOC;
    });
}

TEST(HleDispatch, UnresolvedNidsAnswerZeroAndTheFirst40AreReported) {
    RUN_ISOLATED({}, [] {
        register_test_handlers();
        testing::internal::CaptureStderr();
        bool zero = true;
        for (uint32_t i = 0; i < 45; i++) {
            PpuContext ctx = test_guest_context();
            // A non-zero start value shows that the zero is written and not left over.
            ctx.gpr[3] = 99;
            ps3_hle_call(0x7C000000 + i, &ctx);
            zero = zero && ctx.gpr[3] == 0 && std::string(thread_state().last_hle_name) == "(unimplemented)";
        }
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(zero);
        ISO_CHECK(count_lines_with(err, "[hle] unresolved NID 0x") == 40);
        // 0x27 is 39, so this is the fortieth NID of the run and the last one to be reported.
        ISO_CHECK(count_lines_with(err, "[hle] unresolved NID 0x7C000027\n") == 1);
        return true;
    });
}

TEST(HleDispatch, NetOfflineNidsAnswerEinvalWhenUnresolved) {
    RUN_ISOLATED(({{"WYLO_NETOFFLINE", ""}}), [] {
        PpuContext ctx = test_guest_context();
        ps3_hle_call(0x9638F766, &ctx);
        // This answer is not sign-extended, unlike the one from register_error. The next call
        // shows that other unresolved NIDs still answer 0 under the same setting.
        ISO_CHECK(ctx.gpr[3] == 0x80010002);
        ps3_hle_call(0x7C000000, &ctx);
        return ctx.gpr[3] == 0;
    });
}

TEST(HleDispatch, PointerCheckReportsHostLookingResultsOnly) {
    RUN_ISOLATED(({{"PS3_HLE_PTRCHECK", "1"}}), [] {
        register_test_handlers();
        PpuContext ctx = test_guest_context();
        testing::internal::CaptureStderr();
        ps3_hle_call(NID_ERROR, &ctx);
        ps3_hle_call(NID_POINTER, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(ctx.gpr[3] == 0x7FFF12345678ull);
        // The whole output is compared, so a line for the sign-extended error code would fail the
        // test. The report prints the low 32 bits, while r3 keeps the full value.
        return err == "[PTRLEAK] NID 0x7B000005 pointer returned 0x12345678 (out-of-guest-RAM host ptr?)\n";
    });
}

TEST(HleDispatch, TunerFixAnswersWithoutRunningTheFunction) {
    RUN_ISOLATED(({{"WYLO_TUNERFIX", "1"}}), [] {
        register_test_handlers();
        PpuContext ctx = test_guest_context();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 5; i++)
            ps3_hle_call(0xE0998DBF, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(ctx.gpr[3] == 0xFFFFFFFF8001112Eull);
        // Five calls leave three lines: the message is limited, but the answer is still given on
        // the last call.
        ISO_CHECK(count_lines_with(
                      err, "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n") == 3);
        return true;
    });
}

TEST(HleDispatch, TraceBudgetAndArgumentLines) {
    RUN_ISOLATED(({{"PS3_HLE_TRACE", "5"}, {"PS3_HLE_ARGS", "0x7b000004"}}), [] {
        register_test_handlers();
        PpuContext ctx = test_guest_context();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 8; i++) {
            // Set again in every round because the handler's sum, 52, has replaced r3 and would
            // otherwise show up in the next line.
            for (int r = 3; r <= 10; r++)
                ctx.gpr[r] = r;
            ctx.lr = 0x1234;
            ps3_hle_call(NID_SUM, &ctx);
        }
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(count_lines_with(err, "[HLETRACE] nid=0x7B000004 r3=0x00000003 r4=0x00000004 r5=0x00000005 "
                                        "lr=0x00001234\n") == 5);
        // The argument lines have a limit of their own: eight calls print six of them, while the
        // trace stops at the five asked for. The lower-case hex in the setting still matches the
        // NID.
        ISO_CHECK(count_lines_with(err,
                                   "[hle-args] nid=0x7B000004 r3=0x00000003 r4=0x00000004 r5=0x00000005 "
                                   "r6=0x00000006 r7=0x00000007 r8=0x00000008 r9=0x00000009 r10=0x0000000A "
                                   "lr=0x00001234\n") == 6);
        return true;
    });
}

TEST(HleDispatch, ExitChainForNonZeroCodes) {
    RUN_ISOLATED({}, [] {
        hle_register_ctx(0xE6F2C1E7, "sys_process_exit(test)", override_answer); // keeps the process alive
        PpuContext ctx = test_guest_context();
        testing::internal::CaptureStderr();
        ctx.gpr[3] = 0;
        ps3_hle_call(0xE6F2C1E7, &ctx);
        std::string quiet = testing::internal::GetCapturedStderr();
        // The frame above the stack pointer holds code addresses, one repeated.
        for (uint32_t i = 0; i < 0x3000; i += 4)
            vm_write32(TEST_STACK_POINTER + i, 0x00010000 + i);
        // Makes the second word equal to the first, so the report has a repeat to leave out.
        vm_write32(TEST_STACK_POINTER + 4, 0x00010000);
        testing::internal::CaptureStderr();
        // Needs setting again even apart from the new code, since the handler left kMarker in r3
        // on the first call.
        ctx.gpr[3] = 1;
        ctx.lr = 0x00456789;
        ps3_hle_call(0xE6F2C1E7, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(quiet.empty());
        ISO_CHECK(count_lines_with(err, "[exit-chain] code=0x1 lr=0x00456789 sp=0x0FE00000\n") == 1);
        std::string words = " 00010000";
        // Each entry is a space and eight digits, nine characters, so the loop stops at 60
        // entries. It starts at offset 8 because the word at offset 4 repeats the first one; the
        // last entry is 000100F0.
        for (uint32_t i = 8; words.size() < 60 * 9; i += 4) {
            char w[16];
            std::snprintf(w, sizeof w, " %08X", 0x00010000 + i);
            words += w;
        }
        ISO_CHECK(count_lines_with(err, "[exit-chain] codeptrs:" + words + "\n") == 1);
        ISO_CHECK(count_lines_with(err, "[exit-chain] HOST-bt rva: ") == 1);
        return true;
    });
}

// A NID that a diagnostic names stays off the plain path once the thread knows it: the tile call's
// trace sees each of its first eight calls.
TEST(HleDispatch, ATraceOfNamedNidsSeesEveryCallOfAWarmThread) {
    RUN_ISOLATED({}, [] {
        // Must come before register_test_handlers, which brings in the table: the first
        // registration of a NID is the one that stays.
        hle_register(0xD0B1D189, "cellGcmSetTile(test)", register_sum);
        register_test_handlers();
        PpuContext ctx = test_guest_context();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 10; i++)
            ps3_hle_call(0xD0B1D189, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        return count_lines_with(err, "[hle-trace] ") == 8;
    });
}

TEST(HleDispatch, ChangedFloatingPointControlIsRestoredAndReported) {
    RUN_ISOLATED({}, [] {
        register_test_handlers();
        // Sets up the floating-point state for this thread, against which the dispatcher compares
        // MXCSR after a call.
        ppu_fpenv_thread_init("test");
        PpuContext ctx = test_guest_context();
        testing::internal::CaptureStderr();
        ps3_hle_call(NID_FTZ, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        uint32_t csr = _mm_getcsr();
        ISO_CHECK(
            err ==
            "[fp] MXCSR changed to 0x9F80 on a guest thread (found after: hle call); restored to 0x1F80 "
            "(1 time(s))\n");
        // The status bits are masked out because the inexact flag is still set; the control bits
        // alone must be back at 0x1F80.
        ISO_CHECK((csr & ~FPENV_STATUS_BITS) == 0x1F80);
        ISO_CHECK(csr & 0x20); // the exception status the handler left survives
        return true;
    });
}

} // namespace
