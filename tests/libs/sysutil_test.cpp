/*
 * Exercises event callbacks, queued guest calls, system parameters and message dialogs through
 * their handlers. Nothing queued reaches a callback until cellSysutilCheckCallback pumps, so the
 * cases register or queue, pump, then look at what arrived. Guest callbacks are host functions
 * that read the guest registers and append to file-wide vectors or counters, which the cases then
 * compare. The Sysutil fixture empties queue and vectors around each case, and the dialog cases
 * build on it because their answers travel through the same pump.
 */
#include <atomic>
#include <thread>

#include "libs/cellMsgDialog.h"
#include "libs/cellSysutil.h"
#include "sysutil_support.h"

namespace {

struct Delivered {
    uint64_t status, param, userdata;
};
std::vector<Delivered> g_delivered;
// Callback arguments arrive from r3 upward: status, param, then the userdata given at
// registration.
void on_event(PpuContext* ctx) {
    g_delivered.push_back({ctx->gpr[3], ctx->gpr[4], ctx->gpr[5]});
}
// Queues a follow-up event the first time it sees status 1.
void on_event_queueing(PpuContext* ctx) {
    on_event(ctx);
    // The follow-up carries status 2, which fails this test, so the chain ends after one extra
    // event.
    if (ctx->gpr[3] == 1) cellSysutilQueueEvent(0, 2, 0);
}

std::vector<uint64_t> g_calls;
uint32_t g_inner_call; // queued by the nested callback
void on_call(PpuContext* ctx) {
    g_calls.push_back(ctx->gpr[3]);
}
// A callback that queues another call and pumps sysutil itself: the new call waits.
void on_call_nesting(PpuContext* ctx) {
    g_calls.push_back(ctx->gpr[3]);
    cellSysutilQueueGuestCallback(g_inner_call, 99, 0);
    hle(cellSysutilCheckCallback);
    // The marker records how many entries precede it. With 1 and 2 already logged it is 1002; had
    // the nested check run the call with 99, it would be 1003.
    g_calls.push_back(1000 + g_calls.size());
}

struct Sysutil : testing::Test {
    TestGuest guest{72};
    void SetUp() override {
        test_game_library();
        hle(cellSysutilCheckCallback); // nothing left from another case
        // Cleared after the pump, because leftovers it delivers may append to these same vectors.
        g_delivered.clear();
        g_calls.clear();
    }
    void TearDown() override {
        // Slots are emptied before the last pump, so events still queued find no callback. Queued
        // guest calls do still run there, while the guest member is alive.
        for (uint32_t s = 0; s < SYSUTIL_SLOTS; s++)
            hle(cellSysutilUnregisterCallback, s);
        hle(cellSysutilCheckCallback);
    }
};

TEST_F(Sysutil, ThirtyOneOfThirtyTwoEventsArrive) {
    ASSERT_EQ(hle(cellSysutilRegisterCallback, 0, guest_fn(10, on_event), 0x55), 0u);
    std::string out = stdout_of([] {
        // Queues statuses 0x100 to 0x11F without a pump in between. The ring holds one less than
        // its size, so the 32nd event, 0x11F, is the one refused.
        for (uint32_t i = 0; i < SYSUTIL_RING; i++)
            cellSysutilQueueEvent(0, 0x100 + i, i);
    });
    EXPECT_EQ(count_lines_with(out, "event queue full \xE2\x80\x94 dropping status=0x11F"), 1);
    hle(cellSysutilCheckCallback);
    ASSERT_EQ(g_delivered.size(), SYSUTIL_RING - 1);
    // First 0x100 and last 0x11E show that a full ring drops the newest event and keeps the older
    // ones in order.
    EXPECT_EQ(g_delivered.front().status, 0x100u);
    EXPECT_EQ(g_delivered.back().status, 0x11Eu);
    EXPECT_EQ(g_delivered.back().userdata, 0x55u);
}

TEST_F(Sysutil, SlotRulesAndInactiveSlots) {
    EXPECT_EQ(hle(cellSysutilRegisterCallback, 4, guest_fn(11, on_event), 0), SYSUTIL_E_SLOT);
    EXPECT_EQ(hle(cellSysutilUnregisterCallback, 4), SYSUTIL_E_SLOT);
    // Registering function 0 succeeds but leaves the slot inactive, so the event for slot 2
    // vanishes just like the one for slot 9, which is out of range.
    EXPECT_EQ(hle(cellSysutilRegisterCallback, 2, 0, 7), 0u);
    cellSysutilQueueEvent(2, 1, 0);
    cellSysutilQueueEvent(9, 1, 0);
    hle(cellSysutilCheckCallback);
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(cellSysutil_pump_seen(), 1);
}

TEST_F(Sysutil, AnEventQueuedByACallbackArrivesInTheSamePass) {
    hle(cellSysutilRegisterCallback, 0, guest_fn(12, on_event_queueing), 0);
    cellSysutilQueueEvent(0, 1, 0);
    hle(cellSysutilCheckCallback);
    ASSERT_EQ(g_delivered.size(), 2u);
    EXPECT_EQ(g_delivered[1].status, 2u);
}

TEST_F(Sysutil, QueuedCallsArriveInOrderAndANestedCheckDoesNotDrainAgain) {
    uint32_t plain = guest_fn(13, on_call);
    g_inner_call = plain;
    EXPECT_EQ(cellSysutilQueueGuestCallback(0, 1, 2), 0u); // function 0 queues nothing
    cellSysutilQueueGuestCallback(plain, 1, 0);
    cellSysutilQueueGuestCallback(guest_fn(14, on_call_nesting), 2, 0);
    cellSysutilQueueGuestCallback(plain, 3, 0);
    hle(cellSysutilCheckCallback);
    // 1, the nesting call (2), its end marker with no 99 before it, then 3; 99 waits.
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[0], 1u);
    EXPECT_EQ(g_calls[1], 2u);
    EXPECT_EQ(g_calls[2], 1002u);
    EXPECT_EQ(g_calls[3], 3u);
    hle(cellSysutilCheckCallback);
    ASSERT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[4], 99u);
    // Eight arguments are passed as a block; on_call logs r3, so the first of them, 7, is what
    // gets compared.
    uint64_t args[SYSUTIL_CALL_ARGS] = {7, 8, 9, 10, 11, 12, 13, 14};
    cellSysutilQueueGuestCallbackArgs(plain, args);
    hle(cellSysutilCheckCallback);
    EXPECT_EQ(g_calls.back(), 7u);
}

