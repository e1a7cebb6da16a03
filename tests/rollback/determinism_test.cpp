// Determinism of the store under rollbacks: a straight run and a run that, after each commit,
// restores 1 to 8 frames back and simulates them again with the same inputs must agree on the
// state hash of every frame. The simulation is a small fight kept wholly in guest memory at the
// places the game keeps its own (phase, fighter records, round counts, the thread's generator).
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "determinism_driver.h"

namespace {

constexpr uint32_t kPhase = 0x1008F070, kRoundFrames = 0x1008F074, kGameType = 0x1008EBAC;
constexpr uint32_t kDecided = 0x1008EBD5, kWinner = 0x1008EBD6;
constexpr uint32_t kFighters[2] = {0x10090030, 0x10090900};
constexpr uint32_t kRounds[2] = {0x100900D1, 0x100909A1};
constexpr uint32_t kHpAt = 4, kXAt = 16, kYAt = 24, kGuardAt = 8;
constexpr uint32_t kRandomRecord = 0x10F00000; // the thread's generator, at r13 - 0x7000
constexpr uint32_t kSparks = 0x10114000;       // excluded scratch
constexpr uint32_t kHeapPages = 0x40600000;
constexpr uint32_t kIntroFrames = 12, kPhaseIntro = 12, kPhaseFight = 17;
constexpr uint32_t kRoundLimit = 900, kHp = 200, kHeapDirty = 8; // 15 s rounds: decided by frame 2,712
constexpr uint32_t kFrames = 5000, kMaxDepth = 8, kLineEvery = 1000;

enum Input : uint8_t { IN_LEFT = 1, IN_RIGHT = 2, IN_STRIKE = 4, IN_GUARD = 8 };

struct Fight {
    uint8_t* mem;
    bool nondet; // a host clock reading goes into the fight: the run must not agree

    uint32_t r32(uint32_t a) const {
        return uint32_t{mem[a]} << 24 | uint32_t{mem[a + 1]} << 16 | uint32_t{mem[a + 2]} << 8 | mem[a + 3];
    }
    void w32(uint32_t a, uint32_t v) {
        mem[a] = uint8_t(v >> 24), mem[a + 1] = uint8_t(v >> 16), mem[a + 2] = uint8_t(v >> 8),
        mem[a + 3] = uint8_t(v);
    }
    float rf(uint32_t a) const { return std::bit_cast<float>(r32(a)); }
    void wf(uint32_t a, float v) { w32(a, std::bit_cast<uint32_t>(v)); }
    uint32_t chance(uint32_t range) {
        uint32_t s = r32(kRandomRecord) * 1103515245u + 12345u;
        w32(kRandomRecord, s);
        return (s >> 16) % range;
    }

