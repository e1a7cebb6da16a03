// The lockstep frame, the rollback loop's ring operations, the waits and the sync check.
#include "netplay/lockstep.h"
#include "netplay_test_support.h"

namespace {

// The session is shared by all cases, so these helpers change its fields under net_session_mutex()
// and give the lock back on return, before a case calls into the lockstep code.
class LockstepCase : public NetCase {
  protected:
    // With local_devices off, the cases that need a press feed it through net_force_local_buttons
    // or a pad file.
    void local_session(uint32_t delay = 3) {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        s().mode = NET_MODE_LOCAL;
        s().connected = true;
        s().local_devices = false;
        s().input_delay = delay;
        s().started_once = true;
    }
    // Stores both sides' hashes one frame at a time and runs the check after each, while the
    // frame's ring slots still hold its own entries. With differ_every 50, frames 0, 50, 100 and
    // so on get `theirs`. A 0 makes both sides equal, and the && keeps that 0 away from the
    // modulo.
    void stored_hashes(uint32_t frames, uint64_t mine, uint64_t theirs, uint32_t differ_every = 0) {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        for (uint32_t f = 0; f < frames; f++) {
            s().local_hashes[f & NET_RING_MASK] = mine;
            // A tag is the frame plus one, so a zeroed slot cannot pass for frame 0.
            s().local_hash_tags[f & NET_RING_MASK] = f + 1;
            s().peer_hashes[f & NET_RING_MASK] = differ_every && f % differ_every == 0 ? theirs : mine;
            s().peer_hash_tags[f & NET_RING_MASK] = f + 1;
            s().local_hash_count = s().peer_hash_count = f + 1;
            net_sync_check();
        }
    }
};

TEST_F(LockstepCase, FirstFramesAreNeutralAndTheDelayedInputArrivesLater) {
    local_session(3);
    NetInput out[2];
    // The press is read during the frame 0 call and stored for frame 0 + 3, so frames 0 to 2 have
    // no input of their own and come out neutral.
    net_force_local_buttons(true, 0x4000);
    testing::internal::CaptureStderr();
    net_lockstep_frame(0, 0x10, out, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lockstep starts: frame 0, delay 3"), std::string::npos);
    EXPECT_NE(err.find("fp: game code -march="), std::string::npos);
    EXPECT_EQ(out[0].buttons, 0);
    EXPECT_EQ(out[1].buttons, 0);
    // Released before frame 1 reads its input, so the press fills one frame: frame 3 shows 0x4000,
    // and frame 4, read at frame 1, shows 0.
    net_force_local_buttons(false, 0);
    for (uint32_t f = 1; f < 3; f++)
        net_lockstep_frame(f, 0x10, out, 0);
    net_lockstep_frame(3, 0x10, out, 0);
    EXPECT_EQ(out[0].buttons, 0x4000); // pushed at frame 0 for frame 3
    EXPECT_EQ(out[0].lx, NET_AXIS_NEUTRAL);
    net_lockstep_frame(4, 0x10, out, 0);
    EXPECT_EQ(out[0].buttons, 0);
    EXPECT_EQ(net_mismatch_count(), 0u); // a local session checks its own hash
}

TEST_F(LockstepCase, TheJoinersOwnInputLandsInPlayerTwosPlace) {
    connect_as(NET_MODE_JOIN);
    // connect_as has already copied the session's delay into the peer's record, so both are
    // changed after it. With delay 0 the input read at frame 0 is played at frame 0.
    s().input_delay = 0;
    peer->input_delay = 0;
    peer_push(1, {0x0100, 1, 2, 3, 4});
    // The peer's frame 0 has to be in the ring before the lockstep call: this case's clock stands
    // still, so a wait would see no time pass.
    deliver(peer_inputs());
    net_force_local_buttons(true, 0x2000);
    NetInput out[2];
    net_lockstep_frame(0, 0x99, out, 0);
    // The joiner has slot 1, so the host's 0x0100 comes out first and the local 0x2000 second.
    EXPECT_EQ(out[0].buttons, 0x0100);
    EXPECT_EQ(out[1].buttons, 0x2000);
    // The frame's input went out to the peer.
    bool sent_inputs = false;
    for (const SentDatagram& d : net_test_sent())
        sent_inputs |= d.bytes[4] == NET_MSG_INPUTS;
    EXPECT_TRUE(sent_inputs);
    // A neutral-phase frame sends the neutral input.
    peer_push(1);
    deliver(peer_inputs());
    // The forced 0x2000 is still held; the last argument, 1 here and 0 above, is what makes this
    // side's input neutral.
    net_lockstep_frame(1, 0x99, out, 1);
    EXPECT_EQ(out[1].buttons, 0);
}

TEST_F(LockstepCase, ASilentPeerTimesOutAndATalkingOneStalls) {
    for (bool talking : {false, true}) {
        // Both rounds run in one fixture, so the first round's failure has to be reset by hand
        // before the second.
        SetUp();
        connect_as(NET_MODE_HOST);
        s().input_delay = 0;
        s().peer_timeout_s = 2;
        // A started peer is held to peer_timeout_s and not to the start time-out. At 100 ms a
        // read, 2 s takes about 20 reads.
        s().peer_started = true;
        // Every read of the clock moves it 100 ms, so the bounded passes reach the time-out; a
        // talking peer is heard at each read but sends no input.
        if (talking)
            net_test_clock_ms = [] { return net_session().peer_heard_ms = net_test_now_ms() += 100; };
        else
            net_test_clock_ms = [] { return net_test_now_ms() += 100; };
        NetInput out[2];
        testing::internal::CaptureStderr();
        net_lockstep_frame(0, 1, out, 0);
        std::string err = testing::internal::GetCapturedStderr();
        // A peer heard at each read is never silent, so its wait ends on the missing input
        // instead, with a reason of its own.
        EXPECT_STREQ(net_peer_lost_reason(), talking ? "peer_stalled" : "peer_timeout");
        EXPECT_NE(err.find(talking ? "no input from the opponent for 2 s at frame 0"
                                   : "nothing from the opponent's game for 2 s"),
                  std::string::npos);
        EXPECT_NE(err.find("frame 0: waiting for the peer's input"), std::string::npos);
        // The host has slot 0, so out[1] is the lost peer's place; it comes out neutral once the
        // wait has failed.
        EXPECT_EQ(out[1].buttons, 0);
        // Every later wait returns at once.
        net_lockstep_frame(1, 1, out, 0);
    }
}

TEST_F(LockstepCase, BeforeThePeerStartsTheStartTimeOutApplies) {
    connect_as(NET_MODE_HOST);
    s().input_delay = 0;
    // peer_started is not set in this case, so this value bounds the wait: 1 s, about ten reads of
    // the clock.
    s().start_timeout_s = 1;
    net_test_clock_ms = [] { return net_test_now_ms() += 100; };
    NetInput out[2];
    testing::internal::CaptureStderr();
    net_lockstep_frame(0, 1, out, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(net_peer_lost_reason(), "start_timeout");
}

TEST_F(LockstepCase, RollbackWaitWithoutTimeOutEndsOnAFailure) {
    connect_as(NET_MODE_HOST);
    // Zero switches a time-out off. With both at 0 the wait has no end of its own and goes on
    // until the session fails.
    s().peer_timeout_s = 0;
    s().start_timeout_s = 0;
    // The hook's lambda captures nothing, so the counter is static; it is set to 0 again because a
    // static keeps its value if the case is repeated.
    static int reads = 0;
    reads = 0;
    // After a long quiet wait the peer says goodbye.
    net_test_clock_ms = [] {
        // Read 200 comes 20 s into the wait, long enough for the waiting line to be logged several
        // times.
        if (++reads == 200) {
            NetSession& r = net_session();
            r.failed = true;
            r.lost_reason = "peer_quit";
        }
        return net_test_now_ms() += 100;
    };
    testing::internal::CaptureStderr();
    // The result is the number of peer frames available, 0 here because none came. A count that is
    // not past the requested frame tells the caller that the wait failed.
    EXPECT_EQ(net_wait_peer_input_frame(5), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(count_of(err, "rollback: waiting for the peer's input for frame 5"), 3);
    EXPECT_GE(reads, 200);
}

TEST_F(LockstepCase, SyncCheckLogsTenDesyncsAndCountsThemAll) {
    connect_as(NET_MODE_HOST);
    testing::internal::CaptureStderr();
    // 1200 frames with one in 50 differing give 24 mismatches, at 0 to 1150. Ten get a line of
    // their own while the counter runs on. The first 600 frames hold those at 0 to 550, the 12 of
    // the summary line.
    stored_hashes(1200, 0xA, 0xB, 50);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "DESYNC at frame"), 10);
    EXPECT_NE(err.find("DESYNC at frame 0: local state hash 000000000000000a, peer 000000000000000b"),
              std::string::npos);
    EXPECT_EQ(net_mismatch_count(), 24u);
    EXPECT_EQ(s().first_mismatch_frame, 0);
    EXPECT_NE(err.find("sync check through frame 599: 12 mismatching frame(s)\n"), std::string::npos);
    uint32_t f = 99;
    // Mismatches come out oldest first. f starts at 99, so a pop that leaves it untouched cannot
    // look like frame 0.
    ASSERT_TRUE(net_pop_mismatch_frame(&f));
    EXPECT_EQ(f, 0u);
    ASSERT_TRUE(net_pop_mismatch_frame(&f));
    EXPECT_EQ(f, 50u);
}

TEST_F(LockstepCase, InSyncLineEverySixHundredFrames) {
    connect_as(NET_MODE_HOST);
    testing::internal::CaptureStderr();
    stored_hashes(1200, 0xA, 0xA);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, " -- in sync"), 2);
    EXPECT_NE(err.find("sync check through frame 599: 0 mismatching frame(s) -- in sync"), std::string::npos);
    // The summaries come after frames 599 and 1199. This value is a count, one past the last
    // checked frame.
    EXPECT_EQ(net_sync_checked_through(), 1200u);
}