// Writers on eight host threads against the game's thread draining: every event is delivered
// once or dropped with its line, none is torn.
std::atomic<uint32_t> g_seen_events{0}, g_bad_events{0};
// The writers send param as status ^ 0xA5A5, so an event mixing fields of two writers fails this
// comparison.
void on_event_counting(PpuContext* ctx) {
    if (ctx->gpr[4] != (ctx->gpr[3] ^ 0xA5A5)) g_bad_events++;
    g_seen_events++;
}

TEST_F(Sysutil, EventWritersOnEightThreads) {
    constexpr uint32_t kThreads = 8, kEach = 200;
    hle(cellSysutilRegisterCallback, 1, guest_fn(15, on_event_counting), 0);
    g_seen_events = g_bad_events = 0;
    std::atomic<uint32_t> done{0};
    // Capture starts before the writers do, since the lines about dropped events are counted
    // later.
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; i++) {
                // Thread number above, index below, so no two events share a status. Thread 3,
                // index 5 gives 0x30005 with param 0x3A5A0.
                uint32_t status = t << 16 | i;
                cellSysutilQueueEvent(1, status, status ^ 0xA5A5);
            }
            done++;
        });
    while (done.load() < kThreads)
        hle(cellSysutilCheckCallback);
    for (auto& w : writers)
        w.join();
    // Picks up events queued after the loop's last drain began. Without it the sum below could
    // fall short of 8 * 200 = 1600.
    hle(cellSysutilCheckCallback);
    std::string out = testing::internal::GetCapturedStdout();
    uint32_t dropped = static_cast<uint32_t>(count_lines_with(out, "event queue full"));
    EXPECT_EQ(g_bad_events.load(), 0u);
    EXPECT_EQ(g_seen_events.load() + dropped, kThreads * kEach);
}

