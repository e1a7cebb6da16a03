// Determinism over the stand-in itself: its game library bound and its executable loaded into two
// write-watched memories, one per watch mechanism; each frame the fighters take their buttons from
// a seeded script (where the pads' read would put them) and the lifted scene update (0x10BD8) runs
// the fight, drawing its chances from the main thread's generator record. What the runs find in
// guest memory is all the fight has: a restore of it must rewind the fight exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "determinism_driver.h"
#include "rollback/state_regions.h"
#include "stand_in_support.h"
#include "test_support.h"

namespace {

constexpr uint32_t kRunFrames = 5000, kRunMaxDepth = 8, kRunLineEvery = 1000;
constexpr uint32_t kStrikeOdds = 40; // a strike in so many frames: the match lasts most of the run
constexpr uint32_t kRight = 0x0020, kLeft = 0x0080, kCircle = 0x2000, kCross = 0x4000;
constexpr uint32_t kFightPage = title::kPadFighters[0] & ~(RB_PAGE - 1);

// Both fighters' buttons a frame, seeded: each walks in; in reach P1 strikes now and then, P2
// strikes, guards or stands.
struct HeldScript {
    std::vector<uint32_t> held;
    explicit HeldScript(uint32_t seed) {
        uint32_t s = seed;
        for (uint32_t f = 0; f <= kRunFrames; f++) {
            s ^= s << 13, s ^= s >> 17, s ^= s << 5;
            uint32_t p2 = (s >> 8) % kStrikeOdds;
            held.push_back(kRight | (s % kStrikeOdds == 0 ? kCross : 0));
            held.push_back(kLeft | (p2 == 0 ? kCross : p2 <= kStrikeOdds / 3 ? kCircle : 0));
        }
    }
};

RbDetSide side(RbStandInRun& run, const HeldScript& script) {
    return {run.mem, &run.store,
            [&run, &script](uint32_t f) { run.simulate(f, script.held[2 * f], script.held[2 * f + 1]); }};
}

// Straight against forced over the stand-in, with `options` for the fight; the closing or first
// failure line, and the straight run's fight as it ended.
struct Outcome {
    std::string line;
    uint32_t rollbacks = 0;
    bool decided = false;
};
bool run_stand_in(const char* options, Outcome* out) {
    rb_tiers_build(GAME_BUILD_US);
    ISO_CHECK(rb_stand_in_bind());
    HeldScript script(0x5EED1234);
    RbStandInRun straight(host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_AUTO));
    RbStandInRun forced(host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_FALLBACK));
    ISO_CHECK(straight.start(RB_TEST_EBOOT, options) && forced.start(RB_TEST_EBOOT, options));
    RbDetSide s = side(straight, script), f = side(forced, script);
    RbDetPlan plan{kRunFrames, kRunMaxDepth, kRunLineEvery, [&] {
                       char tail[64];
                       std::snprintf(tail, sizeof tail, ", rounds %u-%u",
                                     straight.mem[title::kPadFighters[0] + title::PF_ROUNDS],
                                     straight.mem[title::kPadFighters[1] + title::PF_ROUNDS]);
                       return std::string(tail);
                   }};
    out->line = rb_det_run_both(s, f, plan, &out->rollbacks);
    out->decided = straight.mem[title::kFightDecided] != 0; // 1 or 2: the winner
    std::printf("%s\n", out->line.c_str());
    return true;
}

// The words that time or other threads move lie where no restore rewinds them and no state hash
// sees them: the command ring, the graphics words, the round clock's count, the sparks, the sound's
// words and FIFO, the results; and what the draw cut or host-side bookkeeping makes a re-simulated
// frame write differently: the draw passes' run counts and TUS answer, the diagnostic lines' text.
TEST(RbStandIn, WordsMovedByTimeAndThreadsAreOutOfTheState) {
    rb_tiers_build(GAME_BUILD_US);
    struct Range {
        const char* name;
        uint32_t address, length;
    };
    const Range ranges[] = {
        {"command ring", title::kGcmRing, title::kGcmIoSize},
        {"graphics words", title::kGcmWords, RB_PAGE},
        {"round clock count", title::kRoundClockCount, 4},
        {"hit sparks", title::kFightSparks, title::kFightSparkSlots * 16 + 4},
        {"audio words", title::kAudioWords, RB_PAGE},
        {"audio FIFO", title::kAudioFifo, title::kAudioFifoEntries * title::kAudioFifoStride},
        {"results", title::kResults, RB_PAGE},
        {"draw pass runs", title::kDrawPassRuns, 8},
        {"TUS answer", title::kTusFrameOut, 40},
        {"diagnostic text", title::kDiagTextBuffer, title::kTextBufferSize + 4},
    };
    RbStore s;
    for (const Range& r : ranges)
        for (uint32_t p = r.address & ~(RB_PAGE - 1); p < r.address + r.length; p += RB_PAGE)
            EXPECT_TRUE(rb_store_is_excluded(s, p)) << r.name << " page " << std::hex << p;
    EXPECT_FALSE(rb_store_is_excluded(s, kFightPage)) << "the fighters are state";
}

TEST(RbStandIn, ForcedRollbacksAgreeWithTheStraightRun) {
    RUN_ISOLATED(({}), [] {
        Outcome o;
        ISO_CHECK(run_stand_in("", &o));
        ISO_CHECK(o.line.rfind("determinism: 5000 frames, ", 0) == 0);
        ISO_CHECK(o.rollbacks > kRunFrames / 2);
        ISO_CHECK(o.decided);
        return true;
    });
}

// With a host clock reading in the fight the runs part, at the fighters' page.
TEST(RbStandIn, AClockInTheFightIsFound) {
    RUN_ISOLATED(({}), [] {
        Outcome o;
        ISO_CHECK(run_stand_in("nondet", &o));
        ISO_CHECK(o.line.rfind("frame ", 0) == 0);
        ISO_CHECK(o.line.find(": page 10090000 (region 3) differs at +060: ") != std::string::npos);
        return true;
    });
}

} // namespace
