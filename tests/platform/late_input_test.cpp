/*
 * Drives the late-input path, in which the main thread steps the pads itself instead of the game's
 * keyread thread, against fakes of the game's pad-step and frame-lock functions. The fixture maps
 * the addresses, puts the fakes into the function table and zeroes the guest words; a test then
 * pokes guest words and fake semaphore states, calls a hook, and checks the call log, the pad
 * rings or the captured text. The log, hook_fbc and hook_settings are globals shared by the tests,
 * so SetUp has to bring them to a known state first. The later tests cover the waits for the
 * loader threads and the geometry manager, which are told busy or parked by a semaphore's value
 * and waiters.
 */
#include <string>
#include <vector>

#include "core/calls/guest_fixture.h"
#include "hook_test_support.h"
#include "src/core/memory/hle_store.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/match_rules.h"
#include "src/platform/mode_manager.h"
#include "test_support.h"

namespace {

// Semaphore ids for fake_sem. They differ so that the state faked for one thread cannot pass for
// another's, and 8 and 12 also appear in expected messages.
constexpr uint32_t kKeySem = 5, kLoaderSem = 8, kGeometrySem = 12;

// The game's pad-step and frame-lock functions as fakes that note each call.
std::vector<std::string> g_step_calls;
// Player 1's ring entry as it stood when player 2's pad was read: 0x1100 means it was stored
// between the two reads, 0 means it was not stored yet, and 0xFFFF means player 2's pad was not
// read at all.
uint16_t g_p1_ring_at_p2_read = 0xFFFF;
// The entry step_pad samples. It has to agree with the COUNTER_S value a test pokes, and SetUp
// does not reset it, so a test that checks g_p1_ring_at_p2_read sets it first.
uint32_t g_ring_entry = 0;
uint16_t g_pad_word = 0x1100; // what the fake pad step reads for player 1 (player 2: one more)

void note(const char* name) {
    g_step_calls.push_back(name);
}
void step_a(PpuContext*) {
    note("9A204");
}
void step_b(PpuContext*) {
    note("8F3A4");
}
void step_scene(PpuContext*) {
    note("120764");
}
// The player number comes in through gpr[3] and the pad word goes back in the same register. The
// sample of player 1's entry is taken before returning, when the hook cannot yet have stored
// player 2's word.
void step_pad(PpuContext* ctx) {
    uint32_t player = static_cast<uint32_t>(ctx->gpr[3]);
    note(player ? "8F6F0(1)" : "8F6F0(0)");
    if (player) g_p1_ring_at_p2_read = vm_read16(hook_addrs.pad_rings + 2 * g_ring_entry);
    ctx->gpr[3] = g_pad_word + player;
}
void step_advance(PpuContext*) {
    note("12071C");
}
void step_count(PpuContext*) {
    note("13F91C");
}
// A call with any other lock address is logged as "release?", so a wrong argument fails the
// comparison of the log. Neither lock fake writes guest memory, so the count a test reads back is
// not their doing.
void lock_release(PpuContext* ctx) {
    note(ctx->gpr[3] == hook_addrs.frame_lock ? "release" : "release?");
}
void lock_take(PpuContext* ctx) {
    note(ctx->gpr[3] == hook_addrs.frame_lock ? "take" : "take?");
}

class LateInput : public testing::Test {
  protected:
    void SetUp() override {
        test_game_library();
        hook_map_addresses();
        using namespace hook_us;
        ppu_function_insert(STEP_A, step_a);
        ppu_function_insert(STEP_B, step_b);
        ppu_function_insert(STEP_SCENE, step_scene);
        ppu_function_insert(STEP_PAD, step_pad);
        ppu_function_insert(STEP_ADVANCE, step_advance);
        ppu_function_insert(STEP_COUNT, step_count);
        ppu_function_insert(LOCK_RELEASE, lock_release);
        ppu_function_insert(LOCK_TAKE, lock_take);
        // Zero stands for no key-read semaphore yet, no request, no scene change and a lock
        // without owner, so a test pokes just the words that matter to it.
        for (uint32_t a : {KEYREAD_SEM, KEYREAD_REQUEST, SCENE_CHANGE, COUNTER_S, FRAME_LOCK,
                           FRAME_LOCK + HOOK_LOCK_COUNT_OFFSET, KEY_BLOCK + HOOK_KEY_BLOCK_CLEAR,
                           LOADER + HOOK_LOADER_SEM_OFFSET})
            game_poke32(a, 0);
        // Covers player 1's ring at offset 0 and player 2's at HOOK_RING_P2. The tests read a 0
        // entry as "not stored yet", so a word left by an earlier test would mislead them.
        for (uint32_t i = 0; i < 2 * HOOK_RING_P2; i += 4)
            game_poke32(PAD_RINGS + i, 0);
        g_step_calls.clear();
        g_p1_ring_at_p2_read = 0xFFFF;
        g_pad_word = 0x1100;
        // Shortened waits keep the give-up and time-out tests quick. TearDown puts the default
        // HookWaits back.
        hook_test_fast_waits();
        hook_test_reset_unit();
        hook_fbc.late_input = 1;
    }
    void TearDown() override {
        // The arguments after the id are whether the semaphore exists, its value and its number of
        // waiters.
        for (uint32_t id : {kKeySem, kLoaderSem, kGeometrySem})
            fake_sem(id, false, 0, 0);
        hook_set_waits(HookWaits{});
    }
    // The key-read thread parked in its wait on semaphore kKeySem.
    void park_keyread() {
        // Value 0 with one waiter is a thread asleep with nothing to take. The two flags add that
        // its wakes are stopped and that it is inside its wait.
        game_poke32(hook_us::KEYREAD_SEM, kKeySem);
        fake_sem(kKeySem, true, 0, 1);
        hook_fbc.keyread_stopped = 1;
        hook_fbc.keyread_in_wait = 1;
    }
};

using Calls = std::vector<std::string>;

// A ring entry is a 16-bit word, so entry 3 is byte offset 6: 0x1100 lands at PAD_RINGS + 6 and
// player 2's 0x1101 at the same offset in the second ring. The key-block word starts non-zero so
// that its clearing can be seen.
TEST_F(LateInput, ThePadStepCallsTheGameInOrderAndFillsBothRings) {
    game_poke32(hook_us::COUNTER_S, 0x13); // ring entry 3
    g_ring_entry = 3;
    game_poke32(hook_us::KEY_BLOCK + HOOK_KEY_BLOCK_CLEAR, 0xABCD);
    hook_keyread_step();
    EXPECT_EQ(g_step_calls, (Calls{"9A204", "8F3A4", "8F6F0(0)", "8F6F0(1)", "12071C", "13F91C"}));
    EXPECT_EQ(game_peek32(hook_us::KEY_BLOCK + HOOK_KEY_BLOCK_CLEAR), 0u);
    EXPECT_EQ(vm_read16(hook_us::PAD_RINGS + 6), 0x1100);
    EXPECT_EQ(vm_read16(hook_us::PAD_RINGS + HOOK_RING_P2 + 6), 0x1101);
    // With the netplay unit off, player 1's word is stored before player 2's is read.
    EXPECT_EQ(g_p1_ring_at_p2_read, 0x1100);

    g_step_calls.clear();
    // A set scene-change word adds the call 120764, which has to come before the pad reads.
    game_poke32(hook_us::SCENE_CHANGE, 1);
    hook_fbc.late_input = 0; // the netplay unit: both words stored after both reads
    // A 32-bit poke at +4 also covers the entry at +6. Without it the 0x1100 from the first step
    // would still be there when player 2's pad is read, and the check for 0 below could not work.
    game_poke32(hook_us::PAD_RINGS + 4, 0);
    hook_keyread_step();
    EXPECT_EQ(g_step_calls, (Calls{"9A204", "8F3A4", "120764", "8F6F0(0)", "8F6F0(1)", "12071C", "13F91C"}));
    EXPECT_EQ(g_p1_ring_at_p2_read, 0);
    EXPECT_EQ(vm_read16(hook_us::PAD_RINGS + 6), 0x1100);

    g_step_calls.clear();
    // With a request pending the step returns before its first game call, so the log stays empty.
    game_poke32(hook_us::KEYREAD_REQUEST, 1);
    hook_keyread_step();
    EXPECT_TRUE(g_step_calls.empty());
}

// Offline play runs in the late-input mode: the offline aid takes both words there too, and so
// player 1's is stored after player 2's read, START added after a round of game type 4.
TEST_F(LateInput, TheOfflineAidPressesStartAfterARoundInTheLateInputMode) {
    constexpr uint32_t kPhaseFight = 17, kAfterRound = 8, kVersus = 4;
    TestEnvScope env({{"QV_AUTO_SKIP_OFFLINE", "1"}, {"QV_AUTO_SKIP_TRACE", nullptr}});
    hook_offline_auto_skip_reset();
    fight_mode_manager_reset();
    // The aid goes by the game's own state, so a fight is laid out in guest memory: a manager
    // known by its vtable word, in MODE_FIGHT with no change pending, then the phase, the round
    // state and the game type.
    hle_store_be32(kManager, MODE_MANAGER_VTABLE_US);
    hle_store_be32(kManager + MODE_MANAGER_CURRENT, MODE_FIGHT);
    hle_store_be32(kManager + MODE_MANAGER_NEXT, MODE_NO_CHANGE);
    hle_store_be32(hook_addrs.phase, kPhaseFight);
    hle_store_be32(hook_addrs.round_state, kAfterRound);
    hle_store_be32(hook_addrs.match_rule, kVersus);
    game_poke32(hook_us::COUNTER_S, 0x13);
    g_ring_entry = 3;
    g_pad_word = 0x2200; // no SELECT, which would hold the aid back
    std::string err = capturing([] { hook_keyread_step(); });
    // START is bit 0x0800 of a pad word, so 0x2200 becomes 0x2A00 and player 2's 0x2201 becomes
    // 0x2A01. The fixture's usual 0x1100 would not do here, as it contains the SELECT bit 0x0100.
    EXPECT_EQ(vm_read16(hook_us::PAD_RINGS + 6), 0x2A00);
    EXPECT_EQ(vm_read16(hook_us::PAD_RINGS + HOOK_RING_P2 + 6), 0x2A01);
    EXPECT_EQ(g_p1_ring_at_p2_read, 0) << "both words are read before player 1's is stored";
    EXPECT_NE(err.find("offline auto-skip: START pressed on both ports after a round"), std::string::npos)
        << err;
    // SetUp does not clear these words, so without this a later test would start in the middle of
    // a fight.
    for (uint32_t a : {kManager, kManager + MODE_MANAGER_CURRENT, kManager + MODE_MANAGER_NEXT,
                       hook_addrs.phase, hook_addrs.round_state, hook_addrs.match_rule})
        hle_store_be32(a, 0);
    fight_mode_manager_reset();
    hook_offline_auto_skip_reset();
}

TEST_F(LateInput, ATakeOverHandsTheFrameLockOverAndRestoresIt) {
    park_keyread();
    PpuContext ctx = test_guest_context(1);
    // With the thread already parked there is nothing to wait for: the take-over succeeds silently
    // and leaves the frame lock alone.
    EXPECT_EQ(capturing([&] { EXPECT_TRUE(hook_keyread_takeover(&ctx)); }), "");
    EXPECT_TRUE(g_step_calls.empty());

    hook_settings.takeover_test = true; // the whole path, though parked
    // The lock's first word is its owner, here the id given to test_guest_context above, and only
    // a lock held by the calling thread is handed over.
    game_poke32(hook_us::FRAME_LOCK, 1);
    game_poke32(hook_us::FRAME_LOCK + HOOK_LOCK_COUNT_OFFSET, 3);
    std::string err = capturing([&] { EXPECT_TRUE(hook_keyread_takeover(&ctx)); });
    // A lock taken three times needs three releases before another thread can have it. One take
    // gets it back, and the recursion count must read 3 again so that the game's own releases
    // still balance.
    EXPECT_EQ(g_step_calls, (Calls{"release", "release", "release", "take"}));
    EXPECT_EQ(game_peek32(hook_us::FRAME_LOCK + HOOK_LOCK_COUNT_OFFSET), 3u);
    EXPECT_TRUE(
        std::regex_match(err, std::regex("\\[netplay\\] take-over: the keyread thread was parked at the "
                                         "take-over frame; parked after [0-9]+ ms \\(frame lock handed "
                                         "over and taken back\\)\n")))
        << err;
}

TEST_F(LateInput, ARecursionCountPastTheCapIsReleasedAtMostThatOften) {
    park_keyread();
    hook_settings.takeover_test = true;
    PpuContext ctx = test_guest_context(2);
    game_poke32(hook_us::FRAME_LOCK, 2);
    // The count is read from guest memory and drives a loop of guest calls: 0x7FFFFFFF taken at
    // face value would mean over two billion releases.
    game_poke32(hook_us::FRAME_LOCK + HOOK_LOCK_COUNT_OFFSET, 0x7FFFFFFF);
    std::string err = capturing([&] { hook_keyread_takeover(&ctx); });
    EXPECT_EQ(std::count(g_step_calls.begin(), g_step_calls.end(), "release"),
              static_cast<long>(HOOK_LOCK_RECURSION_MAX));
    // The count left behind is the 256 levels really released, not the number that was read.
    EXPECT_EQ(game_peek32(hook_us::FRAME_LOCK + HOOK_LOCK_COUNT_OFFSET), HOOK_LOCK_RECURSION_MAX);
    EXPECT_NE(err.find("recursion count 2147483647 is past 256"), std::string::npos) << err;
}

TEST_F(LateInput, AKeyreadThreadThatNeverParksIsGivenUpAfterTheWait) {
    game_poke32(hook_us::KEYREAD_SEM, kKeySem);
    fake_sem(kKeySem, true, 1, 0); // busy: never parks
    hook_fbc.keyread_stopped = 1;
    PpuContext ctx = test_guest_context(1);
    // Value 1 without a waiter never turns into a parked state, so the wait runs out and the
    // take-over reports failure.
    std::string err = capturing([&] { EXPECT_FALSE(hook_keyread_takeover(&ctx)); });
    EXPECT_TRUE(
        std::regex_search(err, std::regex("was still busy at the take-over frame; STILL NOT PARKED after "
                                          "[0-9]+ ms\n")))
        << err;
    // The owner word is still 0 from SetUp, which is not this context's id 1.
    EXPECT_TRUE(g_step_calls.empty()); // the lock is another thread's
}

// Traces the start over three frames. Frame 1 finds no key-read semaphore and only counts; frame 2
// finds it, stops the wakes and sets takeover_frame to 3; frame 3 takes over and runs the first
// pad step. The frame in between gives the keyread thread time to come to rest in its wait.
TEST_F(LateInput, TheFramesBeforeTheTakeOverOnlyCount) {
    PpuContext ctx = test_guest_context(1);
    hook_late_input_frame(&ctx); // no key-read semaphore yet
    EXPECT_EQ(hook_fbc.main_loop_frames, 1u);
    EXPECT_EQ(hook_fbc.keyread_stopped.load(), 0);
    park_keyread();
    // park_keyread set this flag already; it is cleared so that the next frame can be seen to set
    // it.
    hook_fbc.keyread_stopped = 0;
    hook_late_input_frame(&ctx); // stops the wakes; the take-over is the next frame
    EXPECT_EQ(hook_fbc.keyread_stopped.load(), 1);
    EXPECT_EQ(hook_fbc.takeover_frame, 3u);
    EXPECT_TRUE(g_step_calls.empty());
    std::string err = capturing([&] { hook_late_input_frame(&ctx); });
    EXPECT_NE(
        err.find("[netplay] late input: the pads are read at the top of each frame by the main thread (main "
                 "loop frame 3; QV_LATE_INPUT=0 leaves it to the game's keyread thread)\n"),
        std::string::npos)
        << err;
    // The pads belong to the thread with id 1. A call from context 2 adds no steps, and the next
    // one from context 1 adds another six, so the log goes 6, 6, 12.
    EXPECT_EQ(hook_fbc.main_tid, 1);
    EXPECT_EQ(g_step_calls.size(), 6u);
    PpuContext other = test_guest_context(2);
    hook_late_input_frame(&other);
    EXPECT_EQ(g_step_calls.size(), 6u);
    hook_late_input_frame(&ctx);
    EXPECT_EQ(g_step_calls.size(), 12u);
}

TEST_F(LateInput, GivingUpLeavesThePadsToTheGameForTheProcess) {
    // Giving up lasts for the rest of the process, so this runs isolated; otherwise later tests
    // would find the pads already given up.
    RUN_ISOLATED({}, [&] {
        PpuContext ctx = test_guest_context(1);
        game_poke32(hook_us::KEYREAD_SEM, kKeySem);
        fake_sem(kKeySem, true, 1, 0);
        hook_late_input_frame(&ctx);
        hook_late_input_frame(&ctx);
        // The first frame stopped the wakes and the second failed to take over. keyread_stopped
        // has to go back to 0, or the game's thread would never be woken again and nobody would
        // read the pads.
        ISO_CHECK(hook_late_input_gave_up());
        ISO_CHECK(hook_fbc.keyread_stopped.load() == 0);
        hook_late_input_frame(&ctx);
        ISO_CHECK(g_step_calls.empty() && !hook_fbc.pads_taken);
        return true;
    });
}

TEST_F(LateInput, TheLoaderDrainWaitsForBusyLoadersOnly) {
    // The drain returns -1.0 when the frame did not wait, otherwise the milliseconds it was held.
    EXPECT_EQ(hook_loader_drain(1), -1.0); // no drain ids
    hook_parse_drain("8,10", hook_fbc.drain);
    fake_sem(kLoaderSem, true, 1, 0);
    EXPECT_EQ(hook_loader_drain(2), -1.0); // busy but never waited on
    hook_set_waits(HookWaits{});           // real seconds: a short hold makes no report
    // A hold asked for at frame 5 leaves frame 4 alone.
    hook_settings.drain_hold_ms = 20;
    hook_settings.drain_hold_frame = 5;
    EXPECT_EQ(hook_loader_drain(4), -1.0);
    // The loader is idle from here on, so the 20 ms measured at frame 5 come from the hold and not
    // from a busy semaphore.
    fake_sem(kLoaderSem, false, 0, 0);
    double held = hook_loader_drain(5);
    EXPECT_GE(held, 20.0);
    hook_settings.drain_hold_ms = 0;
}

TEST_F(LateInput, ALoadThatNeverEndsReportsOnScheduleAndTimesOut) {
    hook_parse_drain("8", hook_fbc.drain);
    // Marks the semaphore as one that has been waited on; a busy one without this mark is not
    // waited for.
    hook_fbc.drain_waited[kLoaderSem] = 1;
    fake_sem(kLoaderSem, true, 2, 0);
    HookWaits waits = hook_waits();
    // One drain second now lasts 5 ms, so the full 120 seconds take at least 600 ms of real time.
    waits.second_ms = 5; // room for every report even when a wait round runs long
    hook_set_waits(waits);
    std::string err = capturing([] { EXPECT_GE(hook_loader_drain(7), 120.0 * 5); }); // 120 drain seconds
    // Reports at 2, 5, 8, 11, 21 ... 111 s, then the time-out at 120 s.
    // A report due at 121 s may come out in the round that reaches the time-out.
    int reports = count_lines_with(err, "frame 7: loader threads still busy after");
    // Four reports up to 11 s and ten from 21 to 111 s make 14; the one due at 121 s makes 15.
    EXPECT_TRUE(reports == 14 || reports == 15) << err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\\[netplay\\] frame 7: loader threads still busy after [0-9]+ s -- "
                        "the frame waits for them \\( sem8:value2/waiters0\\)\n")))
        << err;
    EXPECT_NE(err.find("frame 7: LOADING TOOK TOO LONG: the loader threads are still busy after 120 s ( "
                       "sem8:value2/waiters0) -- this game ends the match (QV_NET_LOAD_TIMEOUT)\n"),
              std::string::npos)
        << err;
    // Only the leading digit is matched, since the time measured can run somewhat past 120 s.
    EXPECT_NE(err.find("frame 7: the loaders were busy for 1"), std::string::npos) << err;
    // Frame 600 prints the totals even though this frame itself does not wait.
    fake_sem(kLoaderSem, false, 0, 0);
    err = capturing([] { EXPECT_EQ(hook_loader_drain(600), -1.0); });
    EXPECT_TRUE(
        std::regex_match(err, std::regex("\\[netplay\\] loader drain: [0-9]+ frame\\(s\\) waited, [0-9.]+ ms "
                                         "total, longest [0-9.]+ ms \\(last 600 frames\\)\n")))
        << err;
}