TEST_F(Sysutil, SystemParameters) {
    uint32_t v = test_scratch(4), buf = test_scratch(64);
    EXPECT_EQ(hle(cellSysutilGetSystemParamInt, 0x111, v), 0u);
    EXPECT_EQ(be32_at(v), 1u);
    std::string out = stdout_of([&] { EXPECT_EQ(hle(cellSysutilGetSystemParamInt, 0x118, v), 0u); });
    EXPECT_NE(out.find("GetSystemParamInt: unknown id 0x0118"), std::string::npos);
    EXPECT_EQ(be32_at(v), 0u);
    EXPECT_EQ(hle(cellSysutilGetSystemParamInt, 0x111, 0), SYSUTIL_E_VALUE);
    // A non-zero byte first, so the terminator written into a one-byte buffer shows.
    vm_base[buf] = 'x';
    EXPECT_EQ(hle(cellSysutilGetSystemParamString, 0x113, buf, 1), 0u);
    EXPECT_EQ(vm_base[buf], 0);
    // Three bytes leave room for two characters and the NUL, hence the cut to "Us".
    EXPECT_EQ(hle(cellSysutilGetSystemParamString, 0x131, buf, 3), 0u);
    EXPECT_EQ(str_at(buf), "Us");
    TestEnvScope env({{"PS3_NICKNAME", ""}});
    EXPECT_EQ(hle(cellSysutilGetSystemParamString, 0x113, buf, 64), 0u);
    EXPECT_EQ(str_at(buf), "tidemill_user");
}

TEST(SysutilDisc, NotBootedFromDiscStillWritesTheTitleId) {
    RUN_ISOLATED(({{"PS3_DISCGAME_BOOT", "0"}}), [] {
        test_game_library();
        uint32_t param = 0x00E30000;
        ISO_CHECK(hle(cellDiscGameGetBootDiscInfo, param) == SYSUTIL_E_NOT_DISCBOOT);
        return str_at(param) == "BLES00000";
    });
}

// Message dialogs: the answer reaches the callback at the next check.
void on_answer(PpuContext* ctx) {
    // Packs answer and userdata into one value: the answer in the upper 32 bits, the userdata in
    // the lower.
    g_calls.push_back(ctx->gpr[3] << 32 | ctx->gpr[4]);
}

struct MsgDialog : Sysutil {
    MsgDialogSettings yes = msgdialog_parse_settings(nullptr, nullptr, nullptr);
};

