// The round's first state over a fake keep and restore of guest memory: options changed in the
// game's pause menu and the dummy's action byte survive a reset, busy loaders and refusals give
// places-only resets.
#include "control/practice_round_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "practice_test_support.h"

namespace {

namespace fs = std::filesystem;

// The fake state: the fighter records and the option words, copied whole.
struct FakeRuntime {
    // Tests set these two to steer the code: quiet false plays loaders that are still busy, fits
    // false a kept state that is turned down.
    bool quiet = true;
    bool fits = true;
    int keeps = 0, loads = 0, sleeps = 0;
    PpuContext main{};
} fake;

// Pairs of address and length in bytes. fake_save and fake_load walk them in the same order, so
// the offsets in the capsule agree: 0, 2048, 4096 and 4240.
const uint32_t kRanges[][2] = {{0x10090030, 0x800}, {0x10090900, 0x800}, {0x1008EBF0, 144}, {0x1008EFE0, 48}};

bool fake_allowed(PpuContext** main) {
    *main = &fake.main;
    return true;
}
bool fake_quiet() {
    return fake.quiet;
}
// Only counts the call, so a test can wait through 120 busy frames without spending real time.
void fake_sleep() {
    fake.sleeps++;
}
bool fake_save(std::vector<uint8_t>* capsule, std::vector<uint8_t>* generators) {
    capsule->clear();
    for (auto& r : kRanges)
        capsule->insert(capsule->end(), vm_base + r[0], vm_base + r[0] + r[1]);
    *generators = {1, 2, 3};
    fake.keeps++;
    return true;
}
bool fake_fit(const std::vector<uint8_t>&) {
    return fake.fits;
}
// Copies back everything, the option words included. Options that survive a reset must therefore
// be written again by the code under test after this returns. The lengths aren't checked: the
// capsule has to come from fake_save.
bool fake_load(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>&) {
    size_t at = 0;
    for (auto& r : kRanges) {
        std::memcpy(vm_base + r[0], capsule.data() + at, r[1]);
        at += r[1];
    }
    fake.loads++;
    return true;
}

class PracticeRoundTest : public PracticeFightTest {
  protected:
    PracticeRoundTest() : PracticeFightTest("practice-round") {}
    void SetUp() override {
        PracticeFightTest::SetUp();
        // With an empty folder practice_write writes nothing, so these tests leave no files
        // behind.
        practice.config.folder.clear();
        hle_store_u8(practice.addrs.fighter[1] + PRF_SIDE, 0);
        // fake is a global, so its counters and switches would otherwise carry over from the test
        // before.
        fake = FakeRuntime{};
        // The thread id and register 5 hold marker values, which the reset test looks for again
        // after the restore.
        fake.main.tid = 1;
        fake.main.gpr[5] = 55;
        practice_round_ops = {fake_allowed, fake_quiet, fake_sleep, fake_save, fake_fit, fake_load};
    }
    // Plays one frame: the round's part runs first, then practice_frame, which may change the pad
    // words in place. The pair returned is what the game would get.
    std::pair<uint16_t, uint16_t> frame(uint16_t p1 = 0) {
        uint16_t p2 = 0;
        practice_round_start_frame();
        practice_frame(&p1, &p2);
        return {p1, p2};
    }
    // Select is down one frame before Cross joins it. When this returns with a state kept, the
    // reset is only waiting; the restore comes with a later frame.
    void reset() {
        frame(PR_SELECT);
        frame(PR_SELECT | PR_CROSS);
    }
};

TEST_F(PracticeRoundTest, AResetBringsTheRoundBackWithThePausedOptionsAndTheDummySetting) {
    frame();
    ASSERT_EQ(practice.round.keep_status, 1);
    EXPECT_TRUE(has(log(), "the round's first state kept after 0 frame(s)\n"));
    // The fight moves on; the player pauses, changes an option and picks another dummy setting.
    hle_store_be16(practice.addrs.fighter[1] + PRF_HEALTH, 40);
    practice_poke_float(practice.addrs.fighter[0] + PRF_X, 900);
    frame();
    // The order matters: one frame sees the fight stopped before the option words change, and the
    // next sees it running after. The changes then fall inside the pause and count as the
    // player's.
    hle_store_u8(practice.addrs.fight_runs, 0);
    frame();
    hle_store_be32(0x1008EBF0 + 8, 0x77);
    hle_store_be32(0x1008EFE0 + 4, 0x99);
    // Guest words are big-endian, so byte 3 is the lowest. Each store changes one word, and these
    // three with the two above make the 5 in the log.
    for (uint32_t w : practice.addrs.dummy_action)
        hle_store_u8(w + 3, 5);
    hle_store_u8(practice.addrs.fight_runs, 1);
    frame();
    // Two options and the three words of the dummy setting, which lie in the option ranges.
    EXPECT_TRUE(has(log(), "the game's pause menu changed 5 option word(s): kept over a reset\n")) << log();
    reset();
    EXPECT_EQ(practice.fight.waiting_code, 1);
    // Right is held on the very frame that restores, so the 0 expected in w.first shows that the
    // input was dropped.
    auto w = frame(PR_RIGHT);
    EXPECT_EQ(fake.loads, 1);
    EXPECT_TRUE(has(log(), "reset 1: the round's first state is back\n")) << log();
    EXPECT_EQ(practice_peek16(practice.addrs.fighter[1] + PRF_HEALTH), 100) << "the round's health is back";
    EXPECT_FLOAT_EQ(practice_peek_float(practice.addrs.fighter[0] + PRF_X), -300);
    EXPECT_EQ(game_peek32(0x1008EBF0 + 8), 0x77u) << "the option changed in the pause menu stays";
    EXPECT_EQ(game_peek32(0x1008EFE0 + 4), 0x99u);
    for (uint32_t a : practice.addrs.dummy_action)
        EXPECT_EQ(practice_peek8(a + 3), 5) << "the dummy setting of the game's menu stays";
    EXPECT_EQ(w.first, 0) << "the restored frame hands the game neutral words";
    EXPECT_EQ(fake.main.gpr[5], 55u);
    EXPECT_EQ(fake.main.tid, 1u);
}

TEST_F(PracticeRoundTest, BusyLoadersGiveAPlacesOnlyResetAfter120Frames) {
    frame();
    ASSERT_EQ(practice.round.keep_status, 1);
    practice_poke_float(practice.addrs.fighter[0] + PRF_X, 900);
    fake.quiet = false;
    reset();
    // The frames of reset() itself don't count towards the wait: 119 more leave it waiting, and
    // the 120th gives up.
    for (int i = 0; i < 119; i++)
        frame();
    EXPECT_EQ(practice.fight.waiting_code, 1);
    frame();
    EXPECT_TRUE(has(log(),
                    "the round's first state did not come back (the loaders did not rest): this reset moves "
                    "the places\n"))
        << log();
    frame();
    EXPECT_FLOAT_EQ(practice_peek_float(practice.addrs.fighter[0] + PRF_X), -300) << "the places moved";
    // The player's x is -300 after a restore as well as after a move of the places, so only the
    // load count tells the two apart.
    EXPECT_EQ(fake.loads, 0);
    EXPECT_EQ(practice.round.keep_status, 1) << "the state stays kept for the next reset";
    // Each of the 120 frames asks PR_QUIET_TRIES times and sleeps once for each try that finds the
    // loaders busy.
    EXPECT_EQ(fake.sleeps, 120 * static_cast<int>(PR_QUIET_TRIES));
}

TEST_F(PracticeRoundTest, LoadersThatNeverRestKeepNothing) {
    fake.quiet = false;
    for (int i = 0; i < 120; i++)
        frame();
    // keep_status is 0 with nothing kept yet, 1 with a state kept and 2 once keeping is given up
    // for this round.
    EXPECT_EQ(practice.round.keep_status, 2);
    EXPECT_TRUE(
        has(log(), "the round's first state is not kept (the loaders did not rest): a reset moves the places "
                   "only\n"));
}

TEST_F(PracticeRoundTest, RefusalsMoveThePlacesOnly) {
    struct Case {
        bool refuse_setting, fits;
    };
    for (Case c : {Case{true, true}, Case{false, false}}) {
        // The test framework has already run SetUp once and will run TearDown again at the end, so
        // both must bear being repeated. fits is set after this call, because SetUp resets fake.
        SetUp();
        practice.config.state_refuse = c.refuse_setting;
        fake.fits = c.fits;
        frame();
        practice_poke_float(practice.addrs.fighter[0] + PRF_X, 900);
        reset();
        frame();
        EXPECT_TRUE(
            has(log(), "the round's first state did not come back (refused): this reset moves the places\n"))
            << log();
        frame();
        EXPECT_FLOAT_EQ(practice_peek_float(practice.addrs.fighter[0] + PRF_X), -300);
        // A refusal is final for the round, unlike busy loaders, which leave the status at 1. The
        // next reset then has nothing to wait for, and the places move within reset() itself.
        EXPECT_EQ(practice.round.keep_status, 2);
        EXPECT_FALSE(practice_round.kept);
        practice_poke_float(practice.addrs.fighter[0] + PRF_X, 900);
        reset();
        EXPECT_FLOAT_EQ(practice_peek_float(practice.addrs.fighter[0] + PRF_X), -300)
            << "later resets at once";
        EXPECT_EQ(fake.loads, 0);
        TearDown();
    }
}

TEST_F(PracticeRoundTest, LeavingTheFightForgetsTheState) {
    frame();
    ASSERT_TRUE(practice_round.kept);
    hle_store_be32(practice.addrs.phase, 9);
    frame();
    EXPECT_FALSE(practice_round.kept);
    EXPECT_EQ(practice.round.keep_status, 0);
    EXPECT_TRUE(has(log(), "left the fight: the round's first state forgotten\n"));
}

TEST_F(PracticeRoundTest, LoadersQuietTable) {
    // Puts the real functions in place of the fakes, so the real check reads guest memory. The
    // next SetUp installs the fakes again.
    practice_round_ops_default();
    struct Case {
        uint32_t phase, record_a;
        uint64_t pending;
        bool quiet;
    };
    // The first row is the quiet one; each other row differs from it in a single value, so every
    // condition is shown to block on its own.
    const Case cases[] = {{17, 0, 0, true}, {16, 0, 0, false}, {17, 1, 0, false}, {17, 0, 1, false}};
    for (const Case& c : cases) {
        hle_store_be32(practice.addrs.phase, c.phase);
        hle_store_be32(0x1009FE28 + 8, c.record_a);
        hle_store_be64(0x1074BE80 + 0xA8, c.pending);
        EXPECT_EQ(practice_loaders_quiet(), c.quiet) << c.phase << " " << c.record_a << " " << c.pending;
    }
    // The last row leaves the pending word at 1, so both loader words are cleared for whatever
    // uses the guest memory next.
    hle_store_be32(0x1009FE28 + 8, 0);
    hle_store_be64(0x1074BE80 + 0xA8, 0);
}

} // namespace
