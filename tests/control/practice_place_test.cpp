// Placement on a fighter record in guest memory, the wall probe against a wall model and the
// facing check.
#include "control/practice_place.h"

#include <cmath>

#include "control/practice_guest.h"
#include "control_test_support.h"

namespace {

constexpr uint32_t kRecord = 0x10090030;
constexpr float kPi = 3.14159265f;

void put(uint32_t a, float f) {
    practice_poke_float(a, f);
}
float get(uint32_t a) {
    return practice_peek_float(a);
}

class PracticePlacement : public testing::Test {
  protected:
    void SetUp() override {
        test_guest_memory();
        std::memset(vm_base + kRecord, 0, 0x800);
    }
    void TearDown() override { std::memset(vm_base + kRecord, 0, 0x800); }
};

TEST_F(PracticePlacement, EveryPointAndVectorMovesWithTheFighter) {
    put(kRecord + PRF_X, 100);
    put(kRecord + PRF_Z, 50);
    put(kRecord + PRF_HEADING, 0);
    put(kRecord + PRF_SECOND_X, 110);
    put(kRecord + PRF_SECOND_Z, 50);
    put(kRecord + PRF_SECOND_ANGLE, 3.0f);
    for (uint32_t b = 0; b < 3; b++) {
        uint32_t block = kRecord + PRF_BLOCKS + b * PRF_BLOCK_STRIDE;
        for (uint32_t v = 0; v < 3; v++) {
            put(block + v * 0x10, 1); // (1, 0)
            put(block + v * 0x10 + 8, 0);
        }
        put(block + PRF_BLOCK_POINT, 100);
        put(block + PRF_BLOCK_POINT + 8, 60); // 10 ahead in z
    }
    // A quarter turn: (x, z) becomes (x c + z s, z c - x s) with c = 0, s = 1: (z, -x).
    ASSERT_TRUE(practice_place_fighter(kRecord, {-200, 300, kPi / 2}));
    EXPECT_FLOAT_EQ(get(kRecord + PRF_X), -200);
    EXPECT_FLOAT_EQ(get(kRecord + PRF_Z), 300);
    EXPECT_FLOAT_EQ(get(kRecord + PRF_HEADING), kPi / 2);
    EXPECT_NEAR(get(kRecord + PRF_SECOND_X), -200, 1e-3);
    EXPECT_NEAR(get(kRecord + PRF_SECOND_Z), 290, 1e-3);
    for (uint32_t b = 0; b < 3; b++) {
        uint32_t block = kRecord + PRF_BLOCKS + b * PRF_BLOCK_STRIDE;
        for (uint32_t v = 0; v < 3; v++) {
            EXPECT_NEAR(get(block + v * 0x10), 0, 1e-6) << b << v;
            EXPECT_NEAR(get(block + v * 0x10 + 8), -1, 1e-6) << b << v;
        }
        EXPECT_NEAR(get(block + PRF_BLOCK_POINT), -190, 1e-3) << b;
        EXPECT_NEAR(get(block + PRF_BLOCK_POINT + 8), 300, 1e-3) << b;
    }
    // 3 + pi/2 passes pi: brought back into (-pi, pi].
    EXPECT_NEAR(get(kRecord + PRF_SECOND_ANGLE), 3.0f + kPi / 2 - 2 * kPi, 1e-5);
}

TEST_F(PracticePlacement, NaNAndInfinityLeaveTheFighterAlone) {
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float b : bad) {
        put(kRecord + PRF_X, b);
        put(kRecord + PRF_Z, 5);
        EXPECT_FALSE(practice_place_fighter(kRecord, {1, 2, 0}));
        EXPECT_EQ(get(kRecord + PRF_Z), 5) << "nothing written";
        put(kRecord + PRF_X, 0);
        EXPECT_FALSE(practice_place_fighter(kRecord, {b, 2, 0}));
        EXPECT_EQ(get(kRecord + PRF_Z), 5);
    }
    // A point of the record that is not a number is left as it is, and no NaN is written.
    put(kRecord + PRF_SECOND_X, NAN);
    ASSERT_TRUE(practice_place_fighter(kRecord, {10, 20, 1}));
    EXPECT_TRUE(std::isnan(get(kRecord + PRF_SECOND_X)));
    EXPECT_FLOAT_EQ(get(kRecord + PRF_X), 10);
}

// The game's wall: a fighter put past x = wall is pushed back onto it.
PracticePlace pushed_by_wall(PracticePlace p, float wall) {
    if (p.x > wall) p.x = wall;
    return p;
}

struct ProbeRun {
    PracticeProbeResult result;
    PracticePlace out[2];
    int frames;
};

ProbeRun run_probe(int kind, PracticePlace player, PracticePlace dummy, float wall) {
    PracticeWallProbe p;
    PracticePlace places[2] = {player, dummy}, out[2];
    practice_wall_probe_start(p, kind, places, out);
    ProbeRun r{PPR_RUNNING, {}, 0};
    while (r.result == PPR_RUNNING && r.frames < 100) {
        PracticePlace moved = pushed_by_wall(out[p.moved], wall);
        r.result = practice_wall_probe_step(p, moved, out);
        r.frames++;
    }
    r.out[0] = out[0];
    r.out[1] = out[1];
    EXPECT_FALSE(p.active);
    return r;
}