TEST_F(LockstepCase, MissingPeerHashesAreGivenUpAfter512Frames) {
    connect_as(NET_MODE_HOST);
    std::lock_guard<std::mutex> lock(net_session_mutex());
    // Stores this side's hashes alone. Exactly 512 waiting frames are still tolerated; the 513th
    // makes the check give up frame 0 and move on to 1. The index is not masked, which relies on
    // the ring having more than 512 slots.
    for (uint32_t f = 0; f < NET_PEER_HASH_GIVE_UP; f++) {
        s().local_hash_tags[f] = f + 1;
        s().local_hash_count = f + 1;
    }
    net_sync_check();
    EXPECT_EQ(s().sync_checked, 0u);
    s().local_hash_tags[NET_PEER_HASH_GIVE_UP] = NET_PEER_HASH_GIVE_UP + 1;
    s().local_hash_count = NET_PEER_HASH_GIVE_UP + 1;
    net_sync_check();
    EXPECT_EQ(s().sync_checked, 1u);
    // A later peer hash settles everything before it.
    s().peer_hash_count = 100;
    // The peer's count is 100, but no slot carries a tag for frame 99. Frames 1 to 98 are passed
    // over and the check stops at 99, which may still arrive.
    net_sync_check();
    EXPECT_EQ(s().sync_checked, 99u);
}