TEST_F(MsgDialog, AnswersByTheSettings) {
    struct Case {
        const char* answer;
        const char* text;
        uint32_t type, expect;
        const char* line;
    } cases[] = {
        {nullptr, "Save the match record?", MSGDIALOG_TYPE_YESNO, MSGDIALOG_YES, "Auto-responding: YES\n"},
        {"n", "Save?", MSGDIALOG_TYPE_YESNO, MSGDIALOG_NO, "Auto-responding: NO\n"},
        {"auto", "Really QUIT the match?", MSGDIALOG_TYPE_YESNO, MSGDIALOG_NO,
         "Auto-responding: NO (prompt offers to abort)"},
        {"Auto", "Keep going?", MSGDIALOG_TYPE_YESNO, MSGDIALOG_YES, "Auto-responding: YES\n"},
        {nullptr, "Done.", MSGDIALOG_TYPE_OK, MSGDIALOG_YES, "Auto-responding: OK"},
        {nullptr, "Wait", 0, MSGDIALOG_NONE, "Auto-responding: NONE (no buttons)"},
    };
    uint32_t cb = guest_fn(16, on_answer);
    for (const Case& c : cases) {
        g_calls.clear();
        // Parsed afresh per row, as the row's answer decides the reply. The rows also show that
        // "auto" is matched in either case and turns to NO when the text offers to quit.
        MsgDialogSettings s = msgdialog_parse_settings(c.answer, nullptr, nullptr);
        std::string out = stdout_of([&] { EXPECT_EQ(msgdialog_open(s, c.type, c.text, cb, 0x77, 0), 0u); });
        EXPECT_NE(out.find(c.line), std::string::npos) << c.text << "\n" << out;
        EXPECT_NE(out.find(std::string("[DIALOG] ") + c.text), std::string::npos);
        EXPECT_TRUE(g_calls.empty()); // not before the check
        hle(cellSysutilCheckCallback);
        ASSERT_EQ(g_calls.size(), 1u) << c.text;
        EXPECT_EQ(g_calls[0], uint64_t{c.expect} << 32 | 0x77) << c.text;
        EXPECT_FALSE(msgdialog_is_open());
    }
    // Without a callback the answer is logged and nothing is queued.
    g_calls.clear();
    EXPECT_EQ(msgdialog_open(yes, MSGDIALOG_TYPE_YESNO, "Q?", 0, 0, 0), 0u);
    hle(cellSysutilCheckCallback);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(MsgDialog, NoButtonDialogDismissesItselfAtTwoSeconds) {
    // The "1" keeps a dialog without buttons open; with null there, as in the table above, it is
    // answered on opening.
    MsgDialogSettings waits = msgdialog_parse_settings(nullptr, "1", nullptr);
    uint32_t cb = guest_fn(17, on_answer);
    constexpr uint64_t kOpenedAt = 1ull << 50; // far past the real clock, which the check reads
    EXPECT_EQ(msgdialog_open(waits, 0, "Saving...", cb, 5, kOpenedAt), 0u);
    msgdialog_tick(kOpenedAt + 1999);
    hle(cellSysutilCheckCallback);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(msgdialog_is_open());
    std::string out = stdout_of([] { msgdialog_tick(kOpenedAt + 2000); });
    EXPECT_NE(out.find("auto-dismissed after 2000 ms"), std::string::npos);
    hle(cellSysutilCheckCallback);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], uint64_t{MSGDIALOG_NONE} << 32 | 5);
    // With 0 it waits for Close.
    MsgDialogSettings never = msgdialog_parse_settings(nullptr, "1", "0");
    EXPECT_EQ(msgdialog_open(never, 0, "Saving...", cb, 6, 0), 0u);
    // The largest signed 64-bit time, against an opening time of 0, still dismisses nothing.
    msgdialog_tick(~0ull >> 1);
    EXPECT_TRUE(msgdialog_is_open());
    EXPECT_EQ(hle(cellMsgDialogClose), 0u);
    EXPECT_EQ(hle(cellMsgDialogClose), MSGDIALOG_E_NOT_OPEN);
}

TEST_F(MsgDialog, ProgressBarsStopAtAHundred) {
    // Type 0x1000 stays open even under these settings, which the bar calls below depend on.
    EXPECT_EQ(msgdialog_open(yes, 0x1000, nullptr, 0, 0, 0), 0u);
    // Two steps of 70 would make 140; the bar stops at 100.
    EXPECT_EQ(hle(cellMsgDialogProgressBarInc, 0, 70), 0u);
    EXPECT_EQ(hle(cellMsgDialogProgressBarInc, 0, 70), 0u);
    EXPECT_EQ(msgdialog_bar_percent(0), 100u);
    EXPECT_EQ(hle(cellMsgDialogProgressBarInc, 2, 1), MSGDIALOG_E_PARAM);
    EXPECT_EQ(hle(cellMsgDialogProgressBarSetMsg, 1, guest_str(std::string(400, 'm'))), 0u);
    EXPECT_EQ(hle(cellMsgDialogAbort), 0u);
    // Abort has closed the dialog, so a bar call that was valid before is now refused.
    EXPECT_EQ(hle(cellMsgDialogProgressBarReset, 0), MSGDIALOG_E_NOT_OPEN);
}

} // namespace