TEST_F(LateInput, TheSideDrainWaitsForTheGeometryManagerWhenOn) {
    // 300 is refused as an id, and side_drain_sem stays 0 rather than keeping a number that names
    // no semaphore.
    game_poke32(hook_us::LOADER + HOOK_LOADER_SEM_OFFSET, 300); // no semaphore id
    hook_side_drain(1);
    EXPECT_EQ(hook_fbc.side_drain_sem.load(), 0u);
    game_poke32(hook_us::LOADER + HOOK_LOADER_SEM_OFFSET, kGeometrySem);
    // This word is the count printed in the message below; it takes no part in telling busy from
    // parked, which is the semaphore's job.
    game_poke32(hook_us::LOADER + 8, 4);
    fake_sem(kGeometrySem, true, 0, 1); // parked: no wait
    EXPECT_EQ(capturing([] { hook_side_drain(2); }), "");
    EXPECT_EQ(hook_fbc.side_drain_sem.load(), kGeometrySem);
    // Unlike the loader drain, this wait ends after 2 s and the frame goes on, with no talk of
    // ending the match.
    fake_sem(kGeometrySem, true, 1, 0); // busy
    std::string err = capturing([] { hook_side_drain(3); });
    EXPECT_EQ(err,
              "[netplay] frame 3: geometry manager still busy after 2 s, going on (count 4, semaphore 12)\n");
    // Switched off, the drain no longer waits or reports a busy manager, but frame 600 still
    // prints its statistics.
    hook_settings.side_drain = false;
    EXPECT_EQ(capturing([] { hook_side_drain(4); }), "");
    err = capturing([] { hook_side_drain(600); });
    EXPECT_NE(err.find("side drain: geometry manager busy at "), std::string::npos) << err;
}

// With no cause for a lost session on record, the check must leave a pending start request in
// place and set no end reason.
TEST_F(LateInput, NoSessionReasonChangesNothing) {
    hook_fbc.control_dir = 1;
    hook_fbc.start_request = 1;
    hook_check_session_lost();
    EXPECT_EQ(hook_fbc.start_request.load(), 1);
    EXPECT_EQ(hook_fbc.end_reason.load(), nullptr);
    hook_fbc.control_dir = 0;
    hook_fbc.start_request = 0;
}

} // namespace