TEST_F(LockstepCase, LocalLagHoldsThePeerCountBackUntilAWait) {
    local_session(2);
    s().local_lag = 4;
    net_rollback_mode_start(0);
    for (uint32_t f = 0; f < 10; f++)
        net_push_local_input(f, false, nullptr);
    // Pushed through frame 11; the last four frames are not visible yet.
    EXPECT_EQ(net_peer_input_count(), 8u);
    NetInput in;
    EXPECT_TRUE(net_peer_input_at(7, &in));
    EXPECT_FALSE(net_peer_input_at(8, &in));
    // Waiting for frame 10 lifts the visible count from 8 to 11, just past the frame asked for and
    // not to all 12 stored.
    EXPECT_EQ(net_wait_peer_input_frame(10), 11u);
    EXPECT_TRUE(net_peer_input_at(10, &in));
}

TEST_F(LockstepCase, LocalInputForAFrameAlreadyStoredIsNeutral) {
    local_session(0);
    s().padfile.path = testing::TempDir() + "netplay_stored_padfile.txt";
    std::FILE* f = std::fopen(s().padfile.path.c_str(), "wb");
    std::fputs("0x20", f);
    std::fclose(f);
    // A count of 5 means frames 0 to 4 are stored, so asking for frame 4 is a repeat. It must
    // leave the pad file unread, or the press would be used up before frame 5, the next free one,
    // asks for it.
    s().local_input_count = 5;
    EXPECT_EQ(net_local_input_for_frame(4).buttons, 0);
    EXPECT_EQ(s().padfile.frames_left, 0); // the press was not taken
    EXPECT_EQ(net_local_input_for_frame(5).buttons, 0x20);
    std::remove(s().padfile.path.c_str());
}

