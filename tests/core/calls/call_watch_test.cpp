// The call-watch word: each entry reads its switches on its first call, and only causes that are on
// keep their bits afterwards.
#include <gtest/gtest.h>

#include <string>

#include "../hle/hle_test_support.h"
#include "src/core/calls/call_watch.h"
#include "src/core/syscall/lv2_syscall_entry.h"
#include "test_support.h"

namespace {

constexpr uint32_t NID_NONE = 0x7B0000C1;
constexpr uint64_t kNoHandler = 998;

void call_both() {
    PpuContext ctx = test_guest_context();
    testing::internal::CaptureStderr();
    ps3_hle_call(NID_NONE, &ctx);
    ctx.gpr[11] = kNoHandler;
    lv2_syscall(&ctx);
    testing::internal::GetCapturedStderr();
}

struct WatchCase {
    const char* name;
    TestEnv env;
    uint32_t kept; // the bits still up after the first calls
};

TEST(CallWatch, EntriesReadTheirSwitchesOnTheFirstCallAndKeepOnlyWhatIsOn) {
    std::string log = testing::TempDir() + "call_watch_milestones.log";
    const WatchCase cases[] = {
        {"all off", {}, 0},
        {"library trace", {{"PS3_HLE_TRACE", "1"}}, CALL_WATCH_HLE},
        {"no spill", {{"DRIM_NOSPILL", "1"}}, CALL_WATCH_HLE},
        {"error lines", {{"LV2_ERRDBG", "1"}}, CALL_WATCH_SYSCALL},
        {"milestones", {{"PS3_MILESTONE_OUT", log.c_str()}}, CALL_WATCH_MILESTONE},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t kept = c.kept;
        RUN_ISOLATED((c.env), [kept] {
            test_hle_table();
            ISO_CHECK(call_watched(CALL_WATCH_HLE_UNREAD) && call_watched(CALL_WATCH_SYSCALL_UNREAD));
            call_both();
            return (call_watch.load() & CALL_WATCH_CAUSE_BITS) == kept;
        });
    }
}

} // namespace

// The library entry's key holds the epoch beside the causes: a new epoch leaves the causes as they
// were, and the epoch never comes back to that of an entry never filled.
TEST(CallWatch, TheEpochMovesOnBesideTheCausesAndSkipsZero) {
    RUN_ISOLATED({}, [] {
        const uint32_t causes = CALL_WATCH_PUMP | CALL_WATCH_PLAIN_KEY;
        call_watch.store(CALL_WATCH_EPOCH_BITS | causes);
        call_watch_hle_epoch_next();
        ISO_CHECK(call_watch_hle_epoch() == CALL_WATCH_EPOCH_ONE);
        ISO_CHECK((call_watch.load() & ~CALL_WATCH_EPOCH_BITS) == causes);
        ISO_CHECK(call_watch_hle_key() == (CALL_WATCH_EPOCH_ONE | causes));
        call_watch_take(CALL_WATCH_PUMP);
        return call_watch_hle_key() == (CALL_WATCH_EPOCH_ONE | CALL_WATCH_PLAIN_KEY);
    });
}