TEST_F(PracticePlacement, ProbeGrowsThenBisectsToTheWall) {
    struct Case {
        float wall;
        int frames;
        float dummy_x; // where the dummy ends
    };
    // The pair walks in 500 steps until the dummy is pushed, then 5 bisections narrow it: the last
    // free distance stays within the step / 32 of the wall.
    const Case cases[] = {{1800, 7, 1800}, {5000, 14, 5000}, {12345, 30, 12345}};
    for (const Case& c : cases) {
        ProbeRun r = run_probe(2, {0, 0, kPi / 2}, {300, 0, -kPi / 2}, c.wall);
        ASSERT_EQ(r.result, PPR_WALL) << c.wall;
        EXPECT_NEAR(r.out[1].x, c.dummy_x, 500.0f / 32 + 80) << c.wall;
        EXPECT_LE(r.out[1].x, c.wall + 80) << c.wall;
        EXPECT_NEAR(r.out[0].x, r.out[1].x - 1100, 1e-2) << c.wall;
        EXPECT_NEAR(r.out[0].heading, kPi / 2, 1e-5) << "P1 looks at the dummy";
        EXPECT_NEAR(r.out[1].heading, -kPi / 2, 1e-5);
        EXPECT_LE(r.frames, 60 + 6) << c.wall;
    }
}

TEST_F(PracticePlacement, AWallCloserThanTheFirstDistance) {
    ProbeRun r = run_probe(2, {0, 0, 0}, {300, 0, 0}, 500);
    ASSERT_EQ(r.result, PPR_WALL);
    EXPECT_FLOAT_EQ(r.out[1].x, 1100) << "the moved fighter stays 1100 from the other's saved place";
    EXPECT_FLOAT_EQ(r.out[0].x, 0) << "the other goes back to its saved place";
    EXPECT_NEAR(r.out[0].heading, kPi / 2, 1e-5);
}

TEST_F(PracticePlacement, NoWallGoesBackToTheSavedPlaces) {
    ProbeRun r = run_probe(5, {10, 20, 0.5f}, {300, 20, 1.5f}, 1e9f);
    ASSERT_EQ(r.result, PPR_NO_WALL);
    EXPECT_EQ(r.frames, 61);
    EXPECT_FLOAT_EQ(r.out[0].x, 10);
    EXPECT_FLOAT_EQ(r.out[0].heading, 0.5f);
    EXPECT_FLOAT_EQ(r.out[1].x, 300);
    EXPECT_FLOAT_EQ(r.out[1].heading, 1.5f);
}

TEST_F(PracticePlacement, ProbeDirectionByKind) {
    struct Case {
        int kind, moved;
        float dx;
    };
    const Case cases[] = {{2, 1, 1}, {3, 1, -1}, {4, 0, 1}, {5, 0, -1}};
    for (const Case& c : cases) {
        PracticeWallProbe p;
        PracticePlace places[2] = {{0, 0, 0}, {300, 0, 0}}, out[2];
        practice_wall_probe_start(p, c.kind, places, out);
        EXPECT_EQ(p.moved, c.moved) << c.kind;
        EXPECT_FLOAT_EQ(p.dx, c.dx) << c.kind;
        EXPECT_FLOAT_EQ(out[c.moved].x, places[1 - c.moved].x + 1100 * c.dx) << c.kind;
        EXPECT_FLOAT_EQ(out[1 - c.moved].x, places[1 - c.moved].x) << c.kind;
    }
    // Fighters closer than one unit: the player's heading gives the direction.
    PracticeWallProbe p;
    PracticePlace close[2] = {{0, 0, kPi / 2}, {0.5f, 0, 0}}, out[2];
    practice_wall_probe_start(p, 2, close, out);
    EXPECT_NEAR(p.dx, 1, 1e-6);
    EXPECT_NEAR(p.dz, 0, 1e-6);
}

TEST_F(PracticePlacement, FacingCheckTolerance) {
    struct Case {
        float heading;
        bool away;
    };
    // The dummy lies straight ahead in +x: heading pi/2 looks at it.
    const Case cases[] = {{kPi / 2, false},        {kPi / 2 + 1.19f, false}, {kPi / 2 - 1.19f, false},
                          {kPi / 2 + 1.21f, true}, {-kPi / 2, true},         {kPi / 2 + 2 * kPi, false}};
    for (const Case& c : cases)
        EXPECT_EQ(practice_faces_away({0, 0, c.heading}, {500, 0, 0}), c.away) << c.heading;
    PracticePlace behind = practice_behind({0, 0, 0.3f}, {600, 0, kPi / 2});
    EXPECT_NEAR(behind.x, 0, 1e-3) << "600 apart: that far behind the dummy";
    EXPECT_FLOAT_EQ(behind.heading, 0.3f);
    behind = practice_behind({0, 0, 0}, {100, 0, kPi / 2});
    EXPECT_NEAR(behind.x, 100 - 1100, 1e-3) << "closer than 400: 1100 behind";
}

} // namespace