    void start_round() {
        for (uint32_t n = 0; n < 2; n++) {
            w32(kFighters[n] + kHpAt, kHp);
            wf(kFighters[n] + kXAt, n ? 600.0f : 200.0f);
            wf(kFighters[n] + kYAt, 0.0f);
        }
        w32(kRoundFrames, 0);
    }
    void begin() {
        w32(kGameType, 4);
        w32(kPhase, kPhaseIntro);
        w32(kRandomRecord, 0x2545F491);
        mem[kDecided] = mem[kWinner] = 0;
        mem[kRounds[0]] = mem[kRounds[1]] = 0;
        start_round();
    }
    void end_round(uint32_t frame) {
        uint32_t hp0 = r32(kFighters[0] + kHpAt), hp1 = r32(kFighters[1] + kHpAt);
        uint32_t winner = hp0 == hp1 ? chance(2) : hp0 > hp1 ? 0 : 1;
        mem[kRounds[winner]]++;
        if (mem[kRounds[winner]] == 2) {
            mem[kDecided] = 1;
            mem[kWinner] = uint8_t(winner + 1);
            w32(kPhase, 20);
            return;
        }
        (void)frame;
        start_round();
    }
    void step(uint32_t frame, const uint8_t in[2]) {
        for (uint32_t i = 0; i < kHeapDirty; i++)
            w32(kHeapPages + i * RB_PAGE, frame * 7 + i);
        w32(kSparks + (frame % 64) * 4, frame); // left out of the state: no hash sees it
        if (nondet) {
            auto t = std::chrono::steady_clock::now().time_since_epoch().count();
            w32(kFighters[0] + 12, static_cast<uint32_t>(t));
        }
        if (mem[kDecided]) return;
        if (r32(kPhase) < 13) {
            if (frame >= kIntroFrames) w32(kPhase, kPhaseFight);
            return;
        }
        w32(kRoundFrames, r32(kRoundFrames) + 1);
        for (uint32_t n = 0; n < 2; n++) {
            uint32_t f = kFighters[n];
            float x = rf(f + kXAt);
            if (in[n] & IN_LEFT) x -= 3.0f;
            if (in[n] & IN_RIGHT) x += 3.0f;
            wf(f + kXAt, x < 0.0f ? 0.0f : x > 800.0f ? 800.0f : x);
            wf(f + kYAt, (in[n] & IN_GUARD) ? 0.0f : rf(f + kYAt) * 0.5f + 1.0f);
            w32(f + kGuardAt, (in[n] & IN_GUARD) ? 1 : 0);
        }
        float gap = rf(kFighters[0] + kXAt) - rf(kFighters[1] + kXAt);
        for (uint32_t n = 0; n < 2; n++) {
            uint32_t other = kFighters[1 - n];
            if (!(in[n] & IN_STRIKE) || (gap > 120.0f || gap < -120.0f) || r32(other + kGuardAt)) continue;
            uint32_t hp = r32(other + kHpAt), hit = 10 + chance(20);
            w32(other + kHpAt, hp > hit ? hp - hit : 0);
        }
        if (!r32(kFighters[0] + kHpAt) || !r32(kFighters[1] + kHpAt) || r32(kRoundFrames) >= kRoundLimit)
            end_round(frame);
    }
};

// The seeded input script: both players' inputs of a frame.
struct Script {
    std::vector<uint8_t> inputs;
    explicit Script(uint32_t seed) {
        uint32_t s = seed;
        for (uint32_t i = 0; i < 2 * (kFrames + 1); i++) {
            s ^= s << 13, s ^= s >> 17, s ^= s << 5;
            inputs.push_back(uint8_t(s & 0xF) & ~((s >> 4 & 1) ? IN_GUARD : 0));
        }
    }
    const uint8_t* at(uint32_t frame) const { return inputs.data() + 2 * frame; }
};

// A run's memory and store, the regions cleared first.
struct Run {
    uint8_t* mem;
    RbStore store;
    Fight fight;
    Run(uint8_t* m, bool nondet) : mem(m), fight{m, nondet} {
        for (const RbRegion& r : RB_STATE_REGIONS)
            host_vm_zero(mem + r.address, r.length);
        fight.begin();
        RbStoreOptions o;
        o.memory = mem;
        o.use_job_bitmap = false;
        if (!rb_store_init(store, o)) std::abort();
    }
    ~Run() { rb_store_free(store); }
    RbDetSide side(const Script& script) {
        return {mem, &store, [this, &script](uint32_t f) { fight.step(f, script.at(f)); }};
    }
};

std::string run_both(bool nondet, uint32_t* rollbacks) {
    uint8_t* a = rb_test_memory(HOST_WATCH_AUTO);
    uint8_t* b = rb_test_memory(HOST_WATCH_FALLBACK);
    rb_tiers_build(GAME_BUILD_US);
    Script script(0xC0FFEE);
    Run straight(a, false), forced(b, nondet);
    RbDetSide s = straight.side(script), f = forced.side(script);
    RbDetPlan plan{kFrames, kMaxDepth, kLineEvery, [a] {
                       char tail[64];
                       std::snprintf(tail, sizeof tail, ", P1 rounds %u, P2 rounds %u", a[kRounds[0]],
                                     a[kRounds[1]]);
                       return std::string(tail);
                   }};
    return rb_det_run_both(s, f, plan, rollbacks);
}

TEST(RbDeterminism, ForcedRollbacksAgreeWithTheStraightRun) {
    uint32_t rollbacks = 0;
    std::string line = run_both(false, &rollbacks);
    std::printf("%s\n", line.c_str());
    EXPECT_EQ(line.rfind("determinism: 5000 frames, ", 0), 0u) << line;
    EXPECT_GT(rollbacks, kFrames / 2);
    EXPECT_EQ(rb_test_memory(HOST_WATCH_AUTO)[kDecided], 1) << "the fight is decided within the run";
}

// With a host clock reading in the fight the runs must part, at the fighter's page.
TEST(RbDeterminism, AClockInTheFightIsFound) {
    uint32_t rollbacks = 0;
    std::string line = run_both(true, &rollbacks);
    EXPECT_EQ(line.rfind("frame ", 0), 0u) << line;
    EXPECT_NE(line.find(": page 10090000 (region 3) differs at +03C: "), std::string::npos) << line;
}

} // namespace
