/*
 * Tests the work done at the main loop's frame boundary: hashing guest memory, seeding the random
 * generators and moving from free running into lockstep. The tests prepare guest words,
 * hook_settings and the shared hook_fbc state, call the unit, some of them with a made-up thread
 * context, and compare the printed lines and the state left behind. A take-over needs its calls in
 * order: with the keyread thread parked on its semaphore, one boundary stops the wakes and the
 * next takes over. The shared state outlives a test, so SetUp resets the unit and TearDown resets
 * the settings, waits and semaphore.
 */
#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/calls/guest_fixture.h"
#include "hook_test_support.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/frame_boundary.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/session_glue.h"
#include "src/platform/state_hash.h"
#include "test_support.h"

namespace {

constexpr uint32_t kBoundaryKeySem = 7;
constexpr uint64_t kMainTid = 1, kOtherTid = 9;
constexpr uint32_t kTlsRecord = 0x00200000;

// Filled by seed_a and seed_b in call order, so one comparison checks order and arguments
// together.
std::vector<std::string> g_seed_calls;

// The guest's first argument arrives in gpr[3] and is written in hex without a prefix: 0x1234
// gives seedA(1234).
void note_call(PpuContext* ctx, const char* name) {
    char text[48];
    std::snprintf(text, sizeof text, "%s(%llx)", name, static_cast<unsigned long long>(ctx->gpr[3]));
    g_seed_calls.push_back(text);
}
void seed_a(PpuContext* ctx) {
    note_call(ctx, "seedA");
}
void seed_b(PpuContext* ctx) {
    note_call(ctx, "seedB");
}
// Stands in for the game's step and lock functions; gpr[3] also carries a guest function's result,
// so they all return 0.
void pad_step(PpuContext* ctx) {
    ctx->gpr[3] = 0;
}

// The reference FNV-1a 64, written out once more so the unit's own is checked against it.
uint64_t fnv(const std::vector<uint8_t>& bytes, uint64_t h = 0x14650FB0739D0383ull) {
    // Passing an earlier result as h continues that hash: fnv(b, fnv(a)) equals the hash of a's
    // bytes followed by b's.
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

class FrameBoundary : public testing::Test {
  protected:
    // Also called by hand between the cases of one test, so it has to work when repeated without a
    // TearDown.
    void SetUp() override {
        test_game_library();
        hook_map_addresses();
        using namespace hook_us;
        ppu_function_insert(SEED_A, seed_a);
        ppu_function_insert(SEED_B, seed_b);
        for (uint32_t step :
             {STEP_A, STEP_B, STEP_SCENE, STEP_PAD, STEP_ADVANCE, STEP_COUNT, LOCK_TAKE, LOCK_RELEASE})
            ppu_function_insert(step, pad_step);
        // CLOCKS is a 64-bit value, so both of its words are cleared.
        for (uint32_t a : {KEYREAD_SEM, KEYREAD_REQUEST, SCENE_CHANGE, COUNTER_S, FRAME_LOCK, PHASE,
                           SEED_WORD, GAME_FRAME, START_B, START_C, CLOCKS, CLOCKS + 4})
            game_poke32(a, 0);
        g_seed_calls.clear();
        hook_test_fast_waits();
        hook_test_reset_unit();
        FrameBoundaryContext& f = hook_fbc;
        f.late_input = 0;
        f.control_dir = 0;
        f.driven = 0;
        f.idle = 0;
        f.frame = f.scene_counter = 0;
        f.start_mode = 0;
        f.start_frame = 0;
        f.start_request = 0;
        f.pause_request = 0;
        f.tls_generator = 0;
        f.cross_program = false;
        // Tag 0 marks an unused slot. A used one holds its frame plus 1, which keeps frame 0 apart
        // from an empty slot.
        for (HookHashSlot& slot : f.hash_ring)
            slot.tag = 0;
        hook_boundary_own = FrameBoundaryOwn{};
    }
    void TearDown() override {
        // Takes the fake semaphore away again, so the next test starts without a parked keyread
        // thread.
        fake_sem(kBoundaryKeySem, false, 0, 0);
        hook_set_waits(HookWaits{});
        hook_settings = NetHookSettings{};
    }
    // Sets up what the boundary needs to accept the thread as parked: the semaphore's id in guest
    // memory, no tokens with one waiter on it, and the flag that the thread is in its wait.
    void parked_keyread() {
        game_poke32(hook_us::KEYREAD_SEM, kBoundaryKeySem);
        fake_sem(kBoundaryKeySem, true, 0, 1);
        hook_fbc.keyread_in_wait = 1;
    }
};

TEST_F(FrameBoundary, TheStateHashZeroesSkipsAndFoldsEachRange) {
    constexpr uint32_t kA = 0x10100000, kB = 0x10100400;
    // 0x13 is 19 bytes, no multiple of 4 or 8, so the hash also has to handle an odd tail.
    std::vector<uint8_t> a(0x40), b(0x13);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(0xF0 - i);
    std::memcpy(vm_base + kA, a.data(), a.size());
    std::memcpy(vm_base + kB, b.data(), b.size());
    hook_settings.hash = {{kA, 0x40}, {kB, 0x13}};
    // Both skips reach outside their range and must be cut to it: the first covers 0x3C to 0x4B of
    // a range that ends at 0x3F, the second starts 4 bytes early and so covers only bytes 0 and 1.
    hook_settings.skips = {{kA + 0x3C, 0x10}, {kB - 4, 6}}; // the end of one, the start of the other
    hook_settings.hash_set = true;
    hook_settings.desync_dump = true;
    // Repeats the skips on the local copies. Skipped bytes count as zeros and are not left out, so
    // the hashed length stays the same.
    for (int i = 0x3C; i < 0x40; i++)
        a[i] = 0;
    b[0] = b[1] = 0;
    // The return value runs through both ranges as one chain, while the printed line hashes the
    // ranges separately and folds each to 32 bits by xor of its halves.
    uint64_t ha = fnv(a), hb = fnv(b), expected = fnv(b, fnv(a));
    char want[40];
    std::snprintf(want, sizeof want, "H %08x %08x", static_cast<uint32_t>((ha >> 32) ^ ha),
                  static_cast<uint32_t>((hb >> 32) ^ hb));
    std::string line;
    EXPECT_EQ(hook_state_hash(70, &line), expected);
    EXPECT_EQ(line, want);
    const HookHashSlot& slot = hook_fbc.hash_ring[70 % HOOK_HASH_RING];
    EXPECT_EQ(slot.tag, 71u);
    // The slot keeps the bytes as hashed, zeroed skips included, with the ranges joined in list
    // order.
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(slot.bytes, both);
    // A second frame through the same slot holds only its own bytes.
    EXPECT_EQ(hook_state_hash(70 + HOOK_HASH_RING, &line), expected);
    // Still 0x40 + 0x13 = 83 bytes; appending to the earlier frame's bytes would give 166.
    EXPECT_EQ(hook_fbc.hash_ring[70 % HOOK_HASH_RING].bytes.size(), both.size());
}

TEST_F(FrameBoundary, WithoutDumpsNoSlotIsTouched) {
    hook_settings.hash = {{0x10100000, 8}};
    hook_settings.hash_set = true;
    std::string line;
    // A hash is computed here, but with neither a desync dump nor a dump window asked for, its
    // bytes are not kept.
    hook_state_hash(3, &line);
    EXPECT_EQ(hook_fbc.hash_ring[3].tag, 0u);
    // Both ends of the window belong to it: from 3 to 3 still covers frame 3, whose tag becomes 4.
    hook_settings.hash_dump_from = 3; // a dump window
    hook_settings.hash_dump_to = 3;
    hook_state_hash(3, &line);
    EXPECT_EQ(hook_fbc.hash_ring[3].tag, 4u);
}

TEST_F(FrameBoundary, TheBuiltInListsFollowTheCrossProgramChoiceUnlessSet) {
    // The choice rebuilds the lists only when this flag differs from the session's answer, so it
    // is set to the opposite to force a rebuild.
    hook_fbc.cross_program = true; // differs from the session's answer (this program's own)
    std::string err = capturing([] { hook_state_hash_choose(); });
    EXPECT_EQ(err, "[netplay] state hash: this program's own\n");
    EXPECT_EQ(hook_settings.hash.size(), 13u);
    EXPECT_EQ(hook_settings.skips.size(), 25u);
    uint64_t total = 0;
    // The sum of the lengths catches a changed range that the count of 13 would miss.
    for (const HashRange& r : hook_settings.hash)
        total += r.length;
    EXPECT_EQ(total, 22156u);
    EXPECT_EQ(capturing([] { hook_state_hash_choose(); }), ""); // unchanged: no rebuild

    hook_fbc.cross_program = true;
    hook_settings.hash_set = true; // QV_NET_HASH disables the switch
    hook_settings.hash = {{0x10000000, 4}};
    EXPECT_EQ(capturing([] { hook_state_hash_choose(); }), "");
    EXPECT_EQ(hook_settings.hash.size(), 1u);
}

TEST_F(FrameBoundary, ThePageHashIsDueEveryIntervalFrames) {
    constexpr uint32_t kPage = 0x10200000;
    std::memset(vm_base + kPage, 0x5A, 2 * HOOK_PAGE_BYTES);
    // One byte more than a page rounds up, so the second page is hashed whole.
    hook_settings.page_hash = {kPage, HOOK_PAGE_BYTES + 1}; // two pages
    EXPECT_EQ(hook_page_hash_line(61), "");
    uint64_t h = fnv(std::vector<uint8_t>(HOOK_PAGE_BYTES, 0x5A));
    char fold[16];
    std::snprintf(fold, sizeof fold, " %08x", static_cast<uint32_t>((h >> 32) ^ h));
    // Frame 61 is not due and gives an empty line; frame 120 is. Both pages hold the same bytes,
    // so the same fold appears twice behind the start address.
    EXPECT_EQ(hook_page_hash_line(120), std::string("P 10200000") + fold + fold);
}

TEST_F(FrameBoundary, ReseedingCallsBothSeedFunctionsAndWritesTheRecordAndWord) {
    hook_fbc.tls_generator = kTlsRecord;
    // Nonzero values go in first, so that the clearing done by the reseed can be seen.
    game_poke32(kTlsRecord + 0x10118, 0xFFFF);
    vm_base[kTlsRecord + 0x10094] = 1;
    hook_reseed_game(0x1234);
    // The second function gets the seed xored with 0x5A5A5A5A: 0x1234 becomes 0x5A5A486E. The
    // record and the seed word below use other constants, so the four places receive different
    // values from one seed.
    EXPECT_EQ(g_seed_calls, (std::vector<std::string>{"seedA(1234)", "seedB(5a5a486e)"}));
    EXPECT_EQ(game_peek32(kTlsRecord), 0x1234u ^ 0x3C6EF35Fu);
    EXPECT_EQ(vm_base[kTlsRecord + 0x10094], 0);
    EXPECT_EQ(game_peek32(kTlsRecord + 0x10118), 0u);
    EXPECT_EQ(game_peek32(hook_us::SEED_WORD), 0x1234u ^ 0x3039u);
}

// The prefix picks the base: 010 is octal and gives 8, 4660 is decimal for 0x1234. Values outside
// the signed 32-bit range stop at its ends, so 99999999999 gives 0x7FFFFFFF, and text without a
// number gives 0.
TEST_F(FrameBoundary, TheOfflineSeedReadsAnyBaseAndClamps) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"0x1234", 0x1234}, {"4660", 0x1234},           {"010", 8},
        {"-1", 0xFFFFFFFF}, {"99999999999", INT32_MAX}, {"-99999999999", static_cast<uint32_t>(INT32_MIN)},
        {"junk", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(hook_offline_seed_value(c.text), c.value) << c.text;
}

// The late-input branch seeds the scene's generator once, from the main thread's record.
struct OfflineCase {
    // Null means no chosen seed. The value is then not known beforehand, and the test can only
    // check that the record changed.
    const char* seed;
    const char* line;
    // False for seed 0, which leaves the generator as the game set it.
    bool record_written;
};

TEST_F(FrameBoundary, TheLateInputBranchSeedsTheSceneOnce) {
    const OfflineCase cases[] = {
        {"0x1234",
         "[netplay] offline: the scene's random generator seeded with 0x00001234 (QV_OFFLINE_SEED): "
         "Tessaly's "
         "copies and random picks differ from start to start\n",
         true},
        {"0",
         "[netplay] offline: the scene's random generator starts as the game sets it (QV_OFFLINE_SEED=0)\n",
         false},
        {nullptr, "(this start's)", true},
    };
    for (const OfflineCase& c : cases) {
        // Clears tls_generator and the frame count, so the seeding that happens once can happen
        // again for the next case.
        SetUp();
        hook_fbc.late_input = 1;
        TestEnvScope env({{"QV_OFFLINE_SEED", c.seed}});
        game_poke32(kTlsRecord, 0xCAFE);
        PpuContext other = test_guest_context(kOtherTid);
        // The record lies 0x7000 below gpr[13]. This thread's would be 0x100 past the main one, so
        // taking the wrong thread's record would show in tls_generator.
        other.gpr[13] = kTlsRecord + 0x7000 + 0x100;
        EXPECT_EQ(capturing([&] { hook_frame_boundary(&other); }), "") << "not the main thread";
        EXPECT_EQ(hook_fbc.tls_generator, 0u);
        PpuContext ctx = test_guest_context(kMainTid);
        ctx.gpr[13] = kTlsRecord + 0x7000;
        std::string err = capturing([&] { hook_frame_boundary(&ctx); });
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(hook_fbc.tls_generator, kTlsRecord);
        if (!c.record_written) {
            EXPECT_EQ(game_peek32(kTlsRecord), 0xCAFEu);
        } else if (c.seed) {
            EXPECT_EQ(game_peek32(kTlsRecord), 0x1234u);
        } else {
            EXPECT_NE(game_peek32(kTlsRecord), 0xCAFEu);
        }
        EXPECT_EQ(capturing([&] { hook_frame_boundary(&ctx); }), "") << "once";
        // Three calls were made, and the one from the other thread counts too.
        EXPECT_EQ(hook_fbc.main_loop_frames, 3u); // the late-input step ran each time
    }
}

TEST_F(FrameBoundary, TheOnlineBranchStopsWakesTakesOverAndIgnoresOtherThreads) {
    PpuContext ctx = test_guest_context(kMainTid);
    // KEYREAD_SEM is still 0, so nothing is stopped, but the call counts as main loop frame 1; the
    // next message therefore says frame 2.
    EXPECT_EQ(capturing([&] { hook_frame_boundary(&ctx); }), ""); // no key-read semaphore yet
    parked_keyread();
    EXPECT_EQ(capturing([&] { hook_frame_boundary(&ctx); }),
              "[netplay] main loop frame 2: keyread wakes stopped (keyread parked; tokens 0, waiters 1)\n");
    // The take-over is set for the frame after the stop, not for the same one.
    EXPECT_EQ(hook_fbc.takeover_frame, 3u);
    std::string err = capturing([&] { hook_frame_boundary(&ctx); });
    EXPECT_NE(
        err.find("[netplay] keyread thread is parked (sem 7); lockstep from here (main loop frame 3 since "
                 "boot, wakes stopped at 2), main thread tid 1\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("[netplay] game RNGs reseeded with 0x00000000\n"), std::string::npos) << err;
    EXPECT_EQ(hook_fbc.lockstep_on.load(), 1);
    EXPECT_EQ(hook_fbc.main_tid, static_cast<int64_t>(kMainTid));
    EXPECT_EQ(hook_fbc.frame, 1u);
    // Until real input arrives, the applied pad has to be neutral.
    EXPECT_EQ(hook_input_of(hook_fbc.applied[0].load()).lx, NET_AXIS_NEUTRAL);
    capturing([&] { hook_frame_boundary(&ctx); });
    EXPECT_EQ(hook_fbc.frame, 2u);

    PpuContext other = test_guest_context(kOtherTid);
    err = capturing([&] {
        for (int i = 0; i < 7; i++)
            hook_frame_boundary(&other);
    });
    // Seven calls give five lines: the report stops after five, while the calls go on being
    // ignored and the frame stays at 2.
    EXPECT_EQ(count_lines_with(err, "frame semaphore waited by tid 9 (main is 1) -- ignored"), 5);
    EXPECT_EQ(hook_fbc.frame, 2u);
}

// From the take-over on the pads travel through the lockstep: a driver's held buttons for the local
// player become its netplay input instead of reaching this PC's game alone. A control-directory
// process leaves the bit to its sessions.
TEST_F(FrameBoundary, TheOnlineTakeOverHandsTheHeldPadsToTheLockstep) {
    // Runs the same sequence twice: with 0 the take-over claims the pads, with 1 it leaves them
    // alone.
    for (uint8_t control_dir : {0, 1}) {
        hook_test_reset_unit();
        hook_fbc.control_dir = control_dir;
        hook_fbc.frame = 0;
        hook_boundary_own = FrameBoundaryOwn{};
        PpuContext ctx = test_guest_context(kMainTid);
        parked_keyread();
        capturing([&] { hook_frame_boundary(&ctx); }); // wakes stopped
        const int local = static_cast<int>(hook_local_player());
        hook_pad_hold(local, true, 0x0040);
        EXPECT_EQ(hook_netplay_owns_pads(), 0);
        EXPECT_NE(hook_fbc.hold_mask.load(), 0) << "before the take-over the hold is the game's alone";
        // Emptied so that the check after the take-over sees only what the second hold does.
        hook_fbc.hold_mask = 0;
        capturing([&] { hook_frame_boundary(&ctx); }); // take-over
        ASSERT_EQ(hook_fbc.lockstep_on.load(), 1);
        const bool owned = control_dir == 0;
        EXPECT_EQ(hook_fbc.pads_taken, owned ? 1 : 0) << int{control_dir};
        EXPECT_EQ(hook_netplay_owns_pads(), owned ? 1 : 0) << int{control_dir};
        hook_pad_hold(local, true, 0x0040);
        // With the pads owned, the hold goes to the lockstep and the mask stays 0; otherwise it
        // sets the mask as before the take-over.
        EXPECT_EQ(hook_fbc.hold_mask.load() != 0, !owned) << int{control_dir};
        hook_pad_hold(local, false, 0);
    }
    hook_fbc.control_dir = 0;
}

TEST_F(FrameBoundary, AWaitFlaggedButReleasedNamesTheBootRace) {
    game_poke32(hook_us::KEYREAD_SEM, kBoundaryKeySem);
    // One token and no waiter: the thread has been released although its flag still says it waits.
    fake_sem(kBoundaryKeySem, true, 1, 0);
    hook_fbc.keyread_in_wait = 1;
    PpuContext ctx = test_guest_context(kMainTid);
    EXPECT_EQ(
        capturing([&] { hook_frame_boundary(&ctx); }),
        "[netplay] main loop frame 1: keyread wakes stopped (keyread flagged in its wait, but released; "
        "tokens 1, waiters 0) -- the old rule would have taken over here (the boot race)\n");
    // With the flag gone as well, the thread is no longer parked, so the boundary due to take over
    // postpones it and lockstep stays off.
    hook_fbc.keyread_in_wait = 0;
    std::string err = capturing([&] { hook_frame_boundary(&ctx); });
    EXPECT_NE(err.find("main loop frame 2: the keyread thread does not park -- take-over postponed"),
              std::string::npos)
        << err;
    EXPECT_EQ(hook_fbc.lockstep_on.load(), 0);
}

TEST_F(FrameBoundary, StartModeOneWaitsForTheRequestAndWritesTheStartValues) {
    hook_fbc.start_mode = 1;
    parked_keyread();
    PpuContext ctx = test_guest_context(kMainTid);
    // The keyread thread is already parked, which without start mode 1 would stop the wakes at the
    // first call. Here nothing may happen before the request.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(capturing([&] { hook_frame_boundary(&ctx); }), "");
    EXPECT_EQ(hook_fbc.keyread_stopped.load(), 0);
    hook_fbc.start_request = 1;
    capturing([&] {
        hook_frame_boundary(&ctx); // wakes stopped
        hook_frame_boundary(&ctx); // take-over
    });
    EXPECT_EQ(hook_fbc.lockstep_on.load(), 1);
    EXPECT_EQ(hook_fbc.start_request.load(), 0);
    // Read as one 64-bit value: the high word stays 0 and the low word is 0x10000.
    EXPECT_EQ(game_peek64(hook_us::CLOCKS), 0x10000u);
    for (uint32_t a : {hook_us::GAME_FRAME, hook_us::START_B, hook_us::START_C})
        EXPECT_EQ(game_peek32(a), 0x10000u);
    EXPECT_EQ(game_peek32(hook_us::SCENE_CHANGE), 1u);
}

TEST_F(FrameBoundary, AnIdleUnitWithoutASessionHoldsNeutralInputs) {
    // Puts the unit straight into lockstep without a take-over, since only the idle step matters
    // here.
    hook_fbc.lockstep_on = 1;
    hook_fbc.main_tid = kMainTid;
    hook_fbc.idle = 1;
    // A leftover input that is not neutral, so the check below shows that the boundary replaced
    // it.
    hook_fbc.applied[0] = 0x1234;
    hook_fbc.start_request = 1; // taken, but no session is active
    PpuContext ctx = test_guest_context(kMainTid);
    EXPECT_EQ(capturing([&] { hook_frame_boundary(&ctx); }), "");
    EXPECT_EQ(hook_fbc.applied[0].load(), hook_input_word(hook_neutral_input()));
    EXPECT_EQ(hook_fbc.idle, 1);
    // The request is used up even though it started nothing, so it cannot fire at a later
    // boundary.
    EXPECT_EQ(hook_fbc.start_request.load(), 0);
}

} // namespace
