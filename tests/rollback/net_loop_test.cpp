// The rollback loop's settings, and its boundary over a fake session and a watched memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rollback/access_tracer.h"
#include "rollback/net_loop.h"
#include "rollback/net_session.h"
#include "rollback/net_stats.h"
#include "rollback/profiler.h"
#include "rollback/state_store.h"
#include "rollback/sync_state.h"
#include "rollback/write_fault_tracer.h"
#include "rollback_test_support.h"
#include "src/core/memory/vm.h"
#include "src/platform/rb_mode.h"
#include "test_support.h"

namespace {

// ---- Settings ----

std::map<std::string, std::string> g_loop_env;
// Gives null for an unset name, as getenv does. The pointer is into the map and lasts only until
// the next parse replaces it.
const char* fake_env(const char* name) {
    auto it = g_loop_env.find(name);
    return it == g_loop_env.end() ? nullptr : it->second.c_str();
}

// The environment goes through a global because the parser takes a plain function, which cannot
// carry a map along. The intro flag says whether the intro may be used at all.
RbNetSettings parse(std::map<std::string, std::string> env, bool intro = false) {
    g_loop_env = std::move(env);
    return rb_net_parse_settings(fake_env, intro);
}

struct ClampCase {
    const char* name;
    const char* value;
    uint32_t RbNetSettings::*field;
    uint32_t want;
};

TEST(RbNetSettings, NumbersAreClampedToTheirRanges) {
    // Text without a number behaves like 0 and is then raised to the field's lower bound, so
    // "junk" gives 1 for MAXPRED. Trailing letters are ignored, and the start frame may carry a
    // "frame:" prefix.
    const ClampCase cases[] = {
        {"QV_RB_NET_MAXPRED", "0", &RbNetSettings::max_pred, 1},
        {"QV_RB_NET_MAXPRED", "40", &RbNetSettings::max_pred, 16},
        {"QV_RB_NET_MAXPRED", "junk", &RbNetSettings::max_pred, 1},
        {"QV_RB_NET_FIGHT_LOCK", "-5", &RbNetSettings::fight_lock, 0},
        {"QV_RB_NET_FIGHT_LOCK", "100", &RbNetSettings::fight_lock, 60},
        {"QV_RB_NET_START", "frame:250", &RbNetSettings::start_frame, 250},
        {"QV_RB_NET_START", "12abc", &RbNetSettings::start_frame, 12},
        {"QV_RB_NET_LOAD_LOCK", "-3", &RbNetSettings::load_lock, 0},
    };
    for (const ClampCase& c : cases) {
        RbNetSettings s = parse({{c.name, c.value}});
        EXPECT_EQ(s.*c.field, c.want) << c.name << "=" << c.value;
    }
}

TEST(RbNetSettings, TimeSyncNeedsAllThreeNumbers) {
    // Each number is clamped by itself: 3 becomes a window of 5 and 0 a gap of 1. The third sets
    // both caps, 9 becoming 8 for each.
    RbNetSettings s = parse({{"QV_RB_NET_TS", "3,0,9"}});
    EXPECT_EQ(s.ts_window, 5u);
    EXPECT_EQ(s.ts_gap, 1u);
    EXPECT_EQ(s.ts_sleep_cap, 8u);
    EXPECT_EQ(s.ts_drop_cap, 8u);
    // Without a third number the caps stay at 2 and 1 instead of sharing one value.
    s = parse({{"QV_RB_NET_TS", "30,10"}});
    EXPECT_EQ(s.ts_window, 20u);
    EXPECT_EQ(s.ts_gap, 10u);
    EXPECT_EQ(s.ts_sleep_cap, 2u);
    EXPECT_EQ(s.ts_drop_cap, 1u);
    EXPECT_DOUBLE_EQ(parse({{"QV_RB_NET_TS_MIN", "0.1"}}).ts_min, 0.5);
    EXPECT_DOUBLE_EQ(parse({{"QV_RB_NET_TS_MIN", "20"}}).ts_min, 8.0);
    // The mode is compared as a whole word without regard to case, so "sleepy" does not count.
    EXPECT_TRUE(parse({{"QV_RB_NET_TS_MODE", "SLeeP"}}).ts_sleep);
    EXPECT_FALSE(parse({{"QV_RB_NET_TS_MODE", "sleepy"}}).ts_sleep);
}

TEST(RbNetSettings, ForcedRollbacks) {
    struct {
        const char* text;
        uint32_t every, length;
    } cases[] = {{"2:4", 5, 4}, {"0:0", 0, 1}, {"300:12", 300, 8}, {"60", 60, 4}, {"x", 0, 4}};
    // The interval is raised to at least one more than the length, so 2:4 becomes every 5 frames
    // with a length of 4. The length is held between 1 and 8, is 4 when not given, and an interval
    // of 0 stays 0.
    for (const auto& c : cases) {
        RbNetSettings s = parse({{"QV_RB_NET_FORCE", c.text}});
        EXPECT_EQ(s.force_every, c.every) << c.text;
        EXPECT_EQ(s.force_length, c.length) << c.text;
    }
}

// QV_RB_WFT_NET and QV_RB_RFT_NET: a window of at least one frame that ends by the last frame.
TEST(RbNetSettings, TraceWindows) {
    struct {
        const char* text;
        bool given;
        // The count is cut so that frame + count still fits in 32 bits: 4294967290 leaves room for
        // 5. The very last frame number leaves no room at all, so the frame itself is moved down
        // by one.
        uint32_t frame, count;
    } cases[] = {{nullptr, false, 0, 1},
                 {"", false, 0, 1},
                 {"x", false, 0, 1},
                 {"600", true, 600, 1},
                 {"600:30", true, 600, 30},
                 {"600:0", true, 600, 1},
                 {"4294967290:99", true, 4294967290u, 5},
                 {"4294967295:9", true, 4294967294u, 1}};
    for (const auto& c : cases) {
        // The 7s show that both outputs are written with defaults even when the text is refused.
        uint32_t frame = 7, count = 7;
        EXPECT_EQ(rb_net_parse_frame_count(c.text, &frame, &count), c.given) << (c.text ? c.text : "unset");
        EXPECT_EQ(frame, c.frame) << (c.text ? c.text : "unset");
        EXPECT_EQ(count, c.count) << (c.text ? c.text : "unset");
    }
    EXPECT_TRUE(parse({{"QV_RB_WFT_NET", "900:2"}}).wft_given);
    EXPECT_FALSE(parse({}).wft_given);
}

TEST(RbNetSettings, IntroRuleDumpRangeAndFlags) {
    // The variable can turn the intro off but cannot turn it on when the caller has not allowed
    // it. The warm-up default follows the outcome, 0 frames with the intro and 420 without, unless
    // it is set.
    EXPECT_FALSE(parse({{"QV_RB_NET_INTRO", "1"}}, false).intro);
    EXPECT_TRUE(parse({}, true).intro);
    EXPECT_FALSE(parse({{"QV_RB_NET_INTRO", "0"}}, true).intro);
    EXPECT_EQ(parse({}, true).warmup, 0u);
    EXPECT_EQ(parse({}, false).warmup, 420u);
    EXPECT_EQ(parse({{"QV_RB_NET_WARMUP", "30"}}, true).warmup, 30u);
    EXPECT_FALSE(parse({{"QV_RB_DUMP_AT", "50:40"}}).dump_at);
    RbNetSettings s = parse({{"QV_RB_DUMP_AT", "40:50"}, {"QV_RB_WFT_NET", "7"}});
    EXPECT_TRUE(s.dump_at);
    EXPECT_EQ(s.dump_first, 40u);
    EXPECT_EQ(s.dump_last, 50u);
    EXPECT_EQ(s.wft_frame, 7u);
    EXPECT_EQ(s.wft_count, 1u);
    // The two flags read differently: a 2 still counts as on for EARLY, whereas LOG wants exactly
    // 1.
    EXPECT_FALSE(parse({{"QV_RB_NET_EARLY", "0"}}).early);
    EXPECT_TRUE(parse({{"QV_RB_NET_EARLY", "2"}}).early);
    EXPECT_FALSE(parse({{"QV_RB_NET_LOG", "2"}}).log);
    EXPECT_TRUE(parse({{"QV_RB_NET_LOG", "1"}}).log);
}

// ---- A fake session ----

struct Fake {
    // Indexed by frame & RB_NET_RING_MASK, so an entry is shared by frames a ring length apart.
    NetInput peer[RB_NET_RING];
    uint32_t count = 0; // the peer's inputs below it are confirmed
    // When true, a wait confirms the frame it asked for. When false it returns with the count
    // unchanged, as a wait that ran out would.
    bool deliver_on_wait = true;
    std::vector<uint32_t> waits;
    std::vector<std::pair<uint32_t, uint64_t>> hashes;
    std::vector<uint32_t> pushed;
    uint32_t mode = 2;
};
Fake* g_fake = nullptr;

// The lambdas capture nothing and reach the running case through g_fake, so that pointer must be
// set before the loop calls any slot. The local player is slot 0, which makes pads[1] the peer's.
const RbNetSessionSlots kFakeSlots = {
    .mode = [] { return g_fake->mode; },
    .replay_mode = [] { return false; },
    .player_slot = [] { return 0u; },
    .cross_program_match = [] { return false; },
    .pop_mismatch_frame = [](uint32_t*) { return false; },
    .rollback_mode_start = [](uint32_t) {},
    .push_local_input = [](uint32_t frame, bool, const NetInput*) { g_fake->pushed.push_back(frame); },
    .local_input_at = [](uint32_t) { return NET_INPUT_NEUTRAL; },
    .peer_input_at =
        [](uint32_t frame, NetInput* out) {
            if (frame >= g_fake->count) return false;
            *out = g_fake->peer[frame & RB_NET_RING_MASK];
            return true;
        },
    .peer_input_count = [] { return g_fake->count; },
    .wait_peer_inputs = [](uint32_t, uint32_t) { return g_fake->count; },
    .wait_peer_input_frame =
        [](uint32_t frame) {
            g_fake->waits.push_back(frame);
            if (g_fake->deliver_on_wait && g_fake->count <= frame) g_fake->count = frame + 1;
            return g_fake->count;
        },
    .store_local_hash =
        [](uint32_t frame, uint64_t hash) {
            g_fake->hashes.push_back({frame, hash});
        },
    .rollback_tick = [] {},
    .log_input_line = [](uint32_t, const NetInput*, uint64_t, bool, bool) {},
    .session_failed = [] { return false; },
    .set_rollback_offered = [](bool) {},
    .rollback_agreed = [] { return true; },
    .set_frame_advantage = [](int32_t) {},
    .peer_frame_advantage = []() -> int8_t { return 0; },
    .speed_sample = [](uint64_t) {},
    .agree_rollback_delay = [] { return 2u; },
    .rtt_median_ms = [] { return -1; },
    .peer_ack_frame = [] { return 0u; },
    .mismatch_count = [] { return 0u; },
    .rollback_cost_update = [](double, double, double) {},
};

constexpr uint32_t kPhaseWord = 0x1008F070, kFightByte = 0x1008EBD5, kFighterWord = 0x10090030;

class RbNetBoundary : public testing::Test {
  protected:
    void SetUp() override {
        rb_tiers_build(GAME_BUILD_US);
        rb_sync_tables_build(GAME_BUILD_US);
        saved_base = vm_base;
        mem = rb_test_memory(HOST_WATCH_AUTO);
        ASSERT_NE(mem, nullptr);
        vm_base = mem;
        for (const RbRegion& r : RB_STATE_REGIONS)
            host_vm_zero(mem + r.address, r.length);
        // The prediction starts out neutral too, so no rollback happens unless a case changes one
        // of these entries.
        for (NetInput& in : fake.peer)
            in = NET_INPUT_NEUTRAL;
        g_fake = &fake;
        rb_net_use_session(&kFakeSlots);
        // The loop's state is global. It is forgotten first, and the fields this fixture needs are
        // set after that.
        rb_net_forget();
        rb_net.phase_addr = kPhaseWord;
        rb_net.fight_byte_addr = kFightByte;
        rb_net.settings_state = 1;
        rb_net.settings_ready = true;
        // With a warm-up every early boundary would wait for the peer's input of its own frame,
        // and no case could run on predictions.
        rb_net.set.warmup = 0;
        rb_net.set.timesync = false;
        rb_net.set.lazy = false;
        put32(kPhaseWord, 17);
    }
    void TearDown() override {
        // The loop is stopped while its store and the fake session are still there; only then is
        // the store freed and the session unhooked.
        rb_net_stop();
        rb_store_free(rb_store);
        rb_net_use_session(nullptr);
        // The boundary moved the rollback frame; the next case starts from frame 0.
        hook_rb_set_frame(0);
        g_fake = nullptr;
        vm_base = saved_base;
    }
    void put32(uint32_t a, uint32_t v) {
        uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        std::memcpy(mem + a, be, 4);
    }
    uint32_t get32(uint32_t a) const {
        return uint32_t{mem[a]} << 24 | uint32_t{mem[a + 1]} << 16 | uint32_t{mem[a + 2]} << 8 | mem[a + 3];
    }
    // A game frame: the fighter's word follows the peer's applied buttons.
    void simulate(uint32_t frame) { put32(kFighterWord, get32(kFighterWord) * 31 + pads[1].buttons + frame); }
    // Runs boundaries from `from` as the frame hooks do, until boundary `to` has returned `to`.
    std::vector<uint32_t> run(uint32_t from, uint32_t to) {
        // The value a boundary returns is the frame to simulate now, which after a rollback is
        // earlier than the one passed in. Going on from done + 1 then replays the frames in
        // between, so the results may list a frame twice.
        std::vector<uint32_t> results;
        uint32_t f = from;
        while (true) {
            uint32_t done = rb_net_boundary(f, false, pads);
            results.push_back(done);
            simulate(done);
            if (done == to) break;
            f = done + 1;
        }
        return results;
    }