TEST_F(LockstepCase, SpeedLineEverySixHundredFramesSkippingLongGaps) {
    connect_as(NET_MODE_HOST);
    testing::internal::CaptureStderr();
    // 601 samples make 600 gaps, since the first has none before it. Each gap is 16 ms, and 1000 /
    // 16 is 62.5 fps. Without the 1000 us of waiting 15000 us remain, which is 66.7 fps.
    for (int i = 0; i < 601; i++) {
        net_test_now_ms() += 16;
        net_speed_sample(1000);
    }
    // A gap of 10 s would drag both averages down, so it is left out and speed_frames stays at
    // 600.
    net_test_now_ms() += 10000;
    net_speed_sample(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "speed: 62.5 fps, this PC 66.7 fps without the waits"), 1);
    EXPECT_EQ(s().speed_frames, 600u);
    EXPECT_NEAR(net_speed_stats(), 1e6 / 15000.0, 0.01);
}

TEST_F(LockstepCase, BarrierContinuesAtTheLaterFrame) {
    local_session();
    // With no peer to meet, the barrier hands back the frame it was given.
    EXPECT_EQ(net_scene_change_barrier(40), 40u);
    SetUp();
    connect_as(NET_MODE_HOST);
    peer->barrier_count = 1;
    // A stored mark is the frame plus one, so 51 stands for the peer's frame 50, and the later of
    // 40 and 50 wins.
    peer->local_barriers[0] = 51;
    deliver(peer_inputs());
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_scene_change_barrier(40), 50u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "scene change 0: here at frame 40, peer at 50 -> both continue at 50"),
              std::string::npos);
    EXPECT_EQ(net_scene_change_count(), 1u);
}

TEST_F(LockstepCase, BarrierTimeOutDoesNotCountWhileThePeerLoads) {
    connect_as(NET_MODE_HOST);
    s().peer_timeout_s = 1;
    static int reads = 0;
    reads = 0;
    // The peer reports loading for the first 40 reads (4 s), then falls silent.
    net_test_clock_ms = [] {
        uint64_t now = net_test_now_ms() += 100;
        if (++reads < 40) net_session().peer_loading_ms = now;
        return now;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_scene_change_barrier(7), 7u);
    std::string err = testing::internal::GetCapturedStderr();
    // A time-out of 1 s is ten reads. Needing more than 40 shows that the time spent loading was
    // not held against the peer; the count began once the loading reports ended.
    EXPECT_GT(reads, 40);
    EXPECT_STREQ(net_peer_lost_reason(), "peer_stalled");
    EXPECT_NE(err.find("; its game is loading"), std::string::npos);
}

} // namespace
