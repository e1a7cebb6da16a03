/*
 * Checks the built-in table of library functions and what happens when it is registered and
 * called. The table holds register-style rows plus one separate context row, and ppu_hle_init
 * copies both kinds into the registries that ps3_hle_call searches. Rows without a real
 * implementation share one of two handlers: hle_return_zero answers 0 silently, while hle_pending
 * answers 0 and announces the function once. The tests that register the table run isolated,
 * because the registries are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hle_test_support.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_pending.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/hle/hle_table.h"
#include "test_support.h"

namespace {

// Counts the register-style rows; the context row is not among them. Adding or removing a row
// means changing this number too.
constexpr uint32_t kRows = 1211;

TEST(HleTable, TellingRows) {
    HleTable t = ppu_hle_table();
    ASSERT_EQ(t.count, kRows);
    // Searches by name from the start and gives null for an unknown one, which is why the loop
    // below asserts before it reads the NID.
    auto row = [&](const char* name) -> const HleTableRow* {
        for (uint32_t i = 0; i < t.count; i++)
            if (std::string(t.rows[i].name) == name) return &t.rows[i];
        return nullptr;
    };
    struct {
        const char* name;
        uint32_t nid;
    } const telling[] = {
        {"cellAdecQueryAttr", 0x7E4A4A49},      {"cellGcmSetFlip", 0xDC09357E},
        {"cellGcmResetFlipStatus", 0xB2E761D4}, {"sys_process_exit", 0xE6F2C1E7},
        {"sys_rsx_init", 0x101682A1},
    };
    for (const auto& c : telling) {
        ASSERT_NE(row(c.name), nullptr) << c.name;
        EXPECT_EQ(row(c.name)->nid, c.nid) << c.name;
    }
    // Fixing the first and last names, together with the count, catches a table that is cut short
    // or shifted by a row.
    EXPECT_STREQ(t.rows[0].name, "cellAdecQueryAttr");
    EXPECT_STREQ(t.rows[kRows - 1].name, "sys_rsx_init");
    EXPECT_EQ(t.context_row->nid, 0x21425307u);
    EXPECT_STREQ(t.context_row->name, "cellSaveDataListAutoLoad");
}

TEST(HleTable, EveryNidIsItsNamesAndNoneRepeats) {
    HleTable t = ppu_hle_table();
    std::set<uint32_t> nids;
    std::set<std::string> names;
    for (uint32_t i = 0; i < t.count; i++) {
        EXPECT_EQ(t.rows[i].nid, lv2_nid_from_name(t.rows[i].name)) << t.rows[i].name;
        // The second member of insert's result is false when the value is already in the set, so a
        // repeated NID is reported at the row where it appears again.
        EXPECT_TRUE(nids.insert(t.rows[i].nid).second) << t.rows[i].name;
        EXPECT_TRUE(names.insert(t.rows[i].name).second) << t.rows[i].name;
        EXPECT_NE(t.rows[i].handler, nullptr) << t.rows[i].name;
    }
    // The context row lies outside t.rows, so the loop above does not reach it.
    EXPECT_EQ(t.context_row->nid, lv2_nid_from_name(t.context_row->name));
}

TEST(HleTable, DoNothingRowsAndPendingRows) {
    static const char* const kDoNothing[] = {"cellCameraEnd",
                                             "cellCameraReset",
                                             "cellCameraSetAttribute",
                                             "cellCameraSetNotifyCallback",
                                             "cellCameraRemoveNotifyCallback",
                                             "cellFontSetFontOpenMode",
                                             "cellGcmGetCurrentField",
                                             "cellGcmCallback",
                                             "_cellGcmFunc15",
                                             "cellUserTraceRegister",
                                             "cellUserTraceUnregister",
                                             "cellMicClose",
                                             "cellMicStop",
                                             "cellMicIsAttached",
                                             "cellMicIsOpen",
                                             "cellMicSetSignalAttr",
                                             "cellOskDialogSetInitialInputDevice",
                                             "cellOskDialogSetSeparateWindowOption",
                                             "cellSpursJobQueuePort2Destroy",
                                             "cellSpursJobQueueSendSignal",
                                             "cellSpursJobQueueSemaphoreTryAcquire",
                                             "cellSysmoduleInitialize",
                                             "cellSysmoduleFinalize",
                                             "cellSysutilIsMeetingApp",
                                             "cellWebBrowserDestroy",
                                             "cellWebBrowserDestroy2",
                                             "cellWebBrowserShutdown",
                                             "sceNpManagerUnregisterCallback",
                                             "sceNpClansAbortRequest",
                                             "sceNpMatching2LeaveLobby",
                                             "sceNpMatching2LeaveRoom",
                                             "sceNpMatching2AbortRequest",
                                             "sceNpScoreSetTimeout",
                                             "sceNpScoreSetPlayerCharacterId",
                                             "sceNpSignalingInit",
                                             "sceNpTusAbortRequest",
                                             "sys_process_is_spu_lock_line_reservation_address",
                                             "sys_interrupt_thread_eoi"};
    std::set<std::string> do_nothing(std::begin(kDoNothing), std::end(kDoNothing));
    // A name entered twice in the list above would shrink the set and fail here.
    ASSERT_EQ(do_nothing.size(), 38u);

    HleTable t = ppu_hle_table();
    uint32_t pending_count;
    HlePendingRow* pending = ppu_hle_pending_rows(&pending_count);
    std::set<uint32_t> pending_nids;
    for (uint32_t i = 0; i < pending_count; i++) {
        // Strictly less, so the order check also rules out two pending rows with the same NID.
        EXPECT_TRUE(i == 0 || pending[i - 1].nid < pending[i].nid) << "sorted by NID";
        pending_nids.insert(pending[i].nid);
    }
    for (uint32_t i = 0; i < t.count; i++) {
        const HleTableRow& r = t.rows[i];
        // Compares two truth values, so it fails both ways: for a silent row that is not listed
        // and for a listed row that has gained a real handler. The next line ties hle_pending to
        // the pending list in the same manner.
        EXPECT_EQ(r.handler == hle_return_zero, do_nothing.count(r.name) == 1) << r.name;
        EXPECT_EQ(r.handler == hle_pending, pending_nids.count(r.nid) == 1) << r.name;
    }
}

TEST(HleTable, RegisteringTheTableFillsTheRegistries) {
    RUN_ISOLATED({}, [] {
        // Read before the table goes in, since context handlers registered during static
        // initialisation may already be counted. The table then adds exactly one.
        uint32_t ctx_before = hle_ctx_registered_count();
        ppu_hle_init();
        ISO_CHECK(hle_registered_count() == kRows);
        ISO_CHECK(hle_ctx_registered_count() == ctx_before + 1);
        const HleCtxEntry* e = hle_lookup_ctx(0x21425307);
        ISO_CHECK(e && e->handler == ppu_hle_table().context_row->handler);
        return true;
    });
}

TEST(HleTable, InitWarnsWhenNothingWasRegistered) {
    RUN_ISOLATED({}, [] {
        testing::internal::CaptureStderr();
        // The argument is the function that does the registering; an empty one leaves the
        // registries as they were and brings out the warning.
        ppu_hle_init_from([] {});
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match only at the start, so this tests that the output begins
        // with the warning.
        ISO_CHECK(err.rfind("\n[ps3] WARNING: no HLE handlers are registered.\n", 0) == 0);
        ISO_CHECK(
            count_lines_with(err, "      python tools/gen_hle_nids --all --out src/gen/ppu_hle_nids\n") == 1);
        ISO_CHECK(err.size() > 2 && err.substr(err.size() - 2) == "\n\n");
        PpuContext c = test_guest_context();
        // Any non-zero value will do; it shows that the unresolved call overwrites r3.
        c.gpr[3] = 5;
        testing::internal::CaptureStderr();
        ps3_hle_call(0xB477F06A, &c); // cellGcmInit: a table function, unresolved without the table
        err = testing::internal::GetCapturedStderr();
        ISO_CHECK(c.gpr[3] == 0 && count_lines_with(err, "[hle] unresolved NID 0xB477F06A") == 1);
        return true;
    });
}

TEST(HleTable, DoNothingAndPendingRowsAnswerZeroAndPendingOnesSaySoOnce) {
    RUN_ISOLATED({}, [] {
        test_hle_table();
        PpuContext c = test_guest_context();
        // Both streams are captured because the pending notice belongs on stdout, while stderr
        // must stay empty.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The first name is a do-nothing row and prints nothing. sys_lwmutex_lock is called twice
        // to show that its notice comes once, and cellFsStat shows that the limit applies per
        // function and not to the handler they share.
        for (const char* name :
             {"cellGcmGetCurrentField", "sys_lwmutex_lock", "sys_lwmutex_lock", "cellFsStat"}) {
            // Reset for each call, so that a zero left by the previous one cannot pass for an
            // answer.
            c.gpr[3] = 0x77;
            ps3_hle_call(lv2_nid_from_name(name), &c);
            ISO_CHECK(c.gpr[3] == 0);
        }
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ISO_CHECK(out == "[sysPrxForUser] sys_lwmutex_lock is not built yet; it answers 0\n"
                         "[cellFs] cellFsStat is not built yet; it answers 0\n");
        ISO_CHECK(err.empty());
        // Pending functions share a single handler, yet the thread's record still names the
        // function that was called.
        ISO_CHECK(std::string(thread_state().last_hle_name) == "cellFsStat");
        return true;
    });
}

} // namespace