    uint8_t* mem = nullptr;
    uint8_t* saved_base = nullptr;
    Fake fake;
    NetInput pads[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL};
};

TEST_F(RbNetBoundary, PredictionWindowWaitsOnlyBeyondMaxPred) {
    rb_net_start(1);
    fake.deliver_on_wait = false;
    fake.count = 0;
    run(1, 5);
    EXPECT_TRUE(fake.waits.empty()); // need 0 below MAXPRED
    // Frames 0 to 90 are confirmed. Frame 99 needs 99 - 8 = 91 inputs and still runs without a
    // wait; frame 100 needs one more, so the loop waits for frame 91.
    fake.count = 91;
    fake.deliver_on_wait = true;
    run(6, 100);
    ASSERT_FALSE(fake.waits.empty());
    EXPECT_EQ(fake.waits.back(), 91u); // S = 100 needs N >= 92
}

TEST_F(RbNetBoundary, LockstepWindowsWaitForTheFrameItself) {
    struct {
        const char* name;
        uint32_t warmup, lockstep_until;
        bool scene;
    } cases[] = {{"warm-up", 50, 0, false}, {"lock", 0, 50, false}, {"scene change", 0, 0, true}};
    // Each row has a single reason for lockstep at frame 10. With none, the prediction window
    // would need only 10 - 8 = 2 inputs and wait for frame 1, so a wait for frame 10 shows that
    // lockstep applied.
    for (const auto& c : cases) {
        rb_net_stop();
        rb_net.set.warmup = c.warmup;
        rb_net_start(1);
        rb_net.lockstep_until = c.lockstep_until;
        fake.count = 0;
        fake.waits.clear();
        rb_net_boundary(10, c.scene, pads);
        ASSERT_EQ(fake.waits.size(), 1u) << c.name;
        EXPECT_EQ(fake.waits[0], 10u) << c.name;
    }
}

TEST_F(RbNetBoundary, MispredictionRollsBackAndResimulates) {
    rb_net_start(1);
    fake.count = 1;
    fake.deliver_on_wait = false;
    std::vector<uint32_t> r = run(1, 6); // frames 1..6 run on predicted input
    EXPECT_EQ(r, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    // The peer's frames 1..3 confirmed: 1 and 2 as predicted, 3 differing in one axis byte.
    fake.peer[3].lx = 0x81;
    fake.count = 4;
    // Input 3 is the first that differs from its prediction, so the store goes back to the start
    // of frame 3 and the caller must simulate from there. Frames 1 and 2 stand.
    uint32_t done = rb_net_boundary(7, false, pads);
    EXPECT_EQ(done, 3u);
    EXPECT_TRUE(rb_net.resim_active);
    EXPECT_EQ(pads[1].lx, 0x81); // frame 3 now runs with the confirmed input
    EXPECT_EQ(rb_net.win.rollbacks, 1u);
    // The depth is the distance from the boundary back to the restored frame, 7 - 3 = 4.
    EXPECT_EQ(rb_net.win.depth[4], 1u);
    simulate(3);
    fake.waits.clear();
    // The replayed boundaries hand back their own frame and ask for no input. The re-simulation
    // ends at the boundary where it began, frame 7, and that must not count as a second rollback.
    for (uint32_t f = 4; f < 7; f++) {
        EXPECT_EQ(rb_net_boundary(f, false, pads), f);
        simulate(f);
    }
    EXPECT_TRUE(fake.waits.empty());
    EXPECT_EQ(rb_net_boundary(7, false, pads), 7u);
    EXPECT_FALSE(rb_net.resim_active);
    EXPECT_EQ(rb_net.win.rollbacks, 1u);
}

TEST_F(RbNetBoundary, RightPredictionsAndTheFloor) {
    rb_net_start(1);
    fake.count = 1;
    fake.deliver_on_wait = false;
    run(1, 6);
    fake.count = 6; // all as predicted (neutral)
    EXPECT_EQ(rb_net_boundary(7, false, pads), 7u);
    EXPECT_EQ(rb_net.win.rollbacks, 0u);
    EXPECT_TRUE(rb_net_predictions_ok(6));  // frames 0..5, all confirmed as predicted
    EXPECT_FALSE(rb_net_predictions_ok(7)); // frame 6's input is not confirmed yet
    // Boundary 7 was called directly, so its frame has to be simulated here before run goes on
    // with 8.
    simulate(7);
    run(8, 12);
    // The changed input of frame 9 lies below this floor, so the loop can no longer go back to it
    // and carries on with frame 13.
    rb_net.rollback_floor = 11;
    fake.peer[9].buttons = 1;
    fake.count = 12;
    EXPECT_EQ(rb_net_boundary(13, false, pads), 13u); // below the floor: DESYNC line, no rollback
    EXPECT_EQ(rb_net.win.rollbacks, 0u);
    EXPECT_FALSE(rb_net_predictions_ok(13));
}

TEST_F(RbNetBoundary, HandOverStopsBeforeASceneChange) {
    rb_net_start(1);
    fake.count = 1;
    fake.deliver_on_wait = false;
    run(1, 9);
    // A frame's hash is taken before that frame runs, so it depends on the inputs below it. With
    // input 0 confirmed, only the hash of frame 1 is final.
    EXPECT_EQ(fake.hashes.size(), 1u); // frame 1 alone: the later ones wait for the peer's inputs
    fake.deliver_on_wait = true;
    rb_net_boundary(10, true, pads);
    ASSERT_EQ(fake.waits.back(), 10u);
    // The wait brings the confirmed count to 11, which settles the hashes of frames 2 to 9: 1 + 8
    // = 9 in all. Frame 10 is the scene change and is held back.
    ASSERT_EQ(fake.hashes.size(), 9u);
    EXPECT_EQ(fake.hashes.back().first, 9u);
    uint64_t h;
    EXPECT_TRUE(rb_net_frame_hash(9, &h));
    EXPECT_EQ(h, fake.hashes.back().second);
    EXPECT_FALSE(rb_net_frame_hash(10, &h)); // its hash is not handed over yet
}

TEST_F(RbNetBoundary, IntroFramesCarryTheIntroHash) {
    rb_net.set.intro = true;
    rb_net_start(1);
    fake.count = 100;
    put32(kPhaseWord, 5);
    run(1, 4);
    // The phase changes between the simulation of frame 4 and boundary 5. The last check looks at
    // frame 6, one past the changeover.
    put32(kPhaseWord, 17);
    run(5, 8);
    std::map<uint32_t, uint64_t> by_frame(fake.hashes.begin(), fake.hashes.end());
    for (uint32_t f = 1; f <= 4; f++)
        EXPECT_EQ(by_frame[f], RB_NET_INTRO_HASH) << f;
    EXPECT_NE(by_frame[6], RB_NET_INTRO_HASH);
}

TEST_F(RbNetBoundary, StopPutsTheLoopBack) {
    // The two words at the held address are zeroed while the loop runs and get their old values
    // back when it stops, so a missed stop would leave the game with zeros there.
    rb_net.held_addr = 0x106D4D98;
    put32(0x106D4D98, 0x11);
    put32(0x106D4D9C, 0x22);
    rb_net_start(5);
    EXPECT_EQ(get32(0x106D4D98), 0u);
    EXPECT_EQ(get32(0x106D4D9C), 0u);
    EXPECT_TRUE(rb_net_running());
    EXPECT_EQ(rb_net.last_peer_input.buttons, 0); // nothing confirmed before frame 5
    rb_net_stop();
    EXPECT_FALSE(rb_net_running());
    EXPECT_EQ(get32(0x106D4D98), 0x11u);
    EXPECT_EQ(get32(0x106D4D9C), 0x22u);
    // A stopped loop has no statistics to give: the call returns false and leaves the caller's
    // value alone. The second output may be null.
    uint32_t rollbacks = 7;
    EXPECT_FALSE(rb_net_take_rollback_stats(&rollbacks, nullptr));
    EXPECT_EQ(rollbacks, 7u);
}

TEST_F(RbNetBoundary, StartTakesTheLastConfirmedPeerInput) {
    fake.count = 3;
    fake.peer[2].buttons = 0x40;
    // Three inputs are confirmed, so the newest is frame 2's, even though the loop starts at frame
    // 10. It becomes the base for the first predictions.
    rb_net_start(10);
    EXPECT_EQ(rb_net.last_peer_input.buttons, 0x40);
}

// QV_RB_NET_SAMPLE: the next rollback's re-simulation is profiled, from the restore to its end.
TEST_F(RbNetBoundary, SampledRollbackProfilesItsResimulation) {
    rb_net_start(1);
    rb_net.sample_left = 1;
    fake.count = 1;
    fake.deliver_on_wait = false;
    run(1, 6);
    fake.peer[3].buttons = 0x10;
    fake.count = 4;
    ASSERT_EQ(rb_net_boundary(7, false, pads), 3u);
    EXPECT_TRUE(rb_net.prof_armed);
    EXPECT_TRUE(rb_prof_running());
    // The sample is used up when the profile starts, not when it ends, so a rollback during it
    // could not claim the same one.
    EXPECT_EQ(rb_net.sample_left, 0u);
    simulate(3);
    // Boundary 7 closes the re-simulation and with it the profile, whose report file is then
    // removed from the working directory.
    run(4, 7);
    EXPECT_FALSE(rb_net.prof_armed);
    EXPECT_FALSE(rb_prof_running());
    std::remove("rb_prof_netresim.txt");
    // No rollbacks left to profile: the next one (frame 4 was predicted as frame 3) runs unsampled.
    fake.count = 8;
    // Frames 4 to 7 were replayed with the 0x10 of frame 3 as the prediction, but the peer's entry
    // for frame 4 is neutral, so this rolls back again.
    ASSERT_EQ(rb_net_boundary(8, false, pads), 4u);
    EXPECT_FALSE(rb_net.prof_armed);
}

// QV_RB_RFT_NET and QV_RB_WFT_NET: each trace is armed at the first live boundary from its frame on
// and reported at the first from frame + count on, once.
TEST_F(RbNetBoundary, TraceWindowsOverLiveFrames) {
    // Both tracers keep global state, so they are reset before the case and again at its end.
    rb_rft_reset();
    rb_wft_reset();
    ASSERT_TRUE(rb_rft_setup_from("10090030:4"));
    RbWftSettings w;
    w.ranges = "10090900:4";
    rb_wft_setup_from(w);
    ASSERT_TRUE(rb_wft_enabled());
    rb_net.rft_read = rb_net.rft_on = true;
    // The access window covers frames 3 and 4 and the write window frame 4 alone, so both close at
    // boundary 5. The jump from 5 to 9 checks that neither is armed a second time; state 2 is the
    // finished one.
    rb_net.rft_frame = 3;
    rb_net.rft_count = 2;
    rb_net.set.wft_given = true;
    rb_net.set.wft_frame = 4;
    rb_net.set.wft_count = 1;
    rb_net_start(1);
    fake.count = 100;
    struct {
        uint32_t frame;
        bool access, writes;
    } steps[] = {{2, false, false}, {3, true, false}, {4, true, true}, {5, false, false}, {9, false, false}};
    for (const auto& c : steps) {
        rb_net_boundary(c.frame, false, pads);
        EXPECT_EQ(rb_rft_armed(), c.access) << "frame " << c.frame;
        EXPECT_EQ(rb_wft_armed(), c.writes) << "frame " << c.frame;
    }
    EXPECT_EQ(rb_net.rft_state, 2u);
    EXPECT_EQ(rb_net.wft_state, 2u);
    rb_rft_reset();
    rb_wft_reset();
}

// A forced rollback replays confirmed inputs: its end frame must come back with the page hashes it
// was committed with before the restore; a re-simulation that writes otherwise is named.
TEST_F(RbNetBoundary, ForcedRollbackEndsWithItsPageHashes) {
    TestEnvScope env({{"QV_RB_NET_PAGEHASH", "1"}});
    // This is 0x10091030, one page above the fighter's word. The stray write therefore spoils
    // exactly one page that the replay would otherwise leave equal.
    constexpr uint32_t kStray = kFighterWord + 0x1000;
    struct {
        const char* name;
        bool stray_write;
        uint32_t differ;
    } cases[] = {{"the same replay", false, 0}, {"a stray write", true, 1}};
    for (const auto& c : cases) {
        rb_net_stop();
        rb_net_start(1);
        fake.count = 100;
        run(1, 7);
        ASSERT_EQ(rb_net_boundary(8, false, pads), 8u);
        // The page hashes of frame 8 must be kept before the rollback, since replaying frames 5 to
        // 7 commits frame 8 anew and the comparison needs the old ones.
        rb_net_forced_keep(8, 5);
        ASSERT_TRUE(rb_net_rollback(8, 5, pads));
        for (uint32_t f = 5; f < 8; f++) {
            simulate(f);
            // The first run never made this write, so the three increments of the replay leave a
            // value that the kept hash does not cover.
            if (c.stray_write) put32(kStray, get32(kStray) + 1);
            EXPECT_EQ(rb_net_boundary(f + 1, false, pads), f + 1) << c.name;
        }
        EXPECT_FALSE(rb_net.resim_active) << c.name;
        EXPECT_EQ(rb_net.total.forced_pages, c.differ) << c.name;
    }
}

// ---- Statistics ----

TEST(RbNetStats, PercentilesAndTrimmedMean) {
    uint32_t bins[RB_NET_FRAME_BINS] = {};
    bins[0] = 10;
    EXPECT_DOUBLE_EQ(rb_net_percentile(bins, RB_NET_FRAME_BINS, 0.5), 0.5);
    bins[0] = 0;
    // With no samples at all the percentile is 0 rather than a division by zero or the last bin.
    EXPECT_DOUBLE_EQ(rb_net_percentile(bins, RB_NET_FRAME_BINS, 0.5), 0.0);
    bins[RB_NET_FRAME_BINS - 1] = 4; // 250 ms lands in the last bin
    // The last bin collects everything above the range, so a 250 ms frame is reported as 200.
    EXPECT_DOUBLE_EQ(rb_net_percentile(bins, RB_NET_FRAME_BINS, 0.99999), 200.0);
    // Being static keeps the histogram off the stack. Its initializer runs only once, hence the
    // explicit clear after it.
    static RbNetCostHistogram h = {};
    h = {};
    for (int i = 0; i < 10; i++)
        rb_net_cost_add(h, 1.0, 1);
    rb_net_cost_add(h, 40.0, 1);
    // The single cost of 40 is trimmed away, while the plain mean below, (10 * 1 + 40) / 11 =
    // 4.545, still contains it. The trimmed mean is worked out from the bins, which is why ten
    // costs of 1.0 give 1.025.
    EXPECT_NEAR(rb_net_trimmed_mean(h), 1.025, 1e-9);
    EXPECT_NEAR(h.sum / h.count, 4.545, 0.01);
}

} // namespace
