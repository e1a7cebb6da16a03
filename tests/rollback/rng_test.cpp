/*
 * Tests the private random streams, in which each calling address draws from a sequence of its
 * own. The first tests drive an RngStreams object directly and hold it against two hand-written
 * models of the algorithm, one for a first draw and one for whole sequences and end states. The
 * next save streams to a byte blob, damage it and load it back. The detour tests go through the
 * process-wide streams, hooks and addresses, which their fixture swaps for stubs and puts back
 * afterwards. The last ones install the layer over a fake library, each in an isolated process,
 * and check its start-up lines and trace file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fake_library.h"
#include "rollback/rng.h"
#include "rollback/rng_streams.h"
#include "rollback/rng_trace.h"
#include "src/platform/guest_diag.h"
#include "test_support.h"

namespace {

constexpr uint32_t kCallerA = 0x00012340, kCallerB = 0x00056780;
// It fits in 30 bits as private draws do, so the tests tell the two apart only by comparing with
// this very value.
constexpr uint32_t kGameDraw = 0x1234567; // what the fake generator answers
// Must differ from HOOK_MAIN_TID, since the detours choose their stream by thread.
constexpr uint64_t kOtherThread = 2;

// The flags are set after the reset, so the arguments hold whatever the reset leaves in them.
std::unique_ptr<RngStreams> fresh_streams(bool wanted = true, bool active = true) {
    auto s = std::make_unique<RngStreams>();
    rb_rng_reset(*s);
    s->wanted = wanted;
    s->active = active;
    return s;
}

// Draws once per listed caller, in list order. The identity function handed to rb_rng_draw makes
// the caller's address itself the stream's key.
std::vector<uint32_t> draws(RngStreams& s, std::initializer_list<uint32_t> callers) {
    std::vector<uint32_t> out;
    for (uint32_t c : callers)
        out.push_back(rb_rng_draw(s, c, [](uint32_t k) { return k; }));
    return out;
}

// The Part's algorithm written out once more, for the first draw of a fresh caller.
uint32_t first_draw_by_hand(uint32_t key, uint32_t base) {
    // Multiplication binds tighter than the exclusive or, so the key is scaled first and the base
    // seed mixed in afterwards.
    uint32_t x = key * RB_RNG_SEED_MUL ^ base, table[RB_RNG_TABLE];
    for (int i = 0; i < 8; ++i)
        x = 1664525 * x + 1013904223;
    // Each entry is the next generator step, so x ends up equal to the last entry, table[31].
    for (uint32_t& t : table)
        t = x = 1664525 * x + 1013904223;
    x = 1664525 * x + 1013904223;
    // The last filled value doubles as the first index: its low five bits choose one of the 32
    // entries, and the mask cuts the answer to 30 bits.
    return table[table[31] & 31] & 0x3FFFFFFF;
}

// The second half shows when a pin takes effect: the draw after it first empties the slots and
// then claims one, so claimed goes 1, 0, 1. Had the pin kept the old slot, the count would be 2.
TEST(RngStreams, AFreshCallerDrawsAsTheSeedingRuleSays) {
    auto s = fresh_streams();
    EXPECT_EQ(draws(*s, {kCallerA})[0], first_draw_by_hand(kCallerA, RB_RNG_INITIAL));
    EXPECT_EQ(s->claimed, 1u);
    EXPECT_EQ(s->private_draws.load(), 1u);
    rb_rng_pin(*s, 0x1111);
    EXPECT_EQ(draws(*s, {kCallerB})[0], first_draw_by_hand(kCallerB, 0x1111 ^ RB_RNG_INITIAL));
    EXPECT_EQ(s->claimed, 1u) << "the pin emptied the slots";
}

// Two pins with no draw between them leave just the second, so the sequence under 0xBEEF comes
// back unchanged. The last part swaps the order of the callers: first[1] is the first draw of
// kCallerB and first[0] that of kCallerA.
TEST(RngStreams, APinnedReseedRepeatsTheDrawsAndKeepsOnlyTheLastPin) {
    auto s = fresh_streams();
    rb_rng_pin(*s, 0xBEEF);
    std::vector<uint32_t> first = draws(*s, {kCallerA, kCallerB, kCallerA, kCallerA, kCallerB});
    rb_rng_pin(*s, 0x1);
    rb_rng_pin(*s, 0xBEEF);
    EXPECT_EQ(draws(*s, {kCallerA, kCallerB, kCallerA, kCallerA, kCallerB}), first);
    rb_rng_pin(*s, 0xBEEF);
    std::vector<uint32_t> b_first = draws(*s, {kCallerB, kCallerA});
    EXPECT_EQ(b_first[0], first[1]) << "each caller's stream is its own, whatever the order";
    EXPECT_EQ(b_first[1], first[0]);
}

// The loop uses the keys 4, 8, 12 and so on, distinct and not zero, so each one claims a slot.
// 0x9000 and 0x9004 lie beyond them, find no free slot and both move the one overflow state while
// claimed stays put.
TEST(RngStreams, The257thCallerAndLaterOnesShareTheOverflowStream) {
    auto s = fresh_streams();
    for (uint32_t i = 1; i <= RB_RNG_SLOTS; ++i)
        rb_rng_draw(*s, i * 4, [](uint32_t k) { return k; });
    EXPECT_EQ(s->claimed, RB_RNG_SLOTS);
    uint32_t before = s->overflow.state;
    draws(*s, {0x9000});
    EXPECT_NE(s->overflow.state, before);
    EXPECT_EQ(s->overflow.initialised, 1u);
    uint32_t after_one = s->overflow.state;
    draws(*s, {0x9004});
    EXPECT_NE(s->overflow.state, after_one);
    EXPECT_EQ(s->claimed, RB_RNG_SLOTS);
}

// The draw as the Part words it, probe and all, with no shortcut: the streams must match it draw for
// draw and end in the same state.
uint32_t plain_draw(RngStreams& s, uint32_t key) {
    // The exchange takes the pin and clears it in one step, so it is applied once. The mark
    // RB_RNG_PIN adds lies above the low 32 bits; the cast to base_seed drops it and keeps the
    // seed.
    if (uint64_t pending = s.pending_reseed.exchange(0)) {
        // Only the keys are cleared. State, table and the initialised flag stay behind until a
        // claim overwrites the slot, and expect_same_streams compares these leftovers too.
        for (RngStream& r : s.slots)
            r.key = 0;
        s.base_seed = static_cast<uint32_t>(pending) ^ RB_RNG_INITIAL;
        s.claimed = 0;
        // The overflow stream restarts from RB_RNG_INITIAL alone, so unlike the slots it does not
        // depend on the pinned seed.
        s.overflow = RngStream{0, RB_RNG_INITIAL, 0, {}, 0};
    }
    // Stays the choice if the probe goes through the slots without finding the key or a free one.
    RngStream* r = &s.overflow;
    // The top eight bits of the product give the home slot, 0 to 255. For kCallerA, 0x00012340,
    // the product is 0x9D329F40 in 32 bits, so its probe starts at slot 157.
    uint32_t h = (key * 0x9E3779B1u) >> 24;
    for (uint32_t probe = 0; probe < RB_RNG_SLOTS; ++probe) {
        RngStream& c = s.slots[(h + probe) % RB_RNG_SLOTS];
        // Tested before the check for a free slot, so the key 0 matches a slot without a key and
        // uses it as it stands: nothing is claimed and claimed does not grow.
        if (c.key == key) {
            r = &c;
            break;
        }
        // Held by another caller, so try the next slot, wrapping at the end. Stopping at the first
        // free slot is sound because slots are freed all together, never singly, which leaves no
        // gap in front of a key.
        if (c.key != 0) continue;
        // Replaces the whole slot, so nothing a former owner left there reaches the new stream.
        // The table is filled later, at the first draw.
        c = RngStream{key, key * RB_RNG_SEED_MUL ^ s.base_seed, 0, {}, 0};
        s.claimed++;
        r = &c;
        break;
    }
    uint32_t index = r->last;
    // Until the table is filled, state holds the seed. Eight steps are thrown away, then the table
    // is filled, and the last value becomes both the state and the first index.
    if (!r->initialised) {
        uint32_t x = r->state;
        for (int i = 0; i < 8; ++i)
            x = 1664525 * x + 1013904223;
        for (uint32_t& t : r->table)
            t = x = 1664525 * x + 1013904223;
        r->state = index = x;
        r->initialised = 1;
    }
    r->state = 1664525 * r->state + 1013904223;
    uint32_t out = r->table[index & 31];
    // The drawn entry is replaced by the new state, so the table keeps changing as it is used.
    r->table[index & 31] = r->state;
    // The next index comes from the full 32-bit value; the 30-bit mask applies only to what the
    // caller gets.
    r->last = out;
    s.private_draws++;
    return out & 0x3FFFFFFF;
}

// Compares slots without a key as well, so both sides must agree on where each caller landed and
// on what a reseed left behind.
void expect_same_streams(const RngStreams& a, const RngStreams& b) {
    auto same = [](const RngStream& x, const RngStream& y) {
        return x.key == y.key && x.state == y.state && x.last == y.last && x.initialised == y.initialised &&
               std::memcmp(x.table, y.table, sizeof x.table) == 0;
    };
    for (uint32_t i = 0; i < RB_RNG_SLOTS; ++i)
        EXPECT_TRUE(same(a.slots[i], b.slots[i])) << "slot " << i;
    EXPECT_TRUE(same(a.overflow, b.overflow));
    EXPECT_EQ(a.claimed, b.claimed);
    EXPECT_EQ(a.base_seed, b.base_seed);
    EXPECT_EQ(a.private_draws.load(), b.private_draws.load());
}

// A caller other than kCallerA whose probe starts at the same slot.
uint32_t same_home_as_a() {
    // Steps by 4 from kCallerA until the top byte of the product matches. The hash must stay the
    // same as in plain_draw, or the pair no longer collides. The multiplier is odd, so multiples
    // of 4 reach each top byte and the search ends.
    uint32_t k = kCallerA + 4;
    while ((k * 0x9E3779B1u) >> 24 != (kCallerA * 0x9E3779B1u) >> 24)
        k += 4;
    return k;
}

TEST(RngStreams, DrawsMatchThePlainAlgorithmDrawForDraw) {
    const uint32_t kNeighbour = same_home_as_a();
    struct Case {
        const char* what;
        std::vector<uint32_t> callers; // 1 pins a reseed before the next draw
    };
    // In the second case kCallerA first gets slot 157 and its neighbour 158. After the reseed the
    // neighbour draws first, so it takes 157 and kCallerA moves on to 158.
    const Case cases[] = {
        {"repeated callers", {kCallerA, kCallerB, kCallerA, kCallerA, kCallerB, kCallerA}},
        {"two callers of one home slot, in both orders",
         {kCallerA, kNeighbour, kCallerA, 1, kNeighbour, kCallerA, kNeighbour}},
        {"the caller 0 takes a free slot as it is", {0, 0, kCallerA, 0}},
        {"a reseed leaves filled slots without keys", {kCallerA, kCallerB, 1, kCallerB, kCallerA, kCallerB}},
    };
    for (const Case& c : cases) {
        auto fast = fresh_streams(), plain = fresh_streams();
        uint32_t n = 0;
        for (uint32_t caller : c.callers) {
            // The value 1 is a mark in the list and not a caller, so both sides are pinned alike
            // and no draw is counted.
            if (caller == 1) {
                rb_rng_pin(*fast, 0xC0DE);
                rb_rng_pin(*plain, 0xC0DE);
                continue;
            }
            EXPECT_EQ(draws(*fast, {caller})[0], plain_draw(*plain, caller)) << c.what << ", draw " << n;
            n++;
        }
        // Equal draws alone could hide a difference that would show only later, so the end states
        // are compared as well.
        expect_same_streams(*fast, *plain);
    }
}

// A matching key does not prove that the table is filled. The state 0x1234 is no product of the
// seeding rule, so the draw must fill the table from the state it finds and not seed the slot
// anew.
TEST(RngStreams, AKeyedSlotNotYetFilledIsFilledBeforeItsFirstStep) {
    auto fast = fresh_streams(), plain = fresh_streams();
    for (RngStreams* s : {fast.get(), plain.get()}) {
        RngStream& home = s->slots[(kCallerA * 0x9E3779B1u) >> 24];
        home.key = kCallerA; // as a loaded blob may leave it
        home.state = 0x1234;
        s->claimed = 1;
    }
    EXPECT_EQ(draws(*fast, {kCallerA})[0], plain_draw(*plain, kCallerA));
    expect_same_streams(*fast, *plain);
}

TEST(RngStreams, TheCallerTableGivesItsRowsAndNoOthers) {
    struct Row {
        uint32_t eu, us;
        bool found;
    };
    // 0x2E350 lies 4 past the first row's address and must not be found: the lookup wants an exact
    // address, not the nearest one.
    for (Row r : {Row{0x2E34C, 0x2E0E4, true}, Row{0x302D0, 0x2FF20, true}, Row{0x30500, 0x30130, true},
                  Row{0x322484, 0x31DF44, true}, Row{0x2E350, 0, false}, Row{0x1, 0, false},
                  Row{0xFFFFFFFF, 0, false}}) {
        uint32_t us = 0;
        EXPECT_EQ(rb_rng_caller_us(r.eu, &us), r.found) << std::hex << r.eu;
        if (r.found) {
            EXPECT_EQ(us, r.us);
            EXPECT_EQ(rb_rand_identity(r.eu, true), r.us);
        }
    }
    // With the flag false the address is returned as it is, row or no row.
    EXPECT_EQ(rb_rand_identity(0x2E350, false), 0x2E350u);
}

// GoogleTest runs suites whose names end in DeathTest before the others. The pattern is a regular
// expression matched against the child's error output, hence the escaped brackets.
TEST(RngStreamsDeathTest, AMixedProgramCallerWithoutARowStops) {
    EXPECT_DEATH(
        rb_rand_identity(0x2E350, true),
        "\\[rollback\\] FATAL: mixed-program private RNG caller 0x0002E350 has no proven US identity");
}

// --- the saved form ---

void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Low byte first: 257 is written as 01 01 00 00. The vector must already reach at + 4, which
    // is why the damage cases write before they shorten the blob.
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr size_t kSlot0 = RB_RNG_BLOB_HEAD;
// Offset of the initialised word inside a slot: three 32-bit words, the key first, and then the
// table come before it.
constexpr size_t kSlotInit = 12 + RB_RNG_TABLE * 4;

// The draws use up the pin, so the blob holds two claimed slots under base 0x4242 and no pending
// seed. The ambient fields are set by hand because no detour runs here.
std::vector<uint8_t> saved_blob(RngStreams& s) {
    rb_rng_pin(s, 0x4242);
    draws(s, {kCallerA, kCallerB, kCallerA});
    s.ambient = 0x77;
    s.ambient_valid = true;
    std::vector<uint8_t> blob;
    rb_rng_save(s, blob);
    return blob;
}

TEST(RngBlob, SavedThenLoadedGivesTheSameFutureDraws) {
    auto s = fresh_streams();
    std::vector<uint8_t> blob = saved_blob(*s);
    ASSERT_EQ(blob.size(), RB_RNG_BLOB_BYTES);
    // 0x5550 has not drawn before the save, so its stream agrees only if the base seed was carried
    // over, not just the filled slots. These draws come after the save and are not in the blob.
    std::vector<uint32_t> future = draws(*s, {kCallerA, 0x5550, kCallerB});
    auto t = fresh_streams();
    ASSERT_EQ(rb_rng_load(*t, blob.data(), blob.size(), true), RB_RNG_BLOB_OK);
    EXPECT_EQ(draws(*t, {kCallerA, 0x5550, kCallerB}), future);
    EXPECT_EQ(t->ambient, 0x77u);
    EXPECT_TRUE(t->ambient_valid);
    EXPECT_EQ(t->private_draws.load(), s->private_draws.load());
}

TEST(RngBlob, RefusalsComeInTheirOrderAndChangeNothing) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
        RngBlobVerdict verdict;
    };
    // Where a name says "also", the blob carries a second fault that a later check would report,
    // and the verdict must name the earlier one. The order is version, mode, count, pending,
    // short, initialised, duplicate key, key count, ambient, long. A whole blob has 37,044 bytes.
    const Case cases[] = {
        {"under 8 bytes", [](std::vector<uint8_t>& b) { b.resize(7); }, RB_RNG_BLOB_BAD_VERSION},
        {"version 2, also mode wrong", [](std::vector<uint8_t>& b) { put_le32(b, 0, 2), put_le32(b, 4, 0); },
         RB_RNG_BLOB_BAD_VERSION},
        {"mode, also count wrong", [](std::vector<uint8_t>& b) { put_le32(b, 4, 1), put_le32(b, 12, 300); },
         RB_RNG_BLOB_BAD_MODE},
        {"count 257, also short", [](std::vector<uint8_t>& b) { put_le32(b, 12, 257), b.resize(100); },
         RB_RNG_BLOB_BAD_COUNT},
        {"pending's upper half 2, also short",
         [](std::vector<uint8_t>& b) { put_le32(b, 20, 2), b.resize(RB_RNG_BLOB_BYTES - 1); },
         RB_RNG_BLOB_BAD_PENDING},
        {"37,043 bytes", [](std::vector<uint8_t>& b) { b.resize(RB_RNG_BLOB_BYTES - 1); }, RB_RNG_BLOB_SHORT},
        {"short inside the head", [](std::vector<uint8_t>& b) { b.resize(14); }, RB_RNG_BLOB_SHORT},
        {"slot initialised 2, also a duplicate key",
         [](std::vector<uint8_t>& b) {
             put_le32(b, kSlot0 + 5 * RB_RNG_BLOB_SLOT + kSlotInit, 2);
             std::memcpy(&b[kSlot0 + RB_RNG_BLOB_SLOT * 9], &b[kSlot0 + RB_RNG_BLOB_SLOT * 10], 4);
         },
         RB_RNG_BLOB_BAD_INITIALISED},
        {"overflow initialised 2",
         [](std::vector<uint8_t>& b) { put_le32(b, RB_RNG_BLOB_OVERFLOW + 8 + RB_RNG_TABLE * 4, 2); },
         RB_RNG_BLOB_BAD_INITIALISED},
        {"a key twice",
         [](std::vector<uint8_t>& b) {
             // Looks for an empty slot with a filled one after it. The first byte of the key is
             // enough to tell, as both callers have a low byte other than zero, 0x40 and 0x80.
             for (uint32_t i = 0; i < RB_RNG_SLOTS; ++i)
                 for (uint32_t k = i + 1; k < RB_RNG_SLOTS; ++k)
                     if (b[kSlot0 + i * RB_RNG_BLOB_SLOT] == 0 && b[kSlot0 + k * RB_RNG_BLOB_SLOT] != 0) {
                         put_le32(b, kSlot0 + i * RB_RNG_BLOB_SLOT, kCallerB);
                         put_le32(b, kSlot0 + k * RB_RNG_BLOB_SLOT, kCallerB);
                         // With kCallerA in slot 157 and kCallerB in 206, the search stops at
                         // slots 0 and 157. kCallerB then sits in 0, 157 and 206: three filled
                         // slots, so a count of 3 keeps the key count from being what fails.
                         put_le32(b, 12, 3);
                         return;
                     }
         },
         RB_RNG_BLOB_DUPLICATE_KEY},
        {"keys unequal to the count", [](std::vector<uint8_t>& b) { put_le32(b, 12, 3); },
         RB_RNG_BLOB_KEYS_UNEQUAL},
        {"ambient valid 2, also long",
         [](std::vector<uint8_t>& b) { put_le32(b, RB_RNG_BLOB_AMBIENT + 4, 2), b.push_back(0); },
         RB_RNG_BLOB_BAD_AMBIENT},
        {"37,045 bytes", [](std::vector<uint8_t>& b) { b.push_back(0); }, RB_RNG_BLOB_LONG},
    };
    for (const Case& c : cases) {
        auto s = fresh_streams();
        std::vector<uint8_t> blob = saved_blob(*s);
        ASSERT_EQ(s->claimed, 2u);
        c.damage(blob);
        auto t = fresh_streams();
        // Gives the target a pending seed of its own, so that the comparison of its saved form
        // before and after does not rest on a blank object.
        rb_rng_pin(*t, 0x99);
        std::vector<uint8_t> before;
        rb_rng_save(*t, before);
        // Both values of the last argument must give the same verdict and leave the target as it
        // was.
        EXPECT_EQ(rb_rng_load(*t, blob.data(), blob.size(), false), c.verdict) << c.name;
        EXPECT_EQ(rb_rng_load(*t, blob.data(), blob.size(), true), c.verdict) << c.name;
        std::vector<uint8_t> after;
        rb_rng_save(*t, after);
        EXPECT_EQ(after, before) << c.name;
    }
}

TEST(RngBlob, ABlobSavedWithPrivateStreamsInactiveDoesNotLoadWhereTheyAreActive) {
    // Both sides have wanted set, so only active differs, and that alone must change the saved
    // mode.
    auto inactive = fresh_streams(true, false);
    std::vector<uint8_t> blob;
    rb_rng_save(*inactive, blob);
    auto active = fresh_streams(true, true);
    EXPECT_EQ(rb_rng_load(*active, blob.data(), blob.size(), false), RB_RNG_BLOB_BAD_MODE);
    auto alike = fresh_streams(true, false);
    EXPECT_EQ(rb_rng_load(*alike, blob.data(), blob.size(), false), RB_RNG_BLOB_OK);
}

// --- the detours, called as the game would reach them ---

constexpr uint32_t kLcgWord = 0x00200000;
constexpr uint32_t kRecord = 0x00300000;
// Counts the draws inside the scene update that the game's own generator answered; SetUp clears
// it.
int g_scene_draws = 0;

void game_draw(PpuContext* ctx) {
    ctx->gpr[3] = kGameDraw;
}
// The scene update draws once inside itself.
void game_scene(PpuContext* ctx) {
    // Goes back in through the detour while the scene call is still running, the one moment at
    // which the scene depth matters.
    rb_rand_tls_draw(ctx);
    g_scene_draws += ctx->gpr[3] == kGameDraw;
}
// The ambient task steps the LCG word it finds.
void game_ambient(PpuContext*) {
    // The result depends on the word found, so a test can tell whether the real word or the
    // private copy was stepped.
    game_poke32(kLcgWord, game_peek32(kLcgWord) * 3 + 1);
}
void game_context(PpuContext* ctx) {
    // Leaves the depth seen inside the wrapped body in gpr[4], where the test can read it after
    // the call has returned.
    ctx->gpr[4] = rb_rand_context_depth();
}

// Points the layer's hooks at the stubs above, so the detours can be called directly with nothing
// installed. The streams, hooks and LCG address belong to the whole process, so TearDown must
// restore them for later tests.
class RngDetours : public testing::Test {
  protected:
    void SetUp() override {
        ctx = test_guest_context();
        saved_hooks = rb_rand_hooks();
        saved_lcg = rb_rand_addrs().lcg_word;
        rb_rand_hooks().tls_draw = game_draw;
        rb_rand_hooks().scene = game_scene;
        rb_rand_hooks().ambient = game_ambient;
        for (PpuHostFunction& f : rb_rand_hooks().context)
            f = game_context;
        rb_rand_addrs().lcg_word = kLcgWord;
        RngStreams& s = rb_rng();
        saved_wanted = s.wanted, saved_active = s.active;
        rb_rng_reset(s);
        s.wanted = s.active = true;
        g_scene_draws = 0;
    }
    void TearDown() override {
        rb_rand_hooks() = saved_hooks;
        rb_rand_addrs().lcg_word = saved_lcg;
        RngStreams& s = rb_rng();
        // The reset comes before the flags are restored, so it cannot disturb the saved values.
        rb_rng_reset(s);
        s.wanted = saved_wanted, s.active = saved_active;
    }
    // The thread id decides whether the draw is private, and lr supplies the caller that keys the
    // stream; the answer comes back in gpr[3].
    uint64_t draw(uint64_t tid, uint32_t caller) {
        ctx.tid = tid;
        ctx.lr = caller;
        rb_rand_tls_draw(&ctx);
        return ctx.gpr[3];
    }
    PpuContext ctx;
    RngHooks saved_hooks;
    uint32_t saved_lcg = 0;
    bool saved_wanted = false, saved_active = false;
};

TEST_F(RngDetours, OnlyTheMainThreadOutsideTheSceneDrawsPrivately) {
    struct Case {
        const char* name;
        uint64_t tid;
        bool active;
        bool private_draw;
    };
    for (Case c :
         {Case{"main thread", HOOK_MAIN_TID, true, true}, Case{"other thread", kOtherThread, true, false},
          Case{"streams inactive", HOOK_MAIN_TID, false, false}}) {
        rb_rng().active = c.active;
        uint64_t before = rb_rng().private_draws.load();
        uint64_t out = draw(c.tid, kCallerA);
        EXPECT_EQ(out != kGameDraw, c.private_draw) << c.name;
        EXPECT_EQ(rb_rng().private_draws.load() - before, c.private_draw ? 1u : 0u) << c.name;
    }
    // The last case left the streams inactive. Turned on again and on the main thread, only the
    // scene depth can send the draw to the game's generator.
    rb_rng().active = true;
    ctx.tid = HOOK_MAIN_TID;
    rb_rand_scene_call(&ctx);
    EXPECT_EQ(g_scene_draws, 1) << "inside the scene update the game's own stream answers";
    EXPECT_EQ(rb_rand_scene_depth(), 0u);
}

TEST_F(RngDetours, TheAmbientTaskStepsItsOwnCopyOnTheMainThread) {
    game_poke32(kLcgWord, 10);
    ctx.tid = HOOK_MAIN_TID;
    rb_rand_ambient_call(&ctx);
    EXPECT_EQ(game_peek32(kLcgWord), 10u) << "the scene's word is put back";
    EXPECT_TRUE(rb_rng().ambient_valid);
    // The first call starts the copy from the scene's word mixed with the salt, then steps it
    // once.
    EXPECT_EQ(rb_rng().ambient, (10u ^ RB_RNG_AMBIENT_SALT) * 3 + 1);
    rb_rand_ambient_call(&ctx);
    // The second call goes on from the copy and does not mix in the salt again.
    EXPECT_EQ(rb_rng().ambient, ((10u ^ RB_RNG_AMBIENT_SALT) * 3 + 1) * 3 + 1);
    ctx.tid = kOtherThread;
    rb_rand_ambient_call(&ctx);
    // The word still held 10, so one step on it gives 10 * 3 + 1 = 31.
    EXPECT_EQ(game_peek32(kLcgWord), 31u) << "another thread steps the real word";
}

TEST_F(RngDetours, TheDrawContextCountsNestedFightFunctions) {
    ctx.gpr[3] = 0xABCD;
    rb_rand_draw_context[3](&ctx);
    EXPECT_EQ(ctx.gpr[4], 1u);
    EXPECT_EQ(rb_rand_context_depth(), 0u);
}

TEST_F(RngDetours, SaveIsRefusedInsideTheSceneUpdate) {
    std::vector<uint8_t> blob;
    EXPECT_FALSE(rb_rand_save(nullptr));
    EXPECT_TRUE(rb_rand_save(&blob));
    EXPECT_EQ(blob.size(), RB_RNG_BLOB_BYTES);
    // Static, because a lambda that becomes a plain function pointer cannot capture a local
    // variable.
    static bool saved_inside;
    rb_rand_hooks().scene = [](PpuContext*) {
        std::vector<uint8_t> inner;
        saved_inside = rb_rand_save(&inner);
    };
    // Starts as true, so the check below also fails if the scene body never ran.
    saved_inside = true;
    rb_rand_scene_call(&ctx);
    EXPECT_FALSE(saved_inside);
    EXPECT_TRUE(rb_rand_load(blob, true));
}

TEST_F(RngDetours, AReseedRewritesTheRecordAndPinsTheStreams) {
    // A draw under the unpinned seed, kept so that the end can show the reseed really changed the
    // stream.
    uint32_t seeded = draw(HOOK_MAIN_TID, kCallerA);
    // Fills the record with a known byte, so each field the reseed clears shows. Four equal bytes
    // read as 0x5A5A5A5A in either byte order.
    std::memset(vm_base + kRecord, 0x5A, RB_RNG_REC_LAST + 4);
    {
        TestEnvScope env({{"QV_TLS_RAND", "0"}});
        rb_rand_reseed(kRecord, 0x1234, true);
        EXPECT_EQ(game_peek32(kRecord), 0x5A5A5A5Au) << "QV_TLS_RAND=0 leaves the record";
    }
    rb_rand_reseed(0, 0x1234, true);
    // Covers two calls: neither the reseed under QV_TLS_RAND=0 nor the one with record address 0
    // has left a pin.
    EXPECT_EQ(rb_rng().pending_reseed.load(), 0u);
    rb_rand_reseed(kRecord, 0x1234, true);
    EXPECT_EQ(game_peek32(kRecord + RB_RNG_REC_STATE), 0x1234u);
    EXPECT_EQ(vm_base[kRecord + RB_RNG_REC_TABLE_SET], 0u);
    // Offset 124 is the last of the table's 32 words, so the clearing must reach its end.
    EXPECT_EQ(game_peek32(kRecord + RB_RNG_REC_TABLE + 124), 0u);
    EXPECT_EQ(game_peek32(kRecord + RB_RNG_REC_LAST), 0u);
    EXPECT_EQ(rb_rng().pending_reseed.load(), RB_RNG_PIN + 0x1234);
    EXPECT_EQ(draw(HOOK_MAIN_TID, kCallerA), first_draw_by_hand(kCallerA, 0x1234 ^ RB_RNG_INITIAL));
    EXPECT_NE(seeded, first_draw_by_hand(kCallerA, 0x1234 ^ RB_RNG_INITIAL));
}

// --- installation, in a process of its own: detours are permanent ---

void plain_body(PpuContext* ctx) {
    ctx->gpr[3] = kGameDraw;
}

// A bound library holding every function the layer detours.
std::vector<uint32_t> rand_functions() {
    // Start-up finds its functions by address in the bound library, so a function the layer newly
    // detours needs its address here as well.
    std::vector<uint32_t> guests = {RB_RNG_TLS_DRAW_US, RB_RNG_SCENE_US, RB_RNG_AMBIENT_US, RB_RNG_RAND_US,
                                    RB_RNG_LCG_STEP_US, RB_RNG_REACT_US, RB_RNG_RES_US};
    guests.insert(guests.end(), rb_rng_context_us, rb_rng_context_us + RB_RNG_CONTEXT_FUNCTIONS);
    return guests;
}
struct FakeRandLibrary : FakeLibrary {
    FakeRandLibrary() : FakeLibrary(rand_functions(), plain_body) {}
};

struct InitCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<const char*> lines; // the start-up's lines, all of them
    // The two differ in the counting case: the detour is installed but hands the draw on to the
    // game's body.
    bool tls_detoured, private_draw;
};

// The parameter is an index into kInitCases.
class RngInit : public testing::TestWithParam<int> {};

const InitCase kInitCases[] = {
    {"default",
     {},
     {"[rb] TLS random generator: the scene's own stream; effect and stage draws from private ones, one per "
      "call "
      "site (QV_TLS_RAND=0: shared); the scene's LCG 0x1008F0C4: the ambient sound task steps its own "
      "copy\n"},
     true,
     true},
    {"QV_TLS_RAND=0", {{"QV_TLS_RAND", "0"}}, {}, false, false},
    {"counting only",
     {{"QV_TLS_RAND", "0"}, {"QV_RAND_TRACE", "2"}},
     {"[rb] rand(): calls traced (QV_RAND_TRACE=2): yes\n",
      "[rb] TLS random generator: shared (QV_TLS_RAND=0); the scene's LCG 0x1008F0C4: shared with the "
      "ambient "
      "sound task\n"},
     true,
     false},
};

// In a folder of its own (the traces write their files in the current one): the fake library
// bound, the layer started; its start-up lines in `err`.
std::filesystem::path start_layer(const char* name, FakeRandLibrary& lib, std::string* err) {
    std::filesystem::path dir = test_temp_dir(name);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    // An empty path tells the caller that the fake library has no code to detour. This comes
    // before the capture starts, so no capture is left open.
    if (!lib.code.bytes) return {};
    testing::internal::CaptureStderr();
    rb_rand_static_init();
    *err = testing::internal::GetCapturedStderr();
    return dir;
}

TEST_P(RngInit, InstallsWhatItsSettingsAsk) {
    const InitCase& c = kInitCases[GetParam()];
    RUN_ISOLATED((c.env), [&] {
        FakeRandLibrary lib;
        std::string err;
        ISO_CHECK(!start_layer("rng_init", lib, &err).empty());
        PpuContext ctx = test_guest_context();
        ctx.lr = kCallerA;
        // Calls through the library's function, as the game would, so an installed detour gets in
        // the way and otherwise plain_body answers directly.
        lib.fn(RB_RNG_TLS_DRAW_US)(&ctx);
        bool detoured = rb_rand_hooks().tls_draw != nullptr;
        ISO_CHECK(detoured == c.tls_detoured);
        ISO_CHECK((ctx.gpr[3] != kGameDraw) == c.private_draw);
        std::string expected;
        for (const char* line : c.lines)
            expected += line;
        // Exact equality: a further line on the error output fails too, and the QV_TLS_RAND=0 case
        // must print nothing.
        ISO_CHECK(err == expected);
        return true;
    });
}
// The upper bound is exclusive, giving 0, 1 and 2; it has to grow with kInitCases.
INSTANTIATE_TEST_SUITE_P(Settings, RngInit, testing::Range(0, 3));

} // namespace

namespace {

std::string file_text(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty string, which then fails the searches for its
    // lines.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Level 4 traces the LCG and its context, then draws on with private streams, writing each draw.
TEST(RngTrace, LevelFourWritesTheLcgAndTheDrawLines) {
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    RUN_ISOLATED(({{"QV_RAND_TRACE", "4"}}), [] {
        FakeRandLibrary lib;
        std::string err;
        std::filesystem::path dir = start_layer("rng_trace", lib, &err);
        ISO_CHECK(!dir.empty());
        ISO_CHECK(
            err.find(
                "[rb] LCG 0x0E859C: draws traced (rb_lcg.log): yes\n[rb]   0x17744 1, 0xF1A28 1\n[rb]   draw "
                "context: 14 of 14 fight functions\n") != std::string::npos);
        ISO_CHECK(rb_rand_trace_level() == 0);
        PpuContext ctx = test_guest_context();
        ctx.lr = kCallerA;
        lib.fn(RB_RNG_TLS_DRAW_US)(&ctx);
        ISO_CHECK(ctx.gpr[3] != kGameDraw);
        game_poke32(kLcgWord, 7);
        // The LCG step takes the address of its word in gpr[3]. The trace line below shows that
        // address, 00200000, and the 7 stored there.
        ctx.gpr[3] = kLcgWord;
        lib.fn(RB_RNG_LCG_STEP_US)(&ctx);
        rb_rand_trace_reset(); // closes the files
        std::string lcg = file_text(dir / RB_RNG_LCG_LOG);
        // Compared with 0 and not npos: the draw's line must open the file, ahead of the LCG step
        // made after it.
        ISO_CHECK(lcg.find("0 TLS P t1 s0 lr 00012340 ") == 0);
        ISO_CHECK(lcg.find("\n0 t1 s0 00200000 00000007 [ ] ") != std::string::npos);
        return true;
    });
}

} // namespace
